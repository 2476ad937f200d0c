// Any configuration text: a YAML file, command-line options and TORVI_
// variables, all from the input (parts separated by NUL bytes: YAML, then
// one option per line, then NAME=value lines). Parsing either gives a record
// or asks to exit with a message; it never crashes, hangs or throws.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.hpp"
#include "config/config.hpp"
#include "config/flag_set.hpp"

namespace {

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string_view part(std::string_view& rest) {
  const size_t nul = rest.find('\0');
  const std::string_view head = rest.substr(0, nul);
  rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  return head;
}

const std::filesystem::path& workDir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() /
             ("torvi-fuzz-config-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view yaml = part(rest);
  const std::string_view args = part(rest);
  const std::string_view envText = part(rest);

  // The YAML is found by the search (config.yaml in the working directory).
  const auto file = workDir() / "config.yaml";
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(yaml.data(), static_cast<std::streamsize>(yaml.size()));
  std::map<std::string, std::string, std::less<>> env;
  for (const std::string& line : lines(envText)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  const auto lookup = [&](std::string_view name) -> std::string {
    const auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  const std::vector<std::string> argv = lines(args);
  auto cfg = torvi::config::ParseArgsWith(argv, lookup, workDir());
  if (cfg) {
    // What start-up prints of the record must not fail either.
    (void)torvi::RedactURL(cfg->ClickHouseAddr);
    (void)torvi::RedactURL(cfg->NATSURL);
  } else if (cfg.error().status != 0 && cfg.error().status != 1 && cfg.error().status != 2) {
    std::abort();
  }
  return 0;
}
