/*
 * Keeps the SQL scripts that create and extend the user database and converts them to the form the
 * migration runner takes. Each step pairs a forward script with one that undoes it, and kCurrent
 * lists the steps from oldest to newest. Order matters because later steps build on earlier ones:
 * the directed-users and host_uid steps both need vlt_message from the first. The conversion
 * derives a version from each step's name and passes on the forward script alone. The current and
 * legacy sets are converted together once and then shared.
 */
#include "engine/src/storage/sqldb/schema.h"

#include <array>

#include "common/forever.h"

namespace vlim {

namespace {

// IF NOT EXISTS looks at the name only, so a column edited here would not reach a file that
// already has the table; such a change needs a step of its own. channel_id is NOT NULL with '' for
// no channel because SQLite treats NULLs in such a key as distinct, which would let one
// conversation be stored twice. No index on vlt_message is unique, so two rows may share an
// extra_column5 or msg_cuid, and duplicates have to be found by query. AUTOINCREMENT keeps the id
// of a deleted message from being given out again.
constexpr std::string_view kInitUp = R"sql(
CREATE TABLE IF NOT EXISTS vlt_conversation (
  target_id VARCHAR(64) NOT NULL,
  category_id INTEGER NOT NULL,
  conversation_title VARCHAR(64) NOT NULL DEFAULT '',
  draft_message TEXT NOT NULL DEFAULT '',
  is_top BOOLEAN NOT NULL DEFAULT 0,
  last_time BIGINT NOT NULL DEFAULT 0,
  top_time BIGINT NOT NULL DEFAULT 0,
  extra_column1 INTEGER NOT NULL DEFAULT 0,
  extra_column2 BIGINT NOT NULL DEFAULT 0,
  extra_column3 INTEGER NOT NULL DEFAULT 0,
  extra_column4 TEXT NOT NULL DEFAULT '',
  extra_column5 TEXT NOT NULL DEFAULT '',
  extra_column6 TEXT NOT NULL DEFAULT '',
  unread_count INTEGER NOT NULL DEFAULT 0,
  mention_count INTEGER NOT NULL DEFAULT 0,
  latest_msgid BIGINT NOT NULL DEFAULT -1,
  block_status INTEGER NOT NULL DEFAULT 0,
  enc_remoteid TEXT NOT NULL DEFAULT '',
  enc_key TEXT NOT NULL DEFAULT '',
  enc_xa TEXT NOT NULL DEFAULT '',
  enc_status SMALLINT NOT NULL DEFAULT 0,
  read_time BIGINT NOT NULL DEFAULT 0,
  receipt_time BIGINT NOT NULL DEFAULT 0,
  status INTEGER NOT NULL DEFAULT 0,
  channel_id VARCHAR(20) NOT NULL DEFAULT '',
  channel_type INTEGER NOT NULL DEFAULT 0,
  time_of_first_unread BIGINT NOT NULL DEFAULT 0,
  mention_me_count INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (target_id, category_id, channel_id)
);
CREATE TABLE IF NOT EXISTS vlt_message (
  id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  target_id VARCHAR(64) NOT NULL,
  category_id INTEGER NOT NULL,
  message_direction BOOLEAN NOT NULL DEFAULT 0,
  read_status SMALLINT NOT NULL DEFAULT 0,
  receive_time BIGINT NOT NULL DEFAULT 0,
  send_time BIGINT NOT NULL DEFAULT 0,
  clazz_name VARCHAR(64) NOT NULL DEFAULT '',
  content TEXT NOT NULL DEFAULT '',
  send_status SMALLINT NOT NULL DEFAULT 0,
  sender_id VARCHAR(64) NOT NULL DEFAULT '',
  extra_content VARCHAR(1024) NOT NULL DEFAULT '',
  extra_column1 BOOLEAN NOT NULL DEFAULT 0,
  extra_column2 INTEGER NOT NULL DEFAULT 0,
  extra_column3 BOOLEAN NOT NULL DEFAULT 0,
  extra_column4 TEXT NOT NULL DEFAULT '',
  extra_column5 TEXT NOT NULL DEFAULT '',
  extra_column6 TEXT NOT NULL DEFAULT '',
  delete_time BIGINT NOT NULL DEFAULT 0,
  source TEXT NOT NULL DEFAULT '',
  msg_cuid BIGINT NOT NULL DEFAULT 0,
  mute INTEGER NOT NULL DEFAULT 0,
  ext_support INTEGER NOT NULL DEFAULT 0,
  ext_msg TEXT NOT NULL DEFAULT '',
  channel_id VARCHAR(20) NOT NULL DEFAULT '',
  has_more BOOLEAN NOT NULL DEFAULT 0,
  deliver_time BIGINT NOT NULL DEFAULT 0,
  has_changed BOOLEAN NOT NULL DEFAULT 0,
  mention_me INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS vlt_user (
  user_id VARCHAR(64) NOT NULL,
  user_name VARCHAR(64) NOT NULL DEFAULT '',
  category_id INTEGER NOT NULL,
  portrait_url VARCHAR(1024) NOT NULL DEFAULT '',
  remark_name VARCHAR(64) NOT NULL DEFAULT '',
  update_time BIGINT NOT NULL DEFAULT 0,
  block_push INTEGER NOT NULL DEFAULT 0,
  user_settings TEXT NOT NULL DEFAULT '',
  extra_column1 INTEGER NOT NULL DEFAULT 0,
  extra_column2 BOOLEAN NOT NULL DEFAULT 0,
  extra_column3 INTEGER NOT NULL DEFAULT 0,
  extra_column4 TEXT NOT NULL DEFAULT '',
  extra_column5 TEXT NOT NULL DEFAULT '',
  extra_column6 TEXT NOT NULL DEFAULT '',
  channel_id VARCHAR(20) NOT NULL DEFAULT '',
  PRIMARY KEY (user_id, category_id, channel_id)
);
CREATE TABLE IF NOT EXISTS vlt_notify_level (
  category_id INTEGER NOT NULL,
  notify_level INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (category_id)
);
CREATE TABLE IF NOT EXISTS vlt_setting (
  target_id VARCHAR (64) NOT NULL,
  category_id INTEGER NOT NULL,
  key VARCHAR (64) NOT NULL,
  value TEXT NOT NULL,
  version INTEGER NOT NULL,
  status SMALLINT NOT NULL,
  PRIMARY KEY (target_id, category_id, key)
);
CREATE INDEX IF NOT EXISTS vlt_mi ON vlt_message (target_id, category_id, channel_id, send_time);
CREATE INDEX IF NOT EXISTS vlt_send_time ON vlt_message (send_time);
CREATE INDEX IF NOT EXISTS vlt_uid ON vlt_message (extra_column5);
CREATE INDEX IF NOT EXISTS vlt_cuid ON vlt_message (msg_cuid);
CREATE INDEX IF NOT EXISTS vlt_msg_category_id ON vlt_message (category_id);
CREATE INDEX IF NOT EXISTS vlt_conv_category_id ON vlt_conversation (category_id);
)sql";

// Undoes the first step in reverse order, indexes before the tables they belong to. IF EXISTS lets
// it run on a file where some of them are already gone.
constexpr std::string_view kInitDown = R"sql(
DROP INDEX IF EXISTS vlt_conv_category_id;
DROP INDEX IF EXISTS vlt_msg_category_id;
DROP INDEX IF EXISTS vlt_cuid;
DROP INDEX IF EXISTS vlt_uid;
DROP INDEX IF EXISTS vlt_send_time;
DROP INDEX IF EXISTS vlt_mi;
DROP TABLE IF EXISTS vlt_setting;
DROP TABLE IF EXISTS vlt_notify_level;
DROP TABLE IF EXISTS vlt_user;
DROP TABLE IF EXISTS vlt_message;
DROP TABLE IF EXISTS vlt_conversation;
)sql";

// The first table holds one value per target and key, each with its own version; the second holds
// a single version per target.
constexpr std::string_view kStatusUp = R"sql(
CREATE TABLE IF NOT EXISTS vlt_status (
  target_id VARCHAR (64) NOT NULL,
  key VARCHAR (128) NOT NULL,
  value TEXT NOT NULL,
  version INTEGER NOT NULL,
  operator VARCHAR (64) NOT NULL,
  PRIMARY KEY (target_id, key)
);
CREATE TABLE IF NOT EXISTS vlt_status_version (
  target_id VARCHAR (64) NOT NULL,
  version INTEGER NOT NULL,
  PRIMARY KEY (target_id)
);
)sql";

