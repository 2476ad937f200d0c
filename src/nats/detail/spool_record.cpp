/*
 * Encodes and decodes one spool record: two fields, each preceded by a two-byte little-endian
 * length, then the payload filling the rest. Decoding returns views into the given record, so the
 * record must outlive the result.
 */
#include "nats/detail/spool_record.hpp"

namespace torvi::nats::detail {
namespace {

// Low byte first, as TakeField reads it back.
void PutU16(std::string& out, size_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

// Fails without consuming anything when the length bytes or the field they announce are not all
// there; on success, in moves past the field.
bool TakeField(std::string_view& in, std::string_view& field) {
  if (in.size() < 2) return false;
  const size_t n = static_cast<unsigned char>(in[0]) | (static_cast<unsigned char>(in[1]) << 8);
  if (in.size() < 2 + n) return false;
  field = in.substr(2, n);
  in.remove_prefix(2 + n);
  return true;
}

}  // namespace

std::string EncodeSpoolRecord(const SpoolRecord& message) {
  std::string record;
  record.reserve(4 + message.subject.size() + message.id.size() + message.payload.size());
  PutU16(record, message.subject.size());
  record.append(message.subject);
  PutU16(record, message.id.size());
  record.append(message.id);
  record.append(message.payload);
  return record;
}

std::optional<SpoolRecord> DecodeSpoolRecord(std::string_view record) {
  SpoolRecord out;
  if (!TakeField(record, out.subject) || !TakeField(record, out.id)) return std::nullopt;
  // Whatever is left is the payload, which may be empty.
  out.payload = record;
  return out;
}

}  // namespace torvi::nats::detail
