// The checks the server asks for before it offers an update: the feed's publisher, and the
// downloaded bundle as the installation would check it.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "bundleswap/download.h"
#include "bundleswap/tests/test_support.h"

namespace bundleswap {
namespace {

constexpr const char* kId = "org.test.Quorvel";

// SetUp installs a bundle at version 2.0.0 and writes an unsigned feed offering 2.1.0, so each
// test starts with a newer version on offer.
class Checks : public ::testing::Test {
 public:
  void SetUp() override {
    installed = folder.path() + "/Apps/Quorvel.app";
    testing::makeBundle(installed, kId, "2.0.0", folder.path());
    feed = folder.path() + "/feed.json";
    testing::writeText(feed, R"({"version":"2.1.0","archive":"Quorvel-2.1.0.tar.gz"})");
  }

  // Signs the feed with a certificate of the test CA.
  void signFeed(const std::string& who) {
    const std::string& ca = testing::testCa();
    const std::string chain =
        who == "rogue" ? ca + "/rogue-intermediate.pem" : ca + "/intermediate.pem";
    const auto signedFeed = testing::runProgram(
        BUNDLESIGN_PATH, {"sign-feed", "--key", ca + "/" + who + ".key", "--cert",
                          ca + "/" + who + ".pem", "--chain", chain, feed});
    ASSERT_EQ(signedFeed.status, 0) << signedFeed.out;
  }

  nlohmann::json answer(const testing::ProgramRun& run) {
    // Parsing with exceptions off yields a discarded value on bad JSON, which fails the test
    // instead of throwing.
    auto parsed = nlohmann::json::parse(run.out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << run.out;
    // The exit status must agree with the answer: 0 exactly when "ok" is true, otherwise 1.
    EXPECT_EQ(run.status, parsed.value("ok", false) ? 0 : 1);
    return parsed;
  }

  nlohmann::json checkFeed() {
    return answer(
        testing::runProgram(BUNDLESWAP_PATH, {"--check-feed", feed, feed + ".sig", installed}));
  }

  testing::TempDir folder;
  std::string installed, feed;
};

TEST_F(Checks, AFeedIsTakenOnlyFromTheInstalledBundlesPublisher) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"the publisher", [] {}, ""},
      {"another team", [&] { signFeed("other"); }, "signed by the team \"TEAMB67890\""},
      {"no Developer ID application", [&] { signFeed("plain"); }, "not a Developer ID application"},
      {"a root nobody pinned", [&] { signFeed("rogue"); }, "unable to get"},
      {"changed after signing",
       [&] { testing::writeText(feed, R"({"version":"9.9.9","archive":"evil.tar.gz"})"); },
       "signature"},
      {"no signature", [&] { std::filesystem::remove(feed + ".sig"); }, "cannot read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a freshly written feed signed by the publisher, and prepare then
    // re-signs it as someone else or changes it afterwards.
    testing::writeText(feed, R"({"version":"2.1.0","archive":"Quorvel-2.1.0.tar.gz"})");
    signFeed("leaf");
    c.prepare();
    const auto checked = checkFeed();
    if (c.error.empty()) {
      EXPECT_EQ(checked, nlohmann::json({{"ok", true}}));
    } else {
      EXPECT_EQ(checked.value("code", ""), "feed");
      EXPECT_NE(checked.value("error", "").find(c.error), std::string::npos) << checked;
    }
  }
}

TEST_F(Checks, ABundleIsCheckedWhereItLiesAsTheInstallationWouldCheckIt) {
  const std::string fresh = folder.path() + "/Downloads/Quorvel.app";
  const auto check = [&](const std::string& version) {
    return answer(testing::runProgram(
        BUNDLESWAP_PATH, {"--check", "--app", installed, "--new", fresh, "--version", version,
                          "--bundle-id", kId, "--team", "TEAMA12345"}));
  };
  const std::string installedBefore = testing::treeDigest(installed);
  testing::makeBundle(fresh, kId, "2.1.0", folder.path());
  // Each step fixes one problem and exposes the next: unsigned fails "verify", signed but not
  // notarised fails "gatekeeper", and a --version differing from the bundle's own fails "version".
  EXPECT_EQ(check("2.1.0").value("code", ""), "verify");  // not signed
  testing::signAs(fresh, "leaf");
  EXPECT_EQ(check("2.1.0").value("code", ""), "gatekeeper");  // not notarised
  testing::notarise(fresh);
  EXPECT_EQ(check("2.1.0"), nlohmann::json({{"ok", true}}));
  EXPECT_EQ(check("2.1.1").value("code", ""), "version");
  testing::makeBundle(fresh, kId, "1.9.0", folder.path());
  testing::signAs(fresh, "leaf");
  testing::notarise(fresh);
  // Version 1.9.0 is below the installed 2.0.0, so a well-signed and notarised bundle is still
  // refused as older.
  EXPECT_EQ(check("1.9.0").value("code", ""), "older");
  // Nothing was installed, staged or written beside either bundle.
  EXPECT_EQ(testing::treeDigest(installed), installedBefore);
  EXPECT_FALSE(std::filesystem::exists(folder.path() + "/relaunched-2.1.0"));
  // Apps must still hold only the installed bundle, so nothing was staged beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path() + "/Apps"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(AllowedUrl, HttpsAnywhereHttpOnlyOnThisMachine) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://updates.example.org/feed.json", true},
      {"http://127.0.0.1:8080/feed.json", true},
      {"http://127.1.2.3/feed.json", true},
      {"http://localhost/feed.json", true},
      {"http://[::1]:80/feed.json", true},
      {"http://updates.example.org/feed.json", false},
      {"http://127.0.0.1.example.org/feed.json", false},
      {"ftp://updates.example.org/feed.json", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(allowedUrl(url), allowed) << url;
}

}  // namespace
}  // namespace bundleswap
