#pragma once
// The immutable settings of one engine, made by the builder. Everything but
// the device id is fixed after the build; the device-id slot is shared by
// every copy of the configuration.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_builder_param.h"
#include "engine/src/platform/async_mutex.h"

namespace vlim {

class EngineEnv;

// Media defaults. There is no way to change them.
struct UserConfig {
  std::uint32_t image_max_size = 1080;     // long side of a sent image, pixels
  std::uint32_t thumbnail_quality = 30;    // JPEG quality of an image thumbnail
  std::uint32_t thumbnail_max_size = 240;  // longest thumbnail side, pixels
  std::uint32_t thumbnail_min_size = 100;  // short side of an elongated image's thumbnail
  std::uint32_t download_split_threshold = 20'971'520;  // bytes; above: 4 ranged parts
  std::uint32_t sight_width = 544;                      // target width of short-video compression
  std::uint32_t sight_height = 960;                     // target height of short-video compression

  bool operator==(const UserConfig&) const = default;
};

struct EngineConfig {
  // The engine's own version.
  static constexpr std::string_view kSdkVersion = "0.17.1";
  // The device id the engine uses while none (or an empty one) is stored.
  static constexpr std::string_view kFallbackDeviceId = "Vvelaro";

  EngineBuilderParam builder_param;
  std::string sdk_version;
  std::shared_ptr<AsyncMutex<std::optional<std::string>>> device_id;
  std::string store_path;  // per-engine files: log database, key/value files, user databases
  std::string file_path;   // downloaded media
  std::vector<std::string> navi_servers;
  std::string statistic_server;
  std::string log_server;
  UserConfig user_config;
  std::string network_env;  // "env" of private-cloud uploads; empty when unset
  bool db_encrypted = false;
  bool enable_group_call = false;
  bool enable_reconnect_kick = false;
  std::uint8_t cloud_type = 0;  // 0 public cloud, any other value a private deployment
  // PEM certificates the host trusts besides the system's roots (a private
  // deployment's own CA); empty when none. HTTPS and the link always verify.
  std::string trusted_roots_pem;
  // The sender id of the service's system account, the only sender whose log
  // commands the engine obeys; empty obeys none. The builder sets the
  // deployment's value (VLIM_SYSTEM_ACCOUNT_ID).
  std::string system_account_id;

  // Moves the values in; the device-id slot starts with the identity's device
  // id, or empty when that is empty. Cannot fail.
  [[nodiscard]] static EngineConfig new_from_builder(
      EngineBuilderParam builder_param, std::string sdk_version, std::uint8_t cloud_type,
      std::string store_path, std::string file_path, std::vector<std::string> navi_servers,
      std::string statistic_server, std::string log_server, bool db_encrypted,
      bool enable_group_call, bool enable_reconnect_kick, std::string network_env);

  // The stored device id, or the fallback when none or an empty one is stored.
  asio::awaitable<std::string> get_device_id() const;
  // Stores `id` as it is (an empty id makes the getter answer the fallback).
  asio::awaitable<void> set_device_id(std::string id) const;

  // The statistics server of the navigation data in use when it names a
  // non-empty one, else the configured one.
  asio::awaitable<std::string> get_statistic_server(EngineEnv& env) const;
};

}  // namespace vlim
