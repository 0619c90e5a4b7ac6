#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <numbers>
#include <string_view>

#include "common/text.h"
#include "ocr/text_engine.h"
#include "ocr/text_language.h"

namespace ocr {
namespace {

struct LanguageModel {
  std::string_view identifier;
  std::string_view traineddata;
};

constexpr LanguageModel kModels[] = {
    {"ja-JP", "jpn"}, {"zh-Hans", "chi_sim"}, {"zh-Hant", "chi_tra"}, {"en-US", "eng"},
    {"ko-KR", "kor"}, {"fr-FR", "fra"},       {"de-DE", "deu"},       {"es-ES", "spa"},
    {"it-IT", "ita"}, {"pt-BR", "por"},       {"nl-NL", "nld"},
};

constexpr std::string_view kDefaultLanguage = "en-US";

// Pictures larger than this on their longer side are read scaled down: beyond it the text is
// far above the resolution the recogniser needs and the run time only grows.
constexpr int kMaxSide = 4800;
// Tesseract cannot segment a picture smaller than this.
constexpr int kMinSide = 8;

std::optional<std::string_view> traineddataOf(std::string_view identifier) {
  for (const LanguageModel& model : kModels) {
    if (model.identifier == identifier) return model.traineddata;
  }
  return std::nullopt;
}

// The language a script detected by tesseract's orientation and script pass calls for.
std::vector<std::string_view> languagesForScript(std::string_view script) {
  if (script == "Japanese" || script == "Katakana" || script == "Hiragana") return {"ja-JP"};
  if (script == "Han") return {"zh-Hans", "zh-Hant", "ja-JP"};
  if (script == "Korean" || script == "Hangul") return {"ko-KR"};
  if (script == "Latin") return {"en-US", "fr-FR", "de-DE", "es-ES", "it-IT", "pt-BR", "nl-NL"};
  return {};
}

struct ApiEnd {
  void operator()(tesseract::TessBaseAPI* api) const {
    api->End();
    delete api;
  }
};
using Api = std::unique_ptr<tesseract::TessBaseAPI, ApiEnd>;

Api startApi(const std::string& languages, tesseract::OcrEngineMode mode, bool correction) {
  Api api(new tesseract::TessBaseAPI());
  // Set before Init so that loading the models already writes nothing to standard error.
  api->SetVariable("debug_file", "/dev/null");
  const std::vector<std::string> names = {"load_system_dawg", "load_freq_dawg", "lstm_use_matrix"};
  const std::string flag = correction ? "1" : "0";
  const std::vector<std::string> values = {flag, flag, flag};
  if (api->Init(nullptr, languages.c_str(), mode, nullptr, 0, &names, &values, false) != 0) {
    return nullptr;
  }
  return api;
}

void setPicture(tesseract::TessBaseAPI& api, Pix* picture) {
  api.SetImage(picture);
  const l_int32 ppi = pixGetYRes(picture);
  if (ppi > 0) api.SetSourceResolution(ppi);
}

// The orientation detector's confidence: from the first, a turned reading is tried beside the
// page as it lies; from the second, the page is turned without asking.
constexpr float kMaybeTurned = 0.5f;
constexpr float kSurelyTurned = 2.5f;

// One recognition pass over a picture.
struct Reading {
  std::vector<Observation> lines;
  // Some of its lines run up or down the picture: the engine reads a page that lies sideways
  // too, but in the wrong order.
  bool crossways = false;
};

// How well a reading went: its characters weighed by the engine's confidence in their lines.
double readingScore(const Reading& reading) {
  double score = 0;
  for (const Observation& line : reading.lines) {
    if (line.best) score += line.best->confidence * static_cast<double>(line.best->text.size());
  }
  return score;
}

// A page read as it lies with at least this confidence, over its characters, lies upright and
// is in a script of the model that read it: a page turned a quarter or upside down, or read
// with another script's model, reads far below it. Only a page read worse is given to the
// orientation and script detection, which costs about half a reading.
constexpr double kWellRead = 0.75;

bool wellRead(const Reading& reading) {
  std::size_t characters = 0;
  for (const Observation& line : reading.lines) {
    if (line.best) characters += line.best->text.size();
  }
  return !reading.crossways && characters > 0 &&
         readingScore(reading) >= kWellRead * static_cast<double>(characters);
}

std::string textOf(const Reading& reading) {
  std::string text;
  for (const Observation& line : reading.lines) {
    if (line.best) text += line.best->text + "\n";
  }
  return text;
}

// The picture in black and white: grey below this level is ink.
Bitmap inkOf(Pix* picture) { return Bitmap(pixConvertTo1(picture, 130)); }

// A sheet fed a few degrees askew: the engine still reads its lines, but their boxes slant
// into each other and the reading order falls apart from about 2 degrees. Such a page is
// turned straight first; absent when it is straight enough or its skew cannot be told.
constexpr float kSkewSweep = 15.0f;  // degrees either way
constexpr float kSkewSweepStep = 1.0f;
constexpr float kSkewSearchEnd = 0.01f;
constexpr float kLeastSkew = 0.5f;
constexpr float kSkewConfidence = 3.0f;

Bitmap straightened(Pix* picture) {
  const Bitmap binary = inkOf(picture);
  if (!binary) return nullptr;
  float angle = 0;
  float confidence = 0;
  if (pixFindSkewSweepAndSearch(binary.get(), &angle, &confidence, 4, 2, kSkewSweep, kSkewSweepStep,
                                kSkewSearchEnd) != 0 ||
      confidence < kSkewConfidence || std::abs(angle) < kLeastSkew) {
    return nullptr;
  }
  Bitmap straight(pixRotate(picture, angle * std::numbers::pi_v<float> / 180.0f, L_ROTATE_AREA_MAP,
                            L_BRING_IN_WHITE, pixGetWidth(picture), pixGetHeight(picture)));
  if (straight) pixCopyResolution(straight.get(), picture);
  return straight;
}

// A list's bullet, round or square, is read as whatever letter or mark it resembles ("¢",
// "@", "m", "©"). It is told by its ink instead: a line's first word of one or two characters
// whose box is nearly full (a disc fills 79 % of its box, a letter or an outlined mark far
// less), about as wide as high, and no smaller than a fifth of the line (a full stop is less).
constexpr double kBulletFill = 0.6;
constexpr double kBulletLeastHeight = 0.2;
constexpr double kBulletMostAspect = 2.0;
constexpr std::string_view kBullet = "\u2022";

bool inkedLikeABullet(Pix* ink, int left, int top, int right, int bottom, int lineHeight) {
  const int width = right - left;
  const int height = bottom - top;
  if (width <= 0 || height <= 0 || height < kBulletLeastHeight * lineHeight) return false;
  const double aspect = static_cast<double>(width) / height;
  if (aspect > kBulletMostAspect || aspect < 1 / kBulletMostAspect) return false;
  ::Box* area = boxCreate(left, top, width, height);
  const Bitmap inside(pixClipRectangle(ink, area, nullptr));
  boxDestroy(&area);
  l_int32 inked = 0;
  if (!inside || pixCountPixels(inside.get(), &inked, nullptr) != 0) return false;
  return inked >= kBulletFill * width * height;
}

// A band through the middle of the picture, an eighth of its height, its edges moved out to
// the nearest rows without ink so that it cuts no line; absent when it holds no ink.
struct Band {
  int top = 0;
  int height = 0;
};

// The band's mean confidence, from 0 to 100, from which its reading is text in the guessed
// language's script: a French band read as English gives about 65, a Japanese one below 10.
constexpr int kBandReadsAsText = 50;
constexpr double kBandTop = 0.4;
constexpr double kBandHeight = 0.125;

std::optional<Band> textBand(Pix* picture) {
  const Bitmap ink = inkOf(picture);
  if (!ink) return std::nullopt;
  Numa* counted = pixCountPixelsByRow(ink.get(), nullptr);
  if (counted == nullptr) return std::nullopt;
  std::vector<l_int32> rows(static_cast<std::size_t>(numaGetCount(counted)));
  for (std::size_t row = 0; row < rows.size(); ++row) {
    numaGetIValue(counted, static_cast<l_int32>(row), &rows[row]);
  }
  numaDestroy(&counted);
  const int height = static_cast<int>(rows.size());
  int top = static_cast<int>(kBandTop * height);
  int bottom = std::min(height, top + static_cast<int>(kBandHeight * height));
  while (top > 0 && rows[static_cast<std::size_t>(top)] > 0) --top;
  while (bottom < height && rows[static_cast<std::size_t>(bottom - 1)] > 0) ++bottom;
  if (std::all_of(rows.begin() + top, rows.begin() + bottom, [](l_int32 n) { return n == 0; })) {
    return std::nullopt;
  }
  return Band{top, bottom - top};
}

// The line's text with its first word made a bullet where the picture shows one there; ink:
// the picture in black and white, made when first needed.
std::string withBullet(tesseract::ResultIterator& line, std::string text, int lineHeight,
                       const std::function<Pix*()>& ink) {
  const std::unique_ptr<char[]> word(line.GetUTF8Text(tesseract::RIL_WORD));
  if (!word || quorvel::codePoints(word.get()).size() > 2 || !text.starts_with(word.get())) {
    return text;
  }
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  if (!line.BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom) || ink() == nullptr ||
      !inkedLikeABullet(ink(), left, top, right, bottom, lineHeight)) {
    return text;
  }
  return std::string(kBullet) + text.substr(std::strlen(word.get()));
}

class TesseractEngine final : public TextEngine {
 public:
  std::optional<std::vector<std::string>> supportedLanguages() override {
    // The models installed do not change during a run: they are listed once.
    if (supported_) return supported_;
    // Any loaded model lists them. English is the one most pictures are read in first, and the
    // orientation and script detector's model is loaded only for the pictures that need it.
    tesseract::TessBaseAPI* probe = recogniser(std::string(*traineddataOf(kDefaultLanguage)), true);
    if (probe == nullptr) probe = scriptDetector();
    if (probe == nullptr) return std::nullopt;
    std::vector<std::string> installed;
    probe->GetAvailableLanguagesAsVector(&installed);
    supported_.emplace();
    for (const LanguageModel& model : kModels) {
      if (std::find(installed.begin(), installed.end(), model.traineddata) != installed.end()) {
        supported_->emplace_back(model.identifier);
      }
    }
    return supported_;
  }

