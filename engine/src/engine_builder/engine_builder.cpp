/*
 * Collects the host's choices and turns them into an EngineConfig. The setters only change members
 * and return the builder for chaining, except the two that can refuse their input and return a
 * bool instead. build_config merges the choices with the area profile's servers and moves the
 * members out, so it has to be the last call on a builder.
 */
#include "engine/src/engine_builder/engine_builder.h"

#include <filesystem>
#include <utility>

#include "common/openssl_init.h"
#include "common/tls_roots.h"

namespace vlim {
namespace {

// An area without such a server yields an empty text; front() on an empty vector would be
// undefined behaviour.
std::string first_or_empty(const std::vector<std::string>& list) {
  return list.empty() ? std::string() : list.front();
}

}  // namespace

EngineBuilder::EngineBuilder(EngineBuilderParam builder_param)
    : builder_param_(std::move(builder_param)) {
  // Before the engine's first use of OpenSSL, which its logger's database
  // makes when it is built.
  common::init_openssl_without_exit_cleanup();
}

EngineBuilder& EngineBuilder::set_store_path(std::string path) {
  if (!path.empty()) store_path_ = std::move(path);
  return *this;
}

EngineBuilder& EngineBuilder::set_file_path(std::string path) {
  if (!path.empty()) file_path_ = std::move(path);
  return *this;
}

EngineBuilder& EngineBuilder::set_statistic_server(std::string server) {
  if (!server.empty()) statistic_server_ = std::move(server);
  return *this;
}

EngineBuilder& EngineBuilder::set_network_env(std::string env) {
  if (!env.empty()) network_env_ = std::move(env);
  return *this;
}

// Calls add up and duplicates stay: {"a", ""} followed by {"b"} gives a, b.
EngineBuilder& EngineBuilder::set_navi_server_vec(const std::vector<std::string>& servers) {
  for (const auto& server : servers) {
    // The list replaces the area's servers only once it holds one: an update
    // of empty texts alone would leave the engine with none at all.
    if (!server.empty())
      (navi_servers_ ? *navi_servers_ : navi_servers_.emplace()).push_back(server);
  }
  return *this;
}

bool EngineBuilder::set_area_code(int code) {
  auto profile = area_profile_from_code(code);
  // Checked before the move, so area_profile_ stays non-null until build_config, which
  // dereferences it without a test.
  if (!profile) return false;
  area_profile_ = std::move(profile);
  return true;
}

EngineBuilder& EngineBuilder::set_db_encrypted(bool on) {
  db_encrypted_ = on;
  return *this;
}

EngineBuilder& EngineBuilder::set_enable_group_call(bool on) {
  enable_group_call_ = on;
  return *this;
}

EngineBuilder& EngineBuilder::set_enable_reconnect_kick(bool on) {
  enable_reconnect_kick_ = on;
  return *this;
}

EngineBuilder& EngineBuilder::set_cloud_type(std::uint8_t cloud_type) {
  cloud_type_ = cloud_type;
  return *this;
}

bool EngineBuilder::add_trusted_roots_pem(std::string pem) {
  auto certificates = common::tls_roots::read_certificates(pem);
  if (!certificates) return false;
  // Appends the text the reader returned, not the input, so repeated calls accumulate.
  trusted_roots_pem_ += certificates->pem;
  return true;
}

EngineConfig EngineBuilder::build_config() && {
  std::vector<std::string> navi_servers =
      navi_servers_ ? std::move(*navi_servers_) : area_profile_->get_navi_servers();
  // With the default "./" this gives "./Velaro", and the file path below "./Velaro/file".
  const std::string store_path = (std::filesystem::path(store_path_) / "Velaro").string();
  const std::string file_path = (std::filesystem::path(file_path_) / "Velaro" / "file").string();
  std::string statistic_server = first_or_empty(area_profile_->get_statistic_servers());
  if (statistic_server_) statistic_server = std::move(*statistic_server_);
  // The host cannot set a log server: it always comes from the area.
  std::string log_server = first_or_empty(area_profile_->get_log_servers());
  // Overwrites a host entry under the same key, and must run before builder_param_ is moved into
  // the configuration.
  builder_param_.sdk_versions.insert_or_assign(std::string(kSdkVersionKey),
                                               std::string(EngineConfig::kSdkVersion));
  std::string network_env = network_env_ ? std::move(*network_env_) : std::string();
  // The values taken from the area are already in locals, so the profile can go.
  area_profile_.reset();
  EngineConfig config = EngineConfig::new_from_builder(
      std::move(builder_param_), std::string(EngineConfig::kSdkVersion), cloud_type_, store_path,
      file_path, std::move(navi_servers), std::move(statistic_server), std::move(log_server),
      db_encrypted_, enable_group_call_, enable_reconnect_kick_, std::move(network_env));
  config.trusted_roots_pem = std::move(trusted_roots_pem_);
  return config;
}

}  // namespace vlim
