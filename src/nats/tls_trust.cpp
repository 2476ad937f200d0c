/*
 * Sets the certificate authorities a NATS client trusts and turns the library's TLS handshake
 * errors into readable advice. TrustCertificates loads either a configured CA file or the system's
 * DER certificates converted to PEM by PemOf, and reports library failures through LastError.
 * ExplainTlsError parses the handshake text and passes the verification code to
 * CertificateProblemText, with the host that FirstURLHost takes from the server URLs. In builds
 * without TLS, TrustCertificates fails with kNoTlsCause.
 */
#include "nats/tls_trust.hpp"

#include <fmt/format.h>

#include <charconv>
#include <memory>

#include "base/build_info.hpp"
#include "base/certificate_check.hpp"
#include "base/system.hpp"
#if TORVI_HAVE_TLS
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#endif

namespace torvi::nats {
namespace {

std::string LastError(natsStatus status) {
  const char* last = nats_GetLastError(nullptr);
  // Uses the library's last recorded error text, and the status's generic text only when none is
  // recorded.
  std::string_view text = last != nullptr && *last != '\0' ? last : natsStatus_GetText(status);
  // The library puts its source location first: "(opts.c:380): text".
  if (text.starts_with('(')) {
    // A '(' without a following "): " leaves the text whole.
    if (const size_t end = text.find("): "); end != std::string_view::npos)
      text.remove_prefix(end + 3);
  }
  return std::string(text);
}

#if TORVI_HAVE_TLS
// The certificates as PEM text, which is what the library takes.
std::string PemOf(const std::vector<std::string>& certificates) {
  // The memory BIO collects the PEM output and is freed on every return.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio) return "";
  for (const std::string& der : certificates) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) continue;  // one the library cannot read is skipped
    PEM_write_bio_X509(bio.get(), cert);
    X509_free(cert);
  }
  // Undecodable certificates leave entries on OpenSSL's error queue; clearing it keeps them out of
  // later error reports.
  ERR_clear_error();
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // No output gives an empty string, which TrustCertificates treats as nothing to install.
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}
#endif

}  // namespace

Status TrustCertificates(natsOptions* opts, const std::string& caFile) {
#if !TORVI_HAVE_TLS
  (void)opts;
  (void)caFile;
  return Fail(std::string(kNoTlsCause));
#else
  // A configured file replaces the system certificates entirely, and its failure names the file.
  if (!caFile.empty()) {
    if (natsStatus s = natsOptions_LoadCATrustedCertificates(opts, caFile.c_str()); s != NATS_OK) {
      return Fail(fmt::format("NATS CA file {}: {}", caFile, LastError(s)));
    }
    return {};
  }
  const std::vector<std::string> system = SystemTrustedCertificates();
  // An empty or unreadable system store is not an error: the call succeeds without setting any
  // certificates.
  if (system.empty()) return {};
  const std::string pem = PemOf(system);
  if (pem.empty()) return {};
  if (natsStatus s = natsOptions_SetCATrustedCertificates(opts, pem.c_str()); s != NATS_OK) {
    return Fail("NATS trust store: the system's certificates: " + LastError(s));
  }
  return {};
#endif
}

std::string ExplainTlsError(std::string text, std::string_view host) {
  // The library reports a failed check as "SSL handshake error: N:what:..."
  // with the verification result N, or with OpenSSL's reason alone.
  constexpr std::string_view kHandshake = "SSL handshake error: ";
  const size_t at = text.find(kHandshake);
  if (at == std::string::npos) return text;
  std::string_view rest = std::string_view(text).substr(at + kHandshake.size());
  long code = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
  // Needs digits followed by ':'. Example: "SSL handshake error: 12:some reason:more" gives code
  // 12 and what "some reason".
  if (ec == std::errc() && end != rest.data() && end < rest.data() + rest.size() && *end == ':') {
    std::string_view what(end + 1, rest.data() + rest.size() - end - 1);
    what = what.substr(0, what.find(':'));
    return text.substr(0, at) + "TLS handshake: " +
           CertificateProblemText(CertificateCheckOf(code), what, host, "-nats.ca-file");
  }
  // With no code, OpenSSL's reason alone is recognised and reported as a chain problem.
  if (rest.find("certificate verify failed") != std::string_view::npos) {
    return text.substr(0, at) + "TLS handshake: " +
           CertificateProblemText(CertificateCheck::kChain, "", host, "-nats.ca-file");
  }
  return text;
}

std::string FirstURLHost(std::string_view urls) {
  std::string_view url = urls.substr(0, urls.find(','));
  if (const size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  }
  url = url.substr(0, url.find('/'));
  if (const size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  while (!url.empty() && url.front() == ' ') url.remove_prefix(1);
  // Without a closing ']', find returns npos and the rest after '[' is returned.
  if (url.starts_with('[')) return std::string(url.substr(1, url.find(']') - 1));
  return std::string(url.substr(0, url.find(':')));
}

}  // namespace torvi::nats
