// sonacap --screen end to end on an X11 desktop without a portal (Xvfb and openbox, started by
// the test): the recorder's own picker driven with xdotool, test windows that draw a colour
// and play a tone each, and a private sound server.

#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/text.h"
#include "server/link.h"
#include "server/test_support.h"
#include "server/x11_desktop.h"

namespace sonacap {
namespace {

using namespace sonacap::testing;

constexpr const char* kPickerTitle = "^Choose what to record$";

// The red, green and blue levels at (x, y) (both even) of the movie's picture number frame.
std::optional<std::array<int, 3>> pixelOf(const std::string& movie, int frame, int x, int y) {
  const auto raw =
      outputOf("ffmpeg", {"-v", "error", "-i", movie, "-vf",
                          "select=eq(n\\," + std::to_string(frame) +
                              "),crop=2:2:" + std::to_string(x) + ":" + std::to_string(y),
                          "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  if (!raw || raw->size() < 3) return std::nullopt;
  return std::array<int, 3>{static_cast<unsigned char>((*raw)[0]),
                            static_cast<unsigned char>((*raw)[1]),
                            static_cast<unsigned char>((*raw)[2])};
}

class X11ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    ::setenv("QUORVEL_SCREEN", "x11", 1);
    ASSERT_TRUE(desktop.started()) << desktop.log();
    ASSERT_TRUE(sound.started()) << sound.log();
  }

  void TearDown() override {
    // A key held through a closing window would repeat into the next test's.
    runProgram("xdotool", {"keyup", "ctrl", "Tab", "Return", "Escape"});
    for (const pid_t helper : helpers) {
      ::kill(helper, SIGTERM);
      waitWithin(helper, 5s);
    }
    ::unsetenv("QUORVEL_SCREEN");
  }

  // A window of colour at geometry that plays a tone at hertz; its pid.
  pid_t toneWindow(const std::string& title, const std::string& colour, int hertz,
                   const std::string& geometry) {
    quorvel::SpawnRequest request;
    request.executable = TONE_WINDOW;
    request.arguments = {title, colour, std::to_string(hertz), geometry};
    const pid_t pid = quorvel::spawnProcess(request).value_or(-1);
    EXPECT_GT(pid, 0);
    helpers.push_back(pid);
    EXPECT_TRUE(
        outputOf("xdotool", {"search", "--sync", "--onlyvisible", "--name", "^" + title + "$"}));
    return pid;
  }

  pid_t launch() {
    quorvel::SpawnRequest request;
    request.executable = SONACAP_EXECUTABLE;
    request.arguments = {"--socket", socketPath, "--screen", movie};
    const pid_t pid = quorvel::spawnProcess(request).value_or(-1);
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(server.accept());
    EXPECT_EQ(server.nextEvent()["event"], "hello");
    EXPECT_EQ(server.nextEvent(), nlohmann::json({{"event", "picking"}}));
    return pid;
  }

  // Activates the picker and presses each key in turn.
  void pressInPicker(const std::vector<std::string>& keys) {
    const auto found = outputOf(
        "timeout", {"20", "xdotool", "search", "--sync", "--onlyvisible", "--name", kPickerTitle});
    ASSERT_TRUE(found) << "the picker did not show";
    const std::string window = found->substr(0, found->find('\n'));
    ASSERT_TRUE(outputOf("xdotool", {"windowactivate", "--sync", window}));
    for (const std::string& key : keys) {
      ASSERT_TRUE(outputOf("xdotool", {"key", key}));
      std::this_thread::sleep_for(200ms);
    }
  }

  // Where the picker is on the screen, once it shows.
  std::optional<Rect> pickerArea() {
    const auto found =
        outputOf("timeout", {"20", "xdotool", "search", "--sync", "--onlyvisible", "--name",
                             kPickerTitle, "getwindowgeometry", "--shell"});
    if (!found) return std::nullopt;
    Rect area;
    for (const std::string& line : quorvel::split(*found, '\n', false)) {
      const auto value = [&](const char* key) { return std::atoi(line.c_str() + strlen(key)); };
      if (line.starts_with("X=")) area.x = value("X=");
      if (line.starts_with("Y=")) area.y = value("Y=");
      if (line.starts_with("WIDTH=")) area.width = value("WIDTH=");
      if (line.starts_with("HEIGHT=")) area.height = value("HEIGHT=");
    }
    if (area.width <= 0 || area.height <= 0) return std::nullopt;
    return area;
  }

  // "started" and "recording", in either order; the started event.
  nlohmann::json started(std::vector<float>* audio) {
    nlohmann::json startedEvent;
    bool recording = false;
    for (int i = 0; i < 2; ++i) {
      const nlohmann::json event = server.nextEvent(20s, audio);
      if (event.is_object() && event["event"] == "started") startedEvent = event;
      if (event == nlohmann::json({{"event", "recording"}})) recording = true;
    }
    EXPECT_TRUE(recording);
    return startedEvent;
  }

  X11Desktop desktop;
  SoundServer sound;
  TempFolder folder;
  std::string socketPath = folder.path() + "/server.sock";
  std::string movie = folder.path() + "/movie.mp4";
  TestServer server{socketPath};
  std::vector<pid_t> helpers;
};

TEST_F(X11ScreenTest, EscapeCancels) {
  const pid_t pid = launch();
  pressInPicker({"Escape"});
  EXPECT_EQ(server.nextEvent(), nlohmann::json({{"event", "cancelled"}}));
  EXPECT_TRUE(waitWithin(pid, 10s).success());
}

// The picker speaks the user's language by the launcher's rule; Escape still cancels.
TEST_F(X11ScreenTest, ThePickerSpeaksTheUsersLanguage) {
  for (const auto& [languages, title] :
       std::vector<std::pair<std::string, std::string>>{{"ja_JP", "録画するものを選ぶ"},
                                                        {"zh_TW:en", "選擇要錄製的內容"},
                                                        {"zh_CN", "选择要录制的内容"}}) {
    SCOPED_TRACE(languages);
    ::setenv("LANGUAGE", languages.c_str(), 1);
    ::setenv("LANG", (languages.substr(0, 5) + ".UTF-8").c_str(), 1);
    const pid_t pid = launch();
    // xdotool's search reads names of ASCII only: the picker is found by its class.
    const auto found = outputOf(
        "timeout", {"20", "xdotool", "search", "--sync", "--onlyvisible", "--class", "^sonacap$"});
    ASSERT_TRUE(found);
    const std::string window = found->substr(0, found->find('\n'));
    EXPECT_EQ(outputOf("xdotool", {"getwindowname", window}), title + "\n");
    ASSERT_TRUE(outputOf("xdotool", {"windowactivate", "--sync", window}));
    ASSERT_TRUE(outputOf("xdotool", {"key", "Escape"}));
    EXPECT_EQ(server.nextEvent(), nlohmann::json({{"event", "cancelled"}}));
    EXPECT_TRUE(waitWithin(pid, 10s).success());
    ::unsetenv("LANGUAGE");
    ::unsetenv("LANG");
    server.close();
  }
}

// The window chosen is selected first the next time, found again by its class and title: a
// second recording of it is Return alone.
TEST_F(X11ScreenTest, TheLastChoiceIsSelectedNextTime) {
  ::setenv("QUORVEL_SCREEN_CHOICE", (folder.path() + "/choice.json").c_str(), 1);
  toneWindow("Small", "00FF00", 700, "320x240+600+100");
  toneWindow("Blue", "0000FF", 600, "640x360+300+200");
  for (const auto& keys : {std::vector<std::string>{"ctrl+Tab", "Right", "Return"},
                           std::vector<std::string>{"Return"}}) {
    SCOPED_TRACE(keys.size());
    const pid_t pid = launch();
    // Windows, topmost first: the blue one, then the small one.
    pressInPicker(keys);
    const nlohmann::json startedEvent = started(nullptr);
    EXPECT_EQ(startedEvent["width"], 320);
    EXPECT_EQ(startedEvent["height"], 240);
    server.sendBytes("S");
    EXPECT_EQ(server.nextEvent(30s)["event"], "recorded");
    EXPECT_TRUE(waitWithin(pid, 10s).success());
    server.close();
  }
  ::unsetenv("QUORVEL_SCREEN_CHOICE");
}

// Without a session bus there is no portal, and the X server is taken without being asked
// for; Return records the display selected at the start.
TEST_F(X11ScreenTest, ReturnRecordsTheFirstDisplay) {
  ::unsetenv("QUORVEL_SCREEN");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  toneWindow("Red", "FF0000", 1000, "400x300+0+0");
  const pid_t pid = launch();
  const std::optional<Rect> picker = pickerArea();
  ASSERT_TRUE(picker);
  pressInPicker({"Return"});
  std::vector<float> audio;
  EXPECT_EQ(started(&audio), nlohmann::json::parse(R"({"event":"started","screen":true,)"
                                                   R"("width":1920,"height":1080,)"
                                                   R"("rate":48000.0,"channels":2})"));
  EXPECT_EQ(server.nextEvent(2s, &audio), nullptr);
  server.sendBytes("S");
  EXPECT_EQ(server.nextEvent(30s, &audio)["event"], "recorded");
  EXPECT_TRUE(waitWithin(pid, 10s).success());
  EXPECT_EQ(ffprobe(movie, "stream=codec_name,width,height,r_frame_rate"),
            "h264,1920,1080,10/1\naac,0/0\n");
  // The red window in its corner, the desktop's black beside it. The points looked at are
  // away from the edges of the moving bar, where the movie's colour is a blend.
  const auto red = pixelOf(movie, 10, 220, 150);
  const auto black = pixelOf(movie, 10, 1000, 700);
  ASSERT_TRUE(red && black);
  // Red, or the white bar that crosses it; not the black desktop.
  EXPECT_GT((*red)[0], 200);
  EXPECT_LT((*black)[0], 50);
  // The picker had gone before the first picture: where it was, the first picture shows the
  // desktop under it.
  for (int x = picker->x + 8; x < picker->x + picker->width - 8; x += picker->width / 5) {
    for (int y = picker->y + 8; y < picker->y + picker->height - 8; y += picker->height / 5) {
      if (x < 420 && y < 320) continue;  // the red window's, and its moving bar
      const auto seen = pixelOf(movie, 0, x & ~1, y & ~1);
      ASSERT_TRUE(seen);
      EXPECT_LT((*seen)[0] + (*seen)[1] + (*seen)[2], 90) << "at " << x << "," << y;
    }
  }
  // A display carries the whole output's sound.
  ASSERT_GT(audio.size(), 24000u);
  const std::vector<float> last(audio.end() - 24000, audio.end());
  EXPECT_NEAR(peakFrequency(last, 48000, 500, 2000, 2), 1000, 4);
}

// A window is its own picture, covered or not, and its own program's sound only; closing it
// ends the recording with "stopped" and a whole movie.
TEST_F(X11ScreenTest, AWindowIsItsPictureAndItsSoundUntilItCloses) {
  toneWindow("Blue", "0000FF", 600, "640x360+300+200");
  const pid_t red = toneWindow("Red", "FF0000", 1000, "640x360+100+100");
  const pid_t pid = launch();
  // Windows, topmost first: the red one.
  pressInPicker({"ctrl+Tab", "Return"});
  std::vector<float> audio;
  const nlohmann::json startedEvent = started(&audio);
  EXPECT_EQ(startedEvent["width"], 640);
  EXPECT_EQ(startedEvent["height"], 360);
  // Covered by the blue window now; the recording still shows red. Then made narrower: it is
  // shown whole in the same picture size, with black beside it.
  ASSERT_TRUE(outputOf("xdotool", {"search", "--name", "^Blue$", "windowraise"}));
  EXPECT_EQ(server.nextEvent(3s, &audio), nullptr);
  ASSERT_TRUE(outputOf("xdotool", {"search", "--name", "^Red$", "windowsize", "320", "360"}));
  EXPECT_EQ(server.nextEvent(2s, &audio), nullptr);
  ::kill(red, SIGTERM);
  ASSERT_TRUE(waitWithin(red, 5s).success());
  const nlohmann::json stopped = server.nextEvent(10s, &audio);
  EXPECT_EQ(stopped["event"], "stopped") << stopped;
  const nlohmann::json recorded = server.nextEvent(30s, &audio);
  EXPECT_EQ(recorded["event"], "recorded") << recorded;
  EXPECT_TRUE(waitWithin(pid, 10s).success());

  EXPECT_EQ(ffprobe(movie, "stream=codec_name,width,height"), "h264,640,360\naac\n");
  const auto covered = pixelOf(movie, 20, 480, 300);
  const auto narrowed = pixelOf(movie, 45, 336, 180);
  const auto beside = pixelOf(movie, 45, 40, 180);
  ASSERT_TRUE(covered && narrowed && beside);
  // Red, or the white bar that crosses it; not the blue window over it.
  EXPECT_GT((*covered)[0], 200) << "the covered part is the window's own";
  EXPECT_GT((*narrowed)[0], 200);
  EXPECT_LT((*beside)[0] + (*beside)[1] + (*beside)[2], 60) << "no letterbox after the resize";
  ASSERT_GT(audio.size(), 72000u);
  const std::vector<float> middle(audio.begin() + 24000, audio.begin() + 72000);
  EXPECT_GT(amplitudeAt(middle, 1000), 0.3);
  EXPECT_LT(amplitudeAt(middle, 600), 0.02) << "another program's tone came in";
}

}  // namespace
}  // namespace sonacap
