#include "engine/src/vmsp/request/request_builder.h"

namespace vlim {

void RequestBuilder::add_cancel_req(std::uint64_t cancel_id) {
  if (cancel_id == 0) return;
  std::lock_guard lock(mutex_);
  cancelled_.insert(cancel_id);
}

bool RequestBuilder::take_cancel_req(std::uint64_t cancel_id) {
  if (cancel_id == 0) return false;
  std::lock_guard lock(mutex_);
  return cancelled_.erase(cancel_id) > 0;
}

}  // namespace vlim
