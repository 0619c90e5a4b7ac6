#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/audio_tap.h"
#include "server/link.h"
#include "server/sound_sender.h"
#include "server/task_queue.h"

namespace sonacap {

// The waits of a rebuild.
struct CaptureTiming {
  std::chrono::milliseconds rebuildDelay{400};  // after the first change of a burst
  std::chrono::milliseconds retryPause{500};    // between attempts that fail
  std::chrono::milliseconds retryLimit{10000};  // how long a sound service may take to come back
  // How often the stream is held against the clock while the sound service is away (0: never),
  // and how far it may lag before the lag is sent as silence.
  std::chrono::milliseconds clockCheck{50};
  std::chrono::milliseconds lagLimit{60};
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Makes the capture's tap, reporting its changes to the watcher given.
using TapMaker = std::function<std::unique_ptr<AudioTap>(TapWatcher)>;

// The system-audio capture: a tap on what the computer plays, mixed to mono, converted to
// OUT_RATE and sent over the link. The stream stays true to the clock: sound lost in a
// rebuild, in a hole of the sound system or for want of room is sent as silence of its length.
// All its state lives on queue, except during the first start on the main thread.
class Capture {
 public:
  using Exit = std::function<void(int)>;

  // Makes the tap, whose every change leads to a rebuild; nothing is opened in the sound system
  // yet. exit ends the process after a failed rebuild.
  Capture(Link& link, std::vector<std::string> bundles, const TapMaker& makeTap,
          Exit exit = Link::exitNow, CaptureTiming timing = {},
          Clock now = std::chrono::steady_clock::now);
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Opens the tap and starts it delivering. A failed start leaves what it opened to stop.
  quorvel::Result<void> start();

  // "rate", "channels", "streams" and "only" of the running capture.
  nlohmann::json info();

  // Closes everything start opened; never fails.
  void stop();

  // Sends one delivery, then the silence for the frames it says were lost.
  void handle(Delivery delivery);

  TaskQueue& queue() { return queue_; }

 private:
  // Schedules a rebuild for change; a burst of calls leads to one. Safe from any thread.
  void restart(TapChange change);
  void rebuild();
  // One try at building the capture again, for a rebuild that began at began.
  void attempt(std::chrono::steady_clock::time_point began);
  // Sends the silence that brings the stream up to the time passed, if it lags by more than
  // allowed; the frames sent.
  std::uint64_t fillGap(std::chrono::milliseconds allowed = {});
  // Every clockCheck from now on, holds the stream against the clock while the tap is lost or
  // closed. A working tap that is merely late (a busy machine) is left alone: its sound is on
  // the way, and silence sent for it would cut into that sound and put the stream ahead.
  void keepTime();

  Link& link_;
  const std::vector<std::string> bundles_;
  const Exit exit_;
  const CaptureTiming timing_;
  const Clock now_;
  TapFormat format_;
  SoundSender sender_;
  bool restarting_ = false;  // a rebuild is scheduled
  bool retrying_ = false;    // a rebuild waits to try again
  bool lost_ = false;        // the sound service went away and no rebuild has succeeded since
  bool keepingTime_ = false;
  std::uint64_t gapFrames_ = 0;  // silence sent since the first change before a rebuild
  // When the first frame sent was played.
  std::optional<std::chrono::steady_clock::time_point> clockStart_;
  std::unique_ptr<AudioTap> audio_;
  TaskQueue queue_;  // last: its thread must stop before the fields it uses go
};

}  // namespace sonacap
