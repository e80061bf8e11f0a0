#include "logger/src/dev_log/dev_log.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

#include "common/dev_log.h"
#include "common/utf8.h"

namespace vlim::logging {

std::uint8_t parse_dev_log_level(const char* value) {
  // Unset, or not text at all: everything reaches standard output.
  if (value == nullptr || !common::utf8::is_valid(value)) return 5;
  std::string lower(value);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "error") return 1;
  if (lower == "warn") return 2;
  if (lower == "info") return 3;
  if (lower == "debug") return 4;
  if (lower == "trace") return 5;
  return 0;
}

ListenerLog::ListenerLog(std::optional<DevLogCallback> callback) : callback_(std::move(callback)) {
  // The facade asks should_log(); this sink admits every level.
  set_level(spdlog::level::trace);
}

void ListenerLog::log(const spdlog::details::log_msg& msg) {
  const std::uint8_t level = common::dev_log::from_spdlog(msg.level);
  if (!enabled(level) || !callback_ || !*callback_) return;
  const std::string text(msg.payload.data(), msg.payload.size());
  (*callback_)(level, text);
}

void init_log(std::optional<DevLogCallback> callback) {
  if (common::dev_log::enabled()) return;  // later calls only drop `callback`
  const std::uint8_t terminal_level = parse_dev_log_level(std::getenv(kDevLogLevelEnv));

  auto terminal = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  terminal->set_level(common::dev_log::filter_to_spdlog(terminal_level));
  // Local time with the full UTC offset (%z), so half-hour zones show right.
  terminal->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%Y-%m-%d %H:%M:%S.%e %z %l [%t] %n: %v", spdlog::pattern_time_type::local));

  auto listener = std::make_shared<ListenerLog>(std::move(callback));
  // When a concurrent first call won, our sinks (and the callback) are dropped
  // here without the callback having been called.
  common::dev_log::install({std::move(terminal), std::move(listener)});
}

}  // namespace vlim::logging
