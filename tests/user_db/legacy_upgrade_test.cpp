// The upgrade of files the older library generation left, through the open:
// whole files of several versions and what single scripts do to their
// tables.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/sql/connection.h"
#include "common/sql/migration.h"
#include "common/sql/pool.h"
#include "engine/src/storage/sqldb/db_mapper.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/storage/sqldb/schema.h"
#include "engine/src/vmsp/message/content/text_message.h"
#include "engine/src/vmsp/message/message_box.h"
#include "tests/support/user_db_fixture.h"
#include "tests/user_db/legacy_file.h"

namespace vlim {
namespace {

namespace sql = common::sql;
using test::LegacyContent;
using test::LegacyLayout;
using test::TestUserDb;
using Status = DatabaseStatus;
using Versions = std::set<std::string>;

constexpr std::string_view kLegacyTag = "P-db_migration_legacy_db-S";

// Needs the __vlim_migrations table, so call it only after migrations have run on the file. The
// set drops the order in which they ran.
Versions recorded(sql::Connection& conn) {
  const auto rows = conn.query_all<std::string>("SELECT version FROM __vlim_migrations").value();
  return {rows.begin(), rows.end()};
}

// Both lists together, so comparing this with recorded() catches a script that was left out as
// well as a record that belongs to no script.
Versions every_version() {
  Versions out;
  for (const auto& m : user_db_migrations().legacy) out.insert(m.version);
  for (const auto& m : user_db_migrations().current) out.insert(m.version);
  return out;
}

// Sorts by enum value, so the order of arrival is not checked and expected lists must be written
// in enum order.
std::vector<Status> sorted_statuses(TestUserDb& t) {
  auto codes = t.take_statuses();
  std::sort(codes.begin(), codes.end());
  return codes;
}

// Content of another type gives a marker text, so a wrong type shows up as a failed comparison and
// not as a null dereference.
std::string text_of(const MessageBox& m) {
  const auto* text = m.content.content_as<TextMessage>();
  return text != nullptr ? text->content : std::string("<not a text>");
}

// What every older file of these tests holds.
LegacyContent sample_content() {
  LegacyContent c;
  // The order fixes the ids the tests use: ids[0] is the peer's received text, ids[1] the sent one
  // and ids.back() the group's. Only the first is both the peer's and counted, so the unread count
  // that "200003" works out for a version 2 file is 1, the same as the value stored below for
  // newer files.
  c.messages = {
      {.target_id = "peer",
       .send_time = 1000,
       .content = R"({"content":"hello old world"})",
       .search_text = "hello old world",
       .sender_id = "peer",
       .uid = "UID-1"},
      {.target_id = "peer",
       .received = false,
       .send_time = 2000,
       .content = R"({"content":"second"})",
       .search_text = "second",
       .sender_id = "test-user",
       .not_counted = true,
       .uid = "UID-2"},
      // A row without a search text.
      {.target_id = "g",
       .conv_type = 3,
       .send_time = 1500,
       .content = R"({"content":"unsearchable"})",
       .sender_id = "x"},
  };
  // The levels 100 and 1 are in the older numbering and end as 1 and 0. A version 2 file has no
  // such column, so there the levels come from the block_push values of the users and groups
  // below.
  c.conversations = {
      {.target_id = "peer",
       .title = "Peer",
       .draft = "draft",
       .last_time = 2000,
       .block_status = 100,
       .unread_count = 1},
      {.target_id = "g", .conv_type = 3, .title = "Group", .last_time = 1500, .block_status = 1},
  };
  // The peer's no-disturb level as a file before version 3 holds it, where
  // "200003" takes it from.
  c.users = {{.user_id = "svc", .name = "Service", .block_push = 100},
             {.user_id = "svc2", .name = "Service 2", .update_time = 5},
             {.user_id = "peer", .conv_type = 1, .name = "Peer", .block_push = 100}};
  // With block_push at 0, the group ends at level 0 in a version 2 file too, matching the older
  // level 1 of newer files.
  c.groups = {{.group_id = "g"}};
  c.commands = {{.target_id = "peer", .object_name = "VL:RcNtf", .message_uid = "UID-X"}};
  c.settings = test::LegacySettings{
      .user_id = "test-user", .version = 42, .target_id = "peer", .key = "top", .value = "1"};
  c.chatroom_kvs = {{.room_id = "room", .key = "k", .value = "v", .version = 3}};
  return c;
}

// For each layout, writes an older file over a plain connection, lets t.db() open and upgrade it,
// and then checks it twice: with raw SQL for schema and records, and through the ordinary database
// calls for what the data reads as. New data, the cascade and a second open follow on the same
// file.
TEST(UserDbLegacyUpgrade, OlderFilesOpenWithTheirDataAndTheCurrentSchema) {
  struct Case {
    const char* name;
    LegacyLayout layout;
  };
  // Files below 7 get the command table from "200007" with channel_id, as
  // do the files from 7 on, which "200012" then adds again. A file that
  // held an older command table reached 12 with the scripts as written.
  const std::vector<Case> cases = {
      {"version 2", {.user_version = 2}},
      {"version 5", {.user_version = 5}},
      {"version 6", {.user_version = 6}},
      {"version 9", {.user_version = 9}},
      {"version 11", {.user_version = 11}},
      {"version 5, command table already there", {.user_version = 5, .early_command_table = true}},
      {"version 12", {.user_version = 12, .early_command_table = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestUserDb t({.encrypted = false});
    std::vector<std::int64_t> ids;
    {
      // The block ends this connection before the database is opened for the upgrade.
      auto conn = t.connect();
      ids = test::write_legacy_file(conn, c.layout, sample_content());
    }
    // This open runs the upgrade, so the statuses and the log line can be checked only after it.
    const DbSqlite& db = t.db();
    // Exactly one start and one finish, however many scripts the file still needed.
    EXPECT_EQ(sorted_statuses(t), (std::vector{Status::UpgradeStarted, Status::UpgradeFinished}));
    EXPECT_TRUE(t.logs().wait_for(kLegacyTag, "database execution upgrade!"));
    {
      auto conn = t.connect();
      // The number is set by "210000", which SingleScripts checks by itself; whatever the file
      // carried from 2 to 12 is gone.
      EXPECT_EQ(conn.query_one<std::int32_t>("PRAGMA user_version").value(), 9999);
      EXPECT_EQ(recorded(conn), every_version());
      // The no-disturb values of the older numbering: 1 was off, 100 on.
      EXPECT_EQ(conn.query_all<std::int64_t>(
                        "SELECT block_status FROM vlt_conversation ORDER BY target_id")
                    .value(),
                (std::vector<std::int64_t>{0, 1}));
      // Accounts are renumbered in the same way, here from 100 to 1.
      EXPECT_EQ(conn.query_one<std::int64_t>("SELECT block_push FROM vlt_user WHERE user_id='svc'")
                    .value(),
                1);
      // The command row of a file that had the table, and one channel_id.
      const bool had_commands = c.layout.user_version >= 7 || c.layout.early_command_table;
      // In SQL, joining a NULL to a text gives NULL, so getting "UID-X" also shows that channel_id
      // is an empty text and not NULL.
      EXPECT_EQ(conn.query_all<std::string>(
                        "SELECT channel_id || message_uid FROM VLT_COMMAND WHERE target_id='peer'")
                    .value(),
                had_commands ? std::vector<std::string>{"UID-X"} : std::vector<std::string>{});
      // The upper-case names also find tables now spelled in lower case, because SQLite ignores
      // case in table names.
      for (const char* table : {"VLT_COMMAND", "VLT_MESSAGE", "VLT_CONVERSATION", "VLT_USER"}) {
        EXPECT_EQ(conn.query_one<std::int64_t>(
                          "SELECT count(*) FROM pragma_table_info(?) WHERE name = 'channel_id'",
                          std::string(table))
                      .value(),
                  1)
            << table;
      }
      // A NULL additional_info would not equal '' and would not be counted, so this also checks
      // that the column is filled.
      EXPECT_EQ(conn.query_one<std::int64_t>(
                        "SELECT count(*) FROM VLT_REQUEST_TIMESTAMP WHERE business_id = 6 AND "
                        "additional_info = ''")
                    .value(),
                1);
    }

    // The older messages, through the ordinary lookups.
    auto first = t.run(db.get_message_by_id(ids[0])).value();
    // Guards the dereferences below. A failed ASSERT leaves the whole test body, so the layouts
    // after this one are then not tried.
    ASSERT_TRUE(first);
    EXPECT_EQ(first->target_id, "peer");
    EXPECT_EQ(first->conv_type, ConversationType::Private);
    EXPECT_EQ(first->channel_id, "");
    EXPECT_EQ(first->sent_time, 1000);
    EXPECT_EQ(first->message_uid, "UID-1");
    EXPECT_EQ(first->direction, MessageDirection::Receive);
    EXPECT_EQ(text_of(*first), "hello old world");
    // "old" occurs in the first text only; "second", in the same conversation, must not be found.
    auto found =
        t.run(db.search_local_messages(ConversationType::Private, "peer", "", "old", 0, 0)).value();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].message_id, ids[0]);
    // A row without search text matches no keyword, not even the empty one,
    // unless the keyword adds no condition at all.
    EXPECT_TRUE(t.run(db.search_local_messages(ConversationType::Group, "g", "", "", 0, 0))
                    .value()
                    .empty());
    EXPECT_EQ(t.run(db.search_messages_by_multiple_conversations({ConversationType::Group}, {}, {},
                                                                 {}, "", 0, 0, false))
                  .value()
                  .size(),
              1u);

    // The older conversation rows, as the current records read them.
    auto conversations = t.run(db.search_local_conversations("hello", {}, {}, "")).value();
    // "hello" occurs only in the peer's first message, so the group's conversation stays out.
    ASSERT_EQ(conversations.size(), 1u);
    const TableConversation& peer = conversations[0].conversation;
    EXPECT_EQ(peer.title, "Peer");
    EXPECT_EQ(peer.draft, "draft");
    EXPECT_EQ(peer.last_time, 2000);
    // Stored as 1 in files from version 3 on; in a version 2 file it was counted from the messages
    // by "200003".
    EXPECT_EQ(peer.unread_count, 1);
    EXPECT_EQ(peer.mute_level, 1);
    EXPECT_EQ(peer.enc_key, std::nullopt);  // added without a default
    // The match must be there before its id is read. It is the first message and not the newer
    // "second", which lacks the keyword.
    ASSERT_TRUE(conversations[0].latest_match);
    EXPECT_EQ(conversations[0].latest_match->id, ids[0]);

    // An account without an update time comes last and reads without one.
    auto accounts = t.run(db.get_all_public_services()).value();
    // Only the two users of the default type 7 are listed; the "peer" user, of type 1, is not an
    // account.
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0].target_id, "svc2");
    EXPECT_EQ(accounts[1].target_id, "svc");
    EXPECT_EQ(accounts[1].update_time, std::nullopt);