  std::optional<std::vector<Observation>> recognize(const Bitmap& bitmap,
                                                    const Settings& settings) override {
    const int width = pixGetWidth(bitmap.get());
    const int height = pixGetHeight(bitmap.get());
    if (width < kMinSide || height < kMinSide) return std::vector<Observation>{};
    Bitmap scaled;
    Pix* picture = bitmap.get();
    if (std::max(width, height) > kMaxSide) {
      const float factor =
          static_cast<float>(kMaxSide) / static_cast<float>(std::max(width, height));
      scaled.reset(pixScale(picture, factor, factor));
      if (!scaled) return std::nullopt;
      picture = scaled.get();
    }
    const Languages languages = languagesOf(settings);
    std::vector<std::string> reading =
        languages.choose ? std::vector{firstGuess(languages.candidates)} : languages.candidates;
    if (languages.choose && lastLanguage_.empty()) {
      if (std::optional<std::string> told = firstLanguage(picture, reading, languages, settings)) {
        reading = {*told};
      }
    }
    // Most pages read well as they lie, in the language of the page before them: one reading.
    std::optional<Reading> lines = readIn(reading, picture, tesseract::PSM_AUTO, settings);
    Bitmap upright;
    if (!lines || !wellRead(*lines)) {
      lines = readPoorPage(picture, upright, std::move(lines), reading, languages, settings);
    }
    if (lines && languages.choose) {
      lines = inItsLanguage(std::move(*lines), picture, reading.front(), languages, settings);
    }
    if (!lines) return std::nullopt;
    return std::move(lines->lines);
  }

