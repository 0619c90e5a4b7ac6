/*
 * Exercises the bundle installer end to end, either as a spawned program through run or in process
 * through runInstaller with a System whose rename, exchange, sleep and now hooks a test can
 * replace to force failures or skip real waiting. SetUp builds an installed 2.0.0 bundle and a
 * downloaded 2.1.0 bundle under a temporary folder. Each test then signs, tampers with or replaces
 * the download, runs the installer, and checks the installed tree's digest, the Apps folder
 * listing, the JSON result file, the log lines and the relaunch record. Refusals are a parameter
 * table sharing one check: the old bundle stays and is relaunched.
 */
#include "bundleswap/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "bundleswap/tests/test_support.h"
#include "common/files.h"
#include "common/process.h"
#include "common/testing/free_port.h"
#include "common/text.h"

namespace bundleswap {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::treeDigest;

// Identifier and team on every command line; the other_team and other_identifier refusals are
// judged against these two values.
constexpr const char* kId = "org.test.Quorvel";
constexpr const char* kTeam = "TEAMA12345";

// Fixture shared by every test here: the paths of the installed bundle, the download, the result
// file and the log, plus the digest of the installed tree before any run.
class Install : public ::testing::Test {
 public:
  // Both bundles are built before the digest is taken, so oldDigest is the 2.0.0 tree that refused
  // installs must leave untouched.
  void SetUp() override {
    app = folder.path() + "/Apps/Quorvel.app";
    fresh = folder.path() + "/Downloads/Quorvel.app";
    result = folder.path() + "/result.json";
    logFile = folder.path() + "/install.log";
    testing::makeBundle(app, kId, "2.0.0", folder.path());
    testing::makeBundle(fresh, kId, "2.1.0", folder.path());
    oldDigest = treeDigest(app);
    // In-process runs register the desktop entry too; keep it out of the user's folder.
    ::setenv("XDG_DATA_HOME", (folder.path() + "/xdg").c_str(), 1);
  }

  // Cleared so the redirected data folder does not outlive this test's temporary folder.
  void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }

  // A strict install needs both steps; the not_notarised case shows that a signature alone is
  // refused with code gatekeeper.
  void signAndNotarise() {
    testing::signAs(fresh, "leaf");
    testing::notarise(fresh);
  }

  // The version defaults to the download's 2.1.0; asking for any other value is refused with code
  // version, as wrong_version shows.
  std::vector<std::string> arguments(const std::string& version = "2.1.0") const {
    return {"--app", app,      "--new", fresh,      "--version", version, "--bundle-id",
            kId,     "--team", kTeam,   "--result", result,      "--log", logFile};
  }

  // Extra arguments go after the shared ones. The environment is taken by value, so the caller's
  // vector never gains the XDG_DATA_HOME entry added here.
  testing::ProgramRun run(std::vector<std::string> extra = {}, const std::string& version = "2.1.0",
                          const std::string& installer = BUNDLESWAP_PATH,
                          std::vector<std::string> environment = {}) {
    auto all = arguments(version);
    all.insert(all.end(), extra.begin(), extra.end());
    // The spawned installer gets its own redirect, so its desktop entry also lands under the
    // temporary folder.
    environment.push_back("XDG_DATA_HOME=" + folder.path() + "/xdg");
    return testing::runProgram(installer, all, environment);
  }

  // In-process run with chosen renames and no real sleeping.
  int runHere(const System& system, std::vector<std::string> extra = {}) {
    // The first entry stands in for the program name, as argv[0] would.
    std::vector<std::string> commandLine = {"bundleswap"};
    auto all = arguments();
    commandLine.insert(commandLine.end(), all.begin(), all.end());
    commandLine.insert(commandLine.end(), extra.begin(), extra.end());
    // Returns the installer's exit status: the tests expect 0 after an install and 1 after a
    // refusal.
    return runInstaller(commandLine, system, currentHost());
  }

  // directory_iterator order is unspecified; checks that expect a single entry compare directly,
  // and the leftovers test sorts before comparing.
  std::vector<std::string> appsFolder() const {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder.path() + "/Apps")) {
      names.push_back(item.path().filename().string());
    }
    return names;
  }

  // nlohmann::json::parse throws if the result file is not valid JSON, which fails the test.
  nlohmann::json resultDocument() const { return nlohmann::json::parse(readText(result)); }

  // Each log line has a leading field before its first space. When a line has no space, find
  // returns npos, npos + 1 wraps to 0, and the whole line is kept.
  std::vector<std::string> logMessages() const {
    std::vector<std::string> messages;
    for (const auto& line : quorvel::split(readText(logFile), '\n', false)) {
      messages.push_back(line.substr(line.find(' ') + 1));
    }
    return messages;
  }

  // Every path the tests build lies under this folder, so each test starts from an empty tree.
  testing::TempDir folder;
  std::string app, fresh, result, logFile, oldDigest;
};

