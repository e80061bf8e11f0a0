// The legacy migration set: the older library generation's own upgrade
// scripts, from its schema version 2 up to the tables of today's schema. Its
// files carry their schema version in user_version (1 to 9998) and name
// their tables in upper case; SQLite compares table names without regard to
// case, so once the set has run VLT_MESSAGE is today's vlt_message.
//
// The scripts are kept as the older generation wrote them: a file is upgraded
// exactly as that generation would have upgraded it. Each runs in a
// transaction of its own; a statement that fails stops the set there, and
// the next open starts again from that migration.

#include <array>

#include "engine/src/storage/sqldb/schema.h"

namespace vlim {

namespace {

// Declarations that two scripts create alike.
#define VLIM_LEGACY_COMMAND_TABLE                                            \
  "CREATE TABLE IF NOT EXISTS VLT_COMMAND (target_id VARCHAR(64) NOT NULL, " \
  "category_id SMALLINT NOT NULL, object_name VARCHAR(64) NOT NULL, "        \
  "message_uid VARCHAR(64) NOT NULL, send_time INTEGER NOT NULL DEFAULT 0, " \
  "channel_id VARCHAR(20) DEFAULT '', "                                      \
  "PRIMARY KEY (target_id, category_id, channel_id, object_name));\n"

// Holds one row for each user and subscribe_type. 200023 expands this text twice, once to create
// the table and once to rebuild it after the old one is renamed. That copy uses SELECT *, which
// matches columns by position, so reordering or adding a column here changes what lands where.
#define VLIM_LEGACY_RELATIONSHIP_TABLE                                               \
  "CREATE TABLE IF NOT EXISTS VLT_USER_RELATIONSHIP (user_id VARCHAR(64) NOT NULL, " \
  "subscribe_type INTEGER NOT NULL, subscribe_time INTEGER DEFAULT 0, "              \
  "subscribe_status INTEGER NOT NULL, duration INTEGER NOT NULL, "                   \
  "expiry_time INTEGER NOT NULL, PRIMARY KEY (user_id, subscribe_type));\n"

#define VLIM_LEGACY_RELATIONSHIP_DETAIL_TABLE                                       \
  "CREATE TABLE IF NOT EXISTS VLT_USER_RELATIONSHIP_DETAIL ("                       \
  "user_id VARCHAR(64) NOT NULL, subscribe_type INTEGER NOT NULL, "                 \
  "platform INTEGER NOT NULL, change_value INTEGER NOT NULL, "                      \
  "change_time INTEGER NOT NULL, PRIMARY KEY (user_id, subscribe_type, platform), " \
  "FOREIGN KEY (user_id, subscribe_type) REFERENCES VLT_USER_RELATIONSHIP "         \
  "(user_id, subscribe_type) ON DELETE CASCADE);\n"

// additional_info is part of the key yet may be NULL. SQLite treats NULLs in such a key as
// different from one another, so two rows with the same business_id and a NULL additional_info
// don't conflict and INSERT OR REPLACE adds a row instead of replacing one. 200025 turns the NULLs
// into text for its part.
#define VLIM_LEGACY_REQUEST_TIMESTAMP_TABLE                                        \
  "CREATE TABLE IF NOT EXISTS VLT_REQUEST_TIMESTAMP (timestamp INTEGER NOT NULL, " \
  "page_token TEXT NOT NULL, business_id INTEGER NOT NULL, additional_info TEXT, " \
  "PRIMARY KEY (business_id, additional_info));\n"

// The current time in Unix milliseconds.
#define VLIM_LEGACY_NOW_MS "(CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER))"

// With no default, rows already in the table read NULL here, not 0. SQLite has no IF NOT EXISTS
// for ADD COLUMN, so running this script twice on one file fails with a duplicate column. The same
// holds for the other scripts that add columns.
constexpr std::string_view k200002 = "ALTER TABLE VLT_SYNC ADD COLUMN send_time INTEGER;\n";

// Adds the four columns first, since the updates then fill them from existing rows. SUM over no
// messages gives NULL, hence the IFNULL to 0, and a conversation without messages gets
// latest_msgid -1. unread_count counts messages whose extra_column1 is 0: values 0, 1, 0 give 2,
// and a NULL falls to ELSE and isn't counted. block_status comes from the group or user row with
// the same id and category, or is 0 when neither exists.
constexpr std::string_view k200003 =
    "CREATE INDEX IF NOT EXISTS vlt_sendtime ON VLT_MESSAGE (send_time);\n"
    "ALTER TABLE VLT_CONVERSATION ADD COLUMN unread_count INTEGER DEFAULT 0;\n"
    "ALTER TABLE VLT_CONVERSATION ADD COLUMN mention_count INTEGER DEFAULT 0;\n"
    "ALTER TABLE VLT_CONVERSATION ADD COLUMN latest_msgid INTEGER DEFAULT -1;\n"
    "ALTER TABLE VLT_CONVERSATION ADD COLUMN block_status INTEGER DEFAULT 0;\n"
    "UPDATE VLT_CONVERSATION SET latest_msgid = IFNULL((SELECT id FROM VLT_MESSAGE m "
    "WHERE VLT_CONVERSATION.target_id = m.target_id "
    "AND VLT_CONVERSATION.category_id = m.category_id "
    "ORDER BY send_time DESC LIMIT 1), -1);\n"
    "UPDATE VLT_CONVERSATION SET mention_count = IFNULL((SELECT SUM(extra_column3) "
    "FROM VLT_MESSAGE m WHERE VLT_CONVERSATION.target_id = m.target_id "
    "AND VLT_CONVERSATION.category_id = m.category_id), 0);\n"
    "UPDATE VLT_CONVERSATION SET unread_count = IFNULL((SELECT "
    "SUM(CASE extra_column1 WHEN 0 THEN 1 ELSE 0 END) FROM VLT_MESSAGE m "
    "WHERE VLT_CONVERSATION.target_id = m.target_id "
    "AND VLT_CONVERSATION.category_id = m.category_id), 0);\n"
    "UPDATE VLT_CONVERSATION SET block_status = IFNULL((SELECT g.block_push FROM VLT_GROUP g "
    "WHERE VLT_CONVERSATION.target_id = g.group_id "
    "AND VLT_CONVERSATION.category_id = g.category_id "
    "UNION SELECT u.block_push FROM VLT_USER u "
    "WHERE VLT_CONVERSATION.target_id = u.user_id "
    "AND VLT_CONVERSATION.category_id = u.category_id), 0);\n";

// ADD COLUMN appends at the end of the table, so the order of these statements fixes the column
// order. 200012 later copies VLT_CONVERSATION by position and expects the enc_ columns right after
// block_status, in this sequence.
constexpr std::string_view k200004 =
    "ALTER TABLE VLT_CONVERSATION ADD COLUMN enc_remoteid TEXT;\n"
    "ALTER TABLE VLT_CONVERSATION ADD COLUMN enc_key TEXT;\n"
    "ALTER TABLE VLT_CONVERSATION ADD COLUMN enc_xa TEXT;\n"
    "ALTER TABLE VLT_CONVERSATION ADD COLUMN enc_status SMALLINT DEFAULT 0;\n"
    "ALTER TABLE VLT_MESSAGE ADD COLUMN delete_time INTEGER DEFAULT 0;\n";

// Messages stored before this step have a NULL source, so readers must tell NULL from text.
constexpr std::string_view k200005 = "ALTER TABLE VLT_MESSAGE ADD COLUMN source TEXT;\n";

// The two dropped tables go with their rows; nothing is copied out first. IF EXISTS lets the
// script pass on a file that lacks them. The new times start at 0 for existing conversations and
// aren't worked out from messages.
constexpr std::string_view k200006 =
    "ALTER TABLE VLT_CONVERSATION ADD COLUMN read_time INTEGER DEFAULT 0;\n"
    "ALTER TABLE VLT_CONVERSATION ADD COLUMN receipt_time INTEGER DEFAULT 0;\n"
    "DROP INDEX IF EXISTS vlt_ids;\n"
    "DROP TABLE IF EXISTS VLT_MEMBER;\n"
    "DROP TABLE IF EXISTS VLT_SESSION;\n";

// The key includes object_name, so a conversation channel holds one row per object name, and a
// later command with the same name must replace the earlier one or fail. IF NOT EXISTS leaves a
// table already present untouched, whatever its columns are.
constexpr std::string_view k200007 = VLIM_LEGACY_COMMAND_TABLE;

// All messages present at this point share the value 0, so msg_cuid doesn't identify a row by
// itself. That is why the index 200024 puts on it can't be a unique one.
constexpr std::string_view k200008 =
    "ALTER TABLE VLT_MESSAGE ADD COLUMN msg_cuid INTEGER DEFAULT 0;\n";

// secure_delete makes SQLite overwrite deleted content with zeros. It is a setting of the
// connection, not stored in the file, so this line affects only the connection that runs the
// script. NOT NULL is spelled out on the text primary keys because SQLite otherwise accepts NULL
// there. VLT_SETTING_VERSION starts out keyed by uid; 210000 renames that column and keeps its
// rows.
constexpr std::string_view k200008_1 =
    "PRAGMA secure_delete=ON;\n"
    "CREATE TABLE IF NOT EXISTS VLT_SETTING (target_id VARCHAR(64) NOT NULL, "
    "category_id SMALLINT NOT NULL, key VARCHAR(64) NOT NULL, value TEXT NOT NULL, "
    "version INTEGER NOT NULL, status SMALLINT NOT NULL, "
    "PRIMARY KEY (target_id, category_id, key));\n"
    "CREATE TABLE IF NOT EXISTS VLT_SETTING_VERSION (uid VARCHAR(64) PRIMARY KEY NOT NULL, "
    "version INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS VLT_MAP (s_key VARCHAR(64) PRIMARY KEY NOT NULL, "
    "s_value TEXT);\n"
    "CREATE TABLE IF NOT EXISTS VLT_MESSAGE_TMP (msgid INTEGER PRIMARY KEY);\n"
    "CREATE TABLE IF NOT EXISTS VLT_STATUS (target_id VARCHAR(64) NOT NULL, "
    "key VARCHAR(128) NOT NULL, value TEXT NOT NULL, version INTEGER NOT NULL, "
    "operator VARCHAR(64) NOT NULL, PRIMARY KEY (target_id, key));\n"
    "CREATE TABLE IF NOT EXISTS VLT_STATUS_VERSION (target_id VARCHAR(64) PRIMARY KEY NOT NULL, "
    "version INTEGER NOT NULL);\n";

// status must be added before channel_id: the positional copy in 200012 expects it between
// receipt_time and channel_id.
constexpr std::string_view k200009 =
    "ALTER TABLE VLT_CONVERSATION ADD COLUMN status INTEGER DEFAULT 0;\n"
    "CREATE TABLE IF NOT EXISTS VLT_CONVERSATION_STATUS_VERSION ("
    "uid VARCHAR(64) PRIMARY KEY NOT NULL, version INTEGER DEFAULT 0);\n";

// SQLite adds one column per ALTER TABLE, hence two statements. Older messages read 0 for
// ext_support and NULL for ext_msg.
constexpr std::string_view k200010 =
    "ALTER TABLE VLT_MESSAGE ADD COLUMN ext_support INTEGER DEFAULT 0;\n"
    "ALTER TABLE VLT_MESSAGE ADD COLUMN ext_msg TEXT;\n";

// A constant default lets SQLite add the column by changing only the schema; stored rows aren't
// rewritten and read 0 until updated.
constexpr std::string_view k200011 = "ALTER TABLE VLT_MESSAGE ADD COLUMN mute INTEGER DEFAULT 0;\n";

// SQLite can't change a primary key in place, so tables are renamed to _back, created again with
// channel_id in the key, refilled and the old ones dropped. The rename has to come first, or
// CREATE TABLE IF NOT EXISTS would keep the old table. SELECT * copies by position, so channel_id
// is appended last to match the new declaration, and the 25 columns of VLT_CONVERSATION must keep
// their order. vlt_mi is dropped before being created because IF NOT EXISTS looks only at the name
// and would keep an index over other columns.
constexpr std::string_view k200012 =
    "ALTER TABLE VLT_MESSAGE ADD COLUMN channel_id TEXT DEFAULT '';\n"
    "ALTER TABLE VLT_CONVERSATION ADD COLUMN channel_id TEXT DEFAULT '';\n"
    "ALTER TABLE VLT_USER ADD COLUMN channel_id TEXT DEFAULT '';\n"
    "ALTER TABLE VLT_COMMAND ADD COLUMN channel_id TEXT DEFAULT '';\n"
    "DROP INDEX IF EXISTS vlt_mi;\n"
    "CREATE INDEX IF NOT EXISTS vlt_mi ON VLT_MESSAGE "
    "(target_id, category_id, channel_id, send_time);\n"
    "ALTER TABLE 'VLT_CONVERSATION' RENAME TO 'VLT_CONVERSATION_back';\n"
    "ALTER TABLE 'VLT_USER' RENAME TO 'VLT_USER_back';\n"
    "ALTER TABLE 'VLT_COMMAND' RENAME TO 'VLT_COMMAND_back';\n"
    "CREATE TABLE IF NOT EXISTS VLT_CONVERSATION (target_id VARCHAR(64) NOT NULL, "
    "category_id SMALLINT NOT NULL, conversation_title VARCHAR(64), draft_message TEXT, "
    "is_top BOOLEAN DEFAULT 0, last_time INTEGER DEFAULT 0, top_time INTEGER DEFAULT 0, "
    "extra_column1 INTEGER DEFAULT 0, extra_column2 INTEGER DEFAULT 0, "
    "extra_column3 INTEGER DEFAULT 0, extra_column4 TEXT, extra_column5 TEXT, "
    "extra_column6 TEXT, unread_count INTEGER DEFAULT 0, mention_count INTEGER DEFAULT 0, "
    "latest_msgid INTEGER DEFAULT -1, block_status INTEGER DEFAULT 0, enc_remoteid TEXT, "
    "enc_key TEXT, enc_xa TEXT, enc_status SMALLINT DEFAULT 0, read_time INTEGER DEFAULT 0, "
    "receipt_time INTEGER DEFAULT 0, status INTEGER DEFAULT 0, "
    "channel_id VARCHAR(20) DEFAULT '', PRIMARY KEY (target_id, category_id, channel_id));\n"
    "CREATE TABLE IF NOT EXISTS VLT_USER (user_id VARCHAR(64) NOT NULL, "
    "user_name VARCHAR(64), category_id SMALLINT, portrait_url VARCHAR(1024), "
    "remark_name VARCHAR(64), update_time INTEGER, block_push INTEGER DEFAULT 0, "
    "user_settings TEXT, extra_column1 INTEGER DEFAULT 0, extra_column2 INTEGER DEFAULT 0, "
    "extra_column3 INTEGER DEFAULT 0, extra_column4 TEXT, extra_column5 TEXT, "
    "extra_column6 TEXT, channel_id VARCHAR(20) DEFAULT '', "
    "PRIMARY KEY (user_id, category_id, channel_id));\n" VLIM_LEGACY_COMMAND_TABLE
    "INSERT OR REPLACE INTO VLT_CONVERSATION SELECT * FROM VLT_CONVERSATION_back;\n"
    "INSERT OR REPLACE INTO VLT_USER SELECT * FROM VLT_USER_back;\n"
    "INSERT OR REPLACE INTO VLT_COMMAND SELECT * FROM VLT_COMMAND_back;\n"
    "DROP TABLE IF EXISTS VLT_CONVERSATION_back;\n"
    "DROP TABLE IF EXISTS VLT_USER_back;\n"
    "DROP TABLE IF EXISTS VLT_COMMAND_back;\n";

// Links tags and conversations many to many. The primary key starts with tag_id, so it can't serve
// a search by conversation alone; vli_con does that. No foreign key ties the two tables, so
// deleting a tag leaves its links in place and the caller has to remove them.
constexpr std::string_view k200013 =
    "CREATE TABLE IF NOT EXISTS VLT_TAG (tag_id VARCHAR(10) PRIMARY KEY, "
    "tag_name TEXT NOT NULL, create_time INTEGER DEFAULT 0);\n"
    "CREATE TABLE IF NOT EXISTS VLT_CONVERSATION_TAG (tag_id VARCHAR(10) NOT NULL, "
    "target_id VARCHAR(64) NOT NULL, category_id SMALLINT NOT NULL, "
    "channel_id VARCHAR(20) DEFAULT '', is_top BOOLEAN DEFAULT 0, "
    "PRIMARY KEY (tag_id, target_id, category_id, channel_id));\n"
    "CREATE INDEX IF NOT EXISTS vli_tid ON VLT_CONVERSATION_TAG (tag_id);\n"
    "CREATE INDEX IF NOT EXISTS vli_con ON VLT_CONVERSATION_TAG "
    "(target_id, category_id, channel_id);\n";

// version is kept once per user, and has_more reads 0 for messages already stored.
constexpr std::string_view k200014 =
    "CREATE TABLE IF NOT EXISTS VLT_HEARTBEAT (user_id VARCHAR(64) PRIMARY KEY NOT NULL, "
    "version INTEGER DEFAULT 0);\n"
    "ALTER TABLE VLT_MESSAGE ADD COLUMN has_more BOOLEAN DEFAULT 0;\n";

// 0 stands for every message saved before this step, so it can't be read as a real delivery time.
constexpr std::string_view k200015 =
    "ALTER TABLE VLT_MESSAGE ADD COLUMN deliver_time INTEGER DEFAULT 0;\n";

// Keeps three separate times per user in a single row, each starting at 0. Unlike send_time from
// 200002, broadcast_time has a default, so existing VLT_SYNC rows read 0 and not NULL.
constexpr std::string_view k200016 =
    "CREATE TABLE IF NOT EXISTS VLT_UG_SYNC (user_id VARCHAR(64) PRIMARY KEY NOT NULL, "
    "msg_time INTEGER DEFAULT 0, session_time INTEGER DEFAULT 0, "
    "msg_change_time INTEGER DEFAULT 0);\n"
    "ALTER TABLE VLT_SYNC ADD COLUMN broadcast_time INTEGER DEFAULT 0;\n";

// msg_id alone is the key, so a message has at most one translation: storing a second language
// means replacing the first. There is no foreign key to VLT_MESSAGE, so deleting a message doesn't
// delete its translation.
constexpr std::string_view k200017 =
    "CREATE TABLE IF NOT EXISTS VLT_TRANSLATION (msg_id INTEGER PRIMARY KEY, "
    "content TEXT NOT NULL, language TEXT NOT NULL);\n"
    "ALTER TABLE VLT_MESSAGE ADD COLUMN has_changed BOOLEAN DEFAULT 0;\n";

// Renumbers the block values, and the order of the updates matters. Old 1 becomes 0 first, then
// old 100 becomes 1; the other way round, 100 would turn into 1 and then into 0, losing the
// setting. Other values stay as they are. A second run would clear the freshly written 1s. The
// notify table made here has one level per target, category and channel; 210000 replaces it with
// one keyed by category_id alone, where rows of the same category collapse into one.
constexpr std::string_view k200018 =
    "CREATE TABLE IF NOT EXISTS VLT_NOTIFY_LEVEL (target_id VARCHAR(64) DEFAULT '', "
    "category_id SMALLINT NOT NULL, channel_id VARCHAR(20) DEFAULT '', "
    "notify_level SMALLINT DEFAULT 0, PRIMARY KEY (target_id, category_id, channel_id));\n"
    "UPDATE VLT_CONVERSATION SET block_status=0 WHERE block_status=1;\n"
    "UPDATE VLT_USER SET block_push=0 WHERE block_push=1;\n"
    "UPDATE VLT_CONVERSATION SET block_status=1 WHERE block_status=100;\n"
    "UPDATE VLT_USER SET block_push=1 WHERE block_push=100;\n";

// Added after the rebuild in 200012, so it sits behind channel_id and is absent from that script's
// column list.
constexpr std::string_view k200019 =
    "ALTER TABLE VLT_CONVERSATION ADD COLUMN channel_type INTEGER DEFAULT 0;\n";

// Not computed from stored messages, so a conversation that already has an unread_count above 0
// still shows 0 here.
constexpr std::string_view k200020 =
    "ALTER TABLE VLT_CONVERSATION ADD COLUMN time_of_first_unread INTEGER DEFAULT 0;\n";

// Both sides start at 0, so the per-message flag and the conversation's count agree without a
// fill. Mentions already summed in mention_count aren't carried over.
constexpr std::string_view k200021 =
    "ALTER TABLE VLT_MESSAGE ADD COLUMN mention_me INTEGER DEFAULT 0;\n"
    "ALTER TABLE VLT_CONVERSATION ADD COLUMN mention_me_count INTEGER DEFAULT 0;\n";

// Existing messages get 0, the same value as a new message with no flag set.
constexpr std::string_view k200022 =
    "ALTER TABLE VLT_MESSAGE ADD COLUMN msg_flag INTEGER DEFAULT 0;\n";

// create_time takes its default when a row is inserted: a Julian day of 2440588.5 is one day past
// the Unix epoch and gives 86400000. The detail rows are renamed, recreated and copied back by
// position; on a file where this script has just created the table, the copy moves nothing.
// Profiles have their own id, so the unique index is what stops a user from having the same
// profile_key twice under one category, channel and profile_id; replacing through it gives the row
// a new id.
constexpr std::string_view k200023 =
    "CREATE TABLE IF NOT EXISTS VLT_MESSAGE_DIRECTED_USERS ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, msg_id INTEGER NOT NULL, "
    "user_id VARCHAR(64) NOT NULL, create_time INTEGER DEFAULT " VLIM_LEGACY_NOW_MS
    ", "
    "FOREIGN KEY (msg_id) REFERENCES VLT_MESSAGE(id) ON DELETE CASCADE);\n"
    "CREATE INDEX IF NOT EXISTS vli_mid ON VLT_MESSAGE_DIRECTED_USERS (msg_id);\n"
    "CREATE TABLE IF NOT EXISTS VLT_MESSAGE_TIMELINE (target_id VARCHAR NOT NULL, "
    "category_id SMALLINT NOT NULL, channel_id VARCHAR NOT NULL, send_time INTEGER NOT NULL, "
    "type INTEGER DEFAULT 0, PRIMARY KEY (target_id, category_id, channel_id, send_time));\n"
    "CREATE INDEX IF NOT EXISTS idx_message_timeline ON VLT_MESSAGE_TIMELINE "
    "(target_id, channel_id, send_time);\n" VLIM_LEGACY_RELATIONSHIP_TABLE
        VLIM_LEGACY_RELATIONSHIP_DETAIL_TABLE VLIM_LEGACY_REQUEST_TIMESTAMP_TABLE
    "CREATE TABLE IF NOT EXISTS VLT_USER_BASE (user_id VARCHAR(64) NOT NULL, "
    "category_id SMALLINT NOT NULL, channel_id VARCHAR(20) DEFAULT '', "
    "business_id INTEGER NOT NULL, additional_info TEXT DEFAULT '', version INTEGER NOT NULL, "
    "update_time INTEGER DEFAULT 0, "
    "PRIMARY KEY (user_id, category_id, channel_id, business_id));\n"
    "ALTER TABLE 'VLT_USER_RELATIONSHIP_DETAIL' RENAME TO "
    "'VLT_USER_RELATIONSHIP_DETAIL_back';\n" VLIM_LEGACY_RELATIONSHIP_DETAIL_TABLE
    "INSERT OR REPLACE INTO VLT_USER_RELATIONSHIP_DETAIL "
    "SELECT * FROM VLT_USER_RELATIONSHIP_DETAIL_back;\n"
    "DROP TABLE IF EXISTS VLT_USER_RELATIONSHIP_DETAIL_back;\n"
    "ALTER TABLE 'VLT_USER_RELATIONSHIP' RENAME TO "
    "'VLT_USER_RELATIONSHIP_back';\n" VLIM_LEGACY_RELATIONSHIP_TABLE
    "INSERT OR REPLACE INTO VLT_USER_RELATIONSHIP SELECT * FROM VLT_USER_RELATIONSHIP_back;\n"
    "DROP TABLE IF EXISTS VLT_USER_RELATIONSHIP_back;\n"
    "CREATE TABLE IF NOT EXISTS VLT_USER_PROFILE (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "user_id VARCHAR (64) NOT NULL, category_id SMALLINT NOT NULL, "
    "channel_id VARCHAR (20) DEFAULT '', profile_id SMALLINT NOT NULL, "
    "profile_key TEXT NOT NULL, profile_value TEXT);\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS vli_unique_profile ON VLT_USER_PROFILE "
    "(user_id, category_id, channel_id, profile_id, profile_key);\n";

// Needs msg_cuid from 200008. The index isn't unique, since many messages can share the default 0.
constexpr std::string_view k200024 =
    "CREATE INDEX IF NOT EXISTS vli_cuid ON VLT_MESSAGE (msg_cuid);\n"
    "CREATE TABLE IF NOT EXISTS VLT_SEQUENCE (user_id VARCHAR PRIMARY KEY NOT NULL, "
    "seq_id INTEGER DEFAULT 0);\n";

// base_update_time must exist before its index is created. The NULLs in additional_info are
// replaced so that the primary key can compare those rows. The update_time defaults apply on
// insert only; an UPDATE has to set the column itself. A user has at most one friend request per
// request_type. Despite its name, vli_friend_request_userid doesn't contain user_id: it serves
// filters on type and status, ordered by operate_time.
constexpr std::string_view k200025 =
    "ALTER TABLE VLT_USER_BASE ADD COLUMN base_update_time INTEGER DEFAULT 0;\n"
    "UPDATE VLT_REQUEST_TIMESTAMP SET additional_info = "
    "CASE WHEN additional_info IS NULL THEN '' ELSE additional_info END;\n"
    "CREATE INDEX IF NOT EXISTS idx_update_time ON VLT_USER_BASE (update_time);\n"
    "CREATE INDEX IF NOT EXISTS idx_base_update_time ON VLT_USER_BASE (base_update_time);\n"
    "CREATE TABLE IF NOT EXISTS VLT_ENTRUST_GROUP (group_id VARCHAR(50) NOT NULL, "
    "create_user_id TEXT NOT NULL, owner_id TEXT NOT NULL, role INTEGER NOT NULL, "
    "join_status INTEGER NOT NULL, member_count INTEGER NOT NULL, remark TEXT, "
    "create_time INTEGER NOT NULL, join_time INTEGER NOT NULL, "
    "operation_time INTEGER DEFAULT 0, page_offset INTEGER NOT NULL, "
    "PRIMARY KEY (group_id));\n"
    "CREATE TABLE IF NOT EXISTS VLT_ENTRUST_GROUP_MEMBERS (group_id TEXT NOT NULL, "
    "user_id TEXT NOT NULL, role INTEGER NOT NULL, join_time INTEGER NOT NULL, "
    "nickname TEXT DEFAULT '', extra TEXT DEFAULT '', page_offset INTEGER NOT NULL, "
    "update_time INTEGER DEFAULT " VLIM_LEGACY_NOW_MS
    ", PRIMARY KEY (group_id, user_id));\n"
    "CREATE TABLE IF NOT EXISTS VLT_ENTRUST_GROUP_REQUEST (group_id VARCHAR(64) NOT NULL, "
    "join_id VARCHAR(64) NOT NULL, inviter_id VARCHAR(64) NOT NULL, "
    "approver_id VARCHAR(64) NOT NULL, direction INTEGER NOT NULL, type INTEGER NOT NULL, "
    "status INTEGER NOT NULL, remark TEXT, operation_time INTEGER NOT NULL, "
    "page_offset INTEGER NOT NULL, PRIMARY KEY (group_id, join_id, inviter_id));\n"
    "CREATE TABLE IF NOT EXISTS VLT_ENTRUST_GROUP_FAVORITE_MEMBERS (group_id TEXT NOT NULL, "
    "user_id TEXT NOT NULL, follow_time INTEGER NOT NULL, page_offset INTEGER NOT NULL, "
    "update_time INTEGER DEFAULT " VLIM_LEGACY_NOW_MS
    ", PRIMARY KEY (group_id, user_id));\n"
    "CREATE TABLE IF NOT EXISTS VLT_ENTRUST_GROUP_MEMBER_SEARCH_RESULT ("
    "group_id TEXT NOT NULL, user_id TEXT NOT NULL, name TEXT DEFAULT '', "
    "nickname TEXT DEFAULT '', page_offset INTEGER NOT NULL, join_time INTEGER NOT NULL, "
    "update_time INTEGER DEFAULT " VLIM_LEGACY_NOW_MS
    ", PRIMARY KEY (group_id, user_id));\n"
    "CREATE TABLE IF NOT EXISTS VLT_FRIEND_PROFILE (user_id VARCHAR(64) NOT NULL, "
    "remark VARCHAR(64) DEFAULT '', friend_type INTEGER DEFAULT 0, "
    "friendship_status INTEGER DEFAULT 0, friend_attribute INTEGER DEFAULT 0, "
    "add_time INTEGER DEFAULT 0, PRIMARY KEY (user_id));\n"
    "CREATE TABLE IF NOT EXISTS VLT_FRIEND_REQUEST (user_id VARCHAR(64) NOT NULL, "
    "friend_type INTEGER DEFAULT 0, request_type INTEGER NOT NULL, "
    "request_status INTEGER DEFAULT -1, operate_time INTEGER NOT NULL, "
    "page_offset INTEGER NOT NULL, extra TEXT DEFAULT '', "
    "PRIMARY KEY (user_id, request_type));\n"
    "CREATE INDEX IF NOT EXISTS vli_friend_request_userid ON VLT_FRIEND_REQUEST "
    "(request_type, request_status, operate_time, page_offset);\n";

// Rebuilds the table so that its key is the one declared in the macro, whatever key it had before.
// The old table must have the same four columns in the same order, as the copy is positional. If
// old rows collide under this key, OR REPLACE keeps the one copied last. It follows 200025, so the
// values compared are no longer NULL.
constexpr std::string_view k200026 =
    "ALTER TABLE 'VLT_REQUEST_TIMESTAMP' RENAME TO "
    "'VLT_REQUEST_TIMESTAMP_back';\n" VLIM_LEGACY_REQUEST_TIMESTAMP_TABLE
    "INSERT OR REPLACE INTO VLT_REQUEST_TIMESTAMP SELECT * FROM VLT_REQUEST_TIMESTAMP_back;\n"
    "DROP TABLE IF EXISTS VLT_REQUEST_TIMESTAMP_back;\n";

// The insert names its columns because their order differs from the table's, where timestamp comes
// first. OR REPLACE means an existing row with the same key is reset to timestamp 0; rows of
// business_id 6 with another additional_info stay.
constexpr std::string_view k200027 =
    "ALTER TABLE VLT_MESSAGE ADD COLUMN disable_update_last_message BOOLEAN DEFAULT 0;\n"
    "INSERT OR REPLACE INTO VLT_REQUEST_TIMESTAMP "
    "(business_id, timestamp, page_token, additional_info) VALUES (6, 0, '', '');\n";

// Aligns the older tables with today's and ends the older numbering.
constexpr std::string_view k210000 =
    "ALTER TABLE VLT_SETTING_VERSION RENAME COLUMN uid TO target_id;\n"
    "ALTER TABLE 'VLT_NOTIFY_LEVEL' RENAME TO 'VLT_NOTIFY_LEVEL_back';\n"
    "CREATE TABLE IF NOT EXISTS vlt_notify_level (category_id INTEGER NOT NULL, "
    "notify_level INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (category_id));\n"
    "INSERT OR REPLACE INTO vlt_notify_level SELECT category_id,notify_level "
    "FROM VLT_NOTIFY_LEVEL_back;\n"
    "DROP TABLE IF EXISTS VLT_NOTIFY_LEVEL_back;\n"
    "PRAGMA user_version=9999;\n";

#undef VLIM_LEGACY_COMMAND_TABLE
#undef VLIM_LEGACY_RELATIONSHIP_TABLE
#undef VLIM_LEGACY_RELATIONSHIP_DETAIL_TABLE
#undef VLIM_LEGACY_REQUEST_TIMESTAMP_TABLE
#undef VLIM_LEGACY_NOW_MS

// No revert scripts: an upgrade of the older generation is never undone.
constexpr std::array<UserDbMigration, 28> kLegacy = {{
    {"200002", k200002, {}}, {"200003", k200003, {}},     {"200004", k200004, {}},
    {"200005", k200005, {}}, {"200006", k200006, {}},     {"200007", k200007, {}},
    {"200008", k200008, {}}, {"200008.1", k200008_1, {}}, {"200009", k200009, {}},
    {"200010", k200010, {}}, {"200011", k200011, {}},     {"200012", k200012, {}},
    {"200013", k200013, {}}, {"200014", k200014, {}},     {"200015", k200015, {}},
    {"200016", k200016, {}}, {"200017", k200017, {}},     {"200018", k200018, {}},
    {"200019", k200019, {}}, {"200020", k200020, {}},     {"200021", k200021, {}},
    {"200022", k200022, {}}, {"200023", k200023, {}},     {"200024", k200024, {}},
    {"200025", k200025, {}}, {"200026", k200026, {}},     {"200027", k200027, {}},
    {"210000", k210000, {}},
}};

}  // namespace

// The entries run from 200002 to 210000 and have to be applied in that order, as later scripts use
// tables and columns made by earlier ones: 200024 indexes a column from 200008, and 210000
// rebuilds a table from 200018. The last script sets user_version to 9999, just past the range of
// the older numbering.
std::span<const UserDbMigration> legacy_schema_migrations() {
  // The span views a constant array with static storage, and its scripts are string literals, so
  // callers may keep it for the life of the program without copying.
  return kLegacy;
}

}  // namespace vlim
