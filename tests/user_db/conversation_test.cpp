// Conversation rows: creation with the newest message and the target's
// settings, the time and counter updates, public-service conversations,
// marking read; the conversation list with its paging, and drafts.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/src/engine_def/conversation.h"
#include "engine/src/storage/sqldb/db_statements.h"
#include "tests/support/manual_clock.h"
#include "tests/support/user_db_fixture.h"
#include "tests/user_db/user_db_rows.h"

namespace vlim {
namespace {

using test::blank_conversation;
using test::conversation_row;
using test::count;
using test::exec;
using test::journal;
using test::kPrivate;
using test::on_pool;
using test::stored_conversation;
using test::stored_message;
using test::TestUserDb;

// The category id as it stands in the rows, for comparing stored conversations; calls to the
// database take the ConversationType instead.
constexpr std::int32_t kGroup = 3;
// Far later than the small message times used in these tests, so a row stamped with the current
// time cannot be mistaken for one that took a message's time.
constexpr std::int64_t kNow = 1'700'000'000'000;

// The clock is fixed at kNow, so a row that falls back on the current time can be compared
// exactly.
TestUserDb clocked_db() {
  return TestUserDb(
      {.encrypted = false, .clock = std::make_shared<testing::ManualWallClock>(kNow)});
}

TEST(UserDbConversations, CreatedRowsTakeTheNewestMessageAndTheTargetSettings) {
  auto t = clocked_db();
  DbSqlite& db = t.db();
  // A pin and level that arrived before the conversation existed.
  exec(db,
       "INSERT INTO vlt_user (user_id, category_id, channel_id, extra_column2, block_push) "
       "VALUES ('p', 1, '', 1, 2)");
  // Stores a message in the conversation "q" with this send time and returns its row id. No
  // conversation row is expected to come of it, as the first check in the loop below shows.
  const auto pid = [&](std::int64_t time) {
    return t.run(db.insert_message(test::sent_text("q", time))).value();
  };
  const auto a = pid(100);
  const auto b = pid(300);
  const auto c = pid(200);  // stored last, but not the newest
  (void)a;
  (void)c;

  // The time and latest id are what the caller passes in; the function fills in what the created
  // row should hold instead.
  struct Case {
    const char* name;
    std::string target;
    std::int64_t last_time;
    std::int64_t latest_id;
    std::function<void(TableConversation&)> expect;
  };
  // For "p" no message is stored: time 0 turns into kNow, and the given id -1 stays. For "q" the
  // stored messages win: the given 250 and 9 give way to 300 and the id of b, although c was
  // inserted after it.
  const std::vector<Case> cases = {
      {"no message, no time: now, the given latest id, the target's pin and level", "p", 0, -1,
       [](TableConversation& r) {
         r.last_time = kNow;
         r.latest_msg_id = -1;
         r.is_top = true;
         r.mute_level = 2;
       }},
      {"messages: the newest by send time, its time when later", "q", 250, 9,
       [&](TableConversation& r) {
         r.last_time = 300;
         r.latest_msg_id = b;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(t.run(db.is_conversation_exist(ConversationType::Private, c.target, "")).value());
    ASSERT_TRUE(t.run(db.insert_conversation(ConversationType::Private, c.target, "", c.last_time,
                                             c.latest_id, "Title", 3, 1, 2, 7, 55)));
    // These fields are taken straight from the arguments, so they are common to both cases; the
    // case then adds time, latest message and settings.
    auto expected = blank_conversation(kPrivate, c.target);
    expected.title = "Title";
    expected.unread_count = 3;
    expected.mention_count = 1;
    expected.mention_me_count = 2;
    expected.channel_type = 7;
    expected.first_unread_time = 55;
    c.expect(expected);
    EXPECT_EQ(stored_conversation(db, kPrivate, c.target), expected);
    EXPECT_TRUE(t.run(db.is_conversation_exist(ConversationType::Private, c.target, "")).value());
  }
  EXPECT_TRUE(t.logs().wait_for("P-db_mapper-S", R"(insert_conversation: \"q\")"));

  // On an existing row only the latest message, time, counters and first
  // unread time change; the counters are replaced, not added to.
  exec(db,
       "UPDATE vlt_conversation SET conversation_title = 'Kept', draft_message = 'd', "
       "read_time = 9, is_top = 1 WHERE target_id = 'q'");
  // Read after the direct update, so the snapshot includes the title, draft, read time and pin
  // that the next call has to leave alone.
  auto before = stored_conversation(db, kPrivate, "q").value();
  // The given time 400 is later than the newest message's 300 and is kept, but the id 9 is not:
  // the latest message stays b, which is why the expected row below does not change it. The title
  // "New" and channel type 8 are not taken over either.
  ASSERT_TRUE(t.run(
      db.insert_conversation(ConversationType::Private, "q", "", 400, 9, "New", 1, 0, 0, 8, 66)));
  before.last_time = 400;
  before.unread_count = 1;
  before.mention_count = 0;
  before.mention_me_count = 0;
  before.first_unread_time = 66;
  EXPECT_EQ(stored_conversation(db, kPrivate, "q"), before);
}

TEST(UserDbConversations, SetConversationTime) {
  TestUserDb t{{.encrypted = false}};
  DbSqlite& db = t.db();
  struct Stored {
    std::int64_t last_time, latest;
    std::int32_t unread, mention;
  };
  // An absent stored state means that no row exists before the call, and an absent expected state
  // that none may exist after it.
  struct Case {
    const char* name;
    std::optional<Stored> stored;
    std::int64_t latest, time;
    std::int32_t unread_inc, mention_inc;
    std::uint32_t option;
    const char* object_name;
    std::optional<Stored> expected;
  };
  // No message is stored for these targets, so the results depend on the row and the arguments
  // alone. Increments are added in each case with a row: 2 and -3 give -1. Option 8 keeps the time
  // and latest id of a row that is as new or newer, unless its latest id is 0. With option 0 the
  // given time is written even over a later one, and a recall notice then spares a latest id
  // already set.
  const std::vector<Case> cases = {
      {"older row", Stored{100, 5, 1, 1}, 7, 200, 1, 1, 0, "VL:TxtMsg", Stored{200, 7, 2, 2}},
      {"newer row, option 0: the given time anyway", Stored{300, 5, 0, 0}, 7, 200, 0, 0, 0,
       "VL:TxtMsg", Stored{200, 7, 0, 0}},
      {"newer row, recall notice keeps the latest", Stored{300, 5, 0, 0}, 7, 200, 0, 0, 0,
       "VL:RcNtf", Stored{200, 5, 0, 0}},
      {"newer row without latest, recall notice", Stored{300, 0, 0, 0}, 7, 200, 0, 0, 0, "VL:RcNtf",
       Stored{200, 7, 0, 0}},
      {"equal row, option 8 keeps both", Stored{200, 5, 1, 0}, 7, 200, 1, 1, 8, "",
       Stored{200, 5, 2, 1}},
      {"newer row, option 8 keeps both", Stored{300, 5, 0, 0}, 7, 200, 0, 0, 8, "",
       Stored{300, 5, 0, 0}},
      {"newer row without latest, option 8", Stored{300, 0, 0, 0}, 7, 200, 0, 0, 8, "",
       Stored{200, 7, 0, 0}},
      {"negative increments are not floored", Stored{100, 5, 2, 0}, 7, 200, -3, -1, 0, "",
       Stored{200, 7, -1, -1}},
      {"no row: nothing created", std::nullopt, 7, 200, 1, 1, 0, "", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate target for each case, so that no case sees a row left by an earlier one.
    const std::string target = "t" + std::to_string(n++);
    auto expected = blank_conversation(kGroup, target, "ch");
    // Title and mute level get values of their own to show that the call does not reset columns it
    // has no argument for.
    if (c.stored) {
      expected.last_time = c.stored->last_time;
      expected.latest_msg_id = c.stored->latest;
      expected.unread_count = c.stored->unread;
      expected.mention_count = c.stored->mention;
      expected.title = "kept";
      expected.mute_level = 4;
      // The row is inserted from the model's own column values, so the same object serves as the
      // starting state and as the base of the expected one.
      on_pool(db, [&](common::sql::Connection& conn) {
        sqldb::ColumnValues values;
        expected.values(values);
        sqldb::exec(conn, sqldb::insert_sql(kTableConversation, values), values).value();
      });
    }
    ASSERT_TRUE(
        t.run(db.set_conversation_time(ConversationType::Group, target, "ch", c.latest, c.time,
                                       c.unread_inc, c.mention_inc, c.option, c.object_name)));
    // The call reports success even though there was no row to update; it must not create one.
    if (!c.expected) {
      EXPECT_EQ(stored_conversation(db, kGroup, target, "ch"), std::nullopt);
      continue;
    }
    expected.last_time = c.expected->last_time;
    expected.latest_msg_id = c.expected->latest;
    expected.unread_count = c.expected->unread;
    expected.mention_count = c.expected->mention;
    EXPECT_EQ(stored_conversation(db, kGroup, target, "ch"), expected);
  }
}

// A conversation whose latest message is an older one while a newer one is
// stored (as a pin's time, a clock behind the server's or a message stored
// on its own leave it): whatever moves its last time next makes the newest
// stored message its latest, under a last time no earlier than that
// message's.
TEST(UserDbConversations, WhateverMovesTheLastTimeMakesTheNewestMessageTheLatest) {
  TestUserDb t{{.encrypted = false}};
  DbSqlite& db = t.db();
  using Move = std::function<void(const std::string& target, std::int64_t newest)>;
  // Each case has one operation that moves the time, and the last time expected after it. The
  // operation gets the newest message's id because the acknowledgement has to name that message.
  struct Case {
    const char* name;
    Move move;
    std::int64_t last_time;
  };
  const auto type = ConversationType::Private;
  // The expected time is the later of the newest message's time and the one the operation brings.
  // A pin at 1000 gives 1000, whereas a message at 850 or a remote time of 700 gives 900. The
  // acknowledgement changes the message's own send time to 950, and the conversation follows.
  const std::vector<Case> cases = {
      {"a send's acknowledgement",
       [&](const std::string& target, std::int64_t newest) {
         ASSERT_TRUE(t.run(db.update_send_message_result(type, target, "", newest, 950, "u-ack",
                                                         SentStatus::SENT)));
       },
       950},
      {"a pin",
       [&](const std::string& target, std::int64_t) {
         ASSERT_EQ(t.run(db.pin_conversations({ConversationIdentifier::new_(type, target, "")},
                                              1000, true, true, false))
                       .value()
                       .size(),
                   1u);
       },
       1000},
      {"a pin made on another device",
       [&](const std::string& target, std::int64_t) {
         ConversationStatusChangeItem item;
         item.conv_type = type;
         item.target_id = target;
         item.is_pinned = true;
         item.pin_time = 1000;
         ASSERT_TRUE(t.run(db.sync_conversation_status_by_changed_items({item})));
       },
       1000},
      {"a message older than the newest",
       [&](const std::string& target, std::int64_t) {
         test::store_all(t, {test::received_text(target, 850)});
       },
       900},
      {"a remote conversation's latest message",
       [&](const std::string& target, std::int64_t) {
         // With these arguments and no stored message the row would take id 1 and time 700, as the
         // option 0 cases above show. The stored message at 900 overrides both.
         ASSERT_TRUE(t.run(db.set_conversation_time(type, target, "", 1, 700, 0, 0, 0, "")));
       },
       900},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = c.name;
    // This stores the message together with its conversation, while the insert that follows stores
    // a message alone. The conversation therefore still points at the message from 800 although
    // one from 900 exists.
    test::store_all(t, {test::received_text(target, 800)});
    const std::int64_t newest = t.run(db.insert_message(test::sent_text(target, 900))).value();
    // Guards the starting point: if the row already pointed at the newest message, the move would
    // prove nothing.
    ASSERT_NE(stored_conversation(db, kPrivate, target)->latest_msg_id, newest);
    c.move(target, newest);
    const auto row = stored_conversation(db, kPrivate, target);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->latest_msg_id, newest);
    EXPECT_EQ(row->last_time, c.last_time);
  }
}

TEST(UserDbConversations, PublicServiceConversationsNeedTheirAccount) {
  TestUserDb t{{.encrypted = false}};
  DbSqlite& db = t.db();
  // Category 8 is the public-service type. This user row is the account that the check looks for,
  // and its name becomes the conversation's title.
  exec(db,
       "INSERT INTO vlt_user (user_id, category_id, channel_id, user_name) "
       "VALUES ('followed', 8, '', 'News')");
  // Stores one received message paired with an unread conversation in a single batch and returns
  // the message id. The flag decides whether the account must be known for the conversation to be
  // created.
  const auto store = [&](const std::string& target, bool check) {
    auto m = test::received_text(target, 10);
    m.conv_type = ConversationType::PublicService;
    auto c = Conversation::new_with_conv_identifier(m.conv_type, target, "");
    c.last_time = 10;
    c.unread_count = 1;
    const std::vector<std::pair<MessageBox, Conversation>> pairs = {{m, c}};
    return t.run(db.insert_messages_and_conversations(pairs, nullptr, check)).value().at(0);
  };

  // The message itself is stored and gets an id; it is the conversation that is left out.
  const auto unfollowed = store("unfollowed", true);
  EXPECT_EQ(stored_conversation(db, 8, "unfollowed"), std::nullopt);
  // Its messages are taken as read instead.
  const auto row = on_pool(db, [&](auto& c) { return test::message_row(c, unfollowed); });
  // With no conversation to show a counter, the message is marked read and as not counting towards
  // unread.
  EXPECT_EQ(row->read_status, 1);
  EXPECT_TRUE(row->not_mark_unread_count);

  const auto followed = store("followed", true);
  auto expected = blank_conversation(8, "followed");
  expected.title = "News";
  expected.last_time = 10;
  expected.latest_msg_id = followed;
  expected.unread_count = 1;
  EXPECT_EQ(stored_conversation(db, 8, "followed"), expected);

  // Without the check the conversation is created although no account exists, and its title stays
  // blank.
  const auto unchecked = store("unchecked", false);
  expected = blank_conversation(8, "unchecked");
  expected.last_time = 10;
  expected.latest_msg_id = unchecked;
  expected.unread_count = 1;
  EXPECT_EQ(stored_conversation(db, 8, "unchecked"), expected);
}

TEST(UserDbConversations, LatestMessageAndMarkingRead) {
  TestUserDb t{{.encrypted = false}};
  DbSqlite& db = t.db();
  const auto key = sqldb::ConvKey::of(ConversationType::Private, "p", "");
  // A conversation without messages gives the pair 0 and 0, not an error or an absent value.
  on_pool(db, [&](common::sql::Connection& c) {
    EXPECT_EQ(sqldb::get_message_latest_id_and_last_time(c, key).value(), std::pair(0L, 0L));
  });

  // Listened and downloaded are set beforehand so that the read status is not zero, which shows
  // whether marking read adds its bit or overwrites the others.
  auto listened = test::received_text("p", 100);
  listened.received_status.is_listened = true;
  auto old_sent = test::sent_text("p", -5);
  old_sent.received_status.is_download = true;
  const auto r1 = t.run(db.insert_message(listened)).value();
  const auto s1 = t.run(db.insert_message(test::sent_text("p", 200))).value();
  const auto neg = t.run(db.insert_message(old_sent)).value();
  const auto other = t.run(db.insert_message(test::received_text("x", 150))).value();

  on_pool(db, [&](common::sql::Connection& c) {
    // Newest means the highest send time: the message at 200 is found although the one at -5 was
    // inserted after it.
    EXPECT_EQ(sqldb::get_message_latest_id_and_last_time(c, key).value(), std::pair(s1, 200L));
    // The 0 passed here does not keep the messages at 100 and 200 from being marked, received and
    // sent alike. Of this conversation's messages just the one at -5 is left as it was.
    EXPECT_TRUE(sqldb::update_message_status(c, key, 0));
  });
  const auto rows = on_pool(db, [](auto& c) { return test::message_rows(c); });
  auto expected_r1 = test::row_of(listened, r1);
  // Listened is bit value 2 and read is 1, so 2 becomes 3.
  expected_r1.read_status = 3;  // bit 0 added, listened kept
  expected_r1.not_mark_unread_count = true;
  EXPECT_EQ(rows.at(0), expected_r1);
  EXPECT_EQ(rows.at(1).read_status, 1);
  EXPECT_TRUE(rows.at(1).not_mark_unread_count);
  // A negative send time is below every bound; another conversation is
  // not touched.
  EXPECT_EQ(rows.at(2), test::row_of(old_sent, neg));
  EXPECT_EQ(rows.at(3).id, other);
  EXPECT_EQ(rows.at(3).read_status, 0);
  EXPECT_FALSE(rows.at(3).not_mark_unread_count);

  // set_message_latest_id: ids below 1 leave the time; ultra groups are
  // left alone.
  exec(db,
       "INSERT INTO vlt_conversation (target_id, category_id, channel_id, last_time, "
       "latest_msgid) VALUES ('p', 1, '', 500, 3), ('u', 10, '', 500, 3)");
  struct Case {
    std::int32_t type;
    const char* target;
    std::int64_t id, time;
    std::int64_t want_id, want_time;
  };
  // Ids 0 and -1 are written but leave the time at 500. Id 9 brings its time with it, and 77
  // replaces 500 although it is earlier, so there is no floor here. For type 10, the ultra group,
  // id and time both stay as they were.
  for (const auto& c : std::vector<Case>{{1, "p", 0, 77, 0, 500},
                                         {1, "p", -1, 77, -1, 500},
                                         {1, "p", 9, 77, 9, 77},
                                         {10, "u", 9, 77, 3, 500}}) {
    SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.id));
    on_pool(db, [&](common::sql::Connection& conn) {
      return sqldb::set_message_latest_id(
                 conn, sqldb::ConvKey::of(ConversationType::from_i32(c.type), c.target, ""), c.id,
                 c.time)
          .value();
    });
    const auto row = stored_conversation(db, c.type, c.target).value();
    EXPECT_EQ(row.latest_msg_id, c.want_id);
    EXPECT_EQ(row.last_time, c.want_time);
  }
}

// The conversation list: rows made by hand, each with its latest message id.
class UserDbConversationList : public ::testing::Test {
 protected:
  void SetUp() override {
    DbSqlite& db = t_.db();
    stored_ = t_.run(db.insert_message(test::received_text("p1", 500))).value();
    // The message is removed from the table directly, so the id given to u1 below points at
    // nothing.
    const auto deleted = t_.run(db.insert_message(test::received_text("u1", 400))).value();
    exec(db, "DELETE FROM vlt_message WHERE id = " + std::to_string(deleted));
    // p1, p2 and p3 are pinned. p4 is the one row in the channel "ch", and g1 the one group.
    // Levels other than 0 are u2 with 3, p4 with -1 and g1 with 1, so the level filter has rows to
    // pick and rows to reject.
    exec(db,
         "INSERT INTO vlt_conversation (target_id, category_id, channel_id, is_top, last_time, "
         "latest_msgid, block_status) VALUES "
         "('p1', 1, '', 1, 500, " +
             std::to_string(stored_) +
             ", 0), ('p2', 1, '', 1, 300, -1, 0), ('p3', 1, '', 1, 100, 0, 0), "
             "('u1', 1, '', 0, 400, " +
             std::to_string(deleted) +
             ", 0), ('u2', 1, '', 0, 200, -1, 3), ('u3', 1, '', 0, 50, -1, 0), "
             "('p4', 1, 'ch', 0, 350, -1, -1), ('g1', 3, '', 0, 450, -1, 1)");
  }

