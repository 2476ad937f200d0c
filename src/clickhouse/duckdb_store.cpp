/*
 * Loads DuckDB's shared library at run time, binds the C API functions it needs into one
 * process-wide table, and opens a database file as a store whose connections implement the same
 * Connection interface as the ClickHouse client. Queries return every value as text, and list
 * columns are asked for again cast to text. An insert takes three calls in order: BeginInsert
 * parses the quoted table and column list, looks up the table's columns once per connection and
 * opens an appender; SendBlock copies each block's Native-layout columns into DuckDB data chunks;
 * EndInsert flushes the appender so the rows commit together, or clears them after a failure.
 * DuckDB's messages are sorted into passing and refused errors, and a missing table gets
 * ClickHouse's error code.
 */
#include "clickhouse/duckdb_store.hpp"

#include <fmt/format.h>

// The connection's headers bring winsock2.h, which must come before
// windows.h.
#include "clickhouse/connection.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "base/library_search.hpp"
#include "base/paths.hpp"
#include "base/strings.hpp"
#include "base/system.hpp"
#include "clickhouse/dialect.hpp"
#include "clickhouse/server_errors.hpp"

namespace torvi::clickhouse {

namespace fs = std::filesystem;

// The few functions of DuckDB's C API the store uses, declared from its
// documentation. Handles are pointers to the library's own structs.
struct DuckDbApi {
  // duckdb_result, returned into the caller's struct (six pointer-sized
  // fields in the C API).
  struct Result {
    // The fields mirror duckdb_result in order and width so the library can fill the struct; the
    // code reads it only through the API's functions.
    uint64_t columnCount, rowCount, rowsChanged;
    void* columns;
    char* error;
    void* internal;
  };
  // Matches DuckDB's list entry: a row's offset into the child vector and its element count.
  struct ListEntry {
    uint64_t offset, length;
  };
  using State = int;  // 0: success
  // Each pointer is null until LoadApi binds it; LoadApi publishes the table only when every bind
  // has succeeded.
  State (*open_ext)(const char*, void**, void*, char**);
  void (*close)(void**);
  State (*create_config)(void**);
  State (*set_config)(void*, const char*, const char*);
  void (*destroy_config)(void**);
  State (*connect)(void*, void**);
  void (*disconnect)(void**);
  State (*query)(void*, const char*, Result*);
  void (*destroy_result)(Result*);
  const char* (*result_error)(Result*);
  uint64_t (*column_count)(Result*);
  uint64_t (*row_count)(Result*);
  const char* (*column_name)(Result*, uint64_t);
  char* (*value_varchar)(Result*, uint64_t, uint64_t);
  bool (*value_is_null)(Result*, uint64_t, uint64_t);
  void (*free)(void*);
  const char* (*library_version)();
  State (*appender_create)(void*, const char*, const char*, void**);
  State (*appender_add_column)(void*, const char*);
  uint64_t (*appender_column_count)(void*);
  void* (*appender_column_type)(void*, uint64_t);
  const char* (*appender_error)(void*);
  State (*appender_flush)(void*);
  State (*appender_clear)(void*);
  State (*appender_destroy)(void**);
  State (*append_data_chunk)(void*, void*);
  void* (*create_data_chunk)(void**, uint64_t);
  void (*destroy_data_chunk)(void**);
  void (*data_chunk_set_size)(void*, uint64_t);
  void* (*data_chunk_get_vector)(void*, uint64_t);
  uint64_t (*vector_size)();
  void* (*vector_get_data)(void*);
  uint64_t* (*vector_get_validity)(void*);
  void (*vector_ensure_validity_writable)(void*);
  void (*validity_set_row_invalid)(uint64_t*, uint64_t);
  void (*vector_assign_string_element_len)(void*, uint64_t, const char*, uint64_t);
  void* (*list_vector_get_child)(void*);
  State (*list_vector_set_size)(void*, uint64_t);
  State (*list_vector_reserve)(void*, uint64_t);
  void (*destroy_logical_type)(void**);
  int (*column_type)(Result*, uint64_t);
};

namespace {

#ifdef _WIN32
constexpr std::string_view kLibraryName = "duckdb.dll";
constexpr std::string_view kHowToGet =
    "it comes beside torvi-client.exe in the release zip (npm package "
    "@duckdb/node-bindings-win32-x64), or name it with -clickhouse.duckdb-library or "
    "TORVI_CLICKHOUSE_DUCKDB_LIBRARY";
#else
constexpr std::string_view kLibraryName = "libduckdb.so";
constexpr std::string_view kHowToGet =
    "install it with scripts/install-deps.sh (npm package @duckdb/node-bindings-linux-x64) or "
    "name it with -clickhouse.duckdb-library or TORVI_CLICKHOUSE_DUCKDB_LIBRARY";
#endif
// Where scripts/deps/duckdb.sh puts the library, below the project's .deps.
constexpr std::string_view kInstalledLibrary = "duckdb/linux-x64/libduckdb.so";

std::mutex gLoadMu;
// The table is shared by every store, and its library stays loaded for the rest of the process.
const DuckDbApi* gApi = nullptr;  // guarded by gLoadMu; never freed

#ifdef _WIN32
void* LoadLibraryFile(const std::string& path, std::string& why) {
  // The UTF-8 path is converted to a wide string so that folders with non-ASCII names load.
  HMODULE lib = LoadLibraryW(PathFromUtf8(path).wstring().c_str());
  if (lib == nullptr) why = SystemErrorText(static_cast<int>(GetLastError()));
  return reinterpret_cast<void*>(lib);
}
void* Symbol(void* lib, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib), name));
}
void UnloadLibrary(void* lib) { FreeLibrary(static_cast<HMODULE>(lib)); }
#else
void* LoadLibraryFile(const std::string& path, std::string& why) {
  // RTLD_NOW resolves all symbols at load time, so a broken library fails here rather than at a
  // later call; RTLD_LOCAL keeps its symbols out of the global namespace.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* e = dlerror();
    why = e != nullptr ? e : "unknown error";
  }
  return lib;
}
void* Symbol(void* lib, const char* name) { return dlsym(lib, name); }
void UnloadLibrary(void* lib) { dlclose(lib); }
#endif

