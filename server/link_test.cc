/*
 * Tests Link against a TestServer listening on a socket in a temporary folder. They cover message
 * framing, dropped events that cannot be serialised, whole messages from concurrent senders, and
 * the watch's stop, pause and end-of-stream handling. They also check that a broken link is
 * reported once, that paths are limited to 103 bytes, and that the constants match the server's
 * contract file.
 */
#include "server/link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include "common/files.h"
#include "server/capture.h"
#include "server/screen_capture.h"
#include "server/test_support.h"

namespace sonacap {
namespace {

using namespace sonacap::testing;

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With SIGPIPE ignored, a write to a closed peer fails with an error that writeAll reports,
    // instead of ending the test process.
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_FALSE(folder.path().empty());
    ASSERT_TRUE(link.connect(path));
    ASSERT_TRUE(server.accept());
  }

  TempFolder folder;
  // Members are built in declaration order, so the folder exists before the path, and the server
  // listens before SetUp connects.
  std::string path = folder.path() + "/link.sock";
  TestServer server{path};
  Link link;
};

std::vector<std::byte> bytesOf(const std::string& text) {
  const auto* data = reinterpret_cast<const std::byte*>(text.data());
  return {data, data + text.size()};
}

TEST_F(LinkTest, FramesMessagesBackToBack) {
  link.send(AUDIO_MESSAGE, {});
  const std::vector<float> samples(480, 0.25f);
  link.send(AUDIO_MESSAGE, std::as_bytes(std::span(samples)));
  link.json({{"event", "hello"}, {"pid", 42}});

  char header[10];
  ASSERT_EQ(::read(server.connection(), header, 10), 10);
  // The empty message is "A" and four zero length bytes. The 480 floats are 1920 bytes, 0x0780,
  // which is written little-endian as 80 07 00 00.
  EXPECT_EQ(std::string(header, 10), std::string("A\0\0\0\0A\x80\x07\0\0", 10));
  std::string payload;
  // A large payload may arrive over several reads.
  while (payload.size() < 1920) {
    char chunk[1920];
    const ssize_t got = ::read(server.connection(), chunk, 1920 - payload.size());
    ASSERT_GT(got, 0);
    payload.append(chunk, static_cast<std::size_t>(got));
  }
  EXPECT_EQ(samplesOf(payload), samples);
  const auto event = server.next();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, EVENT_MESSAGE);
  EXPECT_EQ(event->payload, R"({"event":"hello","pid":42})");
}

TEST_F(LinkTest, EventThatCannotBeSerialisedIsDropped) {
  // This message cannot be serialised, so json sends nothing; the server's first event is the next
  // one, and the link stays open.
  link.json({{"event", "error"}, {"message", "\xFF\xFE"}});
  link.json({{"event", "started"}, {"only", {"a", "b"}}});
  const auto event = server.next();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload, R"({"event":"started","only":["a","b"]})");
  EXPECT_FALSE(link.closed());
}

TEST_F(LinkTest, MessagesOfConcurrentSendersNeverInterleave) {
  constexpr int SENDERS = 4;
  constexpr int MESSAGES = 300;
  std::vector<std::thread> senders;
  senders.reserve(SENDERS);
  for (int t = 0; t < SENDERS; ++t) {
    senders.emplace_back([this, t] {
      for (int i = 0; i < MESSAGES; ++i) {
        // Sizes beyond the socket's buffer make the writes partial.
        const std::string payload(static_cast<std::size_t>(1 + (i * 7919) % 300000),
                                  static_cast<char>('a' + t));
        link.send(AUDIO_MESSAGE, bytesOf(payload));
      }
    });
  }
  int counts[SENDERS] = {};
  for (int m = 0; m < SENDERS * MESSAGES; ++m) {
    const auto message = server.next();
    ASSERT_TRUE(message) << "message " << m;
    ASSERT_EQ(message->type, AUDIO_MESSAGE);
    const char owner = message->payload[0];
    // find_first_not_of returning npos means every byte is the owner's letter.
    ASSERT_EQ(message->payload.find_first_not_of(owner), std::string::npos) << "message " << m;
    ++counts[owner - 'a'];
  }
  // Joined only after every message is read, because senders can block on a full socket until the
  // server drains it.
  for (auto& sender : senders) sender.join();
  for (const int count : counts) EXPECT_EQ(count, MESSAGES);
}

