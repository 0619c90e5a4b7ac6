#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>

#include <sys/uio.h>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace sonacap {

inline constexpr std::uint8_t EVENT_MESSAGE = 0x4A;  // "J"
inline constexpr std::uint8_t AUDIO_MESSAGE = 0x41;  // "A"
inline constexpr char STOP_BYTE = 0x53;              // "S"
inline constexpr char PAUSE_BYTE = 0x50;             // "P"
inline constexpr char RESUME_BYTE = 0x52;            // "R"

// The "code" of an "error" event where the server can tell the user what to do about it;
// "denied" (screen_source.h) is another.
inline constexpr const char* NO_SOUND_SERVICE = "nosound";  // the sound server is not there
inline constexpr const char* NO_DESKTOP = "nodesktop";      // no desktop session to record
inline constexpr const char* CANNOT_WRITE = "nowrite";      // the output file cannot be made

// The "error" event for a failure: its message, and its code where it has one.
nlohmann::json errorEvent(const quorvel::Error& error);

// The one connection to the server: typed, length-prefixed messages out, stop, pause and
// resume bytes in.
// The descriptor is never closed; it lives until the process ends.
class Link {
 public:
  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Connects to the Unix-domain socket at path; false when the socket cannot be made, the
  // path is longer than 103 bytes, or nobody listens there.
  [[nodiscard]] bool connect(const std::string& path);

  // Sends one message: type byte, 32-bit little-endian length, payload. Safe from any thread;
  // whole messages never interleave. Dropped silently once the link is closed, and when the
  // payload is too long for the length field.
  void send(std::uint8_t type, std::span<const std::byte> bytes);

  // Sends an event message with the compact JSON text of object; nothing when it cannot be
  // serialised (invalid UTF-8 in a string, for example).
  void json(const nlohmann::json& object);

  // Reads the socket on a background thread, calling onStop for every stop byte and once more
  // at end of stream or a read error, after which the link is closed, and onPause with true
  // for a pause byte and false for a resume byte. Called once.
  void watch(
      std::function<void()> onStop, std::function<void(bool)> onPause = [](bool) {});

  // Runs on a background thread, at most once, after the first failed write. Assign before the
  // link is used; the default exits the process with status 0.
  std::function<void()> onBroken = [] { exitNow(0); };

  bool closed() const { return closed_.load(); }
  int fd() const { return fd_; }

  // Ends the process at once, without running destructors that other threads may still need.
  [[noreturn]] static void exitNow(int status);

 private:
  // Writes all parts in order, retrying after signals; false on a write error or a write of
  // nothing.
  bool writeAll(std::span<iovec> parts);

  int fd_ = -1;
  std::mutex lock_;
  std::atomic<bool> closed_ = false;
};

}  // namespace sonacap
