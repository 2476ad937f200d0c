// Test support for the NATS sink: a throw-away nats-server on a free
// loopback port, a plain nats.c reader of what a stream holds, frames and a
// log capture.
#pragma once

#include <fmt/format.h>
#include <nats/nats.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.hpp"
#include "nats/client.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/frame.hpp"
#include "telemetry/output.hpp"

namespace torvi::nats::testing {

inline std::string ServerConfig(const std::string& name) {
  return std::string(TORVI_SOURCE_DIR) + "/tests/nats/servers/" + name;
}

// Runs scripts/nats-server.sh with the arguments (and environment settings
// such as "A=b "); its output.
inline std::string RunServerScript(const std::string& args, const std::string& env = "") {
  const std::string command =
      env + std::string(TORVI_SOURCE_DIR) + "/scripts/nats-server.sh " + args + " 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
    ::pclose(pipe);
  }
  return out;
}

// A nats-server with JetStream (unless `jetstream` is false), stopped and
// removed with its store when the object goes. Halt and Restart keep the
// port and the store.
class TestServer {
 public:
  explicit TestServer(std::string config = "", bool jetstream = true)
      : config_(std::move(config)), jetstream_(jetstream) {
    Restart();
  }
  ~TestServer() { RunServerScript("stop '" + Dir() + "'"); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // The script's output when the server did not start, else empty.
  const std::string& StartError() const { return startError_; }
  int Port() const { return port_; }
  std::string URL() const { return "nats://127.0.0.1:" + std::to_string(port_); }

  void Halt() { RunServerScript("halt '" + Dir() + "'"); }
  // The server's process id (to freeze it with SIGSTOP), or 0.
  int Pid() const {
    std::ifstream in(Dir() + "/server.pid");
    int pid = 0;
    in >> pid;
    return pid;
  }
  bool Restart() {
    const std::string out = RunServerScript(
        "start '" + Dir() + "' '" + config_ + "' " + (port_ > 0 ? std::to_string(port_) : ""),
        fmt::format("NATS_OWNER_PID={} {}", ::getpid(), jetstream_ ? "" : "NATS_JETSTREAM=off "));
    const size_t at = out.find("PORT=");
    if (at == std::string::npos) {
      startError_ = out.empty() ? "no output" : out;
      return false;
    }
    port_ = std::stoi(out.substr(at + 5));
    startError_.clear();
    return true;
  }

 private:
  std::string Dir() const { return dir_.File("server"); }

  torvi::testing::TempDir dir_;
  std::string config_;
  bool jetstream_;
  int port_ = 0;
  std::string startError_;
};

struct StoredMessage {
  std::string subject;
  std::string data;
  std::string id;  // the message identifier header, when it has one
};

struct StreamSummary {
  std::vector<std::string> subjects;
  jsStorageType storage = js_FileStorage;
  int32_t maxMsgSize = 0;
  uint64_t msgs = 0;
};

// A plain nats.c client that prepares and reads streams. Not thread-safe.
class StreamReader {
 public:
  explicit StreamReader(const std::string& url) {
    if (natsConnection_ConnectTo(&nc_, url.c_str()) == NATS_OK) {
      natsConnection_JetStream(&js_, nc_, nullptr);
    }
  }
  ~StreamReader() {
    jsCtx_Destroy(js_);
    natsConnection_Destroy(nc_);
  }
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  bool Ok() const { return js_ != nullptr; }

  std::optional<StreamSummary> Info(const std::string& stream) {
    jsStreamInfo* si = nullptr;
    if (js_GetStreamInfo(&si, js_, stream.c_str(), nullptr, nullptr) != NATS_OK || !si) {
      return std::nullopt;
    }
    StreamSummary out;
    for (int i = 0; i < si->Config->SubjectsLen; ++i)
      out.subjects.push_back(si->Config->Subjects[i]);
    out.storage = si->Config->Storage;
    out.maxMsgSize = si->Config->MaxMsgSize;
    out.msgs = si->State.Msgs;
    jsStreamInfo_Destroy(si);
    return out;
  }

