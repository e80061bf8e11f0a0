// Batches of messages with their conversations (the pull path, the send
// path's save) and the duplicate tests before them; a property test that
// keeps every conversation row equal to a recount from its messages while
// batches, single inserts and state changes interleave.

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/src/engine_def/conversation.h"
#include "engine/src/engine_def/send_message_option.h"
#include "engine/src/storage/sqldb/received_page.h"
#include "engine/src/vmsp/message/content/delivered_message.h"
#include "engine/src/vmsp/message/content/undef_message.h"
#include "engine/src/vmsp/message/local_exist_message.h"
#include "tests/support/dev_log_recorder.h"
#include "tests/support/user_db_fixture.h"
#include "tests/user_db/db_faults.h"
#include "tests/user_db/legacy_file.h"
#include "tests/user_db/user_db_rows.h"

namespace vlim {
namespace {

using test::blank_conversation;
using test::count;
using test::exec;
using test::journal;
using test::on_pool;
using test::Pairs;
using test::pairs_of;
using test::received_text;
using test::sent_text;
using test::stored_conversation;
using test::stored_message;
using test::TestUserDb;

TEST(UserDbBatch, StoresTheStoredKindsAndMergesTheirConversations) {
  TestUserDb t{{.encrypted = false}};
  DbSqlite& db = t.db();
  EXPECT_EQ(t.run(db.insert_messages_and_conversations({}, nullptr, false)),
            std::vector<std::int64_t>());

  auto first = received_text("c1", 5);
  auto mentioned = received_text("c1", 9);
  mentioned.mention_count = 1;
  auto last = received_text("c1", 9);
  auto stored = received_text("c1", 99);
  stored.message_id = 7;
  std::vector<MessageBox> messages = {first,
                                      test::flagged_message("c1", MessageFlag::None, 100),
                                      test::flagged_message("c1", MessageFlag::Status, 100),
                                      stored,
                                      mentioned,
                                      last};
  SendMessageOption option;
  option.user_id_vec = {"u1", "u2"};
  const auto ids =
      t.run(db.insert_messages_and_conversations(pairs_of(messages), &option, false)).value();
  ASSERT_EQ(ids.size(), 6u);
  EXPECT_EQ((std::vector<std::int64_t>{ids[1], ids[2], ids[3]}),
            (std::vector<std::int64_t>{0, 0, 0}));
  EXPECT_EQ(count(db, "SELECT count(*) FROM vlt_message"), 3);
  const auto rows = on_pool(db, [](auto& c) { return test::message_rows(c); });
  EXPECT_EQ(rows,
            (std::vector<TableMessage>{test::row_of(first, ids[0]), test::row_of(mentioned, ids[4]),
                                       test::row_of(last, ids[5])}));
  // Every stored message gets the whole directed-user list.
  EXPECT_EQ(count(db, "SELECT count(*) FROM vlt_message_directed_users"), 6);
  EXPECT_EQ(t.run(db.get_message_directed_users(ids[5])).value(),
            (std::vector<std::string>{"u1", "u2"}));

  // Times 5, 9, 9: the later of the two at 9 is the latest; counts summed.
  auto expected = blank_conversation(1, "c1");
  expected.last_time = 9;
  expected.latest_msg_id = ids[5];
  expected.unread_count = 3;
  expected.mention_count = 1;
  EXPECT_EQ(stored_conversation(db, 1, "c1"), expected);

  // A stored row that is newer and names its latest keeps both; the counts
  // still grow.
  const auto older =
      t.run(db.insert_messages_and_conversations(
                pairs_of({received_text("c1", 3), sent_text("c1", 4)}), nullptr, false))
          .value();
  EXPECT_EQ(older.size(), 2u);
  expected.unread_count = 4;
  EXPECT_EQ(stored_conversation(db, 1, "c1"), expected);

  // A channel makes another conversation; a newer message moves it.
  auto in_channel = sent_text("c1", 50);
  in_channel.channel_id = "ch";
  const auto channel_id =
      t.run(db.insert_messages_and_conversations(pairs_of({in_channel}), nullptr, false)).value();
  auto channel_row = blank_conversation(1, "c1", "ch");
  channel_row.last_time = 50;
  channel_row.latest_msg_id = channel_id.at(0);
  EXPECT_EQ(stored_conversation(db, 1, "c1", "ch"), channel_row);
  EXPECT_EQ(stored_conversation(db, 1, "c1"), expected);
}

TEST(UserDbBatch, SendsUnderWayAreJournalled) {
  TestUserDb t{{.encrypted = false}};
  DbSqlite& db = t.db();
  std::vector<MessageBox> messages;
  for (const auto status :
       {SentStatus::SENDING, SentStatus::SENT, static_cast<SentStatus>(99), SentStatus::FAILED}) {
    auto m = sent_text("p", 1);
    m.sent_status = status;
    messages.push_back(m);
  }
  const auto ids =
      t.run(db.insert_messages_and_conversations(pairs_of(messages), nullptr, false)).value();
  EXPECT_EQ(journal(db), (std::vector<std::int64_t>{ids[0], ids[2]}));
}

TEST(UserDbBatch, AnyFailureStoresNothing) {
  TestUserDb t{{.encrypted = false}};
  DbSqlite& db = t.db();
  // An oversized message fails the batch even where it would not be stored.
  auto huge = MessageBox::new_(
      ConversationType::Private, "p", "",
      UndefMessage::new_content(MessageType{"X:None", MessageFlag::None, false, false, false},
                                std::string(131'073, 'x')));
  EXPECT_EQ(t.run(db.insert_messages_and_conversations(pairs_of({received_text("p", 1), huge}),
                                                       nullptr, false)),
            std::unexpected(DbError::of(DbError::Kind::ContentTooLarge)));
  EXPECT_EQ(t.run(db.update_messages_and_conversations(pairs_of({huge}), false)),
            std::unexpected(DbError::of(DbError::Kind::ContentTooLarge)));

  // A directed user that cannot be stored rolls the whole batch back.
  exec(db,
       "CREATE TRIGGER refuse BEFORE INSERT ON vlt_message_directed_users "
       "WHEN NEW.user_id = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  SendMessageOption option;
  option.user_id_vec = {"ok", "bad"};
  auto failed = t.run(db.insert_messages_and_conversations(
      pairs_of({received_text("p", 1), received_text("p", 2)}), &option, false));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, DbError::Kind::DatabaseIOError);
  EXPECT_NE(failed.error().text.find("refused"), std::string::npos);
  EXPECT_EQ(count(db, "SELECT count(*) FROM vlt_message"), 0);
  EXPECT_EQ(count(db, "SELECT count(*) FROM vlt_message_directed_users"), 0);
  EXPECT_EQ(count(db, "SELECT count(*) FROM vlt_conversation"), 0);

  // Without the engine neither batch runs.
  t.engine.reset();
  const auto dropped = std::unexpected(DbError::of(DbError::Kind::EngineDropped));
  EXPECT_EQ(t.run(db.insert_messages_and_conversations(pairs_of({received_text("p", 1)}), nullptr,
                                                       false)),
            dropped);
  EXPECT_EQ(t.run(db.update_messages_and_conversations(pairs_of({received_text("p", 1)}), false)),
            dropped);
  EXPECT_EQ(t.run(db.insert_messages({received_text("p", 1)}, false, false)).error(),
            dropped.error());
  EXPECT_EQ(count(db, "SELECT count(*) FROM vlt_message"), 0);
}

TEST(UserDbBatch, UpdatesRewriteByLocalId) {
  TestUserDb t{{.encrypted = false}};
  DbSqlite& db = t.db();
  auto box = received_text("p", 10);
  auto twin = box;  // another stored row with the same client id, left alone
  const auto ids =
      t.run(db.insert_messages_and_conversations(pairs_of({box, twin}), nullptr, false)).value();
  exec(db, "UPDATE vlt_message SET extra_column4 = 'receipt'");

  box.message_id = ids[0];
  box.extra = "changed";
  box.received_status.is_read = true;
  auto no_cuid = received_text("p", 20);
  no_cuid.message_cuid = 0;
  auto quiet = Conversation::new_with_conv_identifier(ConversationType::Private, "p", "");
  quiet.last_time = 10;
  const Pairs pairs = {{box, quiet}, {no_cuid, quiet}};
  ASSERT_TRUE(t.run(db.update_messages_and_conversations(pairs, false)));
  const auto rows = on_pool(db, [](auto& c) { return test::message_rows(c); });
  ASSERT_EQ(rows.size(), 2u);
  // The message without a local id rewrites nothing.
  const MessageBox* expected_rows[] = {&box, &twin};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto expected = test::row_of(*expected_rows[i], ids[i]);
    expected.read_receipt_info = "receipt";  // never written by an update
    EXPECT_EQ(rows[i], expected);
  }
  // The conversation step adds the pairs' counts (0 here) and keeps its
  // latest message.
  auto expected = blank_conversation(1, "p");
  expected.last_time = 10;
  expected.latest_msg_id = ids[1];
  expected.unread_count = 2;
  EXPECT_EQ(stored_conversation(db, 1, "p"), expected);
}

TEST(UserDbBatch, DuplicateQueries) {
  TestUserDb t{{.encrypted = false}};
  DbSqlite& db = t.db();
  auto sent = sent_text("p", 1, "UID-SENT");
  auto sending = sent_text("p", 2, "UID-SENDING");
  sending.sent_status = SentStatus::SENDING;
  auto other = sent_text("q", 3, "UID-Q");
  const auto ids =
      t.run(db.insert_messages_and_conversations(pairs_of({sent, sending, other}), nullptr, false))
          .value();
  exec(db, "UPDATE vlt_message SET content = '' WHERE id = " + std::to_string(ids[2]));

  struct Case {
    const char* name;
    ConversationType type;
    const char* target;
    const char* uid;
    std::int64_t cuid;
    bool exists;
  };
  const std::vector<Case> cases = {
      {"neither given", ConversationType::Private, "p", "", 0, false},
      {"client id in its conversation", ConversationType::Private, "p", "", sent.message_cuid,
       true},
      {"client id in another conversation", ConversationType::Private, "q", "", sent.message_cuid,
       false},
      {"client id under another type", ConversationType::Group, "p", "", sent.message_cuid, false},
      {"server uid anywhere", ConversationType::Group, "x", "UID-Q", 0, true},
      {"unknown uid", ConversationType::Private, "p", "NOPE", 0, false},
      {"either matches", ConversationType::Private, "p", "UID-Q", 12345, true},
      {"neither matches", ConversationType::Private, "p", "NOPE", 12345, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t.run(db.is_message_exist(c.type, c.target, "", c.uid, c.cuid)), c.exists) << c.name;
  }

  const auto by_uids = t.run(db.get_exist_message_by_uids({"UID-SENT", "UID-Q", "NOPE"})).value();
  EXPECT_EQ(by_uids.size(), 2u);
  for (const auto& e : by_uids) {
    const bool is_q = e.id == ids[2];
    EXPECT_EQ(e, (LocalExistMessage{is_q ? "UID-Q" : "UID-SENT", is_q ? ids[2] : ids[0],
                                    is_q ? other.message_cuid : sent.message_cuid, is_q}));
  }
  EXPECT_TRUE(t.run(db.get_exist_message_by_uids({})).value().empty());

  const std::vector<std::int64_t> cuids = {sent.message_cuid, sending.message_cuid};
  EXPECT_EQ(t.run(db.get_exist_message_by_cuids(cuids, true)).value().size(), 2u);
  EXPECT_EQ(t.run(db.get_exist_message_by_cuids(cuids, false)).value(),
            (std::vector<LocalExistMessage>{{"UID-SENDING", ids[1], sending.message_cuid, false}}));
  EXPECT_TRUE(t.run(db.get_exist_message_by_cuids({}, true)).value().empty());
}

// The stored rows a received page's checks compare against, read ahead on
// the pool as the pull does (by the keys of `pairs`, in their order), ready
// for the store.
std::shared_ptr<ReceivedPageAhead> read_ahead(const DbSqlite& db, const Pairs& pairs) {
  std::vector<std::string> uids;
  std::vector<std::int64_t> cuids;
  for (const auto& [message, conversation] : pairs) {
    if (!message.message_uid.empty()) uids.push_back(message.message_uid);
    if (message.message_cuid != 0) cuids.push_back(message.message_cuid);
  }
  auto read = std::make_shared<ReceivedPageAhead>();
  std::promise<void> done;
  db.look_up_received_page(std::move(uids), std::move(cuids), read, [&done] { done.set_value(); });
  done.get_future().get();
  auto rows = read->take();
  EXPECT_TRUE(rows.has_value());
  auto ready = std::make_shared<ReceivedPageAhead>();
  if (rows) ready->put(std::move(*rows));
  return ready;
}

// The client-id checks of a received page: a stored copy whose send is not
// over is looked at first, any stored row then. A row without content is
// rewritten with the pulled message; a pulled message whose row has content
// (also after that rewrite) is dropped; the rest is inserted. The same with
// the rows read ahead of each store: a check that rewrites rows makes the
// next one read again.
TEST(UserDbBatch, ReceivedPageClientIdChecks) {
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "rows read ahead" : "rows read by the store");
    TestUserDb t{{.encrypted = false}};
    DbSqlite& db = t.db();
    struct Local {
      std::int64_t cuid;
      SentStatus status;
      bool empty;
    };
    const Local locals[] = {{901, SentStatus::SENDING, true},
                            {902, SentStatus::SENT, false},
                            {903, SentStatus::SENT, true},
                            {904, SentStatus::FAILED, false},
                            {906, SentStatus::SENT, false}};
    std::vector<MessageBox> stored;
    for (const auto& l : locals) {
      auto m = sent_text("p", l.cuid);
      m.message_cuid = l.cuid;
      m.sent_status = l.status;
      stored.push_back(m);
    }
    const auto ids =
        t.run(db.insert_messages_and_conversations(pairs_of(stored), nullptr, false)).value();
    std::map<std::int64_t, std::int64_t> id_of;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      id_of[locals[i].cuid] = ids[i];
      if (locals[i].empty) {
        exec(db, "UPDATE vlt_message SET content = '' WHERE id = " + std::to_string(ids[i]));
      }
    }
    const auto page = [](std::vector<std::int64_t> cuids) {
      std::vector<MessageBox> pulled;
      for (const auto cuid : cuids) {
        auto m = received_text("p", 2000 + cuid, "U-" + std::to_string(cuid));
        m.message_cuid = cuid;
        pulled.push_back(m);
      }
      return pairs_of(pulled);
    };
    const auto store = [&](Pairs pairs) {
      auto rows = ahead ? read_ahead(db, pairs) : nullptr;
      return t.run(db.store_received_page(std::move(pairs), false, true, std::move(rows))).value();
    };

    // No copy in sending is rewritten: 904 goes by the first check, 902 by
    // the second, 903 takes its row's place, 905 is new.
    auto first = store(page({902, 903, 904, 905}));
    ASSERT_FALSE(first.failed);
    ASSERT_EQ(first.pairs.size(), 2u);
    EXPECT_EQ(first.kept, (std::vector<std::size_t>{1, 3}));
    EXPECT_EQ(first.pairs[0].first.message_id, id_of[903]);
    EXPECT_GT(first.pairs[1].first.message_id, id_of[906]);
    EXPECT_FALSE(stored_message(db, id_of[903])->content.value_or("").empty());

    // The copy in sending is rewritten by the first check; the second then
    // finds it with content and drops the pulled message, as it drops 906.
    auto second = store(page({901, 906}));
    ASSERT_FALSE(second.failed);
    EXPECT_TRUE(second.pairs.empty());
    EXPECT_FALSE(stored_message(db, id_of[901])->content.value_or("").empty());
    EXPECT_EQ(count(db, "SELECT count(*) FROM vlt_message"), 6);
  }
}

// Rows read ahead stand in for a page's queries only while they are what the
// queries would give: after a write through the database's connection or
// another one, or for a key the read did not cover, the store reads again
// and drops the message whose row it finds with content (by server uid or
// by client uid). Rows stored before the read are found in what it read.
TEST(UserDbBatch, ReceivedPageReadAheadIsTakenOnlyWhileCurrent) {
  enum class Store { BeforeRead, AfterReadHere, AfterReadElsewhere };
  struct Case {
    const char* name;
    Store when;
    bool read_covers_stored;
    bool by_cuid;  // the stored row shares the client uid, not the server uid
  };
  const Case cases[] = {
      {"stored before the read", Store::BeforeRead, true, false},
      {"stored before the read, by client uid", Store::BeforeRead, true, true},
      {"stored after the read", Store::AfterReadHere, true, false},
      {"stored after the read, by client uid", Store::AfterReadHere, true, true},
      {"stored after the read by another connection", Store::AfterReadElsewhere, true, false},
      {"stored before a read without its key", Store::BeforeRead, false, false},
      {"stored before a read without its key, by client uid", Store::BeforeRead, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestUserDb t{{.encrypted = false}};
    DbSqlite& db = t.db();
    auto pulled = received_text("p", 10, "U-1");
    pulled.message_cuid = 501;
    auto other = received_text("p", 11, "U-2");
    other.message_cuid = 502;
    const Pairs page = pairs_of({pulled, other});

    auto copy = received_text("p", 10, c.by_cuid ? "U-9" : "U-1");
    copy.message_cuid = c.by_cuid ? 501 : 509;
    const auto store_copy = [&] {
      if (c.when == Store::AfterReadElsewhere) {
        auto conn = t.connect();
        ASSERT_TRUE(conn.execute(
            "INSERT INTO vlt_message (target_id, category_id, content, extra_column5, msg_cuid) "
            "VALUES ('p', 1, 'stored', ?, ?)",
            copy.message_uid, copy.message_cuid));
        return;
      }
      ASSERT_TRUE(t.run(db.insert_messages_and_conversations(pairs_of({copy}), nullptr, false)));
    };

    if (c.when == Store::BeforeRead) store_copy();
    auto rows = read_ahead(db, c.read_covers_stored ? page : pairs_of({other}));
    if (c.when != Store::BeforeRead) store_copy();

    auto outcome = t.run(db.store_received_page(page, false, true, std::move(rows))).value();
    ASSERT_FALSE(outcome.failed);
    EXPECT_EQ(outcome.kept, (std::vector<std::size_t>{1}));
    EXPECT_EQ(count(db, "SELECT count(*) FROM vlt_message"), 2);
  }
}

// The property: after every step, each conversation row holds the newest
// message of its conversation (by send time) with that time as its last
// time, and an unread count equal to the received messages that still
// count. Rows exist exactly for the conversations that have messages.
class ConversationRecount {
 public:
  explicit ConversationRecount(const DbSqlite& db) : db_(db) {}

  void check() const {
    const auto messages = on_pool(db_, [](auto& c) { return test::message_rows(c); });
    const auto rows = on_pool(db_, [](auto& c) { return test::conversation_rows(c); });
    struct Recount {
      std::int64_t newest = 0;
      std::set<std::int64_t> newest_ids;
      std::int32_t unread = 0;
    };
    std::map<std::tuple<std::int32_t, std::string, std::string>, Recount> expected;
    for (const auto& m : messages) {
      auto& r = expected[{m.conv_type, m.target_id, m.channel_id.value_or("")}];
      if (r.newest_ids.empty() || m.send_time > r.newest) {
        r.newest = m.send_time;
        r.newest_ids = {m.id};
      } else if (m.send_time == r.newest) {
        r.newest_ids.insert(m.id);
      }
      if (m.is_direction_received && !m.not_mark_unread_count) ++r.unread;
    }
    ASSERT_EQ(rows.size(), expected.size());
    for (const auto& row : rows) {
      const auto it = expected.find({row.conv_type, row.target_id, row.channel_id});
      ASSERT_NE(it, expected.end()) << row.target_id;
      const Recount& r = it->second;
      EXPECT_EQ(row.last_time, r.newest) << row.target_id;
      EXPECT_TRUE(r.newest_ids.contains(row.latest_msg_id)) << row.target_id;
      EXPECT_EQ(row.unread_count, r.unread) << row.target_id;
    }
  }

 private:
  const DbSqlite& db_;
};

TEST(UserDbBatchProperty, ConversationRowsMatchARecountFromTheirMessages) {
  struct Target {
    ConversationType type;
    const char* target;
    const char* channel;
  };
  const std::vector<Target> targets = {{ConversationType::Private, "a", ""},
                                       {ConversationType::Private, "b", ""},
                                       {ConversationType::Group, "g", ""},
                                       {ConversationType::Group, "g", "ch"}};
  for (const unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TestUserDb t({.encrypted = false});
    DbSqlite& db = t.db();
    const ConversationRecount recount(db);
    std::mt19937 rng(seed);
    const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::vector<std::int64_t> ids;

    const auto message = [&] {
      const Target& to = targets[static_cast<std::size_t>(pick(4))];
      // Few distinct times and uids, so ties and duplicates are common.
      const std::int64_t time = pick(40);
      std::string uid = pick(3) == 0 ? "" : "U" + std::to_string(pick(30));
      auto m = pick(5) < 3 ? received_text(to.target, time, std::move(uid))
                           : sent_text(to.target, time, std::move(uid));
      m.conv_type = to.type;
      m.channel_id = to.channel;
      if (m.direction == MessageDirection::Receive) {
        m.is_mark_unread_count = pick(6) != 0;
        m.received_status.is_read = pick(4) == 0;
        m.mention_count = pick(3) == 0 ? 1 : 0;
      }
      return m;
    };
    const auto batch = [&](int max) {
      std::vector<MessageBox> out;
      for (int i = 0, n = 1 + pick(max); i < n; ++i) out.push_back(message());
      return out;
    };
    const auto remember = [&](const std::vector<std::int64_t>& stored) {
      for (const auto id : stored) {
        if (id > 0) ids.push_back(id);
      }
    };
    const auto any_id = [&] {
      return ids.empty() ? 1 : ids[static_cast<std::size_t>(pick(static_cast<int>(ids.size())))];
    };

    for (int step = 0; step < 150; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      switch (pick(7)) {
        case 0:  // a pulled page
          remember(t.run(db.insert_messages_and_conversations(pairs_of(batch(8)), nullptr, false))
                       .value());
          break;
        case 1: {  // the send path's single save
          auto m = message();
          m.direction = MessageDirection::Send;
          m.is_mark_unread_count = false;
          m.sent_status = SentStatus::SENDING;
          SendMessageOption option;
          option.user_id_vec = {"u"};
          remember(
              t.run(db.insert_messages_and_conversations(pairs_of({m}), &option, false)).value());
          break;
        }
        case 2: {
          const auto stored = t.run(db.insert_messages(batch(6), pick(2) == 0, pick(2) == 0));
          for (const auto& m : stored.value()) ids.push_back(m.message_id);
          break;
        }
        case 3:
          ASSERT_TRUE(t.run(db.set_received_status(
              any_id(), ReceivedStatus::from_bits(static_cast<std::uint16_t>(pick(4))))));
          break;
        case 4:
          ASSERT_TRUE(t.run(db.set_sent_status(
              any_id(), pick(2) == 0 ? SentStatus::SENDING : SentStatus::FAILED)));
          break;
        case 5:
          ASSERT_TRUE(
              t.run(db.update_message_with_id(any_id(), SentStatus::SENDING, false, "", "{}")));
          break;
        case 6: {
          std::vector<PrivateMessageDeliverInfo> reports;
          reports.push_back({"U" + std::to_string(pick(30)), pick(40), "a", "VL:TxtMsg"});
          ASSERT_TRUE(t.run(db.set_message_deliver_time("a", "", reports)));
          break;
        }
      }
      recount.check();
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// The message "OLD-1" of peer's that a file the older generation left holds.
test::LegacyMessage old_peer_message() {
  return {.target_id = "peer",
          .send_time = 1000,
          .content = R"({"content":"old"})",
          .sender_id = "peer",
          .uid = "OLD-1"};
}

// Writes such a file (its columns nullable) holding `message` and, unless
// `unread` is none, peer's conversation row with that unread count.
void write_legacy_peer(TestUserDb& t, test::LegacyMessage message,
                       std::optional<std::int32_t> unread) {
  auto conn = t.connect();
  test::LegacyContent content;
  content.messages = {std::move(message)};
  if (unread) {
    content.conversations = {{.target_id = "peer", .last_time = 1000, .unread_count = *unread}};
  }
  test::write_legacy_file(conn, {.user_version = 12, .early_command_table = true}, content);
}

// A conversation row the store cannot read as it expects is the store's
// fault, never the message's. On a file the older generation left (its
// columns nullable) a NULL reads as its column's default; a value of
// another type is rebuilt (the counters counted again from the stored
// messages, the latest message and the last time from the newest one), and
// the repair is said once. A pushed message and a page that holds another
// conversation's message are stored whole either way.
TEST(UserDbBatch, ConversationRowThatDoesNotReadLosesNoMessage) {
  auto& dev_log = test::DevLogRecorder::install();
  struct Case {
    std::string name;
    std::string damage;  // a SET clause for the row of "peer"
    // After the push and the page: the row's unread count (a NULL read as 0
    // and counted on; a rebuilt count from the stored messages), and whether
    // a repair was said.
    std::int64_t unread;
    bool repaired;
  };
  const std::vector<Case> cases = {
      {"text in the unread count", "unread_count = 'many'", 3, true},
      {"NULL unread count", "unread_count = NULL", 2, false},
      {"text in the last time", "last_time = 'yesterday'", 3, true},
      {"NULL latest message and last time", "latest_msgid = NULL, last_time = NULL", 3, false},
      {"real mention count", "mention_count = 2.5", 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestUserDb t({.encrypted = false});
    write_legacy_peer(t, old_peer_message(), 1);
    DbSqlite& db = t.db();
    exec(db, "UPDATE vlt_conversation SET " + c.damage + " WHERE target_id = 'peer'");
    dev_log.take();

    const auto pushed = received_text("peer", 5000, "P-1");
    const auto id =
        t.run(db.insert_message_if_new(pushed, test::conversation_of(pushed), nullptr, false));
    ASSERT_TRUE(id) << id.error();
    EXPECT_GT(*id, 0);

    auto page = t.run(db.store_received_page(pairs_of({received_text("peer", 6000, "P-2"),
                                                       received_text("other", 6001, "P-3")}),
                                             false, false, nullptr))
                    .value();
    EXPECT_FALSE(page.failed);
    EXPECT_TRUE(page.refused.empty());
    ASSERT_EQ(page.pairs.size(), 2u);
    EXPECT_GT(page.pairs[0].first.message_id, *id);
    EXPECT_GT(page.pairs[1].first.message_id, page.pairs[0].first.message_id);

    EXPECT_EQ(count(db, "SELECT count(*) FROM vlt_message"), 4);
    EXPECT_EQ(count(db, "SELECT unread_count FROM vlt_conversation WHERE target_id = 'peer'"),
              c.unread);
    EXPECT_EQ(count(db, "SELECT last_time FROM vlt_conversation WHERE target_id = 'peer'"), 6000);
    EXPECT_EQ(count(db, "SELECT latest_msgid FROM vlt_conversation WHERE target_id = 'peer'"),
              page.pairs[0].first.message_id);
    EXPECT_EQ(count(db,
                    "SELECT count(*) FROM vlt_conversation WHERE typeof(unread_count) = 'integer' "
                    "AND typeof(mention_count) = 'integer' AND typeof(last_time) = 'integer' "
                    "AND typeof(latest_msgid) = 'integer'"),
              2);
    EXPECT_EQ(count(db, "SELECT unread_count FROM vlt_conversation WHERE target_id = 'other'"), 1);
    std::size_t repairs = 0;
    for (const auto& r : dev_log.take()) {
      repairs +=
          r.text.find("conversation row repaired (type 1, target \"peer\"") != std::string::npos;
    }
    EXPECT_EQ(repairs, c.repaired ? 1u : 0u);
  }
}

// A stored message row the store cannot read as it expects is the store's
// fault, never the page's. On a file the older generation left (its columns
// nullable) a NULL reads as none or as its column's default; a value of
// another type (or a number too wide for its column) reads as the column's
// default and the row is repaired, which is said once. A page that repeats
// the row's message and brings new ones of its conversation and of another
// is stored whole, the repeated one dropped, alike with the rows read ahead
// and without; the same page again changes and says nothing.
TEST(UserDbBatch, MessageRowThatDoesNotReadHoldsNoPage) {
  auto& dev_log = test::DevLogRecorder::install();
  struct Case {
    std::string name;
    std::string damage;  // a SET clause for the stored row
    // The stored row is the user's own message whose send the server passed
    // on before it had a uid, which the page brings back with one.
    bool own;
    bool repaired;
  };
  const std::vector<Case> cases = {
      {"text in the client uid", "msg_cuid = 'lost'", false, true},
      {"real client uid", "msg_cuid = 2.5", false, true},
      {"NULL client uid", "msg_cuid = NULL", false, false},
      {"text in the sent status", "send_status = 'sending'", true, true},
      {"sent status too wide", "send_status = 70000", true, true},
      {"NULL sent status", "send_status = NULL", true, false},
      {"NULL uid", "extra_column5 = NULL", false, false},
      {"text in the send time", "send_time = 'later'", false, true},
  };
  const auto repairs = [&dev_log] {
    std::size_t n = 0;
    for (const auto& r : dev_log.take()) {
      n += r.text.find("could not be read and was set to its default") != std::string::npos;
    }
    return n;
  };
  for (const auto& c : cases) {
    for (const bool ahead : {false, true}) {
      SCOPED_TRACE(c.name + (ahead ? ", rows read ahead" : ""));
      TestUserDb t({.encrypted = false});
      auto row = old_peer_message();
      if (c.own) {
        row.received = false;
        row.sender_id = "me";
        row.uid.clear();
      }
      write_legacy_peer(t, row, 0);
      DbSqlite& db = t.db();
      const std::int64_t cuid = count(db, "SELECT msg_cuid FROM vlt_message");
      exec(db, "UPDATE vlt_message SET " + c.damage);
      dev_log.take();

      auto repeated =
          c.own ? sent_text("peer", 1000, "OLD-1") : received_text("peer", 1000, "OLD-1");
      repeated.message_cuid = cuid;
      const Pairs page = pairs_of(
          {repeated, received_text("peer", 2000, "NEW-1"), received_text("other", 2001, "NEW-2")});
      const auto store = [&] {
        auto rows = ahead ? read_ahead(db, page) : nullptr;
        return t.run(db.store_received_page(page, false, true, std::move(rows))).value();
      };

      auto stored = store();
      ASSERT_FALSE(stored.failed);
      EXPECT_TRUE(stored.refused.empty());
      EXPECT_EQ(stored.kept, (std::vector<std::size_t>{1, 2}));
      for (const auto& [m, conversation] : stored.pairs) EXPECT_GT(m.message_id, 1);
      EXPECT_EQ(count(db, "SELECT count(*) FROM vlt_message"), 3);
      EXPECT_EQ(count(db,
                      "SELECT count(*) FROM vlt_message WHERE typeof(msg_cuid) IN ('text', "
                      "'real') OR typeof(send_time) IN ('text', 'real') OR typeof(send_status) "
                      "IN ('text', 'real') OR send_status > 32767"),
                0);
      EXPECT_EQ(repairs(), c.repaired ? 1u : 0u);

      auto again = store();
      ASSERT_FALSE(again.failed);
      EXPECT_TRUE(again.pairs.empty());
      EXPECT_EQ(count(db, "SELECT count(*) FROM vlt_message"), 3);
      EXPECT_EQ(repairs(), 0u);
    }
  }
}

// A message of the remote conversation list rewrites its stored copy, found
// by its server uid, keeping the copy's client uid: one that does not read
// is its column's default, which the rewrite stores (said once where the
// copy held a value of another type).
TEST(UserDbBatch, RewriteOfACopyWhoseClientUidDoesNotRead) {
  auto& dev_log = test::DevLogRecorder::install();
  for (const auto& [damage, repaired] :
       {std::pair{"msg_cuid = 'lost'", true}, std::pair{"msg_cuid = NULL", false}}) {
    SCOPED_TRACE(damage);
    TestUserDb t({.encrypted = false});
    write_legacy_peer(t, old_peer_message(), std::nullopt);
    DbSqlite& db = t.db();
    exec(db, std::string("UPDATE vlt_message SET ") + damage);
    dev_log.take();

    auto copy = received_text("peer", 1000, "OLD-1");
    copy.message_cuid = 0;
    const auto id = t.run(db.insert_or_update_message(copy));
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, count(db, "SELECT id FROM vlt_message"));
    EXPECT_EQ(count(db, "SELECT count(*) FROM vlt_message"), 1);
    EXPECT_EQ(count(db, "SELECT count(*) FROM vlt_message WHERE msg_cuid = 0"), 1);
    std::size_t repairs = 0;
    for (const auto& r : dev_log.take()) {
      repairs += r.text.find("msg_cuid could not be read") != std::string::npos;
    }
    EXPECT_EQ(repairs, repaired ? 1u : 0u);
  }
}

// A conversation whose row the store refuses to change takes only its own
// messages with it, in the rewrite of a stored copy as in the insert: the
// page's other conversations are stored and reported.
TEST(UserDbBatch, ReceivedPageConversationRefusedAloneIsLeftOut) {
  TestUserDb t{{.encrypted = false}};
  DbSqlite& db = t.db();
  // Stored copies without content, which the page rewrites.
  const auto copies =
      test::store_all(t, {received_text("bad", 1, "R-bad"), received_text("good", 2, "R-good")});
  exec(db, "UPDATE vlt_message SET content = ''");
  test::refuse_writes(t, "vlt_conversation", "UPDATE", "NEW.target_id = 'bad'");
  test::refuse_writes(t, "vlt_conversation", "INSERT", "NEW.target_id = 'bad2'");

  std::vector<MessageBox> messages = {
      received_text("bad", 10, "R-bad"),   received_text("good", 11, "R-good"),
      received_text("bad", 12, "N-bad"),   received_text("good", 13, "N-good"),
      received_text("bad2", 14, "N-bad2"), received_text("new", 15, "N-new")};
  // Found by their server uids alone, as the copies' client ids are their own.
  for (auto& m : messages) m.message_cuid = 0;
  auto page = t.run(db.store_received_page(pairs_of(messages), false, false, nullptr)).value();
  ASSERT_FALSE(page.failed);
  std::vector<std::string> refused;
  for (const auto& r : page.refused) {
    refused.push_back(r.uid);
    EXPECT_NE(r.why.find("refused"), std::string::npos) << r.why;
  }
  EXPECT_EQ(refused, (std::vector<std::string>{"R-bad", "N-bad", "N-bad2"}));
  std::vector<std::string> kept;
  for (const auto& [m, conversation] : page.pairs) {
    kept.push_back(m.message_uid);
    EXPECT_GT(m.message_id, 0);
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"R-good", "N-good", "N-new"}));
  EXPECT_EQ(page.kept, (std::vector<std::size_t>{1, 3, 5}));
  EXPECT_EQ(page.pairs[0].first.message_id, copies[1]);

  EXPECT_EQ(count(db, "SELECT count(*) FROM vlt_message WHERE content = ''"), 1);
  EXPECT_EQ(count(db, "SELECT id FROM vlt_message WHERE content = ''"), copies[0]);
  EXPECT_EQ(count(db, "SELECT count(*) FROM vlt_message WHERE extra_column5 LIKE 'N-bad%'"), 0);
  EXPECT_EQ(count(db, "SELECT count(*) FROM vlt_message"), 4);
  EXPECT_EQ(count(db, "SELECT latest_msgid FROM vlt_conversation WHERE target_id = 'good'"),
            page.pairs[1].first.message_id);
  EXPECT_EQ(count(db, "SELECT unread_count FROM vlt_conversation WHERE target_id = 'bad'"), 1);
  EXPECT_EQ(count(db, "SELECT count(*) FROM vlt_conversation WHERE target_id = 'bad2'"), 0);
  EXPECT_EQ(count(db, "SELECT count(*) FROM vlt_conversation WHERE target_id = 'new'"), 1);
}

}  // namespace
}  // namespace vlim
