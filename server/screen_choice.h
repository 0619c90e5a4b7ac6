#pragma once

// The screen the user chose last, kept so that the next screen recording needs no picker:
// the portal's restore token and what it stood for, so that a token that brings back another
// source is noticed. Kept in a file the server names (QUORVEL_SCREEN_CHOICE), one per data folder.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sonacap {

struct ScreenChoice {
  std::string token;             // the portal's restore token, good for one restore
  std::uint32_t sourceType = 0;  // the portal's source type: 1 a monitor, 2 a window
  int width = 0;
  int height = 0;
};

// The choice in a file's text; absent when the text is not one.
std::optional<ScreenChoice> parseScreenChoice(std::string_view text);
std::string formatScreenChoice(const ScreenChoice& choice);

// Whether a restored stream is the source that was chosen: the same kind, the same size.
bool sameSource(const ScreenChoice& kept, const ScreenChoice& restored);

// The file the server names for it; empty when it names none.
std::string screenChoiceFile();

}  // namespace sonacap
