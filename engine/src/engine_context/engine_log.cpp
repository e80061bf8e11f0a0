#include "engine/src/engine_context/engine_log.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "engine/src/engine_context/engine_context.h"
#include "logger/src/log/logger.h"

namespace vlim {

void log_fields(const EngineContext& engine, LogLevel level, std::string_view tag,
                std::string_view names, std::initializer_list<LogValue> values,
                std::int64_t trace_id, std::source_location where) {
  if (!engine.logger) return;
  std::vector<nlohmann::json> json;
  json.reserve(values.size());
  for (const auto& v : values) {
    std::visit([&](const auto& x) { json.emplace_back(x); }, v.get());
  }
  std::string content = logging::Logger::create_log_content(names, json);
  std::string location = logging::log_location(where);
  auto& logger = *engine.logger;
  switch (level) {
    case LogLevel::Error:
      logger.error(tag, std::move(content), trace_id, std::move(location));
      break;
    case LogLevel::Warn: logger.warn(tag, std::move(content), trace_id, std::move(location)); break;
    case LogLevel::Info: logger.info(tag, std::move(content), trace_id, std::move(location)); break;
    case LogLevel::Debug:
      logger.debug(tag, std::move(content), trace_id, std::move(location));
      break;
  }
}

void log_description(const EngineContext& engine, LogLevel level, std::string_view tag,
                     std::string_view description, std::int64_t trace_id,
                     std::source_location where) {
  log_fields(engine, level, tag, "description", {description}, trace_id, where);
}

}  // namespace vlim
