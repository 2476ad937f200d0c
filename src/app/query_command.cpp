#include "app/query_command.hpp"

#include <fmt/format.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cstdio>

#include "base/strings.hpp"
#include "base/terminal_text.hpp"
#include "clickhouse/embedded.hpp"

namespace torvi::app {
namespace {

bool StdoutIsTerminal() {
#ifdef _WIN32
  return _isatty(_fileno(stdout)) != 0;
#else
  return ::isatty(STDOUT_FILENO) == 1;
#endif
}

// The engine's messages echo the query, which may hold anything.
void WriteErr(const std::string& text) {
  std::string line = TerminalSafe(text, {.keepLineFeeds = true});
  if (line.empty() || line.back() != '\n') line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

int RunQuery(const config::Config& cfg) {
  if (!clickhouse::IsLocalAddress(cfg.ClickHouseAddr)) {
    WriteErr(
        fmt::format("-query reads the embedded store: give -clickhouse.addr=local:DIR (not \"{}\")",
                    RedactURL(cfg.ClickHouseAddr)));
    return 2;
  }
  const std::string dir = cfg.ClickHouseAddr.substr(clickhouse::kLocalPrefix.size());
  auto engine = clickhouse::EmbeddedEngine::Open(dir, cfg.ClickHouseLocalLibrary);
  if (!engine) {
    WriteErr(engine.error().Message());
    return 1;
  }
  const bool terminal = StdoutIsTerminal();
  if (terminal) {
    // Stored text reaches the terminal made safe, which would also undo the
    // engine's colours: the table comes without them.
    if (auto st = (*engine)->Query("SET output_format_pretty_color = 0", "TabSeparated"); !st) {
      WriteErr(st.error().Message());
      return 1;
    }
  }
  auto out = (*engine)->Query(cfg.Query, terminal ? "PrettyCompactMonoBlock" : "TabSeparated");
  if (!out) {
    WriteErr(out.error().Message());
    return 1;
  }
  if (terminal) *out = TerminalSafe(*out, {.keepLineFeeds = true});
  std::fwrite(out->data(), 1, out->size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace torvi::app
