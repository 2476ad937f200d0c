// The JetStream stream the client publishes to: the subjects it captures,
// and its creation when it is not there.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "nats/config.hpp"

struct __jsCtx;

namespace torvi::nats {

// Room kept for the header with the message identifier: what the server
// counts besides the payload.
inline constexpr int64_t kHeaderAllowance = 256;

// The subjects a stream created for `cfg` captures, duplicates removed: the
// subject, everything below it, everything below the stream's name. The
// session placeholder's token becomes the wildcard "*" so that the stream
// captures every session's subject.
std::vector<std::string> StreamSubjects(const Config& cfg);

// What CheckStream found.
struct StreamCheck {
  enum class State {
    kFound,    // the stream is there: used as it is
    kCreated,  // it was not: created with the configured settings
    kMissing,  // not there (the server said so, or has no JetStream) and not created
    kUnknown,  // the look-up failed otherwise (a time-out, a cluster without a
               // leader) and creation too: maybe there, maybe not
  };
  State state = State::kFound;
  Error error;  // kMissing, kUnknown: why creation failed
  bool Usable() const { return state == State::kFound || state == State::kCreated; }
};

// Makes sure cfg's stream exists: an existing one is used as it is; else it
// is created on file storage, or in memory when the server refuses files.
// Bounded by a few seconds of server time, and by `deadline`.
StreamCheck CheckStream(
    __jsCtx* js, const Config& cfg,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// CheckStream's outcome as a status: the creation's error when the stream is
// not usable. The same code at start-up and when the stream is gone later.
Status SetUpStream(__jsCtx* js, const Config& cfg);

}  // namespace torvi::nats
