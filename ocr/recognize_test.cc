/*
 * Tests the line rule and the language choice on hand-made boxes and lists. It then drives
 * recognize through a scripted engine that returns set observations and records the Settings it is
 * given. Finally it runs the tesseract-based engine on drawn pictures: several scripts, two
 * columns, Latin languages with and without being told, turned and askew pages, bullets, and
 * pictures whose stored pixels are turned from how they are shown. Helpers build boxes around a
 * vertical centre, pull the texts out of sorted pieces, and measure a character error rate in code
 * points. Real-engine results are compared exactly or against such a rate.
 */
#include "ocr/recognize.h"

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/text.h"
#include "ocr/text_language.h"

#include "pagelift/testing/fixtures.h"

namespace ocr {
namespace {

// A box given by its left edge, vertical centre and height.
Box at(double minX, double midY, double height) { return {minX, midY - height / 2, 0.2, height}; }

// Takes pieces by value, so each case's data stays as written and only a copy is sorted. Only the
// texts are returned, so expectations need no boxes.
std::vector<std::string> sortedTexts(std::vector<Piece> pieces) {
  sortReadingOrder(pieces);
  std::vector<std::string> texts;
  texts.reserve(pieces.size());
  for (const Piece& piece : pieces) texts.push_back(piece.text);
  return texts;
}

TEST(ReadingOrder, SortsTopToBottomThenLeftToRight) {
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    std::vector<std::string> expected;
  };
  // at sets y to midY − height / 2, so readsBefore computes midY back as the centre, and a larger
  // midY is higher and comes first. In the heading case the tolerance is 0.6 × 0.05 = 0.03 and the
  // centres are 0.029 apart, so the heading's smaller x puts it first. In the last case the rows
  // lie at 0.9 (a, b), 0.6 (c, d) and 0.3 (e, f).
  const std::vector<Case> cases = {
      {"higher first",
       {{at(0.1, 0.2, 0.05), "low"}, {at(0.1, 0.8, 0.05), "high"}},
       {"high", "low"}},
      {"right piece reported first on one line",
       {{at(0.6, 0.5, 0.05), "right"}, {at(0.1, 0.5, 0.05), "left"}},
       {"left", "right"}},
      // A heading twice as tall whose centre is within 0.6 body heights of the body line.
      {"tall heading on a body line",
       {{at(0.5, 0.5, 0.05), "body"}, {at(0.1, 0.5 + 0.029, 0.1), "heading"}},
       {"heading", "body"}},
      // Centres exactly 0.6 × 0.625 = 0.375 apart still share a line.
      {"distance exactly at the tolerance",
       {{at(0.6, 0.875, 0.625), "right"}, {at(0.1, 0.5, 0.625), "left"}},
       {"left", "right"}},
      {"just beyond the tolerance",
       {{at(0.6, 0.8751, 0.625), "upper"}, {at(0.1, 0.5, 0.625), "lower"}},
       {"upper", "lower"}},
      {"same line and left edge keep their order",
       {{at(0.1, 0.5, 0.05), "first"}, {at(0.1, 0.51, 0.05), "second"}},
       {"first", "second"}},
      {"three lines of two pieces",
       {{at(0.5, 0.3, 0.05), "f"},
        {at(0.5, 0.9, 0.05), "b"},
        {at(0.1, 0.6, 0.05), "c"},
        {at(0.1, 0.9, 0.05), "a"},
        {at(0.5, 0.6, 0.05), "d"},
        {at(0.1, 0.3, 0.05), "e"}},
       {"a", "b", "c", "d", "e", "f"}},
  };
  // SCOPED_TRACE labels any failure with the case name, since all cases share one loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sortedTexts(c.pieces), c.expected);
  }
}

TEST(ReadingOrder, SlantedLineStaysWithinBounds) {
  // Each neighbour shares a line with the next, the ends do not: no strict weak order.
  std::vector<Piece> pieces;
  pieces.reserve(40);
  // Each piece sits 0.02 higher and 0.02 further left than the one before, with height 0.05 and so
  // a tolerance of 0.03. Neighbours, 0.02 apart, are compared by x; pieces two apart, 0.04 apart,
  // are compared by height.
  for (int i = 0; i < 40; ++i) pieces.push_back({at(0.02 * (40 - i), 0.1 + 0.02 * i, 0.05), "x"});
  sortReadingOrder(pieces);
  // Every piece has the same text, so only the count can be checked: the sort must finish without
  // losing or duplicating a piece.
  EXPECT_EQ(pieces.size(), 40u);
}

