#include "engine/src/store/resend_store.h"

#include <utility>

#include "engine/src/storage/kvdb/kv_error.h"

namespace vlim {

asio::awaitable<Result<void>> ResendStore::try_open(const std::filesystem::path& user_folder) {
  auto opened = KvPickle::try_open(user_folder, "resend_msg.kv");
  if (!opened) co_return std::unexpected(EngineError::from(opened.error()));
  std::optional<KvPickle> previous;
  {
    auto guard = co_await kv_.lock();
    previous = std::exchange(*guard, std::move(*opened));
  }
  co_return Result<void>{};
}

asio::awaitable<void> ResendStore::close() {
  std::optional<KvPickle> previous;
  auto guard = co_await kv_.lock();
  previous = std::exchange(*guard, std::nullopt);
}

asio::awaitable<bool> ResendStore::is_open() {
  auto guard = co_await kv_.lock();
  co_return guard->has_value();
}

}  // namespace vlim
