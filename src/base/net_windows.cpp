/*
 * Implements the net.hpp calls on Winsock 2. A Handle holds a SOCKET; calls that report
 * SOCKET_ERROR or a non-zero status are turned into -1, and LastError reads WSAGetLastError. Error
 * texts come from kKnownCodes, in the same words as POSIX, or else from the system message with
 * the WSA code added. Sockets are opened without handle inheritance and switched to non-blocking
 * with FIONBIO afterwards; when that switch fails, the socket is closed but the switch's error
 * code is kept. A single-socket Wait uses select, PollMany uses WSAPoll, and a Wakeup is a UDP
 * socket connected to its own loopback address.
 */
#include <winsock2.h>
// After winsock2.h: these need its types.
#include <mstcpip.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <vector>

#include "base/net.hpp"
#include "base/system.hpp"

namespace torvi::net {
namespace {

// WSA codes whose POSIX twins the rest of the program's messages (and the
// people reading them) know: the same words as glibc's strerror.
struct KnownCode {
  int code;
  const char* text;
};
// SocketErrorText searches this table in order and returns the first match. It includes the
// name-resolution codes because ResolveErrorText uses the same lookup.
constexpr KnownCode kKnownCodes[] = {
    {WSAECONNREFUSED, "Connection refused"},
    {WSAECONNRESET, "Connection reset by peer"},
    {WSAECONNABORTED, "Software caused connection abort"},
    {WSAETIMEDOUT, "Connection timed out"},
    {WSAEHOSTUNREACH, "No route to host"},
    {WSAENETUNREACH, "Network is unreachable"},
    {WSAENETDOWN, "Network is down"},
    {WSAEADDRINUSE, "Address already in use"},
    {WSAEADDRNOTAVAIL, "Cannot assign requested address"},
    {WSAEACCES, "Permission denied"},
    {WSAEAFNOSUPPORT, "Address family not supported by protocol"},
    {WSAENOTCONN, "Transport endpoint is not connected"},
    {WSAESHUTDOWN, "Cannot send after transport endpoint shutdown"},
    {WSAEMFILE, "Too many open files"},
    {WSAENOBUFS, "No buffer space available"},
    {WSAEINVAL, "Invalid argument"},
    {WSAEINTR, "Interrupted system call"},
    {WSAEWOULDBLOCK, "Resource temporarily unavailable"},
    {WSAEINPROGRESS, "Operation now in progress"},
    {WSAHOST_NOT_FOUND, "Name or service not known"},
    {WSATRY_AGAIN, "Temporary failure in name resolution"},
    {WSANO_DATA, "No address associated with hostname"},
    {WSANOTINITIALISED, "Winsock not initialised"},
};

// The fallback for codes missing from the table. With no system text the result is "socket error
// N"; otherwise the system text is followed by " (WSA error N)".
std::string SystemText(int code) {
  const std::string text = SystemErrorText(code);
  if (text.empty()) return "socket error " + std::to_string(code);
  return text + " (WSA error " + std::to_string(code) + ")";
}

}  // namespace

Status Startup() {
  // A function-local static is initialised exactly once, even with concurrent callers. WSAStartup
  // therefore runs once, and a failing code is kept, so every later call returns the same failure.
  static const int rc = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (rc != 0) return Fail("Winsock start-up: " + SocketErrorText(rc));
  return {};
}

int LastError() { return WSAGetLastError(); }

std::string SocketErrorText(int code) {
  for (const KnownCode& k : kKnownCodes) {
    if (k.code == code) return k.text;
  }
  return SystemText(code);
}

// getaddrinfo on Windows reports WSA codes, so the socket table also covers resolution failures.
std::string ResolveErrorText(int rc) { return SocketErrorText(rc); }
bool WouldBlock(int code) { return code == WSAEWOULDBLOCK; }
// Windows reports a non-blocking connect that has started as WSAEWOULDBLOCK, not as in progress,
// so both codes count as pending.
bool ConnectPending(int code) { return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS; }
bool Interrupted(int code) { return code == WSAEINTR; }
bool OutOfResources(int code) { return code == WSAEMFILE || code == WSAENOBUFS; }
// A connection reset by the peer before it was accepted also affects only that one connection.
bool AcceptAborted(int code) { return code == WSAECONNRESET || code == WSAECONNABORTED; }

Handle Open(int family, int type, int protocol) {
  // WSA_FLAG_NO_HANDLE_INHERIT gives the socket no inheritance at creation, the counterpart of
  // SOCK_CLOEXEC.
  const SOCKET s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return kInvalid;
  return static_cast<Handle>(s);
}

Handle OpenNonBlocking(int family, int type, int protocol) {
  const Handle s = Open(family, type, protocol);
  if (s == kInvalid) return kInvalid;
  u_long on = 1;
  if (ioctlsocket(static_cast<SOCKET>(s), FIONBIO, &on) != 0) {
    // closesocket may overwrite the thread's last error, so the FIONBIO failure code is saved and
    // put back for the caller.
    const int err = WSAGetLastError();
    closesocket(static_cast<SOCKET>(s));
    WSASetLastError(err);
    return kInvalid;
  }
  return s;
}

void Close(Handle s) {
  if (s != kInvalid) closesocket(static_cast<SOCKET>(s));
}

void SetStreamOptions(Handle s) {
  const SOCKET sock = static_cast<SOCKET>(s);
  BOOL one = TRUE;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
  setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&one), sizeof(one));
  // Windows takes idle time and interval together, in milliseconds; its
  // probe count is fixed (10).
  tcp_keepalive ka{1, 60 * 1000, 10 * 1000};
  DWORD returned = 0;
  // The structure above is on/off, idle time and interval, in milliseconds: on, 60 s idle, 10 s
  // between probes. The call's result is not checked.
  WSAIoctl(sock, SIO_KEEPALIVE_VALS, &ka, sizeof(ka), nullptr, 0, &returned, nullptr, nullptr);
}

