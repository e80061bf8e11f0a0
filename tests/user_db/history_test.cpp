// Reading messages back: by server uid, history pages around a time or a
// message, by senders, unread mentions, the first unread message, and the
// small facts about a conversation's messages.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/src/storage/sqldb/db_statements.h"
#include "engine/src/vmsp/message/content/undef_message.h"
#include "tests/support/user_db_fixture.h"
#include "tests/user_db/user_db_rows.h"

namespace vlim {
namespace {

using test::count;
using test::exec;
using test::journal;
using test::on_pool;
using test::received_text;
using test::sent_text;
using test::stored_conversation;
using test::stored_message;
using test::TestUserDb;
using Times = std::vector<std::int64_t>;

// Keeps the order of the messages, so comparing with a list of times checks the order of a page as
// well as its contents.
Times times_of(const std::vector<MessageBox>& messages) {
  Times out;
  for (const auto& m : messages) out.push_back(m.sent_time);
  return out;
}

std::vector<std::int64_t> ids_of(const std::vector<MessageBox>& messages) {
  std::vector<std::int64_t> out;
  for (const auto& m : messages) out.push_back(m.message_id);
  return out;
}

// A private conversation "p" with messages sent at 10, 20, 30, 30, 40 and
// 50 (the one at 20 of another kind, the one at 40 marked deleted), and a
// message of another conversation at 35.
class UserDbHistory : public ::testing::Test {
 protected:
  // ids_ follows the order of the times: index 2 and 3 are the two at 30, index 4 is the one at
  // 40. The tests pick messages by these indexes.
  void SetUp() override {
    DbSqlite& db = t_.db();
    for (const std::int64_t time : {10, 20, 30, 30, 40, 50}) {
      // Times divisible by 20 (20 and 40) are received, the others sent. Both messages at 30 get
      // the uid "U30", so a lookup meant to give one message has to use another uid.
      auto m = time % 20 == 0 ? received_text("p", time, "U" + std::to_string(time))
                              : sent_text("p", time, "U" + std::to_string(time));
      if (time == 20) m.object_name = "X:Other";
      ids_.push_back(t_.run(db.insert_message(m)).value());
    }
    // Its time lies between 30 and 40, so it would show up in a page of "p" if a query forgot to
    // filter by conversation.
    other_ = t_.run(db.insert_message(received_text("q", 35))).value();
    ASSERT_TRUE(t_.run(db.set_message_delete_time(ids_[4], 999)));
  }

  std::vector<MessageBox> by_time(std::int64_t time, std::uint32_t before, std::uint32_t after,
                                  std::vector<std::string> names = {}) {
    return t_
        .run(t_.db().get_history_messages_by_time(ConversationType::Private, "p", "", names, time,
                                                  before, after))
        .value();
  }
  std::vector<MessageBox> by_id(ConversationType type, const std::string& target, std::int64_t id,
                                std::uint32_t before, std::uint32_t after) {
    return t_.run(t_.db().get_history_messages_by_id(type, target, "", {}, id, before, after))
        .value();
  }

  TestUserDb t_{{.encrypted = false}};
  std::vector<std::int64_t> ids_;
  std::int64_t other_ = 0;
};

TEST_F(UserDbHistory, PagesAroundATime) {
  struct Case {
    const char* name;
    std::vector<MessageBox> got;
    Times want;
  };
  // Around 30 with 2 on each side, one of the two messages at 30 is the centre and the other
  // appears on neither side, giving 10, 20, 30, 40, 50. Around 25 there is no centre, so just the
  // neighbours 20 and 30 come back.
  const std::vector<Case> cases = {
      {"time 0: the newest, oldest first", by_time(0, 3, 0), Times{30, 40, 50}},
      {"a negative time is the newest too", by_time(-1, 20, 5), Times{10, 20, 30, 30, 40, 50}},
      {"both counts 0: one message at the time", by_time(30, 0, 0), Times{30}},
      {"around a shared time: one of those at it", by_time(30, 2, 2), Times{10, 20, 30, 40, 50}},
      {"no message at the time", by_time(25, 1, 1), Times{20, 30}},
      {"only the listed kinds", by_time(0, 10, 0, {"X:Other"}), Times{20}},
      {"the listed kinds, around", by_time(30, 5, 5, {"VL:TxtMsg"}), Times{10, 30, 40, 50}},
  };
  for (const auto& c : cases) EXPECT_EQ(times_of(c.got), c.want) << c.name;
  // A message marked deleted is still read.
  const auto page = by_time(40, 0, 0);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].message_id, ids_[4]);
  // The time given to set_message_delete_time in SetUp comes back as the read time.
  EXPECT_EQ(page[0].read_time, 999);
}

