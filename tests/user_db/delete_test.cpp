// Deleting messages (a conversation's, its history up to a time, by local id,
// by server uid, empty placeholders) with the conversation's latest message
// and counters following, and removing conversations.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine/src/engine_def/conversation.h"
#include "engine/src/engine_def/send_message_option.h"
#include "tests/support/user_db_fixture.h"
#include "tests/user_db/user_db_rows.h"

namespace vlim {
namespace {

using test::count;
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

// Counts recipient rows whose message no longer exists. Rows of messages that are still stored
// don't count, so 0 means the deletes left none behind even while other messages keep their
// recipients.
std::int64_t directed_rows(const DbSqlite& db) {
  return count(db,
               "SELECT count(*) FROM vlt_message_directed_users WHERE msg_id NOT IN (SELECT id "
               "FROM vlt_message)");
}

// The cases share one database, so each works on its own conversation ("c0", "c1" and so on) and
// can't disturb the counters of another.
TEST(UserDbDelete, ConversationMessagesAndHistoryUpToATime) {
  TestUserDb t{{.encrypted = false}};
  DbSqlite& db = t.db();
  SendMessageOption option;
  option.user_id_vec = {"u"};
  struct Case {
    const char* name;
    ConversationType type;
    std::function<void(const std::string&)> run;
    Ids kept;  // indexes of the messages at 10, 20, 30 that stay
    // When false, latest_msg_id must still hold the value read before the delete.
    bool latest_cleared;
    std::int32_t unread, mention;
  };
  const std::vector<Case> cases = {
      {"history up to 20: the bound is inclusive, the newer one stays",
       ConversationType::Private,
       [&](const std::string& target) {
         // The messages at 10 and 20 go. The one at 30 is a counted mention, so unread and mention
         // both end at 1 and it remains the latest.
         ASSERT_TRUE(t.run(db.clean_history_messages(ConversationType::Private, target, "", 20)));
       },
       {2},
       false,
       1,
       1},
      {"history up to a time past every message",
       ConversationType::Private,
       [&](const std::string& target) {
         ASSERT_TRUE(t.run(db.clean_history_messages(ConversationType::Private, target, "", 100)));
       },
       {},
       true,
       0,
       0},
      {"history with bound 0: everything",
       ConversationType::Private,
       [&](const std::string& target) {
         // A bound of 0 is not read as a time: taken as one it would match none of the messages at
         // 10, 20 and 30, yet all three must go.
         ASSERT_TRUE(t.run(db.clean_history_messages(ConversationType::Private, target, "", 0)));
       },
       {},
       true,
       0,
       0},
      {"history with a negative bound: everything",
       ConversationType::Private,
       [&](const std::string& target) {
         ASSERT_TRUE(t.run(db.clean_history_messages(ConversationType::Private, target, "", -5)));
       },
       {},
       true,
       0,
       0},
      {"the conversation's messages",
       ConversationType::Private,
       [&](const std::string& target) {
         ASSERT_TRUE(t.run(db.delete_messages(ConversationType::Private, target, "")));
       },
       {},
       true,
       0,
       0},
      {"an ultra group keeps its latest message id",
       ConversationType::UltraGroup,
       [&](const std::string& target) {
         // The messages go and the counters drop to 0 as for a private conversation, but
         // latest_msg_id keeps its old value although that message is gone.
         ASSERT_TRUE(t.run(db.delete_messages(ConversationType::UltraGroup, target, "")));
       },
       {},
       false,
       0,
       0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = "c" + std::to_string(n++);
    std::vector<MessageBox> messages = {received_text(target, 10), mentioning(target, 20),
                                        mentioning(target, 30)};
    // Set before storing, since the conversation row is later looked up by this type as well as by
    // target.
    for (auto& m : messages) m.conv_type = c.type;
    // The option gives each message a recipient, without which the check for leftover recipient
    // rows would have nothing to find.
    const auto ids = store_all(t, messages, &option);
    // The row is read before the delete and then edited in just the fields that should change.
    // Comparing whole rows afterwards also catches a change to a field that should have stayed,
    // such as the last time.
    auto expected = stored_conversation(db, c.type.to_i32(), target).value();
    // Makes sure the counter started at 3, so that the values checked later come from the delete
    // and not from messages that were not counted.
    ASSERT_EQ(expected.unread_count, 3);
    c.run(target);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const bool kept =
          std::find(c.kept.begin(), c.kept.end(), static_cast<std::int64_t>(i)) != c.kept.end();
      EXPECT_EQ(stored_message(db, ids[i]).has_value(), kept) << i;
    }
    if (c.latest_cleared) expected.latest_msg_id = 0;
    expected.unread_count = c.unread;
    expected.mention_count = c.mention;
    // The last time stays.
    EXPECT_EQ(stored_conversation(db, c.type.to_i32(), target), expected);
    EXPECT_EQ(directed_rows(db), 0);
  }
}

// Deletion by local id takes no conversation argument, so the counters and the latest message have
// to follow from the deleted rows themselves.
TEST(UserDbDelete, ById) {
  TestUserDb t{{.encrypted = false}};
  DbSqlite& db = t.db();
  struct Case {
    const char* name;
    std::function<std::vector<MessageBox>(const std::string&)> messages;
    // Holds the assignments of an UPDATE, such as "unread_count = 2". An empty string leaves the
    // row as storing the messages made it.
    const char* setup;  // run on the conversation row (WHERE target_id = ?) before
    Ids deleted;        // indexes into the messages
    // Receives the row as it was after setup and turns it into the expected one. Fields it doesn't
    // touch must survive the delete unchanged.
    std::function<void(TableConversation&, const Ids&)> expect;
  };
  // Three counted messages, so the unread counter stands at 3 unless setup overrides it.
  const auto three = [](const std::string& target) {
    return std::vector<MessageBox>{received_text(target, 10), received_text(target, 20),
                                   received_text(target, 30)};
  };
  const std::vector<Case> cases = {
      {"three counted, the counter at 2: floored at 0",
       three,
       "unread_count = 2",
       {0, 1, 2},
       [](TableConversation& r, const Ids&) {
         // 2 - 3 would give -1, so the counter stops at 0. last_time isn't edited here and must
         // therefore stay at 30.
         r.unread_count = 0;
         r.latest_msg_id = 0;
       }},
      {"the counter at 0: counters left alone",
       three,
       "unread_count = 0, mention_count = 4",
       {0},
       [](TableConversation& r, const Ids&) {
         // Both values equal what setup wrote: with unread already at 0, the delete must not lower
         // the mention counter of 4 either.
         r.unread_count = 0;
         r.mention_count = 4;
       }},
      {"counted mentions lower every counter",
       [](const std::string& target) {
         return std::vector<MessageBox>{mentioning(target, 10), mentioning(target, 20)};
       },
       "mention_me_count = 2",
       {0},
       [](TableConversation& r, const Ids&) {
         // Two counted mentions put unread and mention at 2, and setup raises mention_me to 2.
         // Deleting one message takes 1 from each, and the newer message stays the latest.
         r.unread_count = 1;
         r.mention_count = 1;
         r.mention_me_count = 1;
       }},
      {"read mentions count for nothing",
       [](const std::string& target) {
         auto m = mentioning(target, 10);
         // Keeps this mention out of the unread count. Deleting it must leave unread at the 1 that
         // the message at 20 brought, and mention at the 3 from setup.
         m.is_mark_unread_count = false;
         return std::vector<MessageBox>{m, received_text(target, 20)};
       },
       "mention_count = 3",
       {0},
       [](TableConversation& r, const Ids&) { r.mention_count = 3; }},
      {"the newest deleted: the newest remaining is the latest",
       three,
       "",
       {2},
       [](TableConversation& r, const Ids& ids) {
         // 3 - 1 = 2 unread. The message at 20 is now the newest, so both the latest id and the
         // last time move back to it.
         r.unread_count = 2;
         r.latest_msg_id = ids[1];
         r.last_time = 20;
       }},
      {"the last deleted: no latest, the time stays",
       [](const std::string& target) { return std::vector<MessageBox>{sent_text(target, 10)}; },
       "",
       {0},
       [](TableConversation& r, const Ids&) { r.latest_msg_id = 0; }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = "c" + std::to_string(n++);
    const auto ids = store_all(t, c.messages(target));
    // With an empty setup the statement would have nothing between SET and WHERE and would not
    // parse.
    if (*c.setup != '\0') {
      exec(db, std::string("UPDATE vlt_conversation SET ") + c.setup + " WHERE target_id = '" +
                   target + "'");
    }
    // Must come after setup, or the expected row would lack the values setup wrote, and before the
    // delete.
    auto expected = stored_conversation(db, kPrivate, target).value();
    Ids doomed;
    // The cases name messages by index because the ids are not known until the messages are
    // stored.
    for (const auto i : c.deleted) doomed.push_back(ids[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(t.run(db.delete_messages_by_id(doomed)));
    for (const auto id : doomed) EXPECT_FALSE(stored_message(db, id));
    c.expect(expected, ids);
    EXPECT_EQ(stored_conversation(db, kPrivate, target), expected);
  }

  const auto before = count(db, "SELECT count(*) FROM vlt_message");
  // An empty list is a success that deletes nothing, not an error and not "everything".
  EXPECT_TRUE(t.run(db.delete_messages_by_id({})));
  EXPECT_EQ(count(db, "SELECT count(*) FROM vlt_message"), before);

  // A message whose conversation has no row can still be deleted; its
  // recipient rows go with it.
  SendMessageOption option;
  // Two recipients give this one message two recipient rows. No other message in this test has
  // any, so the count over the whole table must return to 0.
  option.user_id_vec = {"a", "b"};
  const auto orphan = store_all(t, {received_text("orphan", 5)}, &option).at(0);
  exec(db, "DELETE FROM vlt_conversation WHERE target_id = 'orphan'");
  EXPECT_TRUE(t.run(db.delete_messages_by_id({orphan})));
  EXPECT_FALSE(stored_message(db, orphan));
  EXPECT_EQ(count(db, "SELECT count(*) FROM vlt_message_directed_users"), 0);
}

TEST(UserDbDelete, ByServerUid) {
  TestUserDb t{{.encrypted = false}};
  DbSqlite& db = t.db();
  // The target names the conversation whose counters are adjusted, while the messages supply the
  // uids to delete. The result is passed back unchecked so that the last step can look at a
  // failure.
  const auto delete_vec = [&](const std::string& target, std::vector<MessageBox> messages) {
    return t.run(db.delete_messages_by_vec(ConversationType::Private, target, "", messages));
  };

  // Messages without a uid name nothing.
  const auto kept = store_all(t, {received_text("p", 10)});
  const auto before = stored_conversation(db, kPrivate, "p");
  // This message has the same target and time as the stored one but no uid. It must not match by
  // those other fields.
  EXPECT_TRUE(delete_vec("p", {received_text("p", 10)}));
  EXPECT_TRUE(stored_message(db, kept[0]));
  EXPECT_EQ(stored_conversation(db, kPrivate, "p"), before);

  // Two counted messages against a counter of 1: floored at 0; the last
  // message gone, latest and time are 0.
  auto a = received_text("q", 10, "QA");
  auto b = mentioning("q", 20, "QB");
  store_all(t, {a, b});
  // Puts the counter below the number of messages about to go: 1 - 2 stops at 0.
  exec(db, "UPDATE vlt_conversation SET unread_count = 1 WHERE target_id = 'q'");
  auto expected = stored_conversation(db, kPrivate, "q").value();
  EXPECT_TRUE(delete_vec("q", {a, b}));
  expected.unread_count = 0;
  // Just one of the two messages is a mention, so this counter goes from 1 to 0 without needing
  // the floor.
  expected.mention_count = 0;
  expected.latest_msg_id = 0;
  // Unlike delete_messages_by_id, which leaves the last time in place when no message remains,
  // this delete resets it.
  expected.last_time = 0;
  EXPECT_EQ(stored_conversation(db, kPrivate, "q"), expected);

  // Deleting a newer one moves the latest back to the newest remaining.
  const auto r = store_all(t, {received_text("r", 10, "R1"), received_text("r", 20, "R2")});
  // The message is built anew rather than taken from the store: the uid "R2" is enough to find the
  // row.
  EXPECT_TRUE(delete_vec("r", {received_text("r", 20, "R2")}));
  expected = stored_conversation(db, kPrivate, "r").value();
  EXPECT_EQ(expected.latest_msg_id, r[0]);
  EXPECT_EQ(expected.last_time, 10);
  EXPECT_EQ(expected.unread_count, 1);

  // A uid stored in another conversation: that message goes, but only the
  // given conversation's counters are adjusted, by what it held itself.
  store_all(t, {received_text("s", 10, "S1")});
  const auto s_before = stored_conversation(db, kPrivate, "s");
  // "S1" is stored in "s" but the call names "r". Nothing of "r" is deleted, so its unread count
  // must stay at the 1 left by the step above.
  EXPECT_TRUE(delete_vec("r", {received_text("s", 10, "S1")}));
  EXPECT_EQ(count(db, "SELECT count(*) FROM vlt_message WHERE extra_column5 = 'S1'"), 0);
  // The whole row of "s" must be unchanged, counters included, although its message is gone.
  EXPECT_EQ(stored_conversation(db, kPrivate, "s"), s_before);
  EXPECT_EQ(stored_conversation(db, kPrivate, "r")->unread_count, 1);

  // A counter step that fails rolls the deletion back and is reported.
  store_all(t, {received_text("f", 10, "F1")});
  // The trigger fires just for the row of "f" and fails the counter update, a step of the delete
  // other than removing the message. It stays in place, so a later step that updates "f" would
  // fail too.
  exec(db,
       "CREATE TRIGGER refuse BEFORE UPDATE ON vlt_conversation WHEN OLD.target_id = 'f' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const auto failed = delete_vec("f", {received_text("f", 10, "F1")});
  ASSERT_FALSE(failed);
  // The text raised in the trigger has to reach the caller, which shows that the error comes from
  // the refused update and not from somewhere else.
  EXPECT_NE(failed.error().text.find("refused"), std::string::npos);
  // The message is back, so the deletion and the counter update belong to one transaction.
  EXPECT_EQ(count(db, "SELECT count(*) FROM vlt_message WHERE extra_column5 = 'F1'"), 1);
}

TEST(UserDbDelete, EmptyPlaceholdersOlderThanAMessage) {
  TestUserDb t{{.encrypted = false}};
  DbSqlite& db = t.db();
  SendMessageOption option;
  option.user_id_vec = {"u"};
  const auto ids = store_all(t,
                             {sent_text("p", 1), sent_text("p", 2), sent_text("p", 3),
                              sent_text("p", 4), sent_text("other", 5)},
                             &option);
  // Empties all but the second message, so that each of the others is kept or deleted for its
  // place or its conversation and not for its content.
  exec(db, "UPDATE vlt_message SET content = '' WHERE id IN (" + std::to_string(ids[0]) + ", " +
               std::to_string(ids[2]) + ", " + std::to_string(ids[3]) + ", " +
               std::to_string(ids[4]) + ")");
  // The third message is the bound. It is empty as well, so its survival shows that the bound is
  // exclusive.
  ASSERT_TRUE(t.run(db.delete_message_empty_content(ConversationType::Private, "p", "", ids[2])));
  // Older and empty: gone. Older with content, the message itself, newer
  // ones and other conversations: kept.
  const std::vector<bool> kept = {false, true, true, true, true};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(stored_message(db, ids[i]).has_value(), kept[i]) << i;
  }
  // The recipient rows of the message itself go (the older one's with it).
  EXPECT_EQ(count(db, "SELECT count(*) FROM vlt_message_directed_users WHERE msg_id = " +
                          std::to_string(ids[2])),
            0);
  // Five messages had one recipient each. The deleted message and the bound message lose theirs,
  // which leaves 5 - 2 = 3.
  EXPECT_EQ(count(db, "SELECT count(*) FROM vlt_message_directed_users"), 3);
}

// What a delete's files are named after comes with the delete: the media
// messages it gives for each kind of delete are exactly the media messages
// that delete takes, and only the kinds named count as media.
TEST(UserDbDelete, TheMediaADeleteGivesAreTheMediaItTakes) {
  using Kind = sqldb::MessageRows::Kind;
  using Rows = sqldb::MessageRows;
  // The meaning of the bound depends on the kind: a send time for SentUpTo, a message id for
  // EmptyBefore. The other kinds used here leave it at 0.
  const auto p = [](Kind kind, std::int64_t bound = 0) {
    return Rows::of_conversation(kind, kPrivate, "p", "", bound);
  };
  struct Case {
    const char* name;
    // A function rather than a value, because the ids exist only after the messages of that run
    // are stored.
    std::function<Rows(const Ids&)> rows;  // given the stored ids
    Ids taken;                             // indexes of the media messages that go
    // Kept apart from the media indexes because the text may be deleted but must not be reported
    // as media.
    bool text_goes = false;                // the text at 1 goes too
    std::uint64_t conversations = 0;       // the conversation rows removed
  };
  // For the history up to 30, the messages of "p" at 10, 20 and 30 go and the one at 40 stays;
  // "other" at 15 is early enough but in another conversation. For the empty placeholders, index 0
  // goes, while index 5 is empty too but is the bound itself.
  const std::vector<Case> cases = {
      {"by local id, in any conversation, ids without a row passed over",
       [](const Ids& ids) {
         // ids[3] lies in "other" and 9999 has no row: the first is deleted all the same, the
         // second is passed over without an error.
         return Rows{.ids = {ids[0], ids[1], ids[3], 9999}};
       },
       {0, 3},
       true},
      {"by server uid, in any conversation, an empty uid naming nothing",
       [&](const Ids&) {
         auto rows = p(Kind::Uids);
         // "u4" belongs to the group "g" although the rows name the private "p", so a uid is
         // matched across conversations. The empty uid must not match anything.
         rows.uids = {"u2", "", "u4"};
         return rows;
       },
       {2, 4}},
      {"a conversation", [&](const Ids&) { return p(Kind::Conversation); }, {0, 2, 5}, true},
      {"its history up to 30, inclusive",
       [&](const Ids&) { return p(Kind::SentUpTo, 30); },
       {0, 2},
       true},
      {"its whole history, for a bound of 0",
       [&](const Ids&) { return p(Kind::SentUpTo, 0); },
       {0, 2, 5},
       true},
      {"empty placeholders older than a message",
       [&](const Ids& ids) { return p(Kind::EmptyBefore, ids[5]); },
       {0}},
      {"every conversation of a type",
       [](const Ids&) {
         // The one group conversation holds the message at index 4. This is the one case that
         // removes a conversation row, hence the count of 1.
         return Rows{.kind = Kind::Types,
                     .types = {ConversationType(ConversationType::Group).to_i32()}};
       },
       {4},
       false,
       1},
  };
  // Each case runs twice. Leaving the media kind out of the names must change what is reported but
  // not what is deleted.
  for (const bool named : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (named ? "" : ", its media kind not named"));
      // A new database for each run, since the deletes of one would take away the messages the
      // next one needs.
      TestUserDb t{{.encrypted = false}};
      DbSqlite& db = t.db();
      auto group = sent_text("g", 5, "u4");
      group.conv_type = ConversationType::Group;
      // Media at 0, 2, 3, 4 and 5 (0 and 5 with empty content), a text at 1.
      const Ids ids = store_all(
          t, {sent_text("p", 10, "u0"), sent_text("p", 20, "u1"), sent_text("p", 30, "u2"),
              sent_text("other", 15, "u3"), group, sent_text("p", 40, "u5")});
      const Ids media{ids[0], ids[2], ids[3], ids[4], ids[5]};
      std::string in;
      for (const auto id : media) in += (in.empty() ? "" : ", ") + std::to_string(id);
      // Turns the stored texts into media by changing the kind in the rows. Index 1 is left out
      // and remains the text.
      exec(db, "UPDATE vlt_message SET clazz_name = 'X:Media' WHERE id IN (" + in + ")");
      // Indexes 0 and 5 stay media with empty content, so an empty message must be reported as
      // well when it is deleted.
      exec(db, "UPDATE vlt_message SET content = '' WHERE id IN (" + std::to_string(ids[0]) + ", " +
                   std::to_string(ids[5]) + ")");
      Ids expected;
      for (const auto i : c.taken) expected.push_back(ids[i]);
      std::vector<std::string> uids;
      // Read before the delete, because afterwards the rows that hold these uids are gone.
      for (const auto id : expected) uids.push_back(stored_message(db, id).value().msg_uid.value());

      // Neither list names the kind of the text. "X:Other" matches no stored message, so on its
      // own it must give an empty media list.
      const std::vector<std::string> names = named ? std::vector<std::string>{"X:Other", "X:Media"}
                                                   : std::vector<std::string>{"X:Other"};
      auto deleted = t.run(db.delete_message_rows(c.rows(ids), names));
      ASSERT_TRUE(deleted) << deleted.error().debug();
      auto taken = deleted->media;
      // The order of the reported media is not part of the check. Sorting by id lines them up with
      // the expected ids, which follow the order of storing.
      std::ranges::sort(taken, {}, &sqldb::StoredMedia::id);
      Ids found;
      std::vector<std::string> found_uids;
      for (const auto& m : taken) {
        found.push_back(m.id);
        found_uids.push_back(m.msg_uid);
        EXPECT_EQ(m.object_name, "X:Media");
      }
      EXPECT_EQ(found, named ? expected : Ids{});
      EXPECT_EQ(found_uids, named ? uids : std::vector<std::string>{});
      EXPECT_EQ(deleted->conversations, c.conversations);
      // Looks in the table for the media that went, independently of the reported list, and so
      // holds for the runs without the media kind too.
      Ids gone;
      for (const auto id : media) {
        if (!stored_message(db, id)) gone.push_back(id);
      }
      EXPECT_EQ(gone, expected);
      EXPECT_EQ(stored_message(db, ids[1]).has_value(), !c.text_goes);
    }
  }
}

TEST(UserDbRemove, ConversationsKeepTheirMessagesRead) {
  TestUserDb t{{.encrypted = false}};
  DbSqlite& db = t.db();
  const auto priv =
      store_all(t, {mentioning("p", 10), received_text("p", 20), received_text("p", 30)});
  auto room_message = received_text("room", 10);
  room_message.conv_type = ConversationType::Chatroom;
  const auto room = store_all(t, {room_message});
  // Sent before time 0, so that it falls outside the range of messages that removal marks as read.
  auto past = received_text("past", -5);
  const auto past_ids = store_all(t, {past, received_text("past", 5)});
  // Leaves the two messages without a conversation row, the state in which removal has no row to
  // count.
  exec(db, "DELETE FROM vlt_conversation WHERE target_id = 'past'");
  exec(db,
       "INSERT INTO vlt_user (user_id, category_id, channel_id, extra_column2) "
       "VALUES ('p', 1, '', 1)");

  const auto remove = [&](std::vector<ConversationIdentifier> ids) {
    return t.run(db.remove_conversations(std::move(ids))).value();
  };
  const auto id = [](ConversationType type, const char* target) {
    return ConversationIdentifier::new_(type, target, "");
  };
  EXPECT_EQ(remove({}), 0u);
  // The same conversation given twice counts once, as the result is the number of rows removed and
  // not of identifiers passed.
  EXPECT_EQ(remove({id(ConversationType::Private, "p"), id(ConversationType::Private, "p")}), 1u);
  EXPECT_FALSE(stored_conversation(db, kPrivate, "p"));
  // Removing a conversation keeps its messages, so each must still be found. The first was stored
  // as a mention, which shows that the mention marks are cleared along with the unread state.
  for (const auto m : priv) {
    const auto row = stored_message(db, m).value();
    EXPECT_EQ(row.read_status, 1);
    EXPECT_TRUE(row.not_mark_unread_count);
    EXPECT_FALSE(row.is_mention);
    EXPECT_EQ(row.mention_type, 0);
  }
  // A chat room's messages stay as they are.
  EXPECT_EQ(remove({id(ConversationType::Chatroom, "room")}), 1u);
  EXPECT_FALSE(stored_message(db, room[0])->not_mark_unread_count);
  // Without a row: 0, and still its messages (sent at 0 or later) are read.
  EXPECT_EQ(remove({id(ConversationType::Private, "past")}), 0u);
  EXPECT_FALSE(stored_message(db, past_ids[0])->not_mark_unread_count);
  EXPECT_TRUE(stored_message(db, past_ids[1])->not_mark_unread_count);
  // The target's settings stay for a later conversation.
  EXPECT_EQ(count(db, "SELECT count(*) FROM vlt_user"), 1);
}

TEST(UserDbRemove, ByTypes) {
  TestUserDb t{{.encrypted = false}};
  DbSqlite& db = t.db();
  SendMessageOption option;
  option.user_id_vec = {"u"};
  auto group = received_text("g", 1);
  group.conv_type = ConversationType::Group;
  auto system = received_text("sys", 1);
  system.conv_type = ConversationType::System;
  store_all(t,
            {received_text("p1", 1), received_text("p1", 2), received_text("p2", 1), group, system},
            &option);
  exec(db, "INSERT INTO vlt_user (user_id, category_id, channel_id) VALUES ('p1', 1, '')");

  // No types means no conversations: the result is 0 and all five messages stay.
  EXPECT_EQ(t.run(db.remove_conversations_by_types({})), 0u);
  EXPECT_EQ(count(db, "SELECT count(*) FROM vlt_message"), 5);
  // The number of conversation rows, not of messages.
  EXPECT_EQ(
      t.run(db.remove_conversations_by_types({ConversationType::Private, ConversationType::Group})),
      3u);
  // Four of the five messages belonged to "p1", "p2" and "g"; the one left is the system message.
  EXPECT_EQ(count(db, "SELECT count(*) FROM vlt_message"), 1);
  EXPECT_EQ(count(db, "SELECT count(*) FROM vlt_conversation"), 1);
  EXPECT_EQ(count(db, "SELECT count(*) FROM vlt_user"), 1);
  // The system message keeps its recipient row, which doesn't count here because its message still
  // exists.
  EXPECT_EQ(directed_rows(db), 0);
}

}  // namespace
}  // namespace vlim
