// The launcher's decisions against real child processes: bundles whose bin/node is a script
// or a stand-in server, driven through a test desktop that answers the alerts.
#include "launcher/launcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/files.h"
#include "common/text.h"
#include "launcher/test_support.h"

namespace quorvel::launcher {
namespace {

using namespace std::chrono_literals;
using testing::makeBundle;
using testing::TempDir;
using testing::TestDesktop;

// The path of the script that plays the server, under the test data folder.
const std::string kFakeServer = std::string(LAUNCHER_TESTDATA) + "/fake_server.js";

// A bin/node body that runs the stand-in server with the given FAKE_ settings.
std::string fakeServer(const std::string& settings) {
  // The settings come before exec as shell assignments, so they are set for the exec'd process,
  // and "$@" passes on the launcher's arguments.
  return settings + " exec " NODE_EXECUTABLE " " + kFakeServer + " \"$@\"";
}

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own port, so an earlier test's server cannot answer for it.
    settings.options.port = testing::freePort();
    settings.options.supportArg = support;
    settings.options.launchArgs = {"--support", support};
    // With supportArg set, the data folder lands under support, where dataDir() looks for it.
    settings.paths = makePaths(bundle, settings.options, "/nonexistent");
    settings.version = "1.2.3";
    // NODE_OPTIONS must not reach the child, KEEP must, PATH is replaced, and FAKE_LOG tells the
    // fake server where to record the requests and signals it gets.
    settings.environment = {"HOME=/root", "NODE_OPTIONS=--inspect", "KEEP=kept",
                            "PATH=/usr/local/bin:/usr/bin", "FAKE_LOG=" + requests};
    // Short pauses keep the waits in these tests brief.
    settings.timing.launchDelay = 0.05;
    settings.timing.probePause = 0.1;
  }

  void TearDown() override {
    // Signals a server that is still running and waits up to five seconds for it to end, so that
    // no child outlives the test.
    if (launcher && launcher->server) {
      launcher->server->terminate();
      for (int i = 0; i < 50 && launcher->server->isRunning(); ++i)
        std::this_thread::sleep_for(100ms);
    }
  }

  void launch() {
    launcher = std::make_unique<Launcher>(desktop, settings);
    launcher->didFinishLaunching();
  }

  // Runs the loop until the launcher's own server answers as ours.
  void runUntilServing() {
    // Fails the test if, after 20 seconds, no server of ours answers.
    desktop->runUntil(
        [&] { return launcher->server && serviceAlive(settings.options.port) == Alive::yes; }, 20s);
    ASSERT_TRUE(launcher->server);
  }

