#include "clickhouse/embedded.hpp"

#ifdef _WIN32

// The engine's library is built for Linux: on Windows a local: address
// says so at start-up.
namespace torvi::clickhouse {

struct EngineApi {};

std::vector<std::string> EngineLibraryCandidates(const std::string& configured) {
  return {configured};
}

Result<std::shared_ptr<EmbeddedEngine>> EmbeddedEngine::Open(const std::string&,
                                                             const std::string&) {
  return Fail("the embedded store (local:DIR) is available on Linux only");
}

EmbeddedEngine::~EmbeddedEngine() = default;

Result<std::string> EmbeddedEngine::Query(std::string_view, std::string_view) {
  return Fail("the embedded store (local:DIR) is available on Linux only");
}

Result<std::unique_ptr<Connection>> OpenEmbeddedConnection(std::shared_ptr<EmbeddedEngine>) {
  return Fail("the embedded store (local:DIR) is available on Linux only");
}

}  // namespace torvi::clickhouse

#else

#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "base/library_search.hpp"
#include "base/sql_quote.hpp"
#include "base/strings.hpp"
#include "clickhouse/server_errors.hpp"

namespace torvi::clickhouse {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLibraryName = "libchdb.so";
// Where scripts/deps/clickhouse.sh puts the npm package's library, below
// the project's .deps folder.
constexpr std::string_view kInstalledLibrary =
    "chdb/node_modules/@chdb/lib-linux-x64-gnu/libchdb.so";
constexpr std::string_view kHowToGet =
    "install it with scripts/install-deps.sh (npm package @chdb/lib-linux-x64-gnu) or name it "
    "with -clickhouse.local-library or TORVI_CLICKHOUSE_LOCAL_LIBRARY";

std::string ExecutableDir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

// The PID a running engine wrote into the folder's status file, or "".
std::string StatusPid(const std::string& text) {
  const size_t at = text.find("PID: ");
  if (at == std::string::npos) return "";
  const size_t end = text.find('\n', at);
  return std::string(TrimSpace(text.substr(at + 5, end == std::string::npos ? end : end - at - 5)));
}

// The engine locks DIR/status while it has the folder open. Probing that
// lock first turns a second program on the same folder into a clear error
// instead of the engine's bare refusal.
Status CheckNotInUse(const std::string& dir) {
  const std::string path = dir + "/status";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};  // never opened, or closed cleanly
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return {};
  }
  const int err = errno;
  std::string text(256, '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  ::close(fd);
  if (err != EWOULDBLOCK) return Fail(fmt::format("lock {}: {}", path, std::strerror(err)));
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  const std::string pid = StatusPid(text);
  return Fail(
      fmt::format("the store {} is in use by another program{}; stop it or use another folder", dir,
                  pid.empty() ? "" : " (PID " + pid + ")"));
}

// Writes all of bytes at offset of the file fd.
Status WriteAt(int fd, std::string_view bytes, size_t offset) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// The engine's server settings, as arguments. At its defaults the engine is
// sized for a server: outdated parts are removed on up to 128 threads that
// the global pool then keeps idle (140-odd threads, 60-80 MB more private
// memory), and its pools wake far more often than one insert every few
// seconds needs. Measured in bench/clickhouse/embedded_cost.sh.
constexpr std::string_view kServerSettings[] = {
    "--max_parts_cleaning_thread_pool_size=2",
    "--max_thread_pool_free_size=0",  // an idle thread ends instead of waiting
    "--background_pool_size=1",       // one merge at a time
    "--background_merges_mutations_concurrency_ratio=1",
    "--background_schedule_pool_size=1",
    "--memory_worker_period_ms=1000",
};

