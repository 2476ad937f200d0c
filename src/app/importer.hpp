// The import of recorded .ibt files into ClickHouse: unpaced, in large
// blocks, each file once. Rows keep the recording's own time, and go to the
// session table a replay of the same file would name; its laps to the laps
// table beside it.
//
//   auto files = FindRecordings(paths);
//   auto importer = Importer::Open(options);          // connects, makes torvi_imports
//   auto results = (*importer)->Run(ctx, files.files, progress);
//
// Exactly once: a file is known by its content hash in the manifest table.
// An import looks all its files up at once and writes a "started" row for
// each new one, then the files' rows, then a "complete" row for each file
// (those finished within a second in one insert). A file found complete is
// skipped. A file found started was cut off (a crash, Ctrl+C, a lost
// server): its partial rows are removed before it is imported again. Its
// session identifiers are made from its hash, so a second attempt names the
// same tables as the first: a session table of its own is emptied; a
// configured table shared with other files loses the rows in the file's
// own span (its driver, its time and tick ranges), when it holds any.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "clickhouse/client.hpp"
#include "clickhouse/import_manifest.hpp"
#include "clickhouse/sink.hpp"

namespace torvi::app {

struct ImportOptions {
  clickhouse::Config clickhouse;  // where the rows go; Table: one table for every file
  int64_t jobs = 2;               // files decoded at once (one thread each)
  int64_t blockRows = 65536;      // rows per Native block sent (the ends of files share one)
  // Fault injection for tests: after this many inserts of rows ended in the
  // whole run, the process ends at once, as a crash or a power cut would
  // (0: off).
  int64_t crashAfterInserts = 0;
};

// The .ibt files named by paths, folders searched recursively (names ending
// in .ibt in any case), each once, in path order; paths that name nothing
// readable, with why.
struct RecordingList {
  std::vector<std::string> files;
  std::vector<uint64_t> sizes;  // beside files
  struct Problem {
    std::string path;
    std::string cause;
  };
  std::vector<Problem> problems;
};
RecordingList FindRecordings(std::span<const std::string> paths);

struct FileResult {
  enum class Outcome { kImported, kSkipped, kFailed, kStopped };
  Outcome outcome = Outcome::kFailed;
  std::string path;
  std::string detail;  // why skipped or failed
  int64_t rows = 0;
  std::string table;  // the (first) table written
};

// What an import reports while it runs; called from its worker threads, so
// implementations must be thread-safe and must not wait.
class ImportProgress {
 public:
  virtual ~ImportProgress() = default;
  // records more were decoded, covering bytes more of the files.
  virtual void OnRecords(int64_t records, int64_t bytes) = 0;
  // A file is finished one way or another.
  virtual void OnFile(const FileResult& result) = 0;
};

class TableWriter;

// Run's workers share the client (its pool gives each insert a connection
// of its own); one Run at a time.
class Importer {
 public:
  // Opens the client, pings the server and creates the manifest table, and
  // the configured telemetry table when one is set and missing.
  static Result<std::unique_ptr<Importer>> Open(ImportOptions options);

  // Imports files with up to options.jobs at once and returns one result
  // per file, in file order. Stops early when ctx ends: files not finished
  // then are kStopped (the next import redoes them).
  std::vector<FileResult> Run(const Context& ctx, const std::vector<std::string>& files,
                              ImportProgress& progress);

 private:
  // A file as the manifest knows it, before its rows are read.
  struct Plan {
    std::string path;
    clickhouse::ContentHash hash;
    clickhouse::ManifestRow row;  // its "started" row
    clickhouse::ImportState state = clickhouse::ImportState::kNew;
    int64_t startDate = 0;  // the recording's session start, seconds
  };

  Importer(ImportOptions options, std::unique_ptr<clickhouse::Client> client);
  void forEach(size_t n, const std::function<void(size_t, size_t)>& work);
  Result<Plan> planFile(const Context& ctx, const std::string& path);
  // Hands the file's rows to writer; on success row is its "complete" row,
  // to go out once writer has sent the file's last row.
  FileResult importFile(const Context& ctx, const Plan& plan, ImportProgress& progress,
                        TableWriter& writer, clickhouse::ManifestRow& row);
  Status removeLeftovers(const Context& ctx, const std::string& table, const std::string& where);
  void insertEnded();

  const ImportOptions options_;
  std::unique_ptr<clickhouse::Client> client_;
  std::atomic<int64_t> insertsEnded_{0};
};

}  // namespace torvi::app
