#pragma once
// Re-running the current test binary in a child process, for behaviour that is
// fixed once per process (environment read at start, one-time installation).

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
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

}  // namespace vlim::test