  // A stand-in server on the port that this launcher did not start, once it answers.
  std::shared_ptr<WatchedProcess> startOtherServer(const std::string& setting, Alive answers) {
    SpawnRequest other;
    other.executable = NODE_EXECUTABLE;
    other.arguments = {kFakeServer};
    other.environment =
        std::vector<std::string>{"PORT=" + std::to_string(settings.options.port), setting};
    auto running = WatchedProcess::start(other, nullptr);
    EXPECT_TRUE(running) << running.error().message();
    if (!running) return nullptr;
    // Polls for up to ten seconds (200 times 50 ms) until the probe sees the expected kind of
    // answer.
    for (int i = 0; i < 200 && serviceAlive(settings.options.port) != answers; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    return *running;
  }

  std::string recordedRequests() { return readFile(requests).value_or(""); }
  std::string dataDir() { return joinPath(support, "Data"); }
  std::string logPath() { return joinPath(dataDir(), "server.log"); }

  TempDir temp;
  const std::string bundle = temp.path() + "/Quorvel.app";
  const std::string support = temp.path() + "/support";
  const std::string requests = temp.path() + "/requests.txt";
  std::shared_ptr<TestDesktop> desktop = std::make_shared<TestDesktop>();
  Settings settings;
  std::unique_ptr<Launcher> launcher;
};

TEST_F(LauncherTest, StartsTheServerWithItsEnvironmentArgumentAndLog) {
  // The script records its arguments, working directory and environment in the data folder, prints
  // one line to the log and exits with success, which ends the launcher with status 0.
  makeBundle(bundle,
             "{ printf 'ARG=%s\\n' \"$*\"; printf 'CWD=%s\\n' \"$PWD\"; env; } "
             "> \"$QUORVEL_DATA/child.txt\"; echo 'server says hi'; exit 0");
  launch();
  ASSERT_EQ(desktop->runFor(20s), 0);

  const std::string resources = bundle + "/Contents/Resources";
  const auto child = split(readFile(dataDir() + "/child.txt").value_or(""), '\n', false);
  const auto has = [&](const std::string& line) {
    return std::find(child.begin(), child.end(), line) != child.end();
  };
  EXPECT_TRUE(has("ARG=" + resources + "/app/server/index.js"));
  EXPECT_TRUE(has("CWD=" + resources + "/app"));
  EXPECT_TRUE(
      has("PATH=" + resources + "/bin:" + resources + "/yt-dlp:/usr/bin:/bin:/usr/sbin:/sbin"));
  EXPECT_TRUE(has("QUORVEL_BUNDLE=" + bundle + "/Contents"));
  EXPECT_TRUE(has("QUORVEL_SUPPORT=" + support));
  EXPECT_TRUE(has("QUORVEL_DATA=" + dataDir()));
  EXPECT_TRUE(has("QUORVEL_VERSION=1.2.3"));
  EXPECT_TRUE(has("QUORVEL_LAUNCH_ARGS=[\"--support\",\"" + support + "\"]"));
  EXPECT_TRUE(has("PORT=" + std::to_string(settings.options.port)));
  EXPECT_TRUE(has("KEEP=kept"));
  // rfind with a start position of 0 checks for a prefix: no line may begin with NODE_OPTIONS=.
  for (const std::string& line : child) EXPECT_NE(line.rfind("NODE_OPTIONS=", 0), 0u) << line;

  const std::string log = readFile(logPath()).value_or("");
  // The log begins with a header line that starts with a newline and "===== ".
  EXPECT_EQ(log.rfind("\n===== ", 0), 0u) << log;
  // The header names the version, and the server's own output follows right after it.
  EXPECT_NE(log.find(" Quorvel 1.2.3 启动 =====\nserver says hi\n"), std::string::npos) << log;
  EXPECT_TRUE(desktop->alerts.empty());
}

struct ExitCase {
  const char* name;
  const char* script;
  bool explained;
  // Each start writes one header, so the count of headers is the number of starts.
  size_t headers;  // log headers written: one per start
};

class ServerExitTest : public LauncherTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ServerExitTest, DecidesBetweenRestartAlertAndQuit) {
  const ExitCase& c = GetParam();
  // With a one-second limit, scripts that sleep 1.5 seconds count as failing late, and those that
  // exit at once as failing quickly.
  settings.timing.quickFailure = 1.0;
  makeBundle(bundle, c.script);
  launch();
  ASSERT_EQ(desktop->runFor(20s), 0);
  ASSERT_EQ(desktop->alerts.size(), c.explained ? 1u : 0u);
  const std::string log = readFile(logPath()).value_or("");
  size_t headers = 0;
  // Counts each header in the log by its opening text.
  for (size_t at = log.find("===== 20"); at != std::string::npos;
       at = log.find("===== 20", at + 1)) {
    ++headers;
  }
  EXPECT_EQ(headers, c.headers) << log;
  if (c.explained) {
    EXPECT_EQ(desktop->alerts[0].message, "Quorvel couldn't start");
    EXPECT_TRUE(desktop->alerts[0].buttons.empty());
  }
}

