/*
 * Gathers each playback stream's mono sound in its own queue, keyed by stream id, and sums the
 * queues into the output's buffer. feed appends a stream's samples and sets it primed once its
 * queue reaches its own prime. mix adds only the primed queues and raises the prime of any live
 * stream that runs short. remove lets an ended stream drain before it is erased, and add gives a
 * fresh start only to a stream that is new or has ended.
 */
#include "server/stream_mixer.h"

#include <algorithm>

namespace sonacap {

void StreamMixer::add(std::uint32_t stream) {
  const auto found = streams_.find(stream);
  // A stream that is still live keeps its queue and its raised prime.
  if (found != streams_.end() && !found->second.ended) return;
  Pending pending;
  pending.prime = prime_;
  streams_.insert_or_assign(stream, std::move(pending));
}

bool StreamMixer::ready() const {
  return streams_.empty() ||
         std::ranges::any_of(streams_, [](const auto& entry) { return entry.second.primed; });
}

void StreamMixer::remove(std::uint32_t stream) {
  const auto found = streams_.find(stream);
  if (found == streams_.end()) return;
  // With nothing left it goes at once; otherwise it is marked primed, so that mix drains what
  // remains even when that is less than its prime.
  if (found->second.samples.empty()) {
    streams_.erase(found);
  } else {
    found->second.ended = true;
    found->second.primed = true;
  }
}

void StreamMixer::feed(std::uint32_t stream, std::span<const float> samples) {
  const auto found = streams_.find(stream);
  if (found == streams_.end() || found->second.ended) return;
  Pending& pending = found->second;
  pending.samples.insert(pending.samples.end(), samples.begin(), samples.end());
  // The oldest samples go, so the queue keeps the newest limit_.
  if (pending.samples.size() > limit_) {
    pending.samples.erase(
        pending.samples.begin(),
        pending.samples.begin() + static_cast<std::ptrdiff_t>(pending.samples.size() - limit_));
  }
  if (pending.samples.size() >= pending.prime) pending.primed = true;
}

void StreamMixer::mix(std::span<float> out) {
  std::fill(out.begin(), out.end(), 0.0f);
  for (auto it = streams_.begin(); it != streams_.end();) {
    Pending& pending = it->second;
    if (pending.primed) {
      const std::size_t taken = std::min(out.size(), pending.samples.size());
      for (std::size_t i = 0; i < taken; ++i) out[i] += pending.samples[i];
      pending.samples.erase(pending.samples.begin(),
                            pending.samples.begin() + static_cast<std::ptrdiff_t>(taken));
      if (taken < out.size() && !pending.ended) {
        pending.primed = false;
        // With prime_ 4800 and limit_ 96000 the cap is 24000, so successive primes run 4800, 7200,
        // 10800, 16200, 24000; if limit_/4 is below prime_, the cap is prime_.
        pending.prime = std::min(pending.prime * 3 / 2, std::max(prime_, limit_ / 4));
      }
    }
    if (pending.ended && pending.samples.empty()) {
      it = streams_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace sonacap
