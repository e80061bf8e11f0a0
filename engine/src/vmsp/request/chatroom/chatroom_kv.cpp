/*
 * Builds the bodies of the chat room key/value queries and turns their answers into stored rows
 * and a callback. A set or delete encodes its body once, on construction, and keeps the entries so
 * that the answer can be matched against them. Its handler decodes the body whatever the status,
 * applies the result to the database and only then calls back, so the caller finds the stored rows
 * already changed. A read looks at the status first and hands its entries on without touching the
 * engine.
 */
#include "engine/src/vmsp/request/chatroom/chatroom_kv.h"

#include <span>
#include <string_view>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/user_login.h"
#include "engine/src/store/global_store.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/protobuf/chatroom_bodies.h"
#include "engine/src/vmsp/protobuf/pb_codec.h"

namespace vlim {

namespace {

constexpr std::string_view kSetTarget = "vlim::vmsp::request::chatroom::set_chatroom_kv";
constexpr std::string_view kDeleteTarget = "vlim::vmsp::request::chatroom::delete_chatroom_kv";
constexpr std::string_view kGetTarget = "vlim::vmsp::request::chatroom::get_chatroom_kv";

using Kvs = std::vector<TableChatroomKv>;

// Every required field is set: the encoding cannot fail.
std::vector<std::uint8_t> encoded(const google::protobuf::Message& body) {
  return pb_encode(body).value_or(PbBytes{});
}

// The user who wrote the entries: the login's, empty when it is not cached
// or the store cannot be opened.
asio::awaitable<std::string> login_user_id(const EngineContext& engine) {
  auto store = engine.global_store();
  if (!store) co_return std::string();
  co_return (co_await store->get_login_cache_user_id()).value_or(std::string());
}

// The answer of a set or delete, or the outcome that ends it unread.
std::expected<pb::PbChatroomSetKvResponse, EngineError> read_kv_answer(
    ChatroomKvOp op, EngineError status, const std::optional<std::vector<std::uint8_t>>& body) {
  // The body is tried before the status is looked at, since an error answer may still carry the
  // list of refused keys. The status counts here only when nothing could be decoded, and then
  // whether a body was present helps choose the error.
  if (body) {
    auto answer = pb_decode<pb::PbChatroomSetKvResponse>(std::span<const std::uint8_t>(*body));
    if (answer) return std::move(*answer);
  }
  return std::unexpected(chatroom_kv_unreadable(op, status, body.has_value()));
}

// The outcome once the body was read and the stored entries follow it.
ChatroomKvOutcome finish(std::string_view target, EngineError status,
                         std::vector<ChatroomKeyErrorInfo> failed) {
  // A success leaves no error record; a failure is recorded under the operation's target and still
  // reported with its refused keys.
  if (status != EngineError::Success) record_error(target, status);
  return chatroom_kv_outcome(status, std::move(failed));
}

}  // namespace

ChatroomSetKvRequest::ChatroomSetKvRequest(std::string room_id, std::vector<ChatroomKvInfo> entries,
                                           std::span<const std::int64_t> versions, bool flag_bit_1,
                                           bool flag_bit_2, Callback callback)
    : ChatroomKvChangeRequest(std::move(room_id), std::move(entries), std::move(callback)) {
  // Reads the member `entries_`, which the base constructor has already filled; the parameter
  // `entries` has been moved from by now.
  body_ = encoded(make_set_chatroom_kv_body(entries_, versions, flag_bit_1, flag_bit_2));
}

asio::awaitable<void> ChatroomSetKvRequest::deal_with_response(
    std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t,
    std::vector<std::uint8_t>, std::optional<std::vector<std::uint8_t>> body) {
  // The callback moves into the coroutine's frame and every path below calls it once, so
  // `callback_` must not be used after this.
  auto callback = std::move(callback_);
  auto answer = read_kv_answer(ChatroomKvOp::Set, status, body);
  if (!answer) {
    callback({record_error(kSetTarget, answer.error()), {}});
    co_return;
  }
  // Tested after the answer, so an unreadable answer reports its own error even when the engine is
  // gone.
  if (!engine) {
    callback({EngineError::ConnectionClosed, {}});
    co_return;
  }
  const std::string operator_id = co_await login_user_id(*engine);
  Kvs rows;
  for (auto& accepted : chatroom_kv_accepted(*answer, entries_)) {
    rows.push_back(TableChatroomKv{.target_id = room_id_,
                                   .key = std::move(accepted.key),
                                   .value = std::move(accepted.value),
                                   .version = accepted.version,
                                   .operator_ = operator_id});
  }
  // The write is awaited before the callback. If it fails, its error replaces the server's status
  // and the refused keys are not passed on.
  if (auto stored = co_await engine->db_agent().of(login()).chatroom_add_kvs(std::move(rows));
      !stored) {
    callback({stored.error(), {}});
    co_return;
  }
  callback(finish(kSetTarget, status, chatroom_kv_failures(*answer)));
}

ChatroomDeleteKvRequest::ChatroomDeleteKvRequest(std::string room_id,
                                                 std::vector<ChatroomKvInfo> entries,
                                                 std::span<const std::int64_t> versions,
                                                 bool flag_bit_2, Callback callback)
    : ChatroomKvChangeRequest(std::move(room_id), std::move(entries), std::move(callback)) {
  body_ = encoded(make_delete_chatroom_kv_body(entries_, versions, flag_bit_2));
}

asio::awaitable<void> ChatroomDeleteKvRequest::deal_with_response(
    std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t,
    std::vector<std::uint8_t>, std::optional<std::vector<std::uint8_t>> body) {
  auto callback = std::move(callback_);
  auto answer = read_kv_answer(ChatroomKvOp::Delete, status, body);
  if (!answer) {
    callback({record_error(kDeleteTarget, answer.error()), {}});
    co_return;
  }
  // For example, with keys a and b requested and an error status that names only a, `failed` holds
  // a, the row of b is removed, and the caller gets the error together with a.
  auto failed = chatroom_kv_failures(*answer);
  // An answer that names the keys it refused deleted the others, whatever
  // its status; a refusal without such a list (of the whole delete) leaves
  // every entry on the server, and so here.
  const bool deleted = status == EngineError::Success || !failed.empty();
  if (deleted) {
    // The engine is needed only to remove rows, so a refusal that deleted nothing is still
    // reported with its own status after the engine has gone.
    if (!engine) {
      callback({EngineError::ConnectionClosed, {}});
      co_return;
    }
    Kvs rows;
    for (auto& key : chatroom_kv_deleted(*answer, entries_)) {
      // Only the room and the key are filled in; the other fields keep their defaults.
      rows.push_back(TableChatroomKv{.target_id = room_id_, .key = std::move(key)});
    }
    if (auto removed =
            co_await engine->db_agent().of(login()).chatroom_delete_kvs(std::move(rows));
        !removed) {
      callback({removed.error(), {}});
      co_return;
    }
  }
  callback(finish(kDeleteTarget, status, std::move(failed)));
}

ChatroomGetKvRequest::ChatroomGetKvRequest(Callback callback)
    : body_(encoded(make_get_chatroom_kv_body(0))), callback_(std::move(callback)) {}

asio::awaitable<void> ChatroomGetKvRequest::deal_with_response(
    std::shared_ptr<EngineContext>, EngineError status, std::int64_t, std::vector<std::uint8_t>,
    std::optional<std::vector<std::uint8_t>> body) {
  auto callback = std::move(callback_);
  // Unlike a set or delete, a failed read never looks at its body: there are no refused keys to
  // collect.
  if (status != EngineError::Success) {
    callback(std::unexpected(record_error(kGetTarget, status)));
    co_return;
  }
  // Stays empty both for a missing body and for one that does not decode, so the two end in the
  // same error below.
  std::optional<pb::PbChatroomGetKvResponse> answer;
  if (body) {
    if (auto decoded =
            pb_decode<pb::PbChatroomGetKvResponse>(std::span<const std::uint8_t>(*body))) {
      answer = std::move(*decoded);
    }
  }
  if (!answer) {
    callback(std::unexpected(record_error(kGetTarget, EngineError::JsonParserFailed)));
    co_return;
  }
  callback(chatroom_kv_entries(*answer));
}

}  // namespace vlim