// What a rename the file system refuses gives back.
quorvel::Result<void> refused(int error) {
  // The errno goes into status and its strerror text into reason; EXDEV, for example, gives
  // "Invalid cross-device link", which the two-renames test expects to find in its log.
  return quorvel::Error{.call = "rename", .reason = std::strerror(error), .status = error};
}

// Real Linux calls, but sleep returns at once, so retry delays in in-process runs cost no time.
System quickSystem() {
  System system = linuxSystem();
  system.sleep = [](std::chrono::milliseconds) {};
  return system;
}

// The full strict path: waiting for a process, verification, swap, cleanup, relaunch with chosen
// arguments and environment, and registering the desktop entry.
TEST_F(Install, StrictInstallReplacesTheBundleAndRelaunchesIt) {
  signAndNotarise();
  const std::string cleanup = folder.path() + "/Downloads/update.zip";
  testing::writeText(cleanup, "zip");
  // A process that ends after half a second; --wait makes the installer hold off until it is gone.
  quorvel::SpawnRequest sleeper;
  sleeper.executable = "/bin/sleep";
  sleeper.arguments = {"0.5"};
  const auto waited = quorvel::spawnProcess(sleeper);
  ASSERT_TRUE(waited);
  // Reaped as soon as it ends, so the installer sees it gone rather than a zombie.
  std::thread reaper([pid = *waited] { quorvel::waitForExit(pid); });
  // The environment the server hands on: its own, over the launcher's.
  const std::vector<std::string> serverEnvironment = {
      "PATH=/bundle/bin:/usr/bin:/bin",
      "PORT=5177",
      "QUORVEL_VERSION=2.0.0",
      "QUORVEL_BUNDLE=/old/Contents",
      "QUORVEL_DATA=/old data",
      "QUORVEL_SESSION_PATH=/home/u/bin:/usr/local/bin:/usr/bin:/bin",
      "LANG=C.UTF-8"};
  // The relaunch record below keeps the two --relaunch-arg values in order, then --after-update,
  // and keeps QUORVEL_DATA from --relaunch-env. PATH=/nowhere from --relaunch-env is absent from
  // the record.
  const testing::ProgramRun outcome =
      run({"--wait", std::to_string(*waited), "--cleanup", cleanup, "--relaunch-arg", "--port",
           "--relaunch-arg", "5177", "--relaunch-env", "QUORVEL_DATA=/data dir", "--relaunch-env",
           "PATH=/nowhere"},
          "2.1.0", BUNDLESWAP_PATH, serverEnvironment);
  // Joined before any check, so the sleeper has been reaped and the thread does not outlive the
  // test.
  reaper.join();
  EXPECT_EQ(outcome.status, 0) << outcome.out;

  const std::string newDigest = treeDigest(fresh);
  EXPECT_EQ(treeDigest(app), newDigest);
  EXPECT_EQ(appsFolder(), std::vector<std::string>{"Quorvel.app"});
  EXPECT_FALSE(fs::exists(cleanup));
  const auto document = resultDocument();
  // A successful run writes exactly ok, from and to plus one more key; refusals write six.
  EXPECT_EQ(document.size(), 4u);
  EXPECT_EQ(document["ok"], true);
  EXPECT_EQ(document["from"], "2.0.0");
  EXPECT_EQ(document["to"], "2.1.0");
  EXPECT_EQ(testing::relaunchRecord(folder.path(), "2.1.0"),
            "arg=--port\narg=5177\narg=--after-update\nQUORVEL_DATA=/data dir\n");
  const auto relaunched = testing::relaunchEnvironment(folder.path(), "2.1.0");
  const auto has = [&](const std::string& entry) {
    return std::find(relaunched.begin(), relaunched.end(), entry) != relaunched.end();
  };
  // The relaunched PATH is the QUORVEL_SESSION_PATH value, not the server's PATH or the
  // --relaunch-env PATH, while LANG passes through unchanged.
  EXPECT_TRUE(has("PATH=/home/u/bin:/usr/local/bin:/usr/bin:/bin"));
  EXPECT_TRUE(has("LANG=C.UTF-8"));
  // The server-only variables, and QUORVEL_SESSION_PATH itself once used, must not reach the
  // relaunched program.
  for (const char* name :
       {"PORT=", "QUORVEL_VERSION=", "QUORVEL_BUNDLE=", "QUORVEL_SESSION_PATH="}) {
    EXPECT_TRUE(std::none_of(relaunched.begin(), relaunched.end(), [&](const std::string& entry) {
      return entry.starts_with(name);
    })) << name;
  }
  // Four log lines, in this order: start with both versions and the path, the copy checked, the
  // swap done, the bundle opened.
  EXPECT_EQ(logMessages(),
            (std::vector<std::string>{"开始：2.0.0 → 2.1.0，" + app, "拷过去的这一份检查过了",
                                      "换好了", "打开了 " + app}));
  // The desktop entry's Exec line quotes the installed executable's path and ends in %U.
  EXPECT_NE(readText(folder.path() + "/xdg/applications/quorvel.desktop")
                .find("\nExec=\"" + app + "/Contents/MacOS/App\" %U\n"),
            std::string::npos);
}

