#include <windows.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

#include "app/signal_queue.hpp"

namespace torvi::app {

void QueueSignalFromHandler(int code);

namespace {

// Console control handlers run on a thread of their own: a semaphore wakes
// the waiter.
HANDLE WakeHandle() {
  static HANDLE wake = CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr);
  return wake;
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      QueueSignalFromHandler(SignalQueue::kInterrupt);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      QueueSignalFromHandler(SignalQueue::kTerminate);
      // Windows ends the process when the handler returns; give the run
      // loop time to shut down in order first.
      std::this_thread::sleep_for(std::chrono::seconds(5));
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void WakeSignalWaiters() {
  if (HANDLE wake = WakeHandle(); wake != nullptr) ReleaseSemaphore(wake, 1, nullptr);
}

void SleepUntilWoken(std::chrono::nanoseconds timeout) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count() + 1;
  if (HANDLE wake = WakeHandle(); wake != nullptr) {
    WaitForSingleObject(wake, static_cast<DWORD>(std::min<long long>(ms, 0x7fffffff)));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void InstallPlatformSignalHandlers() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

}  // namespace torvi::app
