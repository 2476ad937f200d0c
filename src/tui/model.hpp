// The cockpit dashboard's state, the messages that change it, and the screen
// drawn from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "irsdk/session_info.hpp"
#include "telemetry/frame.hpp"
#include "telemetry/lap_timing.hpp"

namespace torvi::tui {

using Clock = std::chrono::steady_clock;
// The frame-rate window's clock; tests pass a fake one.
using NowFunc = Clock::time_point (*)();

// The newest frame.
struct TelemetryMsg {
  telemetry::FramePtr Frame;
  int Count = 1;                     // frames this one stands for (the newer replaced the older)
  telemetry::LapTimingPtr Timing{};  // with this frame counted; none keeps the shown one
};

// Empty texts leave the model's texts as they are; Connected and Link always
// apply.
struct StatusMsg {
  std::string ClickHouseInfo;
  std::string NATSInfo;
  std::string MetricsAddr;
  bool Connected = false;
  // A badge in place of the link indicator (e.g. "REPLAY FINISHED"); empty:
  // the indicator follows Connected.
  std::string Link;
};

// Replaces the session facts as they are, without placeholders. Carries the
// session record's fields, so either converts into the other by slicing.
struct MetadataMsg : irsdk::SessionMetadata {
  static MetadataMsg From(const irsdk::SessionMetadata& m) { return MetadataMsg{m}; }
  irsdk::SessionMetadata ToMetadata() const { return *this; }
};

// One activity-log line.
struct LogMsg {
  std::string Line;
};

// A key press by its textual name ("q", "esc", "ctrl+c", "alt+q", "up" ...).
struct KeyMsg {
  std::string Name;
  friend bool operator==(const KeyMsg&, const KeyMsg&) = default;
};

// The terminal's size in columns and rows.
struct WindowSizeMsg {
  int Width = 0;
  int Height = 0;
};

// Ends the program loop (what the quit command does).
struct QuitMsg {};

using Msg =
    std::variant<TelemetryMsg, StatusMsg, MetadataMsg, LogMsg, KeyMsg, WindowSizeMsg, QuitMsg>;

// What Update asks the program loop to do next.
enum class Cmd { kNone, kQuit };

inline constexpr size_t kMaxLogLines = 30;

// A value: Update works on a copy and returns it. Not thread-safe; owned by
// the program loop's thread once the program runs.
class Model {
 public:
  // Empty track, car, car number and driver become placeholders. The log is
  // kept whole until the first LogMsg.
  static Model NewModel(std::string sourceName, std::string clickhouseInfo, std::string natsInfo,
                        std::string metricsAddr, irsdk::SessionMetadata metadata,
                        std::vector<std::string> logs, NowFunc now = &Clock::now);

  Cmd Init() const { return Cmd::kNone; }
  // The changed copy and the command; the rvalue form reuses this model.
  std::pair<Model, Cmd> Update(const Msg& msg) const&;
  std::pair<Model, Cmd> Update(const Msg& msg) &&;
  // The whole screen with colour codes; depends on the width, not the height.
  std::string View() const;
  // The smallest terminal the compact layout fits; below it the screen is a
  // one-line notice to enlarge the window.
  static constexpr int kMinWidth = 40;
  static constexpr int kMinHeight = 12;

  const telemetry::FramePtr& frame() const { return frame_; }
  const telemetry::LapTimingPtr& timing() const { return timing_; }
  const irsdk::SessionMetadata& metadata() const { return metadata_; }
  const std::string& sourceName() const { return sourceName_; }
  const std::string& clickhouseInfo() const { return clickhouseInfo_; }
  const std::string& natsInfo() const { return natsInfo_; }
  const std::string& metricsAddr() const { return metricsAddr_; }
  bool connected() const { return connected_; }
  const std::string& link() const { return link_; }
  const std::vector<std::string>& logs() const { return logs_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int fpsCounter() const { return fpsCounter_; }
  double fps() const { return fps_; }

 private:
  Model() = default;
  Cmd apply(const Msg& msg);
  // The full cockpit (wide and tall terminals) and the compact one.
  std::string fullView() const;
  std::string compactView() const;

  telemetry::FramePtr frame_;
  telemetry::LapTimingPtr timing_;
  irsdk::SessionMetadata metadata_;
  std::string sourceName_;
  std::string clickhouseInfo_;
  std::string natsInfo_;
  std::string metricsAddr_;
  bool connected_ = true;
  std::string link_;
  std::vector<std::string> logs_;
  int width_ = 130;
  int height_ = 36;
  int fpsCounter_ = 0;
  double fps_ = 0;
  Clock::time_point lastFPS_{};
  NowFunc now_ = &Clock::now;
};

}  // namespace torvi::tui
