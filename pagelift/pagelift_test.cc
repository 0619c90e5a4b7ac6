// pagelift as the server runs it: the built tool on documents made by the test.
#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/process.h"
#include "common/testing/run_program.h"
#include "common/testing/temp_dir.h"
#include "common/text.h"
#include "pagelift/command_line.h"
#include "pagelift/testing/fixtures.h"

namespace {

using fixtures::PdfPageSpec;
using nlohmann::json;
using quorvel::testing::ProgramRun;
using quorvel::testing::runApart;
using quorvel::testing::TempDir;

// Starts the built tool as a process of its own; the result holds its exit status and what it
// wrote to standard output and standard error.
ProgramRun pagelift(const std::vector<std::string>& arguments) {
  return runApart(PAGELIFT_EXE, arguments);
}

// One entry of the "pages" array as the tool writes it: the page number counted from 1, its text,
// and whether that text came from OCR.
json page(int n, const std::string& text, bool ocr) {
  return {{"n", n}, {"text", text}, {"ocr", ocr}};
}

// A page of at least 12 dense characters, which is never sent to OCR.
PdfPageSpec textPage(const std::vector<std::string>& lines) {
  PdfPageSpec spec;
  // Each line sits 16 points below the one before it, starting at y 700, so three lines land at
  // 700, 684 and 668.
  double y = 700;
  for (const std::string& line : lines) {
    spec.text.push_back({72, y, 12, line});
    y -= 16;
  }
  return spec;
}

// A small empty page: cheap to render and recognise.
PdfPageSpec blankPage() {
  PdfPageSpec spec;
  spec.width = 200;
  spec.height = 100;
  return spec;
}

// Each test gets a fresh temporary directory, so file names may repeat from test to test.
class Pagelift : public ::testing::Test {
 protected:
  // Returns the path so that it can go straight into the tool's arguments.
  std::string writePdf(const std::string& name, const std::vector<PdfPageSpec>& pages) {
    std::string path = dir.file(name);
    fixtures::writeBytes(path, fixtures::pdfBytes(pages));
    return path;
  }

  // The tool's output must be one JSON document and a single line feed after it.
  static json documentOf(const ProgramRun& run) {
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(run.out.empty());
    // Returning early keeps json::parse from receiving an empty string, which would throw instead
    // of adding to the failures already recorded.
    if (run.out.empty()) return nullptr;
    EXPECT_EQ(run.out.back(), '\n');
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);
    return json::parse(run.out.substr(0, run.out.size() - 1));
  }

  // Runs qpdf, found on the search path, with a 256-bit key. An empty user password gives a file
  // that opens without asking, with only the owner password set.
  void qpdfEncrypt(const std::string& in, const std::string& out, const std::string& user) {
    quorvel::SpawnRequest request;
    request.executable = "qpdf";
    request.searchPath = true;
    request.arguments = {"--encrypt", user, "owner-secret", "256", "--", in, out};
    const auto result = quorvel::runCaptured(request);
    // The first assertion fails when qpdf could not be started; the second fails when it ran but
    // exited with failure, and shows what it printed.
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_TRUE(result->status.success()) << result->output;
  }

  TempDir dir;
};

// The only run in these tests that exits with a status other than 0 and prints no JSON document.
TEST_F(Pagelift, NoArgumentsPrintsTheUsageLine) {
  const ProgramRun run = pagelift({});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "usage: pagelift <file> [--ocr-limit N] [--languages fr-FR,de-DE,...]\n");
}

// A PNG header that announces a picture of width × height grey pixels, and no pixel data.
std::string pngHeader(std::uint32_t width, std::uint32_t height) {
  std::string chunk = "IHDR";
  for (std::uint32_t value : {width, height}) {
    // Each value is written big-endian, as PNG requires: 30000 becomes the bytes 00 00 75 30.
    for (int shift = 24; shift >= 0; shift -= 8) chunk += static_cast<char>(value >> shift);
  }
  // Bit depth 8 and colour type 0 (grey), followed by compression, filter and interlace methods of
  // 0.
  chunk += std::string("\x08\x00\x00\x00\x00", 5);
  // The CRC covers the chunk type and its data, not the length field.
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), chunk.size());
  std::string png = "\x89PNG\r\n\x1a\n";
  // The length 13 counts the data after "IHDR": two 4-byte sizes and five single bytes. No image
  // data chunk follows.
  png += std::string("\x00\x00\x00\x0d", 4) + chunk;
  for (int shift = 24; shift >= 0; shift -= 8) png += static_cast<char>(crc >> shift);
  return png;
}

