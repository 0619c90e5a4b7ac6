#include "bundleswap/download.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "bundleswap/seal.h"

namespace bundleswap {
namespace {

using quorvel::Error;
using quorvel::Result;

constexpr int kRedirectLimit = 5;
constexpr long kStallSeconds = 30;  // a transfer this long without a byte is given up
constexpr auto kProgressEvery = std::chrono::milliseconds(250);
constexpr size_t kWriteBuffer = 1 << 20;
constexpr long kReadBuffer = 512L * 1024;

struct CurlFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct FileClose {
  void operator()(FILE* file) const { std::fclose(file); }
};

// One request's answer as it arrives. The body goes into the part only once the answer is
// known to be the file: a redirect's or an error page's body is not.
struct Answer {
  CURL* curl = nullptr;
  std::string path;
  std::int64_t offset = 0;      // bytes already in the part when the request was made
  std::int64_t rangeStart = 0;  // where a partial answer begins
  std::int64_t total = -1;      // the whole file's size, when the answer says
  std::unique_ptr<FILE, FileClose> file;
  int diskError = 0;
  bool otherRange = false;  // a partial answer that does not go on from offset
  std::int64_t limit = -1;  // the most the whole file may hold; -1: any size
  bool tooLarge = false;
  std::int64_t received = 0;
  const DownloadProgress* progress = nullptr;
  std::chrono::steady_clock::time_point reported;
};

long statusOf(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& answer = *static_cast<Answer*>(user);
  const std::string line(data, size * count);
  long long first = 0;
  long long last = 0;
  long long whole = 0;
  if (std::sscanf(line.c_str(), "%*[Cc]ontent-%*[Rr]ange: bytes %lld-%lld/%lld", &first, &last,
                  &whole) == 3) {
    answer.rangeStart = first;
    answer.total = whole;
  }
  return size * count;
}

// Opens the part for the file's first bytes: appended to for the rest of it, written anew for
// all of it.
bool openPart(Answer& answer, long status) {
  if (status == 206 && answer.rangeStart != answer.offset) {
    answer.otherRange = true;
    return false;
  }
  if (status == 200) {
    answer.offset = 0;
    curl_off_t length = -1;
    curl_easy_getinfo(answer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    answer.total = length;
  }
  answer.received = answer.offset;
  answer.file.reset(std::fopen(answer.path.c_str(), status == 200 ? "wb" : "ab"));
  if (!answer.file) {
    answer.diskError = errno;
    return false;
  }
  // Large writes: an archive of hundreds of megabytes in a few hundred calls.
  std::setvbuf(answer.file.get(), nullptr, _IOFBF, kWriteBuffer);
  return true;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& answer = *static_cast<Answer*>(user);
  const size_t bytes = size * count;
  const long status = statusOf(answer.curl);
  if (status != 200 && status != 206) return bytes;
  if (!answer.file && !openPart(answer, status)) return 0;
  if (answer.limit >= 0 && answer.received + static_cast<std::int64_t>(bytes) > answer.limit) {
    answer.tooLarge = true;
    return 0;
  }
  if (std::fwrite(data, 1, bytes, answer.file.get()) != bytes) {
    answer.diskError = errno;
    return 0;
  }
  answer.received += static_cast<std::int64_t>(bytes);
  const auto now = std::chrono::steady_clock::now();
  if (now - answer.reported >= kProgressEvery || answer.received == answer.total) {
    // What is reported is in the file: a download stopped now goes on from there next time.
    if (std::fflush(answer.file.get()) != 0) {
      answer.diskError = errno;
      return 0;
    }
    answer.reported = now;
    (*answer.progress)(answer.received, answer.total);
  }
  return bytes;
}

bool isLoopback(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  in_addr address{};
  return host.starts_with("127.") && ::inet_pton(AF_INET, host.c_str(), &address) == 1;
}

// How one request ended: the transfer's outcome, the HTTP status, and where a redirect leads.
struct Ended {
  CURLcode result = CURLE_OK;
  long status = 0;
  std::string location;
};

// One request for url, its body into the answer.
Ended request(const std::string& url, Answer& answer, char* errorText) {
  const std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  Ended ended;
  ended.result = CURLE_FAILED_INIT;
  if (!curl) return ended;
  CURL* handle = curl.get();
  answer.curl = handle;
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "Quorvel");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kStallSeconds);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kReadBuffer);
  if (const char* roots = std::getenv("SSL_CERT_FILE")) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, roots);
  }
  const std::string range = std::to_string(answer.offset) + "-";
  if (answer.offset > 0) curl_easy_setopt(handle, CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
  ended.result = curl_easy_perform(handle);
  ended.status = statusOf(handle);
  char* location = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
    ended.location = location;
  }
  answer.curl = nullptr;
  return ended;
}