// The engine's configuration. Given explicitly, the engine reads no
// config.xml from the working directory, which would otherwise change the
// store silently. Outdated parts (what merges leave behind) are removed
// every 10 s, at most about 35 s apart, instead of up to 5 minutes apart
// when little changes: the folder stays near the size of its data.
// Merge-tree settings take effect only here, not as arguments.
constexpr std::string_view kTunedConfig = R"(<clickhouse>
  <merge_tree>
    <cleanup_delay_period>10</cleanup_delay_period>
    <max_cleanup_delay_period>30</max_cleanup_delay_period>
    <cleanup_delay_period_random_add>5</cleanup_delay_period_random_add>
  </merge_tree>
</clickhouse>
)";
constexpr std::string_view kDefaultConfig = "<clickhouse></clickhouse>\n";

// TORVI_CLICKHOUSE_LOCAL_ENGINE=defaults: the engine at its own settings,
// the working directory still ignored (bench/clickhouse/embedded_cost.sh
// compares the two).
bool EngineDefaultsWanted() {
  const char* v = std::getenv("TORVI_CLICKHOUSE_LOCAL_ENGINE");
  return v != nullptr && std::string_view(v) == "defaults";
}

// The configuration in a memory file, which the engine reads by its
// /proc/self/fd name.
Result<int> ConfigFile(std::string_view text) {
  const int fd = ::memfd_create("torvi-engine-config", MFD_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("memfd_create: {}", std::strerror(errno)));
  if (auto st = WriteAt(fd, text, 0); !st) {
    ::close(fd);
    return Fail("write the engine's configuration", st.error());
  }
  return fd;
}

// The engine's message as a refusal, with the code it begins with
// ("Code: 60. DB::Exception: ...").
Error EngineError(std::string_view text) {
  int code = 0;
  if (text.starts_with("Code: ")) {
    std::from_chars(text.data() + 6, text.data() + text.size(), code);
  }
  return Error(std::string(text), ErrorKind::kRejected, code);
}

}  // namespace

// The library's C interface, declared from its documented layout: opaque
// connection and result handles.
struct EngineApi {
  struct ResultHandle;
  void** (*connect)(int, char**) = nullptr;
  void (*close)(void**) = nullptr;
  ResultHandle* (*query)(void*, const char*, size_t, const char*, size_t) = nullptr;
  void (*destroy)(ResultHandle*) = nullptr;
  char* (*buffer)(ResultHandle*) = nullptr;
  size_t (*length)(ResultHandle*) = nullptr;
  const char* (*error)(ResultHandle*) = nullptr;
};

namespace {

// The process's one engine: the library stays loaded once loaded (a library
// of this size, with threads of its own, is not safely unloaded), and only
// one store may be open at a time. Queries are serialised under the same
// lock, so that the store closed at exit is never queried.
std::mutex gEngineMu;
EngineApi* gApi = nullptr;   // guarded by gEngineMu
void** gOpenConn = nullptr;  // the open store's connection; guarded by gEngineMu

// A process that exits with the store still open (std::exit from a fatal
// path) closes it first: the library's own static destructors abort on an
// open connection. Registered after the library is loaded, so it runs
// before them.
void CloseAtExit() {
  std::lock_guard lock(gEngineMu);
  if (gOpenConn != nullptr) gApi->close(gOpenConn);
  gOpenConn = nullptr;
}

template <class Fn>
bool Bind(void* lib, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(dlsym(lib, name));
  return fn != nullptr;
}

}  // namespace

std::vector<std::string> EngineLibraryCandidates(const std::string& configured) {
  if (!configured.empty()) return {configured};
  std::vector<std::string> out;
  auto add = [&](const fs::path& p) {
    const std::string s = p.lexically_normal().string();
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  };
  const std::string exeDir = ExecutableDir();
  if (!exeDir.empty()) {
    add(fs::path(exeDir) / kLibraryName);
    // A build folder inside the project, as scripts build it.
    add(fs::path(exeDir) / ".." / ".deps" / kInstalledLibrary);
    add(fs::path(exeDir) / ".." / ".." / ".deps" / kInstalledLibrary);
  }
#ifdef TORVI_DEPS_DIR
  add(fs::path(TORVI_DEPS_DIR) / kInstalledLibrary);
#endif
  return out;
}

