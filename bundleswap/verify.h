#pragma once

#include <optional>
#include <string>

#include "bundleswap/seal.h"
#include "common/result.h"

namespace bundleswap {

// The pinned roots an installed bundle trusts, in its Contents/Resources/trust folder.
struct Trust {
  std::string publisherRoots;  // PEM file
  std::string notaryRoots;     // PEM file
};

Trust trustOf(const std::string& installedBundle);

// What the new bundle must be.
struct Expected {
  std::string bundleId;
  std::string teamId;
  std::string version;
};

// What the staged bundle's signature must show.
struct SignatureRules {
  std::string identifier;  // the sealed bundle identifier
  bool publisher = false;  // a publisher signature chaining to a pinned root, by Developer ID
  std::string team;        // with publisher: the signing certificate's organisational unit
};

// The identifier alone, or when strict the publisher's Developer ID and team too.
SignatureRules rulesFor(const Expected& expected, bool strict);

// The bundle's seal and signature are valid and show what the rules ask; otherwise the
// failure "verify". seal is checkSeal of the bundle, made once for all checks since it reads
// every byte.
quorvel::Result<void> checkSignature(const std::string& bundlePath, const SealCheck& seal,
                                     const SignatureRules& rules, const Trust& trust);

// The bundle is a notarised Developer ID application: its publisher signed as one and a
// notarisation ticket over the same seal chains to the pinned notary roots. The publisher's
// certificate subject when it is; the failure "gatekeeper" and why when it is not.
quorvel::Result<std::string> assessNotarised(const std::string& bundlePath, const SealCheck& seal,
                                             const Trust& trust);

// A document published by the team whose updates the installed bundle takes: the detached
// DER signature is intact over content and chains to the pinned publisher roots through a
// Developer ID application certificate of team. Otherwise the failure "feed" and why.
quorvel::Result<void> checkPublished(const std::string& content, const std::string& der,
                                     const std::string& team, const Trust& trust);

// Checks the staged bundle in the order signature, notarisation (strict only), identifier and
// version; the failure "verify", "gatekeeper" or "version" when one does not pass.
quorvel::Result<void> verify(const std::string& bundlePath, bool strict, const Expected& expected,
                             const Trust& trust);

// The bundle holding an executable at Contents/MacOS/ or Contents/Resources/bin/; empty when
// the executable lies elsewhere.
std::string bundleOfExecutable(const std::string& executablePath);

// True when the bundle holding the executable has a valid seal and no publisher signature.
bool selfIsAdhoc(const std::string& executablePath);

}  // namespace bundleswap
