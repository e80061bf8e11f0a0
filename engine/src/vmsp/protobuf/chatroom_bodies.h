#pragma once
// Bodies of the chat-room operations (join, leave, members, message pull,
// shared key/value entries) and of the version report.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_def/chatroom_info.h"
#include "engine/src/engine_def/chatroom_status.h"
#include "engine/src/engine_def/engine_error.h"
#include "engine/src/engine_def/kv_info.h"

namespace vlim {

// Wire conversion of a chat-room entry. From the wire only key and value
// count; into the wire the two flags become `flag` (always present), and
// i4, operator and version stay unset.
[[nodiscard]] ChatroomKvInfo chatroom_kv_from_pb(const pb::PbChatroomKvInfo& entry);
[[nodiscard]] pb::PbChatroomKvInfo chatroom_kv_to_pb(const ChatroomKvInfo& entry);

[[nodiscard]] pb::PbJoinChatroomRequest make_join_chatroom_body();
[[nodiscard]] std::string_view join_chatroom_topic(bool must_exist) noexcept;
[[nodiscard]] pb::PbQuitChatroomRequest make_quit_chatroom_body();
[[nodiscard]] pb::PbGetChatroomInfoRequest make_get_chatroom_info_body(std::int32_t count,
                                                                       bool ascending);
// The member page of an information answer: the room id and order flag are
// the request's, an absent total counts 0.
[[nodiscard]] ChatroomInfo read_chatroom_info(std::string room_id,
                                              const pb::PbGetChatroomInfoResponse& answer,
                                              bool ascending);
[[nodiscard]] pb::PbPullChatroomMessageRequest make_pull_chatroom_message_body(
    std::int64_t pull_time, std::int32_t count);
// The room's pull time after a message pull answer: its recv_time, or, when
// the pull was sent with pull time 0, the larger of recv_time and the stored one.
[[nodiscard]] std::int64_t chatroom_pull_time_after(const pb::PbPullMessageResponse& answer,
                                                    std::int64_t request_pull_time,
                                                    std::int64_t stored_pull_time) noexcept;

struct JoinAnswerPlan {
  bool clear_room_data = false;           // the stored session id was set and differs
  std::string session_id;                 // to store
  std::optional<std::int64_t> pull_time;  // to store when the room had none
  ChatroomJoinedInfo joined;
};
[[nodiscard]] JoinAnswerPlan read_join_answer(const pb::PbJoinChatroomResponse& answer,
                                              std::string_view stored_session_id,
                                              bool room_has_pull_time);

// Key/value set and delete. `versions` holds the stored version of each
// entry, in entry order; entries without one (an empty span when the look-up
// failed) send 0.
[[nodiscard]] pb::PbChatroomSetKvRequest make_set_chatroom_kv_body(
    std::span<const ChatroomKvInfo> entries, std::span<const std::int64_t> versions,
    bool first_option, bool second_option);
[[nodiscard]] pb::PbChatroomSetKvRequest make_delete_chatroom_kv_body(
    std::span<const ChatroomKvInfo> entries, std::span<const std::int64_t> versions, bool option);

// One refused key as handed to the host.
struct ChatroomKeyErrorInfo {
  std::string key;
  EngineError code = EngineError::NotSupportedYet;
  bool operator==(const ChatroomKeyErrorInfo&) const = default;
};
[[nodiscard]] std::vector<ChatroomKeyErrorInfo> chatroom_kv_failures(
    const pb::PbChatroomSetKvResponse& answer);

struct ChatroomKvRow {
  std::string key;
  std::string value;
  std::int64_t version = 0;
  bool operator==(const ChatroomKvRow&) const = default;
};
// Set answer: the accepted entries to store, each with the value the request
// sent for its key. An accepted key that the request did not hold has no value
// to store and is left out.
[[nodiscard]] std::vector<ChatroomKvRow> chatroom_kv_accepted(
    const pb::PbChatroomSetKvResponse& answer, std::span<const ChatroomKvInfo> request);
// Delete answer: every requested key that no failure item names.
[[nodiscard]] std::vector<std::string> chatroom_kv_deleted(
    const pb::PbChatroomSetKvResponse& answer, std::span<const ChatroomKvInfo> request);

struct ChatroomKvOutcome {
  EngineError code = EngineError::Success;
  std::vector<ChatroomKeyErrorInfo> failed;  // only with a status other than Success
  bool operator==(const ChatroomKvOutcome&) const = default;
};
// Completion of a set or delete whose body was read (and whose storage step
// succeeded): Success ends without a list, whatever the failure items hold.
[[nodiscard]] ChatroomKvOutcome chatroom_kv_outcome(EngineError status,
                                                    std::vector<ChatroomKeyErrorInfo> failed);

enum class ChatroomKvOp : std::uint8_t { Set, Delete };
// Completion of a set or delete whose body is missing or does not decode.
// A missing body carries the answer's status when it is not Success, so a
// time-out or a lost connection is never reported as a parse failure.
[[nodiscard]] EngineError chatroom_kv_unreadable(ChatroomKvOp op, EngineError status,
                                                 bool body_present) noexcept;

[[nodiscard]] pb::PbChatroomGetKvRequest make_get_chatroom_kv_body(std::int64_t version);
// The host's read: key and value of each entry, in answer order.
[[nodiscard]] std::vector<ChatroomKvInfo> chatroom_kv_entries(
    const pb::PbChatroomGetKvResponse& answer);

struct ChatroomKvSyncEntry {
  std::string key;
  std::string value;
  std::string operator_id;
  std::int64_t version = 0;
  bool operator==(const ChatroomKvSyncEntry&) const = default;
};
struct ChatroomKvSyncPlan {
  bool replace_all = false;  // is_all 1: the entries are the room's complete list
  std::vector<ChatroomKvSyncEntry> upserts;
  std::vector<std::string> removals;  // keys whose entry carries the deleted bit (changes only)
  std::int64_t version = 0;           // the room's new key/value version
};
[[nodiscard]] ChatroomKvSyncPlan plan_chatroom_kv_sync(const pb::PbChatroomGetKvResponse& answer);

// The version report: `key` is the SDK-version map as one compact JSON object.
[[nodiscard]] pb::PbKvRequest make_report_versions_body(
    const std::map<std::string, std::string>& sdk_versions, std::string_view app_version);

}  // namespace vlim