void SetListenOptions(Handle s) {
  // SO_REUSEADDR on Windows would let another socket take the port over;
  // exclusive use makes a second listener fail at bind instead.
  BOOL yes = TRUE;
  setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
             reinterpret_cast<const char*>(&yes), sizeof(yes));
}

void SetSendBuffer(Handle s, int bytes) {
  setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes),
             sizeof(bytes));
}

int Connect(Handle s, const sockaddr* addr, size_t len) {
  // Normalised to 0 or -1 so that callers can use the same check as on POSIX.
  return ::connect(static_cast<SOCKET>(s), addr, static_cast<int>(len)) == 0 ? 0 : -1;
}

int Bind(Handle s, const sockaddr* addr, size_t len) {
  return ::bind(static_cast<SOCKET>(s), addr, static_cast<int>(len)) == 0 ? 0 : -1;
}

int Listen(Handle s) { return ::listen(static_cast<SOCKET>(s), SOMAXCONN) == 0 ? 0 : -1; }

Handle Accept(Handle listening) {
  const SOCKET c = ::accept(static_cast<SOCKET>(listening), nullptr, nullptr);
  if (c == INVALID_SOCKET) return kInvalid;
  // Winsock's accept takes no flags, so the inherit flag is cleared and non-blocking mode is set
  // afterwards, in separate calls.
  SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
  if (!SetNonBlocking(static_cast<Handle>(c))) {
    // Saved before closesocket and restored after it, so LastError reports why the switch to
    // non-blocking failed.
    const int err = WSAGetLastError();
    closesocket(c);
    WSASetLastError(err);
    return kInvalid;
  }
  return static_cast<Handle>(c);
}

bool SetNonBlocking(Handle s) {
  u_long on = 1;
  return ioctlsocket(static_cast<SOCKET>(s), FIONBIO, &on) == 0;
}

void SetDualStack(Handle s) {
  DWORD no = 0;
  setsockopt(static_cast<SOCKET>(s), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&no),
             sizeof(no));
}

int LocalPort(Handle s) {
  sockaddr_storage ss{};
  int len = sizeof(ss);
  // Same rule as the POSIX version: the port comes from whichever structure matches the reported
  // family, and 0 when getsockname fails.
  if (::getsockname(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

std::string LocalAddressV4(Handle s) {
  sockaddr_in in{};
  int len = sizeof(in);
  if (::getsockname(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&in), &len) != 0 ||
      in.sin_family != AF_INET) {
    return {};
  }
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text)) == nullptr) return {};
  return text;
}

void ShutdownWrite(Handle s) { ::shutdown(static_cast<SOCKET>(s), SD_SEND); }