// One refusal case: prepare runs on the fixture before the installer, code is the result's "code"
// value, and version is passed as --version and expected back as "to".
struct Refusal {
  const char* name;
  std::function<void(Install&)> prepare;
  std::string code;
  std::string detail;  // the error's beginning
  std::string version = "2.1.0";
};

// Makes gtest print the case name instead of the struct's raw bytes.
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

// The Install fixture, parameterised by one Refusal per instantiated test.
class Refused : public Install, public ::testing::WithParamInterface<Refusal> {};

// The check every refusal shares: exit status 1, an unchanged tree, a single bundle, six result
// keys, and a relaunch of 2.0.0 with only --after-update.
TEST_P(Refused, KeepsTheInstalledBundleAndRelaunchesIt) {
  const Refusal& refusal = GetParam();
  refusal.prepare(*this);
  const testing::ProgramRun outcome = run({}, refusal.version);
  EXPECT_EQ(outcome.status, 1) << outcome.out;
  EXPECT_EQ(treeDigest(app), oldDigest);
  EXPECT_EQ(appsFolder(), std::vector<std::string>{"Quorvel.app"});
  const auto document = resultDocument();
  EXPECT_EQ(document.size(), 6u);
  EXPECT_EQ(document["ok"], false);
  EXPECT_EQ(document["from"], "2.0.0");
  EXPECT_EQ(document["to"], refusal.version);
  EXPECT_EQ(document["code"], refusal.code);
  const std::string error = document["error"];
  EXPECT_TRUE(error.starts_with(refusal.detail)) << error;
  // The log must hold the whole error text, with the code, and not just the prefix the case lists.
  EXPECT_NE(readText(logFile).find(" 没换成（" + refusal.code + "）：" + error + "\n"),
            std::string::npos);
  EXPECT_EQ(testing::relaunchRecord(folder.path(), "2.0.0"), "arg=--after-update\n");
}

// Named preparation for a case that needs nothing beyond signing and notarising.
void signedAndNotarised(Install& t) { t.signAndNotarise(); }

