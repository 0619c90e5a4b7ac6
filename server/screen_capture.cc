/*
 * Sizes the capture from the chosen content, then runs a screen recording as a series of events
 * sent over the link: a write check and the picker, opening the stream and the movie recording,
 * starting, and an ending. Picker and stream callbacks may arrive on other threads; ending steps
 * and the recording's finish and failure hop onto the serial queue, while the atomic flags let
 * those threads see how far setup got. Failures in the write check, the picker, or opening or
 * starting the stream exit with 1; the other endings exit with 0, and once the ending begins a
 * wrap-up timer bounds how long the movie may take to close.
 */
#include "server/screen_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>
#include <variant>

#include "server/capture.h"

namespace sonacap {
namespace {

constexpr double SMALLEST_SIDE = 16;
constexpr double LARGEST_WIDTH = 1920;
constexpr double LARGEST_HEIGHT = 1200;

// Truncates to whole pixels and drops to an even count, with 2 as the floor: 1847.6 gives 1846,
// and 1.9 gives 2.
int evenSide(double side) {
  const auto whole = static_cast<int>(side);
  if (whole < 2) return 2;
  return whole % 2 == 1 ? whole - 1 : whole;
}

// The failing call and its reason, with the platform's status number.
std::string describe(const quorvel::Error& error) {
  return error.message() + " [" + std::to_string(error.status) + "]";
}

}  // namespace

void runAfter(std::chrono::duration<double> delay, Task task) {
  runInBackground([delay, task = std::move(task)] {
    std::this_thread::sleep_for(delay);
    task();
  });
}

CaptureSize captureSize(const ScreenContent& content) {
  double w = content.width * content.scale;
  double h = content.height * content.scale;
  // Written negated so that a NaN width, which makes the minimum NaN, also falls back to 1920 by
  // 1080.
  if (!(std::min(w, h) >= SMALLEST_SIDE)) {
    w = 1920;
    h = 1080;
  }
  // Never scales up. For 1512 by 982 at scale 2, 3024 by 1964 gives a factor of min(1, 0.635,
  // 0.611), so 1847.6 by 1200, then 1846 by 1200 after evenSide. The smallest side is checked only
  // before scaling: 3000 by 16 becomes 1920 by 10.
  const double factor = std::min({1.0, LARGEST_WIDTH / w, LARGEST_HEIGHT / h});
  return {evenSide(w * factor), evenSide(h * factor)};
}

ScreenCapture::ScreenCapture(Link& link, std::string output, ScreenSource& source,
                             RecordingMaker makeRecording, Exit exit, Timer timer,
                             ScreenTiming timing)
    : link_(link),
      output_(std::move(output)),
      source_(source),
      makeRecording_(std::move(makeRecording)),
      exit_(std::move(exit)),
      timer_(std::move(timer)),
      timing_(timing),
      sound_(link) {
  queue_.startThread("quorvel.screen");
}

void ScreenCapture::pick() {
  // The movie file is made anew by the recording; this only proves that it can be.
  const int fd = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int number = errno;
    link_.json(errorEvent(
        {.reason = std::string(std::strerror(number)) + " [errno " + std::to_string(number) + "]",
         .code = CANNOT_WRITE}));
    exit_(1);
    return;
  }
  ::close(fd);
  ::unlink(output_.c_str());
  // Said before the picker is asked for, so that its answer cannot come first.
  link_.json({{"event", "picking"}});
  source_.pick({
      .chosen =
          [this](const ScreenContent& content) {
            // This platform's picker chooses once per session; a later choice has no stream
            // to switch and is let go.
            if (!hasStream_) begin(content);
          },
      .cancelled =
          [this] {
            // Once a stream is open, a cancel is too late to end anything; before that, it ends
            // the process with 0.
            if (started_ || hasStream_) return;
            link_.json({{"event", "cancelled"}});
            exit_(0);
          },
      .failed = [this](const quorvel::Error& error) { fail("picker", error); },
  });
}