namespace {

// Loads the library and binds its functions; called under gEngineMu.
Result<EngineApi*> LoadApi(const std::string& configured) {
  if (gApi != nullptr) return gApi;
  const std::vector<std::string> candidates = EngineLibraryCandidates(configured);
  auto found = FirstExistingLibrary(candidates, kLibraryName, kHowToGet);
  if (!found) return std::unexpected(found.error());
  const std::string& chosen = *found;
  void* lib = dlopen(chosen.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    return Fail(
        fmt::format("load {}: {}; {}", chosen, why != nullptr ? why : "unknown error", kHowToGet));
  }
  auto api = std::make_unique<EngineApi>();
  const char* missing = nullptr;
  if (!Bind(lib, "chdb_connect", api->connect)) missing = "chdb_connect";
  if (!missing && !Bind(lib, "chdb_close_conn", api->close)) missing = "chdb_close_conn";
  if (!missing && !Bind(lib, "chdb_query_n", api->query)) missing = "chdb_query_n";
  if (!missing && !Bind(lib, "chdb_destroy_query_result", api->destroy))
    missing = "chdb_destroy_query_result";
  if (!missing && !Bind(lib, "chdb_result_buffer", api->buffer)) missing = "chdb_result_buffer";
  if (!missing && !Bind(lib, "chdb_result_length", api->length)) missing = "chdb_result_length";
  if (!missing && !Bind(lib, "chdb_result_error", api->error)) missing = "chdb_result_error";
  if (missing != nullptr) {
    dlclose(lib);
    return Fail(fmt::format("{} is not a usable libchdb (no {}); {}", chosen, missing, kHowToGet));
  }
  gApi = api.release();
  std::atexit(CloseAtExit);
  return gApi;
}

}  // namespace

Result<std::shared_ptr<EmbeddedEngine>> EmbeddedEngine::Open(const std::string& dir,
                                                             const std::string& library) {
  if (dir.empty()) return Fail("no store folder after \"local:\"");
  std::error_code ec;
  const std::string abs = fs::absolute(dir, ec).lexically_normal().string();
  std::string folder = abs;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  fs::create_directories(folder, ec);
  if (!fs::is_directory(folder)) {
    return Fail(
        fmt::format("open the store folder {}: {}", folder, ec ? ec.message() : "not a folder"));
  }
  if (::access(folder.c_str(), R_OK | W_OK | X_OK) != 0) {
    return Fail(fmt::format("open the store folder {}: {}", folder, std::strerror(errno)));
  }

  std::lock_guard lock(gEngineMu);
  if (gOpenConn != nullptr) return Fail("an embedded store is already open in this process");
  auto api = LoadApi(library);
  if (!api) return Fail("load the embedded ClickHouse engine", api.error());
  if (auto st = CheckNotInUse(folder); !st) return std::unexpected(st.error());

  const bool defaults = EngineDefaultsWanted();
  auto configFd = ConfigFile(defaults ? kDefaultConfig : kTunedConfig);
  if (!configFd) return Fail("open the embedded ClickHouse engine", configFd.error());
  std::vector<std::string> args = {"clickhouse", "--path=" + folder,
                                   fmt::format("--config-file=/proc/self/fd/{}", *configFd)};
  if (!defaults) args.insert(args.end(), std::begin(kServerSettings), std::end(kServerSettings));
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  void** conn = (*api)->connect(static_cast<int>(argv.size()), argv.data());
  if (conn == nullptr || *conn == nullptr) {
    // The engine's own lock may have refused it after the probe; its
    // message is on standard error.
    if (conn != nullptr) (*api)->close(conn);
    ::close(*configFd);
    return Fail(fmt::format(
        "the embedded ClickHouse engine could not open the store {} (in use, or not a ClickHouse "
        "data folder)",
        folder));
  }
  gOpenConn = conn;
  return std::shared_ptr<EmbeddedEngine>(new EmbeddedEngine(*api, conn, folder, *configFd));
}

