/*
 * Guesses which candidate language a text is written in. It counts the text's letters by ICU
 * script as Latin, Han, kana or Hangul, and ignores any other character. The script with the most
 * letters is chosen, and only candidates that write that script are kept. A CJK text counts as
 * Japanese when kana are more than 5% of its CJK letters. When several candidates remain,
 * nearestLanguageProfile decides among them.
 */
#include "ocr/text_language.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <array>

#include "common/text.h"

namespace ocr {
namespace {

enum class Script { latin, han, kana, hangul, count };

std::optional<Script> scriptOf(char32_t c) {
  const auto point = static_cast<UChar32>(c);
  // Digits, punctuation and spaces give no script, so they count toward none.
  if (!u_isalpha(point)) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(point, &status);
  if (U_FAILURE(status)) return std::nullopt;
  switch (script) {
    case USCRIPT_LATIN:
      return Script::latin;
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_KATAKANA_OR_HIRAGANA:
      return Script::kana;
    case USCRIPT_HANGUL:
      return Script::hangul;
    case USCRIPT_HAN:
      return Script::han;
    default:
      return std::nullopt;
  }
}

// The script each recognisable language is written in; Japanese mixes kana and Han.
Script scriptOfLanguage(std::string_view identifier) {
  if (identifier == "ja-JP") return Script::kana;
  if (identifier.starts_with("zh-")) return Script::han;
  if (identifier == "ko-KR") return Script::hangul;
  // Any identifier not named above, including an unknown one, is taken as Latin-written.
  return Script::latin;
}

// Fewer letters than this tell nothing of a text's script.
constexpr std::size_t kLeastLetters = 8;
// Japanese prose has kana in nearly every sentence; Chinese has none.
constexpr double kJapaneseKana = 0.05;

std::vector<std::string> writing(Script script, const std::vector<std::string>& candidates) {
  std::vector<std::string> found;
  for (const std::string& candidate : candidates) {
    if (scriptOfLanguage(candidate) == script) found.push_back(candidate);
  }
  return found;
}

}  // namespace

std::optional<std::string> languageOfText(std::string_view text,
                                          const std::vector<std::string>& candidates) {
  std::array<std::size_t, static_cast<std::size_t>(Script::count)> letters{};
  for (const char32_t c : quorvel::codePoints(text)) {
    if (const std::optional<Script> script = scriptOf(c))
      ++letters[static_cast<std::size_t>(*script)];
  }
  const auto count = [&](Script script) { return letters[static_cast<std::size_t>(script)]; };
  const std::size_t cjk = count(Script::han) + count(Script::kana);
  Script script = Script::latin;
  // With 10 Hangul, 6 Han and 4 Latin letters, 10 > max(6, 4) gives Hangul. A tie falls through to
  // the next test, and a CJK–Latin tie leaves Latin.
  if (count(Script::hangul) > std::max(cjk, count(Script::latin))) {
    script = Script::hangul;
  } else if (cjk > count(Script::latin)) {
    const auto kana = static_cast<double>(count(Script::kana));
    // With 2 kana among 40 CJK letters, 2 > 0.05 × 40 = 2 is false, so the text counts as Han.
    script = kana > kJapaneseKana * static_cast<double>(cjk) ? Script::kana : Script::han;
  }
  const bool cjkScript = script == Script::kana || script == Script::han;
  // For CJK the Han and kana letters are summed, so a Japanese text with few kana still reaches
  // the threshold.
  if ((cjkScript ? cjk : count(script)) < kLeastLetters) return std::nullopt;
  std::vector<std::string> found = writing(script, candidates);
  // Kanji alone may be Japanese too, when no Chinese is a candidate.
  if (found.empty() && script == Script::han) found = writing(Script::kana, candidates);
  // A single remaining candidate is returned without any profile comparison.
  if (found.size() <= 1) return found.empty() ? std::nullopt : std::optional(found.front());
  return nearestLanguageProfile(text, found);
}

}  // namespace ocr