void ScreenCapture::begin(const ScreenContent& content) {
  size_ = captureSize(content);
  const StreamSettings settings{.size = size_};
  ScreenSource::StreamEvents events{
      .video =
          [this](const VideoFrame& frame) {
            sound_.video(frame);
            if (recordingOpen()) recording_->video(frame);
          },
      .sound =
          [this](const SoundBuffer& buffer) {
            // A null recording means the sound is only streamed to the server, as after a refused
            // or already closed recording.
            sound_.sound(buffer, recordingOpen() ? recording_.get() : nullptr);
          },
      .stopped =
          [this](const quorvel::Error& error) {
            queue_.async([this, error] { streamStopped(error); });
          },
  };
  if (auto opened = source_.open(settings, queue_, std::move(events)); !opened) {
    fail("addStreamOutput", opened.error());
    return;
  }
  // Made after the stream is open but before it starts; started reports straight from whichever
  // thread the recording calls it on, while finished and failed go through the queue.
  auto made = makeRecording_(output_, size_,
                             {.started =
                                  [this] {
                                    link_.json({{"event", "recording"}});
                                  },
                              .finished =
                                  [this](double seconds) {
                                    queue_.async([this, seconds] { recordingFinished(seconds); });
                                  },
                              .failed =
                                  [this](const quorvel::Error& error) {
                                    queue_.async([this, error] { recordingFailed(error); });
                                  }});
  // A refused recording is reported but is not fatal: the stream still starts and its sound still
  // reaches the server.
  if (!made) {
    link_.json({{"event", "recordfailed"}, {"message", made.error().message()}});
  } else {
    // recording_ is stored before the atomic flag is set, so a stream callback that sees
    // hasRecording_ also sees the pointer.
    recording_ = std::move(made).value();
    hasRecording_ = true;
  }
  // Set before start, so any later choice or cancel from the picker is ignored from here on.
  hasStream_ = true;
  source_.start([this](const quorvel::Result<void>& started) { startDone(started); });
}

void ScreenCapture::startDone(const quorvel::Result<void>& started) {
  if (!started) {
    fail("startCapture", started.error());
    return;
  }
  started_ = true;
  link_.json({{"event", "started"},
              {"screen", true},
              {"width", size_.width},
              {"height", size_.height},
              {"rate", OUT_RATE},
              {"channels", 2}});
}

void ScreenCapture::fail(const char* place, const quorvel::Error& error) {
  nlohmann::json event{{"event", "error"},
                       {"message", std::string(place) + ": " + describe(error)}};
  if (error.code != DENIED) {
    link_.json(event);
    exit_(1);
    return;
  }
  // The user said no in the system's own dialog; the server tells them how to allow it.
  event["code"] = DENIED;
  link_.json(event);
  timer_(timing_.deniedGrace, [this] { exit_(1); });
}

void ScreenCapture::finish() {
  queue_.async([this] { stopSequence(); });
}

void ScreenCapture::pause(bool paused) {
  queue_.async([this, paused] {
    if (recordingOpen() && !finishing_) recording_->pause(paused);
  });
}

// Caps the ending: if the movie never reports closing, the process still exits with 0 after
// wrapUp, 600 s by default.
void ScreenCapture::armWrapUp() {
  timer_(timing_.wrapUp, [this] { exit_(0); });
}

void ScreenCapture::stopSequence() {
  // Only the first call goes on; a repeated finish, or one after streamStopped, returns here.
  if (finishing_) return;
  finishing_ = true;
  armWrapUp();
  // Before the stream has started there is nothing to close, so the process ends at once, with the
  // wrap-up timer already armed.
  if (!hasStream_ || !started_) {
    exit_(0);
    return;
  }
  source_.stop([this] {
    queue_.async([this] {
      if (!recordingOpen()) {
        exit_(0);
        return;
      }
      // The stream has delivered its last frame: the movie file can be closed.
      recording_->finish();
    });
  });
}

void ScreenCapture::recordingFinished(double seconds) {
  recordingDone_ = true;
  // sent counts the streamed sound in seconds, silence fill included: a frame at 1.0 and 480
  // frames at 1.25 give 12480 frames, which is 0.26 s.
  link_.json({{"event", "recorded"},
              {"path", output_},
              {"seconds", std::isfinite(seconds) ? nlohmann::json(seconds) : nlohmann::json(0)},
              {"sent", static_cast<double>(sound_.sentFrames()) / OUT_RATE}});
  // Without finishing_, the recording ended on its own; the stream goes on and the process stays.
  if (finishing_) exit_(0);
}

void ScreenCapture::recordingFailed(const quorvel::Error& error) {
  recordingDone_ = true;
  link_.json({{"event", "recordfailed"}, {"message", describe(error)}});
  if (finishing_) exit_(0);
}

void ScreenCapture::streamStopped(const quorvel::Error& error) {
  link_.json({{"event", "stopped"}, {"message", describe(error)}});
  finishing_ = true;
  if (!recordingOpen()) {
    exit_(0);
    return;
  }
  // The exit then comes from recordingFinished or recordingFailed, or from the wrap-up timer if
  // the file never closes.
  armWrapUp();
  recording_->finish();
}

}  // namespace sonacap
