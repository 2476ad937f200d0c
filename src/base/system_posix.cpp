/*
 * Gives the POSIX answers to system.hpp from the environment, gethostname and /proc; the
 * certificate list and the simulator folder are always empty here.
 */
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/system.hpp"

namespace torvi {

std::string LocalUserName() {
  const char* u = std::getenv("USER");
  return u != nullptr ? u : "";
}

std::string LocalHostName() {
  char buf[256] = {};
  // Passing one byte less than the buffer keeps its zeroed last byte as a terminator even when the
  // name is cut.
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

std::filesystem::path ExecutableDir() {
  std::error_code ec;
  // Where /proc/self/exe cannot be read, the error gives an empty path.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

std::string SystemErrorText(int code) { return std::strerror(code); }

}  // namespace torvi

namespace torvi {

std::vector<std::string> SystemTrustedCertificates() { return {}; }

std::filesystem::path DocumentsDir() {
  // An XDG value counts only when it is an absolute path; otherwise HOME/Documents is used, and an
  // unset or empty HOME gives an empty path.
  if (const char* xdg = std::getenv("XDG_DOCUMENTS_DIR"); xdg != nullptr && xdg[0] == '/') {
    return xdg;
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return {};
  return std::filesystem::path(home) / "Documents";
}

std::filesystem::path SimulatorTelemetryDir() { return {}; }

}  // namespace torvi
