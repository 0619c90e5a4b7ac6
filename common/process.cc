/*
 * Starts child processes with the standard streams, working directory, environment and session or
 * group that a SpawnRequest asks for, then waits for them or watches them. spawnProcess builds
 * argv and envp and calls posix_spawn. When a parent-death signal is asked for, it hands the work
 * to forkProcess instead, a fork and exec whose child reports any failed step back through a
 * close-on-exec pipe. waitForExit reaps a pid and decodes its status, and runCaptured and
 * WatchedProcess are built on these two. A WatchedProcess shares its reaped flag, under its mutex,
 * between the watching thread, isRunning and terminate.
 */
#include "common/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

extern char** environ;

namespace quorvel {
namespace {

// The pointer array that exec-style calls take: one pointer into each string's buffer, then a
// terminating null. The pointers stay valid only while strings lives and is not resized.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  result.reserve(strings.size() + 1);
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// Owns a posix_spawn_file_actions_t for one scope and destroys it on every return path. Copying is
// deleted because a copy would destroy the same object twice.
struct FileActions {
  posix_spawn_file_actions_t actions{};
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

// The same scoped ownership for a posix_spawnattr_t.
struct Attributes {
  posix_spawnattr_t attributes{};
  Attributes() { posix_spawnattr_init(&attributes); }
  ~Attributes() { posix_spawnattr_destroy(&attributes); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

// Makes target in the child a copy of fd. When fd is negative (the request's -1), it instead opens
// the null device on target with openFlags. The actions run in the child in the order they were
// added.
void redirect(posix_spawn_file_actions_t* actions, int fd, int target, int openFlags) {
  if (fd >= 0) {
    posix_spawn_file_actions_adddup2(actions, fd, target);
  } else {
    posix_spawn_file_actions_addopen(actions, target, "/dev/null", openFlags, 0);
  }
}

// A death by signal gives {true, signal number}. Anything else is read as a normal exit, so exit 3
// gives {false, 3}.
ExitStatus decodeWaitStatus(int status) {
  if (WIFSIGNALED(status)) return {true, WTERMSIG(status)};
  return {false, WEXITSTATUS(status)};
}

// fork and exec, for what posix_spawn cannot do: the parent-death signal. Everything the child
// needs is made before the fork, since only async-signal-safe calls may follow it.
Result<pid_t> forkProcess(const SpawnRequest& request, char** argv, char** envp) {
  // Both null-device descriptors are opened before the fork, for any stream left at -1. O_CLOEXEC
  // keeps them from reaching the program, while their dup2 copies on 0 to 2 do reach it.
  const int nullIn = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int nullOut = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // The child writes a failed step into report. Because the write end is close-on-exec, a
  // successful exec closes it and the parent's read sees end of file.
  int report[2];
  if (nullIn < 0 || nullOut < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    const Error error{.call = "open", .reason = std::strerror(errno)};
    if (nullIn >= 0) ::close(nullIn);
    if (nullOut >= 0) ::close(nullOut);
    return error;
  }
  const int in = request.standardInput >= 0 ? request.standardInput : nullIn;
  const int out = request.standardOutput >= 0 ? request.standardOutput : nullOut;
  const int err = request.standardError >= 0 ? request.standardError : nullOut;
  const char* directory = request.workingDirectory ? request.workingDirectory->c_str() : nullptr;
  // Taken before the fork so that the child, once the death signal is armed, can tell whether the
  // parent had already ended. A child reparented before prctl would otherwise never get the
  // signal.
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child reports a failed step as its name's index and errno, then ends.
    const auto fail = [&](int step) {
      const int reported[2] = {step, errno};
      [[maybe_unused]] const ssize_t n = ::write(report[1], reported, sizeof reported);
      ::_exit(127);
    };
    // setsid also makes the child a group leader, so setpgid is tried only without a new session.
    // The step numbers index the steps table the parent reads.
    if (request.newSession && ::setsid() < 0) fail(0);
    if (!request.newSession && request.newProcessGroup && ::setpgid(0, 0) != 0) fail(1);
    // On Linux this signal follows the end of the thread that forked, not of the whole process.
    if (::prctl(PR_SET_PDEATHSIG, request.parentDeathSignal) != 0) fail(2);
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    // Signal handlers and the mask survive fork. Resetting every signal to default and emptying
    // the mask gives what the posix_spawn path asks for with SETSIGDEF and SETSIGMASK. The calls
    // for SIGKILL and SIGSTOP fail and are ignored.
    for (int signal = 1; signal < NSIG; ++signal) ::signal(signal, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // dup2 clears close-on-exec on the copies, and only on them.
    if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
        ::dup2(err, STDERR_FILENO) < 0) {
      fail(3);
    }
    if (directory && ::chdir(directory) != 0) fail(4);
    // execvpe searches PATH for argv[0], which is the executable string.
    if (request.searchPath) {
      ::execvpe(argv[0], argv, envp);
    } else {
      ::execve(argv[0], argv, envp);
    }
    // Reached only when exec returned, so step 5 names execve for both branches.
    fail(5);
  }
  // Saved before the close calls below can overwrite errno.
  const int forkError = errno;
  ::close(report[1]);
  ::close(nullIn);
  ::close(nullOut);
  if (pid < 0) {
    ::close(report[0]);
    return Error{.call = "fork", .reason = std::strerror(forkError)};
  }
  int reported[2] = {0, 0};
  ssize_t n = 0;
  // Blocks until the child reports or its write end closes by exec or exit, and retries on EINTR.
  // The parent's own write end was closed first, or end of file would never come.
  while ((n = ::read(report[0], reported, sizeof reported)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  // Fewer than eight bytes means exec succeeded, or the child left at the parent check without
  // writing. Either way the pid is the caller's to wait for.
  if (n != static_cast<ssize_t>(sizeof reported)) return pid;
  // A child that reported has already exited, so it is reaped here before the error goes back, and
  // no zombie is left.
  waitForExit(pid);
  static const char* const steps[] = {"setsid", "setpgid", "prctl", "dup2", "chdir", "execve"};
  // An index outside 0 to 5 is reported as execve.
  const int step = reported[0] >= 0 && reported[0] < 6 ? reported[0] : 5;
  return Error{.call = steps[step], .reason = std::strerror(reported[1])};
}

}  // namespace

// Uses posix_spawn unless a parent-death signal is set. Both paths give the child the same
// streams, directory, session or group and default signals. posix_spawn reports failure through
// its return code, not errno.
Result<pid_t> spawnProcess(const SpawnRequest& request) {
  FileActions files;
  redirect(&files.actions, request.standardInput, STDIN_FILENO, O_RDONLY);
  redirect(&files.actions, request.standardOutput, STDOUT_FILENO, O_WRONLY);
  redirect(&files.actions, request.standardError, STDERR_FILENO, O_WRONLY);
  if (request.workingDirectory) {
    // addchdir_np is a glibc extension, and the change takes effect in the child before exec.
    posix_spawn_file_actions_addchdir_np(&files.actions, request.workingDirectory->c_str());
  }

  // argv[0] is the executable as given, followed by the arguments. For /bin/sh with {"-c", script}
  // this gives {"/bin/sh", "-c", script, nullptr}.
  std::vector<std::string> argv{request.executable};
  argv.insert(argv.end(), request.arguments.begin(), request.arguments.end());
  auto argvPointers = pointers(argv);
  // env exists even when environment is absent, but its pointers are used only when it is set;
  // otherwise the child gets this process's environ. An explicitly empty vector gives the child an
  // empty environment.
  std::vector<std::string> env = request.environment.value_or(std::vector<std::string>{});
  auto envPointers = pointers(env);
  char** envp = request.environment ? envPointers.data() : environ;
  if (request.parentDeathSignal != 0) return forkProcess(request, argvPointers.data(), envp);

  Attributes attributes;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (request.newSession) flags |= POSIX_SPAWN_SETSID;
  // setsid already creates a new group, so POSIX_SPAWN_SETPGROUP with group 0 (the child's own
  // pid) applies only to newProcessGroup alone.
  if (!request.newSession && request.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attributes.attributes, 0);
  }
  posix_spawnattr_setflags(&attributes.attributes, flags);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes.attributes, &none);
  sigset_t all;
  sigfillset(&all);
  // Every signal returns to default in the child, so signals this process ignores are not ignored
  // there.
  posix_spawnattr_setsigdefault(&attributes.attributes, &all);

