#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/net.hpp"

namespace torvi::net {

Status Startup() { return {}; }
int LastError() { return errno; }
std::string SocketErrorText(int code) { return std::strerror(code); }
std::string ResolveErrorText(int rc) { return gai_strerror(rc); }
bool WouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK; }
bool ConnectPending(int code) { return code == EINPROGRESS; }
bool Interrupted(int code) { return code == EINTR; }

Handle OpenNonBlocking(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

Handle Open(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

void Close(Handle s) {
  if (s != kInvalid) ::close(static_cast<int>(s));
}

void SetStreamOptions(Handle s) {
  const int fd = static_cast<int>(s);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  int idle = 60;
  int interval = 10;
  int count = 3;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
}

void SetListenOptions(Handle s) {
  // Only SO_REUSEADDR: SO_REUSEPORT would let a second process bind the
  // same port and silently share its connections.
  int yes = 1;
  setsockopt(static_cast<int>(s), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

int Connect(Handle s, const sockaddr* addr, size_t len) {
  return ::connect(static_cast<int>(s), addr, static_cast<socklen_t>(len));
}

int Bind(Handle s, const sockaddr* addr, size_t len) {
  return ::bind(static_cast<int>(s), addr, static_cast<socklen_t>(len));
}

int PendingError(Handle s) {
  int err = 0;
  socklen_t len = sizeof(err);
  if (getsockopt(static_cast<int>(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

Readiness Wait(Handle s, bool forWrite, int timeoutMs) {
  pollfd p{static_cast<int>(s), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  const int n = ::poll(&p, 1, timeoutMs);
  return {n, n > 0 && (p.revents & (POLLERR | POLLHUP)) != 0};
}

std::ptrdiff_t Send(Handle s, const char* data, size_t n) {
  return ::send(static_cast<int>(s), data, n, MSG_NOSIGNAL);
}

std::ptrdiff_t Recv(Handle s, char* data, size_t n) {
  return ::recv(static_cast<int>(s), data, n, 0);
}

}  // namespace torvi::net
