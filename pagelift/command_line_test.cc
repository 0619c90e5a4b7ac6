/*
 * Table-driven tests pin down how option values are parsed, how PDF paths are recognised and how
 * the render scale is chosen. Each case runs under SCOPED_TRACE, so a failure names its inputs.
 */
#include "pagelift/command_line.h"

#include <gtest/gtest.h>

#include "pagelift/extract.h"

namespace pagelift {
namespace {

TEST(CommandLine, OcrLimitIsTheIntegerAfterTheFirstOption) {
  struct Case {
    std::vector<std::string> arguments;
    std::int64_t limit;
  };
  // Only the first option counts even when its value is invalid: the "x" case never reaches 9.
  // Signs are accepted. A value outside 64 bits, or with any extra character such as a space or an
  // exponent, falls back to 300.
  const std::vector<Case> cases = {
      {{"a.pdf"}, 300},
      {{"a.pdf", "--ocr-limit", "5"}, 5},
      {{"a.pdf", "--ocr-limit", "5", "--ocr-limit", "9"}, 5},
      {{"a.pdf", "--ocr-limit", "x", "--ocr-limit", "9"}, 300},
      {{"a.pdf", "--ocr-limit"}, 300},
      {{"a.pdf", "--ocr-limit", "-3"}, -3},
      {{"a.pdf", "--ocr-limit", "+7"}, 7},
      {{"a.pdf", "--ocr-limit", "0"}, 0},
      {{"a.pdf", "--ocr-limit", ""}, 300},
      {{"a.pdf", "--ocr-limit", "-"}, 300},
      {{"a.pdf", "--ocr-limit", "5 "}, 300},
      {{"a.pdf", "--ocr-limit", "1e3"}, 300},
      {{"a.pdf", "--ocr-limit", "9223372036854775807"}, INT64_MAX},
      {{"a.pdf", "--ocr-limit", "-9223372036854775808"}, INT64_MIN},
      {{"a.pdf", "--ocr-limit", "9223372036854775808"}, 300},
      {{"a.pdf", "--OCR-limit", "5"}, 300},
      {{"a.pdf", "--ocr-limit=5"}, 300},
      {{"--ocr-limit", "4"}, 4},
      {{"a.pdf", "x", "--ocr-limit", "2"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    EXPECT_EQ(ocrLimitOf(c.arguments), c.limit);
  }
}

TEST(CommandLine, LanguagesAreTheCommaSeparatedNamesAfterTheFirstOption) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> languages;
  };
  // Empty names between or after commas are dropped, and a second --languages is ignored.
  const std::vector<Case> cases = {
      {{"a.pdf"}, {}},
      {{"a.pdf", "--languages"}, {}},
      {{"a.pdf", "--languages", "fr-FR"}, {"fr-FR"}},
      {{"a.pdf", "--languages", "fr-FR,,de-DE,", "--languages", "ja-JP"}, {"fr-FR", "de-DE"}},
      {{"a.pdf", "--ocr-limit", "3", "--languages", "ja-JP,en-US"}, {"ja-JP", "en-US"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    EXPECT_EQ(languagesOf(c.arguments), c.languages);
  }
}

TEST(CommandLine, PdfPathByExtensionOfTheLastComponent) {
  struct Case {
    const char* path;
    bool pdf;
  };
  // Only the text after the last dot of the last path component decides. "a.tar.pdf" is a PDF,
  // while "archive.pdf.png" and "dir.pdf/scan" are not.
  const std::vector<Case> cases = {
      {"doc.pdf", true},       {"doc.PDF", true},    {"/a/b/Doc.Pdf", true},
      {"scan", false},         {"notes.txt", false}, {"archive.pdf.png", false},
      {"dir.pdf/scan", false}, {"a.tar.pdf", true},  {"--ocr-limit", false},
      {"doc.pdfx", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isPdfPath(c.path), c.pdf);
  }
}

TEST(RenderScale, LongerSideAt2400NeverAboveThreeTimes) {
  struct Case {
    double width;
    double height;
    std::optional<double> scale;
  };
  // For 612 × 792, 2400 / 792 ≈ 3.03 is capped at 3. For 3000 × 2000, 2400 / 3000 = 0.8. A side of
  // 1 or less gives no scale, while 1.01 × 2 passes, and its 2400 / 2 = 1200 is capped at 3.
  const std::vector<Case> cases = {
      {612, 792, 3.0},        {595.276, 841.89, 2400.0 / 841.89},
      {3000, 2000, 0.8},      {800, 100, 3.0},
      {20000, 300, 0.12},     {1, 500, std::nullopt},
      {500, 1, std::nullopt}, {0.5, 0.5, std::nullopt},
      {1.01, 2, 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height);
    // The doubles are compared exactly, so each expected value is written as the same division
    // renderScale performs.
    EXPECT_EQ(renderScale(c.width, c.height), c.scale);
  }
}

}  // namespace
}  // namespace pagelift
