/*
 * Tests captureSize's scaling, ScreenSound's mono mix, drop rules, timeline and rate conversion,
 * SoundClock's stamps, and ScreenCapture's run from picker to exit. LinkTest connects a Link to a
 * TestServer and reads back what the code sends. ScriptedSource and ScriptedRecording take the
 * place of the platform stream and the movie writer, logging calls and firing callbacks on the
 * test's thread. ScreenCaptureTest keeps the exit status in a promise and stores timers rather
 * than running them, so a test fires a timer by hand when it wants that exit.
 */
#include "server/screen_capture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <future>
#include <mutex>
#include <random>

#include "common/files.h"
#include "server/test_support.h"

namespace sonacap {
namespace {

using namespace sonacap::testing;

// Worked cases: 1280 by 800 at scale 2 is 2560 by 1600, scaled by 0.75 to 1920 by 1200; 801 by 601
// needs no scaling and loses a pixel on each side to evenness; 10 by 900 has a side under 16 and
// falls back to 1920 by 1080; 3000 by 16 passes the check yet ends 10 pixels high.
TEST(CaptureSize, PixelsScaledDownToFitWithEvenSides) {
  struct Case {
    ScreenContent content;
    CaptureSize size;
  };
  const std::vector<Case> cases = {
      {{1512, 982, 2}, {1846, 1200}}, {{2560, 1440, 1}, {1920, 1080}},
      {{1280, 800, 2}, {1920, 1200}}, {{800, 600, 2}, {1600, 1200}},
      {{801, 601, 1}, {800, 600}},    {{10, 900, 1}, {1920, 1080}},
      {{1920, 17, 1}, {1920, 16}},    {{3000, 16, 1}, {1920, 10}},
      {{NAN, 600, 1}, {1920, 1080}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(
        std::vector<double>{c.content.width, c.content.height, c.content.scale}));
    EXPECT_EQ(captureSize(c.content), c.size);
  }
}

// A link to a test server, for what the screen recorder sends.
class LinkTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(link.connect(path));
    ASSERT_TRUE(server.accept());
  }

  // The sizes of the audio messages that came, in order, until nothing comes for a moment.
  std::vector<std::size_t> audioSizes(std::vector<float>* samples = nullptr) {
    // Returns only once the server has been quiet for 200 ms, so the sending must have finished,
    // or run alongside as in play; every message must be audio.
    std::vector<std::size_t> sizes;
    while (const auto message = server.next(200ms)) {
      EXPECT_EQ(message->type, AUDIO_MESSAGE);
      const auto more = samplesOf(message->payload);
      sizes.push_back(more.size());
      if (samples) samples->insert(samples->end(), more.begin(), more.end());
    }
    return sizes;
  }

  TempFolder folder;
  std::string path = folder.path() + "/screen.sock";
  TestServer server{path};
  Link link;
};

// Sound as the stream hands it over, with its samples kept alive beside it.
struct Sound {
  std::vector<float> samples;
  SoundBuffer buffer;

  Sound(double time, std::vector<float> interleaved, std::uint32_t channels, double rate = 48000)
      : samples(std::move(interleaved)),
        buffer{.time = time, .rate = rate, .channels = channels, .frames = samples} {}
  Sound(const Sound&) = delete;
};

// Frames of a left and a right level, interleaved.
std::vector<float> twoChannels(std::size_t frames, float left, float right) {
  std::vector<float> samples;
  for (std::size_t i = 0; i < frames; ++i) samples.insert(samples.end(), {left, right});
  return samples;
}

// The default levels mix to 0.375, the mean of 0.5 and 0.25, as MixesToMono expects.
Sound stereo(double time, std::size_t frames = 480, float left = 0.5f, float right = 0.25f) {
  return Sound(time, twoChannels(frames, left, right), 2);
}

VideoFrame frameAt(double time) {
  VideoFrame frame;
  frame.time = time;
  return frame;
}

using ScreenSoundTest = LinkTest;

