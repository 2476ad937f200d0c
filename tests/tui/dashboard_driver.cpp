// Runs the dashboard in the calling terminal the way the program's run loop
// does: a feeder thread sends frames at 60 per second and log lines, a signal
// thread turns SIGINT or SIGTERM into the quit message. Writes its pid to the
// file named by its first argument; prints "dashboard ended" after the run.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include "tui/dashboard_fixture.hpp"
#include "tui/program.hpp"

using namespace torvi;

int main(int argc, char** argv) {
  if (argc > 1) std::ofstream(argv[1]) << ::getpid() << "\n";
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  tui::Program program(tui::testing::FullModel(130, 3), tui::WithAltScreen());
  std::atomic<bool> done{false};

  std::thread signals([&] {
    int sig = 0;
    sigwait(&stop, &sig);
    program.Quit();
  });
  std::thread feeder([&] {
    int n = 0;
    auto next = std::chrono::steady_clock::now();
    while (!done) {
      auto f = std::make_shared<telemetry::Frame>(*tui::testing::FullFrame());
      f->LapDistPct = static_cast<float>(n % 600) / 600.0f;
      f->RPM = 5000.0f + static_cast<float>(n % 300) * 10.0f;
      program.SendFrame(tui::TelemetryMsg{f});
      if (++n % 120 == 0) program.Send(tui::LogMsg{"feeder: frame " + std::to_string(n)});
      next += std::chrono::microseconds(16667);
      std::this_thread::sleep_until(next);
    }
  });

  auto result = program.Run();
  done = true;
  feeder.join();
  // The signal thread still waits: end it the way a late signal would.
  ::kill(::getpid(), SIGTERM);
  signals.join();
  if (!result) {
    std::fprintf(stderr, "dashboard failed: %s\n", result.error().Message().c_str());
    return 1;
  }
  std::printf("dashboard ended\n");
  return 0;
}
