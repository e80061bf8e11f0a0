/*
 * Turns a failure into a developer-log line and hands the same error back, so logging never alters
 * the result.
 */
#include "engine/src/vmsp/message/error_record.h"

#include "common/dev_log.h"
#include "common/stack_capture.h"

namespace vlim {

EngineError record_error(std::string_view target, EngineError error) {
  if (common::dev_log::enabled()) {
    common::dev_log::error(target, "Error: {}, {}", error.name(), common::capture_stack());
  }
  return error;
}

}  // namespace vlim
