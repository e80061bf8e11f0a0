/*
 * Starts coroutines that nobody waits for and logs the exception that ends one; it also finds the
 * executor beneath nested strands.
 */
#include "engine/src/platform/spawn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "common/dev_log.h"

namespace vlim {

void log_task_failure(std::string_view task, std::exception_ptr e) noexcept {
  namespace dl = common::dev_log;
  if (!dl::enabled()) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    dl::error("vlim::platform", "Error: task {} ended with an exception: {}", task, ex.what());
  } catch (...) {
    dl::error("vlim::platform", "Error: task {} ended with an unknown exception", task);
  }
}

asio::any_io_executor context_executor(const asio::any_io_executor& ex) {
  asio::any_io_executor inner = ex;
  for (;;) {
    // This kind of strand can wrap another strand, so the loop peels again; a strand directly over
    // the io_context's executor cannot, so its inner executor is returned at once.
    if (const auto* s = inner.target<asio::strand<asio::any_io_executor>>()) {
      inner = s->get_inner_executor();
    } else if (const auto* t = inner.target<asio::strand<asio::io_context::executor_type>>()) {
      return t->get_inner_executor();
    } else {
      return inner;
    }
  }
}

namespace detail {

void spawn_detached(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string name) {
  asio::co_spawn(ex, std::move(task), [name = std::move(name)](std::exception_ptr e) {
    // A null pointer means the task ended normally. The check must stay, as log_task_failure
    // rethrows what it is given.
    if (e) log_task_failure(name, e);
  });
}

}  // namespace detail
}  // namespace vlim
