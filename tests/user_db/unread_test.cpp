// Unread counts and read state: the counters of a conversation, of types and
// of a list, the unread conversations, clearing, one message's read status,
// read receipts; and a property test that keeps every counter equal to a
// recount from the messages through receive, read, unread, delete, clear
// and remove.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engine/src/engine_def/conversation.h"
#include "tests/support/user_db_fixture.h"
#include "tests/user_db/user_db_rows.h"

namespace vlim {
namespace {

using test::exec;
using test::kPrivate;
using test::mentioning;
using test::pairs_of;
using test::received_text;
using test::sent_text;
using test::store_all;
using test::stored_conversation;
using test::stored_message;
using test::TestUserDb;
using Ids = std::vector<std::int64_t>;

TEST(UserDbUnread, CountsByConversationTypeAndList) {
  TestUserDb t({.encrypted = false});
  DbSqlite& db = t.db();
  EXPECT_EQ(t.run(db.get_unread_count(ConversationType::Private, "none", "")), 0);
  EXPECT_EQ(t.run(db.get_read_receipt_time(ConversationType::Private, "none", "")), std::nullopt);
  exec(db,
       "INSERT INTO vlt_conversation (target_id, category_id, channel_id, unread_count, "
       "block_status, is_top, last_time) VALUES ('m1', 1, '', 2, 1, 0, 10), ('m2', 1, '', 3, 2, 0, "
       "20), ('m4', 1, '', 4, 4, 0, 30), ('m5', 1, '', 5, 5, 1, 5), ('z', 1, '', 6, 0, 0, 40), "
       "('n', 1, '', 7, -1, 0, 50), ('g', 3, '', 8, 0, 0, 60), ('none', 1, 'ch', 0, 0, 0, 70), "
       "('neg', 6, '', -3, 0, 0, 1)");
  EXPECT_EQ(t.run(db.get_unread_count(ConversationType::Private, "m2", "")), 3);

  struct Case {
    std::vector<ConversationType> types;
    bool blocked;
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {{ConversationType::Private}, true, 27},
      // Levels 1, 2, 4 and 5 are muted; -1 and 0 are not.
      {{ConversationType::Private}, false, 13},
      {{ConversationType::Private, ConversationType::Group}, false, 21},
      {{}, true, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t.run(db.get_unread_count_by_conversation_types(c.types, c.blocked)), c.want)
        << c.types.size() << " " << c.blocked;
  }

  auto unread = t.run(db.get_local_unread_conversation({ConversationType::Private})).value();
  std::vector<std::string> order;
  for (const auto& e : unread) order.push_back(e.conversation.target_id);
  EXPECT_EQ(order, (std::vector<std::string>{"m5", "n", "z", "m4", "m2", "m1"}));
  EXPECT_TRUE(t.run(db.get_local_unread_conversation({})).value().empty());

  using Id = ConversationIdentifier;
  const auto total = [&](std::vector<Id> ids) {
    return t.run(db.get_total_unread_count(std::move(ids))).value();
  };
  EXPECT_EQ(total({}), 2 + 3 + 4 + 5 + 6 + 7 + 8 - 3);
  EXPECT_EQ(total({Id::new_(ConversationType::Private, "m2", ""),
                   Id::new_(ConversationType::Private, "missing", "")}),
            3);
  EXPECT_EQ(total({Id::new_(ConversationType::Private, "m4", ""),
                   Id::new_(ConversationType::Private, "m4", "")}),
            8);
  // A negative stored count lowers the total.
  EXPECT_EQ(total({Id::new_(ConversationType::Private, "m1", ""),
                   Id::new_(ConversationType::System, "neg", "")}),
            -1);
}

TEST(UserDbUnread, ClearingAConversation) {
  TestUserDb t({.encrypted = false});
  DbSqlite& db = t.db();
  const auto ids = store_all(
      t, {received_text("p", 10), mentioning("p", 20), sent_text("p", 30), received_text("p", 40)});
  exec(db, "UPDATE vlt_conversation SET mention_me_count = 1 WHERE target_id = 'p'");
  ASSERT_TRUE(
      t.run(db.clear_messages_unread_status_by_send_time(ConversationType::Private, "p", "", 20)));
  auto row = stored_conversation(db, kPrivate, "p").value();
  // Up to 20 read; the one at 40 is recounted.
  EXPECT_EQ(std::tuple(row.unread_count, row.mention_count, row.mention_me_count, row.read_time),
            std::tuple(1, 0, 0, 20L));
  EXPECT_TRUE(stored_message(db, ids[1])->not_mark_unread_count);
  EXPECT_FALSE(stored_message(db, ids[3])->not_mark_unread_count);

  // A history message older than the read time arrives and counts; clearing
  // all leaves nothing counted and the read time at the newest received.
  const auto old = store_all(t, {mentioning("p", 5)}).at(0);
  EXPECT_EQ(stored_conversation(db, kPrivate, "p")->unread_count, 2);
  ASSERT_TRUE(t.run(db.clear_messages_unread_status(ConversationType::Private, "p", "")));
  row = stored_conversation(db, kPrivate, "p").value();
  EXPECT_EQ(std::tuple(row.unread_count, row.mention_count, row.mention_me_count, row.read_time),
            std::tuple(0, 0, 0, 40L));
  for (const auto id : {old, ids[0], ids[3]}) {
    const auto m = stored_message(db, id).value();
    EXPECT_TRUE(m.not_mark_unread_count) << id;
    EXPECT_EQ(m.read_status & 1, 1) << id;
    EXPECT_FALSE(m.is_mention) << id;
  }

  // By send time past the newest received: the newest received is the bound.
  store_all(t, {received_text("p", 50), received_text("p", 60)});
  ASSERT_TRUE(t.run(
      db.clear_messages_unread_status_by_send_time(ConversationType::Private, "p", "", 1000)));
  row = stored_conversation(db, kPrivate, "p").value();
  EXPECT_EQ(std::tuple(row.unread_count, row.read_time), std::tuple(0, 60L));

  // Without received messages the read time is 0; without a row the
  // messages are still read.
  store_all(t, {sent_text("s", 10)});
  exec(db, "UPDATE vlt_conversation SET read_time = 99 WHERE target_id = 's'");
  ASSERT_TRUE(t.run(db.clear_messages_unread_status(ConversationType::Private, "s", "")));
  EXPECT_EQ(stored_conversation(db, kPrivate, "s")->read_time, 0);
  ASSERT_TRUE(
      t.run(db.clear_messages_unread_status_by_send_time(ConversationType::Private, "s", "", 5)));
  EXPECT_EQ(stored_conversation(db, kPrivate, "s")->read_time, 0);
  const auto loose = t.run(db.insert_message(received_text("loose", 10))).value();
  ASSERT_TRUE(t.run(db.clear_messages_unread_status(ConversationType::Private, "loose", "")));
  EXPECT_TRUE(stored_message(db, loose)->not_mark_unread_count);
  EXPECT_FALSE(stored_conversation(db, kPrivate, "loose"));
}

TEST(UserDbUnread, ReadStatusOfOneMessage) {
  TestUserDb t({.encrypted = false});
  DbSqlite& db = t.db();
  struct Case {
    const char* name;
    std::function<MessageBox(const std::string&)> message;
    std::int16_t status;
    const char* setup;  // on the conversation row before
    std::int32_t unread, mention, mention_me;
    bool counted_after;
  };
  const std::vector<Case> cases = {
      // The counters lose the marks as they were stored (the row conversion
      // stores 1 for a personal mention).
      {"read: -1 with its mention marks", [](const std::string& t) { return mentioning(t, 10); }, 1,
       "mention_me_count = 1", 0, 0, 0, false},
      {"listened only: still unread, nothing moves",
       [](const std::string& t) { return received_text(t, 10); }, 2, "", 1, 0, 0, true},
      {"listened only, mentioning: still unread, without its marks",
       [](const std::string& t) { return mentioning(t, 10); }, 2, "mention_me_count = 1", 1, 0, 0,
       true},
      {"unread, mentioning: still unread, without its marks",
       [](const std::string& t) { return mentioning(t, 10); }, 0, "mention_me_count = 1", 1, 0, 0,
       true},
      {"read with the counter at 0: the message changes, the counters do not",
       [](const std::string& t) { return received_text(t, 10); }, 3, "unread_count = 0", 0, 0, 0,
       false},
      {"unread again: +1",
       [](const std::string& t) {
         auto m = received_text(t, 10);
         m.is_mark_unread_count = false;
         m.received_status.is_read = true;
         return m;
       },
       0, "", 1, 0, 0, true},
      {"unread on one already counted: no change",
       [](const std::string& t) { return received_text(t, 10); }, 0, "", 1, 0, 0, true},
      {"a sent message never counts", [](const std::string& t) { return sent_text(t, 10); }, 0, "",
       0, 0, 0, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = "c" + std::to_string(n++);
    const auto box = c.message(target);
    const auto id = store_all(t, {box}).at(0);
    if (*c.setup != '\0') {
      exec(db, std::string("UPDATE vlt_conversation SET ") + c.setup + " WHERE target_id = '" +
                   target + "'");
    }
    ASSERT_TRUE(t.run(db.set_message_read_status(id, c.status)));
    auto expected = test::row_of(box, id);
    expected.read_status = c.status;
    expected.not_mark_unread_count = (c.status & 1) != 0;
    expected.is_mention = false;
    expected.mention_type = 0;
    EXPECT_EQ(stored_message(db, id), expected);
    const auto row = stored_conversation(db, kPrivate, target).value();
    EXPECT_EQ(std::tuple(row.unread_count, row.mention_count, row.mention_me_count),
              std::tuple(c.unread, c.mention, c.mention_me));
    EXPECT_EQ(box.direction == MessageDirection::Receive && !expected.not_mark_unread_count,
              c.counted_after);
  }
  EXPECT_TRUE(t.run(db.set_message_read_status(999'999, 1)));
  t.engine.reset();
  EXPECT_EQ(t.run(db.set_message_read_status(1, 1)),
            std::unexpected(DbError::of(DbError::Kind::EngineDropped)));
}

TEST(UserDbUnread, ReadReceiptsMarkOwnMessagesRead) {
  TestUserDb t({.encrypted = false});
  DbSqlite& db = t.db();
  std::vector<MessageBox> messages;
  for (const auto& [time, status] :
       std::vector<std::pair<std::int64_t, SentStatus>>{{10, SentStatus::SENT},
                                                        {20, SentStatus::SENDING},
                                                        {30, SentStatus::RECEIVED},
                                                        {40, SentStatus::DESTROYED},
                                                        {50, SentStatus::SENT},
                                                        {60, SentStatus::SENT}}) {
    auto m = sent_text("p", time);
    m.sent_status = status;
    messages.push_back(m);
  }
  messages.push_back(received_text("p", 15));
  const auto ids = store_all(t, messages);
  const auto statuses = [&] {
    std::vector<std::int16_t> out;
    for (const auto id : ids) out.push_back(stored_message(db, id)->send_status);
    return out;
  };

  ASSERT_TRUE(t.run(db.set_read_receipt_status(ConversationType::Private, "p", "", 50, 10)));
  // After the last receipt (10) and up to 50, from SENT up to DESTROYED.
  EXPECT_EQ(statuses(), (std::vector<std::int16_t>{30, 10, 50, 60, 50, 30, 40}));
  EXPECT_EQ(t.run(db.get_read_receipt_time(ConversationType::Private, "p", "")), 50);
  // A read time at or below the last receipt: every one up to it, and the
  // receipt time stays.
  ASSERT_TRUE(t.run(db.set_read_receipt_status(ConversationType::Private, "p", "", 20, 50)));
  EXPECT_EQ(statuses(), (std::vector<std::int16_t>{50, 10, 50, 60, 50, 30, 40}));
  EXPECT_EQ(t.run(db.get_read_receipt_time(ConversationType::Private, "p", "")), 50);
}

// After every step each conversation row's unread and mention counts equal
// the received messages of its conversation that still count and those of
// them that mention the user, every counted message belongs to a
// conversation with a row, and the totals agree. Storing never raises the
// mention-me count (only a recount sets it), so it lies between 0 and the
// sum of the counted messages' mention values.
void check_recount(TestUserDb& t) {
  struct Counts {
    std::int32_t unread = 0;
    std::int32_t mention = 0;
    std::int32_t mention_me = 0;
  };
  DbSqlite& db = t.db();
  const auto messages = test::on_pool(db, [](auto& c) { return test::message_rows(c); });
  const auto rows = test::on_pool(db, [](auto& c) { return test::conversation_rows(c); });
  std::map<std::tuple<std::int32_t, std::string, std::string>, Counts> recount;
  for (const auto& m : messages) {
    if (m.is_direction_received && !m.not_mark_unread_count) {
      Counts& c = recount[{m.conv_type, m.target_id, m.channel_id.value_or("")}];
      ++c.unread;
      if (m.is_mention) ++c.mention;
      c.mention_me += m.mention_type;
    }
  }
  std::int64_t total = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target_id);
    const auto key = std::tuple(row.conv_type, row.target_id, row.channel_id);
    const auto it = recount.find(key);
    const Counts want = it == recount.end() ? Counts{} : it->second;
    EXPECT_EQ(row.unread_count, want.unread);
    EXPECT_EQ(row.mention_count, want.mention);
    EXPECT_GE(row.mention_me_count, 0);
    EXPECT_LE(row.mention_me_count, want.mention_me);
    EXPECT_EQ(t.run(db.get_unread_count(ConversationType::from_i32(row.conv_type), row.target_id,
                                        row.channel_id)),
              want.unread);
    if (it != recount.end()) recount.erase(it);
    total += want.unread;
  }
  EXPECT_TRUE(recount.empty()) << "counted messages without a conversation row";
  EXPECT_EQ(t.run(db.get_total_unread_count({})), total);
}

TEST(UserDbUnreadProperty, CountersMatchARecountThroughEveryStep) {
  const std::vector<std::pair<ConversationType, const char*>> targets = {
      {ConversationType::Private, "a"},
      {ConversationType::Private, "b"},
      {ConversationType::Group, "g"}};
  for (const unsigned seed : {11u, 12u, 13u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TestUserDb t({.encrypted = false});
    DbSqlite& db = t.db();
    std::mt19937 rng(seed);
    const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    int next_uid = 0;
    const auto ids_of = [&](const std::pair<ConversationType, const char*>& to) {
      return test::on_pool(db, [&](common::sql::Connection& c) {
        return c
            .query_all<std::int64_t>(
                "SELECT id FROM vlt_message WHERE category_id = ? AND target_id = ?",
                to.first.to_i32(), std::string(to.second))
            .value();
      });
    };
    const auto any_message =
        [&](const std::pair<ConversationType, const char*>& to) -> std::optional<std::int64_t> {
      const auto ids = ids_of(to);
      if (ids.empty()) return std::nullopt;
      return ids[static_cast<std::size_t>(pick(static_cast<int>(ids.size())))];
    };

    for (int step = 0; step < 150; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const auto& to = targets[static_cast<std::size_t>(pick(3))];
      const std::string target = to.second;
      const bool listed = stored_conversation(db, to.first.to_i32(), target).has_value();
      switch (pick(9)) {
        case 0:
        case 1: {  // receive a page
          std::vector<MessageBox> page;
          for (int i = 0, n = 1 + pick(5); i < n; ++i) {
            const std::int64_t time = pick(50);
            const std::string uid = "U" + std::to_string(next_uid++);
            auto m = pick(4) == 0 ? sent_text(target, time, uid)
                                  : (pick(3) == 0 ? mentioning(target, time)
                                                  : received_text(target, time, uid));
            m.message_uid = uid;
            m.conv_type = to.first;
            if (m.direction == MessageDirection::Receive && pick(6) == 0) {
              m.is_mark_unread_count = false;
            }
            page.push_back(m);
          }
          store_all(t, page);
          break;
        }
        // Read state changes on messages of listed conversations: a removed
        // conversation's messages are not shown, and one marked unread there
        // would count with no row to count it.
        case 2:  // read or unread one message
          if (auto id = listed ? any_message(to) : std::nullopt) {
            const std::int16_t status = static_cast<std::int16_t>(pick(4));
            ASSERT_TRUE(t.run(db.set_message_read_status(*id, status)));
          }
          break;
        case 3:
          if (auto id = listed ? any_message(to) : std::nullopt) {
            ASSERT_TRUE(t.run(db.set_received_status(
                *id, ReceivedStatus::from_bits(static_cast<std::uint16_t>(pick(3))))));
          }
          break;
        case 4: {  // delete some messages
          auto ids = ids_of(to);
          std::erase_if(ids, [&](std::int64_t) { return pick(3) != 0; });
          if (pick(2) == 0) {
            ASSERT_TRUE(t.run(db.delete_messages_by_id(ids)));
          } else {
            std::vector<MessageBox> boxes;
            for (const auto id : ids) {
              auto m = t.run(db.get_message_by_id(id)).value();
              if (m) boxes.push_back(*m);
            }
            ASSERT_TRUE(t.run(db.delete_messages_by_vec(to.first, target, "", boxes)));
          }
          break;
        }
        case 5:
          if (pick(2) == 0) {
            ASSERT_TRUE(t.run(db.clean_history_messages(to.first, target, "", pick(60) - 5)));
          } else {
            ASSERT_TRUE(t.run(db.delete_messages(to.first, target, "")));
          }
          break;
        case 6:
          if (pick(2) == 0) {
            ASSERT_TRUE(t.run(db.clear_messages_unread_status(to.first, target, "")));
          } else {
            ASSERT_TRUE(t.run(
                db.clear_messages_unread_status_by_send_time(to.first, target, "", pick(60))));
          }
          break;
        case 7:
          ASSERT_TRUE(
              t.run(db.remove_conversations({ConversationIdentifier::new_(to.first, target, "")})));
          break;
        case 8:
          if (pick(4) == 0) {
            ASSERT_TRUE(t.run(db.remove_conversations_by_types({to.first})));
          }
          break;
      }
      check_recount(t);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace vlim
