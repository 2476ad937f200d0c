/*
 * Runs the dashboard. Other threads call Send, which queues a message, or SendFrame, which keeps
 * only the newest frame and merges the counts; both wake the loop through waker_. The loop's
 * thread drains what was sent, applies it to model_, and redraws at most once per FrameInterval.
 * mu_ guards queue_, latestFrame_, sent_, takenCount_ and ended_, and taken_ lets WaitTaken block
 * until the loop has taken everything sent before the call. Run opens the terminal, runs loop,
 * then calls finish and Restore, returning the model only on success.
 */
#include "tui/program.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <sstream>

#include "tui/keys.hpp"
#include "tui/style.hpp"
#include "tui/terminal.hpp"

namespace torvi::tui {
namespace {

// Cursor home, every line overwritten and its end cleared, the rest of the
// screen cleared; lines cut to the terminal's size so nothing scrolls. Sent
// as one write, inside a synchronized update where the terminal offers it.
std::string composeFrame(const std::string& view, int width, int height) {
  // Nothing is cleared first: each line is overwritten in place and the leftovers are erased after
  // it.
  std::string out = "\x1b[?2026h\x1b[H";
  out.reserve(view.size() + 1024);
  std::istringstream lines(view);
  int row = 0;
  for (std::string line; std::getline(lines, line);) {
    // A height of 0 or less means no row limit.
    if (height > 0 && row >= height) break;
    // Lines are joined with CR LF and none follows the last, so the bottom row never scrolls the
    // screen.
    if (row++) out += "\r\n";
    if (width > 0 && Width(line) >= width) {
      // A full-width line leaves the cursor past the last column, where an
      // erase would wipe the last character.
      out += Truncate(line, width);
    } else {
      out += line;
      out += "\x1b[K";
    }
  }
  // Resets colours, clears below the last line and ends the synchronized update.
  out += "\x1b[0m\x1b[J\x1b[?2026l";
  return out;
}

}  // namespace

ProgramOptions WithAltScreen() {
  ProgramOptions o;
  o.AltScreen = true;
  return o;
}

Program::Program(Model model, ProgramOptions options)
    : model_(std::move(model)), options_(options) {
  // If creating the waker fails, waker_ stays empty and Run fails.
  if (auto w = Waker::Create(); w) waker_ = std::move(*w);
}

Program::~Program() { finish(); }

void Program::wake() const {
  if (waker_) waker_->Wake();
}

void Program::finish() {
  {
    std::lock_guard lock(mu_);
    // Later Send and SendFrame calls do nothing from here on, queued messages are dropped, and the
    // notify releases WaitTaken.
    ended_ = true;
    queue_.clear();
    latestFrame_.reset();
  }
  taken_.notify_all();
}

void Program::WaitTaken() {
  std::unique_lock lock(mu_);
  // Snapshots sent_, so the wait covers only messages sent before this call.
  const uint64_t mine = sent_;
  taken_.wait(lock, [&] { return ended_ || takenCount_ >= mine; });
}

void Program::Send(Msg msg) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    // When full, the oldest LogMsg is dropped. Without one, the message is queued anyway.
    if (queue_.size() >= kMaxQueued) {
      auto oldestLog = std::find_if(queue_.begin(), queue_.end(),
                                    [](const Msg& m) { return std::holds_alternative<LogMsg>(m); });
      if (oldestLog != queue_.end()) {
        queue_.erase(oldestLog);
        ++takenCount_;  // as good as taken: nobody waits for it any more
      }
    }
    queue_.push_back(std::move(msg));
    ++sent_;
  }
  wake();
}

void Program::SendFrame(TelemetryMsg msg) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    // Accumulates the replaced frames' counts so the model's frame rate still counts them.
    if (latestFrame_) msg.Count += latestFrame_->Count;
    latestFrame_ = std::move(msg);
  }
  wake();
}

void Program::apply(const Msg& msg) {
  // Any message marks the screen dirty; draw then skips identical output.
  dirty_ = true;
  // A QuitMsg never reaches the Model.
  if (std::holds_alternative<QuitMsg>(msg)) {
    quit_ = true;
    return;
  }
  auto [next, cmd] = std::move(model_).Update(msg);
  model_ = std::move(next);
  if (cmd == Cmd::kQuit) quit_ = true;
}

