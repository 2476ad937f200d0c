#include "app/importer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "app/pipeline.hpp"
#include "base/file.hpp"
#include "base/paths.hpp"
#include "base/sql_quote.hpp"
#include "clickhouse/import_manifest.hpp"
#include "clickhouse/laps_table.hpp"
#include "irsdk/layout.hpp"
#include "irsdk/replay_reader.hpp"
#include "telemetry/lap_tracker.hpp"

namespace torvi::app {
namespace {

using clickhouse::ImportState;
namespace fs = std::filesystem;

// Every statement and insert of an import, one at a time.
constexpr auto kStatementTimeout = std::chrono::minutes(5);
// Blocks one insert carries over the network: about the rows the server
// gathers into one part by default (min_insert_block_size_rows).
constexpr int64_t kBlocksPerInsert = 16;
// Records between two progress reports of a file.
constexpr int64_t kReportEvery = 4096;
// Longest time a finished file's "complete" row waits for others to go
// with it.
constexpr auto kCompleteRowsEvery = std::chrono::seconds(1);
using Clock = std::chrono::steady_clock;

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

// A recording changed this recently whose header disagrees with its length
// is one the simulator is still writing: it appends a record per tick and
// sets the header's count when the session ends, so the file it writes
// changes every second. Imported now, its first part would be stored
// twice, once more in other tables when the whole file is imported. A file
// cut short long ago (a crash) is imported for what it holds.
constexpr int64_t kStillWritingSeconds = 10;
constexpr std::string_view kStillWriting = "still being written; import it after the session";

// The file's size when it is a recording still being written.
std::optional<int64_t> StillBeingWritten(const std::string& path) {
  auto file = File::Open(path);
  if (!file) return std::nullopt;  // the import's own read says why
  auto size = file->Size();
  auto mtime = file->ModTime();
  if (!size || !mtime || NowSeconds() - *mtime >= kStillWritingSeconds) return std::nullopt;
  uint8_t bytes[irsdk::kHeaderSize + irsdk::kDiskSubHeaderSize];
  if (*size < static_cast<int64_t>(sizeof(bytes)) || !file->ReadFull(bytes, sizeof(bytes))) {
    return std::nullopt;
  }
  const irsdk::Header h = irsdk::Header::Decode(bytes);
  const irsdk::DiskSubHeader sub = irsdk::DiskSubHeader::Decode(bytes + irsdk::kHeaderSize);
  // Only a header that describes records: anything else is no recording,
  // and the import says so.
  const int64_t dataStart = h.VarBuf[0].BufOffset;
  if (h.NumVars <= 0 || h.BufLen <= 0 || dataStart <= 0) return std::nullopt;
  const int64_t expected = dataStart + int64_t{h.BufLen} * sub.SessionRecordCount;
  if (sub.SessionRecordCount > 0 && expected == *size) return std::nullopt;
  return *size;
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

// The span of a file's rows in a shared table, for removing what an
// interrupted import of it left there.
struct RowSpan {
  std::string driver;
  int64_t firstSecond = std::numeric_limits<int64_t>::max();
  int64_t lastSecond = std::numeric_limits<int64_t>::min();
  uint32_t firstTick = std::numeric_limits<uint32_t>::max();
  uint32_t lastTick = 0;
  bool any = false;
  std::set<std::string> sessions;  // the file's session identifiers
};

Result<RowSpan> SpanOf(const Context& ctx, const std::string& path, const std::string& configured,
                       const std::string& contentHash) {
  irsdk::ReplayReader reader(path, false, irsdk::ReplayReader::kUnpaced,
                             irsdk::ReplayReader::Stamp::kRecording);
  reader.TakeCutShort();
  if (auto s = reader.Connect(ctx); !s) return std::unexpected(s.error());
  RowSpan span;
  SessionIdentity identity(configured, SuffixesOf(contentHash));
  const irsdk::SessionMetadata metadata = reader.Metadata();
  bool changed = false;
  span.sessions.insert(identity.Update(nullptr, metadata, changed)->id);
  for (int64_t n = 1;; ++n) {
    if (n % kReportEvery == 0) {
      if (auto err = ctx.Err()) return std::unexpected(*err);
    }
    auto frame = reader.ReadFrame(ctx);
    if (!frame) {
      if (frame.error().Is(ErrorKind::kEndOfStream)) break;
      return std::unexpected(frame.error());
    }
    const telemetry::Frame& f = **frame;
    span.sessions.insert(identity.Update(&f, metadata, changed)->id);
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

// One worker's rows, into one table at a time, in blocks of up to
// blockRows rows that may hold the ends of several files. Over the network
// an insert stays open for up to kBlocksPerInsert blocks: the server makes
// one part of them all, and the worker decodes the next block while the
// server takes the last. A file's rows are in once the insert holding its
// last row has ended. Rows gather in a block of the table's own column
// types; on the embedded store, whose one connection the workers and the
// manifest share, each block is an insert of its own, so that no connection
// is held while decoding. Owned by one worker thread.
class TableWriter {
 public:
  // A file whose last row was added: settled once its insert has ended (or
  // failed).
  using Settle = std::function<void(size_t file, const Status& sent)>;

  TableWriter(clickhouse::Client& client, const ImportOptions& options,
              std::function<void()> onInsert, Settle settle)
      : client_(client),
        options_(options),
        streaming_(client.GetOptions().protocol != clickhouse::Protocol::kEmbedded),
        onInsert_(std::move(onInsert)),
        settle_(std::move(settle)) {}

  // Rows from now on go to table (after the rows so far are sent).
  Status SwitchTo(const Context& ctx, const std::string& table) {
    if (table == table_) return {};
    if (auto s = Flush(ctx); !s) return s;
    table_ = table;
    // The emptied block serves the next table when its columns are the same.
    auto it = columns_.find(table_);
    if (block_ && (it == columns_.end() || it->second != block_->Columns())) block_.reset();
    return {};
  }
  Status Add(const Context& ctx, const telemetry::Frame& frame) {
    if (!block_) {
      auto columns = columnsOf(ctx);
      if (!columns) return std::unexpected(columns.error());
      auto block = clickhouse::InsertBlock::Create(*columns);
      if (!block) return std::unexpected(block.error());
      block_.emplace(std::move(*block));
    }
    if (auto s = clickhouse::AppendFrameRow(*block_, frame); !s) {
      // A row the table cannot take leaves the block half-written: it is
      // given up, and with it the insert and the files waiting in them.
      block_->Clear();
      abandon(Fail("a row of another file in the same block", s.error()));
      return s;
    }
    if (static_cast<int64_t>(block_->Rows()) >= options_.blockRows) {
      if (auto s = sendBlock(ctx); !s) return s;
      if (!streaming_ || insertBlocks_ >= kBlocksPerInsert) return endInsert(ctx);
    }
    return {};
  }
  // A lap of the current table's frames, stored with session: it goes into
  // the laps table beside it once those frames are in.
  void AddLap(std::string session, telemetry::Lap lap) {
    laps_.emplace_back(std::move(session), std::move(lap));
  }
  // The file's rows are all added.
  void FileEnded(size_t file) {
    if ((block_ && block_->Rows() > 0) || insert_ || !laps_.empty()) {
      waiting_.push_back(file);
    } else {
      settle_(file, {});
    }
  }
  // Sends the rows added so far, and settles the files they end.
  Status Flush(const Context& ctx) {
    if (auto s = sendBlock(ctx); !s) return s;
    return endInsert(ctx);
  }

 private:
  // Sends the block into the open insert (beginning one when none is).
  Status sendBlock(const Context& ctx) {
    if (!block_ || block_->Rows() == 0) return {};
    ScopedContext c(Context::WithTimeout(ctx, kStatementTimeout));
    Status s = [&]() -> Status {
      if (!insert_) {
        auto batch = client_.PrepareBatch(c, qualified(), clickhouse::TelemetryColumns());
        if (!batch) return std::unexpected(batch.error());
        if (batch->Columns() != block_->Columns()) {
          columns_.erase(table_);
          return Fail("the table's columns changed during the import");
        }
        insert_.emplace(std::move(*batch));
        insertBlocks_ = 0;
      }
      std::swap(insert_->Block(), *block_);
      Status sent = insert_->Flush(c);
      // The block comes back empty with its memory, for the next rows.
      std::swap(insert_->Block(), *block_);
      block_->Clear();
      ++insertBlocks_;
      return sent;
    }();
    c.Release();
    if (!s) {
      // The rows go with the insert: their files fail and are redone.
      if (block_) block_->Clear();
      abandon(Fail(fmt::format("insert into {}", table_), s.error()));
      return Fail(fmt::format("insert into {}", table_), s.error());
    }
    return {};
  }
  // Ends the open insert, and settles the files waiting for it.
  Status endInsert(const Context& ctx) {
    Status s;
    if (insert_) {
      ScopedContext c(Context::WithTimeout(ctx, kStatementTimeout));
      s = insert_->Send(c);
      c.Release();
      insert_.reset();
      if (!s) s = Fail(fmt::format("insert into {}", table_), s.error());
    }
    if (s && !laps_.empty()) s = writeLaps(ctx);
    laps_.clear();
    for (size_t file : waiting_) settle_(file, s);
    waiting_.clear();
    if (s) onInsert_();
    return s;
  }
  // Drops the open insert, failing the files waiting in it.
  void abandon(const Status& why) {
    insert_.reset();
    laps_.clear();
    for (size_t file : waiting_) settle_(file, why);
    waiting_.clear();
  }
  // The laps waiting, in one insert into the laps table.
  Status writeLaps(const Context& ctx) {
    const std::string table = clickhouse::LapsTableName(table_);
    ScopedContext c(Context::WithTimeout(ctx, kStatementTimeout));
    Status s = [&]() -> Status {
      auto batch = client_.PrepareBatch(c, client_.Qualified(options_.clickhouse.Database, table),
                                        clickhouse::LapColumns());
      if (!batch) return std::unexpected(batch.error());
      for (const auto& [session, lap] : laps_) {
        if (auto a = clickhouse::AppendLapRow(*batch, session, lap); !a) return a;
      }
      return batch->Send(c);
    }();
    c.Release();
    if (!s) return Fail(fmt::format("insert into {}", table), s.error());
    return {};
  }
  // The columns the server takes for the table, asked once: an insert
  // begun and ended without rows.
  Result<std::vector<clickhouse::ColumnSpec>> columnsOf(const Context& ctx) {
    if (auto it = columns_.find(table_); it != columns_.end()) return it->second;
    ScopedContext c(Context::WithTimeout(ctx, kStatementTimeout));
    auto batch = client_.PrepareBatch(c, qualified(), clickhouse::TelemetryColumns());
    Status s = batch ? batch->Send(c) : Status(std::unexpected(batch.error()));
    c.Release();
    if (!s) return Fail(fmt::format("start an insert into {}", table_), s.error());
    return columns_[table_] = batch->Columns();
  }
  std::string qualified() const { return client_.Qualified(options_.clickhouse.Database, table_); }

  clickhouse::Client& client_;
  const ImportOptions& options_;
  const bool streaming_;
  std::function<void()> onInsert_;
  Settle settle_;
  std::string table_;
  std::optional<clickhouse::InsertBlock> block_;
  std::optional<clickhouse::Batch> insert_;  // the open insert (streaming only)
  int64_t insertBlocks_ = 0;                 // blocks sent into insert_
  std::vector<size_t> waiting_;              // files whose last row is in block_ or insert_
  std::vector<std::pair<std::string, telemetry::Lap>> laps_;  // laps of rows in block_ or insert_
  std::map<std::string, std::vector<clickhouse::ColumnSpec>> columns_;
};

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
  if (auto s = clickhouse::CheckTableName(options.clickhouse.Table); !s) {
    return std::unexpected(s.error());
  }
  clickhouse::Options co = clickhouse::ClientOptions(options.clickhouse);
  // Each file's inserts on a connection of their own, one more for the
  // manifest's statements.
  co.maxOpenConnections = static_cast<size_t>(options.jobs) + 1;
  co.maxIdleConnections = co.maxOpenConnections;
  auto client = clickhouse::Client::Open(std::move(co));
  if (!client) return Fail("failed to open ClickHouse connection", client.error());

  ScopedContext ctx(Context::WithTimeout(Context::Background(), std::chrono::seconds(30)));
  const std::string& db = options.clickhouse.Database;
  const clickhouse::TableLayout layout(options.clickhouse.Cluster);
  Status st = (*client)->Ping(ctx);
  if (!st) st = Fail("ClickHouse ping failed", st.error());
  if (st) {
    st = clickhouse::CreateManifest(**client, ctx, db, layout);
    if (!st) st = Fail("create the import manifest", st.error());
  }
  if (st && !options.clickhouse.Table.empty()) {
    // A configured table that exists is used as it stands: made beforehand,
    // perhaps in types an older server knows, whose statement for the
    // table it could not even parse.
    const std::string& table = options.clickhouse.Table;
    auto exists =
        (*client)->Query(ctx, clickhouse::TableExistsQuery((*client)->GetDialect(), db, table));
    const bool there = exists && exists->rows == 1 && exists->columns.size() == 1 &&
                       exists->columns[0].values[0] == "1";
    if (!there) st = clickhouse::CreateTelemetryTable(**client, ctx, db, table, layout);
    if (!st) st = std::unexpected(clickhouse::ExplainOldServer(**client, ctx, st.error()));
    // What the rows go into, read back: a table lacking the telemetry
    // columns (one made from -dump-schema) is said before any file is read.
    if (st) {
      auto check = clickhouse::CheckTelemetryTable(**client, ctx, db, table);
      if (!check) {
        st = Fail(fmt::format("failed to read the columns of {}", table), check.error());
      } else if (!check->exists || !check->missing.empty()) {
        st = Fail(clickhouse::TableCheckError(**client, db, table, *check));
      }
    }
    if (st) {
      st = clickhouse::CreateLapsTable(**client, ctx, db, clickhouse::LapsTableName(table), layout);
    }
  }
  ctx.Release();
  if (!st) return std::unexpected(st.error());
  return std::unique_ptr<Importer>(new Importer(std::move(options), std::move(*client)));
}

void Importer::insertEnded() {
  const int64_t n = insertsEnded_.fetch_add(1) + 1;
  if (options_.crashAfterInserts > 0 && n >= options_.crashAfterInserts) std::_Exit(3);
}

// Runs work(i, worker) for every i below n on up to jobs threads, worker
// being the thread's number.
void Importer::forEach(size_t n, const std::function<void(size_t, size_t)>& work) {
  std::atomic<size_t> next{0};
  auto loop = [&](size_t worker) {
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) work(i, worker);
  };
  const size_t threads = std::min<size_t>(static_cast<size_t>(options_.jobs), n);
  std::vector<std::thread> workers;
  for (size_t w = 1; w < threads; ++w) workers.emplace_back(loop, w);
  loop(0);
  for (auto& w : workers) w.join();
}

std::vector<FileResult> Importer::Run(const Context& ctx, const std::vector<std::string>& files,
                                      ImportProgress& progress) {
  using Outcome = FileResult::Outcome;
  const std::string& db = options_.clickhouse.Database;
  std::vector<FileResult> results(files.size());
  std::vector<std::optional<Plan>> plans(files.size());
  auto done = [&](size_t i, Outcome outcome, std::string detail, uint64_t size) {
    results[i] = {outcome, files[i], std::move(detail), 0, {}};
    progress.OnRecords(0, static_cast<int64_t>(size));
    progress.OnFile(results[i]);
  };

  // First every file's content hash and first session: a file that cannot
  // be read fails here, before the manifest names it.
  forEach(files.size(), [&](size_t i, size_t) {
    if (ctx.Done()) return;
    if (const auto size = StillBeingWritten(files[i])) {
      done(i, Outcome::kSkipped, std::string(kStillWriting), static_cast<uint64_t>(*size));
      return;
    }
    auto plan = planFile(ctx, files[i]);
    if (!plan) {
      done(i, ctx.Done() ? Outcome::kStopped : Outcome::kFailed, plan.error().Message(), 0);
      return;
    }
    plans[i] = std::move(*plan);
  });
  std::vector<std::string> hashes;
  std::set<std::string> seen;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!plans[i]) continue;
    if (!seen.insert(plans[i]->hash.hex).second) {
      done(i, Outcome::kSkipped, "skipped, the same content as another file of this import",
           plans[i]->hash.size);
      plans[i].reset();
      continue;
    }
    hashes.push_back(plans[i]->hash.hex);
  }

