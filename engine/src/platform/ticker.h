#pragma once
// Ticker: an interval timer. Its first tick completes at once; each later
// tick is due one period after the previous deadline (not after the previous
// tick was taken), so a slow consumer catches up instead of drifting. A tick
// cut short (cancelled) leaves the schedule unchanged.
//
// sleep: waits the given time; a cancelled sleep ends with operation_aborted
// like any cancelled awaitable.

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "engine/src/platform/timeouts.h"

namespace vlim {

class Ticker {
 public:
  Ticker(const boost::asio::any_io_executor& ex, Millis period) : timer_(ex), period_(period) {}

  // Completes at the next deadline: success, or operation_aborted when cancelled.
  boost::asio::awaitable<boost::system::error_code> tick();

  Millis period() const noexcept { return period_; }

 private:
  boost::asio::steady_timer timer_;
  Millis period_;
  bool started_ = false;
  std::chrono::steady_clock::time_point next_{};
};

boost::asio::awaitable<void> sleep(Millis duration);

}  // namespace vlim
