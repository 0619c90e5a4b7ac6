#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"
#include "server/task_queue.h"

namespace sonacap {

// The tapped sound as it is delivered.
struct TapFormat {
  double rate = 0;             // frames per second
  std::uint32_t channels = 0;  // interleaved in each frame
  std::uint32_t streams = 0;   // input streams delivering it
  std::string output;          // the output's name as the desktop shows it
};

// Sound handed to the capture: whole interleaved float frames at the tap's rate, then a count
// of frames that the sound system lost or that could not be kept, which stand for silence.
struct Delivery {
  std::span<const float> samples;
  std::uint64_t lostFrames = 0;
};

// What may have changed under a running tap; any of them means building the capture anew.
enum class TapChange {
  output,  // the default output changed
  format,  // the tapped output's format changed
  lost,    // the sound service failed or went away
};

// Called on a background thread on every change of an open tap.
using TapWatcher = std::function<void(TapChange)>;

// The sound the computer plays, as the capture uses it. A tap reports changes to the watcher it
// was made with.
class AudioTap {
 public:
  virtual ~AudioTap() = default;

  // Connects to the sound system and opens a tap on the default output, not yet delivering.
  // An error names the failing call and its reason, as the "error" event carries it
  // ("pa_context_connect: Connection refused").
  virtual quorvel::Result<TapFormat> open() = 0;
  // Starts handing the open tap's sound to onSound, always on queue.
  virtual quorvel::Result<void> start(TaskQueue& queue, std::function<void(Delivery)> onSound) = 0;
  // Stops delivering and closes everything open made; deliveries already queued find nothing.
  virtual void stop() = 0;
};

// A playback stream as the sound server describes it.
struct PlaybackStream {
  pid_t pid = 0;                   // of the process that plays it; 0 when the server was not told
  std::vector<std::string> names;  // what that process told the server it is
};

// Which playback streams a tap takes; an empty choice takes everything the output plays.
using StreamChoice = std::function<bool(const PlaybackStream&)>;

// An application playing sound now, as a choice of streams names it.
struct PlayingApplication {
  std::string id;    // the most particular of its names (a desktop-file id where it has one)
  std::string name;  // what it calls itself; its id when it says nothing
  std::string icon;  // an icon name of the desktop's theme, empty when it gives none
};

// The applications with a playback stream on any output now, each once, in the sound server's
// order; the recorder's own process is left out.
quorvel::Result<std::vector<PlayingApplication>> playingApplications();

// The sound system of this machine: the mix of what the default output plays, its chosen streams
// only when given a choice, following streams as they come and go.
std::unique_ptr<AudioTap> makeSystemAudioTap(StreamChoice choice, TapWatcher onChange);

}  // namespace sonacap