 private:
  // What the orientation and script detection says of a picture.
  struct Detection {
    int turns = 0;  // quarter turns clockwise that make the picture upright
    float orientationConfidence = 0;
    std::string script;
  };

  std::optional<Detection> detect(Pix* picture) {
    tesseract::TessBaseAPI* detector = scriptDetector();
    if (detector == nullptr) return std::nullopt;
    detector->SetPageSegMode(tesseract::PSM_OSD_ONLY);
    setPicture(*detector, picture);
    int orientation = 0;
    float orientationConfidence = 0;
    const char* script = nullptr;
    float scriptConfidence = 0;
    const bool detected = detector->DetectOrientationScript(&orientation, &orientationConfidence,
                                                            &script, &scriptConfidence);
    detector->Clear();
    if (!detected) return std::nullopt;
    // The detector gives how far the page is turned clockwise; turning it back takes the
    // rest of a whole turn.
    return Detection{(4 - orientation / 90 % 4) % 4, orientationConfidence, script ? script : ""};
  }

  // The languages a picture may be in, and whether one of them is to be chosen for it; else
  // it is read with all of them together.
  struct Languages {
    std::vector<std::string> candidates;
    bool choose = false;
  };

  static Languages languagesOf(const Settings& settings) {
    Languages languages{settings.languages, false};
    if (languages.candidates.empty()) languages.candidates.emplace_back(kDefaultLanguage);
    languages.choose = settings.automaticLanguageDetection && languages.candidates.size() > 1;
    return languages;
  }