TEST(RecognitionLanguages, KeepsSupportedPreferredLanguagesInPreferredOrder) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> supported;
    std::vector<std::string> expected;
  };
  // Supported lists in any order come back in preferred order, as "English and Japanese" shows by
  // putting ja-JP first. Lower-case identifiers match nothing because std::find compares the
  // strings exactly.
  const std::vector<Case> cases = {
      {"query failed", std::nullopt, {}},
      {"none of the preferred", std::vector<std::string>{"ru-RU", "el-GR"}, {}},
      {"English and Japanese", std::vector<std::string>{"en-US", "ja-JP"}, {"ja-JP", "en-US"}},
      {"some of each script and more",
       std::vector<std::string>{"ko-KR", "en-US", "zh-Hant", "de-DE", "ru-RU", "zh-Hans", "ja-JP"},
       {"ja-JP", "zh-Hans", "zh-Hant", "en-US", "ko-KR", "de-DE"}},
      {"identifiers compare exactly", std::vector<std::string>{"en-us", "ja-jp"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recognitionLanguages(c.supported), c.expected);
  }
}

TEST(LanguageOfText, ScriptFirstThenTheNearestProfileAmongTheCandidates) {
  const std::vector<std::string> all = preferredLanguages;
  const std::vector<std::string> latin = {"en-US", "fr-FR", "de-DE", "es-ES",
                                          "it-IT", "pt-BR", "nl-NL"};
  struct Case {
    const char* text;
    std::vector<std::string> candidates;
    std::optional<std::string> language;
  };
  // The same text expects zh-Hans when it is a candidate and ja-JP when only ja-JP and en-US are.
  // std::nullopt is expected when no candidate suits the text, for digits and punctuation only,
  // and for empty text.
  const std::vector<Case> cases = {
      {"駅の近くに新しい図書館ができました", all, "ja-JP"},
      {"中国人民银行简体中文测试", {"ja-JP", "zh-Hans", "en-US"}, "zh-Hans"},
      {"中国人民银行简体中文测试", {"ja-JP", "en-US"}, "ja-JP"},
      {"한국어 문장을 읽는 시험입니다", all, "ko-KR"},
      {"Le matin, les habitants du village se retrouvent au café près de l'église.", all, "fr-FR"},
      {"Am frühen Morgen fährt der Zug langsam über die Brücke, während die Sonne aufgeht.", latin,
       "de-DE"},
      {"The river runs past the old mill where children play in summer.", latin, "en-US"},
      {"Le matin, les habitants du village se retrouvent au café.",
       {"ja-JP", "ko-KR"},
       std::nullopt},
      {"12 34 -- ok", all, std::nullopt},
      {"", all, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(languageOfText(c.text, c.candidates), c.language);
  }
}

// Stands in for the engine where the real one cannot be made to fail or to list languages on
// demand; records the settings it was asked for.
class ScriptedEngine final : public TextEngine {
 public:
  // Returned as set by every supportedLanguages call; std::nullopt plays an engine that cannot
  // list its languages.
  std::optional<std::vector<std::string>> supported;
  // Returned by every recognize call; std::nullopt plays a failed recognition.
  std::optional<std::vector<Observation>> observations;
  // One entry per recognize call, in call order, so a test can check both how many passes ran and
  // what each asked for.
  std::vector<Settings> asked;

  std::optional<std::vector<std::string>> supportedLanguages() override { return supported; }
  std::optional<std::vector<Observation>> recognize(const Bitmap&,
                                                    const Settings& settings) override {
    asked.push_back(settings);
    return observations;
  }
};

Bitmap tinyBitmap() {
  // A 16 × 16 all-white grey picture. The scripted engine ignores the bitmap, so the picture only
  // has to be valid.
  const std::vector<unsigned char> white(std::size_t{16} * 16, 255);
  return grayBitmap(white.data(), 16, 16, 16, 72);
}

TEST(Recognize, AsksForAccurateCorrectedAutoDetectedSupportedLanguages) {
  ScriptedEngine engine;
  engine.supported = std::vector<std::string>{"en-US", "ja-JP", "de-DE"};
  engine.observations = std::vector<Observation>{};
  EXPECT_EQ(recognize(engine, tinyBitmap()), "");
  ASSERT_EQ(engine.asked.size(), 1u);
  EXPECT_TRUE(engine.asked[0].languageCorrection);
  EXPECT_TRUE(engine.asked[0].automaticLanguageDetection);
  // No languages are passed, so the preferred order filters the supported list: en-US, ja-JP,
  // de-DE becomes ja-JP, en-US, de-DE.
  EXPECT_EQ(engine.asked[0].languages, (std::vector<std::string>{"ja-JP", "en-US", "de-DE"}));
}

TEST(Recognize, RunsWithDefaultLanguagesWhenNoneIsSupported) {
  ScriptedEngine engine;
  engine.supported = std::nullopt;
  engine.observations = std::vector<Observation>{{at(0.1, 0.5, 0.1), Candidate{"text", 0.9f}}};
  EXPECT_EQ(recognize(engine, tinyBitmap()), "text");
  ASSERT_EQ(engine.asked.size(), 1u);
  // With no supported list every language filter is empty, yet the engine is still asked once and
  // its one line comes back.
  EXPECT_TRUE(engine.asked[0].languages.empty());
}

TEST(Recognize, JoinsCandidatesInReadingOrderAndSkipsObservationsWithoutOne) {
  ScriptedEngine engine;
  engine.observations = std::vector<Observation>{
      {at(0.6, 0.8, 0.05), Candidate{"world", 0.2f}},
      {at(0.1, 0.5, 0.05), std::nullopt},
      {at(0.1, 0.8, 0.05), Candidate{"hello", 0.9f}},
      {at(0.1, 0.3, 0.05), Candidate{"below", 0.5f}},
  };
  // The candidate-less line at 0.5 is dropped. hello and world share the line at 0.8, where
  // hello's smaller x puts it first, and below at 0.3 comes last.
  EXPECT_EQ(recognize(engine, tinyBitmap()), "hello\nworld\nbelow");
}

TEST(Recognize, FollowsTheEnginesBlocksThenTheLineRuleWithinEach) {
  ScriptedEngine engine;
  Observation heading{at(0.1, 0.9, 0.08), Candidate{"Heading", 0.9f}, 0};
  Observation right1{at(0.55, 0.7, 0.05), Candidate{"right one", 0.9f}, 2};
  Observation left2{at(0.1, 0.6, 0.05), Candidate{"left two", 0.9f}, 1};
  Observation left1{at(0.1, 0.7, 0.05), Candidate{"left one", 0.9f}, 1};
  Observation right2{at(0.55, 0.6, 0.05), Candidate{"right two", 0.9f}, 2};
  engine.observations = std::vector<Observation>{right1, left2, heading, right2, left1};
  // The stable block sort yields heading (0), then left two and left one (1), then right one and
  // right two (2). Within each column the line at 0.7 goes before the one at 0.6. left one and
  // right one share the line at 0.7, so only the block order keeps right one out of second place.
  EXPECT_EQ(recognize(engine, tinyBitmap()), "Heading\nleft one\nleft two\nright one\nright two");
}

TEST(Recognize, FailedRecognitionIsEmptyText) {
  ScriptedEngine engine;
  engine.observations = std::nullopt;
  // A failed engine pass and an empty page both give the empty string.
  EXPECT_EQ(recognize(engine, tinyBitmap()), "");
}

Bitmap bitmapOf(const fixtures::Drawing& drawing) {
  return grayBitmap(drawing.gray.data(), drawing.width, drawing.height, drawing.width, 0);
}

// The real engine on pictures drawn with known fonts.
TEST(TesseractRecognize, ReadsPicturesInTheirOwnScript) {
  // Each drawing's lines are expected back exactly, joined with "\n", and the blank picture is
  // expected to give the empty string.
  const std::unique_ptr<TextEngine> engine = makeTesseractEngine();
  EXPECT_EQ(recognize(*engine, bitmapOf(fixtures::blank(400, 200))), "");
  const fixtures::Drawing english =
      fixtures::drawText(fixtures::kLatinFont, 32, {"Quiet morning", "Seven letters"}, 30);
  EXPECT_EQ(recognize(*engine, bitmapOf(english)), "Quiet morning\nSeven letters");
  const fixtures::Drawing japanese =
      fixtures::drawText(fixtures::kCjkFont, 40, {"日本語の文章を読む", "駅の近くの図書館"}, 30);
  EXPECT_EQ(recognize(*engine, bitmapOf(japanese)), "日本語の文章を読む\n駅の近くの図書館");
  const fixtures::Drawing chinese =
      fixtures::drawText(fixtures::kCjkFont, 40, {"中国人民银行", "简体中文测试"}, 30);
  EXPECT_EQ(recognize(*engine, bitmapOf(chinese)), "中国人民银行\n简体中文测试");
  const fixtures::Drawing korean =
      fixtures::drawText(fixtures::kCjkFont, 40, {"한국어 문장을", "읽는 시험입니다"}, 30);
  EXPECT_EQ(recognize(*engine, bitmapOf(korean)), "한국어 문장을\n읽는 시험입니다");
}

// Edits from the true text to the one read, over the length of the true text, in code points.
double characterErrorRate(const std::string& truth, const std::string& read) {
  // Counting code points makes each CJK character one unit, not the several bytes it takes in
  // UTF-8.
  const std::u32string expected = quorvel::codePoints(truth);
  return static_cast<double>(fixtures::editDistance(expected, quorvel::codePoints(read))) /
         static_cast<double>(expected.size());
}

// A page in two columns under a heading as wide as both: the heading, then the left column,
// then the right one, not their lines taken in turns.
TEST(TesseractRecognize, ColumnsAreReadOneAfterTheOther) {
  const std::vector<std::string> left = {
      "The river runs past the old mill", "where children play in summer and",
      "fishermen wait for the evening.",  "Every spring the water rises and",
      "the meadows turn green again.",    "Nobody remembers when the mill",
      "last ground any corn for bread."};
  const std::vector<std::string> right = {
      "Trains leave the station at seven", "and carry workers to the city.",
      "Their coats are wet from the rain", "and their papers full of news",
      "about prices, weather and sport.",  "At night the same trains bring",
      "them home again, tired and quiet."};
  const fixtures::Drawing heading =
      fixtures::drawText(fixtures::kLatinFont, 44, {"Notes from a small town"}, 40);
  const fixtures::Drawing page = fixtures::above(
      heading, fixtures::besides(fixtures::drawText(fixtures::kLatinFont, 24, left, 40),
                                 fixtures::drawText(fixtures::kLatinFont, 24, right, 40), 120));
  const std::unique_ptr<TextEngine> engine = makeTesseractEngine();
  const std::string read = recognize(*engine, bitmapOf(page));
  // The truth is the heading, the whole left column, then the whole right column. The bound allows
  // about 2 edits per 100 true characters.
  const std::string truth =
      "Notes from a small town\n" + quorvel::join(left, "\n") + "\n" + quorvel::join(right, "\n");
  EXPECT_LT(characterErrorRate(truth, read), 0.02) << read;
}

// Scans in the Latin-script languages, one after another through one engine, read without
// being told their language as well as when told it.
TEST(TesseractRecognize, LatinLanguagesAreReadInTheirOwnLanguage) {
  struct Case {
    const char* language;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"fr-FR",
       {"Le matin, les habitants du village se retrouvent au café",
        "près de l'église pour parler des nouvelles de la semaine.",
        "Les enfants traversent la place en courant vers l'école,",
        "tandis que le boulanger prépare déjà le pain du déjeuner.",
        "En été, les touristes découvrent les ruelles étroites et",
        "les fenêtres fleuries qui font le charme de cette région."}},
      {"de-DE",
       {"Am frühen Morgen fährt der Zug langsam über die Brücke,",
        "während die Sonne über den grünen Hügeln aufgeht. Viele",
        "Menschen lesen Zeitung oder schauen still aus dem Fenster.",
        "Im Winter liegt hier oft Schnee, und die Straßen sind glatt.",
        "Trotzdem kommen die Schüler pünktlich in ihre Klassen, wo",
        "die Lehrerin schon mit einer heißen Tasse Tee auf sie wartet."}},
      {"es-ES",
       {"La biblioteca de la ciudad abre todos los días a las nueve.",
        "Allí los estudiantes buscan libros de historia y poesía,",
        "mientras los niños escuchan cuentos en una sala pequeña.",
        "En otoño, cuando llueve mucho, la gente se queda más tiempo",
        "leyendo junto a las ventanas. El señor que cuida la entrada",
        "conoce a todos los lectores y siempre les pregunta qué tal."}},
      {"nl-NL",
       {"In het voorjaar fietsen veel mensen langs de grachten naar",
        "hun werk. De bloemen in de parken beginnen weer te bloeien",
        "en de terrasjes zitten vol met vrienden die koffie drinken.",
        "Op zaterdag gaan gezinnen naar de markt om kaas, vis en",
        "verse groenten te kopen. De kinderen kijken naar de boten",
        "die langzaam door de smalle kanalen van de oude stad varen."}},
      {"pt-BR",
       {"A feira da cidade acontece todas as manhãs de sábado.",
        "Os agricultores trazem frutas, legumes e pão caseiro,",
        "e as famílias passeiam devagar entre as barracas coloridas.",
        "No verão, as crianças brincam na praça até o anoitecer,",
        "enquanto os avós conversam à sombra das árvores antigas.",
        "É um lugar onde todos se conhecem e ninguém tem pressa."}},
      {"it-IT",
       {"Ogni domenica la piazza del paese si riempie di persone.",
        "Le famiglie passeggiano lungo il fiume e i bambini giocano",
        "vicino alla fontana. Più tardi si mangia insieme, spesso",
        "con la pasta fatta in casa e un bicchiere di vino rosso.",
        "Gli anziani raccontano storie di quando la città era più",
        "piccola e tutti si conoscevano per nome. È così da sempre."}},
  };
  // One engine serves every case. A told reading lists one language, so the engine has nothing to
  // choose and keeps the language it remembers. Each automatic reading thus starts from the
  // language the previous case's automatic reading settled on.
  const std::unique_ptr<TextEngine> engine = makeTesseractEngine();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    const Bitmap scan = bitmapOf(fixtures::drawText(fixtures::kLatinFont, 30, c.lines, 60));
    const std::string truth = quorvel::join(c.lines, "\n");
    const std::string told = recognize(*engine, scan, {c.language});
    const std::string automatic = recognize(*engine, scan);
    // The automatic reading may be worse than the told one by at most 0.01 in error rate.
    EXPECT_LE(characterErrorRate(truth, automatic), characterErrorRate(truth, told) + 0.01)
        << automatic;
  }
}