template <class Fn>
bool Bind(void* lib, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(Symbol(lib, name));
  return fn != nullptr;
}

Result<const DuckDbApi*> LoadApi(const std::string& configured) {
  std::lock_guard lock(gLoadMu);
  // Once a library is loaded, the configured path of any later call is ignored.
  if (gApi != nullptr) return gApi;
  // A configured path is the only candidate; otherwise the default locations are searched.
  const std::vector<std::string> candidates = DuckDbLibraryCandidates(configured);
  auto found = FirstExistingLibrary(candidates, kLibraryName, kHowToGet);
  if (!found) return std::unexpected(found.error());
  const std::string& chosen = *found;
  std::string why;
  void* lib = LoadLibraryFile(chosen, why);
  if (lib == nullptr) return Fail(fmt::format("load {}: {}; {}", chosen, why, kHowToGet));
  auto api = std::make_unique<DuckDbApi>();
  const char* missing = nullptr;
  // Only the first missing name is recorded and later binds are skipped, so the message names that
  // first absent function.
  auto bind = [&](const char* name, auto& fn) {
    if (missing == nullptr && !Bind(lib, name, fn)) missing = name;
  };
  bind("duckdb_open_ext", api->open_ext);
  bind("duckdb_close", api->close);
  bind("duckdb_create_config", api->create_config);
  bind("duckdb_set_config", api->set_config);
  bind("duckdb_destroy_config", api->destroy_config);
  bind("duckdb_connect", api->connect);
  bind("duckdb_disconnect", api->disconnect);
  bind("duckdb_query", api->query);
  bind("duckdb_destroy_result", api->destroy_result);
  bind("duckdb_result_error", api->result_error);
  bind("duckdb_column_count", api->column_count);
  bind("duckdb_row_count", api->row_count);
  bind("duckdb_column_name", api->column_name);
  bind("duckdb_value_varchar", api->value_varchar);
  bind("duckdb_value_is_null", api->value_is_null);
  bind("duckdb_free", api->free);
  bind("duckdb_library_version", api->library_version);
  bind("duckdb_appender_create", api->appender_create);
  bind("duckdb_appender_add_column", api->appender_add_column);
  bind("duckdb_appender_column_count", api->appender_column_count);
  bind("duckdb_appender_column_type", api->appender_column_type);
  bind("duckdb_appender_error", api->appender_error);
  bind("duckdb_appender_flush", api->appender_flush);
  bind("duckdb_appender_clear", api->appender_clear);
  bind("duckdb_appender_destroy", api->appender_destroy);
  bind("duckdb_append_data_chunk", api->append_data_chunk);
  bind("duckdb_create_data_chunk", api->create_data_chunk);
  bind("duckdb_destroy_data_chunk", api->destroy_data_chunk);
  bind("duckdb_data_chunk_set_size", api->data_chunk_set_size);
  bind("duckdb_data_chunk_get_vector", api->data_chunk_get_vector);
  bind("duckdb_vector_size", api->vector_size);
  bind("duckdb_vector_get_data", api->vector_get_data);
  bind("duckdb_vector_get_validity", api->vector_get_validity);
  bind("duckdb_vector_ensure_validity_writable", api->vector_ensure_validity_writable);
  bind("duckdb_validity_set_row_invalid", api->validity_set_row_invalid);
  bind("duckdb_vector_assign_string_element_len", api->vector_assign_string_element_len);
  bind("duckdb_list_vector_get_child", api->list_vector_get_child);
  bind("duckdb_list_vector_set_size", api->list_vector_set_size);
  bind("duckdb_list_vector_reserve", api->list_vector_reserve);
  bind("duckdb_destroy_logical_type", api->destroy_logical_type);
  bind("duckdb_column_type", api->column_type);
  if (missing != nullptr) {
    // The unusable library is unloaded and gApi stays null, so a later call can try again.
    UnloadLibrary(lib);
    return Fail(
        fmt::format("{} is not a usable DuckDB library (no {}); {}", chosen, missing, kHowToGet));
  }
  // Ownership passes to the global only after every function is bound.
  gApi = api.release();
  return gApi;
}

