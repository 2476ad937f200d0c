// NATS nkeys: the user's public key derived from a user seed, as the server
// expects it in the CONNECT message.
// Private to the nats module: other modules use its public headers.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace torvi::nats {

// The public key ("U...") of a user seed ("SU..."). The seed's check sum and
// prefix are verified. Error texts never contain the seed.
Result<std::string> UserPublicKey(std::string_view seed);

// Reads the first user seed from a file (a bare seed, or nsc/nk output with
// comment lines) and returns the seed's public key. Errors name the file,
// never its content.
Result<std::string> UserPublicKeyFromFile(const std::string& path);

}  // namespace torvi::nats
