// Messages through their send and receive states: the batch insert with its
// conversations, the journal of sends under way (and its repair after a
// process was killed), received status with the unread counter, delivery
// reports.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "engine/src/engine_def/conversation.h"
#include "engine/src/engine_def/send_message_option.h"
#include "engine/src/vmsp/message/content/delivered_message.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/user_db_fixture.h"
#include "tests/user_db/user_db_rows.h"

namespace vlim {
namespace {

using test::blank_conversation;
using test::count;
using test::exec;
using test::journal;
using test::kPrivate;
using test::on_pool;
using test::received_text;
using test::sent_text;
using test::stored_conversation;
using test::stored_message;
using test::TestUserDb;

TEST(UserDbSendState, InsertMessagesStoresBatchesWithTheirConversations) {
  TestUserDb t{{.encrypted = false}};
  DbSqlite& db = t.db();
  const auto insert = [&](std::vector<MessageBox> batch, bool skip, bool include) {
    return t.run(db.insert_messages(batch, skip, include)).value();
  };
  const auto expect_conversation = [&](const std::string& target, std::int64_t last_time,
                                       std::int64_t latest, std::int32_t unread) {
    auto c = blank_conversation(kPrivate, target);
    c.last_time = last_time;
    c.latest_msg_id = latest;
    c.unread_count = unread;
    EXPECT_EQ(stored_conversation(db, kPrivate, target), c) << target;
  };

  EXPECT_TRUE(insert({}, true, true).empty());
  EXPECT_EQ(count(db, "SELECT count(*) FROM vlt_message"), 0);

  {
    SCOPED_TRACE("a stored uid is skipped; with include_stored the stored copy is reported");
    const auto old = t.run(db.insert_message(received_text("s", 100, "U1"))).value();
    const auto out =
        insert({received_text("s", 100, "U1"), received_text("s", 200, "U2")}, true, true);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].message_id, old);
    EXPECT_EQ(out[1].message_uid, "U2");
    // The stored copy was counted when it was stored: only the new one adds.
    expect_conversation("s", 200, out[1].message_id, 1);
    const auto without = insert({received_text("s", 50, "U1")}, true, false);
    EXPECT_TRUE(without.empty());
    expect_conversation("s", 200, out[1].message_id, 1);
  }
  {
    SCOPED_TRACE("two copies in one batch: the first is stored and reported once");
    for (const bool include : {false, true}) {
      const std::string target = include ? "dup-incl" : "dup";
      const std::string uid = "D-" + target;
      const auto out =
          insert({received_text(target, 10, uid), received_text(target, 10, uid)}, true, include);
      ASSERT_EQ(out.size(), 1u);
      expect_conversation(target, 10, out[0].message_id, 1);
    }
  }
  {
    SCOPED_TRACE("no uid: never taken as stored");
    (void)t.run(db.insert_message(received_text("other", 5))).value();
    const auto out = insert({received_text("nouid", 7)}, true, true);
    ASSERT_EQ(out.size(), 1u);
    expect_conversation("nouid", 7, out[0].message_id, 1);
  }
  {
    SCOPED_TRACE("without skip_stored every message is stored");
    const auto before = count(db, "SELECT count(*) FROM vlt_message");
    EXPECT_EQ(insert({received_text("s", 300, "U1")}, false, false).size(), 1u);
    EXPECT_EQ(count(db, "SELECT count(*) FROM vlt_message"), before + 1);
  }
  {
    SCOPED_TRACE("equal send times: the later one is the latest; the result is by send time");
    const auto out =
        insert({sent_text("eq", 30), sent_text("eq", 20), sent_text("eq", 30)}, false, false);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].sent_time, 20);
    EXPECT_LT(out[1].message_id, out[2].message_id);
    expect_conversation("eq", 30, out[2].message_id, 0);
  }
  // A row at time 500 whose latest is a message of its own sent at `sent`.
  const auto row_at_500 = [&](const std::string& target, std::int64_t sent) {
    const auto latest = t.run(db.insert_message(sent_text(target, sent))).value();
    exec(db,
         "INSERT INTO vlt_conversation (target_id, category_id, channel_id, last_time, "
         "latest_msgid) VALUES ('" +
             target + "', 1, '', 500, " + std::to_string(latest) + ")");
  };
  {
    SCOPED_TRACE("an older batch on a row whose latest is newer: row unchanged");
    row_at_500("newer", 450);
    auto before = stored_conversation(db, kPrivate, "newer");
    (void)insert({sent_text("newer", 400)}, false, false);
    EXPECT_EQ(stored_conversation(db, kPrivate, "newer"), before);
  }
  {
    SCOPED_TRACE("a batch older than the row's time (a pin) but newer than its latest: latest");
    row_at_500("pinned", 100);
    const auto out = insert({sent_text("pinned", 300), sent_text("pinned", 200)}, false, false);
    ASSERT_EQ(out.size(), 2u);
    expect_conversation("pinned", 500, out[1].message_id, 0);
  }
  {
    SCOPED_TRACE("a row without latest message takes the batch's, keeping its later time");
    exec(db,
         "INSERT INTO vlt_conversation (target_id, category_id, channel_id, last_time, "
         "latest_msgid, unread_count) VALUES ('zero', 1, '', 500, 0, 2)");
    const auto out = insert({received_text("zero", 300)}, false, false);
    expect_conversation("zero", 500, out[0].message_id, 3);
  }
  {
    SCOPED_TRACE("a received message that does not count leaves the unread count");
    auto quiet = received_text("quiet", 9);
    quiet.is_mark_unread_count = false;
    const auto out = insert({quiet}, false, false);
    expect_conversation("quiet", 9, out[0].message_id, 0);
  }
}

