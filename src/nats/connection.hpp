// The connection to the NATS servers, made the same way by the publishing
// client and the ingest consumer: the servers, the credentials (the first
// option that applies), TLS, reconnection, and the connection's events told
// to its owner. Settings that cannot be used are refused here, with the
// same words for both.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "nats/config.hpp"

struct __natsConnection;

namespace torvi::nats {

// True when one of the comma-separated URLs has the tls:// scheme.
bool HasTLSURL(std::string_view urls);

// How a -nats.nkey value is read: an existing file is a seed file; a value
// that is no file and looks like a seed (upper-case base32 from "S") is the
// seed itself; anything else is a file name (that cannot be read).
enum class NkeySource { kFile, kSeedText };
NkeySource ClassifyNkey(std::string_view value);

// How a connection presents itself and what it tells its owner. Every
// function may be empty; they are called on the library's threads, and
// must stay callable until the connection has ended.
struct ConnectionEvents {
  std::string name;       // the client name the server sees
  bool sendAsap = false;  // each message goes out from the sending thread at once
  // Lost; not told for an end the owner asked for. The cause in words.
  std::function<void(std::string_view cause)> disconnected;
  // Connected again; the server's URL without secrets.
  std::function<void(std::string_view url)> reconnected;
  // The first connection, made in the background after no server answered
  // at Open.
  std::function<void(std::string_view url)> connected;
  // No server answered at Open: connecting in the background. The URLs
  // without secrets.
  std::function<void(std::string_view urls)> waiting;
};

// Thread-safe as the library's connection is.
class Connection {
 public:
  // Connects to cfg's servers (in the background when none answers yet).
  // Fails for unusable settings or credentials, or a server that refuses
  // them: "failed to connect to NATS at <URLs>: <cause>", or the
  // credentials' own problem.
  static Result<std::unique_ptr<Connection>> Open(const Config& cfg, ConnectionEvents events);
  // Ends the connection when End was not called.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  __natsConnection* Raw() const { return nc_; }
  // Connected now (not connecting, reconnecting or closed).
  bool Up() const;
  // No server answered at Open: the first connection is being made in the
  // background.
  bool StartedInBackground() const { return background_; }

  struct Ended {
    Status drained;  // a drain that failed
    bool closed;     // the library made its last callback: nothing of it calls back later
  };
  // Ends the connection by `deadline`: drained first when `drain` and up,
  // else closed. Later calls do nothing.
  Ended End(std::chrono::steady_clock::time_point deadline, bool drain);

 private:
  struct State;
  Connection(std::unique_ptr<State> state, __natsConnection* nc, bool background);

  std::unique_ptr<State> state_;  // outlives nc_'s callbacks
  __natsConnection* nc_;
  bool background_;
  bool ended_ = false;
};

}  // namespace torvi::nats
