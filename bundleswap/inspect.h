#pragma once

#include <string>

namespace bundleswap {

// Prints what the server needs to know of a bundle before offering it as an update, from its
// Info.plist (XML or binary): {"identifier", "version", "team"} as one line of JSON, a missing
// string empty. Exit status 0, or 1 with the reason on standard error when the bundle has no
// Info.plist naming its identifier.
int printBundleFacts(const std::string& bundle);

}  // namespace bundleswap
