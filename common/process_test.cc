/*
 * Tests the process helpers with /bin/sh children. It covers captured output and exit codes, the
 * requested environment and directory, error messages from both spawn paths, the parent-death
 * signal, and WatchedProcess's terminate and exit report.
 */
#include "common/process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

namespace quorvel {
namespace {

// Runs script through /bin/sh -c, with /bin/sh as argv[0].
SpawnRequest shell(const std::string& script) {
  SpawnRequest request;
  request.executable = "/bin/sh";
  request.arguments = {"-c", script};
  return request;
}

TEST(Process, ExitStatusAndCapturedOutput) {
  // Both streams share one pipe, so the two lines arrive in the order they were written.
  auto captured = runCaptured(shell("echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(captured) << captured.error().message();
  EXPECT_EQ(captured->output, "out\nerr\n");
  EXPECT_FALSE(captured->status.signaled);
  EXPECT_EQ(captured->status.code, 3);
}

TEST(Process, EnvironmentAndWorkingDirectoryAreTheRequests) {
  // With environment set, the child has ONLY and nothing inherited; the shell itself sets PWD from
  // the directory it starts in.
  SpawnRequest request = shell("printf '%s %s' \"$ONLY\" \"$PWD\"");
  request.environment = std::vector<std::string>{"ONLY=this"};
  request.workingDirectory = "/tmp";
  auto captured = runCaptured(request);
  ASSERT_TRUE(captured) << captured.error().message();
  EXPECT_EQ(captured->output, "this /tmp");
}

TEST(Process, MissingExecutableNamesTheCallAndReason) {
  SpawnRequest request;
  request.executable = "/nonexistent/node";
  // posix_spawn reports the missing file through its return code.
  EXPECT_EQ(spawnProcess(request).error().message(), "posix_spawn: No such file or directory");
  request.parentDeathSignal = SIGTERM;
  // With a parent-death signal the fork path is taken, and the child reports its failed exec as
  // step 5, execve.
  EXPECT_EQ(spawnProcess(request).error().message(), "execve: No such file or directory");
}

// Gone, or a zombie nobody has reaped yet.
bool ended(pid_t pid) {
  // Polls up to 100 times at 50 ms, about five seconds in all. The third field of stat is the
  // state letter, and a file that cannot be read means the process is gone.
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidField, name, state;
    if (!(stat >> pidField >> name >> state) || state == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(Process, TheParentDeathSignalEndsTheChildWhenItsStarterEnds) {
  SpawnRequest request = shell("exec sleep 30");
  request.parentDeathSignal = SIGTERM;
  request.newProcessGroup = true;
  // Result<pid_t> has no default constructor, so it starts out holding an Error.
  Result<pid_t> child = Error{};
  // When join returns, the thread that forked has ended, which is what fires SIGTERM in the child.
  // exec keeps sleep on the shell's pid.
  std::thread([&] { child = spawnProcess(request); }).join();
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(::getpgid(*child), *child);
  const ExitStatus status = waitForExit(*child);
  EXPECT_TRUE(status.signaled);
  EXPECT_EQ(status.code, SIGTERM);
}

TEST(WatchedProcess, TerminateEndsTheWholeGroupOfAGroupLeader) {
  for (const bool ownGroup : {true, false}) {
    SCOPED_TRACE(ownGroup ? "own group" : "caller's group");
    // The shell prints its background sleep's pid and then waits. SIGTERM goes to the whole group
    // only when the shell leads one, so only then should the grandchild end.
    SpawnRequest request = shell("sleep 30 & echo $!; wait");
    request.newProcessGroup = ownGroup;
    int output[2];
    ASSERT_EQ(::pipe(output), 0);
    request.standardOutput = output[1];
    std::promise<void> done;
    auto started = WatchedProcess::start(request, [&](ExitStatus) { done.set_value(); });
    ::close(output[1]);
    ASSERT_TRUE(started) << started.error().message();
    const auto& process = *started;
    char text[32] = {};
    ASSERT_GT(::read(output[0], text, sizeof text - 1), 0);
    ::close(output[0]);
    const pid_t grandchild = std::atoi(text);
    process->terminate();
    done.get_future().wait();
    // In the caller's group only the shell gets SIGTERM and the grandchild lives on, so it is
    // killed right after.
    EXPECT_EQ(ended(grandchild), ownGroup);
    ::kill(grandchild, SIGKILL);
  }
}

TEST(WatchedProcess, TerminateEndsTheChildAndReportsTheSignal) {
  std::promise<ExitStatus> ended;
  auto started = WatchedProcess::start(shell("exec sleep 30"),
                                       [&](ExitStatus status) { ended.set_value(status); });
  ASSERT_TRUE(started) << started.error().message();
  const auto& process = *started;
  EXPECT_TRUE(process->isRunning());
  process->terminate();
  const ExitStatus status = ended.get_future().get();
  EXPECT_TRUE(status.signaled);
  EXPECT_EQ(status.code, SIGTERM);
  EXPECT_FALSE(process->isRunning());
  // After the reap, reaped_ is set and no signal is sent.
  process->terminate();  // after the end: nothing to signal, nothing happens
}

}  // namespace
}  // namespace quorvel
