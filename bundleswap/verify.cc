/*
 * Decides whether a bundle may be installed. verify checks the bundle's seal once and passes the
 * result to checkSignature, which matches the sealed identifier. In strict mode it also checks the
 * publisher's chain to the pinned roots, the markers on its certificates and its team. Strict mode
 * then requires assessNotarised, which also needs a ticket whose signer chains to the notary
 * roots. Last, the identifier and version in Info.plist must match the expected ones. trustOf
 * takes the pinned roots from the installed bundle, and checkPublished applies the same publisher
 * checks to signed content outside a bundle.
 */
#include "bundleswap/verify.h"

#include "bundleswap/signature.h"
#include "common/files.h"
#include "common/plist.h"

namespace bundleswap {
namespace {

using quorvel::Error;
using quorvel::failure;
using quorvel::Result;

// Extension markers looked for on the issuing certificate and on the signing certificate.
constexpr const char* kIntermediateMarker = "1.2.840.113635.100.6.2.6";
constexpr const char* kApplicationMarker = "1.2.840.113635.100.6.1.13";

// Statuses of the signature checks above those of the seal check.
enum class SignatureStatus { broken = 5, unmet = 6 };

// The status number is both written into the reason and kept as the Error's status.
Error unsound(int status, const std::string& why) {
  return {.reason = "签名不对（" + std::to_string(status) + "）" + why,
          .code = "verify",
          .status = status};
}

Error unmet(const std::string& why) {
  return unsound(static_cast<int>(SignatureStatus::unmet), why);
}

// Gives nullopt for an absent file instead of trying to read it.
std::optional<std::string> readOptional(const std::string& bundlePath, const char* file) {
  const std::string path = quorvel::joinPath(bundlePath, file);
  return quorvel::pathExists(path) ? quorvel::readFile(path) : std::nullopt;
}

// The publisher's chain to a pinned root, leaf first.
quorvel::Result<std::vector<Certificate>> publisherChain(const Signer* signer, const Trust& trust) {
  // A bundle without a signature file reaches here with no signer.
  if (!signer) return failure("not signed by a publisher");
  return chainToRoots(*signer, trust.publisherRoots);
}

// Whether the chain is a Developer ID application's: the markers of its issuer and its leaf.
Result<void> developerId(const std::vector<Certificate>& chain) {
  // The chain is leaf first, so chain[1] is the issuer; a chain of one certificate has no issuer
  // to carry the marker.
  if (chain.size() < 2 || !hasExtension(chain[1].get(), kIntermediateMarker)) {
    return failure("the issuing certificate is not a Developer ID authority");
  }
  if (!hasExtension(chain[0].get(), kApplicationMarker)) {
    return failure("the signing certificate is not a Developer ID application certificate");
  }
  return {};
}

}  // namespace

// Roots are taken from the bundle already installed, not from the one being checked.
Trust trustOf(const std::string& installedBundle) {
  return {quorvel::joinPath(installedBundle, "Contents/Resources/trust/publisher-roots.pem"),
          quorvel::joinPath(installedBundle, "Contents/Resources/trust/notary-roots.pem")};
}

// Non-strict rules check only the identifier: publisher checks are off and the team is left empty.
SignatureRules rulesFor(const Expected& expected, bool strict) {
  return {expected.bundleId, strict, strict ? expected.teamId : std::string()};
}

Result<void> checkSignature(const std::string& bundlePath, const SealCheck& seal,
                            const SignatureRules& rules, const Trust& trust) {
  // An unreadable bundle gets an error with no status number.
  if (seal.status == SealStatus::notABundle) return Error{.reason = "读不到签名", .code = "verify"};
  // Any other seal failure uses the seal status as its number.
  if (seal.status != SealStatus::ok)
    return unsound(static_cast<int>(seal.status), seal.description);
  std::optional<Signer> signer;
  // A signature file, when present, is read against the sealed bytes even in non-strict mode, so a
  // broken one fails with status 5 although no publisher is required.
  if (const auto der = readOptional(bundlePath, kSignatureFile)) {
    auto read = readSigner(*der, seal.sealBytes);
    if (!read) return unsound(static_cast<int>(SignatureStatus::broken), read.error().message());
    signer = std::move(*read);
  }
  // The identifier compared here is the one recorded in the seal, not the one in Info.plist.
  if (seal.identifier != rules.identifier) {
    return unmet("the bundle identifier is \"" + seal.identifier + "\", not \"" + rules.identifier +
                 "\"");
  }
  if (!rules.publisher) return {};
  const auto chain = publisherChain(signer ? &*signer : nullptr, trust);
  if (!chain) return unmet(chain.error().message());
  if (auto shown = developerId(*chain); !shown) return unmet(shown.error().message());
  // The team is the leaf's organisational unit; a leaf without one is shown as an empty team in
  // the message.
  const auto team = organisationalUnit(chain->front().get());
  if (team != rules.team) {
    return unmet("signed by the team \"" + team.value_or("") + "\", not \"" + rules.team + "\"");
  }
  return {};
}

quorvel::Result<std::string> assessNotarised(const std::string& bundlePath, const SealCheck& seal,
                                             const Trust& trust) {
  // Every refusal here shares one code, and the seal must check ok before any signature file is
  // read.
  const auto rejected = [](const std::string& why) {
    return Error{.reason = "rejected: " + why, .code = "gatekeeper"};
  };
  if (seal.status != SealStatus::ok) return rejected(seal.description);
  const auto der = readOptional(bundlePath, kSignatureFile);
  if (!der) return rejected("not signed by a publisher");
  auto publisher = readSigner(*der, seal.sealBytes);
  if (!publisher) return rejected(publisher.error().message());
  const auto chain = chainToRoots(*publisher, trust.publisherRoots);
  if (!chain) return rejected("not a Developer ID application: " + chain.error().message());
  if (auto shown = developerId(*chain); !shown) {
    return rejected("not a Developer ID application: " + shown.error().message());
  }
  // The ticket is a second signature over the same sealed bytes, checked only against the notary
  // roots; no markers or team are required of it.
  const auto ticket = readOptional(bundlePath, kTicketFile);
  if (!ticket) return rejected("no notarisation ticket");
  auto notary = readSigner(*ticket, seal.sealBytes);
  if (!notary) return rejected("notarisation ticket: " + notary.error().message());
  const auto notaryChain = chainToRoots(*notary, trust.notaryRoots);
  if (!notaryChain) return rejected("notarisation ticket: " + notaryChain.error().message());
  // On success the result is the subject line of the publisher's leaf certificate.
  return subjectLine(publisher->leaf.get());
}

Result<void> checkPublished(const std::string& content, const std::string& der,
                            const std::string& team, const Trust& trust) {
  const auto refused = [](const std::string& why) { return Error{.reason = why, .code = "feed"}; };
  // The signature is checked over the given content rather than over a seal.
  const auto signer = readSigner(der, content);
  if (!signer) return refused(signer.error().message());
  const auto chain = chainToRoots(*signer, trust.publisherRoots);
  if (!chain) return refused(chain.error().message());
  if (auto shown = developerId(*chain); !shown) return refused(shown.error().message());
  const auto signedBy = organisationalUnit(chain->front().get());
  // An empty expected team is always refused, so a certificate that has no team cannot pass by
  // matching an empty team.
  if (team.empty() || signedBy != team) {
    return refused("signed by the team \"" + signedBy.value_or("") + "\", not \"" + team + "\"");
  }
  return {};
}

Result<void> verify(const std::string& bundlePath, bool strict, const Expected& expected,
                    const Trust& trust) {
  // The seal is checked once, and the same result is used by both signature checks.
  const SealCheck seal = checkSeal(bundlePath);
  if (auto signature = checkSignature(bundlePath, seal, rulesFor(expected, strict), trust);
      !signature) {
    return signature;
  }
  if (strict) {
    if (auto notarised = assessNotarised(bundlePath, seal, trust); !notarised) {
      return notarised.error();
    }
  }
  // Missing keys read as empty and so fail against the expected values; for example, a bundle at
  // 2.0.0 where 2.1.0 is expected fails with code version.
  const std::string identifier = quorvel::bundleInfo(bundlePath, "CFBundleIdentifier").value_or("");
  const std::string version =
      quorvel::bundleInfo(bundlePath, "CFBundleShortVersionString").value_or("");
  if (identifier == expected.bundleId && version == expected.version) return {};
  return Error{.reason = "是 " + identifier + " " + version + "，要的是 " + expected.bundleId +
                         " " + expected.version,
               .code = "version"};
}

std::string bundleOfExecutable(const std::string& executablePath) {
  // For /x/I.app/Contents/MacOS/App the folder is /x/I.app/Contents/MacOS and the result is
  // /x/I.app.
  const auto slash = executablePath.rfind('/');
  if (slash == std::string::npos) return {};
  const std::string folder = executablePath.substr(0, slash);
  for (const std::string suffix : {"/Contents/Resources/bin", "/Contents/MacOS"}) {
    // The size check refuses a folder that is only the suffix, which would leave an empty bundle
    // path.
    if (folder.ends_with(suffix) && folder.size() > suffix.size()) {
      return folder.substr(0, folder.size() - suffix.size());
    }
  }
  return {};
}

bool selfIsAdhoc(const std::string& executablePath) {
  // True only for an executable inside a bundle whose seal checks ok and which has neither a
  // signature file nor a ticket.
  const std::string bundle = bundleOfExecutable(executablePath);
  if (bundle.empty() || checkSeal(bundle).status != SealStatus::ok) return false;
  return !quorvel::pathExists(quorvel::joinPath(bundle, kSignatureFile)) &&
         !quorvel::pathExists(quorvel::joinPath(bundle, kTicketFile));
}

}  // namespace bundleswap
