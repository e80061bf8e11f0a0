#include "engine/src/network/http/download/download_records.h"

#include <nlohmann/json.hpp>

#include <vector>

#include "common/http_text.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/network/http/download/download_utils.h"
#include "logger/src/log/logger.h"

namespace vlim::download_records {

namespace {

void write(const EngineContext& engine, std::string_view names,
           const std::vector<nlohmann::json>& values, std::source_location where) {
  if (!engine.logger) return;
  engine.logger->debug(kFileDownloadingTag, logging::Logger::create_log_content(names, values), 0,
                       logging::log_location(where));
}

}  // namespace

void start(const EngineContext& engine, std::string_view origin_url,
           const std::filesystem::path& local_path, std::source_location where) {
  write(engine, "origin_url|local_path",
        {common::http_text::redact_url(origin_url), local_path.native()}, where);
}

void description(const EngineContext& engine, std::string_view text, std::source_location where) {
  write(engine, "description", {text}, where);
}

void text(const EngineContext& engine, std::string_view key, std::string_view value,
          std::source_location where) {
  write(engine, key, {value}, where);
}

void count(const EngineContext& engine, std::string_view key, std::uint64_t value,
           std::source_location where) {
  write(engine, key, {value}, where);
}

}  // namespace vlim::download_records
