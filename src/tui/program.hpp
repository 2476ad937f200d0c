// The dashboard's event loop: one thread owns the model, feeds it key,
// window-size and sent messages, and redraws the terminal from its view.
//
//   tui::Program program(tui::Model::NewModel(...), tui::WithAltScreen());
//   std::thread reader([&] { ... program.SendFrame(tui::TelemetryMsg{frame}); ... });
//   std::thread signals([&] { wait for a signal; program.Quit(); });
//   auto result = program.Run();  // until q, Esc, Ctrl+C or Quit
//
// Ctrl+C arrives as a key while the dashboard runs (raw mode), not as SIGINT.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.hpp"
#include "tui/model.hpp"

namespace torvi::tui {

class Terminal;
class Waker;

struct ProgramOptions {
  bool AltScreen = false;
  int InputFd = 0;
  int OutputFd = 1;
  // Run sets the colour profile from the environment (DetectColorProfile).
  bool DetectColors = true;
  // Redraws closer together than this are merged into one.
  std::chrono::nanoseconds FrameInterval = std::chrono::microseconds(8333);
};

// The options with the terminal's alternate screen.
ProgramOptions WithAltScreen();

// Thread-safe: Send and Quit may be called from any thread; Run is called
// once, on the thread that then owns the model and the terminal.
class Program {
 public:
  explicit Program(Model model, ProgramOptions options = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Shows the dashboard on the calling thread until a quit key or a QuitMsg,
  // then gives the terminal back (also when Update or View throws) and returns
  // the last model, or the error that ended the run.
  Result<Model> Run();

  // Hands msg to the loop, in the order sent, without waiting: a slow
  // terminal never sets the sender's pace. At most kMaxQueued messages wait;
  // past that the oldest activity-log line is dropped (other messages are
  // few and always kept). Once the run has ended (or failed to start) the
  // message is dropped.
  void Send(Msg msg);
  // Hands over the newest frame without waiting. Only the newest waiting
  // frame is kept: the loop draws the latest one and counts the frames it
  // replaced, so the frame rate shown is the senders' rate.
  void SendFrame(TelemetryMsg msg);
  void Quit() { Send(QuitMsg{}); }
  // Waits until the loop has taken every message sent so far, or the run
  // has ended (tests synchronise on it; senders never need to).
  void WaitTaken();

  static constexpr size_t kMaxQueued = 1024;

 private:
  Status loop(Terminal& term);
  void apply(const Msg& msg);
  Status draw(Terminal& term);
  void wake() const;
  void finish();

  Model model_;  // loop thread only
  const ProgramOptions options_;
  std::unique_ptr<Waker> waker_;  // null when it could not be made

  std::mutex mu_;
  std::condition_variable taken_;
  std::deque<Msg> queue_;                    // guarded by mu_
  uint64_t sent_ = 0;                        // guarded by mu_: messages queued so far
  uint64_t takenCount_ = 0;                  // guarded by mu_: messages the loop has taken
  std::optional<TelemetryMsg> latestFrame_;  // guarded by mu_
  bool ended_ = false;                       // guarded by mu_

  // Loop thread only.
  bool quit_ = false;
  bool dirty_ = true;
  int termWidth_ = 0;
  int termHeight_ = 0;
  std::string lastFrame_;
};

}  // namespace torvi::tui
