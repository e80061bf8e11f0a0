#include "engine/src/status/listener_slot.h"

namespace vlim::detail {

asio::awaitable<void> ListenerSlotCore::set(Box listener) {
  Box previous;
  {
    auto guard = co_await lock_.write();
    set_.store(listener != nullptr, std::memory_order_release);
    previous = std::exchange(*guard, std::move(listener));
  }
}

asio::awaitable<ListenerSlotCore::Lock::ReadGuard> ListenerSlotCore::read() {
  return lock_.read();
}

}  // namespace vlim::detail
