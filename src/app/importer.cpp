#include "app/importer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <thread>

#include "app/pipeline.hpp"
#include "base/paths.hpp"
#include "base/sql_quote.hpp"
#include "clickhouse/import_manifest.hpp"
#include "irsdk/replay_reader.hpp"

namespace torvi::app {
namespace {

using clickhouse::ImportState;
namespace fs = std::filesystem;

// Every statement and insert of an import, one at a time.
constexpr auto kStatementTimeout = std::chrono::minutes(5);
// Records between two progress reports of a file.
constexpr int64_t kReportEvery = 4096;

bool IsRecordingName(const fs::path& p) {
  std::string ext = PathToUtf8(p.extension());
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".ibt";
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Identifier suffixes made from the file's content: the k-th session of a
// file gets the same one on every import of it.
std::function<std::string()> SuffixesOf(const std::string& contentHash) {
  return [contentHash, k = 0]() mutable {
    uint32_t h = 2166136261u;  // FNV-1a over the hash and the session's number
    for (char c : fmt::format("{}/{}", contentHash, k++)) {
      h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    return fmt::format("{:08x}", h);
  };
}

// The file's rows in one table at a time, one insert per block.
class TableWriter {
 public:
  TableWriter(clickhouse::Client& client, const ImportOptions& options,
              std::function<void()> onBlock)
      : client_(client), options_(options), onBlock_(std::move(onBlock)) {}

  // Rows from now on go to table (after the rows so far are sent).
  Status SwitchTo(const Context& ctx, const std::string& table) {
    if (auto s = Flush(ctx); !s) return s;
    table_ = table;
    return {};
  }
  Status Add(const Context& ctx, const telemetry::Frame& frame) {
    if (!batch_) {
      auto [c, release] = Context::WithTimeout(ctx, kStatementTimeout);
      auto prepared =
          client_.PrepareBatch(c, clickhouse::QualifiedTable(options_.clickhouse.Database, table_),
                               clickhouse::TelemetryColumns());
      release();
      if (!prepared) return Fail(fmt::format("start an insert into {}", table_), prepared.error());
      batch_.emplace(std::move(*prepared));
    }
    if (auto s = clickhouse::AppendFrameRow(*batch_, frame); !s) return s;
    if (static_cast<int64_t>(batch_->Rows()) >= options_.blockRows) return Flush(ctx);
    return {};
  }
  // Sends the rows added so far.
  Status Flush(const Context& ctx) {
    if (!batch_) return {};
    auto [c, release] = Context::WithTimeout(ctx, kStatementTimeout);
    auto s = batch_->Send(c);
    release();
    batch_.reset();
    if (!s) return Fail(fmt::format("insert into {}", table_), s.error());
    onBlock_();
    return {};
  }

 private:
  clickhouse::Client& client_;
  const ImportOptions& options_;
  std::function<void()> onBlock_;
  std::string table_;
  std::optional<clickhouse::Batch> batch_;
};

// The span of a file's rows in a shared table, for removing what an
// interrupted import of it left there.
struct RowSpan {
  std::string driver;
  int64_t firstSecond = std::numeric_limits<int64_t>::max();
  int64_t lastSecond = std::numeric_limits<int64_t>::min();
  uint32_t firstTick = std::numeric_limits<uint32_t>::max();
  uint32_t lastTick = 0;
  bool any = false;
};

Result<RowSpan> SpanOf(const Context& ctx, const std::string& path) {
  irsdk::ReplayReader reader(path, false, irsdk::ReplayReader::kUnpaced,
                             irsdk::ReplayReader::Stamp::kRecording);
  if (auto s = reader.Connect(ctx); !s) return std::unexpected(s.error());
  RowSpan span;
  for (;;) {
    auto frame = reader.ReadFrame(ctx);
    if (!frame) {
      if (frame.error().Is(ErrorKind::kEndOfStream)) break;
      return std::unexpected(frame.error());
    }
    const telemetry::Frame& f = **frame;
    if (!span.any) span.driver = f.DriverName;
    span.any = true;
    const int64_t second =
        std::chrono::floor<std::chrono::seconds>(f.Timestamp.time_since_epoch()).count();
    span.firstSecond = std::min(span.firstSecond, second);
    span.lastSecond = std::max(span.lastSecond, second);
    const auto tick = static_cast<uint32_t>(f.SessionTick);
    span.firstTick = std::min(span.firstTick, tick);
    span.lastTick = std::max(span.lastTick, tick);
  }
  (void)reader.Close();
  return span;
}

}  // namespace

RecordingList FindRecordings(std::span<const std::string> paths) {
  RecordingList out;
  std::vector<std::pair<std::string, uint64_t>> found;
  for (const std::string& text : paths) {
    const fs::path p = PathFromUtf8(text);
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    if (!fs::exists(st)) {
      out.problems.push_back({text, "no such file or directory"});
      continue;
    }
    if (ec) {
      out.problems.push_back({text, ec.message()});
      continue;
    }
    if (fs::is_regular_file(st)) {
      // A file named on the command line is taken whatever its name.
      found.emplace_back(text, fs::file_size(p, ec));
      continue;
    }
    if (!fs::is_directory(st)) {
      out.problems.push_back({text, "not a file or folder"});
      continue;
    }
    fs::recursive_directory_iterator it(p, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
      out.problems.push_back({text, ec.message()});
      continue;
    }
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
      if (ec) {
        out.problems.push_back({PathToUtf8(it->path()), ec.message()});
        break;
      }
      std::error_code fec;
      if (!it->is_regular_file(fec) || !IsRecordingName(it->path())) continue;
      found.emplace_back(PathToUtf8(it->path()), it->file_size(fec));
    }
  }
  std::sort(found.begin(), found.end());
  // The same file named twice (a file and its folder, a path twice) once.
  std::set<fs::path> seen;
  for (auto& [path, size] : found) {
    std::error_code ec;
    fs::path key = fs::weakly_canonical(PathFromUtf8(path), ec);
    if (ec) key = PathFromUtf8(path);
    if (!seen.insert(key).second) continue;
    out.files.push_back(std::move(path));
    out.sizes.push_back(size);
  }
  return out;
}

Importer::Importer(ImportOptions options, std::unique_ptr<clickhouse::Client> client)
    : options_(std::move(options)), client_(std::move(client)) {}

Result<std::unique_ptr<Importer>> Importer::Open(ImportOptions options) {
  if (options.jobs < 1) options.jobs = 1;
  if (options.blockRows < 1) options.blockRows = ImportOptions().blockRows;
  if (options.clickhouse.Database.empty()) options.clickhouse.Database = "default";
  options.clickhouse.Table = clickhouse::CleanTableName(options.clickhouse.Table);
  clickhouse::Options co = clickhouse::ClientOptions(options.clickhouse);
  // Each file's inserts on a connection of their own, one more for the
  // manifest's statements.
  co.maxOpenConnections = static_cast<size_t>(options.jobs) + 1;
  co.maxIdleConnections = co.maxOpenConnections;
  auto client = clickhouse::Client::Open(std::move(co));
  if (!client) return Fail("failed to open ClickHouse connection", client.error());

  auto [ctx, release] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  const std::string& db = options.clickhouse.Database;
  Status st = (*client)->Ping(ctx);
  if (!st) st = Fail("ClickHouse ping failed", st.error());
  if (st) {
    st = (*client)->Exec(ctx, clickhouse::GetCreateManifestSQL(db));
    if (!st) st = Fail("create the import manifest", st.error());
  }
  if (st && !options.clickhouse.Table.empty()) {
    const std::string& table = options.clickhouse.Table;
    st = clickhouse::CreateTelemetryTable(**client, ctx, db, table);
    if (!st) {
      // A table made beforehand in types an older server knows is used as
      // it stands (its statement is not one that server can parse).
      auto exists = (*client)->Query(ctx, "EXISTS TABLE " + clickhouse::QualifiedTable(db, table));
      if (exists && exists->rows == 1 && exists->columns.size() == 1 &&
          exists->columns[0].values[0] == "1") {
        st = {};
      }
    }
  }
  release();
  if (!st) return std::unexpected(st.error());
  return std::unique_ptr<Importer>(new Importer(std::move(options), std::move(*client)));
}

void Importer::blockSent() {
  const int64_t n = blocksSent_.fetch_add(1) + 1;
  if (options_.crashAfterBlocks > 0 && n >= options_.crashAfterBlocks) std::_Exit(3);
}

std::vector<FileResult> Importer::Run(const Context& ctx, const std::vector<std::string>& files,
                                      ImportProgress& progress) {
  std::vector<FileResult> results(files.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < files.size(); i = next.fetch_add(1)) {
      if (ctx.Done()) {
        results[i] = {FileResult::Outcome::kStopped, files[i], "not started", 0, {}};
      } else {
        results[i] = importFile(ctx, files[i], progress);
      }
      progress.OnFile(results[i]);
    }
  };
  const size_t n = std::min<size_t>(static_cast<size_t>(options_.jobs), files.size());
  std::vector<std::thread> workers;
  for (size_t i = 1; i < n; ++i) workers.emplace_back(work);
  work();
  for (auto& w : workers) w.join();
  return results;
}

FileResult Importer::importFile(const Context& ctx, const std::string& path,
                                ImportProgress& progress) {
  using Outcome = FileResult::Outcome;
  FileResult result{Outcome::kFailed, path, {}, 0, {}};
  int64_t bytesReported = 0;
  uint64_t fileSize = 0;
  auto finish = [&](Outcome outcome, std::string detail) {
    result.outcome = outcome;
    result.detail = std::move(detail);
    // The file's bytes count as done whichever way it ended.
    if (static_cast<int64_t>(fileSize) > bytesReported) {
      progress.OnRecords(0, static_cast<int64_t>(fileSize) - bytesReported);
    }
    return result;
  };
  auto failed = [&](const Error& e) {
    if (ctx.Done()) return finish(Outcome::kStopped, "interrupted");
    return finish(Outcome::kFailed, e.Message());
  };

  auto hash = clickhouse::HashFileContent(path);
  if (!hash) return failed(hash.error());
  fileSize = hash->size;
  {
    std::lock_guard lock(mu_);
    if (!claimed_.insert(hash->hex).second) {
      return finish(Outcome::kSkipped, "skipped, the same content as another file of this import");
    }
  }
  const std::string& db = options_.clickhouse.Database;
  const std::string& configured = options_.clickhouse.Table;
  ImportState state;
  {
    auto [c, release] = Context::WithTimeout(ctx, kStatementTimeout);
    auto looked = clickhouse::LookUpImport(*client_, c, db, hash->hex);
    release();
    if (!looked) return failed(looked.error());
    state = *looked;
  }
  if (state == ImportState::kComplete)
    return finish(Outcome::kSkipped, "skipped, already imported");
  const bool redo = state == ImportState::kStarted;

  irsdk::ReplayReader reader(path, false, irsdk::ReplayReader::kUnpaced,
                             irsdk::ReplayReader::Stamp::kRecording);
  if (auto s = reader.Connect(ctx); !s) return failed(s.error());
  const int64_t recordBytes = reader.FileHeader().BufLen;
  const irsdk::SessionMetadata metadata = reader.Metadata();

  // The same identity a replay of the file gets, with suffixes from its
  // content so that a second attempt names the same tables.
  SessionIdentity identity(configured, SuffixesOf(hash->hex));
  bool changed = false;
  const SessionIdentity::Session first = identity.Update(nullptr, metadata, changed);

  if (redo && !configured.empty()) {
    // The shared table keeps other files' rows: only this file's span goes.
    auto span = SpanOf(ctx, path);
    if (!span) return failed(span.error());
    if (span->any) {
      const std::string where = fmt::format(
          "driver_name = '{}' AND toUnixTimestamp(timestamp) BETWEEN {} AND {} AND session_tick "
          "BETWEEN {} AND {}",
          EscapeStringLiteral(span->driver), span->firstSecond, span->lastSecond, span->firstTick,
          span->lastTick);
      auto [c, release] = Context::WithTimeout(ctx, kStatementTimeout);
      auto s = clickhouse::DeleteRowsAndWait(*client_, c, db, configured, where);
      release();
      if (!s) return failed(Error::Wrap("remove the rows of an interrupted import", s.error()));
    }
  }

  clickhouse::ManifestRow row;
  row.contentHash = hash->hex;
  row.size = hash->size;
  row.path = path;
  row.sessionID = first.id;
  row.table = first.table;
  if (!redo) {
    row.importedAt = NowSeconds();
    auto [c, release] = Context::WithTimeout(ctx, kStatementTimeout);
    auto s = clickhouse::RecordImport(*client_, c, db, row);
    release();
    if (!s) return failed(s.error());
  }

  // A table of the file's own: created, and emptied when an earlier
  // attempt may have left rows in it.
  std::set<std::string> prepared;
  auto prepare = [&](const std::string& table) -> Status {
    if (!configured.empty() || !prepared.insert(table).second) return {};
    auto [c, release] = Context::WithTimeout(ctx, kStatementTimeout);
    Status s = clickhouse::CreateTelemetryTable(*client_, c, db, table);
    if (s && redo) {
      s = client_->Exec(c, "TRUNCATE TABLE " + clickhouse::QualifiedTable(db, table));
      if (!s) s = Fail("empty the table of an interrupted import", s.error());
    }
    release();
    return s;
  };

  TableWriter writer(*client_, options_, [this] { blockSent(); });
  std::string table = first.table;
  if (auto s = prepare(table); !s) return failed(s.error());
  if (auto s = writer.SwitchTo(ctx, table); !s) return failed(s.error());
  result.table = table;

  int64_t rows = 0;
  int64_t unreported = 0;
  bool firstRow = true;
  for (;;) {
    auto frame = reader.ReadFrame(ctx);
    if (!frame) {
      if (frame.error().Is(ErrorKind::kEndOfStream)) break;
      return failed(frame.error());
    }
    const telemetry::Frame& f = **frame;
    const auto& session = identity.Update(&f, metadata, changed);
    if (changed && session.table != table) {
      table = session.table;
      if (auto s = prepare(table); !s) return failed(s.error());
      if (auto s = writer.SwitchTo(ctx, table); !s) return failed(s.error());
    }
    if (auto s = writer.Add(ctx, f); !s) return failed(s.error());
    if (firstRow) row.firstTick = f.SessionTick;
    firstRow = false;
    row.lastTick = f.SessionTick;
    ++rows;
    if (++unreported == kReportEvery) {
      progress.OnRecords(unreported, unreported * recordBytes);
      bytesReported += unreported * recordBytes;
      unreported = 0;
      if (ctx.Done()) return finish(Outcome::kStopped, "interrupted");
    }
  }
  if (auto s = writer.Flush(ctx); !s) return failed(s.error());
  (void)reader.Close();
  progress.OnRecords(unreported, unreported * recordBytes);
  bytesReported += unreported * recordBytes;

  row.rows = static_cast<uint64_t>(rows);
  row.importedAt = NowSeconds();
  row.complete = true;
  {
    auto [c, release] = Context::WithTimeout(ctx, kStatementTimeout);
    auto s = clickhouse::RecordImport(*client_, c, db, row);
    release();
    if (!s) return failed(s.error());
  }
  result.rows = rows;
  return finish(Outcome::kImported, {});
}

}  // namespace torvi::app
