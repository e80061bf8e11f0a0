/*
 * Waits on steady timers, either for a repeating tick or for a single sleep.
 */
#include "engine/src/platform/ticker.h"

namespace vlim {

namespace asio = boost::asio;

asio::awaitable<boost::system::error_code> Ticker::tick() {
  if (!started_) {
    started_ = true;
    next_ = std::chrono::steady_clock::now();
  }
  timer_.expires_at(next_);
  auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  // Counted from the old deadline: with a 100 ms period and a consumer back only at 250, deadlines
  // 100 and 200 complete at once and the next is 300.
  if (!ec) next_ += period_;
  co_return ec;
}

asio::awaitable<void> sleep(Millis duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace vlim