// A sheet that went through the scanner sideways or upside down reads as it does upright.
TEST(TesseractRecognize, PagesAreReadUprightHoweverTheyLie) {
  const fixtures::Drawing page =
      fixtures::drawText(fixtures::kLatinFont, 28,
                         {"Dear neighbours, the garden party", "takes place on Saturday afternoon",
                          "behind the library. Please bring", "a chair, a cup and something sweet",
                          "to share with the others. Children", "are welcome, and so are dogs."},
                         40);
  const std::unique_ptr<TextEngine> engine = makeTesseractEngine();
  const std::string upright = recognize(*engine, bitmapOf(page));
  // The rate divides by the upright text's length, so an empty upright reading has to end the test
  // here.
  ASSERT_FALSE(upright.empty());
  // Each turned page is measured against the upright reading, not against the drawn text, so the
  // bound counts only what turning changes.
  for (int turns = 1; turns < 4; ++turns) {
    SCOPED_TRACE(turns);
    const std::string read = recognize(*engine, bitmapOf(fixtures::turned(page, turns)));
    EXPECT_LT(characterErrorRate(upright, read), 0.02) << read;
  }
}

// A sheet fed a few degrees askew reads as it does straight: slanted, the lines' boxes run
// into their neighbours' and the reading order falls apart.
TEST(TesseractRecognize, AskewPagesAreReadStraight) {
  const fixtures::Drawing page =
      fixtures::drawText(fixtures::kLatinFont, 28,
                         {"The council meets on the first Monday of every month in the",
                          "old school hall. Residents who wish to speak should write to",
                          "the clerk a week before, giving their name and the matter they",
                          "want to raise. Minutes of each meeting are posted on the board",
                          "outside the post office and kept in the library for a year."},
                         60);
  const std::unique_ptr<TextEngine> engine = makeTesseractEngine();
  const std::string straight = recognize(*engine, bitmapOf(page));
  ASSERT_FALSE(straight.empty());
  // All three angles lie inside the engine's ±15 degree skew sweep and above its 0.5 degree least
  // skew.
  for (const double degrees : {-12.0, 4.0, 9.0}) {
    SCOPED_TRACE(degrees);
    const std::string read = recognize(*engine, bitmapOf(fixtures::tilted(page, degrees)));
    EXPECT_LT(characterErrorRate(straight, read), 0.02) << read;
  }
}