Error failed(const char* code, const std::string& reason, int status = 0) {
  return {.reason = reason, .code = code, .status = status};
}

// Closes the part, which may still have bytes to write; a full disk shows here too.
void closePart(Answer& answer) {
  if (answer.file && std::fclose(answer.file.release()) != 0 && answer.diskError == 0) {
    answer.diskError = errno;
  }
}

}  // namespace

bool allowedUrl(const std::string& url) {
  const std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0);
  const std::string schemeText = scheme ? scheme : "";
  const std::string hostText = host ? host : "";
  curl_free(scheme);
  curl_free(host);
  return schemeText == "https" || (schemeText == "http" && isLoopback(hostText));
}

Result<void> download(const std::string& url, const std::string& part, std::int64_t limit,
                      const DownloadProgress& progress) {
  std::string current = url;
  for (int hop = 0;; ++hop) {
    if (!allowedUrl(current)) return failed("insecure", "not an https:// address: " + current);
    Answer answer;
    answer.path = part;
    answer.progress = &progress;
    answer.limit = limit;
    struct stat existing {};
    if (::stat(part.c_str(), &existing) == 0) answer.offset = existing.st_size;
    char errorText[CURL_ERROR_SIZE] = "";
    const Ended ended = request(current, answer, errorText);
    closePart(answer);
    if (answer.diskError != 0) {
      const bool full = answer.diskError == ENOSPC || answer.diskError == EDQUOT;
      return failed(full ? "noSpace" : "disk", part + ": " + std::strerror(answer.diskError),
                    answer.diskError);
    }
    if (answer.tooLarge) {
      return failed("tooLarge", current + " sends more than " + std::to_string(limit) + " bytes");
    }
    if (answer.otherRange) {
      return failed("http", current + " sent bytes from " + std::to_string(answer.rangeStart) +
                                " when asked for " + std::to_string(answer.offset));
    }
    if (ended.result != CURLE_OK) {
      return Error{
          .call = "curl_easy_perform",
          .reason = current + ": " + (*errorText ? errorText : curl_easy_strerror(ended.result)),
          .code = "network",
          .status = static_cast<int>(ended.result)};
    }
    if (!ended.location.empty() && ended.status >= 300 && ended.status < 400) {
      if (hop == kRedirectLimit) return failed("http", "more than 5 redirects from " + url);
      current = ended.location;
      continue;
    }
    // Asked for the bytes after a part that is whole already: the hash of the part decides.
    if (ended.status == 416 && answer.offset > 0) return {};
    if (ended.status != 200 && ended.status != 206) {
      return failed("http", "HTTP " + std::to_string(ended.status) + " from " + current);
    }
    return {};
  }
}

int printDownload(const std::string& url, const std::string& part, std::int64_t limit) {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  const auto done = download(url, part, limit, [](std::int64_t received, std::int64_t total) {
    std::fprintf(stderr, "%lld %lld\n", static_cast<long long>(received),
                 static_cast<long long>(total));
    std::fflush(stderr);
  });
  nlohmann::json answer;
  if (done) {
    std::fputs("downloaded\n", stderr);
    std::fflush(stderr);
    struct stat whole {};
    const auto digest = fileSha256(part);
    if (digest && ::stat(part.c_str(), &whole) == 0) {
      answer = {{"ok", true}, {"size", whole.st_size}, {"sha256", *digest}};
    } else {
      answer = {
          {"ok", false}, {"code", "disk"}, {"error", digest ? part : digest.error().message()}};
    }
  } else {
    answer = {{"ok", false}, {"code", done.error().code}, {"error", done.error().message()}};
  }
  std::puts(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return answer["ok"].get<bool>() ? 0 : 1;
}

}  // namespace bundleswap