// A killed server counts as a failure, and the quit status 76 ends everything without an alert.
// The two crashes-late-then cases differ only in the second run, which exits at once: with status
// 0 nothing is shown, with 1 it is explained. Restart status 75 starts the server again at once.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ServerExitTest,
    ::testing::Values(ExitCase{"failsQuickly", "echo one; exit 1", true, 1},
                      ExitCase{"killedQuickly", "kill -KILL $$", true, 1},
                      ExitCase{"endsQuicklyWithZero", "exit 0", false, 1},
                      ExitCase{"asksToQuit", "exit 76", false, 1},
                      ExitCase{"endsLateWithZero", "sleep 1.5; exit 0", false, 1},
                      // Started again three times, one second apart; the fourth failure is
                      // explained.
                      ExitCase{"keepsFailingLate", "sleep 1.5; exit 1", true, 4},
                      ExitCase{"crashesLateOnce",
                               "if [ ! -e \"$QUORVEL_DATA/once\" ]; then touch "
                               "\"$QUORVEL_DATA/once\"; sleep 1.5; kill -KILL $$; fi; exit 0",
                               false, 2},
                      ExitCase{"crashesLateThenFailsAtOnce",
                               "if [ ! -e \"$QUORVEL_DATA/once\" ]; then touch "
                               "\"$QUORVEL_DATA/once\"; sleep 1.5; kill -KILL $$; fi; exit 1",
                               true, 2},
                      ExitCase{
                          "asksForRestart",
                          "if [ ! -e \"$QUORVEL_DATA/once\" ]; then touch \"$QUORVEL_DATA/once\"; "
                          "echo first; exit 75; fi; echo second; exit 0",
                          false, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LauncherTest, FailureAlertShowsTheLastSixLogLinesAndTheLogPath) {
  // The output has nine lines, two of them blank.
  makeBundle(bundle, "printf 'l1\\nl2\\n\\nl3\\nl4\\nl5\\n\\nl6\\nl7\\n'; exit 1");
  launch();
  ASSERT_EQ(desktop->runFor(20s), 0);
  ASSERT_EQ(desktop->alerts.size(), 1u);
  // The blank lines are not counted, so the last six are l2 to l7, followed by a blank line and
  // the log path.
  EXPECT_EQ(desktop->alerts[0].informative, "l2\nl3\nl4\nl5\nl6\nl7\n\nFull log: " + logPath());
}

TEST_F(LauncherTest, LaunchFailureShowsTheReasonAndQuits) {
  makeBundle(bundle, "exit 0");
  // Without bin/node the spawn fails, and the error of the failed spawn becomes the alert's
  // detail.
  std::filesystem::remove(bundle + "/Contents/Resources/bin/node");
  launch();
  ASSERT_EQ(desktop->runFor(20s), 0);
  ASSERT_EQ(desktop->alerts.size(), 1u);
  EXPECT_EQ(desktop->alerts[0].informative,
            "execve: No such file or directory\n\nFull log: " + logPath());
  EXPECT_FALSE(launcher->server);
}

TEST_F(LauncherTest, QuitChoiceInTheDataFolderAlertStartsNoServer) {
  std::filesystem::create_directories(support);
  // data-location names a folder that does not exist, which leads to the retry, default, quit
  // alert.
  ASSERT_TRUE(writeFile(support + "/data-location", temp.path() + "/Missing\n"));
  makeBundle(bundle, "touch \"$QUORVEL_DATA/started\"; sleep 30");
  // Answer 2 picks quit, so dataFolderStep returns nothing and no server starts.
  desktop->answers = {2};
  launch();
  ASSERT_EQ(desktop->runFor(20s), 0);
  ASSERT_EQ(desktop->alerts.size(), 1u);
  EXPECT_EQ(desktop->alerts[0].informative,
            "The data folder can't be found:\n" + temp.path() + "/Missing");
  EXPECT_EQ(desktop->alerts[0].buttons,
            (std::vector<std::string>{"Try Again", "Use the Default Location (New, Empty)",
                                      "Quit Quorvel"}));
  EXPECT_FALSE(launcher->server);
  // Choosing quit must not create the missing folder.
  EXPECT_FALSE(pathExists(temp.path() + "/Missing"));
}

TEST_F(LauncherTest, OpensThePageOnceTheServerAnswersAndQuitsThroughIt) {
  // The fake server ends 500 ms after the quit request, well within the five seconds of quit
  // checks, so it is never signalled.
  makeBundle(bundle, fakeServer("FAKE_QUIT_DELAY_MS=500"));
  launch();
  desktop->runUntil([&] { return desktop->openedCount() > 0; }, 20s);
  ASSERT_EQ(desktop->openedUrls,
            std::vector<std::string>{"http://localhost:" + std::to_string(settings.options.port)});

  launcher->terminate();
  ASSERT_EQ(desktop->runFor(20s), 0);
  // The first quit request goes without force, since no recording is live.
  EXPECT_NE(recordedRequests().find("POST /api/quit {}\n"), std::string::npos);
  EXPECT_EQ(recordedRequests().find("SIGTERM"), std::string::npos) << recordedRequests();
  EXPECT_EQ(desktop->openedCount(), 1u);
}

TEST_F(LauncherTest, NoBrowserOpensNothingUntilTheMenuAsks) {
  settings.options.mayOpenBrowser = false;
  makeBundle(bundle, fakeServer(""));
  launch();
  runUntilServing();
  // Gives the delayed first request time to run; with mayOpenBrowser off it must open nothing.
  desktop->runFor(500ms);
  EXPECT_EQ(desktop->openedCount(), 0u);
  // The menu's open action goes through ensure(true), which opens the page once the server
  // answers.
  desktop->menu.onOpen();
  desktop->runUntil([&] { return desktop->openedCount() > 0; }, 10s);
  EXPECT_EQ(desktop->openedCount(), 1u);
  EXPECT_EQ(desktop->menu.open, "Open Quorvel");
}

TEST_F(LauncherTest, AnotherCopysServerGetsThePageAndThisCopyEnds) {
  // FAKE_PING=marker makes the other process answer as our server, so the launcher sends the page
  // there and ends without starting its own.
  const auto running = startOtherServer("FAKE_PING=marker", Alive::yes);
  ASSERT_TRUE(running);

  makeBundle(bundle, "touch \"$QUORVEL_DATA/started\"; exit 0");
  launch();
  EXPECT_EQ(desktop->runFor(20s), 0);
  EXPECT_EQ(desktop->openedCount(), 1u);
  // The launcher's own bin/node never ran.
  EXPECT_FALSE(pathExists(dataDir() + "/started"));
  EXPECT_TRUE(running->isRunning());
  running->terminate();
}

TEST_F(LauncherTest, PortHeldByAnotherProgramIsExplained) {
  // FAKE_PING=plain answers in a way that the probe reports as another program holding the port.
  const auto running = startOtherServer("FAKE_PING=plain", Alive::other);
  ASSERT_TRUE(running);

  makeBundle(bundle, "exit 0");
  launch();
  EXPECT_EQ(desktop->runFor(20s), 0);
  ASSERT_EQ(desktop->alerts.size(), 1u);
  EXPECT_EQ(desktop->alerts[0].informative,
            "Port " + std::to_string(settings.options.port) +
                " is used by another program, so Quorvel can't use it.");
  EXPECT_FALSE(launcher->server);
  running->terminate();
}

TEST_F(LauncherTest, AfterAnUpdateAReconnectedPageIsNotOpenedAgain) {
  settings.options.afterUpdate = true;
  // Five reconnect probes 0.1 seconds apart give about half a second, well within the two seconds
  // run below.
  settings.timing.reconnectProbes = 5;
  for (const int pages : {1, 0}) {
    SCOPED_TRACE(pages);
    // Each round gets a new desktop and launcher, so afterUpdate is fresh and the count of opened
    // pages starts at zero.
    desktop = std::make_shared<TestDesktop>();
    makeBundle(bundle, fakeServer("FAKE_PAGES=" + std::to_string(pages)));
    launch();
    runUntilServing();
    desktop->runFor(2s);
    // A reconnected page (one connected) suppresses the opening; with none connected the page
    // opens once.
    EXPECT_EQ(desktop->openedCount(), pages > 0 ? 0u : 1u);
    launcher->terminate();
    ASSERT_EQ(desktop->runFor(20s), 0);
  }
}

// Keeps only the recorded lines that name the quit endpoint.
std::vector<std::string> quitRequests(const std::string& recorded) {
  std::vector<std::string> quits;
  for (const std::string& line : split(recorded, '\n', false)) {
    if (line.find("/api/quit") != std::string::npos) quits.push_back(line);
  }
  return quits;
}

TEST_F(LauncherTest, LiveRecordingAsksAndKeepingItCancelsTheQuit) {
  settings.options.mayOpenBrowser = false;
  makeBundle(bundle, fakeServer("FAKE_QUIT=recording"));
  launch();
  runUntilServing();

  // The first alert keeps the recording, and the second agrees to quit.
  desktop->answers = {0, 1};  // keep recording, then quit anyway
  launcher->terminate();
  // The refusal is finished once the alert has been answered and quitting has been cleared again.
  desktop->runUntil([&] { return !desktop->alerts.empty() && !launcher->quitting; }, 20s);
  ASSERT_EQ(desktop->alerts.size(), 1u);
  EXPECT_EQ(desktop->alerts[0].message, "A live recording is in progress");
  EXPECT_EQ(desktop->alerts[0].buttons,
            (std::vector<std::string>{"Keep Recording", "Quit Anyway"}));
  EXPECT_FALSE(launcher->quitting);
  EXPECT_TRUE(launcher->server && launcher->server->isRunning());

  launcher->terminate();
  ASSERT_EQ(desktop->runFor(20s), 0);
  EXPECT_EQ(desktop->alerts.size(), 2u);
  // Each termination sends an unforced quit first, and only the agreed one is followed by a forced
  // one.
  EXPECT_EQ(quitRequests(recordedRequests()),
            (std::vector<std::string>{"POST /api/quit {}", "POST /api/quit {}",
                                      "POST /api/quit {\"force\":true}"}));
}

TEST(LiveRecordingAnswer, WithNoOneToAskASecondRequestSoonAfterQuits) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  struct Case {
    const char* name;
    bool canAsk;
    std::optional<Clock::duration> sinceUnanswered;
    LiveRecordingAnswer answer;
  };
  // The 10-second case shows that the window's end is still inside it; one more millisecond is
  // outside.
  const std::vector<Case> cases = {
      {"someone to ask", true, 1s, LiveRecordingAnswer::ask},
      {"first request", false, std::nullopt, LiveRecordingAnswer::keepRecording},
      {"second within the window", false, 3s, LiveRecordingAnswer::quitAnyway},
      {"second at the window's end", false, 10s, LiveRecordingAnswer::quitAnyway},
      {"second after the window", false, 10s + 1ms, LiveRecordingAnswer::keepRecording},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Clock::time_point> last;
    if (c.sinceUnanswered) last = now - *c.sinceUnanswered;
    EXPECT_EQ(liveRecordingAnswer(c.canAsk, last, now), c.answer);
  }
}

