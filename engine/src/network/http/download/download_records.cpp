/*
 * Builds the debug records of a download: the public functions pair field names with values and
 * hand them to one local helper, which adds the level and tag.
 */
#include "engine/src/network/http/download/download_records.h"

#include <string>

#include "common/http_text.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/network/http/download/download_utils.h"

namespace vlim::download_records {

namespace {

// Written as every other record of the engine: plain texts without the JSON
// library, the same content as its builder makes.
void write(const EngineContext& engine, std::string_view names,
           std::initializer_list<LogValue> values, std::source_location where) {
  // `where` is passed through from the public functions, whose default argument is evaluated at
  // their call site, so a record points at the download code and not at this helper.
  log_fields(engine, LogLevel::Debug, kFileDownloadingTag, names, values, 0, where);
}

}  // namespace

void start(const EngineContext& engine, std::string_view origin_url,
           const std::filesystem::path& local_path, std::source_location where) {
  const std::string shown = common::http_text::redact_url(origin_url);
  // Names are joined with '|' and match the values by position, so both lists must change
  // together.
  write(engine, "origin_url|local_path", {shown, local_path.native()}, where);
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
