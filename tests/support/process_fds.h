#pragma once
// The descriptors of this process, from /proc/self/fd, for tests that check
// what a component leaves open. TCP sockets carry their ports (from
// /proc/self/net/tcp and tcp6), so a test can tell the sockets of one server
// from, say, the process-wide HTTP connection cache.

#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#include <sanitizer/common_interface_defs.h>
#define VLIM_TEST_SANITIZER_SYMBOLIZER 1
#endif
#endif

namespace vlim::test {

// A sanitizer starts its symbolizer, a child process talking over a pair of
// pipes, the first time it names a frame, which a suppressed report can do
// at any moment. A test that compares descriptors calls this before taking
// its baseline, so the symbolizer's pipes are part of it.
inline void start_sanitizer_symbolizer() {
#ifdef VLIM_TEST_SANITIZER_SYMBOLIZER
  char frame[128];
  __sanitizer_symbolize_pc(__builtin_return_address(0), "%p %F %L", frame, sizeof frame);
#endif
}

struct TcpPorts {
  std::uint16_t local = 0;
  std::uint16_t remote = 0;
  bool listening = false;
};

struct OpenFd {
  int fd = -1;
  std::string target;  // what the link names: a path, "socket:[inode]", ...
  std::optional<TcpPorts> tcp;
};

namespace detail {

// The port of an address of /proc/net/tcp ("0100007F:1F90").
inline std::uint16_t proc_port(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1), nullptr, 16));
}

// TCP sockets by inode.
inline std::map<std::string, TcpPorts> tcp_sockets() {
  std::map<std::string, TcpPorts> out;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::array<std::string, 10> f;
      for (auto& field : f) fields >> field;
      if (f[9].empty()) continue;
      // Fields: slot, local, remote, state, queues, timer, retransmits, uid,
      // time-out, inode.
      out[f[9]] = TcpPorts{proc_port(f[1]), proc_port(f[2]), f[3] == "0A"};
    }
  }
  return out;
}

}  // namespace detail

inline std::vector<OpenFd> open_fds() {
  const auto tcp = detail::tcp_sockets();
  std::vector<OpenFd> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    OpenFd fd;
    fd.fd = std::stoi(entry.path().filename().string());
    std::array<char, 256> buf{};
    const ssize_t n = ::readlink(entry.path().c_str(), buf.data(), buf.size() - 1);
    if (n <= 0) continue;  // the iterator's own descriptor, closed by now
    fd.target.assign(buf.data(), static_cast<std::size_t>(n));
    if (fd.target.starts_with("socket:[") && fd.target.ends_with("]")) {
      const auto inode = fd.target.substr(8, fd.target.size() - 9);
      if (auto it = tcp.find(inode); it != tcp.end()) fd.tcp = it->second;
    }
    out.push_back(std::move(fd));
  }
  return out;
}

// One line per descriptor, for a failure message.
inline std::string describe(const std::vector<OpenFd>& fds) {
  std::string out;
  for (const auto& f : fds) {
    out += std::to_string(f.fd) + " -> " + f.target;
    if (f.tcp) {
      out += " (tcp " + std::to_string(f.tcp->local) + " -> " + std::to_string(f.tcp->remote) +
             (f.tcp->listening ? ", listening" : "") + ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace vlim::test
