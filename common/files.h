#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvel {

// Appends a path component with exactly one "/" between the parts, whether or not the first
// ends in "/".
std::string joinPath(std::string_view base, std::string_view name);

// The whole file as bytes; absent when it cannot be opened or read.
std::optional<std::string> readFile(const std::string& path);

// Writes the whole file, replacing what was there.
Result<void> writeFile(const std::string& path, std::string_view bytes);

// Replaces the file in one step, so a reader finds the old bytes or the new ones: written
// under a temporary name beside it with the given mode, then renamed over it; the temporary
// file is removed when anything fails.
Result<void> replaceFile(const std::string& path, std::string_view bytes, unsigned mode = 0644);

// Size in bytes of what is at path (following links); absent when it cannot be read.
std::optional<std::uint64_t> fileSize(const std::string& path);

bool pathExists(const std::string& path);
bool isDirectory(const std::string& path);

// The running executable's path, resolved through /proc/self/exe; empty if it can't be read.
std::string executablePath();

// The folder of the running executable ("." if its path can't be read).
std::string executableDir();

}  // namespace quorvel