  // Runs one list query and reduces the entries to target ids, which is enough to check selection
  // and order. An absent channel means all channels, whereas an empty string means just the
  // channel with the empty name.
  std::vector<std::string> page(const std::vector<ConversationType>& types,
                                std::optional<std::string> channel, bool top,
                                std::optional<std::int64_t> ts, std::optional<std::int64_t> count,
                                std::optional<bool> pinned,
                                const std::vector<std::int32_t>& levels = {}) {
    std::vector<PushNotificationMuteLevel> lv;
    for (auto l : levels) lv.push_back(PushNotificationMuteLevel::from_i32(l).value());
    auto entries = t_.run(t_.db().get_conversations_by_types(types, std::move(channel), top, ts,
                                                             count, pinned, lv))
                       .value();
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.conversation.target_id);
    return out;
  }

  // The test framework builds a new fixture object for each test, so each starts with its own
  // database filled by the set-up.
  TestUserDb t_{{.encrypted = false}};
  std::int64_t stored_ = 0;
};

TEST_F(UserDbConversationList, PagesFiltersAndOrder) {
  using V = std::vector<std::string>;
  const std::vector<ConversationType> priv = {ConversationType::Private};
  const std::vector<ConversationType> both = {ConversationType::Private, ConversationType::Group};
  // The queries run while the table of cases is being built; the loop afterwards merely compares,
  // so one mismatch does not hide the others.
  struct Case {
    const char* name;
    V got;
    V want;
  };
  // With pinned rows first, the place in the list follows from the row that has the given time.
  // 300 is p2, which is pinned, so p3 follows and then every unpinned row, even u1 at 400. 200 is
  // u2, which is not pinned, so u3 alone is left; p3 at 100 is older but belongs to the pinned
  // part already passed. An empty type list gives no rows instead of all of them.
  const std::vector<Case> cases = {
      {"pinned first, each newest first", page(priv, {}, true, {}, {}, {}),
       V{"p1", "p2", "p3", "u1", "p4", "u2", "u3"}},
      {"by time only", page(both, {}, false, {}, {}, {}),
       V{"p1", "g1", "u1", "p4", "p2", "u2", "p3", "u3"}},
      {"page after a pinned one: older pinned, then every unpinned",
       page(priv, {}, true, 300, {}, {}), V{"p3", "u1", "p4", "u2", "u3"}},
      {"page after an unpinned one: older unpinned only", page(priv, {}, true, 200, {}, {}),
       V{"u3"}},
      {"strictly before the time", page(priv, {}, false, 300, {}, {}), V{"u2", "p3", "u3"}},
      {"0 is the first page", page(priv, {}, false, 0, 2, {}), V{"p1", "u1"}},
      {"a negative time is the first page", page(priv, {}, false, -5, 2, {}), V{"p1", "u1"}},
      {"one channel", page(priv, "ch", false, {}, {}, {}), V{"p4"}},
      {"the empty channel", page(priv, "", true, {}, 3, {}), V{"p1", "p2", "p3"}},
      {"pinned only", page(priv, {}, true, {}, {}, true), V{"p1", "p2", "p3"}},
      {"unpinned, paged plainly when the pin is given", page(priv, {}, true, 300, {}, false),
       V{"u2", "u3"}},
      {"levels", page(both, {}, false, {}, {}, {}, {-1, 1}), V{"g1", "p4"}},
      {"no type", page({}, {}, true, 300, {}, {}), V{}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST_F(UserDbConversationList, EntriesCarryTheirLatestMessage) {
  DbSqlite& db = t_.db();
  auto entries =
      t_.run(db.get_conversations_by_types({ConversationType::Private}, std::nullopt, false,
                                           std::nullopt, std::nullopt, std::nullopt, {}))
          .value();
  // Seven private rows in time order, so entry 0 is p1 at 500, the one row whose latest id names a
  // stored message.
  ASSERT_EQ(entries.size(), 7u);
  const auto stored = on_pool(db, [&](auto& c) { return test::message_row(c, stored_); });
  EXPECT_EQ(entries[0].latest_message, stored);
  // Latest ids -1, 0 and a deleted message give none.
  for (std::size_t i = 1; i < entries.size(); ++i) {
    // A latest id that leads to no message must not remove the conversation from the list; the
    // entry stays and its message is absent.
    EXPECT_EQ(entries[i].latest_message, std::nullopt) << entries[i].conversation.target_id;
  }

  auto one = t_.run(db.get_conversation(ConversationType::Private, "p1", "")).value();
  ASSERT_TRUE(one);
  // The single read gives the same entry as the list, latest message included.
  EXPECT_EQ(*one, entries[0]);
  EXPECT_EQ(t_.run(db.get_conversation(ConversationType::Private, "none", "")).value(),
            std::nullopt);
}

TEST(UserDbConversations, Drafts) {
  auto t = clocked_db();
  DbSqlite& db = t.db();
  // A pin and a mute level for a target without a conversation, to be picked up when the draft
  // creates the row.
  exec(db,
       "INSERT INTO vlt_user (user_id, category_id, channel_id, extra_column2, block_push) "
       "VALUES ('fresh', 1, '', 1, 5)");
  // The newest message is inserted first, so taking the most recently inserted one would give the
  // wrong id.
  const auto newest = t.run(db.insert_message(test::received_text("msgs", 300))).value();
  (void)t.run(db.insert_message(test::received_text("msgs", 200))).value();
  (void)t.run(db.insert_message(test::received_text("rowmsgs", 80))).value();
  // One row has no messages, and the other has a time of 90 that is later than its message at 80.
  // Latest id 6 is an arbitrary mark in both, used to see whether the draft changes it.
  exec(db,
       "INSERT INTO vlt_conversation (target_id, category_id, channel_id, last_time, "
       "latest_msgid, unread_count) VALUES ('row', 1, '', 40, 6, 2), ('rowmsgs', 1, '', 90, 6, "
       "2)");

  struct Case {
    const char* name;
    const char* target;
    const char* draft;
    std::function<void(TableConversation&)> expect;
  };
  // The two cases for "row" depend on their order: the first moves the time from 40 to kNow, and
  // the second finds no message to go back to and leaves it there. For "rowmsgs" clearing lowers
  // the time from 90 to 80, but the latest id stays 6. Where clearing creates the row, time and id
  // come from the newest message, or are 0 if there is none, and not from the clock.
  const std::vector<Case> cases = {
      {"no row, a draft: created at now with the target's settings", "fresh", "hi",
       [](TableConversation& r) {
         r.last_time = kNow;
         r.latest_msg_id = 0;
         r.is_top = true;
         r.mute_level = 5;
       }},
      {"no row, cleared: the newest message's time and id", "msgs", "",
       [&](TableConversation& r) {
         r.last_time = 300;
         r.latest_msg_id = newest;
       }},
      {"no row, no message, cleared: still created", "empty", "",
       [](TableConversation& r) {
         r.last_time = 0;
         r.latest_msg_id = 0;
       }},
      {"row, a draft: now, nothing else", "row", "draft",
       [](TableConversation& r) {
         r.last_time = kNow;
         r.latest_msg_id = 6;
         r.unread_count = 2;
       }},
      {"row without messages, cleared: the time stays", "row", "",
       [](TableConversation& r) {
         r.last_time = kNow;
         r.latest_msg_id = 6;
         r.unread_count = 2;
       }},
      {"row with messages, cleared: back to the newest message's time", "rowmsgs", "",
       [](TableConversation& r) {
         r.last_time = 80;
         r.latest_msg_id = 6;
         r.unread_count = 2;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(
        t.run(db.save_text_message_draft(ConversationType::Private, c.target, "", c.draft, kNow)));
    auto expected = blank_conversation(kPrivate, c.target);
    expected.draft = c.draft;
    c.expect(expected);
    // Compares the whole row, so a counter, title or setting changed by mistake would fail here as
    // well.
    EXPECT_EQ(stored_conversation(db, kPrivate, c.target), expected);
    EXPECT_EQ(t.run(db.get_text_draft(ConversationType::Private, c.target, "")).value(), c.draft);
  }
  // A conversation that does not exist reads as an empty draft, so this result cannot tell a
  // missing row from a cleared draft.
  EXPECT_EQ(t.run(db.get_text_draft(ConversationType::Private, "none", "")).value(), "");
}

}  // namespace
}  // namespace vlim
