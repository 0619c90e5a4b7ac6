/*
 * Talks to the local service over loopback. ping sends a raw HTTP/1.0 GET of /api/ping on a plain
 * socket and returns whatever comes back. classify, versionIn and pagesIn read that raw answer,
 * and serviceAlive and pagesConnected chain ping into them. post uses libcurl for a JSON POST and
 * reports only the status. The only state kept between calls is libcurl's one-time global setup.
 */
#include "common/probe.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/text.h"

namespace quorvel {
namespace {

// The whole answer, headers included, is searched for this text, and the match is case-sensitive.
constexpr std::string_view kServiceMarker = "quorvel";
constexpr size_t kReadChunk = 1024;
constexpr size_t kReadLimit = 4096;

// Closes the descriptor on every return path of ping.
struct Socket {
  int fd;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

std::optional<std::string> ping(std::int64_t port) {
  const Socket socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (socket.fd < 0) return std::nullopt;
  // Bounds each blocked send and read to 2 seconds, so a peer that accepts but stays silent cannot
  // hold ping open.
  const timeval timeout{2, 0};
  ::setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(socket.fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = inet_addr("127.0.0.1");
  if (::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::nullopt;
  }

  // The request is HTTP/1.0, so the server closes the connection after answering, and the read
  // loop ends at end of stream.
  const std::string request =
      "GET /api/ping HTTP/1.0\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n";
  if (::send(socket.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    // A peer that took the request only in part was still reached. The result is an empty answer,
    // which classify reports as other rather than no.
    return std::string();
  }

  std::string received;
  char chunk[kReadChunk];
  // The limit is checked before each read, so an answer can overshoot it by up to one chunk minus
  // a byte: 4095 + 1024 = 5119 bytes at most.
  while (received.size() < kReadLimit) {
    const ssize_t n = ::read(socket.fd, chunk, sizeof chunk);
    // Zero is end of stream. A negative value is an error or the 2-second time-out, and it keeps
    // what was already read.
    if (n <= 0) break;
    received.append(chunk, static_cast<size_t>(n));
  }
  return decodeUtf8Lossy(received);
}

Alive classify(const std::optional<std::string>& answer) {
  // Absent means nothing answered. Any present answer without the marker, an empty one included,
  // is other.
  if (!answer) return Alive::no;
  return answer->find(kServiceMarker) != std::string::npos ? Alive::yes : Alive::other;
}

Alive serviceAlive(std::int64_t port) { return classify(ping(port)); }

namespace {

// The JSON body of an HTTP answer; discarded when there is none.
nlohmann::json bodyOf(const std::string& answer) {
  const size_t separator = answer.find("\r\n\r\n");
  // With no blank line there is no body, which callers treat like a body that is not an object.
  if (separator == std::string::npos) return nlohmann::json(nlohmann::json::value_t::discarded);
  // Parsing without exceptions returns a discarded value on invalid JSON instead of throwing.
  return nlohmann::json::parse(answer.substr(separator + 4), nullptr, false);
}

}  // namespace

std::optional<std::string> versionIn(const std::string& answer) {
  // The version is read only from an answer carrying the marker. pagesIn has no such check and
  // reads pages from any program's answer.
  if (classify(answer) != Alive::yes) return std::nullopt;
  const auto body = bodyOf(answer);
  if (!body.is_object() || !body.contains("version") || !body["version"].is_string()) {
    return std::nullopt;
  }
  return body["version"].get<std::string>();
}

std::optional<std::int64_t> pagesIn(const std::string& answer) {
  const auto body = bodyOf(answer);
  if (!body.is_object()) return std::nullopt;
  const auto pages = body.find("pages");
  if (pages == body.end()) return std::nullopt;
  if (pages->is_number_integer()) return pages->get<std::int64_t>();
  if (pages->is_number_float()) {
    const double value = pages->get<double>();
    // A float counts only when it is finite, whole, and smaller in size than 9e15, a range where a
    // double still holds every integer exactly. So 3.0 gives 3, and 2.5 gives nothing.
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9.0e15) {
      return static_cast<std::int64_t>(value);
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> pagesConnected(std::int64_t port) {
  const auto answer = ping(port);
  if (!answer) return std::nullopt;
  return pagesIn(*answer);
}

std::optional<long> post(std::int64_t port, const std::string& path, const std::string& body) {
  // The static runs the global setup once, on the first call, under the language's thread-safe
  // initialisation. A failed setup makes every later post return absent.
  static const bool curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!curlReady) return std::nullopt;
  const std::unique_ptr<CURL, CurlEasyDeleter> curl(curl_easy_init());
  if (!curl) return std::nullopt;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  const std::unique_ptr<curl_slist, CurlListDeleter> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"));
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
  // The body is not copied by libcurl here, which is why it must stay alive until
  // curl_easy_perform returns inside this call.
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 5000L);
  // No signals are used for the time-out. No proxy from the environment is used, so the request
  // always goes straight to loopback.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  // The answer's body is thrown away instead of being written to standard output.
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, discardBody);
  if (curl_easy_perform(curl.get()) != CURLE_OK) return std::nullopt;
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // A status of 0 means no HTTP status line was received.
  if (status == 0) return std::nullopt;
  return status;
}

}  // namespace quorvel