// DuckDB's message without its trailing white space, as a refusal: the
// engine understood the request and said no.
Error EngineError(std::string_view step, const char* message) {
  // A null message is replaced so that the trimming and the checks below always have text.
  std::string text(TrimSpace(message != nullptr ? message : "unknown error"));
  // An I/O failure (a full disk, a file taken away) may pass; everything
  // else fails the same way again. The appender's messages of a failed
  // commit carry no category, only the cause.
  auto has = [&](std::string_view what) { return text.find(what) != std::string::npos; };
  // Passing errors are kOther and may succeed when retried; all others are kRejected.
  const bool passing = text.starts_with("IO Error") || text.starts_with("Out of Memory") ||
                       text.starts_with("Interrupt") || has("Failed to commit") ||
                       has("Could not write") || has("No space left") || has("Disk full");
  // DuckDB has no numeric codes: a missing table is given ClickHouse's, so
  // that the writers treat it alike on every store.
  const int code = text.starts_with("Catalog Error: Table with name") && has("does not exist")
                       ? kUnknownTable
                       : 0;
  // The step names what failed, e.g. "DuckDB" for a query or "append to" plus the table.
  return Error::Wrap(
      step, Error(std::move(text), passing ? ErrorKind::kOther : ErrorKind::kRejected, code));
}

