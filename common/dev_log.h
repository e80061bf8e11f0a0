#pragma once
// The developer log stream: free-text diagnostics (parameter-check failures,
// component errors with a captured stack, the log database's own messages).
//
// Writers name a level, a target (by convention their module path, e.g.
// "vlim::engine_def") and a text. Until the sinks are installed (once per
// process, by logging::init_log) records are discarded without being
// formatted; afterwards every record is formatted and offered to every sink.
// Records are delivered synchronously on the writing thread.

#include <spdlog/common.h>
#include <spdlog/sinks/sink.h>

#include <atomic>
#include <cstdint>
#include <fmt/format.h>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace vlim::common::dev_log {

// The system's level numbers (1 error … 5 trace). A filter of 0 is "off".
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// spdlog orders its levels the other way round (trace 0 … critical 5): these
// two functions are the only place where the two scales meet.
[[nodiscard]] spdlog::level::level_enum to_spdlog(Level level) noexcept;
[[nodiscard]] std::uint8_t from_spdlog(spdlog::level::level_enum level) noexcept;
// Filter number 0..5 → spdlog level (0 → off). Values above 5 act as 5.
[[nodiscard]] spdlog::level::level_enum filter_to_spdlog(std::uint8_t filter) noexcept;

namespace detail {
extern std::atomic<bool> g_installed;
void write_text(Level level, std::string_view target, std::string_view text);
}  // namespace detail

// True once the sinks are installed: records are formatted and delivered.
[[nodiscard]] inline bool enabled() noexcept {
  return detail::g_installed.load(std::memory_order_acquire);
}

// Installs the process's sinks. Only the first call has an effect; it returns
// true when this call installed them. Concurrent first calls install once.
bool install(std::vector<spdlog::sink_ptr> sinks);

// A record whose text is taken unchanged.
inline void write(Level level, std::string_view target, std::string_view text) {
  if (enabled()) detail::write_text(level, target, text);
}

// A record formatted with fmt; nothing is formatted while no sink is installed.
template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format,
         Args&&... args) {
  if (!enabled()) return;
  if constexpr (sizeof...(Args) == 0) {
    const fmt::string_view raw = format;
    detail::write_text(level, target, std::string_view(raw.data(), raw.size()));
  } else {
    const auto text = fmt::format(format, std::forward<Args>(args)...);
    detail::write_text(level, target, text);
  }
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Error, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Warn, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Info, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Debug, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Trace, target, f, std::forward<Args>(a)...);
}

}  // namespace vlim::common::dev_log
