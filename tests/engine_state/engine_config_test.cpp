/*
 * Checks how host settings become an EngineConfig, and how two of its values are resolved
 * afterwards. The builder tests compare the built config with the area profiles, which supply the
 * servers the host leaves unset. The config tests need a Runtime, as the device id and the
 * statistic server are read by coroutines: the first from a slot that copies of a config share,
 * the second from the navigation data in EngineEnv, with the configured server as the fallback.
 */
#include <gtest/gtest.h>

#include "engine/src/area/area_profile.h"
#include "engine/src/engine_builder/engine_builder.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/status/status_manager.h"
#include "tests/platform/async_test_util.h"

namespace vlim {
namespace {

using testing::Runtime;

// The "nucore" entry uses the key the engine fills in itself, so a build shows which value wins,
// while "ui" shows that other keys pass through. An empty device id leaves the config on its
// fallback.
EngineBuilderParam identity(std::string device_id = "") {
  EngineBuilderParam param;
  param.app_key = "app-key";
  param.device_id = std::move(device_id);
  param.sdk_versions = {{"nucore", "host's own"}, {"ui", "2.0"}};
  return param;
}

TEST(EngineBuilder, DefaultsComeFromTheDefaultArea) {
  const EngineConfig config = EngineBuilder(identity()).build_config();
  const BjAreaProfile area;
  EXPECT_EQ(config.store_path, "./Velaro");
  EXPECT_EQ(config.file_path, "./Velaro/file");
  EXPECT_EQ(config.navi_servers, area.get_navi_servers());
  EXPECT_EQ(config.statistic_server, area.get_statistic_servers().at(0));
  EXPECT_EQ(config.log_server, area.get_log_servers().at(0));
  EXPECT_EQ(config.network_env, "");
  EXPECT_FALSE(config.db_encrypted);
  EXPECT_FALSE(config.enable_group_call);
  EXPECT_FALSE(config.enable_reconnect_kick);
  EXPECT_EQ(config.cloud_type, 0);
  EXPECT_EQ(config.sdk_version, "0.17.1");
  EXPECT_EQ(config.user_config, UserConfig{});
  EXPECT_EQ(config.user_config.download_split_threshold, 20'971'520u);
  // The engine's own version replaces what the host gave for its key.
  EXPECT_EQ(config.builder_param.sdk_versions,
            (std::map<std::string, std::string>{{"nucore", "0.17.1"}, {"ui", "2.0"}}));
}

TEST(EngineBuilder, HostSettingsOverrideTheArea) {
  EngineBuilder builder(identity());
  // Navigation lists add up across calls and lose their empty entries: {"", a, ""} then {b} gives
  // {a, b}. For the statistic server and the store path, a later empty text leaves the earlier
  // value in place.
  builder.set_navi_server_vec({"", "https://navi-a.example.org", ""})
      .set_navi_server_vec({"navi-b.example.org"})
      .set_statistic_server("stats.example.org")
      .set_statistic_server("")
      .set_store_path("/data/app/")
      .set_file_path("files")
      .set_store_path("")
      .set_network_env("env-1")
      .set_db_encrypted(true)
      .set_enable_reconnect_kick(true)
      .set_cloud_type(2);
  // A refused code returns false and does not prevent a later valid one. The area of code 4 shows
  // only in the log server below, as the host has set the other servers itself.
  EXPECT_FALSE(builder.set_area_code(0));
  EXPECT_FALSE(builder.set_area_code(6));
  EXPECT_TRUE(builder.set_area_code(4));
  const EngineConfig config = std::move(builder).build_config();
  EXPECT_EQ(config.navi_servers,
            (std::vector<std::string>{"https://navi-a.example.org", "navi-b.example.org"}));
  EXPECT_EQ(config.statistic_server, "stats.example.org");
  EXPECT_EQ(config.log_server, SgbAreaProfile().get_log_servers().at(0));
  // The trailing slash of "/data/app/" is not doubled. The file path is built on its own base,
  // "files", and not on the store path.
  EXPECT_EQ(config.store_path, "/data/app/Velaro");
  EXPECT_EQ(config.file_path, "files/Velaro/file");
  EXPECT_EQ(config.network_env, "env-1");
  EXPECT_TRUE(config.db_encrypted);
  EXPECT_FALSE(config.enable_group_call);
  EXPECT_TRUE(config.enable_reconnect_kick);
  EXPECT_EQ(config.cloud_type, 2);
}

TEST(EngineBuilder, ANavigationListOfEmptyTextsKeepsTheAreasServers) {
  for (const std::vector<std::string>& list :
       {std::vector<std::string>{""}, std::vector<std::string>{"", ""},
        std::vector<std::string>{}}) {
    EngineBuilder builder(identity());
    builder.set_navi_server_vec(list);
    const auto servers = std::move(builder).build_config().navi_servers;
    // Needed beside the comparison, which would also hold if both lists were empty.
    EXPECT_FALSE(servers.empty());
    EXPECT_EQ(servers, EngineBuilder(identity()).build_config().navi_servers);
  }
}

TEST(EngineConfig, DeviceIdSlotIsSharedByCopiesAndFallsBack) {
  Runtime rt(1);
  const EngineConfig without = EngineBuilder(identity()).build_config();
  EXPECT_EQ(rt.run(without.get_device_id()), "Vvelaro");
  // Copied before any id is set, so the id written through the copy can reach the original only
  // through a shared slot.
  const EngineConfig copy = without;
  rt.run(copy.set_device_id("dev-1"));
  EXPECT_EQ(rt.run(without.get_device_id()), "dev-1");
  rt.run(without.set_device_id(""));
  EXPECT_EQ(rt.run(copy.get_device_id()), "Vvelaro");

  const EngineConfig with = EngineBuilder(identity("dev-0")).build_config();
  EXPECT_EQ(rt.run(with.get_device_id()), "dev-0");
}

TEST(EngineConfig, StatisticServerPrefersTheNavigationData) {
  Runtime rt(1);
  EngineBuilder builder(identity());
  builder.set_statistic_server("configured.example.org");
  const EngineConfig config = std::move(builder).build_config();
  EngineEnv env;
  StatusManager status;
  EXPECT_EQ(rt.run(config.get_statistic_server(env)), "configured.example.org");

  // Absent and empty both count as no server from the navigation data; only a non-empty text
  // replaces the configured one.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
      {std::nullopt, "configured.example.org"},
      {"", "configured.example.org"},
      {"navi-stats.example.org", "navi-stats.example.org"},
  };
  for (const auto& [navi_server, expected] : cases) {
    NaviData navi;
    navi.statistic_server = navi_server;
    rt.run(env.set_navi_data(status, navi));
    EXPECT_EQ(rt.run(config.get_statistic_server(env)), expected);
  }
}

}  // namespace
}  // namespace vlim
