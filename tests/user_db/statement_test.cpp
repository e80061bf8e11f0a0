// How statements run: error conversion, statement shapes, transactions, the
// row records against the real tables.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/sql/pool.h"
#include "common/sql/statement.h"
#include "engine/src/storage/sqldb/db_job.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/storage/sqldb/sql_build.h"
#include "engine/src/vmsp/message/message_box.h"
#include "tests/support/full_disk.h"
#include "tests/support/user_db_fixture.h"

namespace vlim {
namespace {

namespace sql = common::sql;
using test::TestUserDb;

TEST(UserDbStatements, SqlErrorsBecomeDbErrors) {
  struct Case {
    sql::SqlError from;
    DbError to;
  };
  const std::vector<Case> cases = {
      {sql::SqlError::sqlite(5, "database is locked"), DbError::io_error("database is locked")},
      {sql::SqlError::sqlite(1, "table t: database is locked (retry)"),
       DbError::io_error("table t: database is locked (retry)")},
      {sql::SqlError::sqlite(2067, "UNIQUE constraint failed: t.id"),
       DbError::values_refused("UNIQUE constraint failed: t.id")},
      {sql::SqlError::sqlite(18, "string or blob too big"),
       DbError::values_refused("string or blob too big")},
      {sql::SqlError::sqlite(13, "database or disk is full"),
       DbError::io_error("database or disk is full")},
      {sql::SqlError::sqlite(778, "disk I/O error"), DbError::io_error("disk I/O error")},
      {sql::SqlError::sqlite(26, "file is not a database"),
       DbError::io_error("file is not a database")},
      {sql::SqlError::not_found(), DbError::of(DbError::Kind::TargetNotFound)},
      {sql::SqlError::of(sql::SqlError::Kind::PoolTimeout, "timed out"),
       DbError::io_error("timed out")},
      {sql::SqlError::of(sql::SqlError::Kind::Conversion, "too wide"),
       DbError::values_refused("too wide")},
      // A stored row that does not read is the store's fault, never the
      // values': a message may not be lost for it.
      {sql::SqlError::of(sql::SqlError::Kind::Unreadable,
                         "column unread_count holds text, not an integer"),
       DbError::io_error("column unread_count holds text, not an integer")},
  };
  for (const auto& c : cases) {
    const DbError got = db_error_from_sql(c.from);
    EXPECT_EQ(got, c.to) << c.from.debug();
    EXPECT_EQ(got.refuses_what_it_is(), c.to.refused_values) << c.from.debug();
  }
  EXPECT_TRUE(DbError::of(DbError::Kind::ContentTooLarge).refuses_what_it_is());
  EXPECT_FALSE(DbError::of(DbError::Kind::OpenFailed).refuses_what_it_is());
  const DbError io = DbError::io_error("disk \"full\"");
  EXPECT_EQ(io.name(), "DatabaseIOError");
  EXPECT_EQ(io.debug(), R"(DatabaseIOError("disk \"full\""))");
}

TEST(UserDbStatements, InListsAndSelectLists) {
  EXPECT_EQ(sqldb::in_list("vlt_message_tmp", "msgid", 0), "1=0");
  EXPECT_EQ(sqldb::in_list("vlt_message_tmp", "msgid", 3),
            "`vlt_message_tmp`.`msgid` IN (?, ?, ?)");
  TestUserDb t{{.encrypted = false}};
  auto pooled = t.db().pool()->get().value();
  sql::Connection& conn = *pooled;
  conn.execute_batch("INSERT INTO vlt_message_tmp VALUES (1), (2), (3);").value();
  const auto count_in = [&](const std::vector<std::int64_t>& ids) {
    auto stmt = conn.prepare("SELECT count(*) FROM `vlt_message_tmp` WHERE " +
                             sqldb::in_list("vlt_message_tmp", "msgid", ids.size()))
                    .value();
    for (std::size_t i = 0; i < ids.size(); ++i)
      stmt->bind(static_cast<int>(i) + 1, ids[i]).value();
    EXPECT_TRUE(stmt->step().value());
    return stmt->get<std::int64_t>(0).value();
  };
  EXPECT_EQ(count_in({}), 0);
  EXPECT_EQ(count_in({2, 3, 9}), 2);
}

TEST(UserDbStatements, TransactionKeepsAllOrNothing) {
  TestUserDb t{{.encrypted = false}};
  auto pooled = t.db().pool()->get().value();
  sql::Connection& conn = *pooled;
  const auto insert = [&](std::int64_t id) -> DbResult<void> {
    auto r = conn.execute("INSERT INTO vlt_message_tmp (msgid) VALUES (?)", id);
    if (!r) return std::unexpected(db_error_from_sql(r.error()));
    return {};
  };
  const auto count = [&] {
    return conn.query_one<std::int64_t>("SELECT count(*) FROM vlt_message_tmp").value();
  };

  const auto both = [&](std::int64_t a, std::int64_t b) {
    return [&insert, a, b]() -> DbResult<void> {
      if (auto first = insert(a); !first) return first;
      return insert(b);
    };
  };
  EXPECT_TRUE(db_transaction(conn, both(1, 2)));
  EXPECT_EQ(count(), 2);

  // A plain INSERT of a stored key fails with SQLite's constraint message;
  // the work before it in the same transaction is undone.
  auto failed = db_transaction(conn, both(3, 1));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, DbError::Kind::DatabaseIOError);
  EXPECT_NE(failed.error().text.find("UNIQUE constraint failed"), std::string::npos);
  EXPECT_EQ(count(), 2);
  EXPECT_TRUE(conn.autocommit());
}

