/*
 * Helpers shared by the installer tests: building bundles, running the signing tool and reading
 * what a relaunched bundle recorded. testCa makes a certificate authority once per process,
 * makeBundle copies its roots into each bundle as pinned trust, and the signing helpers use its
 * keys. Helpers that assert use gtest's fatal assertions, which return only from the helper, so
 * the calling test is marked failed but keeps running.
 */
#include "bundleswap/tests/test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <variant>

#include "bundleswap/seal.h"
#include "common/files.h"
#include "common/text.h"

namespace bundleswap::testing {

// Function-local statics run the CA script once, on first use. If it throws, the next call tries
// again, and the folder lives until the process ends.
const std::string& testCa() {
  static TempDir folder;
  static const bool made = [] {
    const ProgramRun made = runProgram("/bin/bash", {TEST_CA_SCRIPT, folder.path()});
    if (made.status != 0) throw std::runtime_error("make-test-ca.sh failed: " + made.out);
    return true;
  }();
  (void)made;
  return folder.path();
}

// Parent folders are created first, so a test can write a deep path in one call.
void writeText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_TRUE(quorvel::writeFile(path, text)) << path;
}

// A missing or unreadable file reads as empty text, the same as an empty file.
std::string readText(const std::string& path) { return quorvel::readFile(path).value_or(""); }

void makeBundle(const std::string& path, const std::string& identifier, const std::string& version,
                const std::string& recordDir) {
  const std::string contents = path + "/Contents";
  writeText(contents + "/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<plist version=\"1.0\">\n<dict>\n"
            "\t<key>CFBundleIdentifier</key>\n\t<string>" +
                identifier +
                "</string>\n"
                "\t<key>CFBundleExecutable</key>\n\t<string>App</string>\n"
                "\t<key>QuorvelTeamIdentifier</key>\n\t<string>TEAMA12345</string>\n"
                "\t<key>CFBundleShortVersionString</key>\n\t<string>" +
                version +
                "</string>\n"
                "</dict>\n</plist>\n");
  // The App script writes its whole sorted environment to record.env first. It then writes its
  // arguments and QUORVEL_ variables to record.tmp and renames that to record, so the record only
  // appears complete, and only after the .env file.
  const std::string record = recordDir + "/relaunched-" + version;
  writeText(
      contents + "/MacOS/App",
      "#!/bin/sh\n"
      "env | sort > '" +
          record +
          ".env'\n"
          "{ for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done; env | grep '^QUORVEL_' | sort; }"
          " > '" +
          record + ".tmp' && mv '" + record + ".tmp' '" + record + "'\n");
  ::chmod((contents + "/MacOS/App").c_str(), 0755);
  writeText(contents + "/Resources/data.txt", "data of " + version + "\n");
  writeText(contents + "/Resources/nested/more.txt", std::string(10000, 'x'));
  ::symlink("data.txt", (contents + "/Resources/data-link").c_str());
  writeText(contents + "/Resources/trust/publisher-roots.pem", readText(testCa() + "/root.pem"));
  writeText(contents + "/Resources/trust/notary-roots.pem",
            readText(testCa() + "/notary-root.pem"));
  writeText(contents + "/Resources/quorvel.desktop",
            "[Desktop Entry]\nType=Application\nName=Test\n"
            "Exec=\"/build/place/App.app/Contents/MacOS/App\" %U\n");
}

namespace {

void signTool(const std::vector<std::string>& arguments) {
  const ProgramRun outcome = runProgram(BUNDLESIGN_PATH, arguments);
  ASSERT_EQ(outcome.status, 0) << outcome.out;
}

}  // namespace

void sealAdhoc(const std::string& bundle) { signTool({"seal", bundle}); }

void signAs(const std::string& bundle, const std::string& who) {
  const std::string& ca = testCa();
  // Only rogue uses the rogue intermediate; every other certificate is chained through the normal
  // intermediate.
  const std::string chain =
      who == "rogue" ? ca + "/rogue-intermediate.pem" : ca + "/intermediate.pem";
  signTool({"sign", "--key", ca + "/" + who + ".key", "--cert", ca + "/" + who + ".pem", "--chain",
            chain, bundle});
}

void notarise(const std::string& bundle) {
  const std::string& ca = testCa();
  signTool({"notarize", "--key", ca + "/notary.key", "--cert", ca + "/notary.pem", bundle});
}

bool waitForFile(const std::string& path) {
  // Polls every 10 ms for up to 20 seconds and returns false if the file never appears.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < limit) {
    if (quorvel::pathExists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string treeDigest(const std::string& bundle) {
  auto listed = listBundle(bundle);
  if (!listed) return "unlistable: " + listed.error().message();
  // The listing rendered as a seal document with an empty identifier, followed by each signature
  // file's contents. Absent files add empty text, so two digests compare whole trees.
  std::string digest = sealDocument("", *listed);
  for (const char* file : {kSealFile, kSignatureFile, kTicketFile}) {
    digest += std::string("\n") + file + ":" + readText(bundle + "/" + file);
  }
  return digest;
}

std::string relaunchRecord(const std::string& recordDir, const std::string& version) {
  const std::string path = recordDir + "/relaunched-" + version;
  if (!waitForFile(path)) return "(not relaunched)";
  return readText(path);
}

std::vector<std::string> relaunchEnvironment(const std::string& recordDir,
                                             const std::string& version) {
  // The record is renamed into place after the .env file is written, so once the record exists the
  // environment file is complete.
  if (relaunchRecord(recordDir, version) == "(not relaunched)") return {};
  return quorvel::split(readText(recordDir + "/relaunched-" + version + ".env"), '\n', false);
}

}  // namespace bundleswap::testing
