// The modern ClickHouse engine embedded as libchdb, loaded at run time for
// tests (never linked into the program).
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <string>

namespace torvi::clickhouse::testing {

// The library's C interface, declared here from its documented layout.
struct ChdbResult {
  char* buf;
  size_t len;
  void* vec;
  double elapsed;
  uint64_t rowsRead;
  uint64_t bytesRead;
  char* error;
};
using ConnectFn = void** (*)(int, char**);
using QueryFn = ChdbResult* (*)(void*, const char*, const char*);
using FreeFn = void (*)(ChdbResult*);
using CloseFn = void (*)(void**);

// One embedded engine for the whole binary: it cannot be started twice in a
// process. Not thread-safe; used by the test thread only.
class Engine {
 public:
  static Engine& Get() {
    static Engine engine;
    return engine;
  }
  bool ok() const { return conn_ != nullptr; }
  const std::string& why() const { return why_; }

  // Runs sql and returns its TabSeparated output, or "ERROR: ...".
  std::string Query(const std::string& sql) {
    ChdbResult* r = query_(*conn_, sql.c_str(), "TabSeparated");
    std::string out;
    if (r == nullptr) return "ERROR: no result";
    if (r->error != nullptr) {
      out = std::string("ERROR: ") + r->error;
    } else if (r->buf != nullptr) {
      out.assign(r->buf, r->len);
    }
    free_(r);
    return out;
  }

 private:
  Engine() {
    const std::string path = std::string(TORVI_SOURCE_DIR) +
                             "/.deps/chdb/node_modules/@chdb/lib-linux-x64-gnu/libchdb.so";
    lib_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib_ == nullptr) {
      why_ = std::string("cannot load ") + path + " (run scripts/install-deps.sh): " + dlerror();
      return;
    }
    auto connect = reinterpret_cast<ConnectFn>(dlsym(lib_, "connect_chdb"));
    query_ = reinterpret_cast<QueryFn>(dlsym(lib_, "query_conn"));
    free_ = reinterpret_cast<FreeFn>(dlsym(lib_, "free_result_v2"));
    if (connect == nullptr || query_ == nullptr || free_ == nullptr) {
      why_ = "libchdb lacks the expected functions";
      return;
    }
    char arg0[] = "clickhouse";
    char* argv[] = {arg0};
    conn_ = connect(1, argv);
    if (conn_ == nullptr) why_ = "connect_chdb failed";
  }

  void* lib_ = nullptr;
  void** conn_ = nullptr;
  QueryFn query_ = nullptr;
  FreeFn free_ = nullptr;
  std::string why_;
};

}  // namespace torvi::clickhouse::testing
