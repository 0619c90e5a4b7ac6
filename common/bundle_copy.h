#pragma once

#include <string>

#include "common/result.h"

namespace quorvel {

// Copies a bundle to a new path beside another: contents, modes, times, links and extended
// attributes kept, by reflink where the file system can. A bundle path that is a link is
// copied as the folder it leads to (links inside stay links), and the copy belongs to the
// user running this. The error carries the copying tool's output.
Result<void> copyBundle(const std::string& from, const std::string& to);

// Swaps two paths in one step, so each always holds one of the two items; the error's status
// is the errno (EINVAL or EXDEV where the file system cannot, ENOENT when one is missing).
Result<void> exchangePaths(const std::string& first, const std::string& second);

// Renames from to to; the error's status is the errno.
Result<void> renamePath(const std::string& from, const std::string& to);

}  // namespace quorvel
