#pragma once
// Files as the older library generation left them: upper-case tables in the
// layout of a given schema version (user_version), holding messages,
// conversations, users and the rest, for the tests of the upgrade.
//
// A file of version v is made the way that generation made it: the base
// tables VLT_MESSAGE, VLT_CONVERSATION, VLT_USER, VLT_SYNC and VLT_GROUP of
// its first version, then its own upgrade scripts up to v, run as written
// ("200008.1" only from version 12 on). So VLT_COMMAND comes from "200007"
// with channel_id already, and the settings and chat-room tables from
// version 12.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vlim::common::sql {
class Connection;
}

namespace vlim::test {

struct LegacyMessage {
  std::string target_id;
  std::int32_t conv_type = 1;
  bool received = true;
  std::int64_t send_time = 0;
  std::string object_name = "VL:TxtMsg";
  std::string content;                     // JSON text
  std::optional<std::string> search_text;  // extra_column6; NULL when absent
  std::string sender_id;
  bool not_counted = false;  // extra_column1
  bool mention = false;      // extra_column3
  std::string uid;           // extra_column5
};

struct LegacyConversation {
  std::string target_id;
  std::int32_t conv_type = 1;
  std::string title;
  std::string draft;
  std::int64_t last_time = 0;
  std::int32_t block_status = 0;  // from version 3
  std::int32_t unread_count = 0;  // from version 3
};

struct LegacyUser {
  std::string user_id;
  std::int32_t conv_type = 7;
  std::string name;
  std::optional<std::int64_t> update_time;
  std::int32_t block_push = 0;
};

struct LegacyGroup {
  std::string group_id;
  std::int32_t conv_type = 3;
  std::int32_t block_push = 0;
};

struct LegacyCommand {
  std::string target_id;
  std::int32_t conv_type = 1;
  std::string object_name;
  std::string message_uid;
};

// From version 12.
struct LegacySettings {
  std::string user_id;
  std::int64_t version = 0;
  std::string target_id;  // one item
  std::string key;
  std::string value;
};

struct LegacyChatroomKv {
  std::string room_id;
  std::string key;
  std::string value;
  std::int64_t version = 0;
};

struct LegacyContent {
  std::vector<LegacyMessage> messages;
  std::vector<LegacyConversation> conversations;
  std::vector<LegacyUser> users;
  std::vector<LegacyGroup> groups;
  std::vector<LegacyCommand> commands;  // need a command table
  std::optional<LegacySettings> settings;
  std::vector<LegacyChatroomKv> chatroom_kvs;
};

struct LegacyLayout {
  int user_version = 12;  // 1 to 12
  // A file that held the command table before "200007", in an older form
  // (without channel_id), so that "200007" leaves it alone.
  bool early_command_table = false;
};

// Writes the tables of `layout` with `content` into the empty database of
// `conn` and sets its user_version. Returns the ids the messages got, in
// order. Content the file has no table or column for is left out.
std::vector<std::int64_t> write_legacy_file(common::sql::Connection& conn,
                                            const LegacyLayout& layout,
                                            const LegacyContent& content);

}  // namespace vlim::test
