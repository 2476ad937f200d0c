#include <csignal>

#include "app/signal_queue.hpp"

namespace torvi::app {

void QueueSignalFromHandler(int code);

namespace {

extern "C" void OnSignal(int signo) {
  QueueSignalFromHandler(signo == SIGINT ? SignalQueue::kInterrupt : SignalQueue::kTerminate);
}

}  // namespace

void InstallPlatformSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  // A peer closing a socket must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace torvi::app