TEST(UserDbSendState, SendingMessagesAreJournalledUntilTheirOutcome) {
  TestUserDb t{{.encrypted = false}};
  DbSqlite& db = t.db();
  auto box = sent_text("peer", 100);
  const auto a = t.run(db.insert_message(box)).value();
  const auto b = t.run(db.insert_message(sent_text("peer", 110))).value();
  exec(db,
       "INSERT INTO vlt_conversation (target_id, category_id, channel_id, last_time, "
       "latest_msgid) VALUES ('peer', 1, '', 5000, " +
           std::to_string(b) + ")");

  // The rewrite before sending; SENDING twice journals the id once.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(t.run(db.update_message_with_id(a, SentStatus::SENDING, true, R"({"k":1})",
                                              R"({"content":"new"})")),
              a);
  }
  auto expected = test::row_of(box, a);
  expected.send_status = 10;
  expected.ext_support = 1;
  expected.ext_msg = R"({"k":1})";
  expected.content = R"({"content":"new"})";
  EXPECT_EQ(stored_message(db, a), expected);
  EXPECT_EQ(journal(db), std::vector<std::int64_t>{a});
  // Another status leaves the journal as it is.
  EXPECT_EQ(t.run(db.update_message_with_id(b, SentStatus::FAILED, false, "", "")), b);
  EXPECT_EQ(journal(db), std::vector<std::int64_t>{a});
  // No row of that id: nothing written, none named, nothing journalled.
  EXPECT_EQ(t.run(db.update_message_with_id(b + 100, SentStatus::SENDING, false, "", "")), 0);
  EXPECT_EQ(journal(db), std::vector<std::int64_t>{a});

  EXPECT_EQ(t.run(db.set_sent_status(b, SentStatus::SENDING)), b);
  EXPECT_EQ(journal(db), (std::vector<std::int64_t>{a, b}));
  EXPECT_EQ(t.run(db.set_sent_status(b, SentStatus::FAILED)), b);
  EXPECT_EQ(t.run(db.set_sent_status(b, SentStatus::FAILED)), b);
  EXPECT_EQ(journal(db), std::vector<std::int64_t>{a});
  EXPECT_EQ(stored_message(db, b)->send_status, 20);

  // An answer naming the row under another conversation changes nothing:
  // neither the row, nor its journal entry, nor either conversation.
  const auto a_before = stored_message(db, a);
  EXPECT_EQ(t.run(db.update_send_message_result(ConversationType::Group, "peer", "", a, 4000,
                                                "SRV-X", SentStatus::SENT)),
            a);
  EXPECT_EQ(stored_message(db, a), a_before);
  EXPECT_EQ(journal(db), std::vector<std::int64_t>{a});
  EXPECT_EQ(stored_conversation(db, kPrivate, "peer")->last_time, 5000);
  EXPECT_FALSE(stored_conversation(db, 3, "peer"));

  // The server's answer: status, time and uid; the conversation takes the
  // time whatever it held. The send leaves the journal with the next write
  // that journals a send, whose page it shares; until then its entry marks
  // nothing failed (see the repair below).
  EXPECT_EQ(t.run(db.update_send_message_result(ConversationType::Private, "peer", "", a, 4000,
                                                "SRV-1", SentStatus::SENT)),
            a);
  expected.send_status = 30;
  expected.send_time = 4000;
  expected.msg_uid = "SRV-1";
  EXPECT_EQ(stored_message(db, a), expected);
  EXPECT_EQ(stored_conversation(db, kPrivate, "peer")->last_time, 4000);
  EXPECT_EQ(journal(db), std::vector<std::int64_t>{a});
  EXPECT_EQ(t.run(db.update_message_with_id(b, SentStatus::SENDING, false, "", "")), b);
  EXPECT_EQ(journal(db), std::vector<std::int64_t>{b});
  EXPECT_EQ(t.run(db.set_sent_status(b, SentStatus::FAILED)), b);
  EXPECT_TRUE(journal(db).empty());

  // After an open: journalled sends still SENDING fail, others keep their
  // status, the journal empties.
  EXPECT_TRUE(t.run(db.set_sent_status(b, SentStatus::SENDING)));
  EXPECT_TRUE(t.run(db.set_sent_status(a, SentStatus::SENDING)));
  exec(db, "UPDATE vlt_message SET send_status = 30 WHERE id = " + std::to_string(a));
  EXPECT_TRUE(t.run(db.default_operate_after_open()));
  EXPECT_EQ(stored_message(db, a)->send_status, 30);
  EXPECT_EQ(stored_message(db, b)->send_status, 20);
  EXPECT_TRUE(journal(db).empty());
  EXPECT_TRUE(t.logs().wait_for("P-db_mapper-S", "default operate after open databases"));
  // With an empty journal nothing changes.
  EXPECT_TRUE(t.run(db.default_operate_after_open()));
  EXPECT_EQ(stored_message(db, b)->send_status, 20);

  // An answered send that is started again keeps its entry.
  EXPECT_EQ(t.run(db.update_send_message_result(ConversationType::Private, "peer", "", a, 4100,
                                                "SRV-2", SentStatus::SENT)),
            a);
  EXPECT_TRUE(t.run(db.set_sent_status(a, SentStatus::SENDING)));
  EXPECT_EQ(t.run(db.update_message_with_id(b, SentStatus::SENDING, false, "", "")), b);
  EXPECT_EQ(journal(db), (std::vector<std::int64_t>{a, b}));

  // The send path's own writes: each send stored as SENDING takes the
  // entries of the sends answered before it out of the journal, so the
  // journal never outgrows the sends under way and the last answers.
  EXPECT_TRUE(t.run(db.set_sent_status(a, SentStatus::FAILED)));
  EXPECT_TRUE(t.run(db.set_sent_status(b, SentStatus::FAILED)));
  const auto conversation =
      Conversation::new_with_conv_identifier(ConversationType::Private, "peer", "");
  std::vector<std::int64_t> sent;
  for (int i = 0; i < 3; ++i) {
    auto m = sent_text("peer", 6000 + i);
    m.sent_status = SentStatus::SENDING;
    sent.push_back(t.run(db.insert_message_if_new(m, conversation, nullptr, false, true)).value());
    if (i == 0) continue;
    EXPECT_EQ(journal(db), (std::vector<std::int64_t>{sent[i - 1], sent[i]})) << i;
    std::vector<SendAck> acks(1);
    acks[0].conv_type = 1;
    acks[0].target_id = "peer";
    acks[0].message_id = sent[i - 1];
    acks[0].send_time = 7000 + i;
    acks[0].msg_uid = "SRV-" + std::to_string(i);
    EXPECT_TRUE(t.run(db.write_send_acks(std::move(acks), {})));
  }
  EXPECT_EQ(journal(db), (std::vector<std::int64_t>{sent[1], sent[2]}));
  EXPECT_EQ(stored_message(db, sent[1])->send_status, 30);
}

