/*
 * Derives an NATS user's public key from a user nkey seed. The seed is base32-decoded to 36 bytes,
 * and its CRC and its seed and user prefix bits are checked. Ed25519 from OpenSSL then turns the
 * 32 private bytes into the public key, which is encoded again with the user prefix and a fresh
 * CRC. Decoded secret bytes and the matching file line are wiped afterwards. Builds without TLS
 * always refuse the derivation.
 */
#include "nats/nkey.hpp"

#include "base/build_info.hpp"
#include "base/wipe.hpp"
#if TORVI_HAVE_TLS
#include <openssl/evp.h>
#endif

#include <array>
#include <cstdint>
#include <fstream>
#include <memory>
#include <vector>

namespace torvi::nats {
namespace {

constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// The index of a letter in kBase32Alphabet, shifted into the top five bits, makes that letter the
// first encoded character: 'S' is index 18 and 'U' is index 20.
constexpr uint8_t kPrefixSeed = 18 << 3;  // 'S'
constexpr uint8_t kPrefixUser = 20 << 3;  // 'U'

// CRC-16/XMODEM, the nkeys check sum (stored little-endian).
uint16_t Crc16(const uint8_t* data, size_t n) {
  // Processed most significant bit first, starting from zero with no final inversion.
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= static_cast<uint16_t>(data[i]) << 8;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

// Used only when OpenSSL is present.
[[maybe_unused]] std::string Base32Encode(const std::vector<uint8_t>& in) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t byte : in) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kBase32Alphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // Left-over bits are padded with zeros and no '=' is added: the 35 bytes of a public key are 280
  // bits, exactly 56 characters.
  if (bits > 0) out.push_back(kBase32Alphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

// Any character outside the alphabet, lower case included, fails; bits left over under a byte are
// dropped, so 58 characters (290 bits) give 36 bytes.
bool Base32Decode(std::string_view in, std::vector<uint8_t>& out) {
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : in) {
    const size_t v = kBase32Alphabet.find(c);
    if (v == std::string_view::npos) return false;
    buffer = (buffer << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<uint8_t>(buffer >> (bits - 8)));
      bits -= 8;
    }
  }
  return true;
}

// Wipes the secret bytes it holds when it goes.
struct Wiped {
  std::vector<uint8_t> bytes;
  ~Wiped() {
    if (!bytes.empty()) SecureWipe(bytes.data(), bytes.size());
  }
};

}  // namespace

Result<std::string> UserPublicKey(std::string_view seed) {
  Wiped raw;
  // 36 bytes: two of prefix, 32 of private key and two of CRC.
  if (!Base32Decode(seed, raw.bytes) || raw.bytes.size() != 36) {
    return Fail("invalid nkey seed: not an encoded seed");
  }
  const size_t body = raw.bytes.size() - 2;
  const uint16_t want = static_cast<uint16_t>(raw.bytes[body] | (raw.bytes[body + 1] << 8));
  if (Crc16(raw.bytes.data(), body) != want) return Fail("invalid nkey seed: check sum mismatch");
  // The role takes the ten bits after the seed prefix: the low three of byte 0 and the top five of
  // byte 1, aligned to compare with a prefix byte.
  const uint8_t kind = raw.bytes[0] & 0xF8;
  const uint8_t role =
      static_cast<uint8_t>(((raw.bytes[0] & 0x07) << 5) | ((raw.bytes[1] & 0xF8) >> 3));
  if (kind != kPrefixSeed || role != kPrefixUser) return Fail("invalid nkey seed: not a user seed");

#if !TORVI_HAVE_TLS
  // Ed25519 comes from OpenSSL here.
  return Fail("invalid nkey seed: cannot derive the public key without OpenSSL in this build");
#else
  // The deleter frees the key on every return below.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.bytes.data() + 2, 32),
      &EVP_PKEY_free);
  std::array<uint8_t, 32> pub{};
  size_t pubLen = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &pubLen) != 1 || pubLen != 32) {
    return Fail("invalid nkey seed: cannot derive the public key");
  }
  std::vector<uint8_t> encoded;
  // One prefix byte, 32 key bytes and two CRC bytes.
  encoded.reserve(35);
  encoded.push_back(kPrefixUser);
  encoded.insert(encoded.end(), pub.begin(), pub.end());
  const uint16_t crc = Crc16(encoded.data(), encoded.size());
  encoded.push_back(static_cast<uint8_t>(crc & 0xFF));
  encoded.push_back(static_cast<uint8_t>(crc >> 8));
  return Base32Encode(encoded);
#endif
}

Result<std::string> UserPublicKeyFromFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Fail("cannot read nkey seed file " + path);
  std::string line;
  while (std::getline(in, line)) {
    // "SU" marks a seed whose role is user; lines without it are skipped, and only the first such
    // line is tried, valid or not.
    const size_t start = line.find("SU");
    if (start == std::string::npos) continue;
    size_t end = start;
    while (end < line.size() && kBase32Alphabet.find(line[end]) != std::string_view::npos) ++end;
    auto pub = UserPublicKey(std::string_view(line).substr(start, end - start));
    SecureWipe(line.data(), line.size());
    if (!pub) return Fail("nkey seed file " + path, pub.error());
    return pub;
  }
  return Fail("no user nkey seed in " + path);
}

}  // namespace torvi::nats
