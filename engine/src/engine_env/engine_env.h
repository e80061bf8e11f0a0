#pragma once
// The small, changing facts about an engine's surroundings: the network the
// host reports, the navigation data in use, the offset between local and
// server time, the server time of the last connect and two flags of the
// connection lifecycle.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/src/navi/navi_data.h"
#include "engine/src/platform/async_rwlock.h"
#include "engine/src/platform/timeouts.h"

namespace vlim {

class StatusManager;

// The network the host reports. Absent (no report yet) is distinct from None.
enum class NetworkType : std::uint8_t {
  Net2G = 0,
  Net3G = 1,
  Net4G = 2,
  Net5G = 3,
  None = 4,
  Wifi = 5,
  Wired = 6,
};

// "2G", "3G", "4G", "5G", "None", "Wifi", "Wired".
[[nodiscard]] std::string_view network_type_name(NetworkType type) noexcept;

class EngineEnv {
 public:
  explicit EngineEnv(std::shared_ptr<const WallClock> clock = system_wall_clock());

  EngineEnv(const EngineEnv&) = delete;
  EngineEnv& operator=(const EngineEnv&) = delete;

  asio::awaitable<std::optional<NetworkType>> get_network_type();
  asio::awaitable<void> set_network_type(NetworkType type);

  // A copy of the navigation data in use, or none.
  asio::awaitable<std::optional<NaviData>> get_navi_data();
  // Stores a copy of `navi`, then tells the host's call-settings listener
  // (under its slot's read guard) the call settings it carries.
  asio::awaitable<void> set_navi_data(StatusManager& status, NaviData navi);
  asio::awaitable<void> clear_navi_data();

  // The engine's current time: local milliseconds minus the server offset.
  [[nodiscard]] std::int64_t current_timestamp() const;
  // Follows the server's clock: a server time above 0 sets the offset to
  // local minus server milliseconds; 0 or below leaves it unchanged.
  void update_server_time(std::int64_t server_ms);
  // The same for a server time in whole seconds (`second_ms`, the start of
  // the server's second, as a query's acknowledgement gives it): the
  // server's clock is somewhere in that second, so the engine's time moves
  // only when it lies outside it, forward to the second's start or back to
  // its last millisecond. Moved back within the second, it would lag the
  // server's by up to 999 ms, and a message sent next would be stamped
  // before ones the server had already stamped.
  void update_server_second(std::int64_t second_ms);

  [[nodiscard]] std::int64_t delta_time() const noexcept {
    return delta_time_.load(std::memory_order_relaxed);
  }
  [[nodiscard]] std::int64_t connect_time() const noexcept {
    return connect_time_.load(std::memory_order_relaxed);
  }
  void set_connect_time(std::int64_t ms) noexcept {
    connect_time_.store(ms, std::memory_order_relaxed);
  }
  [[nodiscard]] bool offline_expired() const noexcept {
    return offline_expired_.load(std::memory_order_relaxed);
  }
  void set_offline_expired(bool expired) noexcept {
    offline_expired_.store(expired, std::memory_order_relaxed);
  }
  [[nodiscard]] bool public_service_synced() const noexcept {
    return public_service_synced_.load(std::memory_order_relaxed);
  }
  void set_public_service_synced(bool synced) noexcept {
    public_service_synced_.store(synced, std::memory_order_relaxed);
  }

  [[nodiscard]] const WallClock& clock() const noexcept { return *clock_; }

 private:
  asio::awaitable<void> set_boxed_navi_data(StatusManager& status, std::unique_ptr<NaviData> navi);
  // Replaces the stored data; the old value is released after the lock.
  asio::awaitable<void> store_navi_data(std::unique_ptr<NaviData> navi);
  asio::awaitable<std::unique_ptr<NaviData>> copy_navi_data();

  std::shared_ptr<const WallClock> clock_;
  AsyncRwLock<std::optional<NetworkType>> network_type_;
  AsyncRwLock<std::unique_ptr<NaviData>> navi_data_;
  std::atomic<std::int64_t> delta_time_{0};
  std::atomic<std::int64_t> connect_time_{0};
  std::atomic<bool> offline_expired_{false};
  std::atomic<bool> public_service_synced_{false};
};

}  // namespace vlim