TEST(UserDbSendState, ReceivedStatusMovesTheUnreadCountOnFlipsOnly) {
  TestUserDb t{{.encrypted = false}};
  DbSqlite& db = t.db();
  struct Case {
    const char* name;
    std::function<void(MessageBox&)> message;
    std::int32_t unread;  // stored before
    ReceivedStatus status;
    std::int32_t want_unread, want_mention, want_mention_me;
  };
  const ReceivedStatus unread{};
  const ReceivedStatus read{.is_read = true};
  const ReceivedStatus listened{.is_listened = true};
  const auto counted_mention = [](MessageBox& m) {
    m.mention_count = 1;
    m.mention_type = MentionedType::PART;
  };
  const std::vector<Case> cases = {
      {"counted, read: -1 with its mention marks", counted_mention, 2, read, 1, 0, 0},
      // The read flag alone decides.
      {"counted, listened only: still unread", [](MessageBox&) {}, 2, listened, 2, 1, 1},
      // Still counted, but without the marks the update cleared.
      {"counted, unread again: the marks leave the mention counters", counted_mention, 2, unread, 2,
       0, 0},
      {"not counted, unread: +1", [](MessageBox& m) { m.is_mark_unread_count = false; }, 2, unread,
       3, 1, 1},
      // Its marks were never in the counters.
      {"not counted with marks, unread: +1, the mention counters stay",
       [&](MessageBox& m) {
         counted_mention(m);
         m.is_mark_unread_count = false;
       },
       2, unread, 3, 1, 1},
      {"counted, read, counter already 0", [](MessageBox&) {}, 0, read, 0, 1, 1},
      {"a sent message never counts",
       [](MessageBox& m) {
         m.direction = MessageDirection::Send;
         m.is_mark_unread_count = false;
       },
       2, unread, 2, 1, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = "c" + std::to_string(n++);
    auto box = received_text(target, 10);
    c.message(box);
    const auto id = t.run(db.insert_message(box)).value();
    exec(db,
         "INSERT INTO vlt_conversation (target_id, category_id, channel_id, unread_count, "
         "mention_count, mention_me_count) VALUES ('" +
             target + "', 1, '', " + std::to_string(c.unread) + ", 1, 1)");
    ASSERT_TRUE(t.run(db.set_received_status(id, c.status)));

    auto expected = test::row_of(box, id);
    expected.read_status = static_cast<std::int16_t>(c.status.to_bits());
    expected.not_mark_unread_count = c.status.is_read;
    expected.is_mention = false;
    expected.mention_type = 0;
    EXPECT_EQ(stored_message(db, id), expected);
    const auto conv = stored_conversation(db, kPrivate, target).value();
    EXPECT_EQ(conv.unread_count, c.want_unread);
    EXPECT_EQ(conv.mention_count, c.want_mention);
    EXPECT_EQ(conv.mention_me_count, c.want_mention_me);
  }
  EXPECT_TRUE(t.run(db.set_received_status(9999, read)));
}

TEST(UserDbSendState, DeliveryReportsAndDeleteTime) {
  TestUserDb t{{.encrypted = false}};
  DbSqlite& db = t.db();
  const auto with_uid = t.run(db.insert_message(sent_text("p", 1, "U1"))).value();
  auto pending = sent_text("p", 2);
  pending.sent_status = SentStatus::SENDING;
  const auto without_uid = t.run(db.insert_message(pending)).value();
  const auto before = stored_message(db, without_uid);

  const std::vector<PrivateMessageDeliverInfo> reports = {
      {"U1", 55, "p", "VL:TxtMsg"}, {"", 66, "p", "VL:TxtMsg"}, {"NOPE", 77, "p", "VL:TxtMsg"}};
  EXPECT_TRUE(t.run(db.set_message_deliver_time("p", "", reports)));
  const auto delivered = stored_message(db, with_uid).value();
  EXPECT_EQ(delivered.send_status, 40);
  EXPECT_EQ(delivered.receive_time, 55);
  EXPECT_EQ(delivered.deliver_time, 0);
  // A report without a uid names no message.
  EXPECT_EQ(stored_message(db, without_uid), before);
  EXPECT_TRUE(t.logs().wait_for(
      "P-db_mapper-S",
      R"(set_message_deliver_time: [PrivateMessageDeliverInfo { message_uid: \"U1\", time: 55, target_id: \"p\", object_name: \"VL:TxtMsg\" })"));
  EXPECT_TRUE(t.run(db.set_message_deliver_time("p", "", {})));

  EXPECT_TRUE(t.run(db.set_message_delete_time(with_uid, 1234)));
  auto expected = delivered;
  expected.delete_time = 1234;
  EXPECT_EQ(stored_message(db, with_uid), expected);
  EXPECT_TRUE(t.run(db.set_message_delete_time(9999, 1)));
}

// The child's part: save sends, then wait to be killed.
constexpr const char* kChildFolder = "VLIM_USER_DB_SENDING_CHILD";

void save_sends_and_wait(const std::string& folder) {
  TestUserDb t({.folder = folder});
  DbSqlite& db = t.db();
  std::vector<std::pair<MessageBox, Conversation>> pairs;
  for (int i = 0; i < 3; ++i) {
    auto m = sent_text("peer", 100 + i);
    m.sent_status = SentStatus::SENDING;
    auto c = Conversation::new_with_conv_identifier(ConversationType::Private, "peer", "");
    c.last_time = m.sent_time;
    pairs.emplace_back(std::move(m), std::move(c));
  }
  SendMessageOption option;
  option.user_id_vec = {"u1"};
  if (!t.run(db.insert_messages_and_conversations(pairs, &option, false))) std::abort();
  // One that was sent, and one older message sent again.
  const auto sent = t.run(db.insert_message(sent_text("peer", 90))).value();
  const auto again = t.run(db.insert_message(sent_text("peer", 80))).value();
  if (!t.run(db.set_sent_status(again, SentStatus::SENDING))) std::abort();
  (void)sent;
  std::printf("ready\n");
  std::fflush(stdout);
  while (true) ::pause();
}

TEST(UserDbRestart, SendsCutOffByAKilledProcessFailAtTheNextOpen) {
  if (const char* folder = std::getenv(kChildFolder)) save_sends_and_wait(folder);

  test::TempDir dir;
  {
    test::RunningChild child;
    const std::string env = std::string(kChildFolder) + "=" + dir.path().string();
    test::start_self(child, "UserDbRestart.SendsCutOffByAKilledProcessFailAtTheNextOpen", {env});
    ASSERT_TRUE(child.wait_for_output("ready", std::chrono::seconds(60)));
    child.kill_and_reap();
  }

  TestUserDb t({.folder = dir.path()});
  DbSqlite& db = t.db();
  ASSERT_TRUE(t.run(db.default_operate_after_open()));
  const auto rows = on_pool(db, [](auto& c) { return test::message_rows(c); });
  ASSERT_EQ(rows.size(), 5u);
  std::vector<std::int16_t> statuses;
  for (const auto& r : rows) statuses.push_back(r.send_status);
  EXPECT_EQ(statuses, (std::vector<std::int16_t>{20, 20, 20, 30, 20}));
  EXPECT_TRUE(journal(db).empty());
  EXPECT_EQ(t.run(db.get_message_directed_users(rows[0].id)).value(),
            std::vector<std::string>{"u1"});
  EXPECT_EQ(stored_conversation(db, kPrivate, "peer")->latest_msg_id, rows[2].id);
}

}  // namespace
}  // namespace vlim