  // One look-up for all, and one "started" row for each file new to it.
  ScopedContext c(Context::WithTimeout(ctx, kStatementTimeout));
  auto states = clickhouse::LookUpImports(*client_, c, db, hashes);
  std::vector<clickhouse::ManifestRow> started;
  if (states) {
    for (auto& plan : plans) {
      if (!plan) continue;
      auto it = states->find(plan->hash.hex);
      plan->state = it == states->end() ? ImportState::kNew : it->second;
      if (plan->state == ImportState::kNew) {
        clickhouse::ManifestRow row = plan->row;
        row.importedAt = NowSeconds();
        started.push_back(std::move(row));
      }
    }
  }
  Status st = states ? clickhouse::RecordImports(*client_, c, db, started)
                     : Status(std::unexpected(states.error()));
  c.Release();
  for (size_t i = 0; i < files.size(); ++i) {
    if (!plans[i]) {
      if (results[i].path.empty()) done(i, Outcome::kStopped, "interrupted", 0);
      continue;
    }
    if (!st) {
      done(i, ctx.Done() ? Outcome::kStopped : Outcome::kFailed, st.error().Message(),
           plans[i]->hash.size);
      plans[i].reset();
    } else if (plans[i]->state == ImportState::kComplete) {
      done(i, Outcome::kSkipped, "skipped, already imported", plans[i]->hash.size);
      plans[i].reset();
    }
  }

