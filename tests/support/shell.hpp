// Runs a shell command for end-to-end tests and gives its output, standard
// error included.
#pragma once

#include <cstdio>
#include <string>

namespace torvi::testing {

inline std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace torvi::testing