// A list's round and square bullets come out as bullets, not as the marks the engine takes
// them for; a real mark at the start of a line stays what it is.
TEST(TesseractRecognize, BulletsAreBullets) {
  const std::unique_ptr<TextEngine> engine = makeTesseractEngine();
  for (const int size : {24, 32, 44}) {
    SCOPED_TRACE(size);
    const fixtures::Drawing list = fixtures::drawText(
        fixtures::kLatinFont, size,
        {"\u2022 Milk and fresh bread", "\u25AA Eggs from the farm", "\u25CF Apples and pears",
         "\u25A0 Butter and cheese", "\u00A9 2024 Example Books", "\u00AB Quoted words"},
        40);
    EXPECT_EQ(recognize(*engine, bitmapOf(list)),
              "\u2022 Milk and fresh bread\n\u2022 Eggs from the farm\n\u2022 Apples and pears\n"
              "\u2022 Butter and cheese\n\u00A9 2024 Example Books\n\u00AB Quoted words");
  }
}

// Pictures are read as they are meant to be seen: a phone's JPEG stores its pixels sideways
// and says so in EXIF; a TIFF says so in its own tag.
TEST(LoadPicture, FollowsTheOrientationThePictureCarries) {
  const fixtures::Drawing shown =
      fixtures::drawText(fixtures::kLatinFont, 32, {"Upright words"}, 20);
  const std::string folder = ::testing::TempDir();
  struct Case {
    const char* name;
    int orientation;
    int storedTurns;  // clockwise quarter turns from the picture as shown to its pixels
  };
  const std::vector<Case> cases = {
      {"as it is", 1, 0}, {"upside down", 3, 2}, {"turned right", 6, 3}, {"turned left", 8, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fixtures::Drawing stored = fixtures::turned(shown, c.storedTurns);
    const std::string plain = folder + "/plain.jpg";
    // A plain JPEG is written first, and its bytes are then rewritten with the orientation tag
    // added.
    fixtures::writePicture(stored, plain, "jpg");
    const std::string jpeg = folder + "/exif.jpg";
    fixtures::writeBytes(jpeg,
                         fixtures::withExifOrientation(*quorvel::readFile(plain), c.orientation));
    // The tag must read back as written before the loader is judged on it.
    EXPECT_EQ(jpegOrientation(*quorvel::readFile(jpeg)), c.orientation);
    const std::string tiff = folder + "/tagged.tif";
    fixtures::writeBytes(tiff, fixtures::tiffWithOrientation(stored, c.orientation));
    const std::string plainPng = folder + "/plain.png";
    fixtures::writePicture(stored, plainPng, "png");
    const std::string png = folder + "/exif.png";
    fixtures::writeBytes(png,
                         fixtures::withPngOrientation(*quorvel::readFile(plainPng), c.orientation));
    EXPECT_EQ(pngOrientation(*quorvel::readFile(png)), c.orientation);
    // Width and height must match the picture as shown, so for the quarter-turn cases the loader
    // has to swap the stored sides.
    for (const std::string& path : {jpeg, tiff, png}) {
      SCOPED_TRACE(path);
      const Bitmap picture = loadPicture(path);
      ASSERT_TRUE(picture);
      EXPECT_EQ(bitmapWidth(picture), shown.width);
      EXPECT_EQ(bitmapHeight(picture), shown.height);
    }
  }
  // Input that is not a picture and a six-byte input both give 1, the value of the "as it is"
  // case.
  EXPECT_EQ(jpegOrientation("not a picture"), 1);
  EXPECT_EQ(jpegOrientation(std::string("\xFF\xD8\xFF\xE1\x00\x02", 6)), 1);
}

}  // namespace
}  // namespace ocr