constexpr std::string_view kStatusDown = R"sql(
DROP TABLE IF EXISTS vlt_status_version;
DROP TABLE IF EXISTS vlt_status;
)sql";

// One version per target, with no category_id, although the rows of vlt_setting are keyed by
// category as well.
constexpr std::string_view kSettingVersionUp = R"sql(
CREATE TABLE IF NOT EXISTS vlt_setting_version (
  target_id VARCHAR (64) NOT NULL,
  version INTEGER NOT NULL,
  PRIMARY KEY (target_id)
);
)sql";

constexpr std::string_view kSettingVersionDown = R"sql(
DROP TABLE IF EXISTS vlt_setting_version;
)sql";

// create_time: the current time in Unix milliseconds.
constexpr std::string_view kDirectedUsersUp = R"sql(
CREATE TABLE IF NOT EXISTS vlt_message_directed_users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  msg_id INTEGER NOT NULL,
  user_id VARCHAR(64) NOT NULL,
  create_time INTEGER DEFAULT (CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER)),
  FOREIGN KEY (msg_id) REFERENCES vlt_message (id) ON DELETE CASCADE
);
)sql";

// Drops only the referencing side of the foreign key, so the messages themselves are untouched.
constexpr std::string_view kDirectedUsersDown = R"sql(
DROP TABLE IF EXISTS vlt_message_directed_users;
)sql";

