// Which driving session a frame belongs to, and what the outputs call it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "irsdk/session_info.hpp"
#include "telemetry/frame.hpp"
#include "telemetry/output.hpp"

namespace torvi::app {

// The ClickHouse table of a session: the configured table when there is
// one, else the session table named from the identifier and the driver's
// last name (the session text's user name, else the frame's driver, which
// is all a frame read back from NATS carries).
std::string SessionTableName(std::string_view configuredTable, std::string_view sessionID,
                             std::string_view userName, const telemetry::Frame* frame);

// Decides each driving session's identifier and, from it, its ClickHouse
// table name, once per session: every output files a frame under the
// session value it was pushed with. Owned by one pipeline; not thread-safe.
class SessionIdentity {
 public:
  // suffix, when given, makes the identifiers' suffixes (see SessionTracker).
  explicit SessionIdentity(std::string configuredTable, std::function<std::string()> suffix = {})
      : configuredTable_(std::move(configuredTable)), tracker_(std::move(suffix)) {}

  using Session = telemetry::Session;
  // The session the frame (or, without one, the metadata alone) belongs to;
  // true in changed when it differs from the previous call's. Never null.
  const telemetry::SessionPtr& Update(const telemetry::Frame* frame,
                                      const irsdk::SessionMetadata& metadata, bool& changed);
  // Forgets the session (the simulator went away).
  void Reset();
  // The current session; an empty one before the first Update.
  const telemetry::SessionPtr& Current() const { return current_; }

 private:
  struct Key {
    int64_t subSession = 0;
    int64_t startDate = 0;
    int32_t unique = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  const std::string configuredTable_;
  irsdk::SessionTracker tracker_;
  telemetry::SessionPtr current_ = std::make_shared<const Session>();
  Key lastKey_;
};

}  // namespace torvi::app