// Splits "\"schema\".\"table\"" (as QualifiedTable writes it for DuckDB).
bool SplitQualified(std::string_view q, std::string& schema, std::string& table) {
  // Reads two double-quoted parts joined by one dot, a doubled quote standing for one, so
  // "main"."a""b" gives main and a"b; a missing quote or dot, or any text after the table, returns
  // false.
  std::string* out = &schema;
  size_t i = 0;
  for (int part = 0; part < 2; ++part) {
    if (i >= q.size() || q[i] != '"') return false;
    ++i;
    out->clear();
    for (;;) {
      if (i >= q.size()) return false;
      if (q[i] == '"') {
        if (i + 1 < q.size() && q[i + 1] == '"') {
          out->push_back('"');
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      out->push_back(q[i++]);
    }
    if (part == 0) {
      if (i >= q.size() || q[i] != '.') return false;
      ++i;
      out = &table;
    }
  }
  return i == q.size();
}

// The names of "(`a`, `b`)", as the client lists an insert's columns.
std::vector<std::string> SplitColumnList(std::string_view list) {
  // Text outside backquotes is skipped and a backslash inside takes the next character as it is,
  // so (`a`, `b\`c`) gives a and b`c; a name left unclosed at the end is dropped.
  std::vector<std::string> out;
  std::string name;
  bool inName = false;
  for (size_t i = 0; i < list.size(); ++i) {
    const char c = list[i];
    if (!inName) {
      if (c == '`') {
        inName = true;
        name.clear();
      }
      continue;
    }
    if (c == '\\' && i + 1 < list.size()) {
      name.push_back(list[++i]);
    } else if (c == '`') {
      inName = false;
      out.push_back(name);
    } else {
      name.push_back(c);
    }
  }
  return out;
}

// Seven bits per byte, low groups first, the top bit marking that more follow: bytes 0x96 0x01
// give 22 + 128 = 150. It stops at the data's end or after ten bytes, and pos ends past the bytes
// read.
uint64_t ReadVarUInt(std::string_view data, size_t& pos) {
  uint64_t v = 0;
  for (int shift = 0; pos < data.size() && shift < 64; shift += 7) {
    const auto b = static_cast<uint8_t>(data[pos++]);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) break;
  }
  return v;
}

// Where the next value of a column of variable width starts.
struct Cursor {
  size_t pos = 0;
  std::unique_ptr<Cursor> child;
  Cursor& Child() {
    if (!child) child = std::make_unique<Cursor>();
    return *child;
  }
};

// Copies rows [from, from+n) of a column into a DuckDB vector whose type is
// the column's counterpart (see ClickHouseTypeOfDuckDb).
Status WriteColumn(const DuckDbApi& api, const ColumnWriter& w, size_t from, size_t n, void* vec,
                   Cursor& cur) {
  // For an array's inner column, from and n count elements rather than rows.
  const ColumnType& type = w.Type();
  const std::string_view data = w.Data();
  // Nothing to copy (the elements of empty lists): an empty column may have
  // no buffer at all.
  if (n == 0) return {};
  switch (type.kind) {
    case TypeKind::kNullable: {
      // Aux holds one byte per row, nonzero for null; the inner column is then written for all n
      // rows, and the validity mask hides the null ones.
      const std::string_view nulls = w.Aux();
      api.vector_ensure_validity_writable(vec);
      uint64_t* validity = api.vector_get_validity(vec);
      for (size_t i = 0; i < n; ++i) {
        // The validity index counts from the chunk's start, while nulls counts from the block's.
        if (nulls[from + i] != 0) api.validity_set_row_invalid(validity, i);
      }
      return WriteColumn(api, *w.Inner(), from, n, vec, cur);
    }
    case TypeKind::kArray: {
      // Aux holds each row's cumulative end offset: rows of lengths 2, 0 and 3 give ends 2, 2, 5,
      // and rows 1 to 2 give first 2, last 5 and entries {0,0} and {0,3}.
      const auto* ends = reinterpret_cast<const uint64_t*>(w.Aux().data());
      const uint64_t first = from == 0 ? 0 : ends[from - 1];
      const uint64_t last = n == 0 ? first : ends[from + n - 1];
      void* child = api.list_vector_get_child(vec);
      // The child vector needs room for every element before they are written.
      if (api.list_vector_reserve(vec, last - first) != 0) return Fail("reserve a list vector");
      auto* entries = static_cast<DuckDbApi::ListEntry*>(api.vector_get_data(vec));
      uint64_t begin = first;
      for (size_t i = 0; i < n; ++i) {
        entries[i] = {begin - first, ends[from + i] - begin};
        begin = ends[from + i];
      }
      // The elements are written from element index first, so the child's offsets start at 0, as
      // the entries do.
      if (auto s = WriteColumn(api, *w.Inner(), first, last - first, child, cur.Child()); !s) {
        return s;
      }
      if (api.list_vector_set_size(vec, last - first) != 0) return Fail("size a list vector");
      return {};
    }
    case TypeKind::kString:
      for (size_t i = 0; i < n; ++i) {
        // The cursor already sits at row from, because chunks are written in order, which is why
        // from is not used for strings.
        const uint64_t len = ReadVarUInt(data, cur.pos);
        // A length running past the buffer means the column holds fewer strings than its rows.
        if (cur.pos + len > data.size()) return Fail("string column shorter than its rows");
        api.vector_assign_string_element_len(vec, i, data.data() + cur.pos, len);
        cur.pos += len;
      }
      return {};
    case TypeKind::kFixedString:
      for (size_t i = 0; i < n; ++i) {
        // Each value has type.size bytes padded with zero bytes, which are dropped: "ab" in
        // FixedString(4) becomes two characters.
        const char* p = data.data() + (from + i) * type.size;
        size_t len = type.size;
        while (len > 0 && p[len - 1] == '\0') --len;
        api.vector_assign_string_element_len(vec, i, p, len);
      }
      return {};
    case TypeKind::kDateTime: {
      auto* out = static_cast<int64_t*>(api.vector_get_data(vec));
      for (size_t i = 0; i < n; ++i) {
        uint32_t s;
        std::memcpy(&s, data.data() + (from + i) * 4, 4);
        // DateTime holds unsigned 32-bit seconds, and a million times that gives TIMESTAMP's
        // microseconds: 1 second becomes 1000000.
        out[i] = int64_t{s} * 1'000'000;
      }
      return {};
    }
    case TypeKind::kDateTime64:
      // DuckDB's TIMESTAMP is in microseconds; the others match the
      // precision exactly (TIMESTAMP_MS, _NS, _S).
      if (type.size == 3 || type.size == 6 || type.size == 9 || type.size == 0) {
        // Eight bytes per value are copied unchanged, since the column's DuckDB type carries the
        // same precision.
        std::memcpy(api.vector_get_data(vec), data.data() + from * 8, n * 8);
        return {};
      }
      return Fail(fmt::format("no DuckDB type for DateTime64({})", type.size));
    default:
      break;
  }
  // Every other kind with a fixed width is copied byte for byte; width 0 means no such layout.
  const size_t width = type.FixedWidth();
  if (width == 0) return Fail(fmt::format("no DuckDB column for type {}", type.ToString()));
  std::memcpy(api.vector_get_data(vec), data.data() + from * width, n * width);
  return {};
}

// duckdb_type of a list.
constexpr int kDuckList = 24;

// Not thread-safe; see Connection. Cancellation is checked between calls:
// DuckDB runs a statement to its end.
class DuckDbConnection final : public Connection {
 public:
  // store_ keeps the store, and with it the database handle, alive as long as this connection.
  DuckDbConnection(std::shared_ptr<DuckDbStore> store, const DuckDbApi* api, void* conn)
      : store_(std::move(store)), api_(api), conn_(conn) {}
  ~DuckDbConnection() override {
    // An open appender is cleared and destroyed before disconnecting, so an abandoned insert
    // stores nothing.
    endAppender();
    api_->disconnect(&conn_);
  }

  Status Ping(const Context& ctx) override {
    auto r = Query(ctx, "SELECT 1");
    if (!r) return std::unexpected(r.error());
    return {};
  }

  Result<QueryResult> Query(const Context& ctx, std::string_view sql) override {
    // Cancellation is checked only before the statement starts.
    if (auto err = ctx.Err()) return Fail(*err);
    const std::string text(sql);
    DuckDbApi::Result r{};
    if (api_->query(conn_, text.c_str(), &r) != 0) {
      // A failed query still fills the result with its message, which must be read before the
      // result is destroyed.
      Error e = EngineError("DuckDB", api_->result_error(&r));
      api_->destroy_result(&r);
      return Fail(std::move(e));
    }
    // DuckDB's per-value text leaves lists out: a query that answers lists
    // is asked again with them as DuckDB prints them (a query that cannot
    // be wrapped keeps its first answer).
    std::string lists;
    for (uint64_t c = 0; c < api_->column_count(&r); ++c) {
      if (api_->column_type(&r, c) != kDuckList) continue;
      const char* name = api_->column_name(&r, c);
      const std::string quoted = QuotedColumn(Dialect::kDuckDB, name != nullptr ? name : "");
      lists +=
          fmt::format("{}CAST({} AS VARCHAR) AS {}", lists.empty() ? "" : ", ", quoted, quoted);
    }
    if (!lists.empty()) {
      // Trailing semicolons are removed so the statement can stand as a subquery; the newline
      // before the closing parenthesis keeps a trailing line comment from hiding it.
      std::string body(TrimSpace(sql));
      while (!body.empty() && body.back() == ';') body.pop_back();
      DuckDbApi::Result again{};
      // "SELECT [1,2] AS l;" becomes SELECT * REPLACE (CAST("l" AS VARCHAR) AS "l") FROM (SELECT
      // [1,2] AS l followed by a newline and ).
      const std::string wrapped = fmt::format("SELECT * REPLACE ({}) FROM ({}\n)", lists, body);
      if (api_->query(conn_, wrapped.c_str(), &again) == 0) {
        api_->destroy_result(&r);
        // The second result replaces the first; when the wrapped query fails, the first one
        // stands.
        r = again;
      } else {
        api_->destroy_result(&again);
      }
    }
    QueryResult out;
    const uint64_t cols = api_->column_count(&r);
    out.rows = api_->row_count(&r);
    out.columns.resize(cols);
    for (uint64_t c = 0; c < cols; ++c) {
      const char* name = api_->column_name(&r, c);
      out.columns[c].name = name != nullptr ? name : "";
      out.columns[c].values.reserve(out.rows);
      for (uint64_t row = 0; row < out.rows; ++row) {
        if (api_->value_is_null(&r, c, row)) {
          // A null is reported as the text NULL.
          out.columns[c].values.emplace_back("NULL");
          continue;
        }
        char* v = api_->value_varchar(&r, c, row);
        out.columns[c].values.emplace_back(v != nullptr ? v : "");
        // value_varchar allocates each value, which is freed with DuckDB's own free.
        api_->free(v);
      }
    }
    api_->destroy_result(&r);
    return out;
  }

  Result<std::vector<ColumnSpec>> BeginInsert(const Context& ctx, std::string_view table,
                                              std::string_view columnList) override {
    // A connection runs one insert at a time.
    if (appender_ != nullptr) return Fail("an insert is in progress on this connection");
    std::string schema, name;
    if (!SplitQualified(table, schema, name)) {
      return Fail(fmt::format("insert into {}: not a DuckDB table name", table));
    }
    const std::vector<std::string> wanted = SplitColumnList(columnList);
    // A table's columns are looked up once per connection: a table the
    // program made does not change under it.
    const std::string key = fmt::format("{} {}", table, columnList);
    auto cached = specs_.find(key);
    if (cached == specs_.end()) {
      auto specs = describe(ctx, table, schema, name, wanted);
      if (!specs) return std::unexpected(specs.error());
      cached = specs_.emplace(key, std::move(*specs)).first;
    }
    if (api_->appender_create(conn_, schema.c_str(), name.c_str(), &appender_) != 0) {
      // The message is read from the appender before endAppender destroys it.
      Error e = EngineError(fmt::format("append to {}", table), api_->appender_error(appender_));
      endAppender();
      // The table may have gone: it is looked up again next time.
      specs_.erase(key);
      return Fail(std::move(e));
    }
    // Adding the wanted columns limits the appender to them, in the client's order, so the chunks
    // line up with the block's columns.
    for (const std::string& w : wanted) {
      if (api_->appender_add_column(appender_, w.c_str()) != 0) {
        Error e = EngineError(fmt::format("append to {}", table), api_->appender_error(appender_));
        endAppender();
        specs_.erase(key);
        return Fail(std::move(e));
      }
    }
    // The chunk's types are the appender's own, so no value is cast.
    types_.clear();
    // The logical types belong to this connection until endAppender destroys them.
    const uint64_t n = api_->appender_column_count(appender_);
    for (uint64_t i = 0; i < n; ++i) types_.push_back(api_->appender_column_type(appender_, i));
    table_ = std::string(table);
    failed_.reset();
    // The caller encodes its Native columns with these types, so their layout matches the chunk's
    // vectors.
    return cached->second;
  }

 private:
  // The ClickHouse types whose Native values match the table's columns.
  Result<std::vector<ColumnSpec>> describe(const Context& ctx, std::string_view table,
                                           const std::string& schema, const std::string& name,
                                           const std::vector<std::string>& wanted) {
    auto described = Query(
        ctx, fmt::format("SELECT column_name, data_type, is_nullable FROM "
                         "information_schema.columns WHERE table_schema = {} AND table_name = {}",
                         StringLiteral(Dialect::kDuckDB, schema),
                         StringLiteral(Dialect::kDuckDB, name)));
    if (!described) return std::unexpected(described.error());
    // No rows means the table is missing; it gets ClickHouse's code, as EngineError gives it.
    if (described->rows == 0 || described->columns.size() != 3) {
      return Fail(Error(fmt::format("Catalog Error: Table with name {} does not exist", table),
                        ErrorKind::kRejected, kUnknownTable));
    }
    std::vector<ColumnSpec> specs;
    for (const std::string& w : wanted) {
      const auto& names = described->columns[0].values;
      const auto at = std::find(names.begin(), names.end(), w);
      if (at == names.end()) {
        return Fail(Error(fmt::format("table {} has no column {}", table, w), ErrorKind::kRejected,
                          kNoSuchColumnInTable));
      }
      const size_t i = static_cast<size_t>(at - names.begin());
      const std::string& duck = described->columns[1].values[i];
      // A nullable column maps to Nullable, so the caller sends a null map that WriteColumn turns
      // into validity.
      std::string ch = ClickHouseTypeOfDuckDb(duck, described->columns[2].values[i] == "YES");
      if (ch.empty()) {
        return Fail(Error(fmt::format("column {} of {} has type {}, which the program cannot write",
                                      w, table, duck),
                          ErrorKind::kRejected));
      }
      specs.push_back({w, std::move(ch)});
    }
    return specs;
  }

 public:
  Status SendBlock(const Context&, const InsertBlock& block) override {
    if (appender_ == nullptr) return Fail("no insert in progress");
    // After one failure, every later block of the same insert fails with that first error, and
    // EndInsert then discards the rows.
    if (failed_) return Fail(*failed_);
    const size_t columns = block.Columns().size();
    if (columns != types_.size()) {
      failed_ = Error(fmt::format("{} columns for an appender of {}", columns, types_.size()));
      return Fail(*failed_);
    }
    // Rows are appended in chunks of at most vector_size rows: with 2048, 5000 rows go as 2048,
    // 2048 and 904.
    const size_t step = api_->vector_size();
    // One cursor per column carries string and element offsets across the chunks.
    std::vector<Cursor> cursors(columns);
    auto& writers = const_cast<InsertBlock&>(block);
    for (size_t from = 0; from < block.Rows(); from += step) {
      const size_t n = std::min(step, block.Rows() - from);
      void* chunk = api_->create_data_chunk(types_.data(), types_.size());
      if (chunk == nullptr) {
        failed_ = Error("create a DuckDB data chunk");
        return Fail(*failed_);
      }
      Status st;
      // Writing stops at the first column that fails.
      for (size_t c = 0; c < columns && st; ++c) {
        st = WriteColumn(*api_, writers.Column(c), from, n, api_->data_chunk_get_vector(chunk, c),
                         cursors[c]);
      }
      if (st) {
        api_->data_chunk_set_size(chunk, n);
        if (api_->append_data_chunk(appender_, chunk) != 0) {
          st = Fail(
              EngineError(fmt::format("append to {}", table_), api_->appender_error(appender_)));
        }
      }
      // The chunk is destroyed whether or not it was appended.
      api_->destroy_data_chunk(&chunk);
      if (!st) {
        failed_ = st.error();
        return st;
      }
    }
    return {};
  }

  // The appender's flush commits the insert's rows as one.
  Status EndInsert(const Context& ctx) override {
    if (appender_ == nullptr) return Fail("no insert in progress");
    // An earlier block's failure carries into the end; cancellation is checked only before the
    // flush.
    Status st = failed_ ? Status(std::unexpected(*failed_)) : Status();
    if (st) {
      if (auto err = ctx.Err()) st = Fail(*err);
    }
    if (st && api_->appender_flush(appender_) != 0) {
      st =
          Fail(EngineError(fmt::format("insert into {}", table_), api_->appender_error(appender_)));
    }
    // The appender is cleared and destroyed even after a failed flush, so the connection can start
    // the next insert.
    endAppender();
    return st;
  }

  // A connection is usable only between inserts.
  bool Usable() const override { return appender_ == nullptr; }

 private:
  void endAppender() {
    // The types are destroyed on every end, since BeginInsert makes them again for the next
    // insert.
    for (void*& t : types_) api_->destroy_logical_type(&t);
    types_.clear();
    if (appender_ == nullptr) return;
    // Destroying an appender flushes what it holds: rows of an insert that
    // failed or was abandoned are cleared first, so none of it is stored.
    (void)api_->appender_clear(appender_);
    (void)api_->appender_destroy(&appender_);
    appender_ = nullptr;
  }

  std::shared_ptr<DuckDbStore> store_;
  const DuckDbApi* api_;
  void* conn_;
  void* appender_ = nullptr;
  std::vector<void*> types_;
  std::string table_;
  std::optional<Error> failed_;
  // Filled by BeginInsert and dropped for a key whose appender cannot be made.
  std::map<std::string, std::vector<ColumnSpec>> specs_;  // by table and column list
};

}  // namespace

