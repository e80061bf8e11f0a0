#pragma once
// Installation of the developer log stream's sinks (see common/dev_log.h for
// the writing side).

#include <spdlog/sinks/sink.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace vlim::logging {

// Name of the environment variable holding the standard-output level:
// error, warn, info, debug or trace (any case); unset means trace, any other
// value switches standard output off. Read once, at installation.
inline constexpr const char* kDevLogLevelEnv = "VLIM_LOG_LEVEL";

// The host's developer log callback: level 1..5 and the bare message text.
// May run on several threads at once.
using DevLogCallback = std::function<void(std::uint8_t level, const std::string& text)>;

// The terminal level of an environment value: unset (nullptr) or not valid
// UTF-8 → 5 trace; "error" … "trace" in any case → 1..5; anything else → 0
// off.
[[nodiscard]] std::uint8_t parse_dev_log_level(const char* value);

// Sink that forwards every record to the host's callback on the writing thread.
class ListenerLog final : public spdlog::sinks::sink {
 public:
  explicit ListenerLog(std::optional<DevLogCallback> callback);

  [[nodiscard]] bool enabled(std::uint8_t level) const noexcept { return level <= level_; }
  [[nodiscard]] std::uint8_t level_filter() const noexcept { return level_; }

  void log(const spdlog::details::log_msg& msg) override;
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::uint8_t level_ = 5;
  std::optional<DevLogCallback> callback_;
};

// The first call in the process installs the standard-output sink and
// ListenerLog with `callback`; every later call only releases `callback`
// without calling it.
void init_log(std::optional<DevLogCallback> callback);

}  // namespace vlim::logging
