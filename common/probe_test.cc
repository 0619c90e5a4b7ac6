/*
 * Tests the probes against a real loopback listener. Peer binds a port the kernel chooses, and its
 * thread accepts connections one at a time, handing each to a serve function. answering builds a
 * serve function that waits for the request head and then writes a fixed answer. The cases cover
 * nothing listening, a table of answers, invalid UTF-8, a silent peer, an endless peer, and post's
 * status and time-out.
 */
#include "common/probe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/testing/free_port.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// A loopback listener that serves each connection with the given behaviour on a thread.
class Peer {
 public:
  using Serve = std::function<void(int fd)>;

  explicit Peer(Serve serve) : serve_(std::move(serve)) {
    // Port 0 in the zeroed address lets the kernel choose; getsockname then reads back which port
    // it chose.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0) {
      // ADD_FAILURE lets construction go on, so the test still runs and fails again where it
      // connects.
      ADD_FAILURE() << "no test listener";
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    // Connections are served in order, and each ends before the next is accepted. A slow serve
    // therefore delays later probes of the same peer.
    thread_ = std::thread([this] {
      while (true) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        // The destructor wakes a blocked accept by shutting the listener down. Either accept
        // fails, or a connection that slips in is closed without being served because stopping_ is
        // set.
        if (fd < 0 || stopping_) {
          if (fd >= 0) ::close(fd);
          return;
        }
        serve_(fd);
        ::close(fd);
      }
    });
  }

  ~Peer() {
    // stopping_ is set before the shutdown, so the woken thread sees it.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }

  std::int64_t port = 0;

 private:
  Serve serve_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Reads the request head, then writes answer and closes.
Peer::Serve answering(const std::string& answer) {
  // The answer is captured by value, so the serve function outlives the argument string.
  return [answer](int fd) {
    char buffer[4096];
    std::string request;
    // The whole request head is read before answering. If the client closes first, the serve
    // function returns without writing.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return;
      request.append(buffer, static_cast<size_t>(n));
    }
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  };
}

TEST(Probe, NothingListening) {
  const std::int64_t port = testing::freePort();
  EXPECT_EQ(ping(port), std::nullopt);
  EXPECT_EQ(serviceAlive(port), Alive::no);
  EXPECT_EQ(pagesConnected(port), std::nullopt);
  EXPECT_EQ(post(port, "/api/quit"), std::nullopt);
}

TEST(Probe, ClassifiesAnswers) {
  struct Case {
    const char* name;
    std::string answer;
    Alive alive;
    std::optional<std::int64_t> pages;
  };
  // Each answer is checked three ways. The marker anywhere, headers included, gives yes. pages
  // needs a blank line, an object body and a whole number, and ignores the marker, so the nginx
  // case still gives 1.
  const Case cases[] = {
      {"our server", "HTTP/1.1 200 OK\r\n\r\n{\"service\":\"quorvel\",\"pages\":2}", Alive::yes, 2},
      {"marker only in a header", "HTTP/1.1 200 OK\r\nX-App: quorvel\r\n\r\n{}", Alive::yes, {}},
      {"pages as a string",
       "HTTP/1.1 200 OK\r\n\r\n{\"quorvel\":1,\"pages\":\"2\"}",
       Alive::yes,
       {}},
      {"pages written as 3.0", "HTTP/1.0 200 OK\r\n\r\n{\"pages\":3.0,\"s\":\"quorvel\"}",
       Alive::yes, 3},
      {"no blank line", "HTTP/1.1 200 OK\r\n{\"quorvel\":1,\"pages\":2}", Alive::yes, {}},
      {"body not an object", "HTTP/1.1 200 OK\r\n\r\n[\"quorvel\"]", Alive::yes, {}},
      {"another program", "HTTP/1.1 200 OK\r\nServer: nginx\r\n\r\n{\"pages\":1}", Alive::other, 1},
      {"marker is case-sensitive", "HTTP/1.1 200 OK\r\n\r\nQuorvel", Alive::other, {}},
      {"nothing said", "", Alive::other, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh peer. The three probes below make three connections, served one after
    // another.
    Peer peer(answering(c.answer));
    // The answer comes back exactly as sent, because every case is plain ASCII and the peer closes
    // after writing.
    EXPECT_EQ(ping(peer.port), c.answer);
    EXPECT_EQ(serviceAlive(peer.port), c.alive);
    EXPECT_EQ(pagesConnected(peer.port), c.pages);
  }
}

TEST(Probe, InvalidUtf8BecomesReplacementCharacters) {
  Peer peer(answering("HTTP/1.0 200 OK\r\n\r\nquorvel\xFF\xFE"));
  // 0xFF and 0xFE are each invalid UTF-8, and each becomes EF BF BD, the UTF-8 bytes of U+FFFD.
  EXPECT_EQ(ping(peer.port), "HTTP/1.0 200 OK\r\n\r\nquorvel\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Probe, SilentPeerEndsAfterTheTimeOut) {
  Peer peer([](int fd) {
    char buffer[256];
    ::read(fd, buffer, sizeof buffer);
    // The peer sleeps 3 seconds, longer than the 2-second read time-out, so the time-out ends ping
    // with an empty answer rather than an absent one.
    std::this_thread::sleep_for(3s);
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ping(peer.port), "");
  EXPECT_EQ(serviceAlive(peer.port), Alive::other);
  // At least 2 seconds pass, which shows that the read waited for the time-out rather than
  // returning early.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
}

TEST(Probe, EndlessPeerIsReadUpToTheLimit) {
  std::atomic<bool> done{false};
  Peer peer([&](int fd) {
    // 10000 bytes is more than the limit, and the connection stays open afterwards, so only the
    // limit can end the read. The upper bound of 5119 follows from the 1024-byte reads.
    const std::string chunk(10000, 'x');
    ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    while (!done) std::this_thread::sleep_for(10ms);
  });
  const auto started = std::chrono::steady_clock::now();
  const auto answer = ping(peer.port);
  ASSERT_TRUE(answer);
  EXPECT_GE(answer->size(), 4096u);
  EXPECT_LE(answer->size(), 5119u);
  // The limit ends the read, not the 2-second silence.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // This lets the serve function return; otherwise the destructor's join would wait forever on a
  // thread stuck serving.
  done = true;
}

TEST(Post, ReturnsTheStatusOrNothingAfterFiveSeconds) {
  std::string received;
  Peer recording([&](int fd) {
    char buffer[4096];
    ssize_t n;
    // The peer keeps reading until the body has arrived, in case the head and the body come in
    // separate writes.
    while (received.find("{\"force\":true}") == std::string::npos &&
           (n = ::read(fd, buffer, sizeof buffer)) > 0) {
      received.append(buffer, static_cast<size_t>(n));
    }
    const std::string answer =
        "HTTP/1.1 409 Conflict\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  });
  // A 409 comes back as it is, because post reports any HTTP status, not only success.
  EXPECT_EQ(post(recording.port, "/api/quit", R"({"force":true})"), 409);
  // rfind from position 0 checks that the request starts with this line.
  EXPECT_EQ(received.rfind("POST /api/quit HTTP/1.1\r\n", 0), 0u) << received;
  EXPECT_NE(received.find("Content-Type: application/json\r\n"), std::string::npos);

  // This peer never answers. Curl's 5-second time-out must end post before the peer's 6-second
  // sleep, and the elapsed time shows which one ended it.
  Peer hanging([](int) { std::this_thread::sleep_for(6s); });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(post(hanging.port, "/api/quit"), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
}

}  // namespace
}  // namespace quorvel
