// The conversation-status pull, the pin and mute changes with their re-send
// after a refused sync time, and the removal of conversations, against the
// strict test server with real user files.
#include <gtest/gtest.h>

#include <atomic>

#include "engine/src/status/status_manager.h"
#include "tests/request/conversation_request_util.h"
#include "tests/support/full_disk.h"
#include "tests/wire/wire_bytes.h"

namespace vlim::test {
namespace {

// kA has an empty channel and kG has channel "c", so the tests cover both forms of that field. On
// the wire they show as type 1 with "" and type 3 with "c".
const ConversationIdentifier kA{ConversationType::Private, "a", ""};
const ConversationIdentifier kG{ConversationType::Group, "g", "c"};

using Changes = std::vector<ConversationStatusChangeItem>;

// What the conversation-status listener heard.
class HeardChanges {
 public:
  std::function<void(Changes)> listener() {
    // The returned function owns a share of the state, so a call that comes after this object is
    // gone still writes to live memory.
    return [state = state_](Changes changes) {
      std::lock_guard lock(state->mutex);
      state->calls.push_back(std::move(changes));
      state->changed.notify_all();
    };
  }
  // Waits up to kWait for the call with this index, counted from 0, and returns a copy made under
  // the lock, or nullopt if it did not come. The test is on the size of the list, so a call that
  // came before the wait is returned at once.
  std::optional<Changes> wait_call(std::size_t index) {
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_for(lock, kWait, [&] { return state_->calls.size() > index; })) {
      return std::nullopt;
    }
    return state_->calls[index];
  }
  // A snapshot without a wait: a count that has not grown proves something only after the test has
  // waited for a later event.
  std::size_t calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls.size();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Changes> calls;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Types 1 and 2 are the mute level and the pin in the cases below. Without `time` the item's field
// stays unset, which must read back as no pin time.
void add_change(pb::PbConversationStatus& status, std::int32_t type, const std::string& value,
                std::optional<std::int64_t> time = std::nullopt) {
  auto* item = status.add_change_item_list();
  item->set_changed_type(type);
  item->set_changed_value(value);
  if (time) item->set_time(*time);
}

// One script serves six pulls and tells them apart by the sync time they carry: 0 brings every
// status, 500 an older time, 1 to 3 the bad answers, and 4 the marker that closes the run.
TEST(ConversationStatusPull, AnswersReachTheCursorTheDatabaseAndTheListener) {
  ConversationPeer peer;
  HeardChanges heard;
  // The listener goes in before the first pull, because the records of that pull are what the test
  // reads.
  peer.run(peer.fx.engine->status_manager().set_conv_status_listener(heard.listener()));

  struct Case {
    std::string target;
    std::vector<std::pair<std::int32_t, std::string>> items;
    std::optional<std::int32_t> level;
    std::optional<bool> pinned;
  };
  // An empty `level` or `pinned` means the record must not carry that value. "3" is a number yet
  // must give no level, while "abc" must give the level of 0. Of the pin texts only "1" means
  // pinned.
  const Case cases[] = {
      {"level text 3", {{1, "3"}}, std::nullopt, std::nullopt},
      {"level -1", {{1, "-1"}}, -1, std::nullopt},
      {"level letters", {{1, "abc"}}, 0, std::nullopt},
      {"pin 1", {{2, "1"}}, std::nullopt, true},
      {"pin 0", {{2, "0"}}, std::nullopt, false},
      {"pin 2", {{2, "2"}}, std::nullopt, false},
      {"pin empty", {{2, ""}}, std::nullopt, false},
      {"two pins, the last holds", {{2, "1"}, {2, "0"}}, std::nullopt, false},
      {"other kinds skipped", {{3, "1"}, {0, "1"}}, std::nullopt, std::nullopt},
  };
  // 500 is the time of the whole answer, and the value the first pull must leave in the store.
  auto full = status_answer(500);
  for (const auto& c : cases) {
    auto& status = *full.add_conversation_status_vec();
    status.set_conversation_type(1);
    status.set_target_id(c.target);
    for (const auto& [type, value] : c.items) add_change(status, type, value);
  }
  // Both kinds in one status make one record.
  auto& both = *full.add_conversation_status_vec();
  both.set_conversation_type(3);
  both.set_target_id("g");
  both.set_channel_id("c");
  // The status time 60 and the pin item's time 77 differ on purpose: a record that took one for
  // the other would fail the update_time or pin_time check.
  both.set_update_time(60);
  add_change(both, 1, "2");
  add_change(both, 2, "1", 77);

  // Answered by the sync time the pull sends.
  peer.fx.server.on_query("pullSeAtts", [full](const ReceivedFrame& frame) {
    switch (read_body<pb::PbPullConversationStatusRequest>(frame).sync_time()) {
      case 0: return Answer{.body = body_of(full)};
      case 500: return answer_with(400);  // no statuses, an older time
      // The refusal carries the full body as well, so a client that read the body in spite of the
      // status would call the listener a second time.
      case 1: return Answer{.status = 20607, .body = body_of(full)};
      case 2: return Answer{};  // no body
      // A lone field tag with no value after it, which protobuf cannot parse.
      case 3: return Answer{.body = {0x08}};
      default: return answer_with(900);
    }
  });

  peer.send(peer.builder().build_pull_conversation_status(0));
  const auto first = heard.wait_call(0);
  ASSERT_TRUE(first);
  // Each status gives one record, even the one whose kinds are both skipped: nine cases and the
  // group make ten. Records are then matched by index, so the server's order must be kept.
  ASSERT_EQ(first->size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto& got = (*first)[i];
    SCOPED_TRACE(c.target);
    EXPECT_EQ(got.conv_type, ConversationType::Private);
    EXPECT_EQ(got.target_id, c.target);
    EXPECT_FALSE(got.channel_id);
    EXPECT_EQ(got.is_pinned, c.pinned);
    EXPECT_EQ(got.mute_level,
              c.level ? PushNotificationMuteLevel::from_i32(*c.level) : std::nullopt);
    EXPECT_FALSE(got.pin_time);
  }
  const auto& record = first->back();
  EXPECT_EQ(record.conv_type, ConversationType::Group);
  EXPECT_EQ(record.channel_id, "c");
  EXPECT_EQ(record.update_time, 60);
  EXPECT_EQ(record.pin_time, 77);
  EXPECT_EQ(record.is_pinned, true);
  EXPECT_EQ(record.mute_level, PushNotificationMuteLevel::from_i32(2));
  EXPECT_TRUE(peer.wait_sync_time(500));
  // The listener's record alone does not show that the change was stored, so the pin and the mute
  // level are read back from the database too.
  EXPECT_EQ(peer.run(peer.fx.engine->db_agent().for_host_call().get_conversation_pin_status(
                ConversationType::Group, "g", "c")),
            Result<bool>(true));
  EXPECT_EQ(peer.run(peer.fx.engine->db_agent().for_host_call().get_conversation_mute_level(
                ConversationType::Group, "g", "c")),
            Result<PushNotificationMuteLevel>(*PushNotificationMuteLevel::from_i32(2)));

  // No statuses and an older time: stored as given, the waiting callback
  // released, the listener not called.
  std::atomic<std::int64_t> released{-1};
  // The callback is registered with 500, the time stored now. It must be released by 400, so a
  // wait ends on whatever time is stored next, not just on a greater one.
  ASSERT_TRUE(peer.run(peer.fx.engine->user_store().register_conv_status_sync_cb(
      [&released](std::int64_t t) { released = t; }, 500)));
  peer.send(peer.builder().build_pull_conversation_status(500));
  EXPECT_TRUE(peer.wait_sync_time(400));
  // Read without a further wait, so the callback has to have run by the time 400 can be seen in
  // the store.
  EXPECT_EQ(released.load(), 400);

  // A refusal, no body, a body that does not decode: nothing changes. The
  // marker pull after them stores 900.
  for (const std::int64_t sent : {1, 2, 3}) {
    peer.send(peer.builder().build_pull_conversation_status(sent));
  }
  peer.send(peer.builder().build_pull_conversation_status(4));
  EXPECT_TRUE(peer.wait_sync_time(900));
  // Still the one call of the first pull: the answers with 400 and 900 list no statuses, and the
  // three between them must be dropped whole.
  EXPECT_EQ(heard.calls(), 1u);

  const auto pulls = peer.frames("pullSeAtts");
  // The pulls for 0, 500, 1, 2, 3 and 4, with no extra one sent by the client after a bad answer.
  ASSERT_EQ(pulls.size(), 6u);
  EXPECT_EQ(pulls[0].qos, 1);
  EXPECT_EQ(pulls[0].target_id, "");
  // A sync time of 0 is written out, not left off the wire as a default value.
  EXPECT_EQ(decode_raw(pulls[0].body), "1: 0\n");
  EXPECT_TRUE(peer.fx.server.no_errors());
}

// The server refuses the first change with 26002 and accepts the next,
// stamping its answer with `accepted`.
AnswerScript refuse_once_then(std::int64_t accepted) {
  // Shared, so that copies of the script count together and the const lambda can still change it.
  // fetch_add gives the count before the call: 0 is refused, 1 and later are accepted.
  auto count = std::make_shared<std::atomic<int>>(0);
  return [count, accepted](const ReceivedFrame&) {
    return count->fetch_add(1) == 0 ? Answer{.status = 26002} : answer_with(accepted);
  };
}

// Serves mute frames as well as pin frames: both go out on "setSeAtt" with the sync time in field
// 1.
std::int64_t sent_sync_time(const ReceivedFrame& frame) {
  return read_body<pb::PbPinConversationsRequest>(frame).sync_time();
}

TEST(ConversationSetting, ARefusedSyncTimePullsTheNewerOneAndSendsAgain) {
  ConversationPeer peer;
  // The stored time equals the one the pin sends, so the store has nothing newer to offer after
  // the refusal. The path is: change with 100 refused, pull from 100 stores 200, change with 200
  // accepted, 300 stored.
  peer.store_sync_time(100);
  peer.fx.server.on_query("setSeAtt", refuse_once_then(300));
  peer.fx.server.on_query("pullSeAtts", answer_with(200));
  Outcomes<Ids> pinned;

  // The three flags are pinned, create if missing, and update the time, in the order the result
  // log shows them. Neither conversation is stored beforehand, so both ids can come back only
  // because creation is on.
  peer.send(peer.builder().build_pin_conversations({kA, kG}, true, true, false, 100,
                                                   pinned.callback("pin")));
  const auto got = pinned.wait_for("pin");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Result<Ids>(Ids{kA, kG}));
  // The time of the accepting answer replaces the 200 the pull had stored.
  EXPECT_EQ(peer.stored_sync_time(), 300);
  const auto pulls = peer.frames("pullSeAtts");
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(read_body<pb::PbPullConversationStatusRequest>(pulls[0]).sync_time(), 100);
  const auto changes = peer.frames("setSeAtt");
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(sent_sync_time(changes[0]), 100);
  EXPECT_EQ(sent_sync_time(changes[1]), 200);
  // The same change but for the sync time.
  auto first = read_body<pb::PbPinConversationsRequest>(changes[0]);
  auto second = read_body<pb::PbPinConversationsRequest>(changes[1]);
  // With the times removed, equal bytes mean an equal change. The partial form serializes even if
  // a required field is missing, so the clearing cannot make it fail.
  first.clear_sync_time();
  second.clear_sync_time();
  EXPECT_EQ(first.SerializePartialAsString(), second.SerializePartialAsString());
  // Created pinned.
  EXPECT_EQ(peer.run(peer.fx.engine->db_agent().for_host_call().get_conversation_pin_status(
                ConversationType::Group, "g", "c")),
            Result<bool>(true));
  // The refused attempt is logged as a failure of its own, although the caller hears only the
  // final success.
  EXPECT_TRUE(peer.fx.logs->wait_for("P-ping_conv_result-S", R"("code":"SettingSyncFailed")"));
  EXPECT_TRUE(peer.fx.logs->wait_for(
      "P-ping_conv_result-S",
      R"("code":"Success","timestamp":1700000000000,"is_pinned":true,"need_created":true,"need_update_time":false)"));
  // One callback for the two attempts.
  EXPECT_EQ(pinned.count("pin"), 1u);
  EXPECT_TRUE(peer.fx.server.no_errors());
}

// A stored sync time other than the refused one is sent at once, newer or
// (after a pull stored an older one) older; no pull is needed.
TEST(ConversationSetting, ARefusalBehindTheStoredTimeSendsAgainAtOnce) {
  // Both values differ from the 100 that is sent and refused, and that difference alone must
  // trigger the second send. Each round needs its own peer, since the frames and the script's
  // counter would carry over.
  for (const std::int64_t stored : {150, 50}) {
    SCOPED_TRACE(stored);
    ConversationPeer peer;
    peer.store_sync_time(stored);
    peer.fx.server.on_query("setSeAtt", refuse_once_then(700));
    Outcomes<Ids> muted;
    // Unlike the pin builder, the mute builder takes no flag for creating a missing conversation,
    // so kA is stored first.
    peer.add_conversation(kA);
    peer.send(peer.builder().build_mute_conversations({kA}, *PushNotificationMuteLevel::from_i32(5),
                                                      100, muted.callback("mute")));
    const auto got = muted.wait_for("mute");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Result<Ids>(Ids{kA}));
    const auto changes = peer.frames("setSeAtt");
    ASSERT_EQ(changes.size(), 2u);
    // The second send carries the stored time as it is: 150 in the first round, and 50, below the
    // refused 100, in the second.
    EXPECT_EQ(sent_sync_time(changes[1]), stored);
    EXPECT_TRUE(peer.frames("pullSeAtts").empty());
    EXPECT_EQ(peer.stored_sync_time(), 700);
    EXPECT_EQ(peer.run(peer.fx.engine->db_agent().for_host_call().get_conversation_mute_level(
                  ConversationType::Private, "a", "")),
              Result<PushNotificationMuteLevel>(*PushNotificationMuteLevel::from_i32(5)));
    EXPECT_EQ(muted.count("mute"), 1u);
    EXPECT_TRUE(peer.fx.server.no_errors());
  }
}

