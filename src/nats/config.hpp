// The NATS settings both the publishing client and the ingest consumer
// take, and the subjects they give.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.hpp"
#include "base/spool.hpp"

namespace torvi::nats {

inline constexpr std::string_view kSessionPlaceholder = "{{session_id}}";

// The sink's settings, with their defaults. Empty texts and zero or negative
// numbers mean the default (ApplyDefaults).
struct Config {
  std::string URL = "nats://127.0.0.1:4222";  // may list several servers separated by commas
  std::string Stream = "IRACING_TELEMETRY";
  std::string Subject = "telemetry.iracing";  // base subject, or a template with {{session_id}}
  std::string User;
  std::string Password;
  std::string Token;
  std::string Credentials;  // path of a user credentials (.creds) file
  std::string Nkey;         // a user nkey seed, or the path of a file holding one
  // PEM file of the CA certificates a tls:// server's certificate must chain
  // to; empty: the system's trusted roots.
  std::string CAFile;
  int64_t MaxPayloadBytes = 1048576;
  int64_t BatchSize = 1;  // frames per message; 1 publishes each frame on its own
  Duration FlushInterval = std::chrono::milliseconds(50);  // tick for partial batches
  int64_t BufferSize = 5000;                               // frames queued for the worker
  Duration CloseTimeout = std::chrono::seconds(5);         // Close() without a deadline
  int64_t Replicas = 1;  // copies of a stream the sink creates (a cluster's servers)
  // With a folder, messages the server cannot take (it is away, or still
  // away at Close) are kept there, up to SpoolMaxBytes, and sent once it is
  // back (also by a later run).
  std::string SpoolDir;
  int64_t SpoolMaxBytes = kDefaultSpoolMaxBytes;
};

// The settings with every empty or non-positive field at its default.
Config ApplyDefaults(Config cfg);

// The subject of a session's messages for a subject (or template) and the
// session's identifier.
std::string SubjectFor(const std::string& subject, const std::string& sessionID);

}  // namespace torvi::nats