// Every bad input must still exit with 0 and print exactly one error document, with nothing on
// standard error.
TEST_F(Pagelift, BadInputGivesTheErrorDocument) {
  std::string random;
  // A fixed-seed linear congruential generator gives the same bytes on every run; each byte is
  // bits 16 to 23 of the state.
  std::uint32_t state = 7;
  for (int i = 0; i < 4096; ++i) {
    state = state * 1103515245u + 12345u;
    random += static_cast<char>(state >> 16);
  }
  const std::string lockedSource = writePdf("source.pdf", {textPage({"A page behind a password"})});
  // The copy can only be opened with the password "user-secret", which the tool never receives, so
  // it must report "locked".
  qpdfEncrypt(lockedSource, dir.file("locked.pdf"), "user-secret");
  fixtures::writeBytes(dir.file("empty.pdf"), "");
  fixtures::writeBytes(dir.file("random.pdf"), random);
  fixtures::writeBytes(dir.file("random.png"), random);
  fixtures::writeBytes(dir.file("notes.txt"), "plain words, not a picture\n");
  // At one byte per pixel, 30000 × 30000 grey pixels would be 900 million bytes, announced by a
  // header that carries no pixels.
  fixtures::writeBytes(dir.file("huge.png"), pngHeader(30000, 30000));
  fixtures::writeBytes(dir.file("scan"), "");
  // PDF bytes under a picture's name. The path, not the content, chooses the picture path, and
  // that path cannot read a PDF.
  fixtures::writeBytes(dir.file("document.png"), fixtures::pdfBytes({textPage({"A PDF by name"})}));
  const fixtures::Drawing words = fixtures::drawText(fixtures::kLatinFont, 20, {"Cut short"}, 8);
  // Each picture is written whole, then only its first half is kept, so the decoder meets a file
  // cut short.
  for (const char* format : {"png", "jpg"}) {
    const std::string whole = dir.file(std::string("whole.") + format);
    fixtures::writePicture(words, whole, format);
    const std::string bytes = quorvel::readFile(whole).value();
    fixtures::writeBytes(dir.file(std::string("cut.") + format), bytes.substr(0, bytes.size() / 2));
  }

  struct Case {
    std::vector<std::string> arguments;
    const char* document;
  };
  const std::vector<Case> cases = {
      {{dir.file("missing.pdf")}, R"({"error":"unreadable"})"},
      {{dir.file("missing.png")}, R"({"error":"unreadable"})"},
      {{dir.file("empty.pdf")}, R"({"error":"unreadable"})"},
      {{dir.file("random.pdf")}, R"({"error":"unreadable"})"},
      {{dir.file("random.png")}, R"({"error":"unreadable"})"},
      {{dir.file("notes.txt")}, R"({"error":"unreadable"})"},
      {{dir.file("document.png")}, R"({"error":"unreadable"})"},
      {{dir.file("huge.png")}, R"({"error":"unreadable"})"},
      {{dir.file("cut.png")}, R"({"error":"unreadable"})"},
      {{dir.file("cut.jpg")}, R"({"error":"unreadable"})"},
      {{dir.file("scan"), "--ocr-limit", "3"}, R"({"error":"unreadable"})"},
      {{"--ocr-limit", "4"}, R"({"error":"unreadable"})"},
      {{dir.file("locked.pdf")}, R"({"error":"locked"})"},
  };
  // The error is carried in the document, not in the exit status.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    const ProgramRun run = pagelift(c.arguments);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, std::string(c.document) + "\n");
    EXPECT_EQ(run.err, "");
  }
}

// Cuts a two-page PDF at a quarter, at half, and 20 bytes short of its end.
TEST_F(Pagelift, DamagedPdfGivesOneDocument) {
  const std::string whole = fixtures::pdfBytes(
      {textPage({"First page of many words"}), textPage({"Second page of many words"})});
  for (const std::size_t keep : {whole.size() / 4, whole.size() / 2, whole.size() - 20}) {
    SCOPED_TRACE(keep);
    fixtures::writeBytes(dir.file("cut.pdf"), whole.substr(0, keep));
    const ProgramRun run = pagelift({dir.file("cut.pdf")});
    const json document = documentOf(run);
    // Exactly one of "kind" and "error" must be present: either the page result or the error
    // document.
    EXPECT_TRUE(document.contains("kind") != document.contains("error")) << run.out;
    // Standard error may hold progress lines such as "1/2", and nothing else.
    EXPECT_EQ(run.err.find_first_not_of("0123456789/\n"), std::string::npos) << run.err;
  }
}

