/*
 * Fills unset sink settings from a default-constructed Config and builds the subject each
 * session's messages are published on.
 */
#include "nats/config.hpp"

#include <fmt/format.h>

#include "base/strings.hpp"

namespace torvi::nats {

Config ApplyDefaults(Config cfg) {
  // The defaults come only from Config's member initializers, so changing one there changes it
  // here too.
  const Config defaults;
  if (cfg.URL.empty()) cfg.URL = defaults.URL;
  if (cfg.Stream.empty()) cfg.Stream = defaults.Stream;
  if (cfg.Subject.empty()) cfg.Subject = defaults.Subject;
  if (cfg.MaxPayloadBytes <= 0) cfg.MaxPayloadBytes = defaults.MaxPayloadBytes;
  if (cfg.BatchSize <= 0) cfg.BatchSize = defaults.BatchSize;
  if (cfg.FlushInterval <= Duration::zero()) cfg.FlushInterval = defaults.FlushInterval;
  if (cfg.BufferSize <= 0) cfg.BufferSize = defaults.BufferSize;
  if (cfg.CloseTimeout <= Duration::zero()) cfg.CloseTimeout = defaults.CloseTimeout;
  if (cfg.Replicas <= 0) cfg.Replicas = defaults.Replicas;
  if (cfg.SpoolMaxBytes <= 0) cfg.SpoolMaxBytes = defaults.SpoolMaxBytes;
  return cfg;
}

std::string SubjectFor(const std::string& subject, const std::string& sessionID) {
  // A template takes precedence: every placeholder is replaced, with "default" for an empty
  // session.
  if (subject.find(kSessionPlaceholder) != std::string::npos) {
    return ReplaceAll(subject, kSessionPlaceholder, sessionID.empty() ? "default" : sessionID);
  }
  if (sessionID.empty()) return subject;
  // A subject already containing the identifier is kept; otherwise "telemetry.iracing" with "42"
  // gives "telemetry.iracing.session.42".
  if (subject.find(sessionID) != std::string::npos) return subject;
  return fmt::format("{}.session.{}", subject, sessionID);
}

}  // namespace torvi::nats
