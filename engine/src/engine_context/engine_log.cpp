/*
 * Turns a "|"-joined list of names and a list of values into one JSON object and hands it to the
 * engine's logger at the chosen level. Names and values pair up by position. log_fields first
 * tries plain_content, which writes the text directly, and falls back to the JSON library and the
 * logger's own builder when that gives none. log_description is the one-field case and goes the
 * same way.
 */
#include "engine/src/engine_context/engine_log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/src/engine_context/engine_context.h"
#include "logger/src/log/logger.h"

namespace vlim {

namespace {

// Text that JSON writes as it is: printable ASCII without quote or backslash.
bool is_plain(std::string_view text) {
  // Bytes of 0x80 and above fail whether char is signed (negative, so below 0x20) or unsigned
  // (above 0x7E), so non-ASCII text takes the fallback.
  for (const char c : text) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

// The content the logger's own builder makes, written directly when every
// name is distinct and every text plain (the link's per-frame records);
// none otherwise.
std::optional<std::string> plain_content(std::string_view names,
                                         std::initializer_list<LogValue> values) {
  std::array<std::string_view, 8> seen;
  // Keeps seen[count++] within the array; nine or more values go to the fallback.
  if (values.size() > seen.size()) return std::nullopt;
  std::string out = "{";
  std::size_t start = 0;
  std::size_t count = 0;
  for (const auto& value : values) {
    if (start > names.size()) break;  // a value without a name is dropped
    const std::size_t bar = names.find('|', start);
    const std::string_view name = names.substr(start, bar - std::min(bar, start));
    // With "from_status|to_status" the first bar is at 11, so the next name starts at 12; after
    // the last name start becomes 22, past the size of 21, and a third value ends the loop.
    start = bar == std::string_view::npos ? names.size() + 1 : bar + 1;
    if (!is_plain(name) ||
        std::find(seen.begin(), seen.begin() + count, name) != seen.begin() + count) {
      return std::nullopt;
    }
    seen[count++] = name;
    if (out.size() > 1) out += ',';
    out += '"';
    out += name;
    out += "\":";
    // A false result drops the partly written text, and the caller builds the content anew.
    const bool ok = std::visit(
        [&](const auto& x) {
          if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string_view>) {
            if (!is_plain(x)) return false;
            out += '"';
            out += x;
            out += '"';
          } else if constexpr (std::is_same_v<std::decay_t<decltype(x)>, bool>) {
            // std::to_string would write a bool as 1 or 0.
            out += x ? "true" : "false";
          } else {
            out += std::to_string(x);
          }
          return true;
        },
        value.get());
    if (!ok) return std::nullopt;
  }
  out += '}';
  return out;
}

}  // namespace

void log_fields(const EngineContext& engine, LogLevel level, std::string_view tag,
                std::string_view names, std::initializer_list<LogValue> values,
                std::int64_t trace_id, std::source_location where) {
  if (!engine.logger) return;
  auto plain = plain_content(names, values);
  std::string content;
  if (plain) {
    content = std::move(*plain);
  } else {
    std::vector<nlohmann::json> json;
    json.reserve(values.size());
    for (const auto& v : values) {
      // Copies text into the JSON value; LogValue itself only views the caller's string.
      std::visit([&](const auto& x) { json.emplace_back(x); }, v.get());
    }
    content = logging::Logger::create_log_content(names, json);
  }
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
  // Passes `where` on, so that the record carries the caller's location instead of this line.
  log_fields(engine, level, tag, "description", {description}, trace_id, where);
}

}  // namespace vlim
