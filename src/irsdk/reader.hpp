// The simulator reader interface shared by the replay and live readers.
#pragma once

#include <cstdint>

#include "base/context.hpp"
#include "base/error.hpp"
#include "irsdk/session_info.hpp"
#include "telemetry/frame.hpp"

namespace torvi::irsdk {

// Implementations are thread-safe: each guards its state with its own
// reader-writer lock. In the program one thread reads; another may Close.
class Reader {
 public:
  virtual ~Reader() = default;

  virtual Status Close() = 0;
  virtual Status Connect(const Context& ctx) = 0;
  virtual bool IsConnected() const = 0;
  // A copy of the current session facts.
  virtual SessionMetadata Metadata() const = 0;
  // A number that changes whenever Metadata does, so a caller can tell
  // without copying and comparing them; kUnknownVersion when the reader
  // does not keep one (then compare the facts themselves).
  static constexpr uint64_t kUnknownVersion = ~uint64_t{0};
  virtual uint64_t MetadataVersion() const { return kUnknownVersion; }
  // A frame, an error, or neither (a null frame: nothing new yet; call
  // again).
  virtual Result<telemetry::FramePtr> ReadFrame(const Context& ctx) = 0;
};

}  // namespace torvi::irsdk