// The test layer that fills the disk under the store: SQLite itself gets the
// write error, the statement is undone, what was stored stays readable, and
// writes work again once there is space.
TEST(UserDbStatements, AFullDiskRefusesWritesUntilSpaceIsFreed) {
  TestUserDb t;
  DbSqlite& db = t.db();
  const auto rows = [&] {
    return t.connect().query_one<std::int64_t>("SELECT count(*) FROM vlt_message").value();
  };
  ASSERT_TRUE(t.run(db.insert_message(test::text_message("bob", "before"))));

  test::FullDisk disk(t.app_folder());
  auto refused = t.run(db.insert_message(test::text_message("bob", "while full")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, DbError::Kind::DatabaseIOError);
  EXPECT_NE(refused.error().text.find("full"), std::string::npos) << refused.error().text;
  EXPECT_GE(disk.refused(), 1u);
  EXPECT_EQ(rows(), 1);

  disk.free_space();
  const std::size_t refused_before = disk.refused();
  ASSERT_TRUE(t.run(db.insert_message(test::text_message("bob", "after"))));
  EXPECT_EQ(disk.refused(), refused_before);
  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(t.connect().query_one<std::string>("PRAGMA integrity_check").value(), "ok");

  disk.fill();
  EXPECT_FALSE(t.run(db.insert_message(test::text_message("bob", "full again"))));
  EXPECT_EQ(rows(), 2);
}

// Inserts `record` with the columns it sets and reads the whole row back.
template <class Record>
Record round_trip(sql::Connection& conn, const Record& record) {
  const std::string table(Record::kTable);
  sqldb::ColumnValues values;
  record.values(values);
  auto insert = conn.prepare(sqldb::insert_sql(table, values)).value();
  sqldb::bind_values(*insert, values).value();
  insert->run().value();
  auto select = conn.prepare("SELECT " + select_columns<Record>() + " FROM `" + table +
                             "` ORDER BY rowid DESC LIMIT 1")
                    .value();
  EXPECT_TRUE(select->step().value());
  return Record::read(*select).value();
}

TEST(UserDbStatements, RecordsRoundTripAndAbsentFieldsTakeTheDefault) {
  TestUserDb t{{.encrypted = false}};
  auto pooled = t.db().pool()->get().value();
  sql::Connection& conn = *pooled;

  TableConversation conversation{.target_id = "peer",
                                 .conv_type = 3,
                                 .title = "t",
                                 .draft = "d",
                                 .is_top = true,
                                 .last_time = 11,
                                 .top_time = 12,
                                 .hidden = 13,
                                 .receipt_time2 = 14,
                                 .read_timex = 15,
                                 .receipt = "r",
                                 .portrait_url = "p",
                                 .search_content = "s",
                                 .unread_count = 16,
                                 .mention_count = 17,
                                 .latest_msg_id = 18,
                                 .mute_level = -1,
                                 .enc_remote_id = "e1",
                                 .enc_key = "e2",
                                 .enc_xa = "e3",
                                 .enc_status = 19,
                                 .read_time = 20,
                                 .receipt_time = 21,
                                 .status = 22,
                                 .channel_id = "ch",
                                 .channel_type = 23,
                                 .first_unread_time = 24,
                                 .mention_me_count = 25};
  EXPECT_EQ(round_trip(conn, conversation), conversation);

  TableUser user{.target_id = "svc",
                 .conv_type = 8,
                 .channel_id = "",
                 .user_name = "n",
                 .portrait_url = "p",
                 .remark_name = "r",
                 .update_time = 99,
                 .mute_level = 5,
                 .user_settings = "{}",
                 .is_unread = true,
                 .is_top = true,
                 .is_mention_me = true,
                 .read_receipt_info = "ri",
                 .msg_uid = "u",
                 .search_content = "s"};
  EXPECT_EQ(round_trip(conn, user), user);

  TableUserSetting setting{
      .target_id = "me", .conv_type = 1, .key = "k", .value = "v", .version = 7, .status = 2};
  EXPECT_EQ(round_trip(conn, setting), setting);
  TableChatroomKv kv{
      .target_id = "room", .key = "k", .value = "v", .version = 3, .operator_ = "op"};
  EXPECT_EQ(round_trip(conn, kv), kv);
  TableChatroomKvVersion version{.target_id = "room", .version = 4};
  EXPECT_EQ(round_trip(conn, version), version);

  // Absent optional fields are left out of the INSERT: the defaults apply.
  TableUser bare{.target_id = "bare", .conv_type = 1};
  TableUser expected = bare;
  expected.user_name = expected.portrait_url = expected.remark_name = expected.user_settings =
      expected.read_receipt_info = expected.msg_uid = expected.search_content = "";
  expected.update_time = 0;
  EXPECT_EQ(round_trip(conn, bare), expected);

  // A conversation row made of its key alone.
  conn.execute_batch(
          "INSERT INTO vlt_conversation (target_id, category_id) VALUES ('only-key', 1);")
      .value();
  auto select = conn.prepare("SELECT " + select_columns<TableConversation>() +
                             " FROM vlt_conversation WHERE target_id = 'only-key'")
                    .value();
  ASSERT_TRUE(select->step().value());
  const TableConversation key_only = TableConversation::read(*select).value();
  TableConversation defaults{.target_id = "only-key",
                             .conv_type = 1,
                             .title = "",
                             .draft = "",
                             .receipt = "",
                             .portrait_url = "",
                             .search_content = "",
                             .latest_msg_id = -1,
                             .enc_remote_id = "",
                             .enc_key = "",
                             .enc_xa = ""};
  EXPECT_EQ(key_only, defaults);
}

TEST(UserDbStatements, ChangeSetsLeaveAbsentFieldsOut) {
  sqldb::ColumnValues values;
  TableConversationPartial{.is_top = true, .draft = "hi"}.values(values);
  EXPECT_EQ(sqldb::set_sql(values), "`is_top` = ?, `draft_message` = ?");
  sqldb::ColumnValues none;
  TableConversationPartial{}.values(none);
  EXPECT_EQ(sqldb::set_sql(none), "");
  EXPECT_EQ(sqldb::insert_sql("vlt_message_tmp", none),
            "INSERT INTO `vlt_message_tmp` DEFAULT VALUES");
}

TEST(UserDbStatements, DeletingAMessageRemovesItsDirectedUsers) {
  TestUserDb t{{.encrypted = false}};
  auto pooled = t.db().pool()->get().value();
  sql::Connection& conn = *pooled;
  conn.execute_batch(
          "INSERT INTO vlt_message (target_id, category_id) VALUES ('g', 3);"
          "INSERT INTO vlt_message_directed_users (msg_id, user_id) VALUES "
          "((SELECT max(id) FROM vlt_message), 'a'), ((SELECT max(id) FROM vlt_message), 'b');")
      .value();
  EXPECT_GT(conn.query_one<std::int64_t>("SELECT min(create_time) FROM vlt_message_directed_users")
                .value(),
            1'600'000'000'000);
  conn.execute_batch("DELETE FROM vlt_message;").value();
  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT count(*) FROM vlt_message_directed_users").value(),
            0);
}

}  // namespace
}  // namespace vlim
