// Messages as rows: the conversion both ways, the content limits, insert and
// lookup by id.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "common/sql/pool.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/storage/sqldb/db_mapper.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/vmsp/message/content/text_message.h"
#include "engine/src/vmsp/message/content/undef_message.h"
#include "engine/src/vmsp/message/message_box.h"
#include "tests/support/dev_log_recorder.h"
#include "tests/support/user_db_fixture.h"

namespace vlim {
namespace {

using test::TestUserDb;
using test::text_message;

std::int64_t message_rows(TestUserDb& t) {
  return t.connect().query_one<std::int64_t>("SELECT count(*) FROM vlt_message").value();
}

MessageBox raw_content_message(std::string own_name, std::string content_name, std::size_t size) {
  auto box = MessageBox::new_(
      ConversationType::Group, "group", "",
      UndefMessage::new_content(
          MessageType{std::move(content_name), MessageFlag::Count, false, false, false},
          std::string(size, 'x')));
  box.object_name = std::move(own_name);
  return box;
}

TEST(UserDbMessages, InsertGivesGrowingIdsAndLookupGivesTheMessageBack) {
  TestUserDb t{{.encrypted = false}};
  DbSqlite& db = t.db();
  auto box = text_message("peer", "hello");
  box.sender_id = "me";
  box.sent_time = 1'700'000'000'000;
  box.message_uid = "UID-1";
  box.ext_content = {{"k", "v"}};

  const std::int64_t first = t.run(db.insert_message(box)).value();
  const std::int64_t second = t.run(db.insert_message(box)).value();
  EXPECT_GT(second, first);

  auto got = t.run(db.get_message_by_id(first)).value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->message_id, first);
  EXPECT_EQ(got->conv_type, ConversationType::Private);
  EXPECT_EQ(got->target_id, "peer");
  EXPECT_EQ(got->sender_id, "me");
  EXPECT_EQ(got->sent_time, box.sent_time);
  EXPECT_EQ(got->message_uid, "UID-1");
  EXPECT_EQ(got->object_name, "VL:TxtMsg");
  EXPECT_EQ(got->ext_content, box.ext_content);
  ASSERT_NE(got->content.content_as<TextMessage>(), nullptr);
  EXPECT_EQ(got->content.content_as<TextMessage>()->content, "hello");
  auto other = t.run(db.get_message_by_id(second)).value();
  ASSERT_TRUE(other);
  // Without a client id each insert draws a fresh one; a given one is kept.
  EXPECT_NE(got->message_cuid, 0);
  EXPECT_NE(got->message_cuid, other->message_cuid);
  box.message_cuid = 4242;
  const std::int64_t third = t.run(db.insert_message(box)).value();
  const std::int64_t fourth = t.run(db.insert_message(box)).value();
  EXPECT_EQ(t.run(db.get_message_by_id(third)).value()->message_cuid, 4242);
  EXPECT_EQ(t.run(db.get_message_by_id(fourth)).value()->message_cuid, 4242);
  EXPECT_TRUE(t.logs().wait_for("P-db_mapper-S", "insert_message: "));
  for (const auto& record : t.logs().all()) {
    EXPECT_EQ(record.content.find("hello"), std::string::npos) << record.content;
  }

  // Missing ids give none; a deleted id is never handed out again.
  EXPECT_EQ(t.run(db.get_message_by_id(0)).value(), std::nullopt);
  t.connect().execute("DELETE FROM vlt_message WHERE id = ?", fourth).value();
  EXPECT_EQ(t.run(db.get_message_by_id(fourth)).value(), std::nullopt);
  EXPECT_GT(t.run(db.insert_message(box)).value(), fourth);
}

TEST(UserDbMessages, ContentLimits) {
  auto& dev_log = test::DevLogRecorder::install();
  struct Case {
    std::string own_name;
    std::string content_name;
    std::size_t size;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"", "VL:TxtMsg", 131'072, true},     {"", "VL:TxtMsg", 131'073, false},
      {"VL:VcMsg", "X:Any", 327'680, true}, {"VL:VcMsg", "X:Any", 327'681, false},
      {"", "VL:VcMsg", 327'680, true},      {"VL:TxtMsg", "VL:VcMsg", 131'073, false},
  };
  TestUserDb t{{.encrypted = false}};
  DbSqlite& db = t.db();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.own_name + "/" + c.content_name + " " + std::to_string(c.size));
    const auto before = message_rows(t);
    auto result = t.run(db.insert_message(raw_content_message(c.own_name, c.content_name, c.size)));
    if (c.stored) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(message_rows(t), before + 1);
    } else {
      EXPECT_EQ(result, std::unexpected(DbError::of(DbError::Kind::ContentTooLarge)));
      EXPECT_EQ(message_rows(t), before);
    }
  }
  bool length_reported = false;
  for (const auto& r : dev_log.take()) {
    length_reported |=
        r.text.find("invalid 'msg_box.get_content_str()' length: 131073") != std::string::npos;
  }
  EXPECT_TRUE(length_reported);
}

