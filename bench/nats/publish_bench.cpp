// Publish throughput on loopback against a throw-away nats-server: the sink
// (queue, worker, JSON encoding, acknowledged publishes) in single mode and
// with batches of 60, against a plain nats.c loop calling js_Publish on the
// same payloads, encoded beforehand. Prints the median of three runs of each.
#include <fmt/format.h>
#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "nats/client.hpp"
#include "nats/nats_test_support.hpp"
#include "telemetry/frame_json.hpp"

namespace torvi::nats::bench {
namespace {

using Clock = std::chrono::steady_clock;
using telemetry::FramePtr;
// Each batch size runs sink and reference alternately three times, and the median is taken over
// these runs.
constexpr int kRuns = 3;

// The tick moves the timestamp in 16 ms steps and also changes SessionTime and LapDist, so
// consecutive payloads differ.
FramePtr RealisticFrame(int tick) {
  auto f = std::make_shared<telemetry::Frame>();
  f->Timestamp =
      telemetry::TimePoint(std::chrono::seconds(1714568400) + std::chrono::milliseconds(tick * 16));
  f->SessionTick = tick;
  f->SessionTime = tick / 60.0;
  f->SessionTimeRemain = 3600 - tick / 60.0;
  f->SessionUniqueID = 3;
  f->SubSessionID = 71234567;
  f->SessionState = 4;
  f->SessionFlags = 0x00040004;
  f->Lap = 5;
  f->LapDist = 1234.567f + tick;
  f->LapDistPct = 0.4321f;
  f->Speed = 61.25f;
  f->RPM = 7342.5f;
  f->Gear = 4;
  f->Throttle = 0.87f;
  f->Brake = 0.01f;
  f->SteeringWheelAngle = -0.123f;
  f->FuelLevel = 41.2f;
  f->FuelLevelPct = 0.55f;
  f->LatAccel = 12.3f;
  f->LongAccel = -3.4f;
  f->VertAccel = 9.81f;
  f->Yaw = 1.2f;
  f->Pitch = 0.01f;
  f->Roll = -0.02f;
  f->TrackTemp = 31.5f;
  f->AirTemp = 22.1f;
  f->CarIdxTrackSurface.assign(64, 3);
  f->DriverName = "Alex Driver";
  f->CarNumber = "42";
  f->CarName = "Dallara P217";
  f->TrackName = "Spa-Francorchamps";
  f->TrackCity = "Stavelot";
  f->TrackCountry = "Belgium";
  f->TrackLength = "7.00 km";
  f->ComputeDerived();
  return f;
}

// Taken by value so that the caller's vector is not reordered; with three runs it returns the
// middle value.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The elapsed time of one run and its count of acknowledged messages.
struct Run {
  double seconds = 0;
  size_t messages = 0;
};

// The sink: push every frame, then Close (which waits for the last
// acknowledgement).
Run SinkRun(const std::string& url, const std::vector<FramePtr>& frames, int64_t batch, int n) {
  // The stream and subject names carry the batch size and run index, so every run gets its own
  // stream; batch 60, run 2 uses SINK_60_2 and sink60.2.
  Config cfg;
  cfg.URL = url;
  cfg.Stream = fmt::format("SINK_{}_{}", batch, n);
  cfg.Subject = fmt::format("sink{}.{}", batch, n);
  cfg.BatchSize = batch;
  cfg.FlushInterval = std::chrono::hours(1);  // full batches only, as in the reference
  // The buffer is sized to the number of frames to be pushed in this run.
  cfg.BufferSize = static_cast<int64_t>(frames.size());
  auto client = Client::NewClient(cfg);
  if (!client) {
    fmt::print(stderr, "sink: {}\n", client.error().Message());
    std::exit(1);
  }
  // The expected message count is frames rounded up to whole batches: 120000 / 60 = 2000, and
  // 20000 / 1 = 20000.
  const int64_t want = (static_cast<int64_t>(frames.size()) + batch - 1) / batch;
  // Timing starts before Start, so starting the worker is included, but creating the client is
  // not.
  const auto start = Clock::now();
  const telemetry::SessionPtr session = testing::Session();
  (*client)->Start();
  for (const auto& f : frames) (*client)->Push(f, session);
  // Until the last acknowledgement; draining the connection is not publishing.
  const auto giveUp = start + std::chrono::minutes(2);
  // Polls every millisecond until the published count reaches want, giving up after two minutes so
  // a stalled run cannot hang the benchmark.
  while ((*client)->Stats().msgsPublished < want && Clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  (void)(*client)->Close();
  // The count is read after Close, so it can include messages acknowledged after the timer
  // stopped.
  return {seconds, static_cast<size_t>((*client)->Stats().msgsPublished)};
}

// The reference: the same payloads through js_Publish, one acknowledged
// message after the other.
Run PlainRun(const std::string& url, const std::vector<std::string>& payloads, int64_t batch,
             int n) {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK ||
      natsConnection_JetStream(&js, nc, nullptr) != NATS_OK) {
    fmt::print(stderr, "plain: cannot connect\n");
    std::exit(1);
  }
  const std::string stream = fmt::format("PLAIN_{}_{}", batch, n);
  const std::string subject = fmt::format("plain{}.{}", batch, n);
  const char* subjects[] = {subject.c_str()};
  jsStreamConfig sc;
  jsStreamConfig_Init(&sc);
  sc.Name = stream.c_str();
  sc.Subjects = subjects;
  sc.SubjectsLen = 1;
  // The result of stream creation is not checked; a failure shows up as publishes that do not
  // return NATS_OK.
  js_AddStream(nullptr, js, &sc, nullptr, nullptr);
  size_t ok = 0;
  const auto start = Clock::now();
  // Each js_Publish waits for its acknowledgement before the next one, and only NATS_OK results
  // are counted.
  for (const auto& p : payloads) {
    if (js_Publish(nullptr, js, subject.c_str(), p.data(), static_cast<int>(p.size()), nullptr,
                   nullptr) == NATS_OK) {
      ++ok;
    }
  }
  // Only the publish loop is timed; connecting and stream creation are excluded.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return {seconds, ok};
}

void Compare(const std::string& url, int64_t batch, size_t frameCount) {
  std::vector<FramePtr> frames;
  for (size_t i = 0; i < frameCount; ++i) frames.push_back(RealisticFrame(static_cast<int>(i)));
  std::vector<std::string> payloads;
  // With batch 1 each frame becomes one payload. Otherwise frames are grouped into slices of
  // batch, and the last slice holds min(batch, remaining) frames; 120000 frames in batches of 60
  // give 2000 full payloads.
  if (batch == 1) {
    for (const auto& f : frames) payloads.push_back(telemetry::MarshalFrame(*f).value());
  } else {
    for (size_t i = 0; i < frames.size(); i += batch) {
      const size_t n = std::min<size_t>(batch, frames.size() - i);
      payloads.push_back(telemetry::MarshalFrames(std::span(frames).subspan(i, n)).value());
    }
  }
  std::vector<double> sinkRates, plainRates;
  size_t sinkMsgs = 0;
  for (int run = 0; run < kRuns; ++run) {
    const Run s = SinkRun(url, frames, batch, run);
    const Run p = PlainRun(url, payloads, batch, run);
    sinkMsgs = s.messages;
    // A run with missing acknowledgements is reported, but its rate still enters the median.
    if (s.messages != payloads.size() || p.messages != payloads.size()) {
      fmt::print(stderr, "batch {}: {} / {} of {} messages acknowledged\n", batch, s.messages,
                 p.messages, payloads.size());
    }
    sinkRates.push_back(s.messages / s.seconds);
    plainRates.push_back(p.messages / p.seconds);
  }
  const double sink = Median(sinkRates), plain = Median(plainRates);
  // This converts message rates to frame rates, for example 120000 / 2000 = 60 frames per message.
  const double framesPerMsg = static_cast<double>(frames.size()) / payloads.size();
  fmt::print(
      "batch {:>2}: {} frames, {} messages of {} bytes on average\n"
      "  sink       {:>9.0f} msg/s {:>9.0f} frames/s\n"
      "  js_Publish {:>9.0f} msg/s {:>9.0f} frames/s\n"
      "  sink / js_Publish = {:.1f}%\n",
      batch, frames.size(), sinkMsgs, payloads.front().size(), sink, sink * framesPerMsg, plain,
      plain * framesPerMsg, 100 * sink / plain);
}

}  // namespace
}  // namespace torvi::nats::bench

// A single server serves both comparisons; each run's stream has its own name, so no run sees
// another run's messages.
int main() {
  torvi::nats::testing::TestServer server;
  if (!server.StartError().empty()) {
    fmt::print(stderr, "nats-server: {}\n", server.StartError());
    return 1;
  }
  // Single-frame messages use 20000 frames, while batches of 60 use 120000 frames, which gives
  // 2000 messages.
  torvi::nats::bench::Compare(server.URL(), 1, 20000);
  torvi::nats::bench::Compare(server.URL(), 60, 120000);
  return 0;
}
