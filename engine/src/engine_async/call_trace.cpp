/*
 * Writes the records of one API call: call and result build their tag from the stored action, and
 * write logs it at info level under the id drawn by the constructor.
 */
#include "engine/src/engine_async/call_trace.h"

#include "engine/src/engine_context/engine_context.h"
#include "logger/src/log/logger.h"

namespace vlim {

CallTrace::CallTrace(const std::shared_ptr<EngineContext>& engine, std::string_view action)
    : engine_(engine),
      action_(action),
      trace_id_(static_cast<std::int64_t>(logging::Logger::generate_trace_id())) {}

void CallTrace::call(std::string_view names, std::initializer_list<LogValue> values) const {
  write("P-" + action_ + "-T", names, values);
}

void CallTrace::result(std::string_view text) const {
  write("P-" + action_ + "-R", "result", {text});
}

void CallTrace::write(std::string_view tag, std::string_view names,
                      std::initializer_list<LogValue> values) const {
  // The lock keeps the engine alive while the record is written; once the engine is gone, the
  // record is silently dropped.
  if (auto engine = engine_.lock()) {
    log_fields(*engine, LogLevel::Info, tag, names, values, trace_id_);
  }
}

}  // namespace vlim