  // Then the files. A file is in once the block with its last row is
  // sent; its "complete" row goes with others in one insert at most a
  // second later, and the file counts as done once that is in too.
  std::mutex mu;
  std::vector<std::pair<size_t, clickhouse::ManifestRow>> pending;  // guarded by mu
  auto lastRecord = Clock::now();                                   // guarded by mu
  std::vector<clickhouse::ManifestRow> complete(files.size());      // by the file's worker
  auto record = [&](bool all) {
    std::vector<std::pair<size_t, clickhouse::ManifestRow>> rows;
    {
      std::lock_guard lock(mu);
      if (pending.empty() || (!all && Clock::now() - lastRecord < kCompleteRowsEvery)) return;
      rows.swap(pending);
      lastRecord = Clock::now();
    }
    std::vector<clickhouse::ManifestRow> batch;
    for (auto& [i, row] : rows) batch.push_back(row);
    ScopedContext rc(Context::WithTimeout(Context::Background(), kStatementTimeout));
    const Status s = clickhouse::RecordImports(*client_, rc, db, batch);
    rc.Release();
    for (auto& [i, row] : rows) {
      if (!s) {
        results[i].outcome = Outcome::kFailed;
        results[i].detail = s.error().Message();
      }
      progress.OnFile(results[i]);
    }
  };
  auto settle = [&](size_t i, const Status& sent) {
    if (!sent) {
      // An insert cut by the interrupt leaves its files to the next import.
      results[i].outcome = ctx.Done() ? Outcome::kStopped : Outcome::kFailed;
      results[i].detail = ctx.Done() ? "interrupted" : sent.error().Message();
      progress.OnFile(results[i]);
      return;
    }
    std::lock_guard lock(mu);
    pending.emplace_back(i, complete[i]);
  };
  std::vector<std::unique_ptr<TableWriter>> writers;
  for (int64_t w = 0; w < options_.jobs; ++w) {
    writers.push_back(std::make_unique<TableWriter>(
        *client_, options_, [this] { insertEnded(); }, settle));
  }
  // Oldest sessions first: rows reach a shared table nearly in its order,
  // which the server then need not sort.
  std::vector<size_t> order(files.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const int64_t da = plans[a] ? plans[a]->startDate : 0;
    const int64_t db = plans[b] ? plans[b]->startDate : 0;
    return da < db;
  });
  forEach(files.size(), [&](size_t k, size_t worker) {
    const size_t i = order[k];
    if (!plans[i]) return;
    if (ctx.Done()) {
      done(i, Outcome::kStopped, "not started", plans[i]->hash.size);
      return;
    }
    results[i] = importFile(ctx, *plans[i], progress, *writers[worker], complete[i]);
    if (results[i].outcome != Outcome::kImported) {
      progress.OnFile(results[i]);
      return;
    }
    writers[worker]->FileEnded(i);
    record(false);
  });
  // The ends of the last files; an interrupt does not hold these back,
  // they are in the blocks already.
  for (auto& writer : writers) (void)writer->Flush(Context::Background());
  record(true);
  return results;
}

