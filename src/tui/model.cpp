/*
 * Builds and changes the dashboard Model. NewModel fills placeholders and passes every shown text
 * through shownLine or shownMetadata, so each text is terminal-safe and bounded before View
 * measures it. It also starts the first frame-rate window. Update works on a copy, or on this
 * model itself for an rvalue, and calls apply, which visits the message variant. Only a quit key
 * yields Cmd::kQuit; a QuitMsg changes nothing here.
 */
#include "tui/model.hpp"

#include <type_traits>

#include "base/terminal_text.hpp"

namespace torvi::tui {

namespace {

// Log lines and status lines are longer than names, but not unbounded.
constexpr size_t kShownLineChars = 400;

std::string shownLine(std::string_view line) {
  return TerminalSafe(line, {.maxChars = kShownLineChars});
}

// Every text the view shows comes from a recording, a server or a path:
// made terminal-safe and short once here, before any layout measures it.
irsdk::SessionMetadata shownMetadata(irsdk::SessionMetadata m) {
  // Fields not in this list pass through unchanged.
  for (std::string* field :
       {&m.TrackDisplayName, &m.TrackCity, &m.TrackCountry, &m.TrackLength, &m.CarScreenName,
        &m.CarNumber, &m.DriverUserName, &m.DriverTeamName, &m.DriverLicString}) {
    *field = ShownText(*field);
  }
  return m;
}

}  // namespace

Model Model::NewModel(std::string sourceName, std::string clickhouseInfo, std::string natsInfo,
                      std::string metricsAddr, irsdk::SessionMetadata metadata,
                      std::vector<std::string> logs, NowFunc now) {
  // Only empty fields are filled. This runs before shownMetadata, so the placeholders go through
  // the same cleaning.
  auto placeholder = [](std::string& field, const char* text) {
    if (field.empty()) field = text;
  };
  placeholder(metadata.TrackDisplayName, "Connecting to Session...");
  placeholder(metadata.CarScreenName, "iRacing Sim Car");
  placeholder(metadata.CarNumber, "#0");
  placeholder(metadata.DriverUserName, "Driver");

  Model m;
  m.metadata_ = shownMetadata(std::move(metadata));
  m.sourceName_ = shownLine(sourceName);
  m.clickhouseInfo_ = shownLine(clickhouseInfo);
  m.natsInfo_ = shownLine(natsInfo);
  m.metricsAddr_ = shownLine(metricsAddr);
  for (std::string& line : logs) line = shownLine(line);
  m.logs_ = std::move(logs);
  m.now_ = now;
  // Taken from the injected clock, so the first rate covers the time since construction and tests
  // can control it.
  m.lastFPS_ = now();
  return m;
}

std::pair<Model, Cmd> Model::Update(const Msg& msg) const& {
  // Leaves this model untouched; the rvalue form below skips the copy.
  Model next = *this;
  Cmd cmd = next.apply(msg);
  return {std::move(next), cmd};
}

std::pair<Model, Cmd> Model::Update(const Msg& msg) && {
  Cmd cmd = apply(msg);
  return {std::move(*this), cmd};
}

Cmd Model::apply(const Msg& msg) {
  return std::visit(
      [this](const auto& m) -> Cmd {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, TelemetryMsg>) {
          frame_ = m.Frame;
          // A null timing keeps the one already shown.
          if (m.Timing) timing_ = m.Timing;
          // Count can exceed 1 when merged frames arrive, so the rate counts every frame, not
          // every message.
          fpsCounter_ += m.Count;
          // The rate is recomputed at most once a second. For example, 180 frames over 1.5 s gives
          // 120.
          if (now_() - lastFPS_ >= std::chrono::seconds(1)) {
            // Measured again so the time spent above does not skew the rate.
            const auto elapsed = now_() - lastFPS_;
            fps_ = fpsCounter_ / std::chrono::duration<double>(elapsed).count();
            fpsCounter_ = 0;
            lastFPS_ = now_();
          }
        } else if constexpr (std::is_same_v<T, WindowSizeMsg>) {
          width_ = m.Width;
          height_ = m.Height;
        } else if constexpr (std::is_same_v<T, StatusMsg>) {
          // Empty texts keep the old ones, but Connected and Link always replace theirs.
          if (!m.ClickHouseInfo.empty()) clickhouseInfo_ = shownLine(m.ClickHouseInfo);
          if (!m.NATSInfo.empty()) natsInfo_ = shownLine(m.NATSInfo);
          if (!m.MetricsAddr.empty()) metricsAddr_ = shownLine(m.MetricsAddr);
          connected_ = m.Connected;
          link_ = m.Link;
        } else if constexpr (std::is_same_v<T, LogMsg>) {
          logs_.push_back(shownLine(m.Line));
          // Drops the oldest lines so that at most kMaxLogLines remain. The log from NewModel is
          // not trimmed until the first LogMsg.
          if (logs_.size() > kMaxLogLines) {
            logs_.erase(logs_.begin(), logs_.end() - kMaxLogLines);
          }
        } else if constexpr (std::is_same_v<T, MetadataMsg>) {
          // Replaces the facts as they are: no placeholders here.
          metadata_ = shownMetadata(m.ToMetadata());
        } else if constexpr (std::is_same_v<T, KeyMsg>) {
          if (m.Name == "q" || m.Name == "esc" || m.Name == "ctrl+c") return Cmd::kQuit;
        }
        return Cmd::kNone;
      },
      msg);
}

}  // namespace torvi::tui
