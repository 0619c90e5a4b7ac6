/*
 * Runs the bundlesign program as a child process and checks its outcomes: wrong command lines, and
 * a bundle taken through unsealed, ad hoc sealed, signed and notarised states, then resealed and
 * given an escaping link. It then checks quorvel::desktopEntryFor's quoting of awkward executable
 * paths, both as text and as read by desktop-file-validate and GLib's gio launcher, and that
 * registerBundle writes its entry under XDG_DATA_HOME.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "bundleswap/platform.h"
#include "bundleswap/tests/test_support.h"
#include "common/desktop_install.h"

namespace bundleswap {
namespace {

namespace fs = std::filesystem;

TEST(Bundlesign, WrongCommandLinesGetTheUsage) {
  const std::string usage =
      "usage: bundlesign seal [--identifier ID] BUNDLE\n"
      "       bundlesign sign --key KEY.pem --cert CERT.pem [--chain CHAIN.pem] [--identifier ID] "
      "BUNDLE\n"
      "       bundlesign notarize --key KEY.pem --cert CERT.pem [--chain CHAIN.pem] BUNDLE\n"
      "       bundlesign check [--publisher-roots ROOTS.pem --notary-roots ROOTS.pem] BUNDLE\n"
      "       bundlesign sign-feed --key KEY.pem --cert CERT.pem [--chain CHAIN.pem] FEED\n";
  // Each command line breaks a different rule: no command, sign-feed without a certificate, an
  // option the command does not take, a missing or extra bundle, only one of the two roots files,
  // an unknown command.
  const std::vector<std::vector<std::string>> wrong = {
      {},
      {"sign-feed", "--key", "k", "F.json"},
      {"sign-feed", "--identifier", "i", "--key", "k", "--cert", "c", "F.json"},
      {"seal"},
      {"sign", "B.app"},
      {"seal", "--key", "k", "B.app"},
      {"check", "--publisher-roots", "p", "B.app"},
      {"stamp", "B.app"},
      {"seal", "A.app", "B.app"}};
  for (const auto& arguments : wrong) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    const testing::ProgramRun outcome = testing::runProgram(BUNDLESIGN_PATH, arguments);
    // Status 2 with the usage on standard output marks a command-line error, unlike status 1 for a
    // failed operation.
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, usage);
  }
}

TEST(Bundlesign, ChecksAsTheInstallerWould) {
  testing::TempDir folder;
  const std::string bundle = folder.path() + "/Q.app";
  testing::makeBundle(bundle, "org.test.Quorvel", "1.0", folder.path());
  const std::string& ca = testing::testCa();
  const std::vector<std::string> roots = {"--publisher-roots", ca + "/root.pem", "--notary-roots",
                                          ca + "/notary-root.pem"};
  const auto check = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "check");
    arguments.push_back(bundle);
    return testing::runProgram(BUNDLESIGN_PATH, arguments);
  };

  const testing::ProgramRun unsealed = check({});
  EXPECT_EQ(unsealed.status, 1);
  EXPECT_EQ(unsealed.out, "bundlesign: code object is not sealed\n");

  const testing::ProgramRun notarising = testing::runProgram(
      BUNDLESIGN_PATH,
      {"notarize", "--key", ca + "/notary.key", "--cert", ca + "/notary.pem", bundle});
  EXPECT_EQ(notarising.status, 1);
  EXPECT_EQ(notarising.out,
            "bundlesign: the bundle does not match its seal: code object is not sealed\n");

  testing::sealAdhoc(bundle);
  EXPECT_EQ(check({}).out, "sealed: org.test.Quorvel\n");
  // Given both roots files, check also demands a publisher signature, so an ad hoc seal alone is
  // rejected.
  const testing::ProgramRun adhoc = check(roots);
  EXPECT_EQ(adhoc.status, 1);
  EXPECT_EQ(adhoc.out, "rejected: not signed by a publisher\nbundlesign: not accepted\n");

  testing::signAs(bundle, "leaf");
  testing::notarise(bundle);
  const testing::ProgramRun accepted = check(roots);
  EXPECT_EQ(accepted.status, 0);
  EXPECT_EQ(accepted.out,
            "accepted\nsource=Notarized Developer ID\norigin=O = Team A, OU = TEAMA12345, CN = "
            "Developer ID Application: Team A\n");

  // Sealing again drops the signature and the ticket, which covered the old contents.
  testing::sealAdhoc(bundle);
  EXPECT_FALSE(fs::exists(bundle + "/Contents/_CodeSignature/CodeSignature"));
  EXPECT_FALSE(fs::exists(bundle + "/Contents/_CodeSignature/Notarization"));

  // The link sits in Contents/Resources, so "../../.." climbs through Contents and Q.app into the
  // temporary folder outside the bundle, and sealing refuses it.
  fs::create_symlink("../../..", bundle + "/Contents/Resources/up");
  const testing::ProgramRun escaping = testing::runProgram(BUNDLESIGN_PATH, {"seal", bundle});
  EXPECT_EQ(escaping.status, 1);
  EXPECT_EQ(escaping.out,
            "bundlesign: link leaves the bundle: Contents/Resources/up -> ../../..\n");
}

TEST(DesktopEntry, ExecLinesNameTheInstalledExecutable) {
  const std::string entry =
      "[Desktop Entry]\nName=Quorvel\nTryExec=/build/Q.app/Contents/MacOS/Quorvel\n"
      "Exec=\"/build/Q.app/Contents/MacOS/Quorvel\" %U\n\n[Desktop Action open]\n"
      "Exec=/build/Q.app/Contents/MacOS/Quorvel --open\n";
  // Both Exec lines get the new path in double quotes, with every % doubled and " and $ given a
  // backslash, which desktop-file string escaping then doubles again; the TryExec line and the %U
  // and --open arguments are kept as they were.
  EXPECT_EQ(
      quorvel::desktopEntryFor(entry,
                               "/home/u/Apps/Quorvel 100% \"$x\".app/Contents/MacOS/Quorvel"),
      "[Desktop Entry]\nName=Quorvel\nTryExec=/build/Q.app/Contents/MacOS/Quorvel\n"
      "Exec=\"/home/u/Apps/Quorvel 100%% \\\\\"\\\\$x\\\\\".app/Contents/MacOS/Quorvel\" %U\n\n"
      "[Desktop Action open]\n"
      "Exec=\"/home/u/Apps/Quorvel 100%% \\\\\"\\\\$x\\\\\".app/Contents/MacOS/Quorvel\" --open\n");
}

// The entry for an executable in a folder of each awkward name must be valid, and GLib's
// launcher must start exactly that executable from it.
TEST(DesktopEntry, AwkwardPathsSurviveTheDesktopsReading) {
  struct Case {
    const char* name;
    const char* folder;
    bool glibLaunches;  // GLib checks the program before expanding %%, so it cannot find it
  };
  const std::vector<Case> cases = {
      {"space", "Quorvel Apps", true},     {"double quote", "say \"hi\"", true},
      {"single quote", "it's", true},      {"backslash", "back\\slash", true},
      {"two backslashes", "a\\\\b", true}, {"dollar", "$HOME and ${x}", true},
      {"backtick", "`id`", true},          {"percent", "100% %U", false},
      {"everything", "a \\\"$`'%", false},
  };
  testing::TempDir folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string executable = folder.path() + "/" + c.folder + "/Quorvel";
    const std::string record = folder.path() + "/started";
    // The script records the path it was started as, writing a temporary file and renaming it so
    // waitForFile never sees a half-written record.
    std::string script = "#!/bin/sh\nprintf %s \"$0\" > '";
    script += record;
    script += ".tmp' && mv '";
    script += record;
    script += ".tmp' '";
    script += record;
    script += "'\n";
    testing::writeText(executable, script);
    // Owner read, write and execute only, so the launcher can run the script.
    fs::permissions(executable, fs::perms::owner_all);
    const std::string entryPath = folder.path() + "/quorvel.desktop";
    testing::writeText(entryPath,
                       quorvel::desktopEntryFor("[Desktop Entry]\nType=Application\nName=Q\n"
                                                "Exec=/build/Quorvel %U\n",
                                                executable));
    const auto valid = testing::runProgram("/usr/bin/desktop-file-validate", {entryPath});
    EXPECT_EQ(valid.status, 0) << valid.out;
    // Empty output means desktop-file-validate reported no warnings either, not just no errors.
    EXPECT_EQ(valid.out, "");
    if (!c.glibLaunches) continue;
    // Removing the previous case's record keeps the wait below from succeeding before this launch
    // has run.
    fs::remove(record);
    const auto launched = testing::runProgram("/usr/bin/gio", {"launch", entryPath});
    EXPECT_EQ(launched.status, 0) << launched.out;
    ASSERT_TRUE(testing::waitForFile(record));
    EXPECT_EQ(testing::readText(record), executable);
  }
}

TEST(DesktopEntry, RegisteringWritesTheUserApplicationsFolder) {
  testing::TempDir folder;
  const std::string bundle = folder.path() + "/Apps/Q.app";
  testing::makeBundle(bundle, "org.test.Quorvel", "1.0", folder.path());
  ::setenv("XDG_DATA_HOME", (folder.path() + "/data").c_str(), 1);
  registerBundle(bundle);
  EXPECT_EQ(testing::readText(folder.path() + "/data/applications/quorvel.desktop"),
            "[Desktop Entry]\nType=Application\nName=Test\nExec=\"" + bundle +
                "/Contents/MacOS/App\" %U\n");
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace bundleswap