// The number in the verify messages differs by kind: 4 for tree contents, 5 for a signature that
// does not match the seal, 6 for signer or identity, 2 for no seal at all.
const Refusal kRefusals[] = {
    {"not_notarised", [](Install& t) { testing::signAs(t.fresh, "leaf"); }, "gatekeeper",
     "rejected: no notarisation ticket"},
    {"other_team",
     [](Install& t) {
       // Signed with the "other" identity, which the expected error shows as team TEAMB67890.
       testing::signAs(t.fresh, "other");
       testing::notarise(t.fresh);
     },
     "verify", "签名不对（6）signed by the team \"TEAMB67890\", not \"TEAMA12345\""},
    {"no_application_marker",
     [](Install& t) {
       // Signer "plain": the certificate lacks the marker of an application certificate.
       testing::signAs(t.fresh, "plain");
       testing::notarise(t.fresh);
     },
     "verify",
     "签名不对（6）the signing certificate is not a Developer ID application certificate"},
    {"unpinned_root",
     [](Install& t) {
       // Signer "rogue": the chain leads to no pinned root; only the start of the message is
       // checked.
       testing::signAs(t.fresh, "rogue");
       testing::notarise(t.fresh);
     },
     "verify", "签名不对（6）no chain to a pinned root: "},
    {"changed_file",
     [](Install& t) {
       // Editing a sealed file after signing yields "modified".
       t.signAndNotarise();
       testing::writeText(t.fresh + "/Contents/Resources/data.txt", "changed\n");
     },
     "verify", "签名不对（4）modified: Contents/Resources/data.txt"},
    {"added_file",
     [](Install& t) {
       // A file the seal never listed yields "not sealed".
       t.signAndNotarise();
       testing::writeText(t.fresh + "/Contents/Resources/added.txt", "added\n");
     },
     "verify", "签名不对（4）not sealed: Contents/Resources/added.txt"},
    {"removed_file",
     [](Install& t) {
       // Removing a sealed file yields "missing".
       t.signAndNotarise();
       fs::remove(t.fresh + "/Contents/Resources/nested/more.txt");
     },
     "verify", "签名不对（4）missing: Contents/Resources/nested/more.txt"},
    {"link_out_of_the_bundle",
     [](Install& t) {
       // An absolute link pointing outside the bundle is refused even though it was added after
       // signing.
       t.signAndNotarise();
       fs::create_symlink("/etc/passwd", t.fresh + "/Contents/Resources/passwd");
     },
     "verify", "签名不对（4）link leaves the bundle: Contents/Resources/passwd -> /etc/passwd"},
    {"signature_of_another_seal",
     [](Install& t) {
       // Keeps the first signature, adds a file and signs again so the seal now covers added.txt,
       // then puts the first signature back: a genuine signature over a different seal.
       t.signAndNotarise();
       const std::string signature = readText(t.fresh + "/Contents/_CodeSignature/CodeSignature");
       testing::writeText(t.fresh + "/Contents/Resources/added.txt", "added\n");
       t.signAndNotarise();
       testing::writeText(t.fresh + "/Contents/_CodeSignature/CodeSignature", signature);
     },
     "verify", "签名不对（5）the signature does not match the seal"},
    {"unsigned", [](Install&) {}, "verify", "签名不对（2）code object is not sealed"},
    {"adhoc", [](Install& t) { testing::sealAdhoc(t.fresh); }, "verify",
     "签名不对（6）not signed by a publisher"},
    {"older_version",
     [](Install& t) {
       // Rebuilds the download as 1.9.9, and the case passes 1.9.9 as --version, so the version
       // check passes and only the older check refuses.
       testing::makeBundle(t.fresh, kId, "1.9.9", t.folder.path());
       t.signAndNotarise();
     },
     "older", "已装的是 2.0.0，这个是 1.9.9，不比它新", "1.9.9"},
    {"same_version",
     [](Install& t) {
       // "2.0" against the installed "2.0.0" is refused as not newer, so a version equal up to its
       // length does not count as newer.
       testing::makeBundle(t.fresh, kId, "2.0", t.folder.path());
       t.signAndNotarise();
     },
     "older", "已装的是 2.0.0，这个是 2.0，不比它新", "2.0"},
    {"wrong_version", signedAndNotarised, "version",
     "是 org.test.Quorvel 2.1.0，要的是 org.test.Quorvel 2.1.1", "2.1.1"},
    {"other_identifier",
     [](Install& t) {
       // The other-identifier bundle is built beside the download and renamed into its path, so
       // the command line still names fresh.
       testing::makeBundle(t.fresh + ".other", "org.test.Other", "2.1.0", t.folder.path());
       fs::remove_all(t.fresh);
       fs::rename(t.fresh + ".other", t.fresh);
       t.signAndNotarise();
     },
     "verify",
     "签名不对（6）the bundle identifier is \"org.test.Other\", not \"org.test.Quorvel\""},
    {"missing_new_bundle", [](Install& t) { fs::remove_all(t.fresh); }, "copy",
     "/usr/bin/cp: cannot stat"},
    {"setuid_executable",
     [](Install& t) {
       // The set-id bit is added after signing; the chmod below sets mode 04755.
       t.signAndNotarise();
       ::chmod((t.fresh + "/Contents/MacOS/App").c_str(), 04755);
     },
     "verify", "签名不对（4）set-id bit: Contents/MacOS/App"},
    {"world_writable_executable",
     [](Install& t) {
       // Others-writable executable: mode 0757 after signing.
       t.signAndNotarise();
       ::chmod((t.fresh + "/Contents/MacOS/App").c_str(), 0757);
     },
     "verify", "签名不对（4）writable by others: Contents/MacOS/App"},
    {"world_writable_folder",
     [](Install& t) {
       // Others-writable folder: mode 0777 on Contents/MacOS.
       t.signAndNotarise();
       ::chmod((t.fresh + "/Contents/MacOS").c_str(), 0777);
     },
     "verify", "签名不对（4）writable by others: Contents/MacOS"},
    {"fifo",
     [](Install& t) {
       // A FIFO in Resources is refused as neither a file, a folder nor a link.
       t.signAndNotarise();
       ::mkfifo((t.fresh + "/Contents/Resources/pipe").c_str(), 0644);
     },
     "verify", "签名不对（4）not a file, folder or link: Contents/Resources/pipe"},
    {"fifo_in_the_signature_folder",
     [](Install& t) {
       // Inside _CodeSignature a FIFO is reported with the signature-folder message, not the
       // generic one.
       t.signAndNotarise();
       ::mkfifo((t.fresh + "/Contents/_CodeSignature/CodeSignature.pipe").c_str(), 0644);
     },
     "verify", "签名不对（4）not a signature file: Contents/_CodeSignature/CodeSignature.pipe"},
    {"extra_file_in_the_signature_folder",
     [](Install& t) {
       // Any extra file in the signature folder is refused, a plain script included.
       t.signAndNotarise();
       testing::writeText(t.fresh + "/Contents/_CodeSignature/payload.sh", "#!/bin/sh\n");
     },
     "verify", "签名不对（4）not a signature file: Contents/_CodeSignature/payload.sh"},
};