// Deletes what an interrupted import left in a shared table: the rows
// matching where, when there are any.
Status Importer::removeLeftovers(const Context& ctx, const std::string& table,
                                 const std::string& where) {
  const std::string& db = options_.clickhouse.Database;
  ScopedContext c(Context::WithTimeout(ctx, kStatementTimeout));
  auto left = client_->Query(
      c, fmt::format("SELECT count(*) FROM {} WHERE {}", client_->Qualified(db, table), where));
  Status s = left ? Status() : Status(std::unexpected(left.error()));
  if (s && !(left->rows == 1 && left->columns.size() == 1 && left->columns[0].values[0] == "0")) {
    s = clickhouse::DeleteRowsAndWait(*client_, c, db, table, where,
                                      clickhouse::TableLayout(options_.clickhouse.Cluster));
  }
  c.Release();
  if (!s) return Fail("remove the rows of an interrupted import", s.error());
  return {};
}

Result<Importer::Plan> Importer::planFile(const Context& ctx, const std::string& path) {
  auto hash = clickhouse::HashFileContent(path);
  if (!hash) return std::unexpected(hash.error());
  irsdk::ReplayReader reader(path, false, irsdk::ReplayReader::kUnpaced,
                             irsdk::ReplayReader::Stamp::kRecording);
  reader.TakeCutShort();
  if (auto s = reader.Connect(ctx); !s) return std::unexpected(s.error());
  (void)reader.Close();
  Plan plan;
  plan.path = path;
  plan.hash = std::move(*hash);
  SessionIdentity identity(options_.clickhouse.Table, SuffixesOf(plan.hash.hex));
  bool changed = false;
  const telemetry::SessionPtr first = identity.Update(nullptr, reader.Metadata(), changed);
  plan.row.contentHash = plan.hash.hex;
  plan.row.size = plan.hash.size;
  plan.row.path = path;
  plan.row.sessionID = first->id;
  plan.row.table = first->table;
  plan.startDate = reader.Metadata().SessionStartDate;
  return plan;
}