// Sync times are taken as the server gives them: a pull that stores the
// refused time again still releases the change, and an older time in a
// success answer is stored.
TEST(ConversationSetting, SyncTimesAreTakenAsGiven) {
  ConversationPeer peer;
  peer.store_sync_time(100);
  // The path here is: 100 refused, the pull stores 100 again, the change goes out again with 100,
  // and the accepting answer moves the stored time back to 50. A client that waited for a greater
  // time would never send again.
  peer.fx.server.on_query("setSeAtt", refuse_once_then(50));
  peer.fx.server.on_query("pullSeAtts", answer_with(100));
  Outcomes<Ids> pinned;
  peer.send(peer.builder().build_pin_conversations({kA}, false, false, false, 100,
                                                   pinned.callback("pin")));
  const auto got = pinned.wait_for("pin");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Result<Ids>(Ids{}));  // unpinning a conversation that is not stored
  const auto changes = peer.frames("setSeAtt");
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(sent_sync_time(changes[1]), 100);
  EXPECT_EQ(peer.stored_sync_time(), 50);
  EXPECT_EQ(pinned.count("pin"), 1u);
  EXPECT_TRUE(peer.fx.server.no_errors());
}

// A status answer whose changes cannot be stored (the database's disk is
// full; "user.kv", in a folder of its own, is not) leaves the sync time
// where it was: the listener hears nothing, and a pin waiting for a newer
// sync time is not sent again with one past changes the store does not
// hold. Its wait ends as it would without an answer.
TEST(ConversationSetting, ChangesNotStoredReleaseNoWaitingChange) {
  // The one second is the limit on waiting for a newer sync time. That limit is what ends this
  // pin, so it is set short.
  ConversationPeer peer(conversation_timeouts(Millis{1'000}));
  HeardChanges heard;
  peer.run(peer.fx.engine->status_manager().set_conv_status_listener(heard.listener()));
  peer.store_sync_time(100);
  peer.fx.server.on_query("setSeAtt", refuse_once_then(300));
  auto newer = status_answer(200);
  auto& status = *newer.add_conversation_status_vec();
  status.set_conversation_type(3);
  status.set_target_id("g");
  status.set_channel_id("c");
  // The answer needs a change that has to be stored. An answer without statuses would only move
  // the sync time, and "user.kv" can still take that.
  add_change(status, 2, "1", 150);
  peer.fx.server.on_query("pullSeAtts", Answer{.body = body_of(newer)});
  Outcomes<Ids> pinned;
  // Filled only now, after the listener and the time 100 are in place, and kept in scope until the
  // checks are done.
  FullDisk disk(peer.fx.store.path() / "app-key" / "test-user");
  peer.send(
      peer.builder().build_pin_conversations({kA}, true, true, false, 100, pinned.callback("pin")));
  const auto got = pinned.wait_for("pin");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Result<Ids>(std::unexpected(EngineError::SettingSyncFailed)));
  EXPECT_EQ(peer.frames("pullSeAtts").size(), 1u);
  // The script would have accepted a second send, so one frame shows that none was made.
  EXPECT_EQ(peer.frames("setSeAtt").size(), 1u);
  EXPECT_EQ(peer.stored_sync_time(), 100);
  EXPECT_EQ(heard.calls(), 0u);
  EXPECT_EQ(pinned.count("pin"), 1u);
  EXPECT_TRUE(peer.fx.server.no_errors());
}

TEST(ConversationSetting, BodiesOnTheWire) {
  ConversationPeer peer;
  // Each change is awaited before the next is sent, so the frames can be checked by index.
  peer.fx.server.on_query("setSeAtt", answer_with(1));
  Outcomes<Ids> done;
  peer.send(peer.builder().build_mute_conversations({kA}, *PushNotificationMuteLevel::from_i32(-1),
                                                    7, done.callback("-1")));
  ASSERT_TRUE(done.wait_for("-1"));
  peer.send(peer.builder().build_mute_conversations({kG}, *PushNotificationMuteLevel::from_i32(5),
                                                    8, done.callback("5")));
  ASSERT_TRUE(done.wait_for("5"));
  // A pin of no conversations still goes to the server, as a body with just the sync time, and
  // succeeds with no ids.
  peer.send(peer.builder().build_pin_conversations({}, true, false, false, 9,
                                                   done.callback("empty pin")));
  const auto empty = done.wait_for("empty pin");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Result<Ids>(Ids{}));

  const auto changes = peer.frames("setSeAtt");
  ASSERT_EQ(changes.size(), 3u);
  // Field 1 is the sync time and field 2 one conversation: its type, its target, the change as a
  // kind and a text value, and the channel, which is written even when empty.
  EXPECT_EQ(decode_raw(changes[0].body),
            "1: 7\n2 {\n  1: 1\n  2: \"a\"\n  4 {\n    1: 1\n    2: \"-1\"\n  }\n  5: \"\"\n}\n");
  EXPECT_EQ(decode_raw(changes[1].body),
            "1: 8\n2 {\n  1: 3\n  2: \"g\"\n  4 {\n    1: 1\n    2: \"5\"\n  }\n  5: \"c\"\n}\n");
  EXPECT_EQ(decode_raw(changes[2].body), "1: 9\n");
  for (const auto& frame : changes) {
    EXPECT_EQ(frame.qos, 1);
    EXPECT_EQ(frame.target_id, "");
  }
  EXPECT_TRUE(peer.fx.server.no_errors());
}

// Answers that end a change without applying it.
TEST(ConversationSetting, FailedAnswers) {
  ConversationPeer peer;
  peer.store_sync_time(10);
  // The last body announces five bytes for field 2 and brings one, so it cannot be parsed. A
  // missing body ends with the same error, because an accepted change must come with a sync time.
  const struct {
    std::string key;
    Answer answer;
    EngineError expected;
  } cases[] = {
      {"refused", Answer{.status = 20607}, EngineError::RequestOverFrequency},
      {"unknown status", Answer{.status = 65000}, EngineError::NotSupportedYet},
      {"no body", Answer{}, EngineError::JsonParserFailed},
      {"not a status answer", Answer{.body = {0x12, 0x05, 0x74}}, EngineError::JsonParserFailed},
  };
  peer.fx.server.on_query("setSeAtt", [&cases](const ReceivedFrame& frame) {
    // The target id doubles as the case key, so the changes can all be under way at once and still
    // get their own answers.
    const auto key =
        read_body<pb::PbPinConversationsRequest>(frame).conversation_status_vec(0).target_id();
    for (const auto& c : cases) {
      if (c.key == key) return c.answer;
    }
    // For a target that is in no case; no case expects what this status gives.
    return Answer{.status = 1};
  });
  Outcomes<Ids> done;
  for (const auto& c : cases) {
    // Creation is on, so a change applied by mistake would leave a conversation behind for the
    // check below to find.
    peer.send(peer.builder().build_pin_conversations(
        {ConversationIdentifier{ConversationType::Private, c.key, ""}}, true, true, true, 10,
        done.callback(c.key)));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto got = done.wait_for(c.key);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Result<Ids>(std::unexpected(c.expected)));
    EXPECT_FALSE(peer.has_conversation({ConversationType::Private, c.key, ""}));
  }
  EXPECT_EQ(peer.stored_sync_time(), 10);

  // Accepted, but without the user's database: the change is not stored,
  // so the sync time stays and the next status pull brings the change.
  peer.fx.server.on_query("setSeAtt", answer_with(20));
  peer.run(peer.fx.engine->db_agent().close());
  peer.send(peer.builder().build_mute_conversations({kA}, PushNotificationMuteLevel(), 10,
                                                    done.callback("no database")));
  const auto no_db = done.wait_for("no database");
  ASSERT_TRUE(no_db);
  EXPECT_EQ(*no_db, Result<Ids>(std::unexpected(EngineError::DatabaseNotOpened)));
  EXPECT_EQ(peer.stored_sync_time(), 10);

  // Refused or accepted without "user.kv" either.
  peer.run(peer.fx.engine->user_store().close());
  peer.send(peer.builder().build_pin_conversations({kA}, true, true, true, 20,
                                                   done.callback("accepted, no user.kv")));
  const auto no_kv = done.wait_for("accepted, no user.kv");
  ASSERT_TRUE(no_kv);
  EXPECT_EQ(*no_kv, Result<Ids>(std::unexpected(EngineError::DatabaseNotOpened)));
  // Without "user.kv" there is no stored time to compare or to wait for, so the refusal ends the
  // change at once, and no pull is sent.
  peer.fx.server.on_query("setSeAtt", Answer{.status = 26002});
  peer.send(peer.builder().build_pin_conversations({kA}, true, true, true, 20,
                                                   done.callback("refused, no user.kv")));
  const auto refused = done.wait_for("refused, no user.kv");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, Result<Ids>(std::unexpected(EngineError::SettingSyncFailed)));
  EXPECT_TRUE(peer.frames("pullSeAtts").empty());
  // Four cases and the three changes after them, each answered once.
  EXPECT_EQ(done.total(), std::size(cases) + 3);
  EXPECT_TRUE(peer.fx.server.no_errors());
}

