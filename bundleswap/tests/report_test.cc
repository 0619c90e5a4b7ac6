/*
 * Tests the installer's reporting. resultJson renders an outcome as compact JSON with sorted keys
 * and a UTC timestamp, writeResult stores that document at a path, and logLine appends timestamped
 * lines to a log file.
 */
#include "bundleswap/report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "bundleswap/tests/test_support.h"
#include "common/text.h"

namespace bundleswap {
namespace {

TEST(ResultJson, FailureHasSixKeysAndSuccessFour) {
  const auto at = std::chrono::system_clock::from_time_t(1740816930);  // 2025-03-01T08:15:30Z
  // A failure carries code and error. A success drops them even when they are set, which leaves
  // at, from, ok and to.
  EXPECT_EQ(
      resultJson({false, "2.0.0", "2.1.0", "busy", "still running"}, at),
      R"({"at":"2025-03-01T08:15:30Z","code":"busy","error":"still running","from":"2.0.0","ok":false,"to":"2.1.0"})");
  EXPECT_EQ(resultJson({true, "", "2.1.0", "ignored", "ignored"}, at),
            R"({"at":"2025-03-01T08:15:30Z","from":"","ok":true,"to":"2.1.0"})");
}

TEST(WriteResult, ReplacesTheFileAndSkipsAnEmptyPath) {
  testing::TempDir folder;
  const std::string path = folder.path() + "/result.json";
  // The old contents are longer than the new document, so any leftover bytes after it would make
  // the parse below fail.
  testing::writeText(path, "old contents that are longer than the new ones, much longer");
  writeResult(path, {true, "1", "2", {}, {}});
  const auto document = nlohmann::json::parse(testing::readText(path));
  EXPECT_EQ(document["ok"], true);
  EXPECT_EQ(document.size(), 4u);
  // Neither an empty path nor a path inside a missing folder creates anything, so the folder still
  // holds only result.json.
  writeResult("", {true, "1", "2", {}, {}});
  writeResult(folder.path() + "/missing/result.json", {true, "1", "2", {}, {}});
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

TEST(LogLine, CreatesThenAppendsStampedLines) {
  testing::TempDir folder;
  const std::string path = folder.path() + "/install.log";
  // The first call creates the file and the second appends to it, giving two lines, each prefixed
  // with a UTC stamp and a space.
  logLine(path, "换好了");
  logLine(path, "打开了 /A/Q.app");
  logLine(folder.path() + "/missing/install.log", "still goes to standard error");
  const auto lines = quorvel::split(testing::readText(path), '\n', false);
  ASSERT_EQ(lines.size(), 2u);
  const std::regex stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (.*)$)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0], match, stamped));
  EXPECT_EQ(match[1], "换好了");
  ASSERT_TRUE(std::regex_match(lines[1], match, stamped));
  EXPECT_EQ(match[1], "打开了 /A/Q.app");
}

}  // namespace
}  // namespace bundleswap
