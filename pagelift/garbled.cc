#include "pagelift/garbled.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

namespace pagelift {
namespace {

// Below these shares of the page's non-blank characters, the text is garbled.
constexpr double kLeastAlphanumericShare = 0.3;  // letters and digits of any script
constexpr double kMostUnusableShare = 0.2;       // private-use, replacement, control
constexpr double kMostGlyphNameShare = 0.3;      // of the words
constexpr double kLeastVowelWordShare = 0.5;     // of the Latin words of 3 letters or more
constexpr int kFewestLatinWords = 5;             // below this, too few to judge by vowels

bool isUnusable(UChar32 c) {
  if (c == '\t' || c == '\n' || c == '\r' || c == '\f') return false;
  if (c >= 0 && c < 0x80) return c < 0x20 || c == 0x7F;
  const int8_t type = u_charType(c);
  return type == U_PRIVATE_USE_CHAR || type == U_CONTROL_CHAR || type == U_UNASSIGNED ||
         c == 0xFFFD || c < 0;
}

bool isLatinVowel(UChar32 c) {
  if (c < 0x80) {
    switch (c | 0x20) {
      case 'a':
      case 'e':
      case 'i':
      case 'o':
      case 'u':
      case 'y':
        return true;
      default:
        return false;
    }
  }
  // With the accented vowels of the languages written in Latin letters.
  static const std::u32string vowels =
      U"aeiouyAEIOUYàáâãäåèéêëìíîïòóôõöùúûüýÿÀÁÂÃÄÅÈÉÊËÌÍÎÏÒÓÔÕÖÙÚÛÜÝæœøÆŒØ";
  return vowels.find(static_cast<char32_t>(c)) != std::u32string::npos;
}

// A glyph's name where its character should be: "g12", "/glyph7", "cid123", "uni0041".
bool isGlyphName(std::string_view word) {
  if (!word.empty() && word.front() == '/') word.remove_prefix(1);
  for (const std::string_view prefix : {"glyph", "index", "cid", "uni", "g", "u"}) {
    if (!word.starts_with(prefix)) continue;
    const std::string_view digits = word.substr(prefix.size());
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    const auto decimal = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    // A digit at least, so that words such as "gab" or "cafe" stay words.
    return !digits.empty() && digits.size() <= 6 &&
           std::all_of(digits.begin(), digits.end(), hex) &&
           std::any_of(digits.begin(), digits.end(), decimal);
  }
  return false;
}

// The counts a page's text is judged by, gathered character by character.
struct TextCounts {
  int dense = 0;
  int alphanumeric = 0;
  int unusable = 0;
  int words = 0;
  int glyphNames = 0;
  int latinWords = 0;
  int latinWordsWithVowel = 0;
};

// The word being read: where its bytes lie in the text and what its letters were.
struct Word {
  std::size_t begin = 0;
  std::size_t end = 0;  // begin when no character has been read
  int latinLetters = 0;
  bool allLatin = true;
  bool hasLowercase = false;  // capitals alone are often an abbreviation without vowels
  bool hasVowel = false;
};

void endWord(std::string_view text, Word& word, TextCounts& counts) {
  if (word.end == word.begin) return;
  ++counts.words;
  if (isGlyphName(text.substr(word.begin, word.end - word.begin))) ++counts.glyphNames;
  if (word.allLatin && word.hasLowercase && word.latinLetters >= 3) {
    ++counts.latinWords;
    if (word.hasVowel) ++counts.latinWordsWithVowel;
  }
  word = Word{};
}

// Counts one character that is not white space, the text's bytes from start to end.
void countCharacter(UChar32 c, std::size_t start, std::size_t end, Word& word, TextCounts& counts) {
  ++counts.dense;
  if (word.end == word.begin) word.begin = start;
  word.end = end;
  if (isUnusable(c)) {
    ++counts.unusable;
    word.allLatin = false;
    return;
  }
  // Most text is ASCII, whose classes need no lookup in the Unicode tables.
  if (c < 0x80) {
    const auto ascii = static_cast<unsigned char>(c);
    if (std::isalnum(ascii) != 0) ++counts.alphanumeric;
    if (std::isalpha(ascii) != 0) {
      ++word.latinLetters;
      word.hasVowel = word.hasVowel || isLatinVowel(c);
      word.hasLowercase = word.hasLowercase || std::islower(ascii) != 0;
    } else if (std::isdigit(ascii) != 0) {
      word.allLatin = false;
    }
    return;
  }
  if (u_isalnum(c)) ++counts.alphanumeric;
  UErrorCode status = U_ZERO_ERROR;
  const bool latinLetter =
      u_isalpha(c) && uscript_getScript(c, &status) == USCRIPT_LATIN && U_SUCCESS(status);
  if (latinLetter) {
    ++word.latinLetters;
    word.hasVowel = word.hasVowel || isLatinVowel(c);
    word.hasLowercase = word.hasLowercase || u_islower(c);
  } else if (u_isalpha(c) || u_isdigit(c)) {
    word.allLatin = false;
  }
}

// The code point that begins at at, which moves past it; a negative value for a malformed one.
UChar32 nextCodePoint(std::string_view text, int32_t& at) {
  UChar32 c = 0;
  U8_NEXT(text.data(), at, static_cast<int32_t>(text.size()), c);
  return c;
}

// Characters that tables of contents and forms repeat to lead the eye across a line.
bool isLeader(UChar32 c) {
  return c == '.' || c == '-' || c == '_' || c == 0x00B7 || c == 0x2026 || c == 0x2025 ||
         c == 0x30FB || c == 0x2014 || c == 0x2013 || c == 0x2219;
}

// Where a run of at least three of the leader c that began before at ends: at itself when the
// run is shorter.
int32_t leaderRunEnd(std::string_view text, UChar32 c, int32_t at) {
  int32_t end = at;
  int run = 1;
  for (int32_t next = at; next < static_cast<int32_t>(text.size());) {
    if (nextCodePoint(text, next) != c) break;
    end = next;
    ++run;
  }
  return run >= 3 ? end : at;
}

}  // namespace

bool looksGarbled(std::string_view text) {
  TextCounts counts;
  Word word;
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t at = 0; at < length;) {
    const int32_t start = at;
    const UChar32 c = nextCodePoint(text, at);
    const bool space = c < 0x80 ? c >= 0 && std::isspace(c) != 0 : u_isUWhiteSpace(c) != 0;
    if (space) {
      endWord(text, word, counts);
      continue;
    }
    // Leader dots, dashes and rules are layout: they separate words and count for nothing.
    if (isLeader(c)) {
      const int32_t end = leaderRunEnd(text, c, at);
      if (end != at) {
        endWord(text, word, counts);
        at = end;
        continue;
      }
    }
    countCharacter(c, static_cast<std::size_t>(start), static_cast<std::size_t>(at), word, counts);
  }
  endWord(text, word, counts);
  const int dense = counts.dense;
  if (dense == 0) return false;
  if (counts.unusable >= kMostUnusableShare * dense) return true;
  if (dense >= 4 && counts.alphanumeric < kLeastAlphanumericShare * dense) return true;
  if (counts.words > 0 && counts.glyphNames >= kMostGlyphNameShare * counts.words &&
      counts.glyphNames >= 2) {
    return true;
  }
  return counts.latinWords >= kFewestLatinWords &&
         counts.latinWordsWithVowel < kLeastVowelWordShare * counts.latinWords;
}

}  // namespace pagelift