  // The message with the sequence number (from 1).
  std::optional<StoredMessage> MessageAt(const std::string& stream, uint64_t seq) {
    natsMsg* msg = nullptr;
    if (js_GetMsg(&msg, js_, stream.c_str(), seq, nullptr, nullptr) != NATS_OK) return std::nullopt;
    StoredMessage out{natsMsg_GetSubject(msg),
                      std::string(natsMsg_GetData(msg), natsMsg_GetDataLength(msg)), ""};
    const char* id = nullptr;
    if (natsMsgHeader_Get(msg, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr) out.id = id;
    natsMsg_Destroy(msg);
    return out;
  }

  // Every message the stream holds, in order.
  std::vector<StoredMessage> Messages(const std::string& stream) {
    std::vector<StoredMessage> out;
    auto info = Info(stream);
    for (uint64_t seq = 1; info && seq <= info->msgs; ++seq) {
      if (auto m = MessageAt(stream, seq)) out.push_back(std::move(*m));
    }
    return out;
  }

  // Stores a message as any publisher could, acknowledged by the stream.
  bool Publish(const std::string& subject, const std::string& data) {
    jsPubAck* ack = nullptr;
    const natsStatus s = js_Publish(&ack, js_, subject.c_str(), data.data(),
                                    static_cast<int>(data.size()), nullptr, nullptr);
    jsPubAck_Destroy(ack);
    return s == NATS_OK;
  }

  bool DeleteStream(const std::string& name) {
    return js_DeleteStream(js_, name.c_str(), nullptr, nullptr) == NATS_OK;
  }
  bool PurgeStream(const std::string& name) {
    return js_PurgeStream(js_, name.c_str(), nullptr, nullptr) == NATS_OK;
  }
  // A stream holding at most maxBytes, refusing what does not fit
  // (discard-new).
  bool AddFullingStream(const std::string& name, const std::vector<std::string>& subjects,
                        int64_t maxBytes) {
    std::vector<const char*> ptrs;
    for (const auto& s : subjects) ptrs.push_back(s.c_str());
    jsStreamConfig sc;
    jsStreamConfig_Init(&sc);
    sc.Name = name.c_str();
    sc.Subjects = ptrs.data();
    sc.SubjectsLen = static_cast<int>(ptrs.size());
    sc.Storage = js_MemoryStorage;
    sc.MaxBytes = maxBytes;
    sc.Discard = js_DiscardNew;
    sc.Duplicates = 120'000'000'000LL;
    return js_AddStream(nullptr, js_, &sc, nullptr, nullptr) == NATS_OK;
  }

  bool AddMemoryStream(const std::string& name, const std::vector<std::string>& subjects) {
    std::vector<const char*> ptrs;
    for (const auto& s : subjects) ptrs.push_back(s.c_str());
    jsStreamConfig sc;
    jsStreamConfig_Init(&sc);
    sc.Name = name.c_str();
    sc.Subjects = ptrs.data();
    sc.SubjectsLen = static_cast<int>(ptrs.size());
    sc.Storage = js_MemoryStorage;
    return js_AddStream(nullptr, js_, &sc, nullptr, nullptr) == NATS_OK;
  }

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
};

// Counts what the sink reports to its metrics hook. Thread-safe.
class CountingHook final : public MetricsHook {
 public:
  void RecordNatsPublished(int64_t frames, int64_t) override { published += frames; }
  void RecordNatsFailed(int64_t frames) override { failed += frames; }
  void RecordNatsUnconfirmed(int64_t frames) override { unconfirmed += frames; }
  void RecordNatsDropped(int64_t frames) override { dropped += frames; }
  void RecordNatsSpooled(int64_t frames) override { spooled += frames; }
  std::atomic<int64_t> published{0}, failed{0}, unconfirmed{0}, dropped{0}, spooled{0};
};

// Collects the lines a Logger writes.
class LogCapture {
 public:
  LogCapture()
      : logger_([this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        }) {}

  Logger& Log() { return logger_; }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines containing the text.
  std::vector<std::string> Matching(const std::string& text) const {
    std::vector<std::string> out;
    for (auto& line : Lines()) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // Lines containing the text, without the date and time before them and
  // the line break after.
  std::vector<std::string> Said(const std::string& text) const {
    std::vector<std::string> out;
    for (std::string line : Matching(text)) {
      // "2026/12/18 00:56:26 " when the logger wrote it.
      if (line.size() > 20 && line[4] == '/' && line[19] == ' ') line.erase(0, 20);
      while (!line.empty() && line.back() == '\n') line.pop_back();
      out.push_back(std::move(line));
    }
    return out;
  }
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (Matching(text).empty()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  std::string All() const {
    std::string out;
    for (auto& line : Lines()) out += line;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  Logger logger_;
};

// A client of the server with the settings, logging to the capture.
inline Result<std::unique_ptr<Client>> OpenOn(const TestServer& server, LogCapture& log,
                                              Config cfg = {}) {
  cfg.URL = server.URL();
  return Client::NewClient(std::move(cfg), log.Log());
}

// A small frame told apart by its tick; `padding` bytes of driver name make
// it as large as a test needs.
inline telemetry::FramePtr MakeFrame(int tick, size_t padding = 0, size_t rawVars = 0) {
  auto f = std::make_shared<telemetry::Frame>();
  f->SessionTick = tick;
  f->SessionTime = tick;  // same JSON length for ticks of the same width
  f->Lap = 3;
  f->Speed = 41.5f;
  f->DriverName = "Driver " + std::string(padding, 'x');
  for (size_t i = 0; i < rawVars; ++i)
    f->RawVars["Var" + std::to_string(i)] = static_cast<double>(i);
  return f;
}

// A session to push frames with; without an identifier, frames go to the
// subject as configured.
inline telemetry::SessionPtr Session(std::string id = "") {
  return std::make_shared<const telemetry::Session>(
      telemetry::Session{.id = std::move(id), .table = {}});
}

// Waits until the predicate holds or the time-out passes.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace torvi::nats::testing