EmbeddedEngine::EmbeddedEngine(const EngineApi* api, void** conn, std::string dir, int configFd)
    : api_(api), conn_(conn), dir_(std::move(dir)), configFd_(configFd) {}

EmbeddedEngine::~EmbeddedEngine() {
  std::lock_guard lock(gEngineMu);
  // Closed already when the process is exiting.
  if (gOpenConn == conn_) {
    api_->close(conn_);
    gOpenConn = nullptr;
  }
  // The engine may read its configuration again while open (SYSTEM RELOAD
  // CONFIG): the file lives as long as the store.
  ::close(configFd_);
}

Result<std::string> EmbeddedEngine::Query(std::string_view sql, std::string_view format) {
  std::lock_guard lock(gEngineMu);
  if (gOpenConn != conn_) return Fail("the embedded store is closed");
  EngineApi::ResultHandle* r =
      api_->query(*conn_, sql.data(), sql.size(), format.data(), format.size());
  if (r == nullptr) return Fail("the embedded engine returned no result");
  if (const char* e = api_->error(r); e != nullptr) {
    Error err = EngineError(TrimSpace(e));
    api_->destroy(r);
    return Fail(std::move(err));
  }
  std::string out;
  if (const char* b = api_->buffer(r); b != nullptr) out.assign(b, api_->length(r));
  api_->destroy(r);
  return out;
}

namespace {

// Not thread-safe; see Connection. Cancellation is checked between calls:
// the engine runs a statement to its end.
class EmbeddedConnection final : public Connection {
 public:
  explicit EmbeddedConnection(std::shared_ptr<EmbeddedEngine> engine)
      : engine_(std::move(engine)) {}
  ~EmbeddedConnection() override {
    if (memfd_ >= 0) ::close(memfd_);
  }

  Status Ping(const Context& ctx) override {
    auto r = Query(ctx, "SELECT 1");
    if (!r) return std::unexpected(r.error());
    return {};
  }

  Result<QueryResult> Query(const Context& ctx, std::string_view sql) override {
    if (auto err = ctx.Err()) return Fail(*err);
    auto out = engine_->Query(sql, "Native");
    if (!out) return std::unexpected(out.error());
    return ReadBlocks(*out);
  }

  Result<std::vector<ColumnSpec>> BeginInsert(const Context& ctx, std::string_view table,
                                              std::string_view columnList) override {
    if (inInsert_) return Fail("an insert is in progress on this connection");
    insertKey_ = fmt::format("{} {}", table, columnList);
    auto cached = headers_.find(insertKey_);
    if (cached == headers_.end()) {
      auto specs = Describe(ctx, table, columnList);
      if (!specs) return std::unexpected(specs.error());
      cached = headers_.emplace(insertKey_, std::move(*specs)).first;
    }
    if (memfd_ < 0) {
      memfd_ = ::memfd_create("torvi-insert", MFD_CLOEXEC);
      if (memfd_ < 0) return Fail(fmt::format("memfd_create: {}", std::strerror(errno)));
    }
    // The block's own structure is given, so the engine infers nothing
    // (and caches nothing) about the reused file.
    std::string structure;
    for (const ColumnSpec& c : cached->second) {
      if (!structure.empty()) structure += ", ";
      structure += QuoteIdentifier(c.name) + " " + c.type;
    }
    // One thread per insert: the batches come from one worker, and threads
    // the engine would start for each statement cost more than they bring
    // (about a third more rows per second measured on two cores).
    insertSql_ = fmt::format(
        "INSERT INTO {} {} SELECT * FROM file('/proc/self/fd/{}', Native, '{}') SETTINGS "
        "max_threads = 1, max_insert_threads = 1, input_format_parallel_parsing = 0",
        table, columnList, memfd_, EscapeStringLiteral(structure));
    staged_ = 0;
    stageError_.reset();
    inInsert_ = true;
    return cached->second;
  }