    // Settings and chat-room entries the older file held (from version
    // 12), and the current schema taking new data.
    const bool settings_kept = c.layout.user_version >= 12;
    EXPECT_EQ(t.run(db.get_user_setting_version("test-user")).value(),
              settings_kept ? std::optional<std::int64_t>(42) : std::nullopt);
    EXPECT_EQ(t.run(db.get_user_setting("peer", 1, "top")).value(),
              settings_kept ? std::optional<std::string>("1") : std::nullopt);
    EXPECT_EQ(t.run(db.chatroom_get_kv_version_by_id("room")).value(), settings_kept ? 3 : 0);
    ASSERT_TRUE(t.run(db.insert_user_setting("peer", 1, "mute", "1", 50, 0)));
    // Storing the item with version 50 also moves the user's version, from 42 or from none.
    EXPECT_EQ(t.run(db.get_user_setting_version("test-user")).value(), 50);
    ASSERT_TRUE(t.run(db.chatroom_sync_all_kvs("room", {{"room", "n", "w", 4, "me"}}, 4)));
    // One entry, even in a version 12 file that held "k": the full sync replaces the room's
    // entries and does not add to them.
    EXPECT_EQ(t.run(db.chatroom_get_all_kvs("room")).value().size(), 1u);

    auto fresh = test::text_message("peer", "after the upgrade");
    fresh.sent_time = 3000;
    const std::int64_t fresh_id = t.run(db.insert_message(fresh)).value();
    // New ids go on above the older ones, so a fresh message cannot take the id of an upgraded
    // row.
    EXPECT_GT(fresh_id, ids.back());
    EXPECT_EQ(text_of(*t.run(db.get_message_by_id(fresh_id)).value()), "after the upgrade");
    // The directed-users cascade works on the upgraded file.
    {
      // SQLite sets foreign_keys for each connection, so it is checked on one from the pool, which
      // the database itself uses, and not on a plain t.connect().
      auto pooled = db.pool()->get().value();
      EXPECT_EQ(pooled->query_one<std::int64_t>("PRAGMA foreign_keys").value(), 1);
      pooled
          ->execute("INSERT INTO vlt_message_directed_users (msg_id, user_id) VALUES (?, 'u')",
                    fresh_id)
          .value();
      // Deleting the message must take its directed-user row along. That row is the only one in
      // the table, so the count falls from 1 to 0.
      pooled->execute("DELETE FROM vlt_message WHERE id = ?", fresh_id).value();
      EXPECT_EQ(pooled->query_one<std::int64_t>("SELECT count(*) FROM vlt_message_directed_users")
                    .value(),
                0);
    }

