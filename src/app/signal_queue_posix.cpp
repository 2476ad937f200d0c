#include <semaphore.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <thread>

#include "app/signal_queue.hpp"

namespace torvi::app {

void QueueSignalFromHandler(int code);

namespace {

// sem_post is async-signal-safe: a handler may wake the waiter with it.
sem_t gWake;
const bool gWakeReady = sem_init(&gWake, 0, 0) == 0;

extern "C" void OnSignal(int signo) {
  QueueSignalFromHandler(signo == SIGINT ? SignalQueue::kInterrupt : SignalQueue::kTerminate);
}

}  // namespace

void WakeSignalWaiters() {
  if (gWakeReady) sem_post(&gWake);
}

void SleepUntilWoken(std::chrono::nanoseconds timeout) {
  if (!gWakeReady) {
    std::this_thread::sleep_for(
        std::min<std::chrono::nanoseconds>(timeout, std::chrono::milliseconds(5)));
    return;
  }
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  const auto ns = until.tv_nsec + timeout.count() % 1000000000;
  until.tv_sec += static_cast<time_t>(timeout.count() / 1000000000 + ns / 1000000000);
  until.tv_nsec = static_cast<long>(ns % 1000000000);
  while (sem_clockwait(&gWake, CLOCK_MONOTONIC, &until) != 0 && errno == EINTR) {
  }
}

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
  // Nor a file-size limit (ulimit -f, systemd's LimitFSIZE): the write
  // fails instead, as on a full disk, and the spool says so and goes on.
  std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace torvi::app
