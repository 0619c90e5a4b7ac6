#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "server/link.h"
#include "server/resampler.h"

namespace sonacap {

// Sample rate in hertz of all audio sent to the server.
inline constexpr double OUT_RATE = 48000.0;

// The mono samples of interleaved frames: the average of their channels, frame by frame. A
// partial last frame is dropped; absent when there is no whole frame.
std::optional<std::vector<float>> mixDown(std::span<const float> frames, std::uint32_t channels);

// Room for the converted samples of frames input frames at inRate, with slack for the
// converter's carry-over; absent when it cannot be counted in 32 bits.
std::optional<std::uint32_t> convertedCapacity(double inRate, std::size_t frames);

// Sound on its way to the server, for both recorders: mixed to mono, converted to OUT_RATE and
// sent in audio messages, with silence where the caller says sound is missing.
class SoundSender {
 public:
  explicit SoundSender(Link& link) : link_(link) {}

  // Gets ready for sound at rate with a fresh converter, or none at OUT_RATE; fails when no
  // converter can be made for rate.
  quorvel::Result<void> prepare(double rate);

  // Sends interleaved frames of channels channels at rate. A rate other than the prepared one
  // prepares anew; sound that cannot be converted, or holds no whole frame, is dropped.
  void send(std::span<const float> frames, std::uint32_t channels, double rate);

  // Sends frames of silence at OUT_RATE, a second at most per message.
  void sendSilence(std::uint64_t frames);

  // Frames at OUT_RATE sent so far, silence included.
  std::uint64_t sentFrames() const { return sentFrames_; }

 private:
  void sendMono(std::span<const float> samples);

  Link& link_;
  double rate_ = 0;  // the rate prepared for; 0 before the first
  std::optional<Resampler> converter_;
  std::uint64_t sentFrames_ = 0;
};

}  // namespace sonacap
