/*
 * Reads the --ocr-limit and --languages options from the argument list and tells PDF paths by
 * their extension. Each option is matched exactly, and only its first occurrence counts, even when
 * its value is unusable.
 */
#include "pagelift/command_line.h"

#include <algorithm>

#include "common/text.h"

namespace pagelift {
std::int64_t ocrLimitOf(const std::vector<std::string>& arguments) {
  const auto option = std::find(arguments.begin(), arguments.end(), "--ocr-limit");
  // An option given last, with no value after it, falls back just like an absent one.
  if (option == arguments.end() || option + 1 == arguments.end()) return kDefaultOcrLimit;
  return quorvel::parseDecimal(*(option + 1)).value_or(kDefaultOcrLimit);
}

std::vector<std::string> languagesOf(const std::vector<std::string>& arguments) {
  const auto option = std::find(arguments.begin(), arguments.end(), "--languages");
  if (option == arguments.end() || option + 1 == arguments.end()) return {};
  return quorvel::split(*(option + 1), ',', false);
}

bool isPdfPath(const std::string& path) {
  // With no slash, rfind gives npos, and npos + 1 wraps to 0, so the whole path is kept.
  // "dir.pdf/scan" keeps only "scan".
  const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string extension(name.substr(dot + 1));
  std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) {
    // Lower-cases ASCII only, adding 32 to A through Z.
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return extension == "pdf";
}

}  // namespace pagelift
