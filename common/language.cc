/*
 * Picks one of four interface languages from a list of preferences, and looks up texts in a table
 * keyed first by text key and then by language. The lookup falls back to English and then to the
 * key itself, and fills each "%@" placeholder from left to right.
 */
#include "common/language.h"

#include <string_view>

namespace quorvel {

std::string chooseLanguage(const std::vector<std::string>& preferredLanguages) {
  const auto startsWith = [](const std::string& code, std::string_view prefix) {
    return code.compare(0, prefix.size(), prefix) == 0;
  };
  for (const std::string& code : preferredLanguages) {
    // The first code that matches any rule decides. Traditional-script and regional Chinese codes
    // are tested before the bare "zh" that would otherwise take them. Example: ["fr", "zh-HK"]
    // gives "zh-Hant", and ["fr"] gives "en".
    if (startsWith(code, "zh-Hant") || startsWith(code, "zh-TW") || startsWith(code, "zh-HK")) {
      return "zh-Hant";
    }
    if (startsWith(code, "zh")) return "zh-Hans";
    if (startsWith(code, "ja")) return "ja";
    if (startsWith(code, "en")) return "en";
  }
  return "en";
}

std::string t(const StringTable& strings, const std::string& lang, const std::string& key,
              const std::vector<std::string>& arguments) {
  std::string text = key;
  if (const auto entry = strings.find(key); entry != strings.end()) {
    if (const auto inLang = entry->second.find(lang); inLang != entry->second.end()) {
      text = inLang->second;
    } else if (const auto english = entry->second.find("en"); english != entry->second.end()) {
      text = english->second;
    }
  }
  if (arguments.empty()) return text;
  std::string formatted;
  size_t next = 0;
  size_t at = 0;
  while (true) {
    const size_t placeholder = text.find("%@", at);
    // Placeholders beyond the arguments stay as "%@", and extra arguments are dropped. Argument
    // text is never searched again. Example: "%@ of %@" with ["1"] gives "1 of %@".
    if (placeholder == std::string::npos || next == arguments.size()) break;
    formatted.append(text, at, placeholder - at);
    formatted += arguments[next++];
    at = placeholder + 2;
  }
  formatted.append(text, at, std::string::npos);
  return formatted;
}

}  // namespace quorvel
