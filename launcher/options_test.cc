/*
 * Checks parseOptions against a table of command lines. Also checks the bounds and message of
 * checkPort, and each path makePaths derives with and without a support argument.
 */
#include "launcher/options.h"

#include <gtest/gtest.h>

namespace quorvel::launcher {
namespace {

using Args = std::vector<std::string>;

TEST(ParseOptions, FollowsTheCommandLineRules) {
  struct Case {
    const char* name;
    Args arguments;
    std::int64_t port;
    std::optional<std::string> dataArg;
    bool mayOpenBrowser;
    bool afterUpdate;
    Args launchArgs;
  };
  // Each case lists the expected port, dataArg, mayOpenBrowser, afterUpdate and launchArgs. help
  // and version are checked after the loop.
  const Case cases[] = {
      {"defaults", {}, 5177, {}, true, false, {}},
      {"port", {"--port", "6000"}, 6000, {}, true, false, {"--port", "6000"}},
      {"port with plus is passed on as typed",
       {"--port", "+6000"},
       6000,
       {},
       true,
       false,
       {"--port", "+6000"}},
      {"unparsable port is consumed",
       {"--port", "abc", "--no-browser"},
       5177,
       {},
       false,
       false,
       {"--no-browser"}},
      {"option as port value", {"--port", "--no-browser"}, 5177, {}, true, false, {}},
      {"empty port", {"--port", ""}, 5177, {}, true, false, {}},
      {"port beyond 64 bits", {"--port", "9223372036854775808"}, 5177, {}, true, false, {}},
      {"negative port parses", {"--port", "-1"}, -1, {}, true, false, {"--port", "-1"}},
      {"data last", {"--data"}, 5177, {}, true, false, {}},
      {"data repeated",
       {"--data", "/a", "--data", "/b"},
       5177,
       "/b",
       true,
       false,
       {"--data", "/a", "--data", "/b"}},
      {"after update is not passed on",
       {"--after-update", "--no-browser"},
       5177,
       {},
       false,
       true,
       {"--no-browser"}},
      {"help and version are flags", {"--help", "--version"}, 5177, {}, true, false, {}},
      {"unknown arguments ignored", {"-psn_0_1234", "--Port", "7", "x"}, 5177, {}, true, false, {}},
  };
  // SCOPED_TRACE attaches the case name to any expectation that fails in this iteration.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Options options = parseOptions(c.arguments);
    EXPECT_EQ(options.port, c.port);
    EXPECT_EQ(options.dataArg, c.dataArg);
    EXPECT_EQ(options.mayOpenBrowser, c.mayOpenBrowser);
    EXPECT_EQ(options.afterUpdate, c.afterUpdate);
    EXPECT_EQ(options.launchArgs, c.launchArgs);
  }
  // help is set even when another option comes first, since parsing never stops at a flag.
  EXPECT_TRUE(parseOptions({"--no-browser", "--help"}).help);
  EXPECT_TRUE(parseOptions({"--version"}).version);
  // Here "--help" is consumed as the value of --data.
  EXPECT_FALSE(parseOptions({"--data", "--help"}).help) << "a value is not an option";
}

TEST(CheckPort, RefusesWhatIsNotATcpPort) {
  EXPECT_TRUE(checkPort(1));
  EXPECT_TRUE(checkPort(65535));
  // The refusal names the rejected number and the default port.
  EXPECT_EQ(checkPort(70000).error().message(),
            "--port 70000: not a TCP port; use a number from 1 to 65535 (the default is 5177).");
  // Zero and negatives fail too, and -1 is what parseOptions lets through for "--port -1".
  EXPECT_FALSE(checkPort(0));
  EXPECT_FALSE(checkPort(-1));
}

TEST(MakePaths, SupportFolderAndItsFiles) {
  Options options;
  // The trailing slash shows that the given folder is kept as typed.
  options.supportArg = "/tmp/s/";
  const Paths given = makePaths("/opt/Quorvel.app", options, "/home/u/.local/share");
  EXPECT_EQ(given.support, "/tmp/s/");
  EXPECT_EQ(given.locationFile, "/tmp/s/data-location");
  EXPECT_EQ(given.defaultData, "/tmp/s/Data");
  EXPECT_EQ(given.contents, "/opt/Quorvel.app/Contents");
  EXPECT_EQ(given.resources, "/opt/Quorvel.app/Contents/Resources");
  // Without supportArg, the support folder is Quorvel inside the user data folder.
  const Paths standard = makePaths("/opt/Quorvel.app", Options{}, "/home/u/.local/share");
  EXPECT_EQ(standard.support, "/home/u/.local/share/Quorvel");
}

}  // namespace
}  // namespace quorvel::launcher