TEST_F(LinkTest, StopPauseAndResumeBytesAndEndOfStream) {
  std::mutex mutex;
  std::condition_variable changed;
  int stops = 0;
  std::vector<bool> pauses;
  link.watch(
      [&] {
        std::lock_guard lock(mutex);
        ++stops;
        changed.notify_all();
      },
      [&](bool paused) {
        std::lock_guard lock(mutex);
        pauses.push_back(paused);
      });
  auto waitFor = [&](int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return stops >= count; });
  };

  // "x" is no known byte and is ignored; P and R give true then false, and each S calls onStop.
  server.sendBytes("xPR");
  server.sendBytes("SS");
  ASSERT_TRUE(waitFor(2));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(pauses, (std::vector<bool>{true, false}));
  }
  server.sendBytes("q");
  link.json({{"event", "hello"}});
  // An event arriving shows the link still writes after the unknown byte.
  ASSERT_TRUE(server.next());  // the watch has read "q" or will; neither stops nor closes
  EXPECT_FALSE(link.closed());

  // Ending the server's writing gives the watch end of stream: a third onStop, and the link is
  // marked closed.
  server.shutdownWriting();
  ASSERT_TRUE(waitFor(3));
  EXPECT_TRUE(link.closed());
  link.json({{"event", "hello"}});
  link.send(AUDIO_MESSAGE, {});
  // Once closed, send drops messages, so nothing arrives in 200 ms.
  EXPECT_FALSE(server.next(200ms));
  std::lock_guard lock(mutex);
  EXPECT_EQ(stops, 3);
}

TEST_F(LinkTest, BrokenLinkIsReportedOnceWhileManyThreadsSend) {
  std::mutex mutex;
  std::condition_variable changed;
  int broken = 0;
  link.onBroken = [&] {
    std::lock_guard lock(mutex);
    ++broken;
    changed.notify_all();
  };
  // With the peer gone, writes fail. closed_ is set under lock_, so only the first failing send
  // runs onBroken; later sends return at the closed check.
  server.close();
  std::vector<std::thread> senders;
  senders.reserve(4);
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([this] {
      const std::string payload(4096, 'x');
      for (int i = 0; i < 200; ++i) link.send(AUDIO_MESSAGE, bytesOf(payload));
    });
  }
  for (auto& sender : senders) sender.join();
  EXPECT_TRUE(link.closed());
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return broken > 0; }));
  lock.unlock();
  std::this_thread::sleep_for(100ms);  // room for a second report, which must not come
  lock.lock();
  EXPECT_EQ(broken, 1);
}

TEST(LinkConnect, PathOf103BytesAtMost) {
  TempFolder folder;
  for (const std::size_t length : {std::size_t{103}, std::size_t{104}}) {
    SCOPED_TRACE(length);
    std::string path = folder.path() + "/";
    // The path is padded with 'p' so that, with ".sock", it is exactly length bytes long. At 104
    // bytes connect refuses before trying, so accept gets only a short wait.
    path += std::string(length - path.size() - 5, 'p') + ".sock";
    ASSERT_EQ(path.size(), length);
    TestServer server(path);
    Link link;
    EXPECT_EQ(link.connect(path), length == 103);
    EXPECT_EQ(server.accept(length == 103 ? 10s : 100ms), length == 103);
  }
}

TEST(LinkConnect, NobodyListening) {
  TempFolder folder;
  Link link;
  EXPECT_FALSE(link.connect(folder.path() + "/none.sock"));
}

// The server component reads the stream's layout and the recorder's times from its contract
// file: a change on either side fails here.
TEST(ServerContract, TheRecordersStreamIsTheServers) {
  const auto contract = nlohmann::json::parse(quorvel::readFile(SERVER_CONTRACT).value_or("null"));
  const auto& stream = contract["recorderStream"];
  EXPECT_EQ(stream["event"], EVENT_MESSAGE);
  EXPECT_EQ(stream["audio"], AUDIO_MESSAGE);
  // Five bytes: the type byte and the 32-bit length.
  EXPECT_EQ(stream["header"], 1 + sizeof(std::uint32_t));
  EXPECT_EQ(stream["stop"], std::string(1, STOP_BYTE));
  EXPECT_EQ(stream["pause"], std::string(1, PAUSE_BYTE));
  EXPECT_EQ(stream["resume"], std::string(1, RESUME_BYTE));
  EXPECT_EQ(stream["sampleRate"], OUT_RATE);
  EXPECT_EQ(contract["screenWrapUpSeconds"], ScreenTiming{}.wrapUp.count());
}

}  // namespace
}  // namespace sonacap
