#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "bundleswap/platform.h"
#include "common/bundle_copy.h"
#include "common/desktop_install.h"
#include "common/files.h"
#include "common/plist.h"
#include "common/process.h"
#include "common/session_environment.h"
#include "common/text.h"

extern char** environ;

namespace bundleswap {
namespace {

std::string mainExecutable(const std::string& bundlePath) {
  const auto name = quorvel::bundleInfo(bundlePath, "CFBundleExecutable");
  return name && !name->empty() ? quorvel::joinPath(bundlePath, "Contents/MacOS/" + *name)
                                : std::string();
}

}  // namespace

System linuxSystem() {
  System system;
  system.now = [] { return std::chrono::steady_clock::now(); };
  system.sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
  system.exchange = quorvel::exchangePaths;
  system.rename = quorvel::renamePath;
  system.ended = [](pid_t pid) -> std::optional<quorvel::ExitStatus> {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
    if (WIFSIGNALED(status)) return quorvel::ExitStatus{.signaled = true, .code = WTERMSIG(status)};
    return quorvel::ExitStatus{.signaled = false, .code = WEXITSTATUS(status)};
  };
  return system;
}

bool alive(std::int32_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

quorvel::Result<void> removeItem(const std::string& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error) return quorvel::failure(error.message());
  return {};
}

quorvel::Result<std::string> setAside(const std::string& path, int pid) {
  const std::filesystem::path place(path);
  const std::string aside =
      (place.parent_path() / ("." + place.filename().string() + "-deleting-" + std::to_string(pid)))
          .string();
  if (auto renamed = quorvel::renamePath(path, aside); !renamed) return renamed.error();
  return aside;
}

bool itemExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> listFolder(const std::string& path) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

quorvel::Result<pid_t> startApplication(const std::string& bundlePath,
                                        const std::vector<std::string>& arguments,
                                        const std::vector<std::string>& environmentEntries) {
  const std::string executable = mainExecutable(bundlePath);
  if (executable.empty()) {
    return quorvel::failure("no CFBundleExecutable in " + bundlePath + "/Contents/Info.plist");
  }
  // Started by the server, this process has the server's environment; the application must
  // get the user's session back, as a launch from the desktop would.
  std::vector<std::string> inherited;
  for (char** entry = environ; *entry; ++entry) inherited.emplace_back(*entry);
  std::vector<std::string> environment;
  for (const auto& existing : quorvel::sessionEnvironment(inherited)) {
    const std::string name = existing.substr(0, existing.find('='));
    bool replaced = false;
    for (const auto& added : environmentEntries) replaced |= added.starts_with(name + "=");
    if (!replaced) environment.push_back(existing);
  }
  environment.insert(environment.end(), environmentEntries.begin(), environmentEntries.end());
  quorvel::SpawnRequest request;
  request.executable = executable;
  request.arguments = arguments;
  request.environment = environment;
  request.newSession = true;
  const auto started = quorvel::spawnProcess(request);
  if (!started) return quorvel::failure(executable + ": " + started.error().message());
  return *started;
}

void registerBundle(const std::string& bundlePath) {
  const std::string executable = mainExecutable(bundlePath);
  // The menu entry is a convenience: the update stands without it.
  if (!executable.empty()) (void)quorvel::registerDesktopEntry(bundlePath, executable);
}

void endSession(pid_t leader) {
  if (::kill(-leader, SIGTERM) != 0) return;
  for (int waited = 0; waited < 50; ++waited) {
    ::waitpid(leader, nullptr, WNOHANG);
    if (::kill(-leader, 0) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(-leader, SIGKILL);
  ::waitpid(leader, nullptr, 0);
}

}  // namespace bundleswap