// An INTEGER PRIMARY KEY is SQLite's own row id, so the table is a plain set of message ids: an id
// can be in it once, and no separate index is needed.
constexpr std::string_view kMessageTmpUp = R"sql(
CREATE TABLE IF NOT EXISTS vlt_message_tmp (
  msgid INTEGER PRIMARY KEY
);
)sql";

constexpr std::string_view kMessageTmpDown = R"sql(
DROP TABLE IF EXISTS vlt_message_tmp;
)sql";

// The uid a host gave a message it inserted, where the message's row does
// not hold it because another message does; none otherwise. It lets the
// same message inserted again be found.
constexpr std::string_view kHostUidUp = R"sql(
ALTER TABLE vlt_message ADD COLUMN host_uid TEXT;
CREATE INDEX IF NOT EXISTS vlt_host_uid ON vlt_message (host_uid) WHERE host_uid IS NOT NULL;
)sql";

// The index must go first: SQLite refuses to drop a column that an index still uses, and this one
// uses host_uid both as its key and in its WHERE clause.
constexpr std::string_view kHostUidDown = R"sql(
DROP INDEX IF EXISTS vlt_host_uid;
ALTER TABLE vlt_message DROP COLUMN host_uid;
)sql";

// Entries must stay in rising version order, here 230809 to 250301, and a new step goes at the
// end. The size is written by hand: one too large would compile and leave an entry with an empty
// name and script. The last forward script is the one that can't run twice on a file, as ADD
// COLUMN fails when the column exists.
constexpr std::array<UserDbMigration, 6> kCurrent = {{
    {"230809_init", kInitUp, kInitDown},
    {"240709", kStatusUp, kStatusDown},
    {"241106", kSettingVersionUp, kSettingVersionDown},
    {"241206", kDirectedUsersUp, kDirectedUsersDown},
    {"241224", kMessageTmpUp, kMessageTmpDown},
    {"250301_host_uid", kHostUidUp, kHostUidDown},
}};

}  // namespace

std::string migration_version(std::string_view name) {
  std::string version;
  // "250301_host_uid" is cut to "250301". "240709" has no underscore, so find gives npos and
  // substr keeps the whole name.
  for (char c : name.substr(0, name.find('_'))) {
    // Dashes are skipped, so a name such as "25-03-01_x" would also give "250301".
    if (c != '-') version += c;
  }
  return version;
}

// Keeps the order of `set` and copies each script into a string of its own, so the result doesn't
// depend on the views it was made from.
std::vector<common::sql::Migration> UserDbMigrations::of(std::span<const UserDbMigration> set) {
  std::vector<common::sql::Migration> out;
  out.reserve(set.size());
  for (const auto& m : set) out.push_back({migration_version(m.name), std::string(m.up)});
  return out;
}

// The span points at a constant with static lifetime, so callers may keep it.
std::span<const UserDbMigration> current_schema_migrations() {
  return kCurrent;
}

const UserDbMigrations& user_db_migrations() {
  // The static is initialised on the first call, and C++ makes concurrent first calls wait for it.
  // Both members have the same type and are filled by position, legacy first; swapping them would
  // still compile.
  static const UserDbMigrations& sets = common::forever<UserDbMigrations>(UserDbMigrations{
      UserDbMigrations::of(legacy_schema_migrations()), UserDbMigrations::of(kCurrent)});
  return sets;
}

}  // namespace vlim
