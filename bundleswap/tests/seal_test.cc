/*
 * Tests how bundles are listed, sealed and checked. listBundle walks a bundle and refuses links
 * that resolve outside it, pipes and sockets, and entries writable by others. sealBundle repairs
 * permissions and records the tree, and checkSeal compares a bundle with its recorded seal and
 * describes what changed. The BundleTree fixture builds a small bundle in a fresh temporary folder
 * for each test. The last test covers finding the bundle of an executable and deciding whether
 * that bundle is sealed without a signature.
 */
#include "bundleswap/seal.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "bundleswap/tests/test_support.h"
#include "bundleswap/verify.h"

namespace bundleswap {
namespace {

namespace fs = std::filesystem;

// Builds a bundle holding Info.plist, a nested text file and an empty folder, inside a temporary
// folder owned by each test.
class BundleTree : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle = folder.path() + "/B.app";
    testing::writeText(bundle + "/Contents/Info.plist", "plist");
    testing::writeText(bundle + "/Contents/Resources/a/file.txt", "text");
    std::filesystem::create_directories(bundle + "/Contents/Resources/empty");
  }
  // Places a symbolic link at a path relative to the bundle root; the target text is stored
  // exactly as given.
  void link(const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), (bundle + "/" + at).c_str()), 0);
  }
  // An empty string means the listing succeeded.
  std::string listingError() {
    const auto listed = listBundle(bundle);
    return listed ? "" : listed.error().message();
  }
  testing::TempDir folder;
  std::string bundle;
};

TEST_F(BundleTree, LinksMustResolveInsideTheBundle) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // target, place
    std::string error;
  };
  // Links are resolved rather than compared as text. ../.. from Contents/Resources reaches the
  // bundle root and passes, and a dangling target inside the bundle passes too. In the case
  // through another link, l names Contents/Resources/up/.., which reads as inside but goes above
  // the root once up is followed to the root. A loop is refused as well.
  const std::vector<Case> cases = {
      {"relative inside", {{"a/file.txt", "Contents/Resources/l"}}, ""},
      {"up to the root", {{"../..", "Contents/Resources/l"}}, ""},
      {"dangling inside", {{"nothing", "Contents/Resources/l"}}, ""},
      {"absolute",
       {{"/etc/passwd", "Contents/Resources/l"}},
       "link leaves the bundle: Contents/Resources/l -> /etc/passwd"},
      {"above the root",
       {{"../../../x", "Contents/Resources/l"}},
       "link leaves the bundle: Contents/Resources/l -> ../../../x"},
      {"through another link",
       {{"../..", "Contents/Resources/up"}, {"Contents/Resources/up/..", "l"}},
       "link leaves the bundle: l -> Contents/Resources/up/.."},
      {"loop",
       {{"m", "Contents/l"}, {"l", "Contents/m"}},
       "link leaves the bundle: Contents/l -> m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [target, at] : c.links) link(target, at);
    EXPECT_EQ(listingError(), c.error);
    // Removes the links so the next case can reuse the same places; symlink would fail on an
    // existing path.
    for (const auto& [target, at] : c.links) ::unlink((bundle + "/" + at).c_str());
  }
}