std::string DefaultDuckDbFile() {
  // Open rejects the empty result returned when there is no Documents folder.
  const fs::path documents = DocumentsDir();
  if (documents.empty()) return {};
  return PathToUtf8(documents / "torvi-client" / "telemetry.duckdb");
}

std::string DuckDbFileOf(std::string_view addr) {
  // The text after the prefix, trimmed, is the path; an address that is only the prefix gets the
  // default file, and a shorter one does not overrun.
  std::string_view path = addr.substr(std::min(addr.size(), kDuckDbPrefix.size()));
  path = TrimSpace(path);
  return path.empty() ? DefaultDuckDbFile() : std::string(path);
}

std::vector<std::string> DuckDbLibraryCandidates(const std::string& configured) {
  // A configured path is used alone, with no fallback to the search.
  if (!configured.empty()) return {configured};
  std::vector<std::string> out;
  auto add = [&](const fs::path& p) {
    // Normalising before comparing keeps two spellings of one path from being tried twice.
    const std::string s = PathToUtf8(p.lexically_normal());
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  };
  const fs::path exeDir = ExecutableDir();
  if (!exeDir.empty()) {
    add(exeDir / kLibraryName);
#ifndef _WIN32
    // A build folder inside the project, as scripts build it.
    add(exeDir / ".." / ".deps" / kInstalledLibrary);
    // Build folders one or two levels below the project both reach its .deps.
    add(exeDir / ".." / ".." / ".deps" / kInstalledLibrary);
#endif
  }
#if defined(TORVI_DEPS_DIR) && !defined(_WIN32)
  add(fs::path(TORVI_DEPS_DIR) / kInstalledLibrary);
#endif
  return out;
}

