#pragma once
// What the host wants of a new engine: its identity, folders, servers,
// service area and switches. Building completes what the host left out from
// the service area's built-in servers and makes the engine configuration.
// Used from one thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/area/area_profile.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_def/engine_builder_param.h"

namespace vlim {

class EngineBuilder {
 public:
  // The SDK-map entry naming the engine's own version.
  static constexpr std::string_view kSdkVersionKey = "nucore";

  explicit EngineBuilder(EngineBuilderParam builder_param);

  // Non-empty texts replace the current value; empty ones are ignored.
  EngineBuilder& set_store_path(std::string path);
  EngineBuilder& set_file_path(std::string path);
  EngineBuilder& set_statistic_server(std::string server);
  EngineBuilder& set_network_env(std::string env);
  // Appends every non-empty entry, in order, to the navigation servers.
  EngineBuilder& set_navi_server_vec(const std::vector<std::string>& servers);
  // Selects the service area of a host area code (1 to 5); any other code is
  // refused and the current area stays.
  bool set_area_code(int code);
  EngineBuilder& set_db_encrypted(bool on);
  EngineBuilder& set_enable_group_call(bool on);
  EngineBuilder& set_enable_reconnect_kick(bool on);
  EngineBuilder& set_cloud_type(std::uint8_t cloud_type);
  // Adds every certificate of `pem` to the roots that HTTPS requests trust
  // besides the system's. Refuses (false, nothing added) a text that holds no
  // certificate or a certificate block that does not parse.
  bool add_trusted_roots_pem(std::string pem);

  // Consumes the builder: navigation servers (the host's, else the area's),
  // the folders under "Velaro", the statistics server (the host's, else the
  // area's first) and the log server (the area's first), the engine's own
  // version in the SDK map, then the configuration.
  [[nodiscard]] EngineConfig build_config() &&;

 private:
  EngineBuilderParam builder_param_;
  std::string store_path_ = "./";
  std::string file_path_ = "./";
  std::optional<std::vector<std::string>> navi_servers_;
  std::optional<std::string> statistic_server_;
  std::optional<std::string> network_env_;
  std::unique_ptr<AreaProfile> area_profile_ = std::make_unique<BjAreaProfile>();
  bool db_encrypted_ = false;
  bool enable_group_call_ = false;
  bool enable_reconnect_kick_ = false;
  std::uint8_t cloud_type_ = 0;
  std::string trusted_roots_pem_;
};

}  // namespace vlim
