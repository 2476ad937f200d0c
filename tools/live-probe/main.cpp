// live-probe: attaches to the simulator's shared memory like torvi-client
// and prints one line per frame, for checking the live reader on a real
// platform (Windows, or wine) against the simulator or sim-emulator.
//
//   live-probe [-frames N] [-wait SECONDS]
//
// Prints "frame <tick> track=<name>" per frame and "error: <text>" per
// failed read; ends after N frames, after "simulator disconnected" (status
// 0), or when no simulator appeared within the wait (status 1).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "irsdk/windows_reader.hpp"

int main(int argc, char** argv) {
  long frames = -1;
  double waitSeconds = 30;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-frames" && i + 1 < argc) {
      frames = std::atol(argv[++i]);
    } else if (a == "-wait" && i + 1 < argc) {
      waitSeconds = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "Usage: live-probe [-frames N] [-wait SECONDS]\n");
      return 2;
    }
  }
  using Clock = std::chrono::steady_clock;
  torvi::irsdk::WindowsReader reader(torvi::irsdk::NewPlatformSharedMemory());
  auto ctx = torvi::Context::Background();
  const auto giveUp = Clock::now() + std::chrono::duration<double>(waitSeconds);
  bool attached = false;
  long seen = 0;
  std::string lastError;
  while (frames < 0 || seen < frames) {
    auto frame = reader.ReadFrame(ctx);
    if (!frame) {
      const std::string text = frame.error().Message();
      if (text != lastError) std::printf("error: %s\n", text.c_str());
      lastError = text;
      std::fflush(stdout);
      if (attached && text == "simulator disconnected") return 0;
      if (!attached && Clock::now() > giveUp) return 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (!*frame) continue;
    attached = true;
    lastError.clear();
    ++seen;
    std::printf("frame %d track=%s\n", (*frame)->SessionTick, (*frame)->TrackName.c_str());
    std::fflush(stdout);
  }
  (void)reader.Close();
  return 0;
}
