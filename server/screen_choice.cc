/*
 * Reads and writes the kept screen choice as a JSON object holding restore_token, source_type and
 * a two-number size. sameSource compares kind and size only and ignores the token.
 */
#include "server/screen_choice.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

namespace sonacap {

std::optional<ScreenChoice> parseScreenChoice(std::string_view text) {
  // With exceptions off, malformed text parses to a discarded value that is not an object, so ""
  // or "{" give nullopt instead of throwing.
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  const auto token = parsed.find("restore_token");
  const auto type = parsed.find("source_type");
  const auto size = parsed.find("size");
  // Any missing or mistyped field rejects the whole choice: an empty token, a negative
  // source_type, or a size that is not exactly two integers.
  if (token == parsed.end() || !token->is_string() || token->get<std::string>().empty() ||
      type == parsed.end() || !type->is_number_unsigned() || size == parsed.end() ||
      !size->is_array() || size->size() != 2 || !(*size)[0].is_number_integer() ||
      !(*size)[1].is_number_integer()) {
    return std::nullopt;
  }
  return ScreenChoice{.token = token->get<std::string>(),
                      .sourceType = type->get<std::uint32_t>(),
                      .width = (*size)[0].get<int>(),
                      .height = (*size)[1].get<int>()};
}

std::string formatScreenChoice(const ScreenChoice& choice) {
  return nlohmann::json{{"restore_token", choice.token},
                        {"source_type", choice.sourceType},
                        {"size", {choice.width, choice.height}}}
      .dump();
}

bool sameSource(const ScreenChoice& kept, const ScreenChoice& restored) {
  return kept.sourceType == restored.sourceType && kept.width == restored.width &&
         kept.height == restored.height;
}

std::string screenChoiceFile() {
  const char* file = std::getenv("QUORVEL_SCREEN_CHOICE");
  // An unset variable gives the empty string, which the portal code takes as no file to keep a
  // choice in.
  return file != nullptr ? file : "";
}

}  // namespace sonacap
