#include "app/session_identity.hpp"

#include "clickhouse/session_table_name.hpp"

namespace torvi::app {

std::string SessionTableName(std::string_view configuredTable, std::string_view sessionID,
                             std::string_view userName, const telemetry::Frame* frame) {
  // A configured table takes every session as it stands.
  if (!configuredTable.empty()) return std::string(configuredTable);
  std::string lastName = telemetry::ExtractLastName(userName);
  if (lastName.empty() && frame != nullptr) lastName = frame->DriverLastName();
  return clickhouse::FormatSessionTableName("", std::string(sessionID), lastName);
}

const telemetry::SessionPtr& SessionIdentity::Update(const telemetry::Frame* frame,
                                                     const irsdk::SessionMetadata& metadata,
                                                     bool& changed) {
  // The tracker's answer depends on these alone while it keeps its
  // session: the same inputs as last time give the same session, without
  // asking it again for every frame.
  const Key key{metadata.SubSessionID, metadata.SessionStartDate,
                frame != nullptr ? frame->SessionUniqueID : 0};
  if (!current_->id.empty() && key == lastKey_) {
    changed = false;
    return current_;
  }
  lastKey_ = key;
  std::string id = tracker_.DetermineSessionID(frame, metadata);
  changed = id != current_->id;
  if (!changed) return current_;
  std::string table = SessionTableName(configuredTable_, id, metadata.DriverUserName, frame);
  // A new value, never an edit: outputs still hold the previous one beside
  // the frames they have not written yet.
  current_ = std::make_shared<const Session>(Session{std::move(id), std::move(table)});
  return current_;
}

void SessionIdentity::Reset() {
  tracker_.Reset();
  current_ = std::make_shared<const Session>();
  lastKey_ = Key{};
}

}  // namespace torvi::app