  static bool contains(const std::vector<std::string>& list, std::string_view wanted) {
    return std::find(list.begin(), list.end(), wanted) != list.end();
  }

  // The language a picture is read in first: the last picture's, else English, else the first
  // candidate.
  std::string firstGuess(const std::vector<std::string>& candidates) const {
    if (contains(candidates, lastLanguage_)) return lastLanguage_;
    return contains(candidates, kDefaultLanguage) ? std::string(kDefaultLanguage)
                                                  : candidates.front();
  }

  // A page that read poorly as it lay: the orientation and script detection tells whether it
  // lies turned and which candidate's script it is in, and it is read again where either
  // changes the reading. picture becomes the upright page where that reads better.
  std::optional<Reading> readPoorPage(Pix*& picture, Bitmap& upright,
                                      std::optional<Reading> asItLies,
                                      std::vector<std::string>& reading, const Languages& languages,
                                      const Settings& settings) {
    const bool straighten = settings.straightenPages;
    const std::optional<Detection> detection =
        straighten || languages.choose ? detect(picture) : std::nullopt;
    if (languages.choose) {
      const std::string byScript = languageOf(detection, languages.candidates, reading.front());
      if (byScript != reading.front()) {
        reading = {byScript};
        asItLies.reset();
      }
    }
    // A page scanned sideways or upside down is turned upright first: read as it lies, its
    // lines are garbage. Where the detector is unsure, both readings are kept and the better
    // one taken.
    if (straighten && detection && detection->turns != 0 &&
        detection->orientationConfidence >= kMaybeTurned) {
      upright.reset(pixRotateOrth(picture, detection->turns));
    }
    std::optional<Reading> lines;
    if (upright && detection->orientationConfidence >= kSurelyTurned) {
      picture = upright.get();
    } else if (upright) {
      lines =
          asItLies ? std::move(asItLies) : readIn(reading, picture, tesseract::PSM_AUTO, settings);
      std::optional<Reading> turned = readIn(reading, upright.get(), tesseract::PSM_AUTO, settings);
      // A tie goes to the turned page: the engine reads sideways lines too, but gives their
      // boxes as they lie, and their order is then wrong.
      if (turned && (!lines || readingScore(*turned) >= readingScore(*lines))) {
        lines = std::move(turned);
        picture = upright.get();
      }
    } else {
      lines = std::move(asItLies);
    }
    if (!lines) lines = readIn(reading, picture, tesseract::PSM_AUTO, settings);
    // The automatic layout analysis sometimes takes every Hangul line for a picture; read as
    // one block of text, such a page is read after all.
    const auto hasText = [](const Observation& line) { return line.best.has_value(); };
    if (lines && std::none_of(lines->lines.begin(), lines->lines.end(), hasText)) {
      lines = readIn(reading, picture, tesseract::PSM_SINGLE_BLOCK, settings);
    }
    return lines;
  }

