#pragma once
// A store's failed writes, told when they start and when the store writes
// again: a full disk fails every write, and a record for each would flood the
// developer log (and the host's listener) for as long as it lasts. The store
// writes the records; this keeps the count between them. Safe to share
// between threads.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

namespace vlim::common::sql {

class WriteFailures {
 public:
  // A write failed, and `count` writes (or rows) with it. True when it starts
  // a stretch of failures: the caller reports it.
  bool failed(std::uint64_t count = 1);
  // A write worked. When it ends a stretch of failures, the number of writes
  // the stretch counted: the caller reports it.
  std::optional<std::uint64_t> stored();
  // The store closes: a stretch of failures going on ends with it, and its
  // number is given as by stored(), for the caller to report.
  std::optional<std::uint64_t> closed() { return stored(); }
  // Whether a stretch of failures is going on.
  [[nodiscard]] bool failing() const noexcept { return failing_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> failing_{false};
  std::uint64_t count_ = 0;  // under mutex_
};

}  // namespace vlim::common::sql
