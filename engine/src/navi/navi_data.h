#pragma once
// What the engine knows after asking the navigation service: the token's user
// id, the messaging servers, and the switches, limits and endpoints granted to
// the application. Held by the engine environment and cached per account.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vlim {

// One messaging server address.
struct ServerAddr {
  std::string addr;           // as the service gives it
  std::int64_t protocol = 0;  // 1 TCP, 2 TLS, 5 WebSocket, 6 secure WebSocket
  std::int64_t weight = 0;    // lower weights are tried first

  // The form the socket layer connects to: "wss://" or "ws://" in front of
  // WebSocket addresses, every other protocol unchanged.
  [[nodiscard]] std::string connectable_addr() const;

  bool operator==(const ServerAddr&) const = default;
};

// One object store for media uploads.
struct OssInfo {
  std::string vendor;  // the store's name, by which the upload picks its back-end
  std::string host;    // upload host of that store
  std::int64_t priority = 0;

  bool operator==(const OssInfo&) const = default;
};

struct OssConfig {
  std::vector<OssInfo> oss_info_vec;  // ascending priority (stable)

  bool operator==(const OssConfig&) const = default;
};

struct Location {
  std::optional<bool> configure;
  std::optional<std::vector<std::int64_t>> conv_types;
  std::optional<std::int64_t> distance_filter;
  std::optional<std::int64_t> max_participant;
  std::optional<std::int64_t> refresh_interval;

  bool operator==(const Location&) const = default;
};

struct LogPolicy {
  std::optional<std::string> url;
  std::optional<std::int64_t> level;
  std::optional<std::int64_t> interval;
  std::optional<std::int64_t> times;

  bool operator==(const LogPolicy&) const = default;
};

// Fields in the order of the cached JSON form.
struct NaviData {
  // The short-video limit when the answer gives none.
  static constexpr std::uint32_t kDefaultVideoTimeLimit = 300;

  std::int64_t code = 0;
  std::optional<std::string> voip_call_info;
  std::optional<OssConfig> oss_config;
  std::optional<Location> location;
  std::optional<bool> public_service;
  std::optional<bool> open_anti;
  std::optional<bool> user_setting;
  std::optional<bool> group_message_limit;
  std::optional<bool> history_message;
  std::optional<bool> chatroom_message;
  std::optional<bool> multi_chatroom;
  std::string user_id;
  std::optional<bool> is_private_cloud;
  std::optional<bool> connection_strategy;
  std::optional<std::string> translation_url;
  std::optional<bool> translation_open;
  std::optional<bool> translation_speech;
  std::uint32_t upload_video_time_limit = kDefaultVideoTimeLimit;  // never 0
  std::optional<bool> ext_kit_switch;
  std::optional<std::int64_t> gif_max_size;
  std::optional<bool> open_http_dns;
  std::optional<bool> chatroom_kv_storage;
  std::optional<bool> log_switch;
  std::optional<LogPolicy> log_policy;
  std::optional<std::int64_t> group_read_receipt_version;
  std::optional<std::vector<std::string>> exclude_log_tag;
  std::optional<std::int64_t> repair_history_msg;
  std::optional<bool> enable_ultra_group;
  std::optional<std::string> data_center;
  std::optional<std::string> log_server;
  // Token for the call service: kept in memory only, never in the cached form.
  std::optional<std::string> jwt_token;
  std::vector<ServerAddr> server_addr_vec;  // connect order: ascending weight
  std::optional<bool> open_gzip;
  std::optional<bool> open_mp;                     // same value as public_service
  std::vector<ServerAddr> origin_server_addr_vec;  // as received, sorted
  std::optional<std::string> statistic_server;

  bool operator==(const NaviData&) const = default;
};

}  // namespace vlim