Result<std::shared_ptr<DuckDbStore>> DuckDbStore::Open(const std::string& file,
                                                       const std::string& library) {
  if (file.empty()) {
    return Fail("no DuckDB file after \"duckdb:\", and no Documents folder to keep one in");
  }
  auto api = LoadApi(library);
  if (!api) return Fail("load DuckDB", api.error());
  std::error_code ec;
  // The absolute, normalised path is what every message shows, and what DuckDB opens.
  const fs::path path = fs::absolute(PathFromUtf8(file), ec).lexically_normal();
  const std::string shown = PathToUtf8(path);
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    // Errors from create_directories are judged by the check afterwards, so a folder that already
    // exists passes.
    if (!fs::is_directory(path.parent_path())) {
      return Fail(fmt::format("open the DuckDB store {}: its folder cannot be made ({})", shown,
                              ec ? ec.message() : "not a folder"));
    }
  }
  if (fs::is_directory(path)) {
    return Fail(fmt::format("open the DuckDB store {}: a folder, not a file", shown));
  }
  void* config = nullptr;
  if ((*api)->create_config(&config) != 0) return Fail("open the DuckDB store: no configuration");
  // Two threads are plenty for a few hundred rows every few seconds, and
  // keep the store's share of the racer's machine small.
  (void)(*api)->set_config(config, "threads", "2");
  void* db = nullptr;
  char* error = nullptr;
  const auto state = (*api)->open_ext(shown.c_str(), &db, config, &error);
  (*api)->destroy_config(&config);
  if (state != 0) {
    std::string why(TrimSpace(error != nullptr ? error : "unknown error"));
    (*api)->free(error);
    if (why.find("Could not set lock") != std::string::npos ||
        why.find("Conflicting lock") != std::string::npos) {
      std::string pid;
      // A message holding "(PID 4242)" gives " PID 4242", which appears as "(PID 4242)" in the
      // returned message.
      if (const size_t at = why.find("(PID "); at != std::string::npos) {
        const size_t end = why.find(')', at);
        pid = " " + why.substr(at + 1, end == std::string::npos ? end : end - at - 1);
      }
      return Fail(fmt::format(
          "the DuckDB store {} is in use by another program{}: close that program (or its "
          "connection to the file, such as a DuckDB shell) or give another file",
          shown, pid.empty() ? "" : " (" + pid.substr(1) + ")"));
    }
    if (why.find("not a valid DuckDB database") != std::string::npos) {
      return Fail(fmt::format(
          "open the DuckDB store {}: the file is not a DuckDB database; give another file", shown));
    }
    return Fail(fmt::format("open the DuckDB store {}: {}", shown, why));
  }
  // The store is held in a shared_ptr because each connection keeps it alive through
  // shared_from_this.
  return std::shared_ptr<DuckDbStore>(new DuckDbStore(*api, db, shown));
}