TEST_F(LauncherTest, WithNoOneToAskASecondTerminationQuitsAndStopsTheRecordingCleanly) {
  settings.options.mayOpenBrowser = false;
  makeBundle(bundle, fakeServer("FAKE_QUIT=recording"));
  // With no one to ask, the first refusal keeps the recording and is remembered.
  desktop->askable = false;
  launch();
  runUntilServing();

  launcher->terminate();
  // The alert is still shown, to tell why the recording goes on.
  desktop->runUntil([&] { return !desktop->alerts.empty() && !launcher->quitting; }, 20s);
  EXPECT_TRUE(launcher->server && launcher->server->isRunning());
  EXPECT_EQ(quitRequests(recordedRequests()), std::vector<std::string>{"POST /api/quit {}"});

  launcher->terminate();
  ASSERT_EQ(desktop->runFor(20s), 0);
  // The second request comes within ten seconds, so it quits anyway without a second alert.
  EXPECT_EQ(desktop->alerts.size(), 1u);
  EXPECT_EQ(quitRequests(recordedRequests()),
            (std::vector<std::string>{"POST /api/quit {}", "POST /api/quit {}",
                                      "POST /api/quit {\"force\":true}"}));
  EXPECT_EQ(recordedRequests().find("SIGTERM"), std::string::npos);
}

