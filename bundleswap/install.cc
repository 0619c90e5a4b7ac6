#include "bundleswap/install.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bundleswap/report.h"
#include "bundleswap/verify.h"
#include "common/bundle_copy.h"
#include "common/files.h"
#include "common/plist.h"
#include "common/probe.h"

namespace bundleswap {
namespace {

using quorvel::Error;
using quorvel::Result;
using std::chrono::milliseconds;

constexpr auto kWaitLimit = std::chrono::seconds(120);
constexpr auto kPollInterval = milliseconds(200);
constexpr auto kSettlePause = milliseconds(300);
constexpr auto kRelaunchPause = milliseconds(2000);
constexpr int kRelaunchAttempts = 3;
constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr auto kStartPoll = milliseconds(500);

Error swapFailure(const std::string& step, const Error& error) {
  return {.reason = step + error.reason, .code = "swap", .status = error.status};
}

std::vector<std::int32_t> stillAlive(const std::vector<std::int32_t>& pids) {
  std::vector<std::int32_t> running;
  for (const auto pid : pids) {
    if (alive(pid)) running.push_back(pid);
  }
  return running;
}

// Puts the staged bundle at the target, by one exchange or by two renames; the old bundle
// ends up at the staging path either way. When the new bundle cannot be put in place, the
// old one is moved back, and a failure to do so is logged: the application is then missing.
Result<void> exchange(const Places& places, const Settings& settings, const System& system) {
  const auto log = [&](const std::string& message) { logLine(settings.logPath, message); };
  const Result<void> swapped = system.exchange(places.staging, places.target);
  if (swapped) return {};
  log("不能一步对调（" + swapped.error().reason + "），改成两次改名");
  if (auto moved = system.rename(places.target, places.aside); !moved) {
    return swapFailure("挪开旧版：", moved.error());
  }
  if (auto placed = system.rename(places.staging, places.target); !placed) {
    if (auto back = system.rename(places.aside, places.target); !back) {
      log("旧版没能放回去：" + places.aside + " → " + places.target + "：" + back.error().reason);
    }
    return swapFailure("放上新版：", placed.error());
  }
  if (auto kept = system.rename(places.aside, places.staging); !kept) {
    log("旧版没能挪到 " + places.staging + "：" + kept.error().reason);
  }
  return {};
}

// Removes what earlier runs that were killed left beside the bundle: staging copies, old
// bundles moved aside, bundles set aside to be deleted. A run still going keeps its own.
void removeLeftovers(const Places& places, int self, const std::string& logPath) {
  for (const auto& name : listFolder(places.parent)) {
    const auto owner = leftoverOwner(places.target, name);
    if (!owner || *owner == self || alive(*owner)) continue;
    const std::string path = places.parent + (places.parent == "/" ? "" : "/") + name;
    if (auto removed = removeItem(path); !removed) {
      logLine(logPath, "上次剩下的没删掉：" + path + "：" + removed.error().reason);
    } else {
      logLine(logPath, "删掉了上次剩下的 " + path);
    }
  }
}

// Waits for the processes to end; false when one still runs after the limit.
bool waitForProcesses(const Settings& settings, const System& system,
                      const std::string& oldVersion) {
  const auto deadline = system.now() + kWaitLimit;
  while (true) {
    const auto running = stillAlive(settings.waitPids);
    if (running.empty()) return true;
    if (system.now() > deadline) {
      logLine(settings.logPath, "等了两分钟还没退出：" + plainList(running) + "，不换了");
      writeResult(settings.resultPath,
                  {false, oldVersion, settings.expectedVersion, "busy", "still running"});
      return false;
    }
    system.sleep(kPollInterval);
  }
}

// Versions only go up: an older release may carry faults that a newer one mended.
Result<void> checkNewer(const Settings& settings, const std::string& oldVersion) {
  if (settings.allowOlder || oldVersion.empty() ||
      compareVersions(settings.expectedVersion, oldVersion) > 0) {
    return {};
  }
  return Error{
      .reason = "已装的是 " + oldVersion + "，这个是 " + settings.expectedVersion + "，不比它新",
      .code = "older"};
}

// Copies the new bundle beside the installed one and checks the copy.
Result<void> stageAndVerify(const Places& places, const Settings& settings, bool strict,
                            const std::string& oldVersion) {
  if (auto newer = checkNewer(settings, oldVersion); !newer) return newer;
  if (auto copied = quorvel::copyBundle(settings.newPath, places.staging); !copied) {
    return Error{.reason = copied.error().reason, .code = "copy"};
  }
  const Expected expected{settings.bundleId, settings.teamId, settings.expectedVersion};
  if (auto verified = verify(places.staging, strict, expected, trustOf(places.target)); !verified) {
    return verified;
  }
  logLine(settings.logPath, "拷过去的这一份检查过了");
  return {};
}

// The checks of an installation, made where the new bundle lies, so that the server can say
// before it quits what the installation would refuse; the answer is printed.
int checkInPlace(const Places& places, const Settings& settings, bool strict,
                 const std::string& oldVersion) {
  Result<void> checked = checkNewer(settings, oldVersion);
  if (checked) {
    const Expected expected{settings.bundleId, settings.teamId, settings.expectedVersion};
    checked = verify(settings.newPath, strict, expected, trustOf(places.target));
  }
  std::puts(checkJson(checked).c_str());
  return checked ? kExchanged : kFailed;
}

// Waits for the relaunched application's server to answer on the ping port as the new version;
// why it has not, once its launcher has ended with a failure or the time is up.
Result<void> awaitStart(pid_t launcher, const Settings& settings, const System& system) {
  const auto deadline = system.now() + kStartLimit;
  while (true) {
    if (const auto answer = quorvel::ping(settings.pingPort);
        answer && quorvel::versionIn(*answer) == settings.expectedVersion) {
      return {};
    }
    if (const auto ended = system.ended(launcher); ended && !ended->success()) {
      return quorvel::failure(ended->signaled
                                  ? "它被信号 " + std::to_string(ended->code) + " 结束了"
                                  : "它退出了，状态 " + std::to_string(ended->code));
    }
    if (system.now() > deadline) return quorvel::failure("60 秒内没有应答");
    system.sleep(kStartPoll);
  }
}

// The new version did not start: it is stopped, the old bundle (at the staging path) goes back
// in its place and is started again, and the result says which version failed.
int rollBack(const Places& places, const Settings& settings, const System& system,
             const std::string& oldVersion, const std::string& why, pid_t launcher) {
  const auto log = [&](const std::string& message) { logLine(settings.logPath, message); };
  log("新版本 " + settings.expectedVersion + " 没有启动（" + why + "），换回 " + oldVersion);
  endSession(launcher);
  const std::string detail = settings.expectedVersion + " 没有启动：" + why;
  if (auto back = exchange(places, settings, system); !back) {
    log("换不回去：" + back.error().reason);
    writeResult(settings.resultPath,
                {false, oldVersion, settings.expectedVersion, "didNotStart", detail});
    return kFailed;
  }
  log("换回了 " + oldVersion);
  writeResult(settings.resultPath,
              {false, oldVersion, settings.expectedVersion, "didNotStart", detail});
  (void)launch(places.target, settings, system);
  if (auto removed = removeItem(places.staging); !removed) {
    log("没启动的新版没删干净：" + removed.error().reason);
  }
  return kFailed;
}

// After the exchange: the result is written and the application relaunched. With a ping port,
// the old bundle waits at the staging path until the new version's server has answered, and
// goes back in place when it does not. Then it, and the unpacked download, leave their places
// by a rename and are deleted.
int finish(const Places& places, const Settings& settings, const System& system, int pid,
           const std::string& oldVersion) {
  const auto log = [&](const std::string& message) { logLine(settings.logPath, message); };
  registerBundle(places.target);
  writeResult(settings.resultPath, {true, oldVersion, settings.expectedVersion, {}, {}});
  const std::optional<pid_t> launcher = launch(places.target, settings, system);
  if (launcher && settings.pingPort > 0) {
    if (auto started = awaitStart(*launcher, settings, system); !started) {
      return rollBack(places, settings, system, oldVersion, started.error().reason, *launcher);
    }
    log("新版本应答了");
  }
  struct Discarded {
    std::string path;
    bool logFailure;  // only the old bundle's removal is worth a line
  };
  std::vector<Discarded> discarded;
  const auto discard = [&](const std::string& path, bool logFailure) {
    if (auto aside = setAside(path, pid)) {
      discarded.push_back({*aside, logFailure});
    } else if (auto removed = removeItem(path); !removed && logFailure) {
      log("旧版没删干净：" + removed.error().reason);
    }
  };
  discard(places.staging, true);
  if (!settings.cleanupPath.empty()) discard(settings.cleanupPath, false);
  for (const Discarded& item : discarded) {
    if (auto removed = removeItem(item.path); !removed && item.logFailure) {
      log("旧版没删干净：" + removed.error().reason);
    }
  }
  return kExchanged;
}

}  // namespace

Host currentHost() {
  Host host;
  host.pid = static_cast<int>(::getpid());
  char buffer[4096];
  if (::getcwd(buffer, sizeof buffer)) host.workingDirectory = buffer;
  host.executablePath = quorvel::executablePath();
  if (const char* value = std::getenv("QUORVEL_UPDATE_TEST")) host.testSwitch = value;
  return host;
}

std::optional<pid_t> launch(const std::string& bundlePath, const Settings& settings,
                            const System& system) {
  std::vector<std::string> arguments = settings.relaunchArgs;
  arguments.push_back("--after-update");
  for (int attempt = 1;; ++attempt) {
    const Result<pid_t> started = startApplication(bundlePath, arguments, settings.relaunchEnv);
    if (started) {
      logLine(settings.logPath, "打开了 " + bundlePath);
      return *started;
    }
    logLine(settings.logPath, "打不开 " + bundlePath + "（第 " + std::to_string(attempt) +
                                  " 次）：" + started.error().message());
    system.sleep(kRelaunchPause);
    if (attempt == kRelaunchAttempts) return std::nullopt;
  }
}

int runInstaller(const std::vector<std::string>& commandLine, const System& system,
                 const Host& host) {
  const std::vector<std::string> arguments(commandLine.begin() + (commandLine.empty() ? 0 : 1),
                                           commandLine.end());
  const Settings settings = parseArguments(arguments);
  const auto log = [&](const std::string& message) { logLine(settings.logPath, message); };
  if (!settingsValid(settings)) {
    log("参数不全：" + quotedList(commandLine));
    return kBadArguments;
  }
  const bool strict =
      !(settings.wantTest && host.testSwitch == "1" && selfIsAdhoc(host.executablePath));
  const Places places =
      placesFor(settings.appPath, settings.expectedVersion, host.pid, host.workingDirectory);
  const std::string oldVersion =
      quorvel::bundleInfo(places.target, "CFBundleShortVersionString").value_or("");
  if (settings.checkOnly) return checkInPlace(places, settings, strict, oldVersion);
  log("开始：" + oldVersion + " → " + settings.expectedVersion + "，" + places.target +
      (strict ? "" : "（测试：不要求团队、不过 Gatekeeper）"));
  removeLeftovers(places, host.pid, settings.logPath);
  if (!waitForProcesses(settings, system, oldVersion)) return kFailed;
  system.sleep(kSettlePause);
  (void)removeItem(places.staging);  // a leftover of this very pid: nothing of value

  Result<void> installed = stageAndVerify(places, settings, strict, oldVersion);
  if (installed) installed = exchange(places, settings, system);
  if (!installed) {
    const Error& failure = installed.error();
    log("没换成（" + failure.code + "）：" + failure.reason);
    (void)removeItem(places.staging);
    writeResult(settings.resultPath,
                {false, oldVersion, settings.expectedVersion, failure.code, failure.reason});
    if (itemExists(places.target)) (void)launch(places.target, settings, system);
    return kFailed;
  }
  log("换好了");
  return finish(places, settings, system, host.pid, oldVersion);
}

}  // namespace bundleswap
