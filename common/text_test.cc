/*
 * Tests the UTF-8 helpers. Lossy decoding and code point decoding must replace malformed input.
 * Trimming must remove Unicode spaces and line breaks at both ends. Splitting and joining use a
 * one-character separator. Every test compares the result with a literal expected value.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(DecodeUtf8Lossy, EachInvalidSequenceBecomesOneReplacement) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  // r is one replacement sequence. The number of r in each expected text is how many replacements
  // that malformed input yields; an overlong pair, for example, gives two.
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"ascii", "quorvel", "quorvel"},
      {"valid multibyte", "\xE5\x90\xAF\xF0\x9F\x8E\xA4", "\xE5\x90\xAF\xF0\x9F\x8E\xA4"},
      {"lone continuation", "a\x80z", "a" + r + "z"},
      {"truncated three-byte", "a\xE5\x90", "a" + r},
      {"overlong", "\xC0\xAF", r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"invalid lead", "\xFF\xFEx", r + r + "x"},
      {"cut four-byte then ascii", "\xF0\x9F\x8Ex", r + "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeUtf8Lossy(c.bytes), c.text);
  }
}

TEST(CodePoints, DecodesAndReplacesInvalidSequences) {
  // The invalid byte between the decoded three-byte sequence and z becomes one U+FFFD code point,
  // and the code points on either side stay whole.
  EXPECT_EQ(codePoints("a\xE5\x90\xAF\xFFz"), (std::u32string{U'a', U'\u542F', U'\uFFFD', U'z'}));
}

TEST(TrimWhitespace, DropsUnicodeSpacesAndLineBreaksAtBothEnds) {
  EXPECT_EQ(trimWhitespace("  /data/notes\n"), "/data/notes");
  EXPECT_EQ(trimWhitespace("\xE3\x80\x80/a b\r\n\t"), "/a b");  // ideographic space
  // A string made only of spaces and line breaks trims to empty, the same as the empty string
  // itself.
  EXPECT_EQ(trimWhitespace(" \n \n"), "");
  EXPECT_EQ(trimWhitespace(""), "");
  // Read backwards, the end's sequences are those read forwards: a stray or cut-off sequence
  // is text, and a space's bytes inside one are not a space.
  EXPECT_EQ(trimWhitespace("a\xE3\x80\x80\xC2\xA0"), "a");
  EXPECT_EQ(trimWhitespace("a\x80 "), "a\x80");
  EXPECT_EQ(trimWhitespace("\xE2\x80 \xC2\xA0"), "\xE2\x80");
  EXPECT_EQ(trimWhitespace("x\xE3\x80\x80\x80 "), "x\xE3\x80\x80\x80");
  EXPECT_EQ(trimWhitespace("x\xF0\x80\x80\x80\x80"), "x\xF0\x80\x80\x80\x80");
}

TEST(Split, KeepsOrDropsEmptyPieces) {
  EXPECT_EQ(split("a\n\nb\n", '\n', false), (std::vector<std::string>{"a", "b"}));
  // With true as the third argument the trailing separator yields a final empty piece, so three
  // separators give four pieces. With false, both empty pieces are dropped.
  EXPECT_EQ(split("a\n\nb\n", '\n', true), (std::vector<std::string>{"a", "", "b", ""}));
  // join puts the separator only between pieces and never at either end.
  EXPECT_EQ(join({"a", "b", "c"}, "\n\n"), "a\n\nb\n\nc");
}

}  // namespace
}  // namespace quorvel
