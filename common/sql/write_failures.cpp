#include "common/sql/write_failures.h"

#include <utility>

namespace vlim::common::sql {

bool WriteFailures::failed(std::uint64_t count) {
  std::lock_guard lock(mutex_);
  count_ += count;
  return !failing_.exchange(true, std::memory_order_acq_rel);
}

std::optional<std::uint64_t> WriteFailures::stored() {
  // Every write that works passes here: most find no stretch going on.
  if (!failing()) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (!failing_.exchange(false, std::memory_order_acq_rel)) return std::nullopt;
  return std::exchange(count_, 0);
}

}  // namespace vlim::common::sql
