// The certificates a tls:// NATS server must chain to, and what a failed
// check means, for the publishing client and the ingest consumer alike.
// Private to the nats module: other modules use its public headers.
#pragma once

#include <nats/nats.h>

#include <string>

#include "base/error.hpp"

namespace torvi::nats {

// Trusts caFile's certificates, or with none the system's: OpenSSL's default
// paths (which the library loads itself) and, on Windows, the system's
// certificate stores (which it does not). TLS builds only.
Status TrustCertificates(natsOptions* opts, const std::string& caFile);

// A failed certificate check in the library's error text, told in words with
// what to do (one line); other errors unchanged. host is the server's host.
std::string ExplainTlsError(std::string text, std::string_view host);

// The host of the first of comma-separated server URLs, without brackets.
std::string FirstURLHost(std::string_view urls);

}  // namespace torvi::nats