    // Upgraded once: the next open has nothing to do.
    t.close();
    ASSERT_TRUE(t.open());
    // The statuses of the first open were taken above, so anything found here would come from a
    // second upgrade.
    EXPECT_TRUE(t.take_statuses().empty());
  }
}

// Checks what "200003" computes on the last version that lacks it, in two steps: the script alone
// with its raw results, then a normal open that runs the others and renumbers the levels.
TEST(UserDbLegacyUpgrade, VersionTwoCountersAndNoDisturbLevels) {
  TestUserDb t({.encrypted = false});
  std::vector<std::int64_t> ids;
  {
    auto conn = t.connect();
    LegacyContent content;
    // Sets only what the counters depend on; type and object name keep their defaults.
    const auto message = [](std::string target, std::int64_t sent, bool not_counted, bool mention) {
      return test::LegacyMessage{.target_id = std::move(target),
                                 .send_time = sent,
                                 .content = R"({"content":"m"})",
                                 .search_text = "m",
                                 .not_counted = not_counted,
                                 .mention = mention};
    };
    content.messages = {
        message("counted", 300, false, true), message("counted", 500, false, false),
        message("counted", 100, true, true),
        // same target under another type: not this conversation's
        test::LegacyMessage{.target_id = "counted", .conv_type = 3, .send_time = 900}};
    content.conversations = {{.target_id = "empty"},
                             {.target_id = "counted"},
                             {.target_id = "muted group", .conv_type = 3},
                             {.target_id = "muted user"}};
    // The group's level comes from VLT_GROUP and the user's from VLT_USER. One uses 100 and the
    // other 1, so both older values meet the renumbering.
    content.groups = {{.group_id = "muted group", .block_push = 100}};
    content.users = {{.user_id = "muted user", .conv_type = 1, .block_push = 1}};
    ids = test::write_legacy_file(conn, {.user_version = 2, .early_command_table = true}, content);

    // "200003" alone first, to see what it computes.
    const auto& legacy = user_db_migrations().legacy;
    auto only = std::find_if(legacy.begin(), legacy.end(),
                             [](const auto& m) { return m.version == "200003"; });
    // Must precede the span below, which needs a real element and not end().
    ASSERT_NE(only, legacy.end());
    // The span of one element limits the run to this script. Unlike the direct run in
    // create_tables, the runner records it, so the open does not run it again.
    sql::run_pending_migrations(conn, std::span(only, 1)).value();
    const auto rows =
        conn.query_all<std::string, std::int64_t, std::int64_t, std::int64_t, std::int64_t>(
                "SELECT target_id, latest_msgid, mention_count, unread_count, "
                "block_status FROM VLT_CONVERSATION ORDER BY target_id")
            .value();
    using R = std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t, std::int64_t>;
    // For "counted", the latest is ids[1], sent at 500, although ids[2] (sent at 100) has the
    // higher id. Mentions are the messages of 300 and 100, so a message left out of the unread
    // count still counts as a mention; unread are those of 300 and 500. The type 3 message of 900
    // changes nothing. A conversation without messages gets -1, and the levels are copied
    // unchanged.
    EXPECT_EQ(rows, (std::vector<R>{{"counted", ids[1], 2, 2, 0},
                                    {"empty", -1, 0, 0, 0},
                                    {"muted group", -1, 0, 0, 100},
                                    {"muted user", -1, 0, 0, 1}}));
  }

  // The open runs the rest ("200003" is recorded) and remaps the levels.
  t.db();
  auto conn = t.connect();
  EXPECT_EQ(recorded(conn), every_version());
  // By name: "counted" and "empty" stay 0, "muted group" goes from 100 to 1, and "muted user" goes
  // from 1 to 0.
  EXPECT_EQ(
      conn.query_all<std::int64_t>("SELECT block_status FROM vlt_conversation ORDER BY target_id")
          .value(),
      (std::vector<std::int64_t>{0, 0, 1, 0}));
}

