/*
 * Runs one SQL query against a local store, a DuckDB file or the embedded engine over a directory,
 * and writes the answer to standard output. RunQuery picks the path from the address prefix. The
 * DuckDB path gets rows back and formats them itself, while the embedded engine formats its own
 * output in the format it is asked for. Both paths print an aligned table when stdout is a
 * terminal and tab-separated rows otherwise, and both send failures through WriteErr.
 */
#include "app/query_command.hpp"

#include <fmt/format.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/strings.hpp"
#include "base/terminal_text.hpp"
#include "clickhouse/duckdb_store.hpp"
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
  // Line feeds are kept so that a message spread over several lines stays readable.
  std::string line = TerminalSafe(text, {.keepLineFeeds = true});
  // A newline is added only when one is missing: "bad" becomes "bad\n", and "bad\n" stays as it
  // is.
  if (line.empty() || line.back() != '\n') line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// A value on one line of tab-separated output, escaped as ClickHouse's
// TabSeparated format escapes it.
std::string TsvValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      // Doubling the backslash keeps the escapes unambiguous: the two characters backslash and t
      // become "\\t", which cannot be read as a tab.
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The DuckDB store's answer: a table with a header on a terminal, else
// tab-separated rows as the embedded store gives them.
int RunDuckDbQuery(const config::Config& cfg) {
  auto store = clickhouse::DuckDbStore::Open(clickhouse::DuckDbFileOf(cfg.ClickHouseAddr),
                                             cfg.ClickHouseDuckDbLibrary);
  if (!store) {
    WriteErr(store.error().Message());
    return 1;
  }
  auto rows = (*store)->Query(cfg.Query);
  if (!rows) {
    WriteErr(rows.error().Message());
    return 1;
  }
  std::string out;
  if (StdoutIsTerminal()) {
    // Each width is the widest of the header and the cells in that column: a header "lap" (3) over
    // cells "12" and "1045" gives 4.
    std::vector<size_t> widths;
    for (const std::string& n : rows->names) widths.push_back(n.size());
    for (const auto& row : rows->rows) {
      for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
    }
    auto line = [&](const std::vector<std::string>& cells) {
      for (size_t c = 0; c < cells.size(); ++c) {
        out += c == 0 ? "" : "  ";
        out += cells[c];
        // The last cell is not padded, so no line ends in spaces.
        if (c + 1 < cells.size()) out.append(widths[c] - cells[c].size(), ' ');
      }
      out += '\n';
    };
    if (!rows->names.empty()) line(rows->names);
    for (const auto& row : rows->rows) line(row);
    // Cleaned after padding: the widths were measured on the raw text.
    out = TerminalSafe(out, {.keepLineFeeds = true});
  } else {
    // There is no header row here, matching the embedded engine's TabSeparated output.
    for (const auto& row : rows->rows) {
      for (size_t c = 0; c < row.size(); ++c) {
        if (c > 0) out += '\t';
        out += TsvValue(row[c]);
      }
      out += '\n';
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int RunQuery(const config::Config& cfg) {
  if (clickhouse::IsDuckDbAddress(cfg.ClickHouseAddr)) return RunDuckDbQuery(cfg);
  if (!clickhouse::IsLocalAddress(cfg.ClickHouseAddr)) {
    WriteErr(fmt::format(
        "-query reads a local store: give -clickhouse.addr=local:DIR or duckdb:FILE (not \"{}\")",
        RedactURL(cfg.ClickHouseAddr)));
    return 2;
  }
  // What follows the local prefix is the store's directory.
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