TEST_F(UserDbHistory, PagesAroundAMessage) {
  EXPECT_EQ(times_of(by_id(ConversationType::Private, "p", ids_[4], 1, 1)), (Times{30, 40, 50}));
  // An unknown anchor is an empty page, not an error.
  EXPECT_TRUE(by_id(ConversationType::Private, "p", 999'999, 5, 5).empty());
  // An anchor of another conversation gives nothing, whatever it shares.
  EXPECT_TRUE(by_id(ConversationType::Private, "p", other_, 1, 1).empty());
  EXPECT_TRUE(by_id(ConversationType::Group, "p", other_, 1, 1).empty());
  // This id does belong to target "p", but to the private conversation, so the type has to match
  // too.
  EXPECT_TRUE(by_id(ConversationType::Group, "p", ids_[4], 1, 1).empty());
}

TEST_F(UserDbHistory, LookupsAndFacts) {
  DbSqlite& db = t_.db();
  const auto found = t_.run(db.get_message_by_uid("U40")).value();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->message_id, ids_[4]);
  // A uid that isn't found is a successful call with no message. In the list form below, it is
  // left out of the result.
  EXPECT_EQ(t_.run(db.get_message_by_uid("nope")).value(), std::nullopt);
  auto many = ids_of(t_.run(db.get_message_by_uid_vec({"U10", "U50", "nope"})).value());
  // Sorted because the order in which the messages come back is not part of the check.
  std::sort(many.begin(), many.end());
  EXPECT_EQ(many, (std::vector<std::int64_t>{ids_[0], ids_[5]}));
  EXPECT_TRUE(t_.run(db.get_message_by_uid_vec({})).value().empty());

  EXPECT_EQ(t_.run(db.get_max_message_sent_time(ConversationType::Private, "p", "")), 50);
  // A conversation without messages gives no value rather than 0.
  EXPECT_EQ(t_.run(db.get_max_message_sent_time(ConversationType::Private, "none", "")),
            std::nullopt);
  auto all = t_.run(db.get_message_ids_by_conversation(ConversationType::Private, "p", "")).value();
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, ids_);

  // The inner newest time: 0 not yet sent, 1 received, other values all.
  exec(db, "UPDATE vlt_message SET send_status = 20 WHERE id = " + std::to_string(ids_[2]));
  const auto key = sqldb::ConvKey::of(ConversationType::Private, "p", "");
  // These functions take a connection rather than the database object, so they run inside on_pool.
  // Mode 1 gives 40, since the message at 50 was sent and not received.
  on_pool(db, [&](common::sql::Connection& c) {
    EXPECT_EQ(sqldb::get_message_max_time(c, key, 0).value(), 30);
    EXPECT_EQ(sqldb::get_message_max_time(c, key, 1).value(), 40);
    EXPECT_EQ(sqldb::get_message_max_time(c, key, 2).value(), 50);
    EXPECT_EQ(
        sqldb::get_message_max_time(c, sqldb::ConvKey::of(ConversationType::Private, "x", ""), 2)
            .value(),
        std::nullopt);
  });
}

TEST(UserDbHistoryQueries, BySendersMentionsAndFirstUnread) {
  TestUserDb t{{.encrypted = false}};
  DbSqlite& db = t.db();
  std::vector<std::int64_t> ids;
  // Puts each message in the group with the given sender, so the names of the ids below read as
  // sender and time.
  const auto store = [&](MessageBox m, const std::string& sender) {
    m.conv_type = ConversationType::Group;
    m.sender_id = sender;
    ids.push_back(t.run(db.insert_message(m)).value());
    return ids.back();
  };
  auto mention = [](MessageBox m) {
    m.mention_count = 1;
    return m;
  };
  const auto s1_10 = store(received_text("g", 10), "s1");
  const auto s2_20 = store(mention(received_text("g", 20)), "s2");
  auto read_mention = mention(received_text("g", 30));
  // Marks the mention as read while it stays counted, to show that the mention query doesn't look
  // at the read status.
  read_mention.received_status.is_read = true;
  const auto s1_30 = store(read_mention, "s1");
  const auto me_40 = store(mention(sent_text("g", 40)), "me");
  auto quiet = received_text("g", 50);
  quiet.is_mark_unread_count = false;
  const auto s3_50 = store(quiet, "s3");
  const auto s1_60 = store(received_text("g", 60), "s1");

  const auto senders = [&](std::vector<std::string> who, std::uint64_t count, std::int64_t start,
                           bool ascending) {
    return ids_of(t.run(db.get_history_messages_by_senders(ConversationType::Group, "g", "", who,
                                                           {}, count, start, ascending))
                      .value());
  };
  using Ids = std::vector<std::int64_t>;
  // A count of 0 sets no limit, and a start of 0 in descending order begins at the newest message.
  EXPECT_EQ(senders({"s1", "s3"}, 0, 0, false), (Ids{s1_60, s3_50, s1_30, s1_10}));
  // An empty sender list means any sender. The start is exclusive: from 20 upwards the first two
  // are 30 and 40, just as 60 itself is missing from the next result.
  EXPECT_EQ(senders({}, 2, 20, true), (Ids{s1_30, me_40}));
  EXPECT_EQ(senders({"s1"}, 0, 60, false), (Ids{s1_30, s1_10}));

  const auto mentions = [&](std::uint64_t limit, bool ascending) {
    return ids_of(
        t.run(db.get_unread_mentioned_messages(ConversationType::Group, "g", "", limit, ascending))
            .value());
  };
  // Received and marked, whatever their read status; never a sent one.
  EXPECT_EQ(mentions(10, true), (Ids{s2_20, s1_30}));
  // In descending order the limit keeps the newest mention. Here a limit of 0 gives nothing,
  // unlike the count of 0 in the sender query.
  EXPECT_EQ(mentions(1, false), (Ids{s1_30}));
  EXPECT_TRUE(mentions(0, true).empty());

  const auto first_unread = [&] {
    auto m = t.run(db.get_first_unread_message(ConversationType::Group, "g", "")).value();
    return m ? m->message_id : 0;
  };
  EXPECT_EQ(first_unread(), 0);  // no conversation row
  // With a read time of 30, the messages at 10, 20 and 30 lie behind it, which leaves those at 40,
  // 50 and 60 to choose from.
  exec(db,
       "INSERT INTO vlt_conversation (target_id, category_id, channel_id, read_time) "
       "VALUES ('g', 3, '', 30)");
  // After the read time, counted and received: not the one at 40 (sent) nor
  // 50 (not counted).
  EXPECT_EQ(first_unread(), s1_60);
}

}  // namespace
}  // namespace vlim
