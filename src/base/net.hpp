// The operating system's stream sockets, as the ClickHouse connection and
// the metrics server's bind check use them: POSIX sockets or Winsock 2 behind
// one set of calls. Error codes are errno values or WSA codes; their texts
// read alike on both (SocketErrorText).
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.hpp"

namespace torvi::net {

// A socket: a descriptor on POSIX, a SOCKET on Windows; kInvalid when none.
using Handle = std::intptr_t;
inline constexpr Handle kInvalid = -1;

// Starts the socket library once per process (Winsock); later calls return
// the first result. Nothing to do on POSIX.
Status Startup();

// The error code of the last failed call on this thread.
int LastError();
// The code's text, as POSIX's strerror gives it ("Connection refused").
std::string SocketErrorText(int code);
// getaddrinfo's failure text.
std::string ResolveErrorText(int rc);
// The call would have to wait (a non-blocking socket).
bool WouldBlock(int code);
// A non-blocking connect has started and goes on.
bool ConnectPending(int code);
// The call was interrupted by a signal and may be repeated.
bool Interrupted(int code);
// The process or system is out of sockets or buffers (accept may succeed
// later, or after a connection is closed).
bool OutOfResources(int code);
// An accept that failed for this one connection only (aborted by the peer).
bool AcceptAborted(int code);

// A non-blocking socket that child processes do not inherit.
Handle OpenNonBlocking(int family, int type, int protocol);
// A blocking socket that child processes do not inherit.
Handle Open(int family, int type, int protocol);
void Close(Handle s);
// Disables Nagle and turns on keep-alive probes (60s idle, every 10s).
void SetStreamOptions(Handle s);
// Exclusive use of the address by this socket, so a second listener on the
// same port fails at bind.
void SetListenOptions(Handle s);
int Connect(Handle s, const sockaddr* addr, size_t len);
int Bind(Handle s, const sockaddr* addr, size_t len);
int Listen(Handle s);
// A connection from a listening socket, non-blocking and not inherited, or
// kInvalid with LastError set.
Handle Accept(Handle listening);
bool SetNonBlocking(Handle s);
// The socket's send buffer in bytes (the system may round it).
void SetSendBuffer(Handle s, int bytes);
// An IPv6 socket that takes IPv4 connections too.
void SetDualStack(Handle s);
// The port a socket is bound to; 0 when unknown.
int LocalPort(Handle s);
// The IPv4 address a socket is bound to, dotted ("192.168.1.20"); empty when
// it has none.
std::string LocalAddressV4(Handle s);
// No more sending; the peer reads the end of the stream.
void ShutdownWrite(Handle s);
// The outcome of a non-blocking connect (SO_ERROR): 0 or the error code.
int PendingError(Handle s);

struct Readiness {
  int ready = 0;        // > 0 ready, 0 time-out, < 0 failed (LastError)
  bool hangup = false;  // the peer closed or the socket failed
};
// Waits up to timeoutMs for the socket to be writable (or, for a pending
// connect, to have an outcome) or readable.
Readiness Wait(Handle s, bool forWrite, int timeoutMs);

// One socket of a wait on many, and what the wait found.
struct PollEntry {
  Handle s = kInvalid;
  bool forWrite = false;
  bool ready = false;   // readable or writable as asked, or closed
  bool failed = false;  // an error or hang-up on the socket
};
// Waits up to timeoutMs (negative: no limit) for any entry; returns how many
// are ready or failed, or -1 with LastError set.
int PollMany(std::span<PollEntry> entries, int timeoutMs);

// Ends a PollMany early from any thread: its Handle is polled for reading
// with the rest (a pipe on POSIX, a loopback datagram socket on Windows).
// Thread-safe.
class Wakeup {
 public:
  static Result<std::unique_ptr<Wakeup>> Create();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  Handle PollHandle() const { return read_; }
  void Wake();
  // Takes the wake-ups that arrived, so the handle is quiet again.
  void Drain();

 private:
  Wakeup(Handle read, Handle write) : read_(read), write_(write) {}
  Handle read_;
  Handle write_;
};

// Like send/recv: bytes moved, 0 at the end of the stream (recv), or -1
// with LastError set. Never raises SIGPIPE.
std::ptrdiff_t Send(Handle s, const char* data, size_t n);
std::ptrdiff_t Recv(Handle s, char* data, size_t n);

}  // namespace torvi::net
