#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bundleswap/report.h"
#include "common/process.h"
#include "common/result.h"

namespace bundleswap {

// The operations whose outcome tests must be able to choose: time, the two renames of the
// exchange, and whether a started application is still running. Set once at start-up;
// linuxSystem() gives the real ones.
struct System {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<quorvel::Result<void>(const std::string& first, const std::string& second)>
      exchange;
  std::function<quorvel::Result<void>(const std::string& from, const std::string& to)> rename;
  // How a child this process started ended; absent while it runs.
  std::function<std::optional<quorvel::ExitStatus>(pid_t)> ended;
};

System linuxSystem();

// Whether the null signal reaches the process, or it exists but may not be signalled.
bool alive(std::int32_t pid);

// Deletes a file or a folder with everything in it.
quorvel::Result<void> removeItem(const std::string& path);

// Moves a file or folder out of its place, to a hidden name beside it that tells it is to be
// deleted; the new path.
quorvel::Result<std::string> setAside(const std::string& path, int pid);

bool itemExists(const std::string& path);

// The names in a folder; empty when it cannot be read.
std::vector<std::string> listFolder(const std::string& path);

// Starts the bundle's main executable detached in a new session, with the standard streams on
// the null device, the user's session environment (rebuilt from the server's, which this
// process inherited) plus the entries, and the arguments; its process id.
quorvel::Result<pid_t> startApplication(const std::string& bundlePath,
                                        const std::vector<std::string>& arguments,
                                        const std::vector<std::string>& environmentEntries);

// Installs the bundle's desktop entry, pointed at the bundle, and its icons in the user's
// folders; nothing happens when that cannot be done.
void registerBundle(const std::string& bundlePath);

// Ends the session a started application leads, everything in it: asked first, then killed
// when it has not ended within a few seconds.
void endSession(pid_t leader);

}  // namespace bundleswap
