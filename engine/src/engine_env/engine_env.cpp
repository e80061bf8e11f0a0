/*
 * Holds the engine's network type and navigation data behind coroutine read-write locks, and its
 * offset from the server's clock in a relaxed atomic that is read without waiting. Storing
 * navigation data also feeds the call-settings listener, after the store, so a listener that reads
 * the data back finds it in place.
 */
#include "engine/src/engine_env/engine_env.h"

#include <algorithm>
#include <utility>

#include "engine/src/engine_def/rtc_config.h"
#include "engine/src/status/status_manager.h"

namespace vlim {

std::string_view network_type_name(NetworkType type) noexcept {
  switch (type) {
    case NetworkType::Net2G: return "2G";
    case NetworkType::Net3G: return "3G";
    case NetworkType::Net4G: return "4G";
    case NetworkType::Net5G: return "5G";
    case NetworkType::None: return "None";
    case NetworkType::Wifi: return "Wifi";
    case NetworkType::Wired: return "Wired";
  }
  return "None";
}

EngineEnv::EngineEnv(std::shared_ptr<const WallClock> clock) : clock_(std::move(clock)) {}

asio::awaitable<std::optional<NetworkType>> EngineEnv::get_network_type() {
  auto guard = co_await network_type_.read();
  co_return *guard;
}

asio::awaitable<void> EngineEnv::set_network_type(NetworkType type) {
  auto guard = co_await network_type_.write();
  *guard = type;
}

asio::awaitable<std::optional<NaviData>> EngineEnv::get_navi_data() {
  auto copy = co_await copy_navi_data();
  if (!copy) co_return std::nullopt;
  co_return std::optional<NaviData>(std::move(*copy));
}

// NaviData is large: the coroutines hold it on the heap so that their frames
// stay small.
asio::awaitable<void> EngineEnv::set_navi_data(StatusManager& status, NaviData navi) {
  // This is no coroutine: the data is boxed at the call, before anything is awaited. The reference
  // to status must stay valid until the awaitable ends.
  return set_boxed_navi_data(status, std::make_unique<NaviData>(std::move(navi)));
}

asio::awaitable<void> EngineEnv::set_boxed_navi_data(StatusManager& status,
                                                     std::unique_ptr<NaviData> navi) {
  // A copy is stored because the original is moved into the listener's settings below. The write
  // lock is already released when the listener runs.
  co_await store_navi_data(std::make_unique<NaviData>(*navi));
  auto listener = co_await status.get_voip_call_info_listener_lock();
  if (*listener) (**listener)(RtcConfig::from(std::move(*navi)));
}

asio::awaitable<void> EngineEnv::store_navi_data(std::unique_ptr<NaviData> navi) {
  auto guard = co_await navi_data_.write();
  std::swap(*guard, navi);
  guard.unlock();
}

asio::awaitable<std::unique_ptr<NaviData>> EngineEnv::copy_navi_data() {
  auto guard = co_await navi_data_.read();
  co_return *guard ? std::make_unique<NaviData>(**guard) : nullptr;
}

asio::awaitable<void> EngineEnv::clear_navi_data() {
  return store_navi_data(nullptr);
}

std::int64_t EngineEnv::current_timestamp() const {
  return clock_->now_ms() - delta_time_.load(std::memory_order_relaxed);
}

void EngineEnv::update_server_time(std::int64_t server_ms) {
  if (server_ms <= 0) return;
  // Local 10000 and server 9400 store 600; at local 10050, current_timestamp() then gives 9450.
  delta_time_.store(clock_->now_ms() - server_ms, std::memory_order_relaxed);
}

void EngineEnv::update_server_second(std::int64_t second_ms) {
  if (second_ms <= 0) return;
  constexpr std::int64_t kLastMillisecond = 999;
  const std::int64_t local = clock_->now_ms();
  std::int64_t delta = delta_time_.load(std::memory_order_relaxed);
  for (;;) {
    const std::int64_t now = local - delta;
    // For second 5000, a time of 5400 stays, 4800 becomes 5000 and 6200 becomes 5999. With local
    // 7000 and offset 800, the time is 6200, so the offset becomes 1001.
    const std::int64_t server = std::clamp(now, second_ms, second_ms + kLastMillisecond);
    if (server == now) return;
    // An exact time stored meanwhile is not overwritten with an older view.
    if (delta_time_.compare_exchange_weak(delta, local - server, std::memory_order_relaxed)) return;
  }
}

}  // namespace vlim
