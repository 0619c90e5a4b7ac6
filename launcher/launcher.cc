/*
 * Runs the launcher's decisions: it probes the configured port, starts the server child process
 * when nothing answers there, opens the page in the browser, and turns each termination request
 * into a quit request to the server. Blocking work (probes, waits, the quit request) runs on
 * detached worker threads that capture copies of the values they need and post their outcome back
 * through the desktop's main queue, where members such as server, quitting and terminated_ are
 * changed. A server's exit comes back through serverEnded, which starts it again, explains the
 * failure or quits. didFinishLaunching comes first; it installs the menu whose callbacks drive
 * everything else.
 */
#include "launcher/launcher.h"

#include <unistd.h>

#include <future>
#include <thread>

#include "common/text.h"
#include "launcher/data_folder.h"
#include "launcher/server_process.h"

namespace quorvel::launcher {
namespace {

// The status that a quit request returns when the server refuses it because a recording is live;
// any other status lets the quit go ahead without force.
constexpr long RECORDING_LIVE = 409;

// Converts seconds to microseconds for usleep, so 0.5 becomes 500000.
void pause(double seconds) { ::usleep(static_cast<useconds_t>(seconds * 1'000'000)); }

std::string pageUrl(std::int64_t port) { return "http://localhost:" + std::to_string(port); }

// Probes every pause until the server on port answers as ours; false after probes tries.
bool answersWithin(std::int64_t port, int probes, double pauseSeconds) {
  // With probes at 240 and a pause of 0.5 this waits up to about two minutes; with zero probes it
  // returns false at once.
  for (int probe = 0; probe < probes; ++probe) {
    if (serviceAlive(port) == Alive::yes) return true;
    pause(pauseSeconds);
  }
  return false;
}

// Whether the live recording may be cut off: decided already, or asked on the main thread
// (the alert is shown also when no one can answer: the console desktop tells why it keeps
// recording). Runs on a worker and waits for the answer.
bool quitsDespiteRecording(const std::shared_ptr<Desktop>& desktop, const Texts& texts,
                           LiveRecordingAnswer answer) {
  // When the answer is already quitAnyway, no alert is shown at all.
  if (answer == LiveRecordingAnswer::quitAnyway) return true;
  // The worker blocks on this promise until the posted alert on the main thread sets it; the
  // promise lives on the worker's stack while it waits, which is why capturing it by reference
  // works.
  std::promise<std::optional<int>> answered;
  desktop->post([desktop, texts, &answered] {
    answered.set_value(desktop->alert({.message = texts("recording"),
                                       .informative = texts("recordingDetail"),
                                       .buttons = {texts("keepRecording"), texts("quitAnyway")},
                                       .safeAnswer = 0}));
  });
  // Only a press of the second button ("quit anyway") counts, and only when someone could be
  // asked; with keepRecording the alert is shown but the result is always false.
  return answered.get_future().get() == 1 && answer == LiveRecordingAnswer::ask;
}

// Gives the server time to end after a quit request, then signals it.
void awaitEnd(const std::shared_ptr<WatchedProcess>& process, const Timing& timing) {
  // With 50 checks 0.1 seconds apart, the server gets about five seconds to end on its own before
  // it is signalled.
  for (int check = 0; check < timing.quitChecks && process->isRunning(); ++check) {
    pause(timing.quitCheckPause);
  }
  if (process->isRunning()) process->terminate();
}

}  // namespace

LiveRecordingAnswer liveRecordingAnswer(
    bool canAsk, std::optional<std::chrono::steady_clock::time_point> lastUnanswered,
    std::chrono::steady_clock::time_point requested) {
  if (canAsk) return LiveRecordingAnswer::ask;
  // The window is inclusive: an earlier unanswered request 10 seconds back gives quitAnyway, while
  // 10 seconds and 1 millisecond back gives keepRecording.
  if (lastUnanswered && requested - *lastUnanswered <= UNANSWERED_REPEAT) {
    return LiveRecordingAnswer::quitAnyway;
  }
  return LiveRecordingAnswer::keepRecording;
}

// afterUpdate_ is copied out of the const settings because openUnlessReconnected clears it after
// its first use.
Launcher::Launcher(std::shared_ptr<Desktop> desktop, Settings settings)
    : desktop_(std::move(desktop)),
      settings_(std::move(settings)),
      afterUpdate_(settings_.options.afterUpdate) {}

// Detached, so exit never waits for a worker that is still probing.
void Launcher::onWorker(std::function<void()> work) { std::thread(std::move(work)).detach(); }

void Launcher::didFinishLaunching() {
  const Texts& t = settings_.texts;
  desktop_->installMenu({.about = t("about"),
                         .open = t("open"),
                         .quit = t("quit"),
                         .version = settings_.version,
                         .details = [this] { return aboutDetails(); },
                         .onOpen = [this] { openFromMenu(); },
                         .onQuit = [this] { terminate(); }});
  // The asked flag makes the delayed first page request run at most once.
  desktop_->postAfter(settings_.timing.launchDelay, [this] {
    if (asked) return;
    asked = true;
    ensure(settings_.options.mayOpenBrowser);
  });
}

void Launcher::openFromMenu() { ensure(true); }

// Empty until start has resolved the data folder.
std::string Launcher::aboutDetails() const {
  return dataDir.empty() ? std::string() : settings_.texts("dataAt", {dataDir});
}

// Termination.

void Launcher::terminate() {
  // Once the exit has been requested, any further requests are ignored.
  if (terminated_) return;
  // With later, the answer comes from the worker that shouldTerminate started.
  if (shouldTerminate() == TerminateReply::now) replyToTermination(true);
}

void Launcher::replyToTermination(bool terminate) {
  if (!terminate || terminated_) return;
  willTerminate();
  terminated_ = true;
  desktop_->exit(0);
}

void Launcher::willTerminate() {
  // Normally the server has already ended through the quit request; this signals it if it is still
  // running.
  if (server && server->isRunning()) server->terminate();
}

Launcher::TerminateReply Launcher::shouldTerminate() {
  if (!server) return TerminateReply::now;
  // A second request while a quit is already under way returns now, which exits at once and
  // signals the server.
  if (!server->isRunning() || quitting) return TerminateReply::now;
  quitting = true;
  const std::int64_t port = settings_.options.port;
  const Timing timing = settings_.timing;
  const Texts texts = settings_.texts;
  const Clock::time_point requested = Clock::now();
  const LiveRecordingAnswer answer =
      liveRecordingAnswer(desktop_->canAsk(), unanswered_, requested);
  // The process is captured so the worker watches this server even if the server member is reset
  // or replaced on the main thread in the meantime.
  onWorker([this, desktop = desktop_, process = server, port, timing, texts, answer, requested] {
    const bool live = post(port, "/api/quit") == RECORDING_LIVE;
    if (live && !quitsDespiteRecording(desktop, texts, answer)) {
      desktop->post([this, answer, requested] { keepRecording(answer, requested); });
      return;
    }
    // The forced quit is sent only after the user, or the repeat rule, agreed to end the live
    // recording.
    if (live) post(port, "/api/quit", R"({"force":true})");
    awaitEnd(process, timing);
    desktop->post([this] { replyToTermination(true); });
  });
  return TerminateReply::later;
}

void Launcher::keepRecording(LiveRecordingAnswer answer, Clock::time_point requested) {
  quitting = false;
  // Only a refusal that no one could answer is remembered, so that a second request within
  // UNANSWERED_REPEAT quits anyway.
  if (answer == LiveRecordingAnswer::keepRecording) unanswered_ = requested;
  replyToTermination(false);
}

// Page requests.

void Launcher::ensure(bool openPage) {
  const std::int64_t port = settings_.options.port;
  // The probe blocks, so it runs on a worker, and its outcome is handled by probed on the main
  // thread.
  onWorker([this, desktop = desktop_, port, openPage] {
    const Alive alive = serviceAlive(port);
    desktop->post([this, alive, openPage] { probed(alive, openPage); });
  });
}

void Launcher::probed(Alive alive, bool openPage) {
  if (alive == Alive::yes) {
    if (openPage) this->openPage();
    // A server that answers as ours but that this launcher did not start belongs to another copy:
    // it receives the page, and this copy ends.
    if (!server) terminate();
    return;
  }
  // Our own server, still starting (or held up): the page opens once it answers.
  if (server && server->isRunning()) {
    if (openPage) waitThenOpen();
    return;
  }
  if (alive == Alive::other) {
    explain(settings_.texts("portBusy", {std::to_string(settings_.options.port)}));
    terminate();
    return;
  }
  // A failed start has already explained the problem and asked to terminate.
  if (!start() || !openPage) return;
  if (afterUpdate_) {
    openUnlessReconnected();
  } else {
    waitThenOpen();
  }
}

void Launcher::waitThenOpen() {
  const std::int64_t port = settings_.options.port;
  const Timing timing = settings_.timing;
  onWorker([this, desktop = desktop_, port, timing] {
    if (answersWithin(port, timing.serverProbes, timing.probePause)) {
      desktop->post([this] { openPage(); });
    }
  });
}

void Launcher::openUnlessReconnected() {
  // Cleared so that any later start, such as a restart after a crash, uses waitThenOpen.
  afterUpdate_ = false;
  const std::int64_t port = settings_.options.port;
  const Timing timing = settings_.timing;
  onWorker([this, desktop = desktop_, port, timing] {
    // Whether or not it answers in time, a page that reconnected is not opened again.
    (void)answersWithin(port, timing.serverProbes, timing.probePause);
    // With 20 probes 0.5 seconds apart, a page has about ten seconds to reconnect; when the count
    // is unknown or zero throughout, the page is opened.
    for (int probe = 0; probe < timing.reconnectProbes; ++probe) {
      const auto pages = pagesConnected(port);
      if (pages && *pages > 0) return;
      pause(timing.probePause);
    }
    desktop->post([this] { openPage(); });
  });
}

void Launcher::openPage() { desktop_->openUrl(pageUrl(settings_.options.port)); }

// The server process.

std::optional<std::string> Launcher::dataFolderStep() {
  const Texts& t = settings_.texts;
  const DataFolderPlace place{settings_.options.dataArg, settings_.paths.locationFile,
                              settings_.paths.defaultData, settings_.volumeRoots};
  return resolveDataFolder(
      place, [&](const std::string& path) { return t("noData", {path}); },
      [&](const std::string& disk) { return t("noDisk", {disk}); },
      [&](const std::string& informative) {
        const auto answer = desktop_->alert({.message = t("failed"),
                                             .informative = informative,
                                             .buttons = {t("retry"), t("useDefault"), t("quit")},
                                             .safeAnswer = 2});
        // Button 0 retries, button 1 uses the default location, and any other answer, including
        // the safe answer 2, quits.
        if (answer == 0) return DataFolderAnswer::retry;
        if (answer == 1) return DataFolderAnswer::useDefault;
        return DataFolderAnswer::quit;
      });
}

bool Launcher::start() {
  const auto folder = dataFolderStep();
  // No folder means the user chose to quit in the data folder alert.
  if (!folder) {
    terminate();
    return false;
  }
  dataDir = *folder;

  const ServerSettings serverSettings{
      settings_.paths.contents, settings_.paths.resources,    settings_.paths.support, dataDir,
      settings_.version,        settings_.options.launchArgs, settings_.options.port};
  SpawnRequest request = serverRequest(settings_.environment, serverSettings);
  // One descriptor serves both the child's standard output and its standard error; a negative
  // value is not closed.
  const int log =
      openServerLog(serverLogPath(dataDir), logHeader(settings_.version, std::time(nullptr)));
  request.standardOutput = log;
  request.standardError = log;

  const Clock::time_point launchTime = Clock::now();
  // The handle is filled in below, on the main thread, before any queued exit can run there.
  auto watched = std::make_shared<std::weak_ptr<WatchedProcess>>();
  auto process = WatchedProcess::start(
      request, [this, desktop = desktop_, watched, launchTime](ExitStatus status) {
        desktop->post([this, watched, status, launchTime] {
          serverEnded(watched->lock(), status, launchTime);
        });
      });
  if (log >= 0) ::close(log);
  if (!process) {
    explain(process.error().message());
    terminate();
    return false;
  }
  *watched = *process;
  server = *process;
  return true;
}

void Launcher::serverEnded(const std::shared_ptr<WatchedProcess>& process, ExitStatus status,
                           Clock::time_point launchTime) {
  // An exit from an older process does not clear the newer server.
  if (server == process) server.reset();
  // The restart status starts the server again at once, without counting against the restart
  // limit.
  if (!status.signaled && status.code == SERVER_RESTART && !quitting) {
    start();
    return;
  }
  if (!status.signaled && status.code == SERVER_QUIT) {
    // Setting quitting first makes serverEnded ignore the exit path below, and terminate finds no
    // server, so the application exits immediately.
    quitting = true;
    terminate();
    return;
  }
  if (quitting) return;
  const Clock::time_point now = Clock::now();
  const std::chrono::duration<double> lived = now - launchTime;
  if (!status.success()) {
    // A server that ran for a while and then crashed is started again (the open page
    // reconnects by itself); one that fails at once, or keeps failing, is explained.
    if (lived.count() >= settings_.timing.quickFailure && mayRestart(now)) {
      // The conditions are checked again when the pause ends, because a quit or a new start may
      // have happened during it.
      desktop_->postAfter(settings_.timing.restartPause, [this] {
        if (!quitting && !terminated_ && !server) start();
      });
      return;
    }
    explain(std::nullopt);
  }
  if (quitting) return;
  // A server that ended with success also ends the application.
  terminate();
}

bool Launcher::mayRestart(Clock::time_point now) {
  const auto window = std::chrono::duration<double>(settings_.timing.restartWindow);
  // A sliding window: with a limit of 3 in 300 seconds and restarts at 0, 100 and 200, a failure
  // at 250 is refused, while at 350 the entry from 0 has expired and the restart is allowed.
  std::erase_if(restarts_, [&](Clock::time_point at) { return now - at > window; });
  if (static_cast<int>(restarts_.size()) >= settings_.timing.restartLimit) return false;
  restarts_.push_back(now);
  return true;
}

void Launcher::explain(const std::optional<std::string>& detail) {
  const Texts& t = settings_.texts;
  std::string shown = detail.value_or("");
  const std::string logPath = dataDir.empty() ? std::string() : serverLogPath(dataDir);
  // Without a detail, the last six lines of the server log are shown instead.
  if (shown.empty() && !logPath.empty()) shown = lastLogLines(logPath, 6);
  std::vector<std::string> parts;
  if (!shown.empty()) parts.push_back(shown);
  if (!logPath.empty()) parts.push_back(t("logAt", {logPath}));
  desktop_->alert({.message = t("failed"), .informative = join(parts, "\n\n"), .buttons = {}});
}

}  // namespace quorvel::launcher
