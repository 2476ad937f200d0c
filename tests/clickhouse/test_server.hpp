// Starts a throw-away clickhouse-server through scripts/clickhouse-server.sh
// on free loopback ports, for the tests of one binary; or, with
// scripts/clickhouse-cluster.sh, a two-shard cluster whose first node the
// port accessors name.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace torvi::clickhouse::testing {

class TestServer {
 public:
  // Starts the server; on failure, ok() is false and log() says why.
  explicit TestServer(std::string script = "clickhouse-server.sh") : script_(std::move(script)) {
    char tmpl[] = "/tmp/torvi-ch-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (dir == nullptr) return;
    dir_ = dir;
    ok_ = Run("start");
  }
  ~TestServer() { Run("stop"); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  bool ok() const { return ok_; }
  const std::string& log() const { return log_; }
  // Stops and starts the server again on the same ports.
  bool Restart() { return ok_ = Run("restart"); }

  int native() const { return Port("NATIVE"); }
  int http() const { return Port("HTTP"); }
  int nativeTls() const { return Port("NATIVE_TLS"); }
  int https() const { return Port("HTTPS"); }
  std::string ca() const { return Get("CA"); }
  // A line the start script printed ("NATIVE2" for "NATIVE2=..."), or "".
  std::string Get(const std::string& key) const {
    auto it = env_.find(key);
    return it == env_.end() ? "" : it->second;
  }
  std::string Address(int port) const { return "127.0.0.1:" + std::to_string(port); }
  // The server's process id (to freeze it with SIGSTOP), or 0.
  int Pid() const {
    FILE* f = std::fopen((dir_ + "/server.pid").c_str(), "r");
    if (f == nullptr) return 0;
    int pid = 0;
    if (std::fscanf(f, "%d", &pid) != 1) pid = 0;
    std::fclose(f);
    return pid;
  }

 private:
  bool Run(const char* cmd) {
    if (dir_.empty()) return false;
    const std::string line = std::string(TORVI_SOURCE_DIR) + "/scripts/" + script_ + " " + cmd +
                             " " + dir_ + " " + std::to_string(getpid()) + " 2>&1";
    FILE* p = popen(line.c_str(), "r");
    if (p == nullptr) return false;
    char buf[512];
    log_.clear();
    while (fgets(buf, sizeof(buf), p) != nullptr) {
      std::string l(buf);
      log_ += l;
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      const auto eq = l.find('=');
      if (eq != std::string::npos) env_[l.substr(0, eq)] = l.substr(eq + 1);
    }
    return pclose(p) == 0;
  }
  int Port(const std::string& key) const { return std::atoi(Get(key).c_str()); }

  std::string script_;
  std::string dir_;
  std::string log_;
  std::map<std::string, std::string> env_;
  bool ok_ = false;
};

}  // namespace torvi::clickhouse::testing
