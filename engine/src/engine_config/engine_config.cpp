/*
 * Fills an EngineConfig from the builder's values and answers the lookups whose result can change
 * later: the device id and the statistics server. The device id sits behind an async mutex held by
 * a shared pointer, so copies of the configuration see the same id, and a change made through one
 * reaches the others.
 */
#include "engine/src/engine_config/engine_config.h"

#include <string_view>
#include <utility>

#include "engine/src/engine_env/engine_env.h"

namespace vlim {

namespace {

// The deployment's system account, as bytes (cmake/system_account.cmake);
// empty when none is configured.
constexpr char kDeploymentSystemAccountBytes[] = {VLIM_SYSTEM_ACCOUNT_ID_BYTES '\0'};
// The closing '\0' keeps the array from being empty when no account is configured; subtracting 1
// leaves it out, so that case gives a view of length 0.
constexpr std::string_view kDeploymentSystemAccountId(kDeploymentSystemAccountBytes,
                                                      sizeof kDeploymentSystemAccountBytes - 1);

}  // namespace

EngineConfig EngineConfig::new_from_builder(EngineBuilderParam builder_param,
                                            std::string sdk_version, std::uint8_t cloud_type,
                                            std::string store_path, std::string file_path,
                                            std::vector<std::string> navi_servers,
                                            std::string statistic_server, std::string log_server,
                                            bool db_encrypted, bool enable_group_call,
                                            bool enable_reconnect_kick, std::string network_env) {
  std::optional<std::string> device_id;
  // Copied before builder_param is moved below; an empty id becomes nullopt.
  if (!builder_param.device_id.empty()) device_id = builder_param.device_id;
  EngineConfig config;
  config.builder_param = std::move(builder_param);
  config.sdk_version = std::move(sdk_version);
  config.device_id = std::make_shared<AsyncMutex<std::optional<std::string>>>(std::move(device_id));
  config.store_path = std::move(store_path);
  config.file_path = std::move(file_path);
  config.navi_servers = std::move(navi_servers);
  config.statistic_server = std::move(statistic_server);
  config.log_server = std::move(log_server);
  config.user_config = UserConfig{};
  config.network_env = std::move(network_env);
  config.db_encrypted = db_encrypted;
  config.enable_group_call = enable_group_call;
  config.enable_reconnect_kick = enable_reconnect_kick;
  config.cloud_type = cloud_type;
  config.system_account_id = std::string(kDeploymentSystemAccountId);
  return config;
}

asio::awaitable<std::string> EngineConfig::get_device_id() const {
  auto guard = co_await device_id->lock();
  // A missing and an empty id both give the fallback, so setting "" brings the fallback back.
  if (!*guard || (*guard)->empty()) co_return std::string(kFallbackDeviceId);
  co_return **guard;
}

asio::awaitable<void> EngineConfig::set_device_id(std::string id) const {
  auto guard = co_await device_id->lock();
  *guard = std::move(id);
}

asio::awaitable<std::string> EngineConfig::get_statistic_server(EngineEnv& env) const {
  auto navi = co_await env.get_navi_data();
  // A non-empty server from the navigation data wins; with no data, no entry or an empty entry,
  // the configured one is returned.
  if (navi && navi->statistic_server && !navi->statistic_server->empty()) {
    co_return *navi->statistic_server;
  }
  co_return statistic_server;
}

}  // namespace vlim