// A pin refused while the stored sync time equals the sent one, whose status
// pull the server leaves unanswered: it waits.
void start_waiting_pin(ConversationPeer& peer, const Outcomes<Ids>& pinned) {
  peer.store_sync_time(100);
  peer.fx.server.on_query("setSeAtt", refuse_once_then(300));
  peer.fx.server.on_query("pullSeAtts", Answer{.silent = true});
  peer.send(
      peer.builder().build_pin_conversations({kA}, true, true, false, 100, pinned.callback("pin")));
  ASSERT_TRUE(peer.wait_frames("pullSeAtts", 1));
}

// Checks only how the wait ended. That there was no second callback is checked by
// expect_nothing_resent, after a late one has had time to show.
void expect_ended_once(const Outcomes<Ids>& pinned) {
  const auto got = pinned.wait_for("pin");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Result<Ids>(std::unexpected(EngineError::SettingSyncFailed)));
}

// Newer sync times stored from `from` on send nothing again.
void expect_nothing_resent(ConversationPeer& peer, const Outcomes<Ids>& pinned, std::int64_t from) {
  // The second round trip goes after any re-send the first released.
  for (const std::int64_t next : {from + 100, from + 200}) {
    // Replaces the silent script. With `from` at 100, a pull from 100 stores 200 and a pull from
    // 200 stores 300.
    peer.fx.server.on_query("pullSeAtts", answer_with(next));
    peer.send(peer.builder().build_pull_conversation_status(next - 100));
    ASSERT_TRUE(peer.wait_sync_time(next));
  }
  // Just the first, refused send. A change still waiting would have been released by the new times
  // and accepted.
  EXPECT_EQ(peer.frames("setSeAtt").size(), 1u);
  EXPECT_EQ(pinned.count("pin"), 1u);
  EXPECT_TRUE(peer.fx.server.no_errors());
}

