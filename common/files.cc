/*
 * Small file-system helpers built on POSIX calls and standard streams: path joining, whole-file
 * reads and writes, a replacement that writes and then renames, stat-based checks, and the running
 * executable's path read from /proc/self/exe. Failures come back as an absent value, an empty
 * string, or an Error carrying the errno text.
 */
#include "common/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quorvel {

std::string joinPath(std::string_view base, std::string_view name) {
  std::string joined(base);
  while (!joined.empty() && joined.back() == '/') joined.pop_back();
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  // The slash is always added, so joinPath("/a/", "/b") gives "/a/b". An empty base or "/" with
  // "x" both give "/x".
  joined += '/';
  joined += name;
  return joined;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // Only a failed read is rejected; an empty file gives an empty string.
  if (in.bad()) return std::nullopt;
  return std::move(bytes).str();
}

Result<void> writeFile(const std::string& path, std::string_view bytes) {
  // errno is cleared first, so a stream failure that sets no errno is reported as EIO rather than
  // as a stale value.
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out.fail()) return {};
  return Error{.call = "write " + path, .reason = std::strerror(errno != 0 ? errno : EIO)};
}

Result<void> replaceFile(const std::string& path, std::string_view bytes, unsigned mode) {
  // The temporary sits beside the target, such as x.desktop.tmp-1234, so the rename stays on one
  // file system. The process id keeps two processes from sharing a temporary.
  const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
  Result<void> written = writeFile(temporary, bytes);
  if (written && ::chmod(temporary.c_str(), mode) != 0) {
    written = Error{.call = "chmod " + temporary, .reason = std::strerror(errno)};
  }
  if (written && std::rename(temporary.c_str(), path.c_str()) != 0) {
    written = Error{.call = "rename " + temporary, .reason = std::strerror(errno)};
  }
  // The temporary is removed on any failure, including a write that left a partial file.
  if (!written) ::unlink(temporary.c_str());
  return written;
}

std::optional<std::uint64_t> fileSize(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

bool pathExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string executablePath() {
  std::array<char, 4096> buffer{};
  // One byte of the buffer is held back, and the returned length is used because readlink does not
  // add a terminator.
  const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (length <= 0) return {};
  return std::string(buffer.data(), static_cast<size_t>(length));
}

std::string executableDir() {
  const std::string path = executablePath();
  if (path.empty()) return ".";
  const auto slash = path.rfind('/');
  // Example: "/usr/bin/x" gives "/usr/bin", while "/x" gives "/" rather than an empty string.
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace quorvel