Status Program::draw(Terminal& term) {
  dirty_ = false;
  std::string frame = composeFrame(model_.View(), termWidth_, termHeight_);
  // Unchanged output is not written again.
  if (frame == lastFrame_) return {};
  lastFrame_ = std::move(frame);
  return term.Write(lastFrame_);
}

Result<Model> Program::Run() {
  if (!waker_) {
    finish();
    return Fail("failed to start the dashboard: no wake pipe");
  }
  // The colour profile is set before the first View renders.
  if (options_.DetectColors) SetColorProfile(DetectColorProfile());
  auto term = Terminal::Open(options_.InputFd, options_.OutputFd, options_.AltScreen);
  if (!term) {
    finish();
    return Fail("failed to start the dashboard", term.error());
  }

  Status st;
  try {
    if (auto size = (*term)->Size(); size) {
      termWidth_ = size->Width;
      termHeight_ = size->Height;
      // The real size is applied before Init and the first draw, so the first screen uses it.
      apply(WindowSizeMsg{size->Width, size->Height});
    }
    if (model_.Init() == Cmd::kQuit) quit_ = true;
    st = loop(**term);
  } catch (const std::exception& e) {
    st = Fail(fmt::format("dashboard loop failed: {}", e.what()));
  } catch (...) {
    st = Fail("dashboard loop failed");
  }

  // Runs even after an exception, so senders stop and waiters are released before the terminal is
  // restored.
  finish();
  (*term)->Restore();
  if (!st) return Fail(st.error());
  return std::move(model_);
}

Status Program::loop(Terminal& term) {
  using Clock = std::chrono::steady_clock;
  KeyDecoder keys;
  bool inputOpen = true;
  Clock::time_point nextDraw = Clock::now();
  std::deque<Msg> batch;

  while (!quit_) {
    const auto now = Clock::now();
    // Draws are throttled to FrameInterval; nextDraw starts at now, so the first draw is
    // immediate.
    if (dirty_ && now >= nextDraw) {
      if (auto st = draw(term); !st) return st;
      nextDraw = now + options_.FrameInterval;
    }

    // Sleep until input, a sent message, a resize, a pending redraw or the
    // Escape time-out.
    std::optional<std::chrono::milliseconds> timeout;
    auto until = [&](Clock::time_point t) {
      // ceil keeps the wait from ending before the deadline, and the wait is clamped at zero. With
      // neither a redraw nor an Escape pending, timeout stays empty.
      const auto ms = std::max(std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()),
                               std::chrono::milliseconds(0));
      timeout = timeout ? std::min(*timeout, ms) : ms;
    };
    if (dirty_) until(nextDraw);
    if (auto d = keys.Deadline()) until(*d);

    auto events = term.Wait(*waker_, timeout, inputOpen);
    if (!events) return Fail(events.error());
    if (events->Resized) {
      if (auto size = term.Size(); size) {
        termWidth_ = size->Width;
        termHeight_ = size->Height;
        // Forces a full write after a resize, even if the composed text is unchanged.
        lastFrame_.clear();
        apply(WindowSizeMsg{size->Width, size->Height});
      }
    }
    if (!events->Input.empty()) {
      // Stops at the first quit key; any keys after it are not applied.
      for (std::string& k : keys.Feed(events->Input, Clock::now())) {
        apply(KeyMsg{std::move(k)});
        if (quit_) return {};
      }
    }
    if (events->InputClosed) inputOpen = false;  // no more keys; sent messages still arrive
    // Settles a lone Escape once its time-out has passed since the last byte.
    for (std::string& k : keys.Expire(Clock::now())) {
      apply(KeyMsg{std::move(k)});
      if (quit_) return {};
    }

    std::optional<TelemetryMsg> frame;
    {
      std::lock_guard lock(mu_);
      // Takes the whole queue under the lock and applies it outside, so Send never waits on a
      // model update.
      batch.swap(queue_);
      frame.swap(latestFrame_);
      // Counted as taken when taken, before being applied, which is what WaitTaken waits on.
      takenCount_ += batch.size();
    }
    if (!batch.empty()) taken_.notify_all();
    for (Msg& m : batch) {
      apply(m);
      if (quit_) break;
    }
    batch.clear();
    // The frame is applied after the queued messages, so the newest telemetry is what stays shown.
    if (frame && !quit_) apply(std::move(*frame));
  }
  return {};
}

}  // namespace torvi::tui