TEST_F(Pagelift, EmbeddedTextIsTakenWithoutOcr) {
  // An upper-case ".PDF" extension still takes the PDF path.
  const std::string path = writePdf(
      "text.PDF", {textPage({"Shared folders of the quiet reader", "Second line, with (brackets)"}),
                   textPage({"Page two carries its own words"})});
  const ProgramRun run = pagelift({path});
  const json expected = {
      {"kind", "pdf"},
      {"pages",
       {page(1, "Shared folders of the quiet reader\nSecond line, with (brackets)", false),
        page(2, "Page two carries its own words", false)}}};
  EXPECT_EQ(documentOf(run), expected);
  // With no progress lines, neither page was sent to OCR.
  EXPECT_EQ(run.err, "");
}

// A font without a Unicode map puts text on the page that is not what it shows: such a page
// is read instead. Real text of the kinds that look odd stays, and is never read.
TEST_F(Pagelift, GarbledTextIsReadFromThePageAndRealTextStays) {
  // Embedded text from a font without a Unicode map, over a scan showing "Phone and email". The
  // page must be read, and the recognised words must replace the embedded text.
  PdfPageSpec garbled = textPage({"\"7+%-  (0$,/  \"7+%-  #'?*+"});
  garbled.width = 400;
  garbled.height = 200;
  // textPage starts at y 700, which is above a page only 200 points high, so the line is moved
  // down onto the page.
  garbled.text.front().y = 150;
  garbled.scan = fixtures::drawText(fixtures::kLatinFont, 40, {"Phone and email"}, 40);
  // Each of these pages also carries a scan of other words. If one were read, its text would
  // change, so matching the embedded text shows that OCR was not used.
  const std::vector<std::string> kept = {
      "2023 12.50 13.75 100.00 2024 14.20 -3.5% 98.10",
      "for (int i = 0; i < n; ++i) { sum += a[i]; }", "(a+b)^2 = a^2 + 2ab + b^2",
      "Heading.......................................................1"};
  std::vector<PdfPageSpec> pages = {garbled};
  for (const std::string& text : kept) {
    PdfPageSpec spec = textPage({text});
    spec.scan = fixtures::drawText(fixtures::kLatinFont, 40, {"Something else entirely"}, 40);
    pages.push_back(spec);
  }
  const ProgramRun run = pagelift({writePdf("garbled.pdf", pages)});
  const json document = documentOf(run);
  EXPECT_EQ(document["pages"][0], page(1, "Phone and email", true));
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(document["pages"][i + 1], page(static_cast<int>(i) + 2, kept[i], false));
  }
  // Only the garbled page reaches OCR, which gives a single progress line out of five.
  EXPECT_EQ(run.err, "1/5\n");
}

