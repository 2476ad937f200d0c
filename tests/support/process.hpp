// Runs a built program with its output captured in files, for end-to-end
// tests: wait for a line, send a signal, collect the exit status.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace torvi::testing {

class Process {
 public:
  // argv[0] is the program's path; env replaces the whole environment, but
  // for ThreadSanitizer's options: a sanitized build's children need its
  // suppressions (the libraries loaded at run time) as much as the test.
  Process(std::vector<std::string> argv, std::vector<std::string> env, std::string cwd)
      : outPath_(dir_.File("stdout")), errPath_(dir_.File("stderr")) {
    for (const char* name : {"TSAN_OPTIONS"}) {
      const char* value = std::getenv(name);
      const std::string prefix = std::string(name) + "=";
      const bool given = std::any_of(env.begin(), env.end(),
                                     [&](const std::string& e) { return e.starts_with(prefix); });
      if (value != nullptr && !given) env.push_back(prefix + value);
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      std::vector<char*> args, envs;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      for (auto& e : env) envs.push_back(e.data());
      envs.push_back(nullptr);
      ::execve(args[0], args.data(), envs.data());
      ::_exit(127);
    }
  }
  ~Process() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }

  std::string Stdout() const { return Slurp(outPath_); }
  std::string Stderr() const { return Slurp(errPath_); }

  // True once standard error holds the text.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (Stderr().find(text) != std::string::npos) return true;
      if (Exited()) return Stderr().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void Signal(int signo) { ::kill(pid_, signo); }
  pid_t Pid() const { return pid_; }

  // The exit status, or -signal when killed, or nothing after the time-out
  // (the process is then killed).
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!Exited()) {
      if (std::chrono::steady_clock::now() >= until) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        status_ = -SIGKILL;
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }

 private:
  bool Exited() {
    if (status_) return true;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      return true;
    }
    return false;
  }
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  TempDir dir_;
  std::string outPath_;
  std::string errPath_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// How often what occurs in text (a process's output, say).
inline size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace torvi::testing
