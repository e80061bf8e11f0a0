/*
 * Checks small records passed between parts of the engine: the platform numbers and names, the
 * argument order of the builder parameters, the user list of a send option, and the configuration
 * copied from navigation data. The tests are independent and share no state.
 */
#include <gtest/gtest.h>

#include "engine/src/engine_def/engine_builder_param.h"
#include "engine/src/engine_def/platform.h"
#include "engine/src/engine_def/rtc_config.h"
#include "engine/src/engine_def/send_message_option.h"
#include "engine/src/navi/navi_data.h"

namespace vlim {
namespace {

TEST(Platform, NumbersAndTexts) {
  const std::tuple<Platform, int, const char*> cases[] = {
      {Platform::Android, 0, "Android"},     {Platform::iOS, 1, "iOS"},
      {Platform::HarmonyOS, 2, "HarmonyOS"}, {Platform::Windows, 3, "Windows"},
      {Platform::MacOS, 4, "MacOS"},         {Platform::Linux, 5, "Linux"},
      {Platform::Electron, 6, "Electron"},   {Platform::Web, 7, "Web"},
      {Platform::Unknown, 127, "Unknown"},
  };
  for (const auto& [platform, number, text] : cases) {
    EXPECT_EQ(static_cast<int>(platform), number) << text;
    EXPECT_EQ(to_string(platform), text);
    // The padding must match that of the plain text: "iOS" gets five spaces in front, while
    // "HarmonyOS" is longer than eight and stays whole.
    EXPECT_EQ(fmt::format("{:>8}", platform), fmt::format("{:>8}", text));
  }
}

TEST(EngineBuilderParam, ArgumentOrderPutsTheMapBeforeTheAppVersion) {
  // Most arguments are plain strings, so two swapped neighbours would still compile; distinct
  // values reveal a mix-up in the fields checked below.
  const EngineBuilderParam p("key", Platform::Linux, "dev", "pkg", "1.0", "model", "maker", "os",
                             {{"core", "0.1"}}, "app");
  EXPECT_EQ(p.app_key, "key");
  EXPECT_EQ(p.os_version, "os");
  EXPECT_EQ(p.app_version, "app");
  EXPECT_EQ(p.sdk_versions.at("core"), "0.1");
}

TEST(SendMessageOption, SetUserIdVecReplacesTheList) {
  SendMessageOption option;
  option.set_user_id_vec({"a", "b"});
  // An empty list must clear the earlier users, not leave them or append to them.
  option.set_user_id_vec({});
  EXPECT_TRUE(option.user_id_vec.empty());
}

TEST(RtcConfig, FromNaviDataTakesTheFiveFields) {
  // log_server is left unset on purpose to cover the absent case.
  NaviData navi;
  navi.data_center = "dc1";
  navi.jwt_token = "jwt";
  navi.open_gzip = true;
  navi.voip_call_info = "{}";
  const RtcConfig config = RtcConfig::from(navi);
  EXPECT_EQ(config.log_server, "");  // absent gives empty
  EXPECT_EQ(config.data_center, "dc1");
  EXPECT_EQ(config.jwt_token, "jwt");
  EXPECT_TRUE(config.open_gzip);
  EXPECT_EQ(config.voip_call_info, "{}");
  EXPECT_FALSE(RtcConfig::from(NaviData{}).open_gzip);
}

}  // namespace
}  // namespace vlim
