#include <windows.h>

#include <chrono>
#include <thread>

#include "app/signal_queue.hpp"

namespace torvi::app {

void QueueSignalFromHandler(int code);

namespace {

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

void InstallPlatformSignalHandlers() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

}  // namespace torvi::app
