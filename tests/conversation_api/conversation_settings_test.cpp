// The handle's pin and mute calls with their stored values, the quiet hours
// and the drafts, against a real connected engine and the link test server.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_def/quiet_hours.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/store/user_store.h"
#include "tests/conversation_api/conversation_api_util.h"

namespace vlim::test {
namespace {

using Ids = std::vector<ConversationIdentifier>;
using IdsResult = Result<Ids>;
using Done = Result<void>;
using Quiet = Result<std::optional<QuietHours>>;

// The result of from_i32 is dereferenced unchecked, so n has to be a number it accepts. The tests
// here pass 0, 1, 4 and 5.
PushNotificationMuteLevel level_of(std::int32_t n) {
  return *PushNotificationMuteLevel::from_i32(n);
}

// Builds a reply whose body sets the sync time and nothing else. The tests give it to both
// setSeAtt and pullSeAtts, so one builder covers the answer to a change and the answer to a status
// pull.
Answer sync_time_answer(std::int64_t sync_time) {
  pb::PbPullConversationStatusResponse body;
  body.set_sync_time(sync_time);
  return Answer{.body = encoded(body)};
}

// The helpers wrap the engine's callback calls in call<>, which hands back the callback's result
// as a return value. A test that has to act while a call is still pending can't use them and goes
// to engine() with a OneResult instead.
class ConversationSettings : public ConnectedEngine {
 protected:
  IdsResult pin(Ids ids, bool is_pinned = true) {
    return call<IdsResult>([&](auto cb) {
      // The two fixed flags are need_created = true and need_update_time = false, as the logged
      // arguments of the twenty-entry pin show.
      engine().pin_conversations(std::move(ids), is_pinned, true, false, std::move(cb));
    });
  }
  IdsResult mute(Ids ids, std::int32_t level) {
    return call<IdsResult>([&](auto cb) {
      engine().mute_conversations(std::move(ids), level_of(level), std::move(cb));
    });
  }
  Result<bool> pinned(const ConversationIdentifier& id) {
    return call<Result<bool>>([&](auto cb) {
      engine().get_local_conversation_pin_status(id.conv_type, id.target_id, id.channel_id,
                                                 std::move(cb));
    });
  }
  Result<PushNotificationMuteLevel> level(const ConversationIdentifier& id) {
    return call<Result<PushNotificationMuteLevel>>([&](auto cb) {
      engine().get_local_conversation_mute_level(id.conv_type, id.target_id, id.channel_id,
                                                 std::move(cb));
    });
  }
  // The default level of 1 takes the setting path. Passing 0 turns the same engine call into a
  // removal, which is sent as delUnpush instead of addUnpush.
  Done set_quiet(std::string start, std::uint32_t minutes, std::int32_t lvl = 1) {
    return call<Done>([&](auto cb) {
      engine().set_no_disturbing(std::move(start), minutes, level_of(lvl), std::move(cb));
    });
  }
  Quiet get_quiet() {
    return call<Quiet>([&](auto cb) { engine().get_no_disturbing(std::move(cb)); });
  }
  Done save_draft(const ConversationIdentifier& id, std::string draft) {
    return call<Done>([&](auto cb) {
      engine().save_text_message_draft(id.conv_type, id.target_id, id.channel_id, std::move(draft),
                                       std::move(cb));
    });
  }
  Result<std::string> draft(const ConversationIdentifier& id) {
    return call<Result<std::string>>([&](auto cb) {
      engine().get_text_message_draft(id.conv_type, id.target_id, id.channel_id, std::move(cb));
    });
  }
};

TEST_F(ConversationSettings, PinAndMuteCheckTheirListsAndApplyTheAnswer) {
  // The sync time of 200 in this answer is what the user store must hold after a successful pin.
  vmsp.on_query("setSeAtt", sync_time_answer(200));
  const auto peer = private_id("peer");
  // The conversation is stored beforehand so that the local getters have a record in which the
  // accepted pin and mute can show up.
  store(peer, 100);
  // The second entry has a target one byte over the limit and the third has an unsupported type.
  // The target error is expected, so the fault of the second entry must win over that of the
  // third.
  Ids unknown_third{
      peer, private_id(std::string(65, 't')), {ConversationType::not_supported_yet(13), "x", ""}};
  struct Case {
    const char* name;
    Ids ids;
    std::optional<EngineError> error;
  };
  // The limits are tested from both sides where it matters: 21 entries or a 21-byte channel are
  // refused, a 20-byte channel passes. An empty channel is valid too. Ids(21, peer) repeats one
  // conversation, so repeated entries count towards the limit.
  const Case cases[] = {
      {"21 entries", Ids(21, peer), EngineError::InvalidArgumentCount},
      {"no entry", {}, EngineError::InvalidArgumentCount},
      {"65-byte target before an unknown type", unknown_third,
       EngineError::InvalidArgumentTargetId},
      {"21-byte channel",
       {private_id("a", std::string(21, 'c'))},
       EngineError::InvalidArgumentChannelId},
      {"20-byte and empty channels",
       {private_id("a", std::string(20, 'c')), private_id("b")},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = pin(c.ids);
    if (c.error) {
      EXPECT_EQ(got, IdsResult(std::unexpected(*c.error)));
    } else {
      EXPECT_TRUE(got.has_value());
    }
  }
  // Four of the five lists are refused before anything is sent, so the server has seen just the
  // query of the last case.
  EXPECT_EQ(queries("setSeAtt").size(), 1u);

  // Twenty valid entries go out; the stored conversation reads pinned.
  Ids twenty{peer};
  // Peer plus t1 to t19 makes 20 entries, one below the refused count of 21.
  for (int i = 1; i < 20; ++i) twenty.push_back(private_id("t" + std::to_string(i)));
  ASSERT_TRUE(pin(twenty).has_value());
  expect_content("P-pin_conversations-R", R"({"result":""})");
  expect_content(
      "P-pin_conversations-T",
      R"({"conv_vec_count":20,"is_pinned":true,"need_created":true,"need_update_time":false})");
  EXPECT_EQ(pinned(peer), Result<bool>(true));
  // The sync time from the answer is kept in the user's key-value store, apart from the pin
  // itself, which is read through the conversation getter.
  EXPECT_EQ(run(context()->user_store().get_conversation_status_sync_time()),
            Result<std::int64_t>(200));

  ASSERT_TRUE(mute({peer}, 5).has_value());
  expect_content("P-mute_conversations-T", R"({"conv_vec_count":1,"level":5})");
  expect_content("P-mute_conversations-R", R"({"result":""})");
  EXPECT_EQ(level(peer), Result<PushNotificationMuteLevel>(level_of(5)));
  // One query from the case table, one from the twenty entries and one from the mute.
  EXPECT_EQ(queries("setSeAtt").size(), 3u);
}

TEST_F(ConversationSettings, AStaleSyncTimeIsAnsweredOnlyAfterTheResend) {
  std::atomic<int> answered{0};
  // The post-increment yields the old count: the first query sees 0 and is refused with 26002,
  // later ones see 1 or more and are accepted with sync time 300.
  vmsp.on_query("setSeAtt", [&answered](const ReceivedFrame&) {
    return answered++ == 0 ? Answer{.status = 26002} : sync_time_answer(300);
  });
  // The refused change waits for this pull to bring a newer sync time. Without an answer here the
  // pin would stay pending, as the logout test below relies on.
  vmsp.on_query("pullSeAtts", sync_time_answer(250));
  const auto peer = private_id("peer");
  store(peer, 100);
  EXPECT_TRUE(pin({peer}).has_value());
  // The refused query and its resend. The caller gets one result, the success of the second, and
  // never hears of the 26002.
  EXPECT_EQ(queries("setSeAtt").size(), 2u);
  EXPECT_EQ(pinned(peer), Result<bool>(true));
}

// A pin and a mute waiting for a newer sync time after the server refused
// theirs are requests the logout ends: their callers hear 30001.
TEST_F(ConversationSettings, ALogoutEndsThePinsAndMutesWaitingForANewerSyncTime) {
  // Every change is refused and the pulls stay unanswered, so both requests are held in the
  // waiting state until the logout.
  vmsp.on_query("setSeAtt", Answer{.status = 26002});
  vmsp.on_query("pullSeAtts", Answer{.silent = true});
  const auto peer = private_id("peer");
  store(peer, 100);
  // The connect's own status pull, before those of the changes.
  ASSERT_TRUE(testing::wait_until([&] { return queries("pullSeAtts").size() == 1; }));
  // The engine is called directly because pin() and mute() would block on results that can't
  // arrive before the disconnect further down.
  OneResult<IdsResult> pinned;
  OneResult<IdsResult> muted;
  engine().pin_conversations({peer}, true, false, false, pinned.callback());
  engine().mute_conversations({peer}, level_of(5), muted.callback());
  // Each waits once the status pull that would release it has gone out.
  ASSERT_TRUE(testing::wait_until([&] { return queries("pullSeAtts").size() == 3; }));
  EXPECT_EQ(disconnect(), EngineError::Success);
  EXPECT_EQ(pinned.get(), IdsResult(std::unexpected(EngineError::ConnectionClosed)));
  EXPECT_EQ(muted.get(), IdsResult(std::unexpected(EngineError::ConnectionClosed)));
  // One query from the pin and one from the mute: the logout ends the waiting changes without
  // sending them again.
  EXPECT_EQ(queries("setSeAtt").size(), 2u);
}

TEST_F(ConversationSettings, AnEngineStopCompletesAPendingPinOnce) {
  // With no answer the pin stays in flight, so the shutdown is what has to complete it.
  vmsp.on_query("setSeAtt", Answer{.silent = true});
  OneResult<IdsResult> pending;
  engine().pin_conversations({private_id("peer")}, true, false, false, pending.callback());
  // Waiting until the query has reached the server makes sure the stop meets a request already
  // sent, not one still on its way out.
  ASSERT_TRUE(testing::wait_until([&] { return !queries("setSeAtt").empty(); }));
  shut_down();
  // An engine stop is told apart from a logout: here the caller hears EngineDropped, while a
  // disconnect gives ConnectionClosed.
  EXPECT_EQ(pending.get(), IdsResult(std::unexpected(EngineError::EngineDropped)));
}

TEST_F(ConversationSettings, PinNeedsALinkAndTheUsersKeyValueFile) {
  const auto peer = private_id("peer");
  // Closing the store while the link is still up isolates the missing file as the cause of the
  // first error.
  testing::start(*context()->runtime(), context()->user_store().close()).get();
  EXPECT_EQ(pin({peer}), IdsResult(std::unexpected(EngineError::KvStoreNotOpened)));
  // Now both the link and the store are gone. ConnectionClosed is expected, so the link is checked
  // before the key-value file.
  disconnect();
  EXPECT_EQ(pin({peer}), IdsResult(std::unexpected(EngineError::ConnectionClosed)));
  expect_content("P-pin_conversations-R", R"({"result":"ConnectionClosed"})");
  EXPECT_EQ(mute({peer}, 1), IdsResult(std::unexpected(EngineError::ConnectionClosed)));
  // All three calls fail before a query is sent.
  EXPECT_TRUE(queries("setSeAtt").empty());
  const auto t = records("P-pin_conversations-T");
  const auto r = records("P-pin_conversations-R");
  // The two pins log under this tag, failed or not. The mute has a tag of its own and doesn't
  // count here.
  ASSERT_EQ(t.size(), 2u);
  ASSERT_EQ(r.size(), 2u);
  // Index 1 is the second pin: its call and result records must carry the same trace id, also when
  // the call fails early.
  EXPECT_EQ(t[1].trace_id, r[1].trace_id);
}

TEST_F(ConversationSettings, GettersReadTheRecordThenTheTargetsSetting) {
  const auto stored_one = private_id("stored");
  const auto setting_only = private_id("setting-only");
  store(stored_one, 100);
  // Writes a mute level straight into the database for a target that has no stored conversation.
  // The level getter must then fall back from the missing record to this setting and return 4.
  ASSERT_TRUE(run(db().mute_conversations({setting_only}, level_of(4))));
  // A stored conversation that was never pinned reads as false. The not-found error is kept for
  // targets the database doesn't know at all.
  EXPECT_EQ(pinned(stored_one), Result<bool>(false));
  EXPECT_EQ(pinned(private_id("nowhere")),
            Result<bool>(std::unexpected(EngineError::DatabaseTargetNotFound)));
  expect_content("P-get_local_conversation_pin_status-R", R"({"result":"DatabaseTargetNotFound"})");
  EXPECT_EQ(level(setting_only), Result<PushNotificationMuteLevel>(level_of(4)));
  EXPECT_EQ(
      level(private_id("nowhere")),
      Result<PushNotificationMuteLevel>(std::unexpected(EngineError::DatabaseTargetNotFound)));
  EXPECT_EQ(
      level(private_id(std::string(65, 't'))),
      Result<PushNotificationMuteLevel>(std::unexpected(EngineError::InvalidArgumentTargetId)));
  // The arguments are logged before they are checked, so even the refused 65-byte target appears
  // in full.
  expect_content(
      "P-get_local_conversation_mute_level-T",
      R"({"conv_type":"Private","target_id":")" + std::string(65, 't') + R"(","channel_id":""})");
}

TEST_F(ConversationSettings, QuietHoursAreCheckedThenKeptByTheServer) {
  vmsp.on_query("addUnpush", Answer{});
  vmsp.on_query("delUnpush", Answer{});
  struct Case {
    std::string start;
    std::uint32_t minutes;
    std::optional<EngineError> error;
  };
  // Hours run to 23 and minutes to 59, one digit per field is enough, but all three fields are
  // needed and a stray space or newline is refused. The span runs from 1 to 1439 minutes, so a
  // full day of 1440 is already too long.
  const Case cases[] = {
      {"0:0:0", 1, std::nullopt},
      {"7:05:9", 1439, std::nullopt},
      {"23:59:59", 60, std::nullopt},
      {"24:00:00", 60, EngineError::InvalidArgumentTimestamp},
      {"12:60:00", 60, EngineError::InvalidArgumentTimestamp},
      {"12:00", 60, EngineError::InvalidArgumentTimestamp},
      {" 1:00:00", 60, EngineError::InvalidArgumentTimestamp},
      {"1:00:00\n", 60, EngineError::InvalidArgumentTimestamp},
      {"bad", 0, EngineError::InvalidArgumentTimestamp},  // the start time is checked first
      {"1:00:00", 1440, EngineError::InvalidArgumentSpanMinutes},
      {"1:00:00", 0, EngineError::InvalidArgumentSpanMinutes},
  };
  // Counts the accepted cases, three in this table, to compare with the queries the server
  // received.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start + " " + std::to_string(c.minutes));
    if (c.error) {
      EXPECT_EQ(set_quiet(c.start, c.minutes), Done(std::unexpected(*c.error)));
    } else {
      EXPECT_EQ(set_quiet(c.start, c.minutes), Done());
      ++sent;
    }
  }
  EXPECT_EQ(queries("addUnpush").size(), sent);
  expect_content("P-set_no_disturbing-T", R"({"start_time":"1:00:00","duration_min":0,"level":1})");

  // Level 0 is the removal, whatever the other two say.
  EXPECT_EQ(set_quiet("", 0, 0), Done());
  expect_content("P-unset_no_disturbing-T", R"({"info":""})");
  expect_content("P-unset_no_disturbing-R", R"({"result":""})");
  // An empty start and a span of 0 would both be refused at level 1. Here they go through as one
  // delUnpush, and the addUnpush count must not move.
  EXPECT_EQ(queries("delUnpush").size(), 1u);
  EXPECT_EQ(queries("addUnpush").size(), sent);
  // All eleven cases log their call, including the eight refused ones. The removal logs under its
  // own tag and so isn't counted.
  EXPECT_EQ(records("P-set_no_disturbing-T").size(), std::size(cases));
}

TEST_F(ConversationSettings, QuietHoursReadBackAsTheServerSaysThem) {
  std::atomic<int> asked{0};
  // The replies depend on the order of the calls: nothing set, then a complete setting, then one
  // with a level that can't be converted.
  vmsp.on_query("qryUnpush", [&asked](const ReceivedFrame&) {
    pb::PbGetNoDisturbingResponse body;
    switch (asked++) {
      case 0: body.set_has_set(false); break;
      case 1:
        body.set_has_set(true);
        body.set_start_time("22:00:00");
        body.set_duration(480);
        body.set_level(5);
        break;
      // Level 3 isn't an accepted mute level. The getter must report that as an error and not pass
      // the number on or treat the quiet hours as unset.
      default: body.set_has_set(true); body.set_level(3);
    }
    return Answer{.body = encoded(body)};
  });
  EXPECT_EQ(get_quiet(), Quiet(std::nullopt));
  EXPECT_EQ(get_quiet(), Quiet(QuietHours{"22:00:00", 480, 5}));
  EXPECT_EQ(get_quiet(),
            Quiet(std::unexpected(EngineError::InvalidArgumentPushNotificationMuteLevel)));
  expect_content("P-get_no_disturbing-R",
                 R"({"result":"InvalidArgumentPushNotificationMuteLevel"})");

  disconnect();
  EXPECT_EQ(get_quiet(), Quiet(std::unexpected(EngineError::ConnectionClosed)));
  expect_content("P-get_no_disturbing-R", R"({"result":"ConnectionClosed"})");
  // The fourth read fails on the closed link and sends nothing, so the count stays at the three
  // answered calls.
  EXPECT_EQ(queries("qryUnpush").size(), 3u);
}

TEST_F(ConversationSettings, DraftsAreStoredAsGivenAndNeverLogged) {
  const auto fresh = private_id("fresh");
  // Reading a draft of an unknown conversation gives an empty text, not an error, and must not
  // create the conversation. Saving one does create it.
  EXPECT_EQ(draft(fresh), Result<std::string>(""));
  EXPECT_FALSE(stored(fresh));

  const std::string secret_text = "draft-text-that-stays-private";
  EXPECT_EQ(save_draft(fresh, secret_text), Done());
  EXPECT_TRUE(stored(fresh));
  EXPECT_EQ(draft(fresh), Result<std::string>(secret_text));

  std::string long_text;
  // Alternates one-byte and three-byte characters: 1500 of each, 6000 bytes in all, so a cut by
  // length or inside a character would show in the comparison.
  for (int i = 0; i < 3000; ++i) long_text += (i % 2) ? "\xE5\xAD\x97" : "a";
  EXPECT_EQ(save_draft(fresh, long_text), Done());
  EXPECT_EQ(draft(fresh), Result<std::string>(long_text));
  // Saving an empty text clears the draft. The result reads the same as a draft that was never
  // saved.
  EXPECT_EQ(save_draft(fresh, ""), Done());
  EXPECT_EQ(draft(fresh), Result<std::string>(""));
  expect_content("P-save_text_message_draft-R", R"({"result":""})");
  expect_content("P-get_text_message_draft-T",
                 R"({"conv_type":"Private","target_id":"fresh","channel_id":""})");

  const auto too_long = private_id(std::string(65, 't'));
  EXPECT_EQ(save_draft(too_long, "x"), Done(std::unexpected(EngineError::InvalidArgumentTargetId)));
  EXPECT_EQ(draft(too_long),
            Result<std::string>(std::unexpected(EngineError::InvalidArgumentTargetId)));
  // The refused save must not leave a conversation behind, although a valid save to an unknown
  // target creates one.
  EXPECT_FALSE(stored(too_long));
  // Searches every record for the draft text, since both the save and the read handle it. The call
  // record of the read lists just the conversation's identifiers.
  for (const auto& record : records()) {
    EXPECT_EQ(record.content.find(secret_text), std::string::npos) << record.tag;
  }
}

// Without a connected user no user database is open, which is the state this test needs. The
// blocking helpers belong to the connected fixture, so the calls go to the engine directly.
class ConversationSettingsUnconnected : public EngineFixture {};

TEST_F(ConversationSettingsUnconnected, StoredValuesNeedTheUsersDatabase) {
  OneResult<Result<bool>> pinned;
  engine().get_local_conversation_pin_status(ConversationType::Private, "peer", "",
                                             pinned.callback());
  EXPECT_EQ(pinned.get(), Result<bool>(std::unexpected(EngineError::DatabaseNotOpened)));
  OneResult<Result<PushNotificationMuteLevel>> level;
  engine().get_local_conversation_mute_level(ConversationType::Private, "peer", "",
                                             level.callback());
  EXPECT_EQ(level.get(),
            Result<PushNotificationMuteLevel>(std::unexpected(EngineError::DatabaseNotOpened)));
  OneResult<Result<void>> saved;
  // The arguments are valid, so the missing database is the reason for the error here, for the
  // write as for the two reads before it.
  engine().save_text_message_draft(ConversationType::Private, "peer", "", "x", saved.callback());
  EXPECT_EQ(saved.get(), Result<void>(std::unexpected(EngineError::DatabaseNotOpened)));
}

}  // namespace
}  // namespace vlim::test
