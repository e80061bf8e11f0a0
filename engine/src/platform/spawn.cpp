#include "engine/src/platform/spawn.h"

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

}  // namespace vlim