  // Each block goes straight into the memory file, after the ones before.
  Status SendBlock(const Context&, const InsertBlock& block) override {
    if (!inInsert_) return Fail("no insert in progress");
    if (stageError_) return Fail(*stageError_);
    scratch_.clear();
    block.Encode(scratch_, false);
    if (auto st = Stage(scratch_); !st) {
      stageError_ = st.error();
      return st;
    }
    return {};
  }

  Status EndInsert(const Context& ctx) override {
    if (!inInsert_) return Fail("no insert in progress");
    inInsert_ = false;
    // The file ends where this insert's blocks end. Shrinking only cuts the
    // tail, so the pages of a file of about the same size are reused.
    Status st = stageError_ ? Status(std::unexpected(*stageError_)) : Status();
    if (st && ::ftruncate(memfd_, static_cast<off_t>(staged_)) != 0) {
      st = Fail(fmt::format("ftruncate: {}", std::strerror(errno)));
    }
    if (st) {
      if (auto err = ctx.Err()) st = Fail(*err);
    }
    if (st) {
      auto r = engine_->Query(insertSql_, "Native");
      if (!r) st = std::unexpected(r.error());
    }
    if (scratch_.capacity() > (64u << 20)) scratch_.shrink_to_fit();
    // The table may have changed under a remembered header.
    if (!st) headers_.erase(insertKey_);
    return st;
  }

  bool Usable() const override { return !inInsert_; }

 private:
  // The column types the table announces for columnList, in its order.
  Result<std::vector<ColumnSpec>> Describe(const Context& ctx, std::string_view table,
                                           std::string_view columnList) {
    std::string_view names = columnList;
    if (names.size() >= 2 && names.front() == '(' && names.back() == ')') {
      names = names.substr(1, names.size() - 2);
    }
    auto r = Query(ctx, fmt::format("DESCRIBE TABLE (SELECT {} FROM {})", names, table));
    if (!r) {
      // The engine takes a name it has no table for as a file to read, and
      // says it cannot tell the file's format: the table is missing, said
      // as a server would.
      auto exists = Query(ctx, fmt::format("EXISTS TABLE {}", table));
      if (exists && exists->columns.size() == 1 && exists->rows == 1 &&
          exists->columns[0].values[0] == "0") {
        return Fail(Error(
            fmt::format("Code: {}. table {} does not exist (UNKNOWN_TABLE)", kUnknownTable, table),
            ErrorKind::kRejected, kUnknownTable));
      }
      return std::unexpected(r.error());
    }
    if (r->columns.size() < 2) return Fail("malformed column description from the engine");
    std::vector<ColumnSpec> specs;
    for (size_t i = 0; i < r->rows; ++i) {
      specs.push_back({r->columns[0].values[i], r->columns[1].values[i]});
    }
    return specs;
  }

  // Appends bytes to the insert's part of the memory file.
  Status Stage(std::string_view bytes) {
    if (auto st = WriteAt(memfd_, bytes, staged_); !st) {
      return Fail("write to the insert's memory file", st.error());
    }
    staged_ += bytes.size();
    return {};
  }

  std::shared_ptr<EmbeddedEngine> engine_;
  std::map<std::string, std::vector<ColumnSpec>> headers_;
  std::string insertKey_;
  std::string insertSql_;
  std::string scratch_;              // one encoded block
  size_t staged_ = 0;                // bytes of this insert in the memory file
  std::optional<Error> stageError_;  // a block that could not be staged
  int memfd_ = -1;
  bool inInsert_ = false;
};

}  // namespace

Result<std::unique_ptr<Connection>> OpenEmbeddedConnection(std::shared_ptr<EmbeddedEngine> engine) {
  if (!engine) return Fail("the embedded store is closed");
  return std::unique_ptr<Connection>(std::make_unique<EmbeddedConnection>(std::move(engine)));
}

}  // namespace torvi::clickhouse

#endif  // _WIN32