  pid_t pid = -1;
  const int rc = request.searchPath
                     ? posix_spawnp(&pid, request.executable.c_str(), &files.actions,
                                    &attributes.attributes, argvPointers.data(), envp)
                     : posix_spawn(&pid, request.executable.c_str(), &files.actions,
                                   &attributes.attributes, argvPointers.data(), envp);
  if (rc != 0) return Error{.call = "posix_spawn", .reason = std::strerror(rc)};
  return pid;
}

// Retries waitpid on EINTR. Any other failure, such as a pid already reaped or one that is not a
// child, gives {false, -1}, which success() counts as a failure.
ExitStatus waitForExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {false, -1};
  }
  return decodeWaitStatus(status);
}

// Both output streams go to the write end of one pipe. The parent closes its copy right after
// spawning, so read hits end of file once the child, and anything it left holding that end, has
// closed it.
Result<Captured> runCaptured(SpawnRequest request) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0)
    return Error{.call = "pipe", .reason = std::strerror(errno)};
  request.standardOutput = pipeFds[1];
  request.standardError = pipeFds[1];
  const Result<pid_t> child = spawnProcess(request);
  ::close(pipeFds[1]);
  if (!child) {
    ::close(pipeFds[0]);
    return child.error();
  }
  Captured captured;
  char buffer[4096];
  // Reads to end of file, retrying on EINTR and stopping on any other error with what was read.
  // The child is reaped only after the pipe is drained, so a child that writes more than the pipe
  // holds cannot block against a waiting parent.
  while (true) {
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n > 0) {
      captured.output.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipeFds[0]);
  captured.status = waitForExit(*child);
  return captured;
}

