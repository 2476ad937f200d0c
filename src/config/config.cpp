/*
 * Builds a Config from defaults, then a YAML file, then environment variables, then command-line
 * flags, each layer overwriting the ones before. kOptions ties every option to a Config member
 * through a pointer-to-member variant. Bind resolves that member inside one Config, so the
 * environment reader, the FlagSet registrations and the Markdown table all share the same list.
 * ParseArgsWith depends only on its arguments and returns either a Config or an ExitRequest.
 * ParseArgs supplies the real environment and directories, prints any exit text and ends the
 * process.
 */
#include "config/config.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <variant>

#include "base/build_info.hpp"
#include "base/console.hpp"
#include "base/logger.hpp"
#include "base/paths.hpp"
#include "base/system.hpp"
#include "config/flag_set.hpp"
#include "config/value_text.hpp"

namespace torvi::config {
namespace {

using FieldRef = std::variant<bool Config::*, int64_t Config::*, double Config::*,
                              std::string Config::*, Duration Config::*>;

// One command-line option with its field and environment variable (empty
// when it has none), in the order the environment is read.
struct Option {
  std::string_view name;
  FieldRef field;
  std::string_view env;
  std::string_view help;
  // kSecret hides the default in OptionsMarkdown. String options pass this to FlagSet as well.
  Secrecy secrecy = Secrecy::kNone;
};

// The array type fixes the count at 49. The order sets the order of environment reads, flag
// registration and Markdown rows. metrics.addr follows metrics.port, so an address from the
// environment wins over one derived from a port.
const std::array<Option, 49> kOptions = {{
    {"replay.file", &Config::ReplayFile, "TORVI_REPLAY_FILE",
     "Path to .ibt telemetry replay file (if blank, connects to live simulator shared memory)"},
    {"replay.loop", &Config::ReplayLoop, "TORVI_REPLAY_LOOP",
     "Loop replay file continuously on EOF"},
    {"replay.speed", &Config::ReplaySpeed, "TORVI_REPLAY_SPEED",
     "Replay speed multiplier (1.0 = real-time 60Hz)"},
    {"replay.unpaced", &Config::ReplayUnpaced, "TORVI_REPLAY_UNPACED",
     "Replay as fast as the outputs take frames (overrides replay.speed)"},
    {"rate-limit-hz", &Config::PollRateHz, "TORVI_RATE_LIMIT_HZ", "Polling / ingestion rate in Hz"},
    {"dump-schema", &Config::DumpSchema, "",
     "Print generated ClickHouse CREATE TABLE DDL from .ibt file and exit"},
    {"clickhouse.enabled", &Config::ClickHouseEnabled, "TORVI_CLICKHOUSE_ENABLED",
     "Enable pushing telemetry to ClickHouse"},
    {"clickhouse.addr", &Config::ClickHouseAddr, "TORVI_CLICKHOUSE_ADDR",
     "ClickHouse connection address (host:port or URL; user:password@ in a URL overrides "
     "clickhouse.user and clickhouse.password; several servers separated by commas are used in "
     "turn)",
     Secrecy::kURL},
    {"clickhouse.db", &Config::ClickHouseDB, "TORVI_CLICKHOUSE_DB", "ClickHouse database name"},
    {"clickhouse.table", &Config::ClickHouseTable, "TORVI_CLICKHOUSE_TABLE",
     "ClickHouse telemetry table name (if blank, auto-creates session_<id>_iracing_telemetry on "
     "connect)"},
    {"clickhouse.user", &Config::ClickHouseUser, "TORVI_CLICKHOUSE_USER", "ClickHouse user"},
    {"clickhouse.password", &Config::ClickHousePassword, "TORVI_CLICKHOUSE_PASSWORD",
     "ClickHouse password", Secrecy::kSecret},
    {"clickhouse.secure", &Config::ClickHouseSecure, "TORVI_CLICKHOUSE_SECURE",
     "Use TLS encryption for ClickHouse"},
    {"clickhouse.ca-file", &Config::ClickHouseCAFile, "TORVI_CLICKHOUSE_CA_FILE",
     "PEM file of the CA certificates to trust for ClickHouse over TLS (a private CA); if blank, "
     "the system's trusted roots"},
    {"clickhouse.batch-size", &Config::ClickHouseBatchSize, "TORVI_CLICKHOUSE_BATCH_SIZE",
     "Batch size for bulk insertion"},
    {"clickhouse.flush-interval", &Config::ClickHouseFlushInterval,
     "TORVI_CLICKHOUSE_FLUSH_INTERVAL", "Max interval between batch flushes"},
    {"clickhouse.local-library", &Config::ClickHouseLocalLibrary, "TORVI_CLICKHOUSE_LOCAL_LIBRARY",
     "Path of libchdb.so for the embedded store (clickhouse.addr=local:DIR); if blank, looked for "
     "next to the program, then where scripts/install-deps.sh installs it"},
    {"clickhouse.duckdb-library", &Config::ClickHouseDuckDbLibrary,
     "TORVI_CLICKHOUSE_DUCKDB_LIBRARY",
     "Path of DuckDB's library (libduckdb.so, duckdb.dll) for the DuckDB store "
     "(clickhouse.addr=duckdb:FILE); if blank, looked for next to the program, then where "
     "scripts/install-deps.sh installs it"},
    {"clickhouse.lap-sectors", &Config::ClickHouseLapSectors, "TORVI_CLICKHOUSE_LAP_SECTORS",
     "Sector boundaries of the laps table as comma-separated fractions of the lap distance "
     "(e.g. 0.25,0.5,0.75); if blank, thirds"},
    {"clickhouse.cluster", &Config::ClickHouseCluster, "TORVI_CLICKHOUSE_CLUSTER",
     "ClickHouse cluster (from the servers' remote_servers) to make tables on: ON CLUSTER, each "
     "table a Distributed table over <table>_local on every node; if blank, one server"},
    {"query", &Config::Query, "",
     "Run one SQL query on the local store (clickhouse.addr=local:DIR or duckdb:FILE), print the "
     "result and exit"},
    {"import.jobs", &Config::ImportJobs, "TORVI_IMPORT_JOBS",
     "Recordings the import command decodes and writes at once (one thread each)"},
    {"import.block-rows", &Config::ImportBlockRows, "TORVI_IMPORT_BLOCK_ROWS",
     "Rows per block (one insert each) the import command sends"},
    {"ingest.consumer", &Config::IngestConsumer, "TORVI_INGEST_CONSUMER",
     "Durable JetStream consumer the ingest command reads with (shared by every ingest process)"},
    {"ingest.batch-size", &Config::IngestBatchSize, "TORVI_INGEST_BATCH_SIZE",
     "Messages the ingest command fetches and writes to ClickHouse per batch"},
    {"ingest.ack-wait", &Config::IngestAckWait, "TORVI_INGEST_ACK_WAIT",
     "How long an ingested message may stay unacknowledged before it is delivered again"},
    {"nats.enabled", &Config::NATSEnabled, "TORVI_NATS_ENABLED",
     "Enable streaming telemetry to NATS JetStream"},
    {"nats.url", &Config::NATSURL, "TORVI_NATS_URL",
     "NATS server connection URL (e.g. nats://127.0.0.1:4222); several servers of a cluster "
     "separated by commas",
     Secrecy::kURL},
    {"nats.stream", &Config::NATSStream, "TORVI_NATS_STREAM", "NATS JetStream stream name"},
    {"nats.subject", &Config::NATSSubject, "TORVI_NATS_SUBJECT",
     "NATS JetStream subject (e.g. telemetry.iracing or telemetry.session.{{session_id}})"},
    {"nats.user", &Config::NATSUser, "TORVI_NATS_USER", "NATS username"},
    {"nats.password", &Config::NATSPassword, "TORVI_NATS_PASSWORD", "NATS password",
     Secrecy::kSecret},
    {"nats.token", &Config::NATSToken, "TORVI_NATS_TOKEN", "NATS authentication token",
     Secrecy::kSecret},
    {"nats.credentials", &Config::NATSCredentials, "TORVI_NATS_CREDENTIALS",
     "Path to NATS user .creds file"},
    {"nats.nkey", &Config::NATSNkey, "TORVI_NATS_NKEY", "Path to NATS .nk seed file or seed string",
     Secrecy::kSecret},
    {"nats.ca-file", &Config::NATSCAFile, "TORVI_NATS_CA_FILE",
     "PEM file of the CA certificates to trust for NATS over tls:// (a private CA); if blank, the "
     "system's trusted roots"},
    {"nats.max-payload", &Config::NATSMaxPayloadBytes, "TORVI_NATS_MAX_PAYLOAD",
     "Maximum message payload size in bytes (1048576 = 1MB default)"},
    {"nats.batch-size", &Config::NATSBatchSize, "TORVI_NATS_BATCH_SIZE",
     "Batch size for NATS JetStream publishing (1 = real-time per-tick)"},
    {"nats.flush-interval", &Config::NATSFlushInterval, "TORVI_NATS_FLUSH_INTERVAL",
     "Max interval between batch flushes for NATS"},
    {"nats.replicas", &Config::NATSReplicas, "TORVI_NATS_REPLICAS",
     "Replicas of the JetStream stream when the program creates it (a cluster keeps that many "
     "copies)"},
    {"spool.dir", &Config::SpoolDir, "TORVI_SPOOL_DIR",
     "Folder where frames for ClickHouse and NATS wait on disk while their server is away or "
     "their queue is full (written when it is back, also by a later run); if blank, they wait "
     "in memory only"},
    {"spool.max-bytes", &Config::SpoolMaxBytes, "TORVI_SPOOL_MAX_BYTES",
     "Most bytes each output's spool keeps; past it frames are dropped and counted"},
    {"metrics.enabled", &Config::MetricsEnabled, "TORVI_METRICS_ENABLED",
     "Enable Prometheus metrics exporter"},
    {"metrics.port", &Config::MetricsPort, "TORVI_METRICS_PORT", "Prometheus metrics HTTP port"},
    {"metrics.addr", &Config::MetricsAddr, "TORVI_METRICS_ADDR",
     "Prometheus metrics HTTP listen address (e.g. :2112)"},
    {"metrics.path", &Config::MetricsPath, "TORVI_METRICS_PATH", "Prometheus metrics HTTP path"},
    {"tui", &Config::TUIEnabled, "TORVI_TUI_ENABLED",
     "Enable interactive terminal cockpit dashboard (TUI) optimized for ultrawide / Xeneon "
     "displays"},
    {"log.interval", &Config::LogInterval, "TORVI_LOG_INTERVAL",
     "Interval between console telemetry summary logs"},
    {"shutdown.timeout", &Config::ShutdownTimeout, "TORVI_SHUTDOWN_TIMEOUT",
     "Longest time from an interrupt to exit; outputs drop what they cannot write by then"},
}};

// Shared by the config flag and its row in the Markdown table.
constexpr std::string_view kConfigHelp = "Path to config.yaml configuration file";

// The commands besides the default run, after the options' listing.
constexpr std::string_view kCommandsHelp =
    "Commands:\n"
    "  torvi-client import [options] PATH...\n"
    "    \tImport .ibt recordings (files, or folders searched recursively) into the configured\n"
    "    \tClickHouse, unpaced, each file once (torvi_imports records them), and exit\n"
    "  torvi-client ingest [options]\n"
    "    \tConsume the JetStream stream (nats.*) with the durable consumer ingest.consumer and\n"
    "    \twrite its frames to ClickHouse (clickhouse.*) until interrupted; run several to scale\n";

// Where each option sits in the YAML file (empty: nowhere). Kept beside
// the option table; the README's table is made from both.
constexpr std::pair<std::string_view, std::string_view> kYamlKeys[] = {
    {"replay.file", "replay.file"},
    {"replay.loop", "replay.loop"},
    {"replay.speed", "replay.speed"},
    {"replay.unpaced", "replay.unpaced"},
    {"clickhouse.enabled", "clickhouse.enabled"},
    {"clickhouse.addr", "clickhouse.url, or clickhouse.host and clickhouse.port"},
    {"clickhouse.db", "clickhouse.database"},
    {"clickhouse.table", "clickhouse.table"},
    {"clickhouse.user", "clickhouse.user"},
    {"clickhouse.password", "clickhouse.password"},
    {"clickhouse.secure", "clickhouse.secure"},
    {"clickhouse.ca-file", "clickhouse.ca_file"},
    {"clickhouse.batch-size", "clickhouse.batch_size"},
    {"clickhouse.flush-interval", "clickhouse.flush_interval"},
    {"clickhouse.cluster", "clickhouse.cluster"},
    {"nats.enabled", "nats.enabled"},
    {"nats.url", "nats.url"},
    {"nats.stream", "nats.stream"},
    {"nats.subject", "nats.subject"},
    {"nats.user", "nats.user"},
    {"nats.password", "nats.password"},
    {"nats.token", "nats.token"},
    {"nats.credentials", "nats.credentials"},
    {"nats.nkey", "nats.nkey"},
    {"nats.ca-file", "nats.ca_file"},
    {"nats.max-payload", "nats.max_payload_bytes"},
    {"nats.batch-size", "nats.batch_size"},
    {"nats.flush-interval", "nats.flush_interval"},
    {"nats.replicas", "nats.replicas"},
    {"spool.dir", "spool.dir"},
    {"spool.max-bytes", "spool.max_bytes"},
    {"metrics.enabled", "metrics.enabled"},
    {"metrics.port", "metrics.port"},
    {"metrics.addr", "metrics.addr"},
    {"metrics.path", "metrics.path"},
    {"tui", "tui.enabled"},
    {"log.interval", "logging.interval"},
    {"shutdown.timeout", "shutdown.timeout"},
};

ValueRef Bind(Config& cfg, const FieldRef& field) {
  // The visit picks the member pointer's alternative and returns the address of that field in cfg.
  // The reference is only valid while cfg lives.
  return std::visit([&](auto member) -> ValueRef { return &(cfg.*member); }, field);
}

// Port 9100 gives ":9100", which listens on every interface.
std::string MetricsAddrFor(int64_t port) { return fmt::format(":{}", port); }

// The value of the last "-config x", "--config x", "-config=x" or
// "--config=x" anywhere in args, else fallback.
std::string ScanConfigPath(std::span<const std::string> args, std::string fallback) {
  // This scan runs before the flags are parsed, because the file must be loaded before flags
  // override it.
  std::string path = std::move(fallback);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if ((arg == "-config" || arg == "--config") && i + 1 < args.size()) {
      // A later match replaces an earlier one. A bare "-config" as the last argument has no value
      // and is ignored.
      path = args[i + 1];
    } else if (arg.starts_with("-config=") || arg.starts_with("--config=")) {
      // Everything after the first "=" is kept: "--config=a=b" gives "a=b".
      path = arg.substr(arg.find('=') + 1);
    }
  }
  return path;
}

// Records that an option whose default depends on others was given.
void MarkGiven(Config& cfg, std::string_view option) {
  // Only these two options are tracked; any other name is a no-op.
  if (option == "clickhouse.batch-size") cfg.ClickHouseBatchSizeGiven = true;
  if (option == "clickhouse.flush-interval") cfg.ClickHouseFlushIntervalGiven = true;
}

void ApplyEnvironment(Config& cfg, const EnvLookup& env) {
  for (const Option& option : kOptions) {
    if (option.env.empty()) continue;
    const std::string text = env(option.env);
    // A set but empty variable counts as unset.
    if (text.empty()) continue;
    // A value that does not parse is ignored; the field keeps its value.
    const bool stored = !StoreText(Bind(cfg, option.field), text, IntSyntax::kDecimal);
    // A port from the environment rewrites the listen address. A later metrics.addr variable then
    // overrides that address, because of the table's order.
    if (stored && option.name == "metrics.port") cfg.MetricsAddr = MetricsAddrFor(cfg.MetricsPort);
    if (stored) MarkGiven(cfg, option.name);
  }
}

bool AnyStartsWith(std::span<const std::string> args, std::string_view option) {
  for (const std::string& arg : args) {
    // A prefix match, so "-metrics.port=9200", "--metrics.port" and "-metrics.port" followed by
    // its value all count.
    if (arg.starts_with(fmt::format("-{}", option)) ||
        arg.starts_with(fmt::format("--{}", option))) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string findConfigFile(std::string_view explicitPath, const std::filesystem::path& workDir) {
  // A named path is returned without checking that it exists, so a missing file surfaces later as
  // a load error.
  if (!explicitPath.empty()) return std::string(explicitPath);
  static constexpr std::array<std::string_view, 5> kCandidates = {
      "config.yaml", "config.yml", "../config.yaml", "../config.yml", "torvi-client/config.yaml"};
  // The first candidate that exists wins, in the listed order.
  for (std::string_view candidate : kCandidates) {
    std::error_code ec;
    if (!std::filesystem::exists(workDir / candidate, ec)) continue;
    // With no working directory, the candidate is returned relative, as written.
    if (workDir.empty()) return std::string(candidate);
    return (workDir / candidate).lexically_normal().string();
  }
  // An empty string means no file was found.
  return "";
}

std::string findConfigFile(std::string_view explicitPath) {
  std::error_code ec;
  std::filesystem::path workDir = std::filesystem::current_path(ec);
  // When the current directory cannot be read, candidates are checked relative to whatever the OS
  // resolves.
  if (ec) workDir.clear();
  return findConfigFile(explicitPath, workDir);
}

std::expected<Config, ExitRequest> ParseArgsWith(std::span<const std::string> args,
                                                 const EnvLookup& env,
                                                 const std::filesystem::path& workDir,
                                                 const std::filesystem::path& exeDir) {
  Config cfg;

  // TORVI_CONFIG is only the fallback, so a -config flag wins over it.
  const std::string explicitPath = ScanConfigPath(args, env("TORVI_CONFIG"));
  std::string located = findConfigFile(explicitPath, workDir);
  // Started from elsewhere (a shortcut, another folder in a console), the
  // program still finds the file kept beside it.
  for (std::string_view name : {"config.yaml", "config.yml"}) {
    std::error_code ec;
    // The search beside the executable runs only when nothing was found yet, and stops at the
    // first name that is a regular file.
    if (!located.empty() || exeDir.empty()) break;
    if (std::filesystem::is_regular_file(exeDir / name, ec)) {
      located = (exeDir / name).lexically_normal().string();
    }
  }
  // With no file found, the YAML layer is skipped and defaults stand.
  if (!located.empty()) {
    Status loaded = cfg.LoadYAML(located);
    // A file that does not load ends the program, found by the search or
    // named: running on defaults instead of the settings a user wrote there
    // would be a silent failure.
    if (!loaded) {
      // Status 1, with the text sent through the logger rather than written raw.
      return std::unexpected(ExitRequest{
          1, fmt::format("Error loading config file {}: {}", located, loaded.error().Message()),
          true, false});
    }
  }

  // Applied after the YAML file and before the flags, so the environment sits between them in
  // precedence.
  ApplyEnvironment(cfg, env);

  FlagSet flags("torvi-client");
  std::string configOption = located;  // the file was chosen above; this value is unused
  flags.String("config", &configOption, std::string(kConfigHelp));
  bool showVersion = false;
  flags.Bool("version", &showVersion, "Print the version and exit");
  // Each option is registered as a flag of its field's type, pointing straight into cfg. Parse
  // therefore overwrites whatever the YAML and environment set.
  for (const Option& option : kOptions) {
    const ValueRef target = Bind(cfg, option.field);
    std::string name(option.name);
    std::string help(option.help);
    std::visit(Overloaded{
                   [&](bool* v) { flags.Bool(std::move(name), v, std::move(help)); },
                   [&](int64_t* v) { flags.Int(std::move(name), v, std::move(help)); },
                   [&](double* v) { flags.Float(std::move(name), v, std::move(help)); },
                   [&](std::string* v) {
                     flags.String(std::move(name), v, std::move(help), option.secrecy);
                   },
                   [&](Duration* v) { flags.Dur(std::move(name), v, std::move(help)); },
               },
               target);
  }
  // "import" before the options selects the import command; its
  // arguments after the options are the recordings. "ingest" selects the
  // ingest command, which takes options only.
  const bool import = !args.empty() && args[0] == "import";
  const bool ingest = !args.empty() && args[0] == "ingest";
  // Only the first argument can name a command. Removing it keeps FlagSet from treating it as a
  // positional argument.
  if (import || ingest) args = args.subspan(1);
  // FlagSet reports help or a parse error as a FlagExit. The commands listing is appended, and on
  // a successful help exit in a build without TLS, the no-TLS note is appended too.
  if (std::optional<FlagExit> exit = flags.Parse(args)) {
    exit->text += "\n" + std::string(kCommandsHelp);
    if (exit->status == 0 && !kHaveTls) exit->text += fmt::format("\n{}\n", kNoTlsHelp);
    // Neither through the logger nor to stdout, so ParseArgs writes it to stderr.
    return std::unexpected(ExitRequest{exit->status, std::move(exit->text), false, false});
  }
  if (ingest) {
    cfg.Ingest = true;
    // ingest takes options only, so any positional argument exits with status 2.
    if (!flags.Args().empty()) {
      return std::unexpected(
          ExitRequest{2,
                      fmt::format("ingest: unexpected argument {}\n{}\n{}",
                                  QuoteText(flags.Args().front()), flags.Usage(), kCommandsHelp),
                      false, false});
    }
  }
  if (import) {
    cfg.Import = true;
    cfg.ImportPaths = flags.Args();
    // On Windows no path means the simulator's own telemetry folder.
    if (cfg.ImportPaths.empty()) {
      // When this gives an empty path, the list stays empty and the check below exits with status
      // 2.
      if (const std::filesystem::path dir = SimulatorTelemetryDir(); !dir.empty()) {
        cfg.ImportPaths.push_back(PathToUtf8(dir));
        cfg.ImportFromSimulatorFolder = true;
      }
    }
    if (cfg.ImportPaths.empty()) {
      return std::unexpected(ExitRequest{
          2,
          fmt::format("import: no recording or folder given\n{}\n{}", flags.Usage(), kCommandsHelp),
          false, false});
    }
  }
  // Checked after the commands, so "import -version" with no paths and no simulator folder exits
  // with the import error, not the version.
  if (showVersion) {
    // The only exit that goes to stdout, with status 0.
    return std::unexpected(ExitRequest{
        0,
        fmt::format("torvi-client {}{}\n", TORVI_VERSION,
                    kHaveTls ? fmt::format(" (TLS: {})", kTlsLibrary) : std::string(kNoTlsVersion)),
        false, true});
  }

  // A replay speed that is no number of times real time is malformed,
  // wherever it came from (0 stays the default of real time).
  if (!std::isfinite(cfg.ReplaySpeed) || cfg.ReplaySpeed < 0) {
    return std::unexpected(ExitRequest{
        2,
        fmt::format(
            "invalid value {} for flag -replay.speed: must be a finite number, 0 or more\n{}",
            QuoteText(FormatFloatText(cfg.ReplaySpeed)), flags.Usage()),
        false, false});
  }

  // A port given on the command line moves the listen address with it,
  // unless the address is given there too.
  if (AnyStartsWith(args, "metrics.port") && !AnyStartsWith(args, "metrics.addr")) {
    cfg.MetricsAddr = MetricsAddrFor(cfg.MetricsPort);
  }
  // Flags given on the command line are marked here; those from the environment were marked in
  // ApplyEnvironment.
  for (std::string_view option : {"clickhouse.batch-size", "clickhouse.flush-interval"}) {
    if (AnyStartsWith(args, option)) MarkGiven(cfg, option);
  }
  return cfg;
}

std::string OptionsMarkdown() {
  // The defaults column comes from a freshly built Config.
  const Config defaults;
  std::string out =
      "| option | environment | YAML key | default | what it does |\n"
      "|---|---|---|---|---|\n";
  auto row = [&](std::string_view name, std::string_view env, std::string_view yaml,
                 std::string shown, std::string_view help) {
    // Help texts hold angle brackets, which Markdown would take for HTML.
    auto cell = [](std::string_view v) {
      // An empty value shows as an em dash.
      if (v.empty()) return std::string("—");
      std::string out;
      for (char c : v) {
        if (c == '<') {
          out += "&lt;";
        } else if (c == '>') {
          out += "&gt;";
        } else if (c == '|') {
          // An unescaped pipe would split the table cell.
          out += "\\|";
        } else {
          out += c;
        }
      }
      return out;
    };
    auto code = [](std::string_view v) {
      return v.empty() ? std::string("—") : fmt::format("`{}`", v);
    };
    out += fmt::format("| `-{}` | {} | {} | {} | {} |\n", name, code(env), code(yaml),
                       shown.empty() ? "—" : "`" + shown + "`", cell(help));
  };
  row("config", "TORVI_CONFIG", "", "", kConfigHelp);
  for (const Option& option : kOptions) {
    std::string_view yaml;
    // A linear scan. Options absent from kYamlKeys, such as rate-limit-hz, get an empty key shown
    // as a dash.
    for (const auto& [name, key] : kYamlKeys) {
      if (name == option.name) yaml = key;
    }
    // Bind needs a non-const Config, so it reads from a copy of the defaults.
    Config copy = defaults;
    std::string shown = std::visit(Overloaded{
                                       [](bool* v) -> std::string { return *v ? "true" : "false"; },
                                       [](int64_t* v) { return fmt::format("{}", *v); },
                                       [](double* v) { return FormatFloatText(*v); },
                                       [](std::string* v) { return *v; },
                                       [](Duration* v) { return FormatDuration(*v); },
                                   },
                                   Bind(copy, option.field));
    // Only kSecret defaults are blanked; kURL defaults are still shown.
    if (option.secrecy == Secrecy::kSecret) shown.clear();
    row(option.name, option.env, yaml, std::move(shown), option.help);
  }
  row("version", "", "", "", "Print the version and exit");
  return out;
}

Config ParseArgs(std::span<const std::string> args) {
  // An unset variable reads as an empty string, the same as a set but empty one.
  auto env = [](std::string_view name) -> std::string {
    const char* value = std::getenv(std::string(name).c_str());
    return value == nullptr ? std::string() : std::string(value);
  };
  std::error_code ec;
  std::filesystem::path workDir = std::filesystem::current_path(ec);
  if (ec) workDir.clear();

  auto cfg = ParseArgsWith(args, env, workDir, ExecutableDir());
  if (cfg) return std::move(*cfg);
  const ExitRequest& exit = cfg.error();
  // The version goes to stdout, a config file load failure to the logger, and everything else to
  // stderr.
  if (exit.toStdout) {
    std::fwrite(exit.text.data(), 1, exit.text.size(), stdout);
    std::fflush(stdout);
  } else if (exit.viaLogger) {
    StdLogger().Log(exit.text);
  } else {
    std::fwrite(exit.text.data(), 1, exit.text.size(), stderr);
    std::fflush(stderr);
  }
  // Started by a double click, the window would close before the message
  // can be read.
  if (exit.status != 0 && ConsoleClosesOnExit()) WaitForKeyBeforeClosing();
  // Never returns when parsing ended with an ExitRequest.
  std::exit(exit.status);
}

}  // namespace torvi::config
