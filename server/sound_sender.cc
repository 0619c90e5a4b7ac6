/*
 * Turns captured sound into what the server expects: mono samples at OUT_RATE, sent as audio
 * messages over the link. mixDown averages the channels, convertedCapacity sizes the buffer for
 * the resampler, and a SoundSender keeps one resampler for the rate it last prepared. prepare
 * rebuilds that resampler, send prepares again whenever the rate changes, and every sent sample,
 * silence included, is counted in sentFrames_.
 */
#include "server/sound_sender.h"

#include <algorithm>
#include <cmath>

namespace sonacap {
namespace {

// The most silence one audio message carries: one second.
constexpr std::uint64_t SILENCE_CHUNK = 48000;

}  // namespace

// Five samples of two channels give two mono frames; the fifth sample is dropped.
std::optional<std::vector<float>> mixDown(std::span<const float> frames, std::uint32_t channels) {
  if (channels < 1 || frames.size() < channels) return std::nullopt;
  const std::size_t count = frames.size() / channels;
  const auto divisor = static_cast<float>(channels);
  std::vector<float> mono(count);
  for (std::size_t i = 0; i < count; ++i) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += frames[i * channels + c];
    mono[i] = sum / divisor;
  }
  return mono;
}

std::optional<std::uint32_t> convertedCapacity(double inRate, std::size_t frames) {
  // For example 441 frames at 44100 hertz give 480, and with the slack of 64 the capacity is 544.
  const double quotient = OUT_RATE * static_cast<double>(frames) / inRate;
  if (!std::isfinite(quotient) || quotient <= -1.0 || quotient >= 4294967296.0 - 64.0) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(quotient) + 64;
}

quorvel::Result<void> SoundSender::prepare(double rate) {
  // Both are cleared first, so a failed make leaves no converter for an old rate, and rate_ stays
  // 0; the next send then tries to prepare again.
  converter_.reset();
  rate_ = 0;
  if (rate != OUT_RATE) {
    auto made = Resampler::make(rate, OUT_RATE);
    if (!made) return made.error();
    converter_.emplace(std::move(made).value());
  }
  rate_ = rate;
  return {};
}

void SoundSender::send(std::span<const float> frames, std::uint32_t channels, double rate) {
  // If preparing fails, the whole batch is dropped.
  if (rate != rate_ && !prepare(rate)) return;
  std::optional<std::vector<float>> mixed;
  std::span<const float> mono = frames;
  if (channels != 1) {
    mixed = mixDown(frames, channels);
    if (!mixed) return;
    mono = *mixed;
  }
  if (mono.empty()) return;
  if (!converter_) {
    sendMono(mono);
    return;
  }
  const auto capacity = convertedCapacity(rate, mono.size());
  if (!capacity) return;
  std::vector<float> out(*capacity);
  const auto converted = converter_->process(mono, out);
  // The converter may hold some input back, so a call can return no samples at all, and then
  // nothing is sent.
  if (converted && *converted > 0) sendMono(std::span(out.data(), *converted));
}

void SoundSender::sendSilence(std::uint64_t frames) {
  static const std::vector<float> zeros(SILENCE_CHUNK, 0.0f);
  while (frames > 0) {
    // For example 120000 frames go out as messages of 48000, 48000 and 24000 samples, all taken
    // from the one shared buffer of zeros.
    const std::uint64_t chunk = std::min(frames, SILENCE_CHUNK);
    sendMono(std::span(zeros.data(), static_cast<std::size_t>(chunk)));
    frames -= chunk;
  }
}

void SoundSender::sendMono(std::span<const float> samples) {
  link_.send(AUDIO_MESSAGE, std::as_bytes(samples));
  // The samples are mono, so their count is also the number of frames at OUT_RATE.
  sentFrames_ += samples.size();
}

}  // namespace sonacap