int PendingError(Handle s) {
  int err = 0;
  int len = sizeof(err);
  if (getsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err),
                 &len) != 0) {
    return WSAGetLastError();
  }
  return err;
}

Readiness Wait(Handle s, bool forWrite, int timeoutMs) {
  // select, not WSAPoll: WSAPoll does not report a refused non-blocking
  // connect on older Windows; select reports it in the exception set.
  const SOCKET sock = static_cast<SOCKET>(s);
  // One fd_set serves as the read set or the write set, depending on forWrite. The exception set
  // catches a refused connect.
  fd_set ready;
  fd_set failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(sock, &ready);
  FD_SET(sock, &failed);
  timeval tv{};
  timeval* limit = nullptr;
  // For example, 1500 ms becomes 1 s and 500000 µs. A negative timeout leaves limit null, so
  // select waits with no limit.
  if (timeoutMs >= 0) {
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
    limit = &tv;
  }
  // select's first argument is ignored by Winsock, so 0 is passed.
  const int n =
      ::select(0, forWrite ? nullptr : &ready, forWrite ? &ready : nullptr, &failed, limit);
  if (n == SOCKET_ERROR) return {-1, false};
  // hangup here means the socket landed in the exception set, which for a pending connect means it
  // failed.
  return {n, n > 0 && FD_ISSET(sock, &failed) != 0};
}

int PollMany(std::span<PollEntry> entries, int timeoutMs) {
  std::vector<WSAPOLLFD> fds(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    fds[i].fd = static_cast<SOCKET>(entries[i].s);
    fds[i].events = entries[i].forWrite ? POLLWRNORM : POLLRDNORM;
    fds[i].revents = 0;
  }
  const int n = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs);
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].ready = n > 0 && fds[i].revents != 0;
    entries[i].failed = n > 0 && (fds[i].revents & (POLLERR | POLLNVAL)) != 0;
  }
  // When WSAPoll fails, n is not positive, so every entry was left neither ready nor failed.
  return n == SOCKET_ERROR ? -1 : n;
}

Result<std::unique_ptr<Wakeup>> Wakeup::Create() {
  // WSAPoll takes sockets only: a datagram socket on loopback that sends to
  // itself stands in for a pipe.
  if (auto st = Startup(); !st) return Fail(st.error());
  // Non-blocking, so Drain's loop stops at WSAEWOULDBLOCK once the socket is empty, and Wake's
  // send never waits.
  const Handle s = OpenNonBlocking(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == kInvalid) return Fail("wake socket: " + SocketErrorText(WSAGetLastError()));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port is left at 0, so bind lets the system choose one. getsockname then reads back the
  // chosen port, and connect aims the socket at itself, so a plain send is received by the same
  // socket.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof(addr);
  const SOCKET sock = static_cast<SOCKET>(s);
  if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    const int err = WSAGetLastError();
    closesocket(sock);
    return Fail("wake socket: " + SocketErrorText(err));
  }
  // The same socket is both ends, so the destructor closes it once.
  return std::unique_ptr<Wakeup>(new Wakeup(s, s));
}

Wakeup::~Wakeup() { closesocket(static_cast<SOCKET>(read_)); }

void Wakeup::Wake() {
  const char b = 1;
  ::send(static_cast<SOCKET>(write_), &b, 1, 0);
}

void Wakeup::Drain() {
  char buf[64];
  while (::recv(static_cast<SOCKET>(read_), buf, sizeof(buf), 0) > 0) {
  }
}

std::ptrdiff_t Send(Handle s, const char* data, size_t n) {
  // Winsock takes the length as an int, so at most 1 << 30 bytes (1073741824) are sent per call. A
  // caller asking for more gets a shorter count back, as with any partial send.
  const int chunk = static_cast<int>(std::min<size_t>(n, 1 << 30));
  const int rc = ::send(static_cast<SOCKET>(s), data, chunk, 0);
  return rc == SOCKET_ERROR ? -1 : rc;
}

std::ptrdiff_t Recv(Handle s, char* data, size_t n) {
  const int chunk = static_cast<int>(std::min<size_t>(n, 1 << 30));
  const int rc = ::recv(static_cast<SOCKET>(s), data, chunk, 0);
  return rc == SOCKET_ERROR ? -1 : rc;
}

}  // namespace torvi::net
