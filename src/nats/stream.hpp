// The JetStream stream the client publishes to: the subjects it captures,
// and its creation when it is not there.
#pragma once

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

// Makes sure cfg's stream exists: an existing one is used as it is; else it
// is created on file storage, or in memory when the server refuses files.
// Bounded by a few seconds of server time.
Status SetUpStream(__jsCtx* js, const Config& cfg);

}  // namespace torvi::nats
