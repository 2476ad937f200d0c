// A loopback TCP port free at the time of asking, for servers whose ports
// must be known before they start (cluster routes) or a port nothing
// listens on. It is chosen below the system's range for outgoing
// connections, so that a server started on it later (or again, after an
// outage) does not find it taken as the local end of another program's
// connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace torvi::testing {

inline int FreeLoopbackPort() {
  int low = 32768;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range >> low;
  std::random_device seed;
  std::mt19937 pick(seed());
  for (int attempt = 0; attempt < 2000; ++attempt) {
    // Below the outgoing range when there is room there; else any free port.
    const int wanted = low > 11000 && attempt < 1999
                           ? std::uniform_int_distribution<int>(10000, low - 1)(pick)
                           : 0;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(wanted));
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    ::close(fd);
    if (port != 0) return port;
  }
  return 0;
}

}  // namespace torvi::testing
