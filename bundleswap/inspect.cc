/*
 * Both functions read the bundle's Info.plist through bundleInfo and print one JSON line on
 * standard output. printFeedCheck reads the feed and its detached signature, checks them with
 * checkPublished against the installed bundle's team and trust, and formats the outcome with
 * checkJson, so a read failure and a refused signature are printed the same way.
 */
#include "bundleswap/inspect.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "bundleswap/report.h"
#include "bundleswap/verify.h"
#include "common/files.h"
#include "common/plist.h"

namespace bundleswap {

int printBundleFacts(const std::string& bundle) {
  const auto identifier = quorvel::bundleInfo(bundle, "CFBundleIdentifier");
  if (!identifier) {
    std::fprintf(stderr, "bundleswap: %s has no Info.plist naming its identifier\n",
                 bundle.c_str());
    return 1;
  }
  // A missing key becomes an empty string; only the identifier is required.
  const auto info = [&](const char* key) { return quorvel::bundleInfo(bundle, key).value_or(""); };
  const nlohmann::json facts = {{"identifier", *identifier},
                                {"version", info("CFBundleShortVersionString")},
                                {"team", info("QuorvelTeamIdentifier")},
                                {"feed", info("QuorvelUpdateFeed")}};
  std::puts(facts.dump().c_str());
  return 0;
}

int printFeedCheck(const std::string& feed, const std::string& signature,
                   const std::string& installedBundle) {
  const auto content = quorvel::readFile(feed);
  const auto der = quorvel::readFile(signature);
  // checked starts as a read failure naming the first file that could not be read: the feed when
  // it is missing, otherwise the signature.
  quorvel::Result<void> checked =
      quorvel::Error{.reason = "cannot read " + (content ? signature : feed), .code = "feed"};
  if (content && der) {
    // An installed bundle without QuorvelTeamIdentifier passes an empty team on to checkPublished.
    const std::string team =
        quorvel::bundleInfo(installedBundle, "QuorvelTeamIdentifier").value_or("");
    checked = checkPublished(*content, *der, team, trustOf(installedBundle));
  }
  std::puts(checkJson(checked).c_str());
  return checked ? 0 : 1;
}

}  // namespace bundleswap