TEST_F(ScreenSoundTest, MixesToMono) {
  ScreenSound sound(link);
  sound.sound(stereo(1.0).buffer);
  std::vector<float> samples;
  EXPECT_EQ(audioSizes(&samples), std::vector<std::size_t>{480});
  EXPECT_EQ(samples, std::vector<float>(480, 0.375f));
  EXPECT_EQ(sound.sentFrames(), 480u);

  // A partial last frame is left out.
  Sound partial(1.01, {1.0f, 0.0f, 0.5f, -0.5f, 0.25f, 0.75f, 1.0f}, 2);
  sound.sound(partial.buffer);
  samples.clear();
  // Seven samples over two channels are three whole frames: (1+0)/2, (0.5-0.5)/2 and (0.25+0.75)/2
  // give 0.5, 0 and 0.5, and the lone trailing 1.0 is dropped.
  EXPECT_EQ(audioSizes(&samples), std::vector<std::size_t>{3});
  EXPECT_EQ(samples, (std::vector<float>{0.5f, 0.0f, 0.5f}));
}

TEST_F(ScreenSoundTest, DropsWhatHoldsNoSound) {
  ScreenSound sound(link);
  struct Case {
    const char* name;
    std::function<void(SoundBuffer&)> spoil;
  };
  // Each case spoils one field of an otherwise good buffer; a single sample against two channels
  // is zero whole frames, so nothing is sent and sentFrames stays 0.
  const std::vector<Case> cases = {
      {"no rate", [](SoundBuffer& b) { b.rate = 0; }},
      {"no channels", [](SoundBuffer& b) { b.channels = 0; }},
      {"no samples", [](SoundBuffer& b) { b.frames = {}; }},
      {"less than a frame", [](SoundBuffer& b) { b.frames = b.frames.first(1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sound s = stereo(1.0);
    c.spoil(s.buffer);
    sound.sound(s.buffer);
    EXPECT_EQ(audioSizes(), std::vector<std::size_t>{});
  }
  EXPECT_EQ(sound.sentFrames(), 0u);
}

// A step is a video frame when video is set, otherwise a buffer of frames at time sound; sent
// lists every message that follows, silence first, then the buffer's own.
struct TimelineStep {
  std::optional<double> video;  // a frame at this time, or a sound buffer at sound
  double sound = 0;
  std::size_t frames = 480;
  std::vector<std::size_t> sent;  // the audio messages that follow
};

// Hands the step to sound from another thread (a long gap's silence is more than the socket
// holds) and gives the sizes of the audio messages it sent.
std::vector<std::size_t> play(LinkTest& test, ScreenSound& sound, const TimelineStep& step) {
  // Read on the test thread while the send runs beside it; get afterwards waits for the send to
  // end and rethrows anything it threw.
  auto sending = std::async(std::launch::async, [&] {
    if (step.video) {
      sound.video(frameAt(*step.video));
    } else {
      sound.sound(stereo(step.sound, step.frames).buffer);
    }
  });
  auto sizes = test.audioSizes();
  sending.get();
  return sizes;
}

TEST_F(ScreenSoundTest, OneTimelineFromTheFirstVideoFrame) {
  using Step = TimelineStep;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // A frame at 1.0 and sound at 1.25 give 0.25 s of silence, 12000 frames, before the 480. Back to
  // back, the buffer at 1.01 meets the end of the one at 1.00; the one at 1.10 comes 0.08 s after
  // the end at 1.02, so 3840 frames of silence go first.
  const std::vector<Case> cases = {
      {"sound 0.25 s after the first frame",
       {{1.0, 0, 0, {}}, {std::nullopt, 1.25, 480, {12000, 480}}}},
      {"sound before any frame", {{std::nullopt, 1.0, 480, {480}}, {2.0, 0, 0, {}}}},
      {"only the first frame counts",
       {{1.0, 0, 0, {}}, {5.0, 0, 0, {}}, {std::nullopt, 1.0, 480, {480}}}},
      {"back to back, then a gap",
       {{std::nullopt, 1.00, 480, {480}},
        {std::nullopt, 1.01, 480, {480}},
        {std::nullopt, 1.10, 480, {3840, 480}}}},
      {"a long gap in chunks of a second",
       {{std::nullopt, 1.0, 480, {480}}, {std::nullopt, 3.51, 480, {48000, 48000, 24000, 480}}}},
      {"a gap of exactly 0.05 s", {{0.0, 0, 0, {}}, {std::nullopt, 0.05, 480, {480}}}},
      {"an hour is no gap", {{0.0, 0, 0, {}}, {std::nullopt, 3600.0, 480, {480}}}},
      {"earlier than the last end",
       {{std::nullopt, 1.0, 480, {480}}, {std::nullopt, 0.5, 480, {480}}}},
      {"no time: sent, the timeline stays",
       {{std::nullopt, 1.0, 480, {480}},
        {std::nullopt, NAN, 480, {480}},
        {std::nullopt, 1.01, 480, {480}}}},
  };
  // In the long gap, the buffer at 1.00 ends at 1.01 and the next starts 2.5 s later, so its
  // 120000 frames of silence go as 48000, 48000 and 24000. A gap of exactly 0.05 s, an hour, an
  // earlier time or a NaN time adds no silence, and a NaN buffer leaves the end where it was.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenSound sound(link);
    std::uint64_t total = 0;
    for (const auto& step : c.steps) {
      const auto sizes = play(*this, sound, step);
      EXPECT_EQ(sizes, step.sent);
      for (auto size : sizes) total += size;
    }
    // sentFrames counts silence as well as sound: it equals every message size added up.
    EXPECT_EQ(sound.sentFrames(), total);
  }
}

TEST_F(ScreenSoundTest, OtherRatesAreConvertedWithOneConverterPerRate) {
  ScreenSound sound(link);
  // Each buffer continues the wave from sample first, so the ten buffers join into one unbroken
  // 1000 Hz tone.
  const auto tone = [](double rate, std::size_t frames, std::size_t first) {
    std::vector<float> samples(frames);
    for (std::size_t i = 0; i < frames; ++i) {
      samples[i] = 0.5f * static_cast<float>(
                              std::sin(2 * M_PI * 1000 * static_cast<double>(first + i) / rate));
    }
    return samples;
  };
  std::vector<float> out;
  // A second at 44100 in tenths: the converter's history carries from buffer to buffer.
  for (int i = 0; i < 10; ++i) {
    Sound s(i * 0.1, tone(44100, 4410, static_cast<std::size_t>(i) * 4410), 1, 44100);
    sound.sound(s.buffer);
  }
  audioSizes(&out);
  // Never flushed: the converter keeps back its delay, a few hundred samples.
  EXPECT_LE(out.size(), 48000u);
  // Ten buffers of 4410 samples would make exactly 48000 at the new rate; what is held back must
  // stay under 1000.
  ASSERT_GT(out.size(), 47000u);
  // The tone is looked for between output samples 4800 and 40000, from 0.1 s to about 0.83 s in.
  EXPECT_NEAR(peakFrequency({out.begin() + 4800, out.begin() + 40000}, 48000, 500, 2000, 2), 1000,
              4);
  // At OUT_RATE it goes straight through.
  sound.sound(stereo(1.0, 480).buffer);
  EXPECT_EQ(audioSizes(), std::vector<std::size_t>{480});
}

// A sound card whose clock runs fast or slow against the system's, delivering 10 ms buffers
// that arrive late by up to 30 ms: after 30 minutes the stamps are still within 40 ms of the
// time the sound was played, and no stamp jumps by a gap.
TEST(SoundClock, HeldToTheClockOverHalfAnHour) {
  // Each true rate is 300 parts per million off 48000: counting frames at the nominal rate alone
  // would drift 1800 s × 0.0003 = 0.54 s by the end, so the stamps must follow arrival times. Half
  // an hour is 30 × 60 × 100 buffers of 480 frames, 10 ms each, and the fixed seed gives the same
  // delays on every run.
  for (const double trueRate : {48000.0 * 1.0003, 48000.0, 48000.0 * 0.9997}) {
    SCOPED_TRACE(trueRate);
    std::mt19937 random(7);
    std::uniform_real_distribution<double> delay(0.0, 0.03);
    SoundClock clock;
    const std::size_t frames = 480;
    double worst = 0;
    double lastStamp = -1;
    for (std::size_t i = 0; i < std::size_t{30} * 60 * 100; ++i) {
      const double played = 100.0 + static_cast<double>(i * frames) / trueRate;
      const double done = played + frames / trueRate;
      const double stamp = clock.stamp(done + delay(random), frames, 48000);
      worst = std::max(worst, std::abs(stamp - played));
      if (lastStamp >= 0) {
        // The step between stamps, less one buffer's 10 ms, stays under 50 ms, so no stamp jumps
        // as if sound were lost.
        EXPECT_LT(stamp - lastStamp - 0.01, 0.05);
      }
      lastStamp = stamp;
    }
    EXPECT_LT(worst, 0.040);
  }
}

TEST(SoundClock, LostFramesAndStallsBecomeGaps) {
  SoundClock clock;
  // A buffer's stamp is its arrival less its own length, 480/48000 = 0.01 s: 10.01 gives 10.0, and
  // the next buffer follows on at 10.01.
  EXPECT_DOUBLE_EQ(clock.stamp(10.01, 480, 48000), 10.0);
  // From the end at 10.02, 4800 lost frames add 0.1 s, placing the next buffer at 10.12; after two
  // silent seconds the timeline restarts at the arrival, 12.14 - 0.01.
  EXPECT_DOUBLE_EQ(clock.stamp(10.02, 480, 48000), 10.01);
  // The sound system says it lost 4800 frames before this buffer.
  EXPECT_DOUBLE_EQ(clock.stamp(10.13, 480, 48000, 4800), 10.12);
  // Nothing for two seconds: the next buffer is placed where it arrived.
  EXPECT_NEAR(clock.stamp(12.14, 480, 48000), 12.13, 1e-9);
}

// The picker and stream as a script the test plays.
class ScriptedSource : public ScreenSource {
 public:
  // Calls are logged in order; start and stop call done at once on the caller's thread, and the
  // picker and stream callbacks are kept for the test to fire.
  quorvel::Result<void> available() override { return {}; }
  void pick(PickerEvents events) override {
    picker = std::move(events);
    calls.push_back("pick");
  }
  quorvel::Result<void> open(const StreamSettings& settings, TaskQueue&,
                             StreamEvents events) override {
    calls.push_back("open " + std::to_string(settings.size.width) + "x" +
                    std::to_string(settings.size.height));
    stream = std::move(events);
    if (openFailure) return *openFailure;
    return {};
  }
  void start(std::function<void(quorvel::Result<void>)> done) override {
    calls.push_back("start");
    if (startFailure) {
      done(*startFailure);
    } else {
      done({});
    }
  }
  void stop(std::function<void()> done) override {
    calls.push_back("stop");
    done();
  }

  PickerEvents picker;
  StreamEvents stream;
  std::optional<quorvel::Error> openFailure;
  std::optional<quorvel::Error> startFailure;
  std::vector<std::string> calls;
};

class ScriptedRecording : public RecordingOutput {
 public:
  // Reports started on its first frame only and ignores sound; on finish it reports finished with
  // closesWith, 2.5 s by default, unless closes is false, in which case the file never reports
  // closing.
  explicit ScriptedRecording(Events events) : events_(std::move(events)) {}
  void video(const VideoFrame&) override {
    if (frames++ == 0) events_.started();
  }
  void sound(std::span<const float>, std::uint32_t, double, double) override {}
  void pause(bool paused) override { pauses.push_back(paused); }
  void finish() override {
    finishes++;
    if (closes) events_.finished(closesWith);
  }
  Events events_;
  int frames = 0;
  int finishes = 0;
  std::vector<bool> pauses;
  bool closes = true;
  double closesWith = 2.5;
};

class ScreenCaptureTest : public LinkTest {
 protected:
  // The recording maker checks the path, returns refuseRecording when it is set, and otherwise
  // keeps a raw pointer to what it made while the capture owns it. The exit fills the status
  // promise, and timers are only stored, under the mutex, since ScreenCapture arms them from its
  // queue thread as well.
  std::unique_ptr<ScreenCapture> makeCapture() {
    return std::make_unique<ScreenCapture>(
        link, output, source,
        [this](const std::string& path, CaptureSize, RecordingOutput::Events events)
            -> quorvel::Result<std::unique_ptr<RecordingOutput>> {
          EXPECT_EQ(path, output);
          if (refuseRecording) return *refuseRecording;
          auto made = std::make_unique<ScriptedRecording>(std::move(events));
          made->closes = recordingCloses;
          recording = made.get();
          return std::unique_ptr<RecordingOutput>(std::move(made));
        },
        [this](int status) { exited.set_value(status); },
        [this](std::chrono::duration<double> delay, Task task) {
          std::lock_guard lock(mutex);
          timers.emplace_back(delay.count(), std::move(task));
        });
  }

  nlohmann::json nextEvent(std::chrono::milliseconds limit = 2s) {
    // Audio messages are skipped; null when no event comes within the limit.
    while (const auto message = server.next(limit)) {
      if (message->type == EVENT_MESSAGE) return nlohmann::json::parse(message->payload);
    }
    return nullptr;
  }
  std::optional<int> exitStatus(std::chrono::milliseconds limit = 2s) {
    // A timeout leaves the future unread, so a later call can still wait for the status.
    if (status.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return status.get();
  }
  // Delays of the timers armed so far.
  std::vector<double> timerDelays() {
    std::lock_guard lock(mutex);
    std::vector<double> delays;
    for (const auto& timer : timers) delays.push_back(timer.first);
    return delays;
  }
  // Starts a recording of HEADLESS-1's size, read up to "started".
  void startRecording(ScreenCapture& capture) {
    capture.pick();
    ASSERT_EQ(nextEvent(), nlohmann::json({{"event", "picking"}}));
    source.picker.chosen({1920, 1080, 1});
    ASSERT_EQ(nextEvent()["event"], "started");
  }

  std::string output = folder.path() + "/out.mp4";
  ScriptedSource source;
  ScriptedRecording* recording = nullptr;
  std::optional<quorvel::Error> refuseRecording;
  bool recordingCloses = true;
  std::promise<int> exited;
  std::future<int> status = exited.get_future();
  std::mutex mutex;
  std::vector<std::pair<double, Task>> timers;
};

TEST_F(ScreenCaptureTest, AnOutputThatCannotBeWrittenEndsBeforeThePicker) {
  // A folder that does not exist makes the write check fail with ENOENT, before the picker or any
  // other source call.
  output = folder.path() + "/missing/out.mp4";
  auto capture = makeCapture();
  capture->pick();
  EXPECT_EQ(nextEvent(),
            nlohmann::json::parse(R"({"event":"error","code":"nowrite",)"
                                  R"("message":"No such file or directory [errno 2]"})"));
  EXPECT_EQ(exitStatus(), 1);
  EXPECT_TRUE(source.calls.empty());
}

TEST_F(ScreenCaptureTest, PickingRemovesAnOldFileAndACancelEndsIt) {
  ASSERT_TRUE(quorvel::writeFile(output, "an old movie"));
  auto capture = makeCapture();
  capture->pick();
  EXPECT_EQ(nextEvent(), nlohmann::json({{"event", "picking"}}));
  struct stat info {};
  // The old file is already gone once picking is reported, because the write check removes what it
  // opened.
  EXPECT_NE(::stat(output.c_str(), &info), 0);
  source.picker.cancelled();
  EXPECT_EQ(nextEvent(), nlohmann::json({{"event", "cancelled"}}));
  EXPECT_EQ(exitStatus(), 0);
}

TEST_F(ScreenCaptureTest, FinishWhilePickingEndsQuietly) {
  auto capture = makeCapture();
  capture->pick();
  EXPECT_EQ(nextEvent()["event"], "picking");
  // With no stream yet, finish exits with 0 at once and sends nothing, but still arms the 600 s
  // wrap-up timer.
  capture->finish();
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(nextEvent(300ms), nullptr);
  EXPECT_EQ(timerDelays(), std::vector<double>{600.0});
}

TEST_F(ScreenCaptureTest, FailuresCarryTheirPlaceAndCode) {
  struct Case {
    const char* name;
    std::function<void(ScriptedSource&)> script;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"picker",
       [](ScriptedSource& s) { s.picker.failed({.reason = "Session closed", .status = 2}); },
       "picker: Session closed [2]"},
      {"stream outputs",
       [](ScriptedSource& s) {
         // openFailure must be set before chosen, because open runs inside the chosen callback and
         // returns it then.
         s.openFailure = quorvel::Error{.reason = "no video node", .status = 5};
         s.picker.chosen({1920, 1080, 1});
       },
       "addStreamOutput: no video node [5]"},
      {"start",
       [](ScriptedSource& s) {
         s.startFailure =
             quorvel::Error{.call = "pw_stream_connect", .reason = "Broken pipe", .status = 32};
         s.picker.chosen({1920, 1080, 1});
       },
       "startCapture: pw_stream_connect: Broken pipe [32]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Source and exit promise are made fresh for every case, since a promise takes one value; the
    // previous capture was destroyed at the end of its pass.
    source = ScriptedSource();
    exited = std::promise<int>();
    status = exited.get_future();
    auto capture = makeCapture();
    capture->pick();
    EXPECT_EQ(nextEvent()["event"], "picking");
    c.script(source);
    // Each message is its place, then the error's call when it has one, its reason, and its status
    // in brackets.
    EXPECT_EQ(nextEvent(), nlohmann::json({{"event", "error"}, {"message", c.message}}));
    EXPECT_EQ(exitStatus(), 1);
  }
}

TEST_F(ScreenCaptureTest, ADeclinedUserIsToldAndTheExitWaits) {
  auto capture = makeCapture();
  capture->pick();
  EXPECT_EQ(nextEvent()["event"], "picking");
  // DENIED adds the code to the event and delays the exit: nothing within 200 ms, one timer of 1.5
  // s, and the exit comes only when the test fires it.
  source.picker.failed({.reason = "Screen casting is not allowed", .code = DENIED, .status = 3});
  EXPECT_EQ(nextEvent(),
            nlohmann::json::parse(R"({"event":"error","code":"denied",)"
                                  R"("message":"picker: Screen casting is not allowed [3]"})"));
  EXPECT_EQ(exitStatus(200ms), std::nullopt);
  ASSERT_EQ(timerDelays(), std::vector<double>{1.5});
  timers[0].second();
  EXPECT_EQ(exitStatus(), 1);
}

TEST_F(ScreenCaptureTest, ARecordingEndsWithRecordedOnceForTwoFinishes) {
  auto capture = makeCapture();
  capture->pick();
  EXPECT_EQ(nextEvent()["event"], "picking");
  source.picker.chosen({1512, 982, 2});
  // 1512 by 982 at scale 2 is scaled by 1200/1964 to 1847.6 by 1200 and made even, 1846; the
  // cancel that follows is ignored.
  EXPECT_EQ(nextEvent(), nlohmann::json::parse(R"({"event":"started","screen":true,"width":1846,)"
                                               R"("height":1200,"rate":48000.0,"channels":2})"));
  source.picker.cancelled();  // too late to count
  source.stream.video(frameAt(1.0));
  EXPECT_EQ(nextEvent(), nlohmann::json({{"event", "recording"}}));
  source.stream.sound(stereo(1.25).buffer);
  capture->finish();
  capture->finish();
  // sent is 0.26: the frame at 1.0 starts the timeline, and the sound at 1.25 brings 12000 frames
  // of silence and 480 of sound, 12480 / 48000. seconds is the scripted 2.5, and the two finishes
  // give one stop and one close.
  EXPECT_EQ(nextEvent(), nlohmann::json::parse(R"({"event":"recorded","path":")" + output +
                                               R"(","seconds":2.5,"sent":0.26})"));
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(recording->finishes, 1);
  EXPECT_EQ(source.calls, (std::vector<std::string>{"pick", "open 1846x1200", "start", "stop"}));
  EXPECT_EQ(timerDelays(), std::vector<double>{600.0});
}

TEST_F(ScreenCaptureTest, ARefusedRecordingStillStreamsSound) {
  refuseRecording = quorvel::Error{.reason = "libx264 is missing", .status = 1};
  auto capture = makeCapture();
  capture->pick();
  EXPECT_EQ(nextEvent()["event"], "picking");
  source.picker.chosen({1920, 1080, 1});
  // The refusal comes before started, since the recording is made before the stream starts; the
  // sound still reaches the server.
  EXPECT_EQ(nextEvent(),
            nlohmann::json({{"event", "recordfailed"}, {"message", "libx264 is missing"}}));
  EXPECT_EQ(nextEvent()["event"], "started");
  source.stream.sound(stereo(1.0).buffer);
  const auto audio = server.next(1s);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->type, AUDIO_MESSAGE);
  // With no recording to close, finish exits with 0 after stopping the source, and no recorded
  // event is sent.
  capture->finish();
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(nextEvent(300ms), nullptr);
}

TEST_F(ScreenCaptureTest, AStoppedStreamClosesTheFileOrWaitsForTheWrapUp) {
  recordingCloses = false;
  auto capture = makeCapture();
  startRecording(*capture);
  source.stream.video(frameAt(1.0));
  EXPECT_EQ(nextEvent()["event"], "recording");
  // The recording never reports closing, so after the stopped event the process waits; the only
  // way out is the 600 s wrap-up timer, fired here by hand.
  source.stream.stopped({.reason = "The node went away", .status = 4});
  EXPECT_EQ(nextEvent(),
            nlohmann::json({{"event", "stopped"}, {"message", "The node went away [4]"}}));
  EXPECT_EQ(exitStatus(200ms), std::nullopt);
  ASSERT_EQ(timerDelays(), std::vector<double>{600.0});
  EXPECT_EQ(recording->finishes, 1);
  timers[0].second();
  EXPECT_EQ(exitStatus(), 0);
}

}  // namespace
}  // namespace sonacap