Result<std::shared_ptr<WatchedProcess>> WatchedProcess::start(const SpawnRequest& request,
                                                              ExitHandler onExit) {
  const Result<pid_t> child = spawnProcess(request);
  if (!child) return child.error();
  // The constructor is private, hence new. watch calls shared_from_this, which needs the object to
  // be owned by a shared_ptr already.
  std::shared_ptr<WatchedProcess> process(
      new WatchedProcess(*child, request.newSession || request.newProcessGroup));
  process->watch(std::move(onExit));
  return process;
}

void WatchedProcess::watch(ExitHandler onExit) {
  // The thread holds the handle until the child has ended, whoever else lets go of it.
  std::thread([self = shared_from_this(), onExit = std::move(onExit)] {
    siginfo_t info{};
    // Wait without reaping, so the pid stays ours until the lock is held.
    while (::waitid(P_PID, static_cast<id_t>(self->pid_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    // waitid with WNOWAIT leaves the child a zombie, so its pid cannot be reused until waitForExit
    // reaps it below.
    ExitStatus status;
    {
      std::lock_guard lock(self->mutex_);
      status = waitForExit(self->pid_);
      self->reaped_ = true;
    }
    // Runs outside the lock, so the handler may call isRunning or terminate without deadlocking.
    if (onExit) onExit(status);
  }).detach();
}

// Stays true after the child exits until the watching thread has reaped it.
bool WatchedProcess::isRunning() const {
  std::lock_guard lock(mutex_);
  return !reaped_;
}

void WatchedProcess::terminate() {
  std::lock_guard lock(mutex_);
  // A negative pid signals the whole group, whose id is the child's pid when it was started with
  // newSession or newProcessGroup.
  if (!reaped_) ::kill(leadsGroup_ ? -pid_ : pid_, SIGTERM);
}

}  // namespace quorvel
