/*
 * Wraps three file-system steps used to replace a bundle: a full copy made by running cp and
 * capturing its output, a one-step swap of two paths through renameat2, and a plain rename. Each
 * failure becomes an Error naming the call. The reason is the tool's output or the errno text, and
 * the status is the exit code or the errno.
 */
#include "common/bundle_copy.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>

#include "common/process.h"
#include "common/text.h"

namespace quorvel {

Result<void> copyBundle(const std::string& from, const std::string& to) {
  SpawnRequest copy;
  copy.executable = "/usr/bin/cp";
  // -H after -a: the download given as a link is followed, links inside stay links.
  copy.arguments = {
      "-a", "-H", "--no-preserve=ownership", "--reflink=auto", "--no-target-directory", from, to};
  const auto copied = runCaptured(copy);
  if (!copied) return copied.error();
  // A cp that ran but exited non-zero is also a failure. Its captured output, decoded lossily,
  // becomes the reason, so the message shows what cp printed.
  if (!copied->status.success()) {
    return Error{.call = copy.executable,
                 .reason = decodeUtf8Lossy(copied->output),
                 .status = copied->status.shellCode()};
  }
  return {};
}

Result<void> exchangePaths(const std::string& first, const std::string& second) {
  // RENAME_EXCHANGE needs both paths to exist and swaps them in a single call.
  if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) {
    return {};
  }
  return Error{.call = "renameat2", .reason = std::strerror(errno), .status = errno};
}

Result<void> renamePath(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return {};
  return Error{.call = "rename", .reason = std::strerror(errno), .status = errno};
}

}  // namespace quorvel
