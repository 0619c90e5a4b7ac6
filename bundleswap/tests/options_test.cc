/*
 * Tests the installer's command-line parsing, its validation and its naming helpers, then runs the
 * built program itself. parseArguments turns an argument list into Settings, and settingsValid
 * judges those Settings. placesFor derives the paths a swap uses beside the target,
 * compareVersions orders dotted versions, and leftoverOwner recovers a process number from the
 * names those paths leave behind. Most cases start from kComplete, the smallest list that passes
 * validation, and add to it through with(), which appends extra arguments so that later options
 * are read after the complete ones.
 */
#include "bundleswap/options.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "bundleswap/tests/test_support.h"

namespace bundleswap {
namespace {

using Arguments = std::vector<std::string>;

// Every option that settingsValid needs, each with a value that passes; the table below expects
// this list to be valid on its own.
const Arguments kComplete = {"--app",     "/A/Q.app",  "--new",       "/D/Q.app",
                             "--version", "2.1.0",     "--bundle-id", "org.quorvel.Quorvel",
                             "--team",    "ABCDE12345"};

// Appends after kComplete, so an extra option of the same name is read later and, for a
// single-value option, replaces the complete one.
Arguments with(Arguments extra) {
  Arguments all = kComplete;
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

TEST(ParseArguments, ReadsOptionsLeftToRight) {
  // Each --wait value must be a positive number that fits in 32 bits. abc, 0, -1 and 2147483648
  // (one past the largest int32) are dropped, and +44 is read as 44. Of the relaunch environment
  // entries, HOME=/x and the entry without an equals sign are dropped.
  const Settings settings = parseArguments(with({"--wait",         "812",
                                                 "--wait",         "abc",
                                                 "--wait",         "0",
                                                 "--wait",         "-1",
                                                 "--wait",         "2147483648",
                                                 "--wait",         "+44",
                                                 "--relaunch-arg", "--port",
                                                 "--relaunch-arg", "5177",
                                                 "--relaunch-env", "QUORVEL_DATA=/d",
                                                 "--relaunch-env", "HOME=/x",
                                                 "--relaunch-env", "QUORVEL_NOVALUE",
                                                 "--result",       "/r.json",
                                                 "--log",          "/l.log",
                                                 "--cleanup",      "/c.zip",
                                                 "--unknown",      "--test",
                                                 "--app",          "/B/Q.app"}));
  // The second --app wins. The unknown option is skipped without consuming the next token, so
  // --test still sets wantTest.
  EXPECT_EQ(settings.appPath, "/B/Q.app");
  EXPECT_EQ(settings.newPath, "/D/Q.app");
  EXPECT_EQ(settings.expectedVersion, "2.1.0");
  EXPECT_EQ(settings.bundleId, "org.quorvel.Quorvel");
  EXPECT_EQ(settings.teamId, "ABCDE12345");
  EXPECT_EQ(settings.waitPids, (std::vector<std::int32_t>{812, 44}));
  EXPECT_EQ(settings.relaunchArgs, (Arguments{"--port", "5177"}));
  EXPECT_EQ(settings.relaunchEnv, (Arguments{"QUORVEL_DATA=/d"}));
  EXPECT_EQ(settings.resultPath, "/r.json");
  EXPECT_EQ(settings.logPath, "/l.log");
  EXPECT_EQ(settings.cleanupPath, "/c.zip");
  EXPECT_TRUE(settings.wantTest);
}

TEST(ParseArguments, ValueOptionTakesWhateverFollows) {
  // A value option consumes the next token even when it looks like an option. --app takes --new as
  // its path, so newPath stays empty, and --team at the end has nothing to take and leaves teamId
  // empty.
  const Settings settings = parseArguments({"--app", "--new", "--team"});
  EXPECT_EQ(settings.appPath, "--new");
  EXPECT_EQ(settings.teamId, "");
  EXPECT_EQ(settings.newPath, "");
  // A trailing value option with nothing after it adds nothing to a list.
  EXPECT_TRUE(parseArguments({"--wait"}).waitPids.empty());
  EXPECT_TRUE(parseArguments({"--relaunch-arg"}).relaunchArgs.empty());
}

TEST(SettingsValid, Table) {
  struct Case {
    const char* name;
    Arguments arguments;
    bool valid;
  };
  // A team must have exactly ten characters, with no lower case (nine and eleven both fail).
  // Bundle ids refuse slashes, blanks and quotes. Versions refuse emptiness, slashes, . and ..,
  // but accept spaces and parentheses. A trailing --version with no value is read after the
  // complete one and makes the set invalid.
  const std::vector<Case> cases = {
      {"complete", kComplete, true},
      {"no arguments", {}, false},
      {"team with lower case", with({"--team", "ABCDe12345"}), false},
      {"team of nine", with({"--team", "ABCDE1234"}), false},
      {"team of eleven", with({"--team", "ABCDE123456"}), false},
      {"bundle id with slash", with({"--bundle-id", "org/quorvel"}), false},
      {"bundle id with blank", with({"--bundle-id", "org quorvel"}), false},
      {"bundle id with quote", with({"--bundle-id", "org\"quorvel"}), false},
      {"empty app", with({"--app", ""}), false},
      {"empty new", with({"--new", ""}), false},
      {"empty version", with({"--version", ""}), false},
      {"version with slash", with({"--version", "../../x"}), false},
      {"version dot", with({"--version", "."}), false},
      {"version dot dot", with({"--version", ".."}), false},
      {"odd but harmless version", with({"--version", "2.1.0 beta (3)"}), true},
      {"missing value at the end", with({"--version"}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(settingsValid(parseArguments(c.arguments)), c.valid);
  }
}

TEST(PlacesFor, NamesStagingAndAsideBesideTheTarget) {
  // A relative target is resolved against the given home and normalised: . and .. are removed and
  // the trailing slash is dropped. Staging becomes .<name>-<version>-<pid>.app and the aside copy
  // .<name>-old-<pid>.app, both in the target's parent; for example 2.1.0 and 4242 give
  // .Quorvel-2.1.0-4242.app.
  const Places places = placesFor("Apps/./x/../Quorvel.app/", "2.1.0", 4242, "/home/u");
  EXPECT_EQ(places.target, "/home/u/Apps/Quorvel.app");
  EXPECT_EQ(places.parent, "/home/u/Apps");
  EXPECT_EQ(places.staging, "/home/u/Apps/.Quorvel-2.1.0-4242.app");
  EXPECT_EQ(places.aside, "/home/u/Apps/.Quorvel-old-4242.app");
  // At the root the parent is /, and the staging path gets no doubled slash.
  EXPECT_EQ(placesFor("/Quorvel.app", "1", 7, "/").staging, "/.Quorvel-1-7.app");
}

TEST(CompareVersions, DottedNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // Components compare as numbers, so 1.10 is above 1.9 and 10 is above 9.9. Missing components
  // count as zero, so 1.0 equals 1.0.0 and 1.2.1 is above 1.2. A -beta suffix is ignored.
  for (const Case& c : {Case{"1.10", "1.9", 1}, Case{"1.0", "1.0.0", 0}, Case{"2.0.0", "1.99.9", 1},
                        Case{"1.0.0", "2.0.0", -1}, Case{"1.2.1", "1.2", 1},
                        Case{"1.2-beta", "1.2", 0}, Case{"10", "9.9", 1}}) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(compareVersions(c.a, c.b), c.expected);
  }
  // --allow-older is a flag with no value, and it is off unless given.
  EXPECT_TRUE(parseArguments(with({"--allow-older"})).allowOlder);
  EXPECT_FALSE(parseArguments(kComplete).allowOlder);
}

TEST(LeftoverOwner, OnlyNamesThatRunsLeaveBesideTheBundle) {
  const std::string target = "/Apps/Quorvel.app";
  // An owned name starts with a dot and the bundle's stem, carries a non-empty version, then a
  // positive pid, and ends in .app. The pid is the last dash-separated part, so rc-1-77 yields 77.
  // The -deleting- form follows the full bundle name instead. An empty or non-numeric pid, pid 0,
  // another stem, another extension or a missing leading dot gives no owner.
  const std::vector<std::pair<std::string, std::optional<std::int32_t>>> cases = {
      {".Quorvel-1.1.0-4242.app", 4242},
      {".Quorvel-1.1.0-rc-1-77.app", 77},
      {".Quorvel-old-4242.app", 4242},
      {".Quorvel.app-deleting-99", 99},
      {"Quorvel.app", std::nullopt},
      {".Quorvel--4242.app", std::nullopt},
      {".Quorvel-1.1.0-.app", std::nullopt},
      {".Quorvel-1.1.0-12x.app", std::nullopt},
      {".Quorvel.app-deleting-", std::nullopt},
      {".Quorvel.app-deleting-0", std::nullopt},
      {".Other-1.1.0-4242.app", std::nullopt},
      {".Quorvel-1.1.0-4242.zip", std::nullopt},
      {"Quorvel-1.1.0-4242.app", std::nullopt},
  };
  for (const auto& [name, owner] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(leftoverOwner(target, name), owner);
  }
}

TEST(Installer, BadArgumentsListTheCommandLine) {
  testing::TempDir folder;
  const std::string result = folder.path() + "/result.json";
  // Runs the built program with an invalid team and a result path. It expects status 2, the whole
  // argument vector (program path first) echoed as a quoted list at the end of the output, and no
  // result file.
  const testing::ProgramRun outcome = testing::runProgram(
      BUNDLESWAP_PATH, {"--app", "/A/Q.app", "--team", "lower12345", "--result", result});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_TRUE(outcome.out.ends_with(std::string(" 参数不全：[\"") + BUNDLESWAP_PATH +
                                    "\", \"--app\", \"/A/Q.app\", \"--team\", "
                                    "\"lower12345\", \"--result\", \"" +
                                    result + "\"]\n"))
      << outcome.out;
  EXPECT_FALSE(std::filesystem::exists(result));
  // With no arguments, the echoed list holds only the program path.
  const testing::ProgramRun bare = testing::runProgram(BUNDLESWAP_PATH, {});
  EXPECT_EQ(bare.status, 2);
  EXPECT_TRUE(bare.out.ends_with(std::string("参数不全：[\"") + BUNDLESWAP_PATH + "\"]\n"));
}

TEST(Installer, InspectPrintsWhatTheInfoPlistSays) {
  testing::TempDir folder;
  const std::string bundle = folder.path() + "/Q.app";
  // A minimal Info.plist holding just an identifier and a short version.
  testing::writeText(bundle + "/Contents/Info.plist", R"(<?xml version="1.0"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>org.quorvel.Quorvel</string>
<key>CFBundleShortVersionString</key><string>2.1.0</string>
</dict></plist>
)");
  const testing::ProgramRun facts = testing::runProgram(BUNDLESWAP_PATH, {"--inspect", bundle});
  EXPECT_EQ(facts.status, 0);
  // Keys appear in sorted order, and fields the plist lacks are printed as empty strings.
  EXPECT_EQ(facts.out,
            R"({"feed":"","identifier":"org.quorvel.Quorvel","team":"","version":"2.1.0"})"
            "\n");
  // A bundle folder that does not exist fails with status 1.
  const testing::ProgramRun none =
      testing::runProgram(BUNDLESWAP_PATH, {"--inspect", folder.path() + "/None.app"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.out.find("has no Info.plist naming its identifier"), std::string::npos);
}

}  // namespace
}  // namespace bundleswap
