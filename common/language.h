#pragma once

// The interface language the launcher and the recorder speak, chosen by one rule, and lookups
// in a table of texts by language.

#include <map>
#include <string>
#include <vector>

namespace quorvel {

// Key to (language code to text).
using StringTable = std::map<std::string, std::map<std::string, std::string>>;

// The interface language ("zh-Hans", "zh-Hant", "ja" or "en") for the user's preferred
// language codes, most preferred first.
std::string chooseLanguage(const std::vector<std::string>& preferredLanguages);

// Looks up key in lang (then English, then the key itself) and replaces each "%@" in order by
// the next argument; without arguments the text is returned as it stands.
std::string t(const StringTable& strings, const std::string& lang, const std::string& key,
              const std::vector<std::string>& arguments = {});

}  // namespace quorvel
