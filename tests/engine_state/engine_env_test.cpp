/*
 * Checks the state EngineEnv keeps for an engine: the network type, the navigation data and the
 * offset between the local and the server clock. The first two are reached by coroutines on a
 * Runtime; the time methods are called directly, on a ManualWallClock, so that expected times are
 * exact. The offset is local time minus server time, and the engine's time is the local clock less
 * that offset. Storing navigation data also tells the StatusManager's listener the call settings.
 */
#include "engine/src/engine_env/engine_env.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/src/engine_def/rtc_config.h"
#include "engine/src/status/status_manager.h"
#include "tests/platform/async_test_util.h"
#include "tests/support/manual_clock.h"

namespace vlim {
namespace {

using testing::ManualWallClock;
using testing::Runtime;

NaviData sample_navi(std::string voip) {
  NaviData navi;
  navi.voip_call_info = std::move(voip);
  navi.statistic_server = "stats.example.org";
  navi.server_addr_vec.push_back(ServerAddr{});
  return navi;
}

TEST(EngineEnv, NetworkTypeIsAbsentUntilReported) {
  Runtime rt(1);
  EngineEnv env;
  EXPECT_EQ(rt.run(env.get_network_type()), std::nullopt);
  // None is a reported value of its own, distinct from the nullopt that means nothing was
  // reported.
  rt.run(env.set_network_type(NetworkType::None));
  EXPECT_EQ(rt.run(env.get_network_type()), NetworkType::None);
  // In the enum's numeric order, since the loop casts each index to a NetworkType; reordering the
  // enumerators breaks this.
  const std::vector<std::string_view> names{"2G", "3G", "4G", "5G", "None", "Wifi", "Wired"};
  for (std::uint8_t v = 0; v < names.size(); ++v) {
    EXPECT_EQ(network_type_name(static_cast<NetworkType>(v)), names[v]);
  }
}

TEST(EngineEnv, NavigationDataIsCopiedInAndOutAndReportedAsCallSettings) {
  Runtime rt(2);
  EngineEnv env;
  StatusManager status;

  // No call-settings listener: the data is still stored.
  rt.run(env.set_navi_data(status, sample_navi("first")));
  ASSERT_TRUE(rt.run(env.get_navi_data()).has_value());

  std::vector<RtcConfig> told;
  rt.run(status.set_voip_call_info_listener([&told](RtcConfig c) { told.push_back(c); }));
  NaviData given = sample_navi("second");
  rt.run(env.set_navi_data(status, given));
  // One report, not two: data stored before the listener was set is not replayed to it.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].voip_call_info, "second");

  // Changes the caller's object after it was stored, then a copy that was read out. Neither may
  // reach the stored data, its address list included.
  given.voip_call_info = "changed by the caller";
  auto copy = rt.run(env.get_navi_data());
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->voip_call_info, "second");
  copy->voip_call_info = "changed by a reader";
  copy->server_addr_vec.clear();
  auto again = rt.run(env.get_navi_data());
  EXPECT_EQ(again->voip_call_info, "second");
  EXPECT_EQ(again->server_addr_vec.size(), 1u);

  rt.run(env.clear_navi_data());
  EXPECT_EQ(rt.run(env.get_navi_data()), std::nullopt);
  EXPECT_EQ(told.size(), 1u) << "clearing reports nothing";
  rt.run(env.set_navi_data(status, sample_navi("third")));
  EXPECT_TRUE(rt.run(env.get_navi_data()).has_value());
  EXPECT_EQ(told.size(), 2u);
}

TEST(EngineEnv, ServerTimeOffsetFollowsAcknowledgementsAboveZero) {
  auto clock = std::make_shared<ManualWallClock>(1'700'000'000'000);
  EngineEnv env(clock);
  EXPECT_EQ(env.current_timestamp(), 1'700'000'000'000);

  // The offset is local minus server, so a server behind gives +5000. After the clock advances by
  // 1000, the engine's time is 1000 - 5000 = -4000 from the starting time.
  env.update_server_time(1'700'000'000'000 - 5'000);  // server 5 s behind
  EXPECT_EQ(env.delta_time(), 5'000);
  clock->advance(1'000);
  EXPECT_EQ(env.current_timestamp(), 1'700'000'000'000 - 4'000);

  // Times of zero or below are ignored and the earlier offset stays.
  env.update_server_time(0);
  env.update_server_time(-7);
  EXPECT_EQ(env.delta_time(), 5'000);

  env.update_server_time(clock->now_ms() + 2'000);  // server ahead
  EXPECT_EQ(env.delta_time(), -2'000);
  EXPECT_EQ(env.current_timestamp(), clock->now_ms() + 2'000);
}

// A time in whole seconds says only that the server's clock is within that
// second: the engine's time moves into it, and no further.
TEST(EngineEnv, WholeSecondTimesMoveTheClockOnlyIntoTheirSecond) {
  // A multiple of 1000, so kAt + 999 is the last millisecond of the second that starts at kAt.
  constexpr std::int64_t kAt = 1'700'000'000'000;
  struct Case {
    const char* name;
    std::int64_t engine_before;  // the engine's time, set by an exact acknowledgement
    std::int64_t second;
    std::int64_t engine_after;
  } cases[] = {
      {"within the second: kept", kAt + 850, kAt, kAt + 850},
      {"at the second's start: kept", kAt, kAt, kAt},
      {"at its last millisecond: kept", kAt + 999, kAt, kAt + 999},
      {"behind: forward to the start", kAt - 1, kAt, kAt},
      {"a second behind: forward", kAt + 850, kAt + 1'000, kAt + 1'000},
      {"ahead: back to its last millisecond", kAt + 1'000, kAt, kAt + 999},
      {"far ahead", kAt + 5'400, kAt, kAt + 999},
      {"no time: kept", kAt + 850, 0, kAt + 850},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The local clock differs from each case's engine time, so the offset is never zero. In the
    // "ahead" case it goes from 300 - 1000 = -700 to 300 - 999 = -699.
    auto clock = std::make_shared<ManualWallClock>(kAt + 300);
    EngineEnv env(clock);
    env.update_server_time(c.engine_before);
    env.update_server_second(c.second);
    EXPECT_EQ(env.current_timestamp(), c.engine_after);
    EXPECT_EQ(env.delta_time(), kAt + 300 - c.engine_after);
  }
}

}  // namespace
}  // namespace vlim
