#include "common/dev_log.h"

#include <spdlog/details/log_msg.h>

#include <mutex>

#include "common/stack_capture.h"

namespace vlim::common::dev_log {
namespace detail {

std::atomic<bool> g_installed{false};

namespace {
std::mutex& install_mutex() {
  static std::mutex m;
  return m;
}
// Written once under install_mutex before g_installed is released; read only
// after g_installed is seen true, and never changed again. Never destroyed,
// nor the sinks it holds: threads that are never stopped (the process-wide
// callback pool) write records until the process ends, also while its exit
// handlers run.
std::vector<spdlog::sink_ptr>& sinks() {
  static auto* const s = new std::vector<spdlog::sink_ptr>;
  return *s;
}
}  // namespace

void write_text(Level level, std::string_view target, std::string_view text) {
  const auto lvl = to_spdlog(level);
  const spdlog::details::log_msg msg(spdlog::source_loc{},
                                     spdlog::string_view_t(target.data(), target.size()), lvl,
                                     spdlog::string_view_t(text.data(), text.size()));
  for (const auto& sink : sinks()) {
    if (!sink->should_log(lvl)) continue;
    try {
      sink->log(msg);
    } catch (...) {
      // A failing sink must never fail the writer.
    }
  }
}

}  // namespace detail

spdlog::level::level_enum to_spdlog(Level level) noexcept {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::trace;
}

std::uint8_t from_spdlog(spdlog::level::level_enum level) noexcept {
  switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err: return 1;
    case spdlog::level::warn: return 2;
    case spdlog::level::info: return 3;
    case spdlog::level::debug: return 4;
    default: return 5;
  }
}

spdlog::level::level_enum filter_to_spdlog(std::uint8_t filter) noexcept {
  switch (filter) {
    case 0: return spdlog::level::off;
    case 1: return spdlog::level::err;
    case 2: return spdlog::level::warn;
    case 3: return spdlog::level::info;
    case 4: return spdlog::level::debug;
    default: return spdlog::level::trace;
  }
}

bool install(std::vector<spdlog::sink_ptr> new_sinks) {
  std::lock_guard lock(detail::install_mutex());
  if (detail::g_installed.load(std::memory_order_relaxed)) return false;
  detail::sinks() = std::move(new_sinks);
  detail::g_installed.store(true, std::memory_order_release);
  // Records from now on carry stacks: their names are read ahead.
  common::prepare_stack_names();
  return true;
}

}  // namespace vlim::common::dev_log
