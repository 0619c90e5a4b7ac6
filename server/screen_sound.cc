/*
 * Puts the screen stream's sound on one timeline. ScreenSound starts that timeline at the first
 * valid video time, sends silence through the sender for gaps in the sound, then hands each buffer
 * to the movie and the sender. SoundClock stamps buffers from their sample count and corrects its
 * base once per window.
 */
#include "server/screen_sound.h"

#include <algorithm>
#include <cmath>

namespace sonacap {
namespace {

// Gaps are filled only between these lengths, in seconds: shorter ones are delivery jitter,
// longer ones a clock that jumped.
constexpr double SHORTEST_GAP = 0.05;
constexpr double LONGEST_GAP = 3600.0;

}  // namespace

void ScreenSound::video(const VideoFrame& frame) {
  if (!recordStart_ && frame.valid && std::isfinite(frame.time)) recordStart_ = frame.time;
}

void ScreenSound::sound(const SoundBuffer& buffer, RecordingOutput* movie) {
  if (!(buffer.rate > 0) || buffer.channels == 0) return;
  const std::size_t frames = buffer.frames.size() / buffer.channels;
  if (frames == 0) return;
  // A trailing partial frame is dropped: 10 floats over 3 channels keep 9.
  const auto whole = buffer.frames.first(frames * buffer.channels);
  if (std::isfinite(buffer.time)) {
    fillGap(buffer.time);
    audioEnd_ = buffer.time + static_cast<double>(frames) / buffer.rate;
  }
  if (movie) movie->sound(whole, buffer.channels, buffer.rate, buffer.time);
  sender_.send(whole, buffer.channels, buffer.rate);
}

void ScreenSound::fillGap(double time) {
  const std::optional<double> reference = audioEnd_ ? audioEnd_ : recordStart_;
  if (!reference) return;
  const double gap = time - *reference;
  if (gap <= SHORTEST_GAP || gap >= LONGEST_GAP) return;
  // The gap in seconds times OUT_RATE, truncated to whole frames.
  sender_.sendSilence(static_cast<std::uint64_t>(gap * OUT_RATE));
}

double SoundClock::stamp(double arrived, std::size_t frames, double rate, std::uint64_t lost) {
  const double duration = static_cast<double>(frames) / rate;
  // The first buffer ended at arrival, so it began one duration earlier.
  if (!base_) base_ = arrived - duration;
  counted_ += static_cast<double>(lost) / rate;
  double start = *base_ + counted_;
  double lead = arrived - duration - start;
  if (lead > GAP) {
    *base_ += lead;
    start += lead;
    lead = 0;
  }
  windowLead_ = windowLead_ ? std::min(*windowLead_, lead) : lead;
  counted_ += duration;
  if (counted_ - windowStart_ >= WINDOW) {
    // The window's smallest lead is applied only above TOLERANCE, so 0.01 moves base_ but 0.003
    // does not.
    if (std::abs(*windowLead_) > TOLERANCE) *base_ += *windowLead_;
    windowStart_ = counted_;
    windowLead_.reset();
  }
  return start;
}

}  // namespace sonacap
