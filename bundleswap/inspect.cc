#include "bundleswap/inspect.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/plist.h"

namespace bundleswap {

int printBundleFacts(const std::string& bundle) {
  const auto identifier = quorvel::bundleInfo(bundle, "CFBundleIdentifier");
  if (!identifier) {
    std::fprintf(stderr, "bundleswap: %s has no Info.plist naming its identifier\n",
                 bundle.c_str());
    return 1;
  }
  const auto info = [&](const char* key) { return quorvel::bundleInfo(bundle, key).value_or(""); };
  const nlohmann::json facts = {{"identifier", *identifier},
                                {"version", info("CFBundleShortVersionString")},
                                {"team", info("QuorvelTeamIdentifier")}};
  std::puts(facts.dump().c_str());
  return 0;
}

}  // namespace bundleswap
