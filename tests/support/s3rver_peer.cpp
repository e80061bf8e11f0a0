/*
 * Runs s3rver under node as a child process and learns its port from what the child prints. The
 * constructor spawns the child with its standard output on a pipe, and read_port() reads that pipe
 * up to the listening line. The destructor ends and reaps the child through pid_. No destructor
 * runs after a throwing constructor, so the failure paths there clean up themselves.
 */
#include "tests/support/s3rver_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace vlim::test {

namespace {

constexpr std::string_view kListening = "S3rver listening on 127.0.0.1:";

// Reads the child's output until its listening line; the port, or 0.
std::uint16_t read_port(int fd, std::chrono::seconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::string seen;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{fd, POLLIN, 0};
    // A time-out or an interrupted poll goes back to the deadline check above, which alone decides
    // when to give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return 0;
    seen.append(buf, static_cast<std::size_t>(n));
    const auto at = seen.find(kListening);
    if (at == std::string::npos) continue;
    // A read can stop in the middle of the line, so the port is parsed only once its newline is
    // there: "4568" cut after "45" would give port 45.
    const auto end = seen.find('\n', at);
    if (end == std::string::npos) continue;
    return static_cast<std::uint16_t>(std::stoi(seen.substr(at + kListening.size())));
  }
}

}  // namespace

S3rverPeer::S3rverPeer(std::string bucket) : bucket_(std::move(bucket)) {
  const std::string script = VLIM_S3RVER_DIR "/node_modules/s3rver/bin/s3rver.js";
  if (!std::filesystem::exists(script)) {
    throw std::runtime_error("s3rver is not installed (run scripts/setup): " + script);
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // argv below points into the strings of args, so args must be complete before the pointers are
  // taken. Port "0" lets the system choose, hence the read-back.
  const std::string data = data_.path().string();
  std::vector<std::string> args = {"node",      script, "-d", data,       "-a",
                                   "127.0.0.1", "-p",   "0",  "--silent", "--configure-bucket",
                                   bucket_};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    pid_ = -1;
    throw std::runtime_error("could not start node");
  }
  // The parent's write end is closed by now, so a child that dies early ends the read at once
  // instead of after 30 seconds.
  port_ = read_port(out[0], std::chrono::seconds(30));
  ::close(out[0]);
  if (port_ == 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("s3rver did not start");
  }
}

S3rverPeer::~S3rverPeer() {
  // kill() with -1 would signal every process it may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

std::string S3rverPeer::host() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

}  // namespace vlim::test
