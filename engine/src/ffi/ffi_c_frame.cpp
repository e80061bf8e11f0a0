/*
 * Supplies the non-template parts of the call frame: the shared pool, the thread check and the two
 * error records. Both records test the developer log first, so a disabled log costs no backtrace
 * or rethrow.
 */
#include "engine/src/ffi/ffi_c_frame.h"

#include "common/dev_log.h"
#include "common/stack_capture.h"
#include "engine/src/ffi/ffi_c_bridge.h"
#include "engine/src/platform/thread_role.h"

namespace vlim::ffi {

namespace {
// With more than one thread, jobs start in queue order but may overlap and finish in another
// order.
constexpr std::size_t kCbPoolThreads = 3;
}  // namespace

CallbackPool& cb_pool() {
  // Never destroyed: its threads serve every engine until the process ends,
  // and jobs still queued then do not run.
  static CallbackPool* const pool = new CallbackPool(kCbPoolThreads);
  return *pool;
}

void write_argument_error(std::int32_t code) {
  if (!common::dev_log::enabled()) return;
  std::string_view name = c_error_name(code);
  if (name.empty()) name = "NotSupportedYet";
  common::dev_log::error(kFfiCTarget, "Error: {}, {}", name, common::capture_stack());
}

bool blocking_refused() noexcept {
  return on_runtime_thread();
}

namespace frame_detail {

// Rethrowing recovers the exception's type, so what() can be logged. The pointer must not be null,
// and an exception thrown while logging ends the process because of noexcept.
void log_escaped(std::string_view function, std::exception_ptr error) noexcept {
  if (!common::dev_log::enabled()) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    common::dev_log::error(kFfiCTarget, "Error: {} ended with an exception: {}", function,
                           e.what());
  } catch (...) {
    common::dev_log::error(kFfiCTarget, "Error: {} ended with an unknown exception", function);
  }
}

}  // namespace frame_detail

}  // namespace vlim::ffi
