// A message as the client keeps it in the spool, with its own subject and
// identifier, so that it goes out later exactly as it would have then:
// [subject length: u16][subject][identifier length: u16][identifier][payload].
// Private to the nats module: other modules use its public headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace torvi::nats::detail {

struct SpoolRecord {
  std::string_view subject;
  std::string_view id;
  std::string_view payload;
};

std::string EncodeSpoolRecord(const SpoolRecord& message);
// The message a record holds (views into it); none when the record is not
// one of ours.
std::optional<SpoolRecord> DecodeSpoolRecord(std::string_view record);

}  // namespace torvi::nats::detail
