/*
 * Opens a system audio tap for the chosen streams, starts it delivering on the task queue, and
 * turns each delivery into a clock-stamped SoundBuffer for onSound. open must come before start,
 * because start uses the queue and tap that open stores. A tap change queues one reopen, which
 * stops and reopens the tap and retries every RETRY until it starts again. stop sets stopping_ so
 * that a reopen still waiting on the queue does nothing.
 */
#include "server/content_sound.h"

#include <chrono>

namespace sonacap {
namespace {

constexpr std::chrono::milliseconds RETRY{500};

}  // namespace

ContentSound::ContentSound(StreamChoice choice) : choice_(std::move(choice)) {}

quorvel::Result<void> ContentSound::open(TaskQueue& queue,
                                         std::function<void(SoundBuffer)> onSound) {
  queue_ = &queue;
  onSound_ = std::move(onSound);
  tap_ = makeSystemAudioTap(choice_, [this](TapChange) {
    // The exchange lets only the first change queue a reopen; later changes are absorbed until
    // reopen clears the flag.
    if (!reopening_.exchange(true)) queue_->async([this] { reopen(); });
  });
  auto opened = tap_->open();
  if (!opened) return opened.error();
  format_ = *opened;
  return {};
}

quorvel::Result<void> ContentSound::start() {
  return tap_->start(*queue_, [this](Delivery delivery) { deliver(delivery); });
}

void ContentSound::stop() {
  stopping_ = true;
  if (tap_) tap_->stop();
}

void ContentSound::reopen() {
  if (stopping_) return;
  tap_->stop();
  auto opened = tap_->open();
  if (opened) {
    format_ = *opened;
    // Cleared before start, so a change during or after the restart queues a fresh reopen.
    reopening_ = false;
    if (tap_->start(*queue_, [this](Delivery delivery) { deliver(delivery); })) return;
    // Set again so that changes stay absorbed while the retry below is pending.
    reopening_ = true;
    tap_->stop();
  }
  queue_->after(RETRY, [this] { reopen(); });
}

void ContentSound::deliver(const Delivery& delivery) {
  const std::uint32_t channels = format_.channels;
  if (channels == 0 || delivery.samples.empty()) return;
  // Interleaved samples: 960 samples at 2 channels give 480 frames for the clock stamp.
  const std::size_t frames = delivery.samples.size() / channels;
  onSound_({.time = clock_.stamp(steadySeconds(), frames, format_.rate, delivery.lostFrames),
            .rate = format_.rate,
            .channels = channels,
            .frames = delivery.samples});
}

}  // namespace sonacap
