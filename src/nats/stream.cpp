#include "nats/stream.hpp"

#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>

#include "nats/detail/nats_error.hpp"

namespace torvi::nats {
namespace {

using namespace std::chrono_literals;

constexpr auto kStreamSetupDeadline = 5s;
constexpr auto kDuplicateWindow = 2min;

struct StreamInfoDeleter {
  void operator()(jsStreamInfo* si) const { jsStreamInfo_Destroy(si); }
};
using StreamInfoPtr = std::unique_ptr<jsStreamInfo, StreamInfoDeleter>;

}  // namespace

std::vector<std::string> StreamSubjects(const Config& cfg) {
  // The placeholder's whole token becomes "*": a session identifier is one
  // token, so the stream captures every session's subject.
  std::string base = cfg.Subject;
  if (base.find(kSessionPlaceholder) != std::string::npos) {
    std::string wild;
    size_t start = 0;
    while (start <= base.size()) {
      size_t end = base.find('.', start);
      if (end == std::string::npos) end = base.size();
      const std::string_view token = std::string_view(base).substr(start, end - start);
      if (!wild.empty()) wild += '.';
      wild += token.find(kSessionPlaceholder) != std::string_view::npos ? "*" : std::string(token);
      start = end + 1;
    }
    base = wild;
  }
  const bool wildEnd = base.ends_with(".>") || base.ends_with("*");
  std::vector<std::string> subjects{base, wildEnd ? base : base + ".>", cfg.Stream + ".>"};
  // The server refuses a subject listed twice.
  std::vector<std::string> unique;
  for (auto& s : subjects) {
    if (std::find(unique.begin(), unique.end(), s) == unique.end()) unique.push_back(std::move(s));
  }
  return unique;
}

Status SetUpStream(jsCtx* js, const Config& cfg) {
  StreamCheck check = CheckStream(js, cfg);
  if (check.Usable()) return {};
  return Fail(std::move(check.error));
}

StreamCheck CheckStream(jsCtx* js, const Config& cfg, std::chrono::steady_clock::time_point until) {
  const auto deadline = std::min(until, std::chrono::steady_clock::now() + kStreamSetupDeadline);
  jsOptions opts;
  auto withRemaining = [&]() -> jsOptions* {
    jsOptions_Init(&opts);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    opts.Wait = std::max<int64_t>(1, left.count());
    return &opts;
  };

  jsStreamInfo* rawInfo = nullptr;
  jsErrCode code{};
  natsStatus s = js_GetStreamInfo(&rawInfo, js, cfg.Stream.c_str(), withRemaining(), &code);
  StreamInfoPtr info(rawInfo);
  if (s == NATS_OK && info) return {.state = StreamCheck::State::kFound, .error = {}};  // as it is
  // The server said there is none, or has no JetStream to answer at all.
  const bool missing = code == JSStreamNotFoundErr || s == NATS_NO_RESPONDERS;

  const std::vector<std::string> subjects = StreamSubjects(cfg);
  std::vector<const char*> subjectPtrs;
  for (const auto& subject : subjects) subjectPtrs.push_back(subject.c_str());

  jsStreamConfig sc;
  jsStreamConfig_Init(&sc);
  sc.Name = cfg.Stream.c_str();
  sc.Description = "Torvi iRacing Telemetry Stream";
  sc.Subjects = subjectPtrs.data();
  sc.SubjectsLen = static_cast<int>(subjectPtrs.size());
  sc.Retention = js_LimitsPolicy;
  sc.Discard = js_DiscardOld;
  sc.Storage = js_FileStorage;
  sc.Replicas = cfg.Replicas;
  // Messages sent again after a lost acknowledgement are recognised by
  // their identifier for this long.
  sc.Duplicates = std::chrono::duration_cast<std::chrono::nanoseconds>(kDuplicateWindow).count();
  // The field is 32 bits wide; a larger limit is capped rather than wrapped.
  // The server counts the identifier header against it too.
  sc.MaxMsgSize =
      static_cast<int32_t>(std::min<int64_t>(cfg.MaxPayloadBytes + kHeaderAllowance, INT32_MAX));

  s = js_AddStream(nullptr, js, &sc, withRemaining(), &code);
  if (s == NATS_OK) return {.state = StreamCheck::State::kCreated, .error = {}};
  sc.Storage = js_MemoryStorage;
  s = js_AddStream(nullptr, js, &sc, withRemaining(), &code);
  if (s == NATS_OK) return {.state = StreamCheck::State::kCreated, .error = {}};
  return {.state = missing ? StreamCheck::State::kMissing : StreamCheck::State::kUnknown,
          .error = detail::LibraryError(s)};
}

}  // namespace torvi::nats
