// Where a library loaded at run time (an embedded store's engine) is found:
// the first of its candidate paths that exists.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/paths.hpp"

namespace torvi {

// The first candidate (a UTF-8 path) that exists; else an error naming the
// library, every place looked at, and how to get it:
// "NAME not found at A, B or C; HOW".
inline Result<std::string> FirstExistingLibrary(std::span<const std::string> candidates,
                                                std::string_view name, std::string_view howToGet) {
  for (const std::string& c : candidates) {
    std::error_code ec;
    if (std::filesystem::exists(PathFromUtf8(c), ec)) return c;
  }
  std::string where;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) where += i + 1 == candidates.size() ? " or " : ", ";
    where += candidates[i];
  }
  std::string text(name);
  text.append(" not found at ").append(where).append("; ").append(howToGet);
  return Fail(std::move(text));
}

}  // namespace torvi