TEST_F(LauncherTest, HangingServerIsSignalledAfterTheQuitRequestTimesOut) {
  settings.options.mayOpenBrowser = false;
  // Five checks 0.1 seconds apart end the wait after about half a second, after which the launcher
  // signals the process.
  settings.timing.quitChecks = 5;
  makeBundle(bundle, fakeServer("FAKE_QUIT=hang"));
  launch();
  runUntilServing();
  const auto process = launcher->server;
  launcher->terminate();
  ASSERT_EQ(desktop->runFor(30s), 0);
  // Waits up to five seconds for the signalled process to end before its record is read.
  for (int i = 0; i < 50 && process->isRunning(); ++i) std::this_thread::sleep_for(100ms);
  // The signal must follow right after the unforced quit request.
  EXPECT_NE(recordedRequests().find("POST /api/quit {}\nSIGTERM\n"), std::string::npos)
      << recordedRequests();
}

// The server component reads the same statuses from its contract file.
TEST(ServerContract, ExitStatusesAreTheServers) {
  // Both sides must agree on the two exit statuses; a file that is missing parses as null and
  // fails the checks.
  const auto contract = nlohmann::json::parse(readFile(SERVER_CONTRACT).value_or("null"));
  EXPECT_EQ(contract["serverExit"]["restart"], SERVER_RESTART);
  EXPECT_EQ(contract["serverExit"]["quit"], SERVER_QUIT);
}

}  // namespace
}  // namespace quorvel::launcher