// Each instance is named after its case, which is why every name must be a valid test name.
INSTANTIATE_TEST_SUITE_P(Cases, Refused, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// lstat does not follow links, so a symbolic link to a folder gives false.
bool isRealFolder(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The download path is a link to the real folder; the install must copy the folder itself and then
// remove the link through --cleanup.
TEST_F(Install, ADownloadGivenAsALinkIsInstalledAsTheFolderItLeadsTo) {
  signAndNotarise();
  const std::string real = folder.path() + "/Downloads/real.app";
  fs::rename(fresh, real);
  fs::create_symlink(real, fresh);
  const std::string newDigest = treeDigest(real);
  const testing::ProgramRun outcome = run({"--cleanup", fresh});
  EXPECT_EQ(outcome.status, 0) << outcome.out;
  EXPECT_TRUE(isRealFolder(app));
  // symlink_status checks the link itself, so a link left behind would count as existing even if
  // its target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(fresh)));
  // Changing and deleting the target afterwards leaves the installed tree unchanged, so the
  // installed bundle is a copy, not a link to the download.
  testing::writeText(real + "/Contents/Resources/data.txt", "changed later\n");
  fs::remove_all(real);
  EXPECT_EQ(treeDigest(app), newDigest);
}

// Only root can give the download to another owner; the installed copy must then belong to uid 0
// throughout.
TEST_F(Install, TheInstalledCopyBelongsToTheInstallingUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the download to another user";
  signAndNotarise();
  const uid_t nobody = 65534;
  ASSERT_EQ(::lchown(fresh.c_str(), nobody, nobody), 0);
  // lchown changes links themselves rather than their targets, so no path outside the download is
  // touched.
  for (const auto& item : fs::recursive_directory_iterator(fresh)) {
    ASSERT_EQ(::lchown(item.path().c_str(), nobody, nobody), 0) << item.path();
  }
  const testing::ProgramRun outcome = run();
  EXPECT_EQ(outcome.status, 0) << outcome.out;
  struct stat info {};
  ASSERT_EQ(::lstat(app.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  for (const auto& item : fs::recursive_directory_iterator(app)) {
    ASSERT_EQ(::lstat(item.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u) << item.path();
  }
}

// An installer carried in a bundle of its own, sealed ad hoc or signed by a publisher.
std::string installerBundle(const std::string& folder, bool adhoc) {
  const std::string bundle = folder + "/Installer.app";
  testing::makeBundle(bundle, "org.test.Installer", "1.0", folder + "/Installer-records");
  fs::create_directories(bundle + "/Contents/Resources/bin");
  fs::copy_file(BUNDLESWAP_PATH, bundle + "/Contents/Resources/bin/bundleswap");
  if (adhoc) {
    testing::sealAdhoc(bundle);
  } else {
    testing::signAs(bundle, "leaf");
    testing::notarise(bundle);
  }
  return bundle + "/Contents/Resources/bin/bundleswap";
}

// Test mode needs the --test flag, QUORVEL_UPDATE_TEST set to exactly "1", and an installer sealed
// ad hoc; dropping any one of them makes the run strict.
TEST_F(Install, TestModeOnlyForAnAdhocInstallerAskedTwice) {
  struct Case {
    const char* name;
    bool adhocInstaller;
    bool flag;
    const char* variable;
    bool testMode;
  };
  const std::vector<Case> cases = {
      {"no flag", true, false, "1", false},
      {"variable not exactly 1", true, true, "true", false},
      {"no variable", true, true, nullptr, false},
      {"signed installer", false, true, "1", false},
      {"ad hoc installer, flag and variable", true, true, "1", true},  // last: it installs
  };
  // The download is only sealed ad hoc, so every strict run refuses it and exits 1.
  testing::sealAdhoc(fresh);
  const std::string adhocInstaller = installerBundle(folder.path() + "/adhoc", true);
  const std::string signedInstaller = installerBundle(folder.path() + "/signed", false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed between cases so messages.front() is the start line of this run.
    fs::remove(logFile);
    std::vector<std::string> environment;
    if (c.variable) environment.push_back(std::string("QUORVEL_UPDATE_TEST=") + c.variable);
    const testing::ProgramRun outcome =
        run(c.flag ? std::vector<std::string>{"--test"} : std::vector<std::string>{}, "2.1.0",
            c.adhocInstaller ? adhocInstaller : signedInstaller, environment);
    const auto messages = logMessages();
    ASSERT_FALSE(messages.empty());
    // In test mode the start line gains a suffix; strict runs keep the plain line.
    EXPECT_EQ(messages.front(), "开始：2.0.0 → 2.1.0，" + app +
                                    (c.testMode ? "（测试：不要求团队、不过 Gatekeeper）" : ""));
    EXPECT_EQ(outcome.status, c.testMode ? 0 : 1) << outcome.out;
    EXPECT_EQ(resultDocument()["ok"], c.testMode);
  }
}

// Even in test mode a wrong version is refused with code version, and the installed tree is left
// as it was.
TEST_F(Install, TestModeStillChecksIdentifierAndVersion) {
  testing::sealAdhoc(fresh);
  const std::string installer = installerBundle(folder.path(), true);
  const testing::ProgramRun outcome =
      run({"--test"}, "2.1.1", installer, {"QUORVEL_UPDATE_TEST=1"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(resultDocument()["code"], "version");
  EXPECT_EQ(treeDigest(app), oldDigest);
}

// The exchange fails with EXDEV; the installer logs the strerror text and completes the swap with
// two renames.
TEST_F(Install, TwoRenamesStandInForAnExchangeTheVolumeRefuses) {
  signAndNotarise();
  System system = quickSystem();
  system.exchange = [](const std::string&, const std::string&) { return refused(EXDEV); };
  EXPECT_EQ(runHere(system), 0);
  EXPECT_EQ(treeDigest(app), treeDigest(fresh));
  EXPECT_EQ(appsFolder(), std::vector<std::string>{"Quorvel.app"});
  EXPECT_EQ(resultDocument()["ok"], true);
  const auto messages = logMessages();
  EXPECT_EQ(messages.at(2), "不能一步对调（Invalid cross-device link），改成两次改名");
  EXPECT_EQ(messages.at(3), "换好了");
}

// The exchange always fails with EINVAL, forcing the two-rename path; each case makes one of the
// two renames fail.
TEST_F(Install, FailedRenamesLeaveTheOldBundleInPlace) {
  struct Case {
    const char* name;
    bool failMovingAside;  // otherwise moving the new bundle into place fails
    std::string error;
  };
  const std::vector<Case> cases = {
      {"moving the old bundle aside", true, "挪开旧版：Permission denied"},
      {"moving the new bundle in", false, "放上新版：Permission denied"},
  };
  signAndNotarise();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    System system = quickSystem();
    // EINVAL, unlike the EXDEV above, still leads to the rename path, since both cases reach the
    // rename hook.
    system.exchange = [](const std::string&, const std::string&) { return refused(EINVAL); };
    const std::string target = app;
    // First case: any rename whose source is the installed path fails. Second case: renames onto
    // the installed path fail unless the source is that path or contains "-old-", so the new
    // bundle cannot move in but the old one can move back.
    system.rename = [&](const std::string& from, const std::string& to) {
      const bool refuse = c.failMovingAside ? from == target
                                            : to == target && from != target &&
                                                  from.find("-old-") == std::string::npos;
      if (refuse) return refused(EACCES);
      // Every other rename goes to the real Linux call.
      return linuxSystem().rename(from, to);
    };
    EXPECT_EQ(runHere(system), 1);
    EXPECT_EQ(treeDigest(app), oldDigest);
    EXPECT_EQ(appsFolder(), std::vector<std::string>{"Quorvel.app"});
    const auto document = resultDocument();
    EXPECT_EQ(document["code"], "swap");
    // The error's prefix tells which rename failed: moving the old bundle aside or moving the new
    // one in.
    EXPECT_EQ(document["error"], c.error);
    EXPECT_EQ(testing::relaunchRecord(folder.path(), "2.0.0"), "arg=--after-update\n");
    // Removed so the next case's relaunch check sees only its own record.
    fs::remove(folder.path() + "/relaunched-2.0.0");
  }
}

// Calls launch directly with only a log path set; without an executable every attempt fails.
TEST_F(Install, RelaunchTriesThreeTimesTwoSecondsApart) {
  const std::string executable = app + "/Contents/MacOS/App";
  const std::string script = readText(executable);
  fs::remove(executable);
  Settings settings;
  settings.logPath = logFile;
  std::vector<std::chrono::milliseconds> sleeps;
  System system = linuxSystem();
  // Records each requested delay instead of sleeping.
  system.sleep = [&](std::chrono::milliseconds duration) { sleeps.push_back(duration); };
  launch(app, settings, system);
  const std::string failure =
      "打不开 " + app + "（第 %d 次）：" + executable + ": posix_spawn: No such file or directory";
  std::vector<std::string> expected;
  // Builds the three expected lines by putting 1, 2 and 3 in place of %d.
  for (const char* n : {"1", "2", "3"}) {
    expected.push_back(failure.substr(0, failure.find("%d")) + n +
                       failure.substr(failure.find("%d") + 2));
  }
  EXPECT_EQ(logMessages(), expected);
  // Three failures give three 2 s sleeps, so a sleep follows the third attempt too.
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(3, std::chrono::seconds(2)));

  // The program turns up while the installer waits: the second attempt starts it.
  fs::remove(logFile);
  sleeps.clear();
  // Restores the executable while the first delay runs, so the second attempt succeeds and only
  // one sleep occurs.
  system.sleep = [&](std::chrono::milliseconds duration) {
    sleeps.push_back(duration);
    testing::writeText(executable, script);
    // owner_all gives the restored script the execute bit that posix_spawn needs.
    fs::permissions(executable, fs::perms::owner_all);
  };
  launch(app, settings, system);
  EXPECT_EQ(logMessages(), (std::vector<std::string>{expected[0], "打开了 " + app}));
  EXPECT_EQ(sleeps.size(), 1u);
  EXPECT_EQ(testing::relaunchRecord(folder.path(), "2.0.0"), "arg=--after-update\n");
}

// The plist now names an executable "Gone" that does not exist; the 20 replaced characters are
// exactly "<string>App</string>".
TEST_F(Install, ARelaunchThatFailsDoesNotUndoTheExchange) {
  const std::string plist = fresh + "/Contents/Info.plist";
  std::string text = readText(plist);
  text.replace(text.find("<string>App</string>"), 20, "<string>Gone</string>");
  testing::writeText(plist, text);
  // Signed after the edit, so verification passes and only the relaunch fails.
  signAndNotarise();
  EXPECT_EQ(runHere(quickSystem()), 0);
  EXPECT_EQ(resultDocument()["ok"], true);
  const auto messages = logMessages();
  // The three failed launch attempts are logged, yet the result stays ok and the exit status stays
  // 0.
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.starts_with("打不开 "); }),
            3);
}

// With --allow-older, a 1.0.0 download replaces the installed 2.0.0.
TEST_F(Install, AnOlderVersionOnlyWhenAskedFor) {
  fs::remove_all(fresh);
  testing::makeBundle(fresh, kId, "1.0.0", folder.path());
  signAndNotarise();
  const testing::ProgramRun outcome = run({"--allow-older"}, "1.0.0");
  EXPECT_EQ(outcome.status, 0) << outcome.out;
  EXPECT_EQ(treeDigest(app), treeDigest(fresh));
}

// A process that has already been reaped supplies a pid no leftover's owner still holds.
TEST_F(Install, WhatKilledRunsLeftBesideTheBundleIsRemoved) {
  quorvel::SpawnRequest quick;
  quick.executable = "/bin/true";
  const auto ended = quorvel::spawnProcess(quick);
  ASSERT_TRUE(ended);
  quorvel::waitForExit(*ended);
  const std::string gone = std::to_string(*ended);
  const std::string running = std::to_string(::getpid());
  const std::string apps = folder.path() + "/Apps/";
  // Staging, old and deleting names carrying the ended pid must go. The staging name carrying this
  // test's own live pid stays, and so does a name that matches no pattern.
  for (const std::string& name :
       {".Quorvel-1.1.0-" + gone + ".app", ".Quorvel-old-" + gone + ".app",
        ".Quorvel.app-deleting-" + gone, ".Quorvel-1.1.0-" + running + ".app",
        std::string(".Quorvel-notes.txt")}) {
    // Writing Contents/Info.plist beneath each name makes each one a folder like a real leftover.
    testing::writeText(apps + name + "/Contents/Info.plist", "x");
  }
  signAndNotarise();
  EXPECT_EQ(run().status, 0);
  auto left = appsFolder();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".Quorvel-1.1.0-" + running + ".app",
                                            ".Quorvel-notes.txt", "Quorvel.app"}));
  const auto messages = logMessages();
  // One removal line per leftover removed: the three names carrying the ended pid.
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.starts_with("删掉了上次剩下的 "); }),
            3);
}

