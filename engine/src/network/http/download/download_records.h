#pragma once
// The structured records of a download ("P-file_downloading-S", debug level,
// no trace id), kept out of the coroutine code so that it does not compile
// the JSON library. URLs are shown redacted.

#include <cstdint>
#include <filesystem>
#include <source_location>
#include <string_view>

namespace vlim {

class EngineContext;

namespace download_records {

// "origin_url|local_path".
void start(const EngineContext& engine, std::string_view origin_url,
           const std::filesystem::path& local_path,
           std::source_location where = std::source_location::current());
// A record that carries only a description, e.g. "private cloud auth success".
void description(const EngineContext& engine, std::string_view text,
                 std::source_location where = std::source_location::current());
// One text field, e.g. "local_path" or "unique_id".
void text(const EngineContext& engine, std::string_view key, std::string_view value,
          std::source_location where = std::source_location::current());
// One counted field, e.g. "chunk_size" or "total_downloaded".
void count(const EngineContext& engine, std::string_view key, std::uint64_t value,
           std::source_location where = std::source_location::current());

}  // namespace download_records

}  // namespace vlim
