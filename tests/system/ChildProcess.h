// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A recorder child process (hibarune_system_recorder) as the tests drive it: started with its stdout
// on a pipe and its stderr in a file, read line by line with a deadline, and ended by a signal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

extern char** environ;

namespace hibarune::test {

inline long long MonotonicNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

class TRecorderChild {
 public:
  TRecorderChild(const std::string& outputPath, const std::string& stderrPath) : stderrPath_(stderrPath) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string program = HIBARUNE_RECORDER_CHILD;
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(outputPath.c_str()), nullptr};
    const int result = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
    if (result != 0) {
      ::close(out_);
      throw std::runtime_error("cannot start " + program);
    }
  }
  ~TRecorderChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }
  TRecorderChild(const TRecorderChild&) = delete;
  TRecorderChild& operator=(const TRecorderChild&) = delete;

  pid_t Pid() const { return pid_; }

  // The next line the child printed, without its line end; nullopt at the deadline or at its end. The
  // child writes more lines while it records than the pipe holds in about 15 s; read them or end it
  // before then.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit) {
    const long long deadline = MonotonicNanoseconds() + limit.count() * 1'000'000LL;
    for (;;) {
      const std::size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      // Past the deadline, what is already in the pipe is still read.
      const long long left = deadline - MonotonicNanoseconds();
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, left > 0 ? static_cast<int>(left / 1'000'000 + 1) : 0) <= 0) {
        if (left <= 0) return std::nullopt;
        continue;
      }
      char buffer[256];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Waits for "recording <ns>" and returns <ns>; nullopt if the recording did not start in time.
  std::optional<long long> WaitForRecording(std::chrono::milliseconds limit) {
    while (std::optional<std::string> line = ReadLine(limit)) {
      if (line->rfind("recording ", 0) == 0) return std::stoll(line->substr(10));
    }
    return std::nullopt;
  }

  void Signal(int signal) const { ::kill(pid_, signal); }

  // Waits for the child's end and returns its wait status.
  int Wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

  // Waits up to the limit; the wait status, or nullopt while it still runs.
  std::optional<int> WaitFor(std::chrono::milliseconds limit) {
    const long long deadline = MonotonicNanoseconds() + limit.count() * 1'000'000LL;
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        return status;
      }
      if (MonotonicNanoseconds() > deadline) return std::nullopt;
      ::usleep(10'000);
    }
  }

  std::string Stderr() const {
    std::ifstream in(stderrPath_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
  std::string stderrPath_;
};

}  // namespace hibarune::test
