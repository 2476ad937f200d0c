// The configuration record and how it is built: defaults, then an optional
// YAML file, then TORVI_... environment variables, then command-line options,
// each overriding the one before.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/spool.hpp"
#include "clickhouse/defaults.hpp"

namespace torvi::config {

// Written once at start-up, read-only afterwards (no locking).
struct Config {
  std::string ConfigFile;  // the YAML file applied: as supplied, or absolute when found by search
  // One line per key of that file the program does not know (a typo would
  // otherwise leave its setting at the default without a word), with the
  // key's place and the nearest known key. Not fatal.
  std::vector<std::string> ConfigWarnings;
  std::string ReplayFile;  // .ibt file to replay; empty = live simulator
  bool ReplayLoop = true;
  double ReplaySpeed = 1;
  bool ReplayUnpaced = false;  // as fast as the outputs take frames; overrides ReplaySpeed
  int64_t PollRateHz = 60;     // frames per second to the outputs; 0 and 60 (the simulator's): all
  bool DumpSchema = false;
  std::string Query;    // SQL to run on the embedded store, then exit
  bool Import = false;  // the import command: ImportPaths into ClickHouse, then exit
  std::vector<std::string> ImportPaths;    // recordings and folders of them
  bool ImportFromSimulatorFolder = false;  // none given: the simulator's telemetry folder
  int64_t ImportJobs = 2;                  // files imported at once
  int64_t ImportBlockRows = 65536;         // rows per block an import sends
  // The ingest command: the JetStream stream into ClickHouse until stopped.
  bool Ingest = false;
  std::string IngestConsumer = "torvi-ingest";  // durable consumer shared by every ingest process
  int64_t IngestBatchSize = 5000;               // messages fetched and written per batch
  Duration IngestAckWait = std::chrono::seconds(30);  // unacknowledged this long: delivered again

  bool ClickHouseEnabled = true;
  std::string ClickHouseAddr{clickhouse::kDefaultAddr};  // host:port or URL
  std::string ClickHouseURL;                             // from the YAML file, unchanged
  std::string ClickHouseHost;                            // from the YAML file, unchanged
  std::string ClickHouseDB{clickhouse::kDefaultDatabase};
  std::string ClickHouseTable;  // empty = one table per session
  std::string ClickHouseUser{clickhouse::kDefaultUser};
  std::string ClickHousePassword;
  bool ClickHouseSecure = false;
  std::string ClickHouseCAFile;  // PEM CA certificates to trust; empty: the system's roots
  int64_t ClickHouseBatchSize = clickhouse::kDefaultBatchSize;
  Duration ClickHouseFlushInterval = clickhouse::kDefaultFlushInterval;
  // Whether the two above were given (file, environment or command line):
  // the embedded store has a cadence of its own where they were not.
  bool ClickHouseBatchSizeGiven = false;
  bool ClickHouseFlushIntervalGiven = false;
  std::string ClickHouseLocalLibrary;   // libchdb for local: addresses; empty: the usual places
  std::string ClickHouseDuckDbLibrary;  // DuckDB's for duckdb: addresses; empty: the usual places
  std::string ClickHouseLapSectors;     // the laps table's sector boundaries; empty: thirds
  std::string ClickHouseCluster;        // tables made ON CLUSTER, Distributed; empty: one server

  bool NATSEnabled = false;
  std::string NATSURL = "nats://127.0.0.1:4222";
  std::string NATSStream = "IRACING_TELEMETRY";
  std::string NATSSubject = "telemetry.iracing";
  std::string NATSUser;
  std::string NATSPassword;
  std::string NATSToken;
  std::string NATSCredentials;  // path of a .creds file
  std::string NATSNkey;         // path of a file holding an nkey seed
  std::string NATSCAFile;       // PEM CA certificates to trust; empty: the system's roots
  int64_t NATSMaxPayloadBytes = 1048576;
  int64_t NATSBatchSize = 1;
  Duration NATSFlushInterval = std::chrono::milliseconds(50);
  int64_t NATSReplicas = 1;  // copies of the stream the program creates
  std::string SpoolDir;      // outputs keep what their server cannot take below it
  int64_t SpoolMaxBytes = kDefaultSpoolMaxBytes;  // per output

  bool MetricsEnabled = true;
  int64_t MetricsPort = 2112;
  std::string MetricsAddr = ":2112";  // HTTP listen address
  std::string MetricsPath = "/metrics";

  bool TUIEnabled = true;
  Duration LogInterval = std::chrono::seconds(5);  // period of the headless summary line
  // From an interrupt to the end of the process: what the outputs cannot
  // write out by then is dropped and reported.
  Duration ShutdownTimeout = std::chrono::seconds(5);

  // Applies the YAML file at path onto this record and sets ConfigFile to
  // path. A read error is returned as it is; a file that is not valid YAML or
  // holds a value of the wrong type anywhere gives
  // "failed to parse yaml <path>: <cause>" and leaves the record untouched.
  Status LoadYAML(const std::string& path);

  friend bool operator==(const Config&, const Config&) = default;
};

// Looks up an environment variable; an empty text means unset.
using EnvLookup = std::function<std::string(std::string_view name)>;

// ParseArgs asks for the process to end instead of returning a record.
struct ExitRequest {
  int status = 0;    // 0: help or version shown, 1: a config file failed, 2: malformed command line
  std::string text;  // for standard error (standard output with toStdout)
  bool viaLogger = false;  // write text as one standard-logger line (else raw)
  bool toStdout = false;   // the version, which scripts read
};

// ParseArgs without touching the process: the environment comes from env,
// the config file search runs below workDir (an empty workDir searches the
// process's working directory and keeps the relative path), then, when
// nothing is found there, for config.yaml or config.yml in exeDir (the
// executable's folder; none when empty); an explicit config path is read as
// given. -version asks to show the build's version and features (exit 0).
std::expected<Config, ExitRequest> ParseArgsWith(std::span<const std::string> args,
                                                 const EnvLookup& env,
                                                 const std::filesystem::path& workDir,
                                                 const std::filesystem::path& exeDir = {});

// Builds the record from the arguments after the program name, the real
// environment and working directory. Does not return when the config file
// named by -config or TORVI_CONFIG cannot be loaded (logs "Error loading
// config file %s: %v", exit 1), on a malformed command line (message and
// usage on standard error, exit 2), or on -h/-help (usage, exit 0).
// Every option with its environment variable, YAML key, default and help,
// as a Markdown table (the README shows it; a test keeps them equal).
std::string OptionsMarkdown();

Config ParseArgs(std::span<const std::string> args);

// The file to load: explicitPath unchanged when non-empty; else the first of
// config.yaml, config.yml, ../config.yaml, ../config.yml,
// torvi-client/config.yaml that exists below workDir, made absolute; else "".
std::string findConfigFile(std::string_view explicitPath, const std::filesystem::path& workDir);

// The same, searching the process's working directory.
std::string findConfigFile(std::string_view explicitPath);

}  // namespace torvi::config