TEST_F(Pagelift, PdfWithoutPagesIsAnEmptyPdfResult) {
  const ProgramRun run = pagelift({writePdf("none.pdf", {})});
  // The output is compared byte for byte, which fixes the compact form and the key order ("kind"
  // before "pages").
  EXPECT_EQ(run.out, "{\"kind\":\"pdf\",\"pages\":[]}\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(Pagelift, EmptyOpenPasswordProceeds) {
  const std::string source = writePdf("plain.pdf", {textPage({"Readable without asking"})});
  // With an empty user password the file opens with no password given, so its text is read as
  // usual.
  qpdfEncrypt(source, dir.file("owner-only.pdf"), "");
  const json expected = {{"kind", "pdf"}, {"pages", {page(1, "Readable without asking", false)}}};
  EXPECT_EQ(documentOf(pagelift({dir.file("owner-only.pdf")})), expected);
}

// Each blank page has fewer than 12 dense characters, so every one asks for OCR. Empty recognised
// text is no longer than the page's own empty text, so each page keeps "ocr" false and the
// document does not depend on the budget. Only the progress lines show which pages were read.
TEST_F(Pagelift, OcrBudgetGoesToTheEarliestPagesThatNeedIt) {
  const std::string path = writePdf("blank.pdf", std::vector<PdfPageSpec>(5, blankPage()));
  json blanks = json::array();
  for (int n = 1; n <= 5; ++n) blanks.push_back(page(n, "", false));
  const json expected = {{"kind", "pdf"}, {"pages", blanks}};
  struct Case {
    std::vector<std::string> limit;
    const char* progress;
  };
  const std::vector<Case> cases = {
      {{"--ocr-limit", "2"}, "1/5\n2/5\n"},
      {{"--ocr-limit", "-3"}, ""},
      {{}, "1/5\n2/5\n3/5\n4/5\n5/5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.limit));
    std::vector<std::string> arguments = {path};
    arguments.insert(arguments.end(), c.limit.begin(), c.limit.end());
    const ProgramRun run = pagelift(arguments);
    EXPECT_EQ(documentOf(run), expected);
    EXPECT_EQ(run.err, c.progress);
  }
}

TEST_F(Pagelift, SparsePagesKeepTheLongerOfTheirTextAndTheRecognisedText) {
  // Page 1 shows only its own five dense characters; page 2 a scan with a longer line
  // under the same few characters; page 3 enough text never to be rendered.
  PdfPageSpec sparse = blankPage();
  sparse.width = 300;
  sparse.text = {{40, 50, 24, "Word 7"}};
  PdfPageSpec scanned = sparse;
  scanned.scan =
      fixtures::drawText(fixtures::kLatinFont, 40, {"", "", "Quiet morning letters"}, 30);
  // Pixels divided by 200 give inches, and inches times 72 give points, so the scan fills the page
  // at 200 dots per inch.
  scanned.width = scanned.scan->width * 72.0 / 200;
  scanned.height = scanned.scan->height * 72.0 / 200;
  scanned.text = {{10, scanned.height - 24, 14, "Word 7"}};
  const std::string path =
      writePdf("sparse.pdf", {sparse, scanned, textPage({"Twelve or more dense characters"})});
  const ProgramRun run = pagelift({path});
  const json document = documentOf(run);
  // "Word 7" has 5 dense characters, fewer than 12, so pages 1 and 2 are both read; page 3 is not.
  EXPECT_EQ(run.err, "1/3\n2/3\n");
  ASSERT_EQ(document["pages"].size(), 3u) << run.out;
  // Page 1's recognised text is no longer than "Word 7", so its own text stays and "ocr" is false.
  EXPECT_EQ(document["pages"][0], page(1, "Word 7", false));
  EXPECT_EQ(document["pages"][1]["ocr"], true);
  EXPECT_NE(document["pages"][1]["text"].get<std::string>().find("Quiet morning letters"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(document["pages"][2], page(3, "Twelve or more dense characters", false));
}

// Per the render scale, the 1-point page gets no scale, and the 20000 × 100 page gets 2400 / 20000
// = 0.12, about a 2400 × 12 bitmap.
TEST_F(Pagelift, DegenerateAndExtremeMediaBoxes) {
  PdfPageSpec tiny;
  tiny.width = 1;
  tiny.height = 1;
  PdfPageSpec wide = blankPage();
  wide.width = 20000;
  const std::string path = writePdf("boxes.pdf", {tiny, wide, blankPage()});
  // A budget of one page separates the page that is rendered from the one that is skipped.
  const ProgramRun run = pagelift({path, "--ocr-limit", "1"});
  const json expected = {{"kind", "pdf"},
                         {"pages", {page(1, "", false), page(2, "", false), page(3, "", false)}}};
  EXPECT_EQ(documentOf(run), expected);
  // The 1-point page is not rendered and leaves the budget to the 20000-point one.
  EXPECT_EQ(run.err, "2/3\n");
}

// A scan in two columns, fed a few degrees askew and stored sideways with a /Rotate that shows
// it upright, reads in the order of the same page scanned straight: the heading, the left
// column, then the right one.
TEST_F(Pagelift, AskewColumnsTurnedByTheirRotateReadAsTheStraightPage) {
  // A heading above two columns side by side: the layout whose reading order the askew copies must
  // keep.
  const fixtures::Drawing straight = fixtures::above(
      fixtures::drawText(fixtures::kLatinFont, 60, {"Notes from a small town"}, 150),
      fixtures::besides(
          fixtures::drawText(fixtures::kLatinFont, 36,
                             {"The river runs past the old mill", "where children play in summer",
                              "and fishermen wait for evening.", "Every spring the water rises"},
                             45),
          fixtures::drawText(
              fixtures::kLatinFont, 36,
              {"Trains leave the station at seven", "and carry workers to the city.",
               "Their coats are wet from the rain", "and their papers full of news."},
              45),
          0));
  // Sizes each page so that its scan fills it at 300 dots per inch.
  const auto sheet = [](const fixtures::Drawing& scan, int rotate) {
    PdfPageSpec spec;
    spec.scan = scan;
    spec.rotate = rotate;
    spec.width = scan.width * 72.0 / 300.0;
    spec.height = scan.height * 72.0 / 300.0;
    return spec;
  };
  const json document = documentOf(pagelift({writePdf(
      "turned.pdf",
      {sheet(straight, 0), sheet(fixtures::turned(fixtures::tilted(straight, 3.0), 3), 90),
       sheet(fixtures::turned(fixtures::tilted(straight, -6.0), 1), 270)})}));
  ASSERT_EQ(document["pages"].size(), 3u) << document;
  // The straight page's reading is the truth the turned pages are measured against.
  const std::string expected = document["pages"][0]["text"];
  ASSERT_TRUE(expected.starts_with("Notes from a small town\nThe river runs")) << expected;
  for (const std::size_t n : {1u, 2u}) {
    SCOPED_TRACE(n);
    const std::string read = document["pages"][n]["text"];
    const std::u32string truth = quorvel::codePoints(expected);
    // The error rate is the edit distance in code points over the truth's length. For a
    // 300-code-point truth, staying under 0.01 allows at most 2 edits.
    const double errors =
        static_cast<double>(fixtures::editDistance(truth, quorvel::codePoints(read))) /
        static_cast<double>(truth.size());
    EXPECT_LT(errors, 0.01) << read;
  }
}

TEST_F(Pagelift, PicturesAreRecognisedAsOnePage) {
  const fixtures::Drawing words =
      fixtures::drawText(fixtures::kLatinFont, 32, {"Seven letters"}, 24);
  const json expected = {{"kind", "image"}, {"pages", {page(1, "Seven letters", true)}}};
  for (const char* format : {"png", "jpg", "bmp", "tiff"}) {
    SCOPED_TRACE(format);
    const std::string path = dir.file(std::string("words.") + format);
    fixtures::writePicture(words, path, format);
    // A limit of 0 still reads the picture: a picture always goes to OCR and writes no progress
    // lines.
    const ProgramRun run = pagelift({path, "--ocr-limit", "0"});
    EXPECT_EQ(documentOf(run), expected);
    EXPECT_EQ(run.err, "");
  }
  // A picture with no extension is read as a picture. Even with empty text, its page is marked
  // "ocr" true, unlike a blank PDF page.
  fixtures::writePicture(fixtures::blank(300, 120), dir.file("blank"), "png");
  EXPECT_EQ(documentOf(pagelift({dir.file("blank")})),
            json({{"kind", "image"}, {"pages", {page(1, "", true)}}}));
}

TEST_F(Pagelift, FirstArgumentIsTheFileWhateverItLooksLike) {
  fixtures::writePicture(fixtures::drawText(fixtures::kLatinFont, 32, {"Seven letters"}, 24),
                         dir.file("--ocr-limit"), "png");
  // Run inside the directory, so "--ocr-limit" names the picture there, and "4" follows as a
  // further argument.
  const ProgramRun run = runApart(PAGELIFT_EXE, {"--ocr-limit", "4"}, dir.path());
  const json expected = {{"kind", "image"}, {"pages", {page(1, "Seven letters", true)}}};
  EXPECT_EQ(documentOf(run), expected);
  EXPECT_EQ(run.err, "");
}

TEST_F(Pagelift, MultipageTiffGivesItsFirstPage) {
  const std::string path = dir.file("pages.tif");
  fixtures::writeMultipageTiff(
      {fixtures::drawText(fixtures::kLatinFont, 32, {"First page words"}, 24),
       fixtures::drawText(fixtures::kLatinFont, 32, {"Second page words"}, 24)},
      path);
  // Only the first page of the TIFF becomes the document's one page.
  const json expected = {{"kind", "image"}, {"pages", {page(1, "First page words", true)}}};
  EXPECT_EQ(documentOf(pagelift({path})), expected);
  // Cutting the file short breaks the second page only.
  const std::string whole = quorvel::readFile(path).value();
  fixtures::writeBytes(dir.file("broken.tiff"), whole.substr(0, whole.size() - 300));
  const ProgramRun run = pagelift({dir.file("broken.tiff")});
  EXPECT_EQ(documentOf(run), expected);
  // The damaged second page leaves no message on standard error.
  EXPECT_EQ(run.err, "");
}

}  // namespace
