#include "engine/src/store/resend_store.h"

#include "engine/src/store/kv_slot.h"

namespace vlim {

asio::awaitable<Result<void>> ResendStore::try_open(const std::filesystem::path& user_folder) {
  return open_kv_slot(kv_, user_folder, "resend_msg.kv");
}

asio::awaitable<void> ResendStore::close() {
  return close_kv_slot(kv_);
}

asio::awaitable<bool> ResendStore::is_open() {
  auto guard = co_await kv_.lock();
  co_return guard->has_value();
}

}  // namespace vlim
