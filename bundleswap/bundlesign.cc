// bundlesign: seals a bundle ad hoc, signs it as its publisher, adds a notary's ticket, checks
// a bundle as the installer would, or signs a release's update feed as its publisher.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bundleswap/seal.h"
#include "bundleswap/signature.h"
#include "bundleswap/verify.h"
#include "common/files.h"
#include "common/plist.h"

namespace {

using namespace bundleswap;

// main exits with kUsage whenever parse rejects the command line, with kFailed when perform
// returns a failure, and with kDone otherwise.
enum Exit { kDone = 0, kFailed = 1, kUsage = 2 };

constexpr const char* kUsageText =
    "usage: bundlesign seal [--identifier ID] BUNDLE\n"
    "       bundlesign sign --key KEY.pem --cert CERT.pem [--chain CHAIN.pem] [--identifier ID] "
    "BUNDLE\n"
    "       bundlesign notarize --key KEY.pem --cert CERT.pem [--chain CHAIN.pem] BUNDLE\n"
    "       bundlesign check [--publisher-roots ROOTS.pem --notary-roots ROOTS.pem] BUNDLE\n"
    "       bundlesign sign-feed --key KEY.pem --cert CERT.pem [--chain CHAIN.pem] FEED\n";

// bundle holds the single positional argument, which for sign-feed is the feed document's path
// rather than a bundle; an option not given stays empty.
struct Request {
  std::string action;
  std::string bundle;
  std::string identifier;
  std::string key;
  std::string certificate;
  std::string chain;
  std::string publisherRoots;
  std::string notaryRoots;
};

// The first argument is the action, each known option takes the next argument as its value (a
// repeated option keeps the last), and one positional not starting with "--" is the path; nullopt
// for anything outside the usage lines, e.g. "sign --key k.pem B" fails for lack of --cert.
std::optional<Request> parse(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return std::nullopt;
  Request request;
  request.action = arguments[0];
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    std::string* field = argument == "--identifier"        ? &request.identifier
                         : argument == "--key"             ? &request.key
                         : argument == "--cert"            ? &request.certificate
                         : argument == "--chain"           ? &request.chain
                         : argument == "--publisher-roots" ? &request.publisherRoots
                         : argument == "--notary-roots"    ? &request.notaryRoots
                                                           : nullptr;
    if (field) {
      // An option given as the last argument has no value and rejects the whole line rather than
      // reading past the end.
      if (i + 1 == arguments.size()) return std::nullopt;
      *field = arguments[++i];
    } else if (request.bundle.empty() && !argument.starts_with("--")) {
      request.bundle = argument;
    } else {
      return std::nullopt;
    }
  }
  const bool signs =
      request.action == "sign" || request.action == "notarize" || request.action == "sign-feed";
  const bool checks = request.action == "check";
  if (request.action != "seal" && !signs && !checks) return std::nullopt;
  if (!checks && !(request.publisherRoots.empty() && request.notaryRoots.empty())) {
    return std::nullopt;
  }
  // check takes both root files or neither, and none of the signing options or an identifier.
  if (checks &&
      (request.publisherRoots.empty() != request.notaryRoots.empty() || !request.key.empty() ||
       !request.certificate.empty() || !request.chain.empty() || !request.identifier.empty())) {
    return std::nullopt;
  }
  // Every action needs its path; the three signing actions also need a key and a certificate,
  // while the chain stays optional.
  if (request.bundle.empty() || (signs && (request.key.empty() || request.certificate.empty()))) {
    return std::nullopt;
  }
  // seal signs nothing, so signing material is refused rather than ignored.
  if (request.action == "seal" &&
      !(request.key.empty() && request.certificate.empty() && request.chain.empty())) {
    return std::nullopt;
  }
  // notarize and sign-feed never seal the bundle, so an identifier would go unused.
  if ((request.action == "notarize" || request.action == "sign-feed") &&
      !request.identifier.empty()) {
    return std::nullopt;
  }
  return request;
}

using quorvel::failure;
using quorvel::Result;

