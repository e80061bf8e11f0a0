#pragma once
// Re-running the current test binary in a child process, for behaviour that is
// fixed once per process (environment read at start, one-time installation),
// or to end a process in the middle of its work.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace vlim::test {

inline std::string self_exe() {
  std::array<char, 4096> path{};
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0) throw std::runtime_error("readlink /proc/self/exe failed");
  return std::string(path.data(), static_cast<std::size_t>(n));
}

struct ChildResult {
  int exit_code = -1;
  std::string out;  // the child's standard output
};

// Runs this test binary with only `gtest_filter` selected, `env` lines
// ("NAME=value", or "NAME" alone to unset NAME) applied on top of ours.
inline ChildResult run_self(const std::string& gtest_filter, const std::vector<std::string>& env) {
  std::string cmd = "env";
  for (const auto& e : env) {
    if (e.find('=') == std::string::npos) {
      cmd += " -u '" + e + "'";
    } else {
      cmd += " '" + e + "'";
    }
  }
  cmd += " '" + self_exe() + "' --gtest_filter='" + gtest_filter + "' 2>/dev/null";
  ChildResult result;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) result.out.append(buf.data(), n);
  const int status = ::pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// This test binary started with only `gtest_filter` selected and the `env`
// lines ("NAME=value") added, left running: its standard output is `out`.
struct RunningChild {
  pid_t pid = -1;
  int out = -1;

  RunningChild() = default;
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;
  ~RunningChild() { kill_and_reap(); }

  // Waits (up to `limit`) until the child has written `marker`; false when
  // it ended or the time ran out first.
  bool wait_for_output(const std::string& marker, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string seen;
    std::array<char, 512> buf{};
    while (seen.find(marker) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::read(out, buf.data(), buf.size());
      if (n <= 0) return false;
      seen.append(buf.data(), static_cast<std::size_t>(n));
    }
    return true;
  }

  // Ends the child at once (SIGKILL: nothing of it runs any more) and
  // collects it.
  void kill_and_reap() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
      pid = -1;
    }
    if (out >= 0) {
      ::close(out);
      out = -1;
    }
  }
};

inline void start_self(RunningChild& child, const std::string& gtest_filter,
                       const std::vector<std::string>& env) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const std::string exe = self_exe();
  const std::string filter = "--gtest_filter=" + gtest_filter;
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    char* const argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(filter.c_str()),
                          nullptr};
    ::execv(exe.c_str(), argv);
    ::_exit(127);
  }
  ::close(fds[1]);
  child.pid = pid;
  child.out = fds[0];
}

}  // namespace vlim::test
