/*
 * Translates between chatroom operations and their Protocol Buffers messages: builders fill
 * request bodies, and readers turn answers into plain structs or plans for the caller to apply. No
 * state is kept here; what is already known of a room, such as its session id or pull time, comes
 * in as an argument. Set and delete share one request message, and their answers are matched by
 * key against the entries that were sent.
 */
#include "engine/src/vmsp/protobuf/chatroom_bodies.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "common/json/json_writer.h"

namespace vlim {
namespace {

constexpr std::int32_t kKvFlagDeleted = 4;

// The two flags apply to the whole request and replace whatever each entry carries. The change is
// made on a copy, so the caller's entries keep their own flags and values.
pb::PbChatroomSetKvRequest make_kv_body(std::span<const ChatroomKvInfo> entries,
                                        std::span<const std::int64_t> versions, bool first_flag,
                                        bool second_flag, bool empty_values) {
  pb::PbChatroomSetKvRequest body;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ChatroomKvInfo entry = entries[i];
    entry.flag_bit0 = first_flag;
    entry.flag_bit1 = second_flag;
    if (empty_values) entry.value.clear();
    pb::PbChatroomKvInfo& wire = *body.add_kv();
    wire = chatroom_kv_to_pb(entry);
    // Set after the assignment above, which overwrites the whole message. Versions pair with
    // entries by index, and an entry past the end of `versions` gets 0: three entries with
    // versions 7 and 8 go out as 7, 8 and 0.
    wire.set_version(i < versions.size() ? versions[i] : 0);
  }
  body.set_is_notify(0);
  return body;
}

}  // namespace

// The wire flag is not carried over: both bits come out false, so converting the result back gives
// flag 0.
ChatroomKvInfo chatroom_kv_from_pb(const pb::PbChatroomKvInfo& entry) {
  return ChatroomKvInfo{entry.key(), entry.value(), false, false};
}

pb::PbChatroomKvInfo chatroom_kv_to_pb(const ChatroomKvInfo& entry) {
  pb::PbChatroomKvInfo wire;
  wire.set_key(entry.key);
  wire.set_value(entry.value);
  // Two independent bits in one integer: both set give 1 | 2 = 3.
  wire.set_flag((entry.flag_bit0 ? 1 : 0) | (entry.flag_bit1 ? 2 : 0));
  return wire;
}

pb::PbJoinChatroomRequest make_join_chatroom_body() {
  pb::PbJoinChatroomRequest body;
  body.set_room_mode(0);
  return body;
}

std::string_view join_chatroom_topic(bool must_exist) noexcept {
  return must_exist ? "joinChrmR" : "joinChrm";
}

pb::PbQuitChatroomRequest make_quit_chatroom_body() {
  pb::PbQuitChatroomRequest body;
  body.set_place_holder(0);
  return body;
}

pb::PbGetChatroomInfoRequest make_get_chatroom_info_body(std::int32_t count, bool ascending) {
  pb::PbGetChatroomInfoRequest body;
  body.set_query_count(count);
  body.set_order(ascending ? 1 : 2);
  return body;
}

ChatroomInfo read_chatroom_info(std::string room_id, const pb::PbGetChatroomInfoResponse& answer,
                                bool ascending) {
  ChatroomInfo info{.room_id = std::move(room_id),
                    .members = {},
                    .total_member_count = answer.total_user_count(),
                    .ascending = ascending};
  info.members.reserve(static_cast<std::size_t>(answer.user_info_vec_size()));
  for (const auto& member : answer.user_info_vec()) {
    info.members.push_back({member.user_id(), member.join_time()});
  }
  return info;
}

pb::PbPullChatroomMessageRequest make_pull_chatroom_message_body(std::int64_t pull_time,
                                                                 std::int32_t count) {
  pb::PbPullChatroomMessageRequest body;
  body.set_pull_time(pull_time);
  body.set_msg_count(count);
  return body;
}

// Only a pull from 0 is guarded against moving the stored time back: with a receive time of 100
// and a stored time of 150 it gives 150, while the same answer to a pull from 120 gives 100.
std::int64_t chatroom_pull_time_after(const pb::PbPullMessageResponse& answer,
                                      std::int64_t request_pull_time,
                                      std::int64_t stored_pull_time) noexcept {
  if (request_pull_time == 0) return std::max(answer.recv_time(), stored_pull_time);
  return answer.recv_time();
}

JoinAnswerPlan read_join_answer(const pb::PbJoinChatroomResponse& answer,
                                std::string_view stored_session_id, bool room_has_pull_time) {
  JoinAnswerPlan plan;
  plan.session_id = answer.session_id();
  // Data is cleared only when a session was known and the answer names another one; a first join,
  // with nothing stored, clears nothing.
  plan.clear_room_data = !stored_session_id.empty() && stored_session_id != plan.session_id;
  // A room that already has a pull time keeps it; otherwise the plan starts pulling from the join
  // time.
  if (!room_has_pull_time) plan.pull_time = answer.join_time();
  plan.joined = ChatroomJoinedInfo::from_answer(answer.create_time(), answer.member_count(),
                                                answer.ban_state(), answer.whitelist_state());
  return plan;
}

