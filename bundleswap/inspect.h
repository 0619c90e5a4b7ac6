#pragma once

#include <string>

namespace bundleswap {

// What the server asks before it offers an update; each answers with one line of JSON on
// standard output and the exit status 0 or 1.

// What the bundle's Info.plist (XML or binary) says of it: {"identifier", "version", "team",
// "feed"}, a missing string empty. Status 1, with the reason on standard error, when the bundle
// has no Info.plist naming its identifier.
int printBundleFacts(const std::string& bundle);

// Whether the feed document was published by the team whose updates the installed bundle
// takes, from its detached signature: {"ok": true}, or {"ok": false, "code": "feed",
// "error": why} with status 1.
int printFeedCheck(const std::string& feed, const std::string& signature,
                   const std::string& installedBundle);

}  // namespace bundleswap