DuckDbStore::DuckDbStore(const DuckDbApi* api, void* db, std::string file)
    : api_(api), db_(db), file_(std::move(file)) {}

// The database closes only after every connection has released the store.
DuckDbStore::~DuckDbStore() { api_->close(&db_); }

std::string DuckDbStore::Version() const {
  const char* v = api_->library_version();
  return v != nullptr ? v : "";
}

Result<TextRows> DuckDbStore::Query(std::string_view sql) {
  // Each call opens its own connection, dropped on return, so it does not disturb a connection
  // that is in the middle of an insert.
  auto conn = OpenDuckDbConnection(shared_from_this());
  if (!conn) return std::unexpected(conn.error());
  auto r = (*conn)->Query(Context::Background(), sql);
  if (!r) return std::unexpected(r.error());
  TextRows out;
  for (const ResultColumn& c : r->columns) out.names.push_back(c.name);
  out.rows.resize(r->rows);
  // The connection's results are stored column by column; here they are turned into rows.
  for (uint64_t row = 0; row < r->rows; ++row) {
    for (const ResultColumn& c : r->columns) out.rows[row].push_back(c.values[row]);
  }
  return out;
}

Result<std::unique_ptr<Connection>> OpenDuckDbConnection(std::shared_ptr<DuckDbStore> store) {
  void* conn = nullptr;
  // Each connection gets its own handle from the shared database.
  if (store->api_->connect(store->db_, &conn) != 0) {
    return Fail(fmt::format("connect to the DuckDB store {}", store->File()));
  }
  const DuckDbApi* api = store->api_;
  return std::unique_ptr<Connection>(new DuckDbConnection(std::move(store), api, conn));
}

}  // namespace torvi::clickhouse