FileResult Importer::importFile(const Context& ctx, const Plan& plan, ImportProgress& progress,
                                TableWriter& writer, clickhouse::ManifestRow& row) {
  using Outcome = FileResult::Outcome;
  const std::string& path = plan.path;
  FileResult result{Outcome::kFailed, path, {}, 0, {}};
  int64_t bytesReported = 0;
  auto finish = [&](Outcome outcome, std::string detail) {
    result.outcome = outcome;
    result.detail = std::move(detail);
    // The file's bytes count as done whichever way it ended.
    if (static_cast<int64_t>(plan.hash.size) > bytesReported) {
      progress.OnRecords(0, static_cast<int64_t>(plan.hash.size) - bytesReported);
    }
    return result;
  };
  auto failed = [&](const Error& e) {
    if (ctx.Done()) return finish(Outcome::kStopped, "interrupted");
    return finish(Outcome::kFailed, e.Message());
  };
  const std::string& db = options_.clickhouse.Database;
  const std::string& configured = options_.clickhouse.Table;
  const bool redo = plan.state == ImportState::kStarted;
  const clickhouse::Dialect dialect = client_->GetDialect();

  irsdk::ReplayReader reader(path, false, irsdk::ReplayReader::kUnpaced,
                             irsdk::ReplayReader::Stamp::kRecording);
  reader.TakeCutShort();
  if (auto s = reader.Connect(ctx); !s) return failed(s.error());
  const int64_t recordBytes = reader.FileHeader().BufLen;
  const irsdk::SessionMetadata metadata = reader.Metadata();

  // The same identity a replay of the file gets, with suffixes from its
  // content so that a second attempt names the same tables.
  SessionIdentity identity(configured, SuffixesOf(plan.hash.hex));
  bool changed = false;
  const telemetry::SessionPtr first = identity.Update(nullptr, metadata, changed);

  if (redo && !configured.empty()) {
    // The shared table keeps other files' rows: only this file's span goes,
    // when the attempt before left any.
    auto span = SpanOf(ctx, path, configured, plan.hash.hex);
    if (!span) return failed(span.error());
    // Its laps carry its session identifiers.
    std::string sessions;
    for (const std::string& id : span->sessions) {
      sessions += (sessions.empty() ? "" : ", ") + clickhouse::StringLiteral(dialect, id);
    }
    if (auto s = removeLeftovers(ctx, clickhouse::LapsTableName(configured),
                                 fmt::format("session IN ({})", sessions));
        !s) {
      return failed(s.error());
    }
    if (span->any) {
      const std::string where = fmt::format(
          "driver_name = {} AND {} BETWEEN {} AND {} AND session_tick BETWEEN {} AND {}",
          clickhouse::StringLiteral(dialect, span->driver),
          dialect == clickhouse::Dialect::kDuckDB ? "floor(epoch(timestamp))"
                                                  : "toUnixTimestamp(timestamp)",
          span->firstSecond, span->lastSecond, span->firstTick, span->lastTick);
      if (auto s = removeLeftovers(ctx, configured, where); !s) return failed(s.error());
    }
  }
  row = plan.row;

  // A table of the file's own: created, and emptied when an earlier
  // attempt may have left rows in it.
  std::set<std::string> prepared;
  auto prepare = [&](const std::string& table) -> Status {
    if (!configured.empty() || !prepared.insert(table).second) return {};
    const std::string laps = clickhouse::LapsTableName(table);
    ScopedContext c(Context::WithTimeout(ctx, kStatementTimeout));
    const clickhouse::TableLayout layout(options_.clickhouse.Cluster);
    Status s = clickhouse::CreateTelemetryTable(*client_, c, db, table, layout);
    // An older server's refusal of the statement is put in words.
    if (!s) s = std::unexpected(clickhouse::ExplainOldServer(*client_, c, s.error()));
    if (s) s = clickhouse::CreateLapsTable(*client_, c, db, laps, layout);
    for (const std::string& t : {table, laps}) {
      if (!s || !redo) break;
      s = client_->Exec(c, dialect == clickhouse::Dialect::kDuckDB
                               ? "DELETE FROM " + client_->Qualified(db, t)
                               : layout.Truncate(db, t));
      if (!s) s = Fail("empty the tables of an interrupted import", s.error());
    }
    c.Release();
    return s;
  };

  // Laps as a replay of the file gives them, each session's apart.
  telemetry::LapTrackerOptions lapOptions;
  lapOptions.sectorFractions = options_.clickhouse.LapSectors;
  telemetry::LapTracker tracker(lapOptions);
  std::string sessionID = first->id;
  auto lapsEnd = [&] {
    if (auto lap = tracker.Finish()) writer.AddLap(sessionID, std::move(*lap));
  };

  std::string table = first->table;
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
    if (changed) {
      lapsEnd();
      tracker = telemetry::LapTracker(lapOptions);
      sessionID = session->id;
    }
    if (changed && session->table != table) {
      table = session->table;
      if (auto s = prepare(table); !s) return failed(s.error());
      if (auto s = writer.SwitchTo(ctx, table); !s) return failed(s.error());
    }
    if (auto s = writer.Add(ctx, f); !s) return failed(s.error());
    if (auto lap = tracker.Add(f)) writer.AddLap(sessionID, std::move(*lap));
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
  lapsEnd();
  (void)reader.Close();
  progress.OnRecords(unreported, unreported * recordBytes);
  bytesReported += unreported * recordBytes;

  row.rows = static_cast<uint64_t>(rows);
  row.importedAt = NowSeconds();
  row.complete = true;
  result.rows = rows;
  // What the file lacks is said: those records were never written.
  std::string note;
  if (const auto of = reader.CutShortOf()) {
    note = *of > 0 ? fmt::format("the file was cut short: {} of {} records",
                                 reader.SubHeader().SessionRecordCount, *of)
                   : fmt::format("its header gives no record count: the {} records it holds",
                                 reader.SubHeader().SessionRecordCount);
  }
  return finish(Outcome::kImported, std::move(note));
}

}  // namespace torvi::app
