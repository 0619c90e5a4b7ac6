#pragma once

#include <string>
#include <vector>

#include "common/language.h"

namespace quorvel::launcher {

using quorvel::chooseLanguage;
using quorvel::StringTable;
using quorvel::t;

// The launcher's own texts in "zh-Hans", "zh-Hant", "ja" and "en".
const StringTable& builtInStrings();

// The table and the language chosen at start-up, for lookups with t.
struct Texts {
  const StringTable* strings = &builtInStrings();
  std::string lang = "en";
  std::string operator()(const std::string& key,
                         const std::vector<std::string>& arguments = {}) const {
    return t(*strings, lang, key, arguments);
  }
};

}  // namespace quorvel::launcher
