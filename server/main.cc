// sonacap: streams the sound the computer plays to the server over a Unix-domain socket, or
// records the screen to a movie file and streams its sound.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "server/applications.h"
#include "server/audio_tap.h"
#include "server/capture.h"
#include "server/keep_awake.h"
#include "server/link.h"
#include "server/movie.h"
#include "server/options.h"
#include "server/screen_capture.h"
#include "server/screen_portal.h"
#include "server/screen_x11.h"
#include "server/task_queue.h"

namespace sonacap {
namespace {

enum ExitStatus { DONE = 0, FAILURE = 1, WRONG_COMMAND_LINE = 2 };

[[noreturn]] void fail(Link& link, const quorvel::Error& error) {
  link.json(errorEvent(error));
  Link::exitNow(FAILURE);
}

// The desktop's screen-cast portal when it offers one; otherwise the X server DISPLAY names.
// QUORVEL_SCREEN=portal or =x11 takes that one only. Either the source, or what is missing.
quorvel::Result<std::unique_ptr<ScreenSource>> chooseScreenSource() {
  const char* forced = std::getenv("QUORVEL_SCREEN");
  const std::string wanted = forced != nullptr ? forced : "";
  std::optional<quorvel::Error> portalMissing;
  if (wanted != "x11") {
    std::unique_ptr<ScreenSource> portal = makePortalScreenSource();
    const quorvel::Result<void> usable = portal->available();
    if (usable) return portal;
    if (wanted == "portal") return usable.error();
    portalMissing = usable.error();
  }
  std::unique_ptr<ScreenSource> x11 = makeX11ScreenSource();
  const quorvel::Result<void> usable = x11->available();
  if (usable) return x11;
  // Where neither can be had, the portal's reason is the one to give, unless X11 was asked.
  quorvel::Error missing = portalMissing ? *portalMissing : usable.error();
  missing.code = NO_DESKTOP;
  return missing;
}

// Who plays sound now, as JSON on standard output: [{"id", "name", "icon"}...]; the id is
// what --bundles takes.
int listApplications() {
  const quorvel::Result<std::vector<PlayingApplication>> playing = playingApplications();
  if (!playing) {
    std::fprintf(stderr, "%s\n", playing.error().message().c_str());
    return 1;
  }
  try {
    nlohmann::json list = nlohmann::json::array();
    for (const PlayingApplication& application : *playing) {
      list.push_back(
          {{"id", application.id}, {"name", application.name}, {"icon", application.icon}});
    }
    std::puts(list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}

int run(const std::vector<std::string>& args) {
  const Options options = parseOptions(args);
  if (options.listApplications) return listApplications();
  std::signal(SIGPIPE, SIG_IGN);

  // Never destroyed: background threads may use them until the process exits.
  static Link link;
  if (options.socketPath.empty() || !link.connect(options.socketPath)) {
    std::fputs(USAGE, stderr);
    return WRONG_COMMAND_LINE;
  }
  link.json({{"event", "hello"}, {"pid", ::getpid()}});
  // A recording is this process's life: the computer stays awake until it ends.
  keepAwake("Quorvel", "Recording");

  static TaskQueue mainQueue;
  if (!options.screenPath.empty()) {
    auto chosen = chooseScreenSource();
    if (!chosen) fail(link, chosen.error());
    static const std::unique_ptr<ScreenSource> source = std::move(chosen).value();
    static ScreenCapture screen(link, std::filesystem::absolute(options.screenPath).string(),
                                *source, makeMovie);
    link.onBroken = [] { screen.finish(); };
    link.watch([] { screen.finish(); }, [](bool paused) { screen.pause(paused); });
    mainQueue.async([] { screen.pick(); });
    mainQueue.runForever();
  }

  // Named applications: only the sound their processes play.
  StreamChoice choice;
  if (!options.bundles.empty()) {
    choice = [asked = options.bundles](const PlaybackStream& stream) {
      return namesOneOf(applicationNames(stream.pid, stream.names), asked);
    };
  }
  static Capture capture(link, options.bundles, [&choice](TapWatcher onChange) {
    return makeSystemAudioTap(std::move(choice), std::move(onChange));
  });
  link.watch([] { Link::exitNow(DONE); });
  mainQueue.async([] {
    if (const quorvel::Result<void> started = capture.start(); !started) {
      fail(link, started.error());
    }
    nlohmann::json started = capture.info();
    started["event"] = "started";
    link.json(started);
  });
  mainQueue.runForever();
}

}  // namespace
}  // namespace sonacap

int main(int argc, char** argv) {
  return sonacap::run(std::vector<std::string>(argv + 1, argv + argc));
}
