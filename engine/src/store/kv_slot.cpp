/*
 * Swaps a file into or out of a locked slot, counting the change under the same lock.
 */
#include "engine/src/store/kv_slot.h"

#include <utility>

#include "engine/src/storage/kvdb/kv_error.h"

namespace vlim {

asio::awaitable<Result<void>> open_kv_slot(KvSlot& slot, std::filesystem::path folder,
                                           std::string_view file_name, std::uint64_t* openings) {
  // Opened before locking, so a failure leaves slot and counter unchanged.
  auto opened = KvPickle::try_open(folder, file_name);
  if (!opened) co_return std::unexpected(EngineError::from(opened.error()));
  std::optional<KvPickle> previous;
  {
    auto guard = co_await slot.lock();
    previous = std::exchange(*guard, std::move(*opened));
    if (openings) ++*openings;
  }
  co_return Result<void>{};
}

asio::awaitable<void> close_kv_slot(KvSlot& slot, std::uint64_t* openings) {
  // Declared before the guard and so destroyed after it, once the slot is unlocked.
  std::optional<KvPickle> previous;
  auto guard = co_await slot.lock();
  previous = std::exchange(*guard, std::nullopt);
  if (openings) ++*openings;
}

}  // namespace vlim
