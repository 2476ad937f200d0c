// File paths to and from the program's UTF-8 text. std::filesystem's own
// narrow conversions differ on Windows (the C locale one way, the ANSI code
// page the other); these are UTF-8 both ways on every platform.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace torvi {

inline std::filesystem::path PathFromUtf8(std::string_view text) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

inline std::string PathToUtf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

}  // namespace torvi