  // A reading whose text is in another of the candidates is read again in that language,
  // which is kept for the next picture: the pages of one document are mostly in one.
  std::optional<Reading> inItsLanguage(Reading lines, Pix* picture, const std::string& language,
                                       const Languages& languages, const Settings& settings) {
    const std::optional<std::string> told = languageOfText(textOf(lines), languages.candidates);
    if (told && *told != language) {
      std::optional<Reading> again = readIn({*told}, picture, tesseract::PSM_AUTO, settings);
      if (again && readingScore(*again) >= readingScore(lines)) {
        lastLanguage_ = *told;
        return again;
      }
    }
    lastLanguage_ = language;
    return lines;
  }

  // The language of a picture with no page before it to go by, for a tenth of what reading it
  // whole in the wrong one would cost: told by a band of its lines where they read as text in
  // the first guess, else by its script (a page in another script reads as garbage in it).
  std::optional<std::string> firstLanguage(Pix* picture, const std::vector<std::string>& reading,
                                           const Languages& languages, const Settings& settings) {
    const std::optional<Band> band = textBand(picture);
    const std::optional<std::string> models = modelsOf(reading);
    tesseract::TessBaseAPI* api =
        band && models ? recogniser(*models, settings.languageCorrection) : nullptr;
    if (api != nullptr) {
      api->SetPageSegMode(tesseract::PSM_AUTO);
      setPicture(*api, picture);
      api->SetRectangle(0, band->top, pixGetWidth(picture), band->height);
      const std::unique_ptr<char[]> text(api->Recognize(nullptr) == 0 ? api->GetUTF8Text()
                                                                      : nullptr);
      const bool readAsText = text && api->MeanTextConf() >= kBandReadsAsText;
      api->Clear();
      if (readAsText) return languageOfText(text.get(), languages.candidates);
    }
    const std::optional<Detection> detection = detect(picture);
    return detection ? std::optional(languageOf(detection, languages.candidates, reading.front()))
                     : std::nullopt;
  }

  // The traineddata names of the languages, joined with "+"; absent when one has none.
  static std::optional<std::string> modelsOf(const std::vector<std::string>& languages) {
    std::vector<std::string> models;
    for (const std::string& identifier : languages) {
      const std::optional<std::string_view> model = traineddataOf(identifier);
      if (!model) return std::nullopt;
      models.emplace_back(*model);
    }
    return quorvel::join(models, "+");
  }

  // One reading of the picture with the models of the languages together; absent when a model
  // cannot be loaded or the pass fails.
  std::optional<Reading> readIn(const std::vector<std::string>& languages, Pix* picture,
                                tesseract::PageSegMode mode, const Settings& settings) {
    const std::optional<std::string> models = modelsOf(languages);
    tesseract::TessBaseAPI* api =
        models ? recogniser(*models, settings.languageCorrection) : nullptr;
    if (api == nullptr) return std::nullopt;
    return readLines(*api, picture, mode, settings.straightenPages);
  }

  // The candidate the picture's script calls for; the language being read in when it is one
  // of them or the script cannot be told.
  static std::string languageOf(const std::optional<Detection>& detection,
                                const std::vector<std::string>& candidates,
                                const std::string& reading) {
    if (!detection || detection->script.empty()) return reading;
    const std::vector<std::string_view> forScript = languagesForScript(detection->script);
    if (std::find(forScript.begin(), forScript.end(), reading) != forScript.end()) return reading;
    for (std::string_view language : forScript) {
      if (contains(candidates, language)) return std::string(language);
    }
    return reading;
  }

