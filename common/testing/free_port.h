/*
 * Finds a loopback TCP port by binding to port 0 and reading back the port the system chose, then
 * closes the socket. Another process may take the port before the caller binds it.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace quorvel::testing {

// A port on 127.0.0.1 that nothing listened on a moment ago.
inline std::int64_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // A failed bind or lookup yields port 0.
    address.sin_port = 0;
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace quorvel::testing
