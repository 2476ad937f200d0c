/*
 * Implements the net.hpp calls directly on POSIX sockets. A Handle is the descriptor widened to
 * intptr_t and cast back to int on each call. Errors stay in errno for LastError, and the
 * predicates compare against errno constants. Sockets, accepted connections and the wake-up pipe
 * get close-on-exec (and non-blocking where asked) in the same call that creates them, so there is
 * no moment when they exist without those flags. Readiness comes from poll(), and a Wakeup is a
 * non-blocking pipe whose read end joins a PollMany.
 */
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/net.hpp"

namespace torvi::net {

Status Startup() { return {}; }
int LastError() { return errno; }
std::string SocketErrorText(int code) { return std::strerror(code); }
std::string ResolveErrorText(int rc) { return gai_strerror(rc); }
// Both names are checked because EAGAIN and EWOULDBLOCK may be the same value or two different
// ones, depending on the system.
bool WouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK; }
bool ConnectPending(int code) { return code == EINPROGRESS; }
bool Interrupted(int code) { return code == EINTR; }
bool OutOfResources(int code) {
  // ENOMEM is included because the kernel can report a shortage of socket memory this way.
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}
bool AcceptAborted(int code) { return code == ECONNABORTED; }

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
  // With these values an idle connection is probed after 60 s, then every 10 s, and is dropped
  // after 3 unanswered probes, so a dead peer shows up about 90 s after the last traffic.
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

void SetSendBuffer(Handle s, int bytes) {
  setsockopt(static_cast<int>(s), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
}

int Connect(Handle s, const sockaddr* addr, size_t len) {
  return ::connect(static_cast<int>(s), addr, static_cast<socklen_t>(len));
}

int Bind(Handle s, const sockaddr* addr, size_t len) {
  return ::bind(static_cast<int>(s), addr, static_cast<socklen_t>(len));
}

int Listen(Handle s) { return ::listen(static_cast<int>(s), SOMAXCONN); }

Handle Accept(Handle listening) {
  // The peer's address is not asked for. The flags are applied atomically, as OpenNonBlocking does
  // for new sockets.
  return ::accept4(static_cast<int>(listening), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

bool SetNonBlocking(Handle s) {
  const int fd = static_cast<int>(s);
  // Reads the flags first so that setting O_NONBLOCK keeps the others. A failed F_GETFL returns
  // false without trying to set anything.
  const int flags = ::fcntl(fd, F_GETFL, 0);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void SetDualStack(Handle s) {
  int no = 0;
  ::setsockopt(static_cast<int>(s), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
}

int LocalPort(Handle s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  // The port is read from whichever address structure the family says was filled in, and ntohs
  // turns it from network order into a plain number.
  return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

std::string LocalAddressV4(Handle s) {
  sockaddr_in in{};
  socklen_t len = sizeof(in);
  // A socket bound to IPv6 reports another family here, so it gets the empty string even though
  // getsockname succeeded.
  if (::getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&in), &len) != 0 ||
      in.sin_family != AF_INET) {
    return {};
  }
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text)) == nullptr) return {};
  return text;
}

void ShutdownWrite(Handle s) { ::shutdown(static_cast<int>(s), SHUT_WR); }

int PendingError(Handle s) {
  int err = 0;
  socklen_t len = sizeof(err);
  // If getsockopt itself fails, its own errno is returned, so the caller still sees a non-zero
  // failure.
  if (getsockopt(static_cast<int>(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

Readiness Wait(Handle s, bool forWrite, int timeoutMs) {
  pollfd p{static_cast<int>(s), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  const int n = ::poll(&p, 1, timeoutMs);
  // hangup is only set when poll reported an event; on a time-out (0) or a failure (-1) it stays
  // false.
  return {n, n > 0 && (p.revents & (POLLERR | POLLHUP)) != 0};
}

int PollMany(std::span<PollEntry> entries, int timeoutMs) {
  std::vector<pollfd> fds(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    fds[i] = {static_cast<int>(entries[i].s),
              static_cast<short>(entries[i].forWrite ? POLLOUT : POLLIN), 0};
  }
  const int n = ::poll(fds.data(), fds.size(), timeoutMs);
  for (size_t i = 0; i < entries.size(); ++i) {
    // Any returned event marks the entry ready, so a hang-up alone counts as ready but not as
    // failed. When poll fails (n = -1), every entry is left neither ready nor failed.
    entries[i].ready = n > 0 && fds[i].revents != 0;
    entries[i].failed = n > 0 && (fds[i].revents & (POLLERR | POLLNVAL)) != 0;
  }
  return n;
}

Result<std::unique_ptr<Wakeup>> Wakeup::Create() {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
    return Fail("wake pipe: " + SocketErrorText(errno));
  return std::unique_ptr<Wakeup>(new Wakeup(fds[0], fds[1]));
}

Wakeup::~Wakeup() {
  ::close(static_cast<int>(read_));
  ::close(static_cast<int>(write_));
}

void Wakeup::Wake() {
  const char b = 1;
  // The result is ignored: if the non-blocking pipe is full, the write fails, but the read end is
  // already readable, so a wake-up is still pending.
  [[maybe_unused]] const ssize_t n = ::write(static_cast<int>(write_), &b, 1);
}

void Wakeup::Drain() {
  char buf[64];
  // Reads until read returns 0 or -1, which on this non-blocking pipe means it is empty (EAGAIN).
  while (::read(static_cast<int>(read_), buf, sizeof(buf)) > 0) {
  }
}

std::ptrdiff_t Send(Handle s, const char* data, size_t n) {
  // With MSG_NOSIGNAL, a peer that has closed makes send fail with EPIPE instead of raising
  // SIGPIPE.
  return ::send(static_cast<int>(s), data, n, MSG_NOSIGNAL);
}

std::ptrdiff_t Recv(Handle s, char* data, size_t n) {
  return ::recv(static_cast<int>(s), data, n, 0);
}

}  // namespace torvi::net