// The new version's launcher as a script, signed with the bundle.
void replaceLauncher(const std::string& bundle, const std::string& script) {
  testing::writeText(bundle + "/Contents/MacOS/App", script);
  ::chmod((bundle + "/Contents/MacOS/App").c_str(), 0755);
}

// A new version that does not start is swapped back out, and the old one is relaunched, with code
// didNotStart.
TEST_F(Install, ANewVersionThatDoesNotStartMakesWayForTheOldOne) {
  struct Case {
    const char* name;
    std::string launcher;
    std::string why;
    // In the second case the fake clock advances by each requested sleep, so the 60 s limit passes
    // without real waiting.
    bool testClock;  // the minute passes on a clock of the test's; otherwise in real time
  };
  const std::string pidFile = folder.path() + "/new-launcher.pid";
  const std::vector<Case> cases = {
      {"its launcher fails at once", "#!/bin/sh\nexit 3\n", "它退出了，状态 3", false},
      {"its server never answers", "#!/bin/sh\necho $$ > '" + pidFile + "'\nexec sleep 600\n",
       "60 秒内没有应答", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilt each case so the previous case's launcher and seal do not carry over.
    testing::makeBundle(fresh, kId, "2.1.0", folder.path());
    replaceLauncher(fresh, c.launcher);
    signAndNotarise();
    const auto start = std::chrono::steady_clock::now();
    auto clock = start;
    System system = linuxSystem();
    if (c.testClock) {
      system.now = [&] { return clock; };
      system.sleep = [&](std::chrono::milliseconds duration) { clock += duration; };
    }
    // A free port that nothing answers on, so no ping to it succeeds.
    const auto port = std::to_string(quorvel::testing::freePort());
    EXPECT_EQ(runHere(system, {"--ping-port", port}), 1);
    EXPECT_EQ(treeDigest(app), oldDigest);
    EXPECT_EQ(appsFolder(), std::vector<std::string>{"Quorvel.app"});
    const auto document = resultDocument();
    EXPECT_EQ(document["ok"], false);
    EXPECT_EQ(document["code"], "didNotStart");
    EXPECT_EQ(document["error"], "2.1.0 没有启动：" + c.why);
    EXPECT_EQ(testing::relaunchRecord(folder.path(), "2.0.0"), "arg=--after-update\n");
    EXPECT_EQ(logMessages().back(), "打开了 " + app);
    // Only the never-answering launcher writes the pid file; its process must have been ended, and
    // the fake clock must be past 60 s.
    if (quorvel::pathExists(pidFile)) {
      const auto pid = quorvel::parseDecimal(quorvel::trimWhitespace(readText(pidFile)));
      ASSERT_TRUE(pid);
      EXPECT_FALSE(alive(static_cast<std::int32_t>(*pid))) << "the new launcher was left running";
      EXPECT_GT(clock - start, std::chrono::seconds(60));
      fs::remove(pidFile);
    }
    // Cleared so the next case's relaunch and log checks start empty.
    fs::remove(folder.path() + "/relaunched-2.0.0");
    fs::remove(logFile);
  }
}

TEST_F(Install, TheOldVersionGoesOnceTheNewOneAnswers) {
  // A server that answers one ping as version 2.1.0, then ends.
  const auto port = quorvel::testing::freePort();
  // The launcher runs a script server that answers one request with service quorvel and version
  // 2.1.0, then exits.
  replaceLauncher(fresh, std::string("#!/bin/sh\nexec '") + NODE_EXECUTABLE +
                             "' -e \"require('http').createServer((q, r) => r.end("
                             "JSON.stringify({service: 'quorvel', version: '2.1.0'}), "
                             "() => process.exit(0))).listen(" +
                             std::to_string(port) + ", '127.0.0.1')\"\n");
  signAndNotarise();
  // An answer on the ping port keeps the new version: exit 0, the new tree in place, and an
  // "answered" line in the log.
  EXPECT_EQ(runHere(quickSystem(), {"--ping-port", std::to_string(port)}), 0);
  EXPECT_EQ(treeDigest(app), treeDigest(fresh));
  EXPECT_EQ(appsFolder(), std::vector<std::string>{"Quorvel.app"});
  EXPECT_EQ(resultDocument()["ok"], true);
  const auto messages = logMessages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "新版本应答了"), messages.end());
}

