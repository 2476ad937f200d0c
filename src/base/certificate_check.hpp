// What a failed TLS certificate check means for the user, in words shared
// by every output.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace torvi {

enum class CertificateCheck {
  kChain,     // the chain does not end at a trusted CA
  kHostName,  // the certificate is for another host or address
  kValidity,  // expired or not valid yet
};

// The check from the TLS library's verification result (X509_V_ERR_...).
inline CertificateCheck CertificateCheckOf(long verifyResult) {
  switch (verifyResult) {
    case 62:  // X509_V_ERR_HOSTNAME_MISMATCH
    case 64:  // X509_V_ERR_IP_ADDRESS_MISMATCH
      return CertificateCheck::kHostName;
    case 9:   // X509_V_ERR_CERT_NOT_YET_VALID
    case 10:  // X509_V_ERR_CERT_HAS_EXPIRED
      return CertificateCheck::kValidity;
    default:
      return CertificateCheck::kChain;
  }
}

// "certificate verify failed: <what> (<what to do>)": what is the library's
// text, host the name or address connected to, caOption the option that
// names a CA file.
inline std::string CertificateProblemText(CertificateCheck check, std::string_view what,
                                          std::string_view host, std::string_view caOption) {
  std::string advice;
  switch (check) {
    case CertificateCheck::kHostName:
      advice = fmt::format(
          "the server's certificate is not for {}: connect by a name the certificate carries, or "
          "give the server a certificate for this name",
          host);
      break;
    case CertificateCheck::kValidity:
      advice = "check the server's certificate and this machine's clock";
      break;
    case CertificateCheck::kChain:
      advice = fmt::format(
          "the server's certificate does not chain to a CA this machine trusts: give the CA's "
          "certificate with {}",
          caOption);
      break;
  }
  if (what.empty()) return fmt::format("certificate verify failed ({})", advice);
  return fmt::format("certificate verify failed: {} ({})", what, advice);
}

}  // namespace torvi
