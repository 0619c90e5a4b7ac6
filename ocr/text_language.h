#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ocr {

// The language a reading is written in, among candidates (identifiers such as "fr-FR"): told
// by its script where the script names one candidate (kana: Japanese, Hangul: Korean), else by
// how near the text's letter sequences are to each candidate's that writes the script. Absent
// when it cannot be told: too few letters, or no candidate writes the script.
std::optional<std::string> languageOfText(std::string_view text,
                                          const std::vector<std::string>& candidates);

// The candidate whose profile of letter sequences is nearest the text's; absent when the text
// is too short to tell or no candidate has a profile. The language identifier's back end.
std::optional<std::string> nearestLanguageProfile(std::string_view text,
                                                  const std::vector<std::string>& candidates);

}  // namespace ocr