// One older script on a small file of the tables it touches.
TEST(UserDbLegacyUpgrade, SingleScripts) {
  // setup makes the tables by hand, version picks the script, and check must select a single text
  // column.
  struct Case {
    const char* name;
    std::string version;
    std::string setup;
    std::string check;  // rows joined by ";"
    std::string expected;
  };
  // In the first case an unfilled NULL would turn the whole joined text into NULL, so "1=" proves
  // an empty text, while 'kept' is untouched. In the second, 'a' and 'b' share category 1 and the
  // later level 2 wins, 'c' gives "3=5", and the NULL of 'd' becomes 0. The version 42 is then
  // found under target_id, where the older table had uid.
  const std::vector<Case> cases = {
      {"200025 fills empty additional info", "200025",
       "CREATE TABLE VLT_USER_BASE (user_id TEXT, update_time INTEGER);"
       "CREATE TABLE VLT_REQUEST_TIMESTAMP (timestamp INTEGER NOT NULL, page_token TEXT NOT NULL,"
       " business_id INTEGER NOT NULL, additional_info TEXT,"
       " PRIMARY KEY (business_id, additional_info));"
       "INSERT INTO VLT_REQUEST_TIMESTAMP VALUES (1, 'p', 1, NULL), (2, 'q', 2, 'kept');",
       "SELECT business_id || '=' || additional_info FROM VLT_REQUEST_TIMESTAMP "
       "ORDER BY business_id",
       "1=;2=kept"},
      {"210000 keeps one no-disturb level per type, the last one copied", "210000",
       "CREATE TABLE VLT_SETTING_VERSION (uid VARCHAR(64) PRIMARY KEY NOT NULL,"
       " version INTEGER NOT NULL);"
       "INSERT INTO VLT_SETTING_VERSION VALUES ('me', 42);"
       "CREATE TABLE VLT_NOTIFY_LEVEL (target_id VARCHAR(64) DEFAULT '',"
       " category_id SMALLINT NOT NULL, channel_id VARCHAR(20) DEFAULT '',"
       " notify_level SMALLINT DEFAULT 0, PRIMARY KEY (target_id, category_id, channel_id));"
       "INSERT INTO VLT_NOTIFY_LEVEL VALUES ('a', 1, '', 1), ('b', 1, '', 2), ('c', 3, '', 5),"
       " ('d', 6, '', NULL);",
       "SELECT x FROM (SELECT category_id || '=' || notify_level AS x FROM vlt_notify_level "
       "ORDER BY category_id) UNION ALL SELECT 'version=' || version FROM vlt_setting_version "
       "WHERE target_id = 'me' "
       "UNION ALL SELECT 'user_version=' || user_version FROM pragma_user_version",
       "1=2;3=5;6=0;version=42;user_version=9999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestUserDb t({.encrypted = false});
    // The test never calls t.db(), so no upgrade runs and the results come from the one script.
    auto conn = t.connect();
    conn.execute_batch(c.setup).value();
    const auto& legacy = user_db_migrations().legacy;
    auto it = std::find_if(legacy.begin(), legacy.end(),
                           [&](const auto& m) { return m.version == c.version; });
    // An unknown version stops here, before end() could be used for the span.
    ASSERT_NE(it, legacy.end());
    sql::run_pending_migrations(conn, std::span(it, 1)).value();
    const auto rows = conn.query_all<std::string>(c.check).value();
    std::string got;
    for (const auto& row : rows) {
      // The separator goes before every row but the first: "1=" and "2=kept" give "1=;2=kept".
      got += (got.empty() ? "" : ";") + row;
    }
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace vlim