// Waits on a process that never ends; the fake clock shows the installer gives up after a little
// over two minutes with code busy.
TEST_F(Install, ProcessStillRunningAfterTwoMinutesIsBusy) {
  signAndNotarise();
  quorvel::SpawnRequest sleeper;
  sleeper.executable = "/bin/sleep";
  sleeper.arguments = {"600"};
  const auto started = quorvel::spawnProcess(sleeper);
  ASSERT_TRUE(started);
  const pid_t running = *started;
  const auto start = std::chrono::steady_clock::now();
  auto clock = start;
  System system = linuxSystem();
  system.now = [&] { return clock; };
  system.sleep = [&](std::chrono::milliseconds duration) { clock += duration; };
  // "abc" is not a pid and is dropped: the final log lists only the sleeper and pid 1.
  const int status =
      runHere(system, {"--wait", "abc", "--wait", std::to_string(running), "--wait", "1"});
  ::kill(running, SIGKILL);
  quorvel::waitForExit(running);
  EXPECT_EQ(status, 1);
  EXPECT_GT(clock - start, std::chrono::seconds(120));
  // The fake clock lands just past 120 s and under 120.4 s, so the last sleep overshoots the limit
  // by less than 400 ms.
  EXPECT_LT(clock - start, std::chrono::milliseconds(120400));
  EXPECT_EQ(treeDigest(app), oldDigest);
  EXPECT_EQ(appsFolder(), std::vector<std::string>{"Quorvel.app"});
  const auto document = resultDocument();
  EXPECT_EQ(document.size(), 6u);
  EXPECT_EQ(document["code"], "busy");
  EXPECT_EQ(document["error"], "still running");
  EXPECT_EQ(logMessages().back(),
            "等了两分钟还没退出：[" + std::to_string(running) + ", 1]，不换了");
}

}  // namespace
}  // namespace bundleswap