// The connection is lost: the wait ends, nothing is sent after the
// reconnect.
TEST(ConversationSetting, ALostConnectionEndsTheWait) {
  ConversationPeer peer;
  Outcomes<Ids> pinned;
  start_waiting_pin(peer, pinned);
  peer.fx.server.send_disconnect(1);
  // The wait has to end on the loss itself, before the new connection gives a re-send a way out.
  expect_ended_once(pinned);
  ASSERT_TRUE(peer.fx.connect_user());
  expect_nothing_resent(peer, pinned, 100);
}

// Another user's "user.kv" never sends the previous user's change.
TEST(ConversationSetting, ClosingTheUsersFilesEndsTheWait) {
  ConversationPeer peer;
  Outcomes<Ids> pinned;
  start_waiting_pin(peer, pinned);
  peer.run(peer.fx.engine->user_store().close());
  expect_ended_once(pinned);
  TempDir next_user;
  ASSERT_TRUE(peer.run(peer.fx.engine->user_store().try_open(next_user.path())));
  // Differs from the 100 the pin was sent with, so a wait carried over to the new file would count
  // as over.
  peer.store_sync_time(500);
  expect_nothing_resent(peer, pinned, 500);
}

// The wait and the request time-out, each shortened alone.
TEST(ConversationSetting, WaitsEnd) {
  {
    // Only the wait for a newer time is short here. The pull stays unanswered, so nothing else
    // brings the change to its end.
    ConversationPeer peer(conversation_timeouts(Millis{300}));
    peer.store_sync_time(100);
    peer.fx.server.on_query("setSeAtt", refuse_once_then(300));
    peer.fx.server.on_query("pullSeAtts", Answer{.silent = true});
    Outcomes<Ids> done;
    peer.send(peer.builder().build_pin_conversations({kA}, true, false, true, 100,
                                                     done.callback("no newer time")));
    const auto waited = done.wait_for("no newer time");
    ASSERT_TRUE(waited);
    EXPECT_EQ(*waited, Result<Ids>(std::unexpected(EngineError::SettingSyncFailed)));
    EXPECT_EQ(peer.frames("setSeAtt").size(), 1u);
    EXPECT_EQ(done.total(), 1u);
    EXPECT_TRUE(peer.fx.server.no_errors());
  }
  // Now the wait is long and the request time-out short. The server never refuses the change, so
  // the error is the time-out's and not SettingSyncFailed.
  ConversationPeer peer(conversation_timeouts(Millis{30'000}, Millis{500}));
  peer.fx.server.on_query("setSeAtt", Answer{.silent = true});
  Outcomes<Ids> done;
  peer.send(peer.builder().build_pin_conversations({kA}, true, false, true, 100,
                                                   done.callback("no answer")));
  const auto timed_out = done.wait_for("no answer");
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(*timed_out, Result<Ids>(std::unexpected(EngineError::SocketRecvTimeout)));
  // The time-out is logged with timestamp 0, as there was no answer to take one from.
  EXPECT_TRUE(peer.fx.logs->wait_for(
      "P-ping_conv_result-S",
      R"("code":"SocketRecvTimeout","timestamp":0,"is_pinned":true,"need_created":false,"need_update_time":true)"));
  EXPECT_EQ(done.total(), 1u);
  EXPECT_TRUE(peer.fx.server.no_errors());
}

TEST(ConversationBatchDelete, RemovesLocallyOnlyWhatTheServerRemoved) {
  ConversationPeer peer;
  const ConversationIdentifier kept{ConversationType::Private, "kept", ""};
  for (const auto& id : {kA, kG, kept}) peer.add_conversation(id);
  peer.fx.server.on_query("delRelationBatch", [](const ReceivedFrame& frame) {
    const auto body = read_body<pb::PbConversationBatchDeleteRequest>(frame);
    // Looking at the first relation is enough, since "kept" is deleted in a request of its own.
    return body.relation(0).conversationid() == "kept" ? Answer{.status = 20607} : Answer{};
  });
  Outcomes<std::uint64_t> done;
  auto record = [&done](std::string key) { return done.callback(std::move(key)); };

  peer.send(peer.builder().build_batch_delete_conversation({kept}, record("refused")));
  const auto refused = done.wait_for("refused");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, Result<std::uint64_t>(std::unexpected(EngineError::RequestOverFrequency)));
  EXPECT_TRUE(peer.has_conversation(kept));

  // Answered with an empty body.
  peer.send(peer.builder().build_batch_delete_conversation({kA, kG}, record("two")));
  const auto two = done.wait_for("two");
  ASSERT_TRUE(two);
  // The result is the number of conversations removed, and an empty answer counts as success for
  // all that were asked for.
  EXPECT_EQ(*two, Result<std::uint64_t>(2));
  EXPECT_FALSE(peer.has_conversation(kA));
  EXPECT_FALSE(peer.has_conversation(kG));
  EXPECT_TRUE(peer.has_conversation(kept));

  const auto sent = peer.frames("delRelationBatch");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].qos, 1);
  EXPECT_EQ(sent[1].target_id, "");
  // One entry for each conversation, with the target before the type, the reverse of the setting
  // body.
  EXPECT_EQ(decode_raw(sent[1].body),
            "1 {\n  1: \"a\"\n  2: 1\n  3: \"\"\n}\n1 {\n  1: \"g\"\n  2: 3\n  3: \"c\"\n}\n");

  // The server still accepts this delete, so the error can only come from the local removal.
  peer.run(peer.fx.engine->db_agent().close());
  peer.send(peer.builder().build_batch_delete_conversation({kA}, record("no database")));
  const auto no_db = done.wait_for("no database");
  ASSERT_TRUE(no_db);
  EXPECT_EQ(*no_db, Result<std::uint64_t>(std::unexpected(EngineError::DatabaseNotOpened)));
  EXPECT_EQ(done.total(), 3u);
  EXPECT_TRUE(peer.fx.server.no_errors());
}

}  // namespace
}  // namespace vlim::test