// Signs the bundle's current seal into file.
Result<void> signSeal(const Request& request, const std::string& sealBytes, const char* file) {
  // The signature covers sealBytes exactly as passed: the seal just read back from disk for sign,
  // the seal checkSeal returned for notarize. file is relative to the bundle.
  auto signature = signDetached(sealBytes, request.key, request.certificate, request.chain);
  if (!signature) return signature.error();
  const std::string path = quorvel::joinPath(request.bundle, file);
  if (!quorvel::writeFile(path, signature->bytes)) return failure("cannot write " + path);
  return {};
}

// Prints the seal's identifier, or with roots the assessment the installer would make.
Result<void> check(const Request& request) {
  // Without roots only the seal is checked and its identifier printed.
  const SealCheck seal = checkSeal(request.bundle);
  if (seal.status != SealStatus::ok) return failure(seal.description);
  if (request.publisherRoots.empty()) {
    std::printf("sealed: %s\n", seal.identifier.c_str());
    return {};
  }
  const auto notarised =
      assessNotarised(request.bundle, seal, {request.publisherRoots, request.notaryRoots});
  // The verdict goes to standard output either way, and is flushed so it is written out before
  // main reports the failure on standard error.
  if (notarised) {
    std::printf("accepted\nsource=Notarized Developer ID\norigin=%s\n", notarised->c_str());
  } else {
    std::printf("%s\n", notarised.error().reason.c_str());
  }
  std::fflush(stdout);
  if (!notarised) return failure("not accepted");
  return {};
}

// Writes the publisher's detached signature over the feed document to FEED.sig.
Result<void> signFeed(const Request& request) {
  const auto feed = quorvel::readFile(request.bundle);
  if (!feed) return failure("cannot read " + request.bundle);
  // Unlike signSeal, the signature goes beside the feed as FEED.sig through replaceFile with mode
  // 0644.
  auto signature = signDetached(*feed, request.key, request.certificate, request.chain);
  if (!signature) return signature.error();
  const std::string path = request.bundle + ".sig";
  if (!quorvel::replaceFile(path, signature->bytes, 0644)) return failure("cannot write " + path);
  return {};
}

Result<void> perform(const Request& request) {
  if (request.action == "check") return check(request);
  if (request.action == "sign-feed") return signFeed(request);
  if (request.action == "notarize") {
    // A notary vouches only for a bundle that is whole and signed by its publisher.
    const SealCheck seal = checkSeal(request.bundle);
    if (seal.status != SealStatus::ok) {
      return failure("the bundle does not match its seal: " + seal.description);
    }
    // The ticket is written only when a publisher signature exists and readSigner accepts it over
    // the same seal bytes the ticket will cover.
    const auto der = quorvel::readFile(quorvel::joinPath(request.bundle, kSignatureFile));
    if (!der) return failure("the bundle is not signed by a publisher");
    if (auto signer = readSigner(*der, seal.sealBytes); !signer) return signer.error();
    return signSeal(request, seal.sealBytes, kTicketFile);
  }
  // --identifier overrides CFBundleIdentifier; when both are empty the command fails before the
  // bundle is resealed.
  const std::string identifier =
      request.identifier.empty()
          ? quorvel::bundleInfo(request.bundle, "CFBundleIdentifier").value_or("")
          : request.identifier;
  if (identifier.empty()) {
    return failure("no CFBundleIdentifier in " + request.bundle + "/Contents/Info.plist");
  }
  if (auto sealed = sealBundle(request.bundle, identifier); !sealed) return sealed;
  if (request.action == "seal") return {};
  // Reading the seal back after sealBundle means the signature covers exactly the file that lies
  // in the bundle.
  const auto sealBytes = quorvel::readFile(quorvel::joinPath(request.bundle, kSealFile));
  if (!sealBytes) return failure("cannot read the new seal");
  return signSeal(request, *sealBytes, kSignatureFile);
}

}  // namespace

int main(int argc, char** argv) {
  // argv[0] is dropped, so running with no arguments gives parse an empty vector and prints the
  // usage.
  const auto request = parse(std::vector<std::string>(argv + 1, argv + argc));
  if (!request) {
    std::fputs(kUsageText, stderr);
    return kUsage;
  }
  if (const Result<void> done = perform(*request); !done) {
    std::fprintf(stderr, "bundlesign: %s\n", done.error().message().c_str());
    return kFailed;
  }
  return kDone;
}
