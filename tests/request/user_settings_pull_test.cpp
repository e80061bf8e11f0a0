// The user-settings pull: the items of an answer in the settings table, the
// stored settings version, the offline-too-long flag and the offline pull it
// may start, against the strict test server with real user files.
#include <gtest/gtest.h>

#include <limits>

#include "engine/src/module/conversation/pull_user_settings.h"
#include "engine/src/vmsp/request/user_setting/offline_duration.h"
#include "tests/request/setting_request_util.h"
#include "tests/support/dev_log_recorder.h"
#include "tests/wire/wire_bytes.h"

namespace vlim::test {
namespace {

// One day in milliseconds, the unit of the acknowledgement and pong times: 24 * 60 * 60 * 1000.
constexpr std::int64_t kDay = 86'400'000;
// A fixed base time. The cases give their times as offsets from it, so only the distance between
// acknowledgement and pong matters.
constexpr std::int64_t kT = 1'700'000'000'000;
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The day count must be the whole text: an optional sign, then digits that fit 32 bits. A leading
// space, a trailing letter, an empty text or 2147483648, one above the largest value, gives 0 and
// no error.
TEST(OfflineDuration, DaysAndTheComparison) {
  const std::pair<const char*, std::int32_t> texts[] = {
      {"7", 7},          {"+7", 7},
      {"-1", -1},        {"abc", 0},
      {"", 0},           {" 7", 0},
      {"7d", 0},         {"2147483647", 2147483647},
      {"2147483648", 0}, {"-2147483648", std::numeric_limits<std::int32_t>::min()},
  };
  for (const auto& [text, days] : texts) EXPECT_EQ(offline_duration_days(text), days) << text;

  struct Case {
    const char* name;
    std::int32_t days;
    std::int64_t ack;
    std::int64_t pong;
    bool exceeded;
  };
  // The flag is due when ack - pong is greater than (days - 1) * kDay. With 7 days the bound is
  // six days, and exactly six is not over it. With 0 days the bound is minus one day, so an
  // acknowledgement up to a day before the pong still counts. The cases with kMin and kMax have
  // differences that do not fit 64 bits, where a plain subtraction would overflow; their expected
  // answers are those of the exact difference.
  const Case cases[] = {
      {"seven days, one ms over six", 7, kT + 6 * kDay + 1, kT, true},
      {"seven days, exactly six", 7, kT + 6 * kDay, kT, false},
      {"zero days, one ms less than a day before the pong", 0, kT - kDay + 1, kT, true},
      {"zero days, a day before the pong", 0, kT - kDay, kT, false},
      {"one day, any time after the pong", 1, kT + 1, kT, true},
      {"damaged pong, smallest value", 7, kT, kMin, true},
      {"damaged pong, largest value", 7, kT, kMax, false},
      {"negative acknowledgement, largest pong", 7, -1, kMax, false},
      {"largest days", std::numeric_limits<std::int32_t>::max(), kMax, kMin, true},
      {"smallest days", std::numeric_limits<std::int32_t>::min(), kMin, kMax, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_offline_duration_exceeded(c.days, c.ack, c.pong), c.exceeded) << c.name;
  }
}

// The returned item belongs to `answer` and lives only as long as it does. The conversation type
// is fixed at 1, so a row is told apart by target and key. In the tests below status 0 stores a
// value, 3 removes the row, and 4 and -1 leave the row as it was.
pb::PbUserSetting* add_item(pb::PbUserSettingResponse& answer, const std::string& key,
                            const std::string& value, std::int64_t version, std::int32_t status,
                            const std::string& target = "t") {
  auto* item = answer.add_items();
  item->set_target_id(target);
  item->set_conv_type(1);
  item->set_key(key);
  item->set_value(value);
  item->set_version(version);
  item->set_status(status);
  return item;
}

TEST(UserSettingsPull, AnswerItemsReachTheSettingsTableInVersionOrder) {
  SyncPeer peer;
  // These rows are stored with version 1 and the items for them carry version 8. The "kept" rows
  // therefore survive because of the item's status and not because the item is older.
  peer.store_setting("t", 1, "gone", "old");
  peer.store_setting("t", 1, "kept4", "old");
  peer.store_setting("t", 1, "kept-1", "old");

  pb::PbUserSettingResponse answer;
  answer.set_version(900);
  // Versions 7, 3, 5 arrive out of order on purpose: writing them as they come would leave "five",
  // while version order leaves "seven".
  add_item(answer, "k", "seven", 7, 0);
  add_item(answer, "k", "three", 3, 1);
  add_item(answer, "k", "five", 5, 2);
  // Both spellings are sent because neither may reach the table.
  add_item(answer, "tag", "x", 1, 0);
  add_item(answer, "Tag", "x", 1, 0);
  add_item(answer, "gone", "", 8, 3);
  add_item(answer, "kept4", "new", 8, 4);
  add_item(answer, "kept-1", "new", 8, -1);
  // No key: stored under the empty key.
  answer.add_items()->set_value("keyless");
  peer.fx.server.on_query("pullUS", Answer{.body = body_of(answer)});

  peer.send(peer.builder().build_pull_user_settings(0, false));
  // The stored time is the answer's own version, 900, and not the highest item version, 8. The
  // reads below rely on the items being in the table by the time 900 can be seen.
  ASSERT_TRUE(eventually([&] { return peer.stored_setting_time() == 900; }));
  EXPECT_EQ(peer.setting("t", 1, "k"), "seven");
  EXPECT_FALSE(peer.setting("t", 1, "tag"));
  EXPECT_FALSE(peer.setting("t", 1, "Tag"));
  EXPECT_FALSE(peer.setting("t", 1, "gone"));
  EXPECT_EQ(peer.setting("t", 1, "kept4"), "old");
  EXPECT_EQ(peer.setting("t", 1, "kept-1"), "old");
  // Target, type and key were all left unset in that item, so it is found under their protobuf
  // defaults.
  EXPECT_EQ(peer.setting("", 0, ""), "keyless");

  const auto pulls = peer.frames("pullUS");
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(pulls[0].qos, 1);
  EXPECT_EQ(pulls[0].target_id, "");
  EXPECT_EQ(decode_raw(pulls[0].body), "1: 0\n2: 0\n");
  EXPECT_TRUE(peer.fx.server.no_errors());
}

TEST(UserSettingsPull, OnlyTagItemsStillAdvanceTheSyncTime) {
  SyncPeer peer;
  pb::PbUserSettingResponse answer;
  answer.set_version(55);
  add_item(answer, "tag", "x", 1, 0);
  // The handler is run directly and to its end, so the store can be read at once, without polling.
  // If the time stayed put when no item is stored, the next pull would ask from the old time
  // again.
  peer.answer(peer.builder().build_pull_user_settings(0, false), EngineError::Success,
              body_of(answer));
  EXPECT_EQ(peer.stored_setting_time(), 55);
  EXPECT_FALSE(peer.setting("t", 1, "tag"));
}

// The offline-too-long flag after one answer, from a flag set the other way
// first; the last pong is at kT.
TEST(UserSettingsPull, OffMsgDurDrivesTheOfflineFlag) {
  SyncPeer peer;
  ASSERT_TRUE(peer.run(peer.fx.engine->user_store().set_connection_last_pong_time(kT)));

  // The single item uses an empty target and type 1, the same row that each round of the loop
  // clears and may store again.
  const auto with_duration = [](std::string value, std::int32_t status) {
    pb::PbUserSettingResponse answer;
    answer.set_version(1);
    add_item(answer, "OffMsgDur", value, 1, status, "");
    return body_of(answer);
  };
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // the "OffMsgDur" row before the answer
    // Passed on to the request builder; when false, the answer must leave the flag alone.
    bool update;
    EngineError status;
    // Empty means that no body came at all, which differs from `none`, a body that decodes to an
    // answer without items.
    std::optional<Bytes> body;
    std::int64_t ack;
    // Differs from `after` where the flag must be written and equals it where the flag must be
    // left alone.
    bool before;
    bool after;
  };
  const Bytes none = body_of(pb::PbUserSettingResponse());
  // The days come from the item if there is one, otherwise from the stored row; a failed request
  // also falls back to that row. With neither, the flag stays: at kT - 2 * kDay a count of 0 days
  // would have cleared it, yet it remains true. A successful answer with no body or a damaged one
  // does not use the row either, since "1" at kT + 1 would have raised the flag.
  const Case cases[] = {
      {"7 days, one ms over six",
       {},
       true,
       EngineError::Success,
       with_duration("7", 0),
       kT + 6 * kDay + 1,
       false,
       true},
      {"7 days, exactly six",
       {},
       true,
       EngineError::Success,
       with_duration("7", 1),
       kT + 6 * kDay,
       true,
       false},
      {"a deleted item still counts",
       {},
       true,
       EngineError::Success,
       with_duration("7", 3),
       kT + 6 * kDay + 1,
       false,
       true},
      {"letters count as 0 days",
       {},
       true,
       EngineError::Success,
       with_duration("abc", 0),
       kT - kDay + 1,
       false,
       true},
      {"no item: the stored setting", "7", true, EngineError::Success, none, kT + 6 * kDay, true,
       false},
      {"no item and none stored", {}, true, EngineError::Success, none, kT - 2 * kDay, true, true},
      {"not asked to update",
       {},
       false,
       EngineError::Success,
       with_duration("7", 0),
       kT + 9 * kDay,
       false,
       false},
      {"refused: the stored setting",
       "1",
       true,
       EngineError::SocketRecvTimeout,
       {},
       kT + 1,
       false,
       true},
      {"refused and none stored",
       {},
       true,
       EngineError::ConnectionClosed,
       {},
       kT - 2 * kDay,
       true,
       true},
      {"no body", "1", true, EngineError::Success, {}, kT + 1, false, false},
      {"body does not decode", "1", true, EngineError::Success, Bytes{0x0a, 0x05}, kT + 1, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer is shared by the cases, so a row left by the previous one would serve as the stored
    // setting of the next.
    ASSERT_TRUE(peer.run(
        peer.fx.engine->db_agent().for_host_call().delete_user_setting("", 1, "OffMsgDur")));
    if (c.stored) peer.store_setting("", 1, "OffMsgDur", *c.stored);
    peer.fx.engine->env().set_connect_time(c.ack);
    peer.fx.engine->env().set_offline_expired(c.before);
    peer.answer(peer.builder().build_pull_user_settings(0, c.update), c.status, c.body);
    EXPECT_EQ(peer.fx.engine->env().offline_expired(), c.after);
  }
  // A deleted "OffMsgDur" item leaves no row, yet drives the flag (above).
  peer.store_setting("", 1, "OffMsgDur", "9");
  peer.answer(peer.builder().build_pull_user_settings(0, true), EngineError::Success,
              with_duration("7", 3));
  EXPECT_FALSE(peer.setting("", 1, "OffMsgDur"));
  EXPECT_TRUE(peer.frames("pullMsg").empty());
}

TEST(UserSettingsPull, RepairHistorySendsOneOfflinePullWithTheStoredTimes) {
  SyncPeer peer;
  UserStore& store = peer.fx.engine->user_store();
  // Three different values, so that times swapped in the request would show: 22 goes out as field
  // 1, 11 as field 6 and 33 as field 7.
  ASSERT_TRUE(peer.run(store.set_pull_message_send_time(11)));
  ASSERT_TRUE(peer.run(store.set_pull_message_recv_time(22)));
  ASSERT_TRUE(peer.run(store.set_pull_message_broadcast_time(33)));
  pb::PbPullMessageResponse empty_page;
  empty_page.set_recv_time(22);
  // Marks the page as the last one, so the pull ends after a single request and the count of one
  // below holds.
  empty_page.set_is_finished(1);
  peer.fx.server.on_query("pullMsg", Answer{.body = body_of(empty_page)});

  // Asked to update the offline state, with "repairHisMsg" 1.
  NaviData navi;
  navi.repair_history_msg = 1;
  peer.set_navi(navi);
  pb::PbUserSettingResponse first;
  first.set_version(1);
  peer.fx.server.on_query("pullUS", Answer{.body = body_of(first)});
  peer.send(peer.builder().build_pull_user_settings(0, true));
  // The pull must have reached the server before the answers below are run, so that the final
  // count compares against exactly this one.
  ASSERT_TRUE(peer.wait_frames("pullMsg", 1));

  // Not asked to update, and asked with "repairHisMsg" 0: no pull. The
  // handlers run here to their end; a pull they handed over would reach the
  // server before the marker query after them.
  const auto settings_body = [](std::int64_t version) {
    pb::PbUserSettingResponse answer;
    answer.set_version(version);
    return body_of(answer);
  };
  peer.answer(peer.builder().build_pull_user_settings(1, false), EngineError::Success,
              settings_body(2));
  navi.repair_history_msg = 0;
  peer.set_navi(navi);
  peer.answer(peer.builder().build_pull_user_settings(2, true), EngineError::Success,
              settings_body(3));
  peer.answer(peer.builder().build_pull_user_settings(3, true), EngineError::SocketRecvTimeout,
              std::nullopt);
  peer.fx.server.on_query("pullSeAtts", answer_with(5));
  peer.send(peer.builder().build_pull_conversation_status(0));
  // Once the marker's answer is stored, the server has handled what was sent before it, so a
  // missing second pull is a result and not just a matter of timing.
  ASSERT_TRUE(peer.wait_sync_time(5));
  const auto pulls = peer.frames("pullMsg");
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(decode_raw(pulls[0].body), "1: 22\n2: 0\n4: 1\n6: 11\n7: 33\n");
  EXPECT_TRUE(peer.fx.server.no_errors());
}

TEST(PullUserSettings, AsksFromTheStoredSyncTime) {
  SyncPeer peer;
  auto& dev_log = DevLogRecorder::install();
  // The refusal brings no new version, so nothing but the request itself is of interest here.
  peer.fx.server.on_query("pullUS", Answer{.status = 20607});
  ASSERT_TRUE(peer.run(peer.fx.engine->user_store().set_user_setting_sync_time(123)));
  peer.run(conversation::pull_user_settings(peer.fx.engine, false));
  ASSERT_TRUE(peer.wait_frames("pullUS", 1));

  // Without user.kv: from 0, after the store's error record.
  peer.run(peer.fx.engine->user_store().close());
  (void)dev_log.take();
  // The records so far have just been dropped, so those taken below come from this pull. A stored
  // time that cannot be read does not stop the pull; it asks from 0.
  peer.run(conversation::pull_user_settings(peer.fx.engine, false));
  ASSERT_TRUE(peer.wait_frames("pullUS", 2));
  const auto records = dev_log.take();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const DevLogRecord& r) {
    return r.text.find("Error: KvStoreNotOpened") != std::string::npos;
  }));

  const auto pulls = peer.frames("pullUS");
  EXPECT_EQ(decode_raw(pulls[0].body), "1: 123\n2: 0\n");
  EXPECT_EQ(decode_raw(pulls[1].body), "1: 0\n2: 0\n");
  EXPECT_TRUE(peer.fx.server.no_errors());
}

}  // namespace
}  // namespace vlim::test
