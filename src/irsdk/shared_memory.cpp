#include "irsdk/shared_memory.hpp"

#include <cstdlib>
#include <string>

namespace torvi::irsdk {

std::string PosixObjectName(std::string_view name) {
  constexpr std::string_view kLocal = "Local\\";
  if (name.starts_with(kLocal)) name.remove_prefix(kLocal.size());
  std::string out;
  out.reserve(name.size() + 1);
  out.push_back('/');
  out.append(name);
  // Lets tests run their own emulator beside one a developer has running.
  if (const char* suffix = std::getenv("TORVI_SHM_SUFFIX")) out.append(suffix);
  return out;
}

}  // namespace torvi::irsdk
