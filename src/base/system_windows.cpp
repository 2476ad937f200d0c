/*
 * Gives the Windows answers to system.hpp through the Win32 API: the environment, the computer
 * name, the module path, FormatMessage, the ROOT and CA certificate stores and the Documents known
 * folder, which the telemetry folder builds on.
 */
#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>
#include <wincrypt.h>

#include <cstdlib>
#include <vector>

#include "base/system.hpp"

namespace torvi {

std::string LocalUserName() {
  const char* u = std::getenv("USERNAME");
  return u != nullptr ? u : "";
}

std::string LocalHostName() {
  // The NetBIOS name needs no Winsock start-up, unlike gethostname.
  char buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
  // n goes in as the buffer size and comes back as the characters copied, without the terminator.
  DWORD n = sizeof(buf);
  if (!GetComputerNameA(buf, &n)) return "";
  return std::string(buf, n);
}

std::filesystem::path ExecutableDir() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n)).parent_path();
    // A result equal to the buffer size means the path was cut, so the buffer doubles and the call
    // repeats: a 300-character path fills all 260 places, then fits in 520.
    buf.resize(buf.size() * 2);
  }
}

std::string SystemErrorText(int code) {
  char* buf = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
      reinterpret_cast<char*>(&buf), 0, nullptr);
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, which
  // LocalFree gives back.
  std::string text = n > 0 && buf != nullptr ? std::string(buf, n) : std::string();
  if (buf != nullptr) LocalFree(buf);
  // Trailing line breaks, spaces and full stops go, so "...specified.\r\n" ends at "specified".
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

}  // namespace torvi

namespace torvi {

std::vector<std::string> SystemTrustedCertificates() {
  std::vector<std::string> out;
  // Each system store of the current user includes the local machine's.
  for (const wchar_t* name : {L"ROOT", L"CA"}) {
    HCERTSTORE store = CertOpenSystemStoreW(0, name);
    if (store == nullptr) continue;
    PCCERT_CONTEXT cert = nullptr;
    // Passing the previous context to the enumeration frees it, so only the store is closed
    // afterwards.
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
      out.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
    }
    CertCloseStore(store, 0);
  }
  return out;
}

std::filesystem::path DocumentsDir() {
  PWSTR documents = nullptr;
  std::filesystem::path dir;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Documents, 0, nullptr, &documents))) {
    dir = std::filesystem::path(documents);
  }
  // The folder string is freed whether or not the call succeeded.
  CoTaskMemFree(documents);
  return dir;
}

std::filesystem::path SimulatorTelemetryDir() {
  const std::filesystem::path documents = DocumentsDir();
  // An unknown Documents folder stays empty rather than becoming a relative iRacing\telemetry
  // path.
  return documents.empty() ? documents : documents / L"iRacing" / L"telemetry";
}

}  // namespace torvi