TEST(UserDbMessages, MessageToRow) {
  struct Case {
    const char* name;
    std::function<void(MessageBox&)> change;
    std::function<void(const TableMessageInsert&)> check;
  };
  const std::vector<Case> cases = {
      {"sent, no received bit: stored as read",
       [](MessageBox& m) { m.direction = MessageDirection::Send; },
       [](const TableMessageInsert& r) { EXPECT_EQ(r.read_status, 1); }},
      {"sent, listened only",
       [](MessageBox& m) {
         m.direction = MessageDirection::Send;
         m.received_status.is_listened = true;
       },
       [](const TableMessageInsert& r) { EXPECT_EQ(r.read_status, 2); }},
      {"received, unread", [](MessageBox& m) { m.direction = MessageDirection::Receive; },
       [](const TableMessageInsert& r) {
         EXPECT_EQ(r.read_status, 0);
         EXPECT_TRUE(r.is_direction_received);
       }},
      {"counted as unread", [](MessageBox& m) { m.is_mark_unread_count = true; },
       [](const TableMessageInsert& r) { EXPECT_FALSE(r.not_mark_unread_count); }},
      {"mentioned once", [](MessageBox& m) { m.mention_count = 1; },
       [](const TableMessageInsert& r) { EXPECT_TRUE(r.is_mention); }},
      {"mention count 2", [](MessageBox& m) { m.mention_count = 2; },
       [](const TableMessageInsert& r) { EXPECT_FALSE(r.is_mention); }},
      {"mention kind PART", [](MessageBox& m) { m.mention_type = MentionedType::PART; },
       [](const TableMessageInsert& r) { EXPECT_EQ(r.mention_type, 1); }},
      {"mention kind ALL", [](MessageBox& m) { m.mention_type = MentionedType::ALL; },
       [](const TableMessageInsert& r) { EXPECT_EQ(r.mention_type, 0); }},
      {"own object name wins", [](MessageBox& m) { m.object_name = "VL:Own"; },
       [](const TableMessageInsert& r) { EXPECT_EQ(r.object_name, "VL:Own"); }},
      {"no own object name: the content's", [](MessageBox&) {},
       [](const TableMessageInsert& r) {
         EXPECT_EQ(r.object_name, "VL:TxtMsg");
         EXPECT_EQ(r.content, R"({"content":"hi"})");
         EXPECT_EQ(r.search_content, "hi");
         EXPECT_EQ(r.read_receipt_info, std::nullopt);
         EXPECT_EQ(r.ext_msg, "");
         EXPECT_NE(r.msg_cuid, 0);
       }},
      {"flags",
       [](MessageBox& m) {
         m.is_notification_disabled = true;
         m.is_ext_supported = true;
         m.sender_platform = "iOS";
         m.sent_status = SentStatus::FAILED;
       },
       [](const TableMessageInsert& r) {
         EXPECT_EQ(r.mute, 1);
         EXPECT_EQ(r.ext_support, 1);
         EXPECT_EQ(r.source, "iOS");
         EXPECT_EQ(r.send_status, 20);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto box = text_message("peer", "hi");
    c.change(box);
    auto row = TableMessageInsert::try_from(box);
    ASSERT_TRUE(row);
    c.check(*row);
  }
}

TEST(UserDbMessages, StoredMentionKindsAndReceiptColumn) {
  TestUserDb t{{.encrypted = false}};
  DbSqlite& db = t.db();
  auto part = text_message("g", "a");
  part.mention_type = MentionedType::PART;
  auto all = text_message("g", "b");
  all.mention_type = MentionedType::ALL;
  const auto part_id = t.run(db.insert_message(part)).value();
  const auto all_id = t.run(db.insert_message(all)).value();
  EXPECT_EQ(t.run(db.get_message_by_id(part_id)).value()->mention_type, MentionedType::ALL);
  EXPECT_EQ(t.run(db.get_message_by_id(all_id)).value()->mention_type, std::nullopt);
  EXPECT_EQ(
      t.connect().query_one<std::string>("SELECT extra_column4 FROM vlt_message LIMIT 1").value(),
      "");
}

TEST(UserDbMessages, RowToMessage) {
  TestUserDb t{{.encrypted = false}};
  const auto rebuilt = [&](const std::function<void(TableMessage&)>& change) {
    TableMessage row;
    row.id = 7;
    row.target_id = "peer";
    row.conv_type = 1;
    row.object_name = "VL:TxtMsg";
    row.content = R"({"content":"x"})";
    row.send_status = 30;
    change(row);
    return MessageBox::from_db(*t.engine, row);
  };

  auto text = rebuilt([](TableMessage&) {});
  ASSERT_NE(text.content.content_as<TextMessage>(), nullptr);
  EXPECT_EQ(text.content.msg_type().flag, MessageFlag::Count);

  auto not_json = rebuilt([](TableMessage& r) { r.content = "not json"; });
  EXPECT_NE(not_json.content.content_as<UndefMessage>(), nullptr);
  EXPECT_EQ(not_json.content.msg_type(),
            (MessageType{"VL:TxtMsg", MessageFlag::Count, false, false, false}));
  EXPECT_EQ(not_json.content.content().encode().value(), "not json");
  EXPECT_TRUE(t.logs().wait_for("P-new_content_from_db-S", "not json"));

  auto unknown = rebuilt([](TableMessage& r) { r.object_name = "X:Custom"; });
  EXPECT_EQ(unknown.content.msg_type(),
            (MessageType{"X:Custom", MessageFlag::Save, false, false, false}));
  EXPECT_EQ(unknown.content.content().encode().value(), R"({"content":"x"})");

  auto empty = rebuilt([](TableMessage& r) {
    r.object_name.reset();
    r.content.reset();
  });
  EXPECT_EQ(empty.content.msg_type(), (MessageType{"", MessageFlag::Save, false, false, false}));
  EXPECT_EQ(empty.content.content().encode().value(), "");

  auto bits = rebuilt([](TableMessage& r) {
    r.read_status = 0b10101;
    r.mute = -1;
    r.ext_support = -1;
    r.mention_type = 3;
    r.is_mention = true;
    r.is_direction_received = true;
    r.not_mark_unread_count = true;
    r.delete_time = 55;
  });
  EXPECT_EQ(bits.received_status, (ReceivedStatus{true, false, true, false, true}));
  EXPECT_FALSE(bits.is_notification_disabled);
  EXPECT_TRUE(bits.is_ext_supported);
  EXPECT_EQ(bits.mention_type, std::nullopt);
  EXPECT_EQ(bits.mention_count, 1);
  EXPECT_EQ(bits.direction, MessageDirection::Receive);
  EXPECT_FALSE(bits.is_mark_unread_count);
  EXPECT_EQ(bits.read_time, 55);
  EXPECT_EQ(bits.message_id, 7);
  EXPECT_TRUE(rebuilt([](TableMessage& r) { r.mute = 2; }).is_notification_disabled);
}

int count_statement(unsigned, void* counter, void*, void*) {
  static_cast<std::atomic<int>*>(counter)->fetch_add(1);
  return 0;
}

TEST(UserDbMessages, DroppedEngineFailsBeforeAnyStatement) {
  TestUserDb t{{.encrypted = false}};
  DbSqlite& db = t.db();
  const auto box = text_message("peer", "kept");
  const auto id = t.run(db.insert_message(box)).value();
  std::atomic<int> statements{0};
  const auto trace = [&](bool on) {
    auto pooled = db.pool()->get().value();
    sqlite3_trace_v2(pooled->handle(), on ? SQLITE_TRACE_STMT : 0, on ? &count_statement : nullptr,
                     &statements);
  };
  trace(true);
  statements = 0;

  t.engine.reset();
  EXPECT_EQ(t.run(db.get_message_by_id(id)),
            std::unexpected(DbError::of(DbError::Kind::EngineDropped)));
  EXPECT_EQ(statements.load(), 0);
  // An operation that needs only the pool still runs.
  EXPECT_TRUE(t.run(db.insert_message(box)));
  EXPECT_GT(statements.load(), 0);
  trace(false);
}

}  // namespace
}  // namespace vlim
