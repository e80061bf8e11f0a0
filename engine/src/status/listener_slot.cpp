#include "engine/src/status/listener_slot.h"

#include <boost/asio/deferred.hpp>

namespace vlim::detail {

ListenerSlotCore::ListenerSlotCore() {
  auto [ended, waiter] = make_one_shot<std::monostate>();
  calls_ = std::make_shared<Calls>(Calls{std::move(ended)});
  calls_ended_ = std::move(waiter);
}

asio::awaitable<void> ListenerSlotCore::set(Box listener) {
  auto [ended, waiter] = make_one_shot<std::monostate>();
  auto next_calls = std::make_shared<Calls>(Calls{std::move(ended)});
  Box previous;
  std::shared_ptr<Calls> previous_calls;
  OneShotReceiver<std::monostate> previous_ended;
  {
    std::lock_guard lock(mutex_);
    set_.store(listener != nullptr, std::memory_order_release);
    previous = std::exchange(listener_, std::move(listener));
    previous_calls = std::exchange(calls_, std::move(next_calls));
    previous_ended = std::exchange(calls_ended_, std::move(waiter));
  }
  // The wait ends (as closed) when the last permit of the previous listener
  // is given back; at once when none is out.
  previous_calls.reset();
  (void)co_await previous_ended.async_receive(asio::deferred);
  previous.reset();
}

ListenerSlotCore::Permit ListenerSlotCore::take() const {
  std::lock_guard lock(mutex_);
  return Permit(calls_, listener_);
}

}  // namespace vlim::detail
