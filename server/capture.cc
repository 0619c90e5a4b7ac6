/*
 * Keeps a system-audio tap delivering to the link and rebuilds it when the tap reports a change.
 * Deliveries, rebuilds, retries and clock checks all run as tasks on queue_, so the flags and the
 * gap count are touched from one thread. A rebuild stops the tap and starts it again, retrying
 * until retryLimit, then reports the error and exits. fillGap turns the time the stream missed
 * into silence.
 */
#include "server/capture.h"

#include <algorithm>
#include <cmath>
#include <variant>

namespace sonacap {
Capture::Capture(Link& link, std::vector<std::string> bundles, const TapMaker& makeTap, Exit exit,
                 CaptureTiming timing, Clock now)
    : link_(link),
      bundles_(std::move(bundles)),
      exit_(std::move(exit)),
      timing_(timing),
      now_(std::move(now)),
      sender_(link),
      audio_(makeTap([this](TapChange change) { restart(change); })) {
  queue_.startThread("quorvel.sonacap");
}

quorvel::Result<void> Capture::start() {
  auto opened = audio_->open();
  if (!opened) return opened.error();
  format_ = *opened;
  // Sound at another rate than the server expects would be wrong, so this is fatal.
  if (auto prepared = sender_.prepare(format_.rate); !prepared) return prepared;
  if (auto started = audio_->start(queue_, [this](Delivery delivery) { handle(delivery); });
      !started) {
    return started;
  }
  // start runs again on every rebuild; keepingTime_ keeps the self-rescheduling keepTime loop to
  // one chain.
  if (!keepingTime_ && timing_.clockCheck.count() > 0) {
    keepingTime_ = true;
    queue_.after(timing_.clockCheck, [this] { keepTime(); });
  }
  return {};
}

void Capture::keepTime() {
  if (lost_ || retrying_) gapFrames_ += fillGap(timing_.lagLimit);
  queue_.after(timing_.clockCheck, [this] { keepTime(); });
}

nlohmann::json Capture::info() {
  return {{"rate", format_.rate},
          {"channels", format_.channels},
          {"streams", format_.streams},
          {"only", bundles_},
          {"output", format_.output}};
}

void Capture::restart(TapChange change) {
  queue_.async([this, change] {
    if (change == TapChange::lost) lost_ = true;
    // A change while a rebuild waits to try again is seen by that try.
    if (restarting_ || retrying_) return;
    restarting_ = true;
    // Silence that keepTime sends before the rebuild counts in this burst's gap.
    gapFrames_ = 0;
    queue_.after(timing_.rebuildDelay, [this] { rebuild(); });
  });
}

void Capture::rebuild() {
  // Cleared before attempt so that a change reported while the tap opens schedules a fresh rebuild
  // instead of being dropped.
  restarting_ = false;
  stop();
  attempt(now_());
}

void Capture::attempt(std::chrono::steady_clock::time_point began) {
  if (const quorvel::Result<void> started = start(); !started) {
    stop();
    // The sound service restarting (an upgrade, a crash) usually takes well under a second.
    if (now_() - began < timing_.retryLimit) {
      retrying_ = true;
      // began is passed on unchanged, so retryLimit bounds the whole rebuild, not each try.
      queue_.after(timing_.retryPause, [this, began] { attempt(began); });
      return;
    }
    link_.json(errorEvent(started.error()));
    exit_(1);
    return;
  }
  retrying_ = false;
  lost_ = false;
  gapFrames_ += fillGap();
  nlohmann::json event = info();
  event["event"] = "restarted";
  // Frames to seconds, rounded to milliseconds: 96000 frames at an OUT_RATE of 48000 give 2.0.
  event["gap"] = std::round(static_cast<double>(gapFrames_) / OUT_RATE * 1000.0) / 1000.0;
  link_.json(event);
}

void Capture::stop() { audio_->stop(); }

std::uint64_t Capture::fillGap(std::chrono::milliseconds allowed) {
  if (!clockStart_) return 0;
  const std::chrono::duration<double> elapsed = now_() - *clockStart_;
  // With OUT_RATE at 48000, as the tests use, 2.1 s after the first frame is 100800 frames; less
  // 4800 sent, 96000 are missing.
  const double missing = elapsed.count() * OUT_RATE - static_cast<double>(sender_.sentFrames());
  const double allowedFrames = std::chrono::duration<double>(allowed).count() * OUT_RATE;
  if (!(missing >= 1.0) || missing <= allowedFrames) return 0;
  const auto frames = static_cast<std::uint64_t>(std::llround(missing));
  sender_.sendSilence(frames);
  return frames;
}

void Capture::handle(Delivery delivery) {
  if (!(format_.rate > 0) || format_.channels == 0) return;
  const std::size_t frames = delivery.samples.size() / format_.channels;
  if (frames > 0 && !clockStart_) {
    // Backdated by the first delivery's length, which is taken as just played: 4800 frames at
    // 48000 put the start 0.1 s before now.
    clockStart_ =
        now_() - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(static_cast<double>(frames) / format_.rate));
  }
  sender_.send(delivery.samples, format_.channels, format_.rate);
  if (delivery.lostFrames > 0) {
    // Lost frames are counted at the tap's rate and rescaled: 441 at 44100 becomes 480 at 48000.
    sender_.sendSilence(static_cast<std::uint64_t>(
        std::llround(static_cast<double>(delivery.lostFrames) * OUT_RATE / format_.rate)));
  }
}

}  // namespace sonacap
