// Pin and no-disturb state: kept on the conversation row and on the target's
// settings row, read back, and synchronised from pulled status changes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/src/engine_def/conversation.h"
#include "tests/support/manual_clock.h"
#include "tests/support/user_db_fixture.h"
#include "tests/user_db/user_db_rows.h"

namespace vlim {
namespace {

using test::blank_conversation;
using test::count;
using test::exec;
using test::kPrivate;
using test::pairs_of;
using test::received_text;
using test::stored_conversation;
using test::TestUserDb;
using Id = ConversationIdentifier;

// Checks that pin flags and mute levels stay in step between two places: the conversation row and
// the target's row in vlt_user, which can exist without a conversation. Messages or plain SQL set
// up the rows, often with different values in the two places, so that the result shows which one
// was used. The calls then go through the database object, and the tests read both tables back.
// This clock value lies far above the small times used in the rows, so a time taken from the clock
// by mistake would stand out.
constexpr std::int64_t kNow = 1'700'000'000'000;

Id private_id(const char* target) {
  return Id::new_(ConversationType::Private, target, "");
}

// (is_top, block_push) of the target's settings row, or none.
std::optional<std::tuple<bool, std::int32_t>> settings(const DbSqlite& db,
                                                       const std::string& target) {
  // Looks the row up by its whole key: target, type 1 and the empty channel. A missing row gives
  // no value, while a failed query throws at the inner value() and fails the test.
  return test::on_pool(db, [&](common::sql::Connection& c) {
    return c
        .query_optional<bool, std::int32_t>(
            "SELECT extra_column2, block_push FROM vlt_user WHERE user_id = ? AND category_id = 1 "
            "AND channel_id = ''",
            target)
        .value();
  });
}

// Stores one message the way that also makes or updates its conversation, and returns the first
// entry of the result, the only one for a batch of one.
std::int64_t store(TestUserDb& t, const MessageBox& m) {
  return t.run(t.db().insert_messages_and_conversations(pairs_of({m}), nullptr, false))
      .value()
      .at(0);
}

TEST(UserDbPin, ReadsNeedARow) {
  TestUserDb t({.encrypted = false});
  DbSqlite& db = t.db();
  const auto not_found = std::unexpected(DbError::of(DbError::Kind::TargetNotFound));
  EXPECT_EQ(t.run(db.get_conversation_pin_status(ConversationType::Private, "none", "")),
            not_found);
  EXPECT_EQ(t.run(db.get_conversation_mute_level(ConversationType::Private, "none", "")).error(),
            not_found.error());

  // The four targets tell the sources apart. "only-user" has just a settings row, so its level 2
  // comes from there; "both" has 5 in the settings and -1 on the conversation, and the
  // conversation wins. The stored numbers 3 and 7 are read back as level 0.
  exec(db,
       "INSERT INTO vlt_user (user_id, category_id, channel_id, block_push) VALUES "
       "('only-user', 1, '', 2), ('both', 1, '', 5);"
       "INSERT INTO vlt_conversation (target_id, category_id, channel_id, is_top, block_status) "
       "VALUES ('both', 1, '', 1, -1), ('three', 1, '', 0, 3), ('seven', 1, '', 0, 7)");
  struct Case {
    const char* target;
    std::int8_t level;
  };
  for (const auto& c :
       std::vector<Case>{{"only-user", 2}, {"both", -1}, {"three", 0}, {"seven", 0}}) {
    // The first value() unwraps the result of the call, the second takes the number out of the
    // level.
    EXPECT_EQ(t.run(db.get_conversation_mute_level(ConversationType::Private, c.target, ""))
                  .value()
                  .value(),
              c.level)
        << c.target;
  }
  EXPECT_EQ(t.run(db.get_conversation_pin_status(ConversationType::Private, "both", "")), true);
  // "three" has a conversation row that is not pinned, which reads as false; without a row the
  // answer was an error instead.
  EXPECT_EQ(t.run(db.get_conversation_pin_status(ConversationType::Private, "three", "")), false);
}

TEST(UserDbPin, PinAndMute) {
  TestUserDb t({.encrypted = false});
  DbSqlite& db = t.db();
  const auto late = store(t, received_text("late", 5000));
  store(t, received_text("plain", 10));
  // Sets a last time that matches neither the message (5000) nor the operation (1000), so a pin
  // that failed to update it would leave a visible 7.
  exec(db, "UPDATE vlt_conversation SET last_time = 7");
  // Only a settings row: this target gets its conversation later, from the pin itself.
  exec(db,
       "INSERT INTO vlt_user (user_id, category_id, channel_id, block_push) VALUES "
       "('muted', 1, '', 4)");
  // The operation time is fixed at 1000 here. The three flags are, in order: pinned, update the
  // last time, and create a missing conversation.
  const auto pin = [&](std::vector<Id> ids, bool pinned, bool update_time, bool create) {
    return t.run(db.pin_conversations(std::move(ids), 1000, pinned, update_time, create)).value();
  };

  // Existing: pinned with the later of the newest message and the
  // operation time; without a row and not to be created: only the settings.
  EXPECT_EQ(pin({private_id("late"), private_id("ghost")}, true, true, false),
            std::vector<Id>{private_id("late")});
  auto row = stored_conversation(db, kPrivate, "late").value();
  EXPECT_TRUE(row.is_top);
  EXPECT_EQ(row.last_time, 5000);
  EXPECT_FALSE(stored_conversation(db, kPrivate, "ghost"));
  // "ghost" is missing from the returned ids, yet its pin is kept in a new settings row with level
  // 0.
  EXPECT_EQ(settings(db, "ghost"), std::tuple(true, 0));

  // Unpinning changes only the flag, whatever the time option says.
  EXPECT_EQ(pin({private_id("late")}, false, true, true), std::vector<Id>{private_id("late")});
  row = stored_conversation(db, kPrivate, "late").value();
  EXPECT_FALSE(row.is_top);
  EXPECT_EQ(row.last_time, 5000);

  // Created: pinned, with the target's level and the operation time.
  EXPECT_EQ(pin({private_id("muted")}, true, false, true), std::vector<Id>{private_id("muted")});
  // The pin was called with the time option off, and the new row still gets 1000: that option
  // matters only for rows that already exist. There is no message, so the newest message id is 0.
  auto expected = blank_conversation(kPrivate, "muted");
  expected.is_top = true;
  expected.last_time = 1000;
  expected.latest_msg_id = 0;
  expected.mute_level = 4;
  EXPECT_EQ(stored_conversation(db, kPrivate, "muted"), expected);
  // The pin is added to the existing settings row and its level 4 is left alone.
  EXPECT_EQ(settings(db, "muted"), std::tuple(true, 4));

  // Muting: both copies; a conversation without a row still has its
  // settings and is reported.
  const auto level = PushNotificationMuteLevel::from_i32(2).value();
  EXPECT_EQ(t.run(db.mute_conversations({private_id("plain"), private_id("nobody")}, level)),
            (std::vector<Id>{private_id("plain"), private_id("nobody")}));
  EXPECT_EQ(stored_conversation(db, kPrivate, "plain")->mute_level, 2);
  EXPECT_FALSE(stored_conversation(db, kPrivate, "nobody"));
  // The row was made by the mute call, so its pin flag is off.
  EXPECT_EQ(settings(db, "nobody"), std::tuple(false, 2));
  // With no conversation row to read, the level comes from the settings.
  EXPECT_EQ(t.run(db.get_conversation_mute_level(ConversationType::Private, "nobody", "")), level);
  // A conversation made later takes the settings.
  store(t, received_text("nobody", 1));
  EXPECT_EQ(stored_conversation(db, kPrivate, "nobody")->mute_level, 2);
  (void)late;
}

TEST(UserDbPin, SyncFromPulledChanges) {
  TestUserDb t({.encrypted = false, .clock = std::make_shared<testing::ManualWallClock>(kNow)});
  DbSqlite& db = t.db();
  // Stores the message alone, without a conversation, so that the sync below has to create the row
  // for "msgs".
  const auto newest = t.run(db.insert_message(received_text("msgs", 300))).value();
  store(t, received_text("existing", 50));
  // Moves the last time to 80, away from the message's 50, so a change that should touch only the
  // level cannot recompute it unnoticed.
  exec(db, "UPDATE vlt_conversation SET last_time = 80, is_top = 0 WHERE target_id = 'existing'");
  exec(db,
       "INSERT INTO vlt_user (user_id, category_id, channel_id, block_push) VALUES "
       "('msgs', 1, '', 5)");
  using Item = ConversationStatusChangeItem;
  // With a null target the id stays unset, and the item then speaks for the whole conversation
  // type instead of one conversation.
  const auto item = [](const char* target) {
    Item i;
    i.conv_type = ConversationType::Private;
    if (target != nullptr) i.target_id = target;
    return i;
  };
  const auto level = [](int n) { return PushNotificationMuteLevel::from_i32(n).value(); };
  std::vector<Item> items;
  items.push_back(item(nullptr));  // nothing at all
  auto type_wide = item(nullptr);
  type_wide.mute_level = level(1);
  type_wide.is_pinned = true;
  items.push_back(type_wide);
  auto only_level = item("existing");
  only_level.mute_level = level(4);
  items.push_back(only_level);
  // The pin time 200 is earlier than the message at 300, so the later of the two, 300, must become
  // the last time.
  auto pin_with_time = item("msgs");
  pin_with_time.is_pinned = true;
  pin_with_time.pin_time = 200;
  items.push_back(pin_with_time);
  auto pin_without_anything = item("empty");
  pin_without_anything.is_pinned = true;
  items.push_back(pin_without_anything);
  ASSERT_TRUE(t.run(db.sync_conversation_status_by_changed_items(items)));

  // The level of the item without a target goes to a table of its own, with one row for the type.
  EXPECT_EQ(count(db,
                  "SELECT count(*) FROM vlt_notify_level WHERE category_id = 1 AND "
                  "notify_level = 1"),
            1);
  // The item carried only a level, so the pin flag and the last time must be as they were.
  auto existing = stored_conversation(db, kPrivate, "existing").value();
  EXPECT_EQ(existing.mute_level, 4);
  EXPECT_FALSE(existing.is_top);
  EXPECT_EQ(existing.last_time, 80);
  // Created pinned, level from the settings, last time the later of the pin
  // and the newest message.
  auto expected = blank_conversation(kPrivate, "msgs");
  expected.is_top = true;
  expected.mute_level = 5;
  expected.last_time = 300;
  expected.latest_msg_id = newest;
  // Comparing the whole row also shows that the newest message was linked, and that level 5 came
  // from the settings, since the item had none.
  EXPECT_EQ(stored_conversation(db, kPrivate, "msgs"), expected);
  // A pin without a time and without messages creates nothing.
  EXPECT_FALSE(stored_conversation(db, kPrivate, "empty"));
  EXPECT_EQ(settings(db, "empty"), std::tuple(true, 0));

  // On an existing row a pin without time and messages sets last time 0.
  store(t, received_text("zeroed", 0));
  auto zero = item("zeroed");
  zero.is_pinned = true;
  ASSERT_TRUE(t.run(db.sync_conversation_status_by_changed_items({zero})));
  EXPECT_EQ(stored_conversation(db, kPrivate, "zeroed")->last_time, 0);
  EXPECT_TRUE(stored_conversation(db, kPrivate, "zeroed")->is_top);

  // A failing conversation update rolls the whole batch back.
  exec(db,
       "CREATE TRIGGER refuse BEFORE UPDATE ON vlt_conversation WHEN OLD.target_id = 'existing' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // This item could be applied on its own and stands before the refused one. Its level -1 must be
  // gone afterwards, leaving the 5 from the first sync.
  auto first = item("msgs");
  first.mute_level = level(-1);
  auto failing = item("existing");
  failing.mute_level = level(0);
  EXPECT_FALSE(t.run(db.sync_conversation_status_by_changed_items({first, failing})));
  EXPECT_EQ(stored_conversation(db, kPrivate, "msgs")->mute_level, 5);

  // The database object outlives the engine but depends on it: once the engine is gone, even an
  // empty list is answered with an error rather than with success.
  t.engine.reset();
  EXPECT_EQ(t.run(db.sync_conversation_status_by_changed_items({})),
            std::unexpected(DbError::of(DbError::Kind::EngineDropped)));
}

}  // namespace
}  // namespace vlim
