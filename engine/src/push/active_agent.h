#pragma once
// The weekly device report: at most once per ISO week the engine tells the
// statistics service that this device uses the application. A connection
// attempt runs the check; the report runs as a task nobody waits for, makes
// up to three attempts, and on success stores its time in "global.kv" for
// every account of the store folder. Its result is only logged.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"

namespace vlim {

class EngineContext;
struct EngineBuilderParam;
enum class NetworkType : std::uint8_t;

namespace active_agent {

namespace asio = boost::asio;

inline constexpr std::string_view kActiveAgentLogTarget = "vlim::push::active_agent";
inline constexpr std::string_view kActivePath = "/active.json";

// The ISO 8601 week (1 to 53) of a UTC time in milliseconds since the Unix
// epoch; 0 for a time that no calendar date of years -30000 to 30000 holds.
[[nodiscard]] unsigned iso_week_of(std::int64_t ms) noexcept;

// Due when no time is stored or its ISO week differs from the week of `now_ms`.
// Only the week numbers count, not the years.
[[nodiscard]] bool is_report_due(std::optional<std::int64_t> stored_ms,
                                 std::int64_t now_ms) noexcept;

// The form body: deviceId, appKey, timestamp (whole seconds) and deviceInfo,
// each value through the form-value encoder; deviceInfo is the JSON object
// device, osName, osVersion, appVersion, bundleId, sdkVersion, network (""
// when the host never reported a network), all strings, in this order.
[[nodiscard]] std::string format_device_info_body(std::string_view device_id,
                                                  const EngineBuilderParam& param,
                                                  std::int64_t timestamp_s,
                                                  std::optional<NetworkType> network);

// Starts the report when one is due (the stored time of the last success,
// against the engine's wall clock). Gives whether it started one; never waits
// for it.
asio::awaitable<bool> post_active_device_info_if_needed(std::shared_ptr<EngineContext> engine);

// Starts the report on `ex` and returns at once; the task keeps `engine`.
void handle_report_device_info_on_child_thread(const asio::any_io_executor& ex,
                                               std::shared_ptr<EngineContext> engine);

// The report itself, as the task runs it: records "P-post_active_device_info-T",
// up to three attempts, the stored time after a success, then
// "P-post_active_device_info-R" with the result's name.
asio::awaitable<Result<void>> report_device_info(std::shared_ptr<EngineContext> engine);

}  // namespace active_agent
}  // namespace vlim