  tesseract::TessBaseAPI* scriptDetector() {
    if (!detectorTried_) {
      detectorTried_ = true;
      detector_ = startApi("osd", tesseract::OEM_TESSERACT_ONLY, true);
      // The default wants 50 characters, more than a short label or caption has.
      if (detector_) detector_->SetVariable("min_characters_to_try", "5");
    }
    return detector_.get();
  }

  tesseract::TessBaseAPI* recogniser(const std::string& languages, bool correction) {
    const std::string key = languages + (correction ? "" : "/plain");
    auto found = recognisers_.find(key);
    if (found == recognisers_.end()) {
      found = recognisers_.emplace(key, startApi(languages, tesseract::OEM_LSTM_ONLY, correction))
                  .first;
    }
    return found->second.get();
  }

  // The text lines of one recognition pass; absent when the pass fails.
  static std::optional<Reading> readLines(tesseract::TessBaseAPI& api, Pix* picture,
                                          tesseract::PageSegMode mode, bool straighten) {
    const Bitmap straight = straighten ? straightened(picture) : nullptr;
    if (straight) picture = straight.get();
    api.SetPageSegMode(mode);
    setPicture(api, picture);
    if (api.Recognize(nullptr) != 0) return std::nullopt;
    Reading lines = textLines(api, picture);
    api.Clear();
    return lines;
  }

  static Reading textLines(tesseract::TessBaseAPI& api, Pix* picture) {
    const int width = pixGetWidth(picture);
    const int height = pixGetHeight(picture);
    Reading reading;
    std::unique_ptr<tesseract::ResultIterator> line(api.GetIterator());
    if (!line) return reading;
    Bitmap ink;
    const std::function<Pix*()> inkOnce = [&ink, picture] {
      if (!ink) ink = inkOf(picture);
      return ink.get();
    };
    constexpr auto kLine = tesseract::RIL_TEXTLINE;
    int block = -1;
    do {
      if (line->IsAtBeginningOf(tesseract::RIL_BLOCK)) ++block;
      int left = 0;
      int top = 0;
      int right = 0;
      int bottom = 0;
      if (!line->BoundingBox(kLine, &left, &top, &right, &bottom)) continue;
      Observation observation;
      observation.block = std::max(block, 0);
      observation.box = {
          static_cast<double>(left) / width, static_cast<double>(height - bottom) / height,
          static_cast<double>(right - left) / width, static_cast<double>(bottom - top) / height};
      const std::unique_ptr<char[]> text(line->GetUTF8Text(kLine));
      if (text) {
        // A line of several characters that is taller than wide runs across the picture.
        if (bottom - top > right - left && quorvel::codePoints(text.get()).size() > 3) {
          reading.crossways = true;
        }
        std::string trimmed =
            withBullet(*line, quorvel::trimWhitespace(text.get()), bottom - top, inkOnce);
        if (!trimmed.empty()) {
          observation.best = Candidate{std::move(trimmed), line->Confidence(kLine) / 100.0f};
        }
      }
      reading.lines.push_back(std::move(observation));
    } while (line->Next(kLine));
    return reading;
  }

  std::optional<std::vector<std::string>> supported_;
  std::string lastLanguage_;
  bool detectorTried_ = false;
  Api detector_;
  std::map<std::string, Api> recognisers_;
};

}  // namespace

std::unique_ptr<TextEngine> makeTesseractEngine() { return std::make_unique<TesseractEngine>(); }

void limitEngineThreads(char** argv) {
  const char* limit = std::getenv("OMP_THREAD_LIMIT");
  if (limit != nullptr && std::strcmp(limit, "1") == 0) return;
  setenv("OMP_THREAD_LIMIT", "1", 1);
  execv("/proc/self/exe", argv);
}

}  // namespace ocr