pb::PbChatroomSetKvRequest make_set_chatroom_kv_body(std::span<const ChatroomKvInfo> entries,
                                                     std::span<const std::int64_t> versions,
                                                     bool first_option, bool second_option) {
  return make_kv_body(entries, versions, first_option, second_option, false);
}

// Entries go out with their keys but emptied values. The single option lands in the second flag
// bit, and the first is always clear.
pb::PbChatroomSetKvRequest make_delete_chatroom_kv_body(std::span<const ChatroomKvInfo> entries,
                                                        std::span<const std::int64_t> versions,
                                                        bool option) {
  return make_kv_body(entries, versions, false, option, true);
}

std::vector<ChatroomKeyErrorInfo> chatroom_kv_failures(const pb::PbChatroomSetKvResponse& answer) {
  std::vector<ChatroomKeyErrorInfo> out;
  out.reserve(static_cast<std::size_t>(answer.failure_items_size()));
  for (const auto& item : answer.failure_items()) {
    // A code that `EngineError` does not know still yields an entry, so the failed key is not
    // lost.
    out.push_back(
        {item.key(), EngineError::from_i64(item.code()).value_or(EngineError::NotSupportedYet)});
  }
  return out;
}

std::vector<ChatroomKvRow> chatroom_kv_accepted(const pb::PbChatroomSetKvResponse& answer,
                                                std::span<const ChatroomKvInfo> request) {
  // The views point into `request`, so no string is copied until a row is built.
  std::unordered_map<std::string_view, std::string_view> sent;
  for (const auto& entry : request)
    sent[entry.key] = entry.value;  // a repeated key: its last value was set last
  std::vector<ChatroomKvRow> out;
  for (const auto& item : answer.success_items()) {
    const auto it = sent.find(item.key());
    // The answer carries no values, so a key that was not sent has nothing to store and is
    // skipped.
    if (it == sent.end()) continue;
    out.push_back({item.key(), std::string(it->second), item.version()});
  }
  return out;
}

// Works from the refusals, not the reported successes: deleting a, b and c with b refused gives a
// and c. Request order is kept, and a key sent twice is listed twice.
std::vector<std::string> chatroom_kv_deleted(const pb::PbChatroomSetKvResponse& answer,
                                             std::span<const ChatroomKvInfo> request) {
  std::unordered_set<std::string_view> refused;
  for (const auto& item : answer.failure_items()) refused.insert(item.key());
  std::vector<std::string> out;
  for (const auto& entry : request) {
    if (!refused.contains(entry.key)) out.push_back(entry.key);
  }
  return out;
}

// Success drops `failed` even when it is not empty; other statuses pass it on.
ChatroomKvOutcome chatroom_kv_outcome(EngineError status,
                                      std::vector<ChatroomKeyErrorInfo> failed) {
  if (status == EngineError::Success) return {};
  return {status, std::move(failed)};
}

// The order of the checks decides: a body that was present but unreadable is a parser failure
// whatever the status, then an error status is passed through. Only success without a body depends
// on the operation.
EngineError chatroom_kv_unreadable(ChatroomKvOp op, EngineError status,
                                   bool body_present) noexcept {
  if (body_present) return EngineError::NetDataParserFailed;
  if (status != EngineError::Success) return status;
  return op == ChatroomKvOp::Set ? EngineError::NotSupportedYet : EngineError::NetDataParserFailed;
}

pb::PbChatroomGetKvRequest make_get_chatroom_kv_body(std::int64_t version) {
  pb::PbChatroomGetKvRequest body;
  body.set_version(version);
  return body;
}

std::vector<ChatroomKvInfo> chatroom_kv_entries(const pb::PbChatroomGetKvResponse& answer) {
  std::vector<ChatroomKvInfo> out;
  out.reserve(static_cast<std::size_t>(answer.kv_vec_size()));
  for (const auto& entry : answer.kv_vec()) out.push_back(chatroom_kv_from_pb(entry));
  return out;
}

ChatroomKvSyncPlan plan_chatroom_kv_sync(const pb::PbChatroomGetKvResponse& answer) {
  ChatroomKvSyncPlan plan;
  plan.replace_all = answer.is_all() == 1;
  plan.version = answer.version();
  for (const auto& entry : answer.kv_vec()) {
    // The deletion bit counts only in a partial answer: flag 5 has bit 4 set and becomes a removal
    // there, but an upsert when the answer replaces everything.
    if (!plan.replace_all && (entry.flag() & kKvFlagDeleted)) {
      plan.removals.push_back(entry.key());
    } else {
      plan.upserts.push_back({entry.key(), entry.value(), entry.operator_(), entry.version()});
    }
  }
  return plan;
}

// The message's key field carries a JSON object of name to version, and its value field the app
// version. An empty map still gives an object, {}, because `versions` starts as one and not as
// null.
pb::PbKvRequest make_report_versions_body(const std::map<std::string, std::string>& sdk_versions,
                                          std::string_view app_version) {
  nlohmann::json versions = nlohmann::json::object();
  for (const auto& [name, version] : sdk_versions) versions[name] = version;
  pb::PbKvRequest body;
  body.set_key(common::json::dump(versions));
  body.set_value(std::string(app_version));
  return body;
}

}  // namespace vlim