TEST_F(BundleTree, PipesAndSocketsAreRefused) {
  // A named pipe is refused by name.
  ASSERT_EQ(::mkfifo((bundle + "/Contents/pipe").c_str(), 0644), 0);
  EXPECT_EQ(listingError(), "not a file, folder or link: Contents/pipe");
  ::unlink((bundle + "/Contents/pipe").c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = bundle + "/Contents/s";
  // bind needs the path to fit in sun_path with room for a terminator. copy writes no terminator,
  // so the zero-initialised address supplies it.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  socketPath.copy(address.sun_path, socketPath.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(listingError(), "not a file, folder or link: Contents/s");
  ::close(fd);
}

TEST_F(BundleTree, SealingTakesAwayWhatOnlyTheOwnerMayHave) {
  const std::string executable = bundle + "/Contents/Resources/a/file.txt";
  ::chmod(executable.c_str(), 06777);
  ::chmod((bundle + "/Contents/Resources").c_str(), 0775);
  // Before sealing, the listing refuses the group-writable folder.
  EXPECT_EQ(listingError(), "writable by others: Contents/Resources");
  ASSERT_TRUE(sealBundle(bundle, "org.test.B"));
  EXPECT_EQ(checkSeal(bundle).status, SealStatus::ok);
  struct stat info {};
  ASSERT_EQ(::stat(executable.c_str(), &info), 0);
  // Sealing clears the setuid and setgid bits and write access for group and others but keeps the
  // execute bits, so both 06777 and 0775 become 0755.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((bundle + "/Contents/Resources").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
}

TEST_F(BundleTree, SealNoticesEveryKindOfChange) {
  ASSERT_TRUE(sealBundle(bundle, "org.test.B"));
  EXPECT_EQ(checkSeal(bundle).status, SealStatus::ok);
  EXPECT_EQ(checkSeal(bundle).identifier, "org.test.B");
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    std::string description;
  };
  // A mode change and a file replaced by a link both count as modified. New entries are reported
  // as not sealed, and a deleted one as missing.
  const std::vector<Case> cases = {
      {"contents",
       [](const std::string& b) { testing::writeText(b + "/Contents/Info.plist", "plisT"); },
       "modified: Contents/Info.plist"},
      {"mode", [](const std::string& b) { ::chmod((b + "/Contents/Info.plist").c_str(), 0755); },
       "modified: Contents/Info.plist"},
      {"added file", [](const std::string& b) { testing::writeText(b + "/Contents/extra", ""); },
       "not sealed: Contents/extra"},
      {"added folder",
       [](const std::string& b) { std::filesystem::create_directories(b + "/Contents/new"); },
       "not sealed: Contents/new"},
      {"removed file",
       [](const std::string& b) { std::filesystem::remove(b + "/Contents/Resources/a/file.txt"); },
       "missing: Contents/Resources/a/file.txt"},
      {"file made a link",
       [](const std::string& b) {
         std::filesystem::remove(b + "/Contents/Info.plist");
         std::filesystem::create_symlink("Resources/a/file.txt", b + "/Contents/Info.plist");
       },
       "modified: Contents/Info.plist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir copy;
    const std::string changed = copy.path() + "/B.app";
    // Each case changes a fresh copy whose links stay links, so the original stays sealed for the
    // next case. The copy must check as ok first, which shows the seal does not depend on where
    // the bundle lies.
    std::filesystem::copy(
        bundle, changed,
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    ASSERT_EQ(checkSeal(changed).status, SealStatus::ok);
    c.change(changed);
    const SealCheck check = checkSeal(changed);
    EXPECT_EQ(check.status, SealStatus::changed);
    EXPECT_EQ(check.description, c.description);
  }
  // Anything other than the signature files inside the signature folder is reported.
  const std::string stray = bundle + "/" + kSignatureFolder + "/anything";
  testing::writeText(stray, "the signature folder is not sealed, so it holds nothing else");
  EXPECT_EQ(checkSeal(bundle).description,
            "not a signature file: Contents/_CodeSignature/anything");
  fs::remove(stray);
  EXPECT_EQ(checkSeal(bundle).status, SealStatus::ok);
  const std::string linked = folder.path() + "/Linked.app";
  // A bundle path that is itself a link is refused, and listBundle cannot open it.
  fs::create_directory_symlink(bundle, linked);
  EXPECT_EQ(checkSeal(linked).status, SealStatus::notABundle);
  const auto listed = listBundle(linked);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().message().starts_with("cannot open " + linked + ": "));
  const std::string signatures = bundle + "/" + kSignatureFolder;
  fs::rename(signatures, bundle + "/elsewhere");
  // A signature folder replaced by a link to a real folder is reported as not a folder.
  fs::create_directory_symlink("../elsewhere", signatures);
  EXPECT_EQ(checkSeal(bundle).description, "not a folder: Contents/_CodeSignature");
  fs::remove(signatures);
  fs::rename(bundle + "/elsewhere", signatures);
  // A seal whose identifier is not a string is malformed, and with no seal file at all the bundle
  // is unsealed.
  testing::writeText(bundle + "/" + kSealFile, "{\"identifier\": 3}");
  EXPECT_EQ(checkSeal(bundle).status, SealStatus::sealMalformed);
  std::filesystem::remove(bundle + "/" + kSealFile);
  EXPECT_EQ(checkSeal(bundle).status, SealStatus::unsealed);
}

TEST(SelfIsAdhoc, OnlyForASealedUnsignedBundle) {
  testing::TempDir folder;
  const std::string bundle = folder.path() + "/I.app";
  // bundleOfExecutable accepts executables under Contents/Resources/bin or Contents/MacOS.
  // selfIsAdhoc holds only after an ad hoc seal, and it fails again once the installer changes or
  // the bundle gets a publisher signature.
  testing::makeBundle(bundle, "org.test.Installer", "1.0", folder.path());
  const std::string installer = bundle + "/Contents/Resources/bin/bundleswap";
  testing::writeText(installer, "installer");
  EXPECT_EQ(bundleOfExecutable(installer), bundle);
  EXPECT_EQ(bundleOfExecutable(bundle + "/Contents/MacOS/App"), bundle);
  EXPECT_EQ(bundleOfExecutable(folder.path() + "/bin/bundleswap"), "");
  EXPECT_FALSE(selfIsAdhoc(installer));
  testing::sealAdhoc(bundle);
  EXPECT_TRUE(selfIsAdhoc(installer));
  testing::writeText(installer, "changed installer");
  EXPECT_FALSE(selfIsAdhoc(installer));
  testing::signAs(bundle, "leaf");
  EXPECT_FALSE(selfIsAdhoc(installer));
  EXPECT_FALSE(selfIsAdhoc(folder.path() + "/bundleswap"));
}

}  // namespace
}  // namespace bundleswap
