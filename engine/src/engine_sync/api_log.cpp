/*
 * Builds the tags of API call records and passes them to log_fields. An ApiCall draws one trace id
 * when constructed, and its phase methods all go through write, which needs the engine to be still
 * alive; log_once takes a live engine by reference and skips that check.
 */
#include "engine/src/engine_sync/api_log.h"

#include <utility>

#include "engine/src/engine_context/engine_context.h"
#include "logger/src/log/logger.h"

namespace vlim {

namespace {

// Action "connect" with phase 'T' gives "P-connect-T".
std::string api_tag(std::string_view action, char phase) {
  std::string tag = "P-";
  tag += action;
  tag += '-';
  tag += phase;
  return tag;
}

}  // namespace

ApiCall::ApiCall(std::shared_ptr<EngineContext> engine, std::string_view action)
    : engine_(std::move(engine)),
      action_(action),
      trace_id_(static_cast<std::int64_t>(logging::Logger::generate_trace_id())) {}

void ApiCall::call(std::string_view names, std::initializer_list<LogValue> values,
                   std::source_location where) const {
  write('T', LogLevel::Info, names, values, where);
}

void ApiCall::result(std::string_view names, std::initializer_list<LogValue> values,
                     std::source_location where) const {
  write('R', LogLevel::Info, names, values, where);
}

void ApiCall::error(std::string_view names, std::initializer_list<LogValue> values,
                    std::source_location where) const {
  write('E', LogLevel::Error, names, values, where);
}

void ApiCall::write(char phase, LogLevel level, std::string_view names,
                    std::initializer_list<LogValue> values, std::source_location where) const {
  // The locked pointer keeps the engine alive until the record is handed over.
  if (const auto engine = engine_.lock()) {
    log_fields(*engine, level, api_tag(action_, phase), names, values, trace_id_, where);
  }
}

void log_once(const EngineContext& engine, std::string_view action, std::string_view names,
              std::initializer_list<LogValue> values, std::source_location where) {
  // The caller's location is passed on explicitly, since a default taken here would name this line
  // instead.
  log_fields(engine, LogLevel::Info, api_tag(action, 'O'), names, values, 0, where);
}

}  // namespace vlim
