#pragma once
// s3rver, an S3-compatible server, as a real peer for signed PUTs and
// multipart uploads. scripts/setup installs it (pinned, integrity-checked)
// under third_party/s3rver. Each peer runs its own process on an ephemeral
// loopback port with its own data folder and one bucket; it is ended by its
// process id when the peer goes. s3rver checks the form of the signing
// headers and the request date (15 minutes at most from now), not the
// signature itself.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "tests/support/temp_dir.h"

namespace vlim::test {

class S3rverPeer {
 public:
  // Starts the server with `bucket` configured; throws std::runtime_error
  // when it cannot (not installed, or no listening line within 30 s).
  explicit S3rverPeer(std::string bucket = "bucket");
  ~S3rverPeer();
  S3rverPeer(const S3rverPeer&) = delete;
  S3rverPeer& operator=(const S3rverPeer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  [[nodiscard]] std::string host() const;
  [[nodiscard]] const std::string& bucket() const { return bucket_; }

 private:
  TempDir data_;
  std::string bucket_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace vlim::test
