#include "engine/src/platform/spawn.h"

#include <boost/asio/co_spawn.hpp>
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

namespace detail {

void spawn_detached(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string name) {
  asio::co_spawn(ex, std::move(task), [name = std::move(name)](std::exception_ptr e) {
    if (e) log_task_failure(name, e);
  });
}

}  // namespace detail
}  // namespace vlim
