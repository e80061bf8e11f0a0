/*
 * Builds the server's delete request from whole message records and keeps those records until the
 * answer comes, because their uids also pick the local rows to delete. The server goes first: an
 * error in its answer ends the work before any row is touched. The callback, when there is one,
 * hears a single outcome that covers both steps.
 */
#include "engine/src/vmsp/request/message/delete_remote_message.h"

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/module/message/cancel_download.h"
#include "engine/src/module/message/delete_local_messages.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/user_login.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/protobuf/message_bodies.h"
#include "engine/src/vmsp/protobuf/pb_codec.h"
#include "engine/src/vmsp/request/answer_body.h"

namespace vlim {

namespace {

// Reduces each message to the three values that the server gets. The order is kept, so three
// messages give three targets, the first for the first message.
pb::PbDeleteMessageRequest delete_body(ConversationType conv_type, std::string_view target_id,
                                       std::string_view channel_id,
                                       const std::vector<MessageBox>& messages) {
  std::vector<DeleteTarget> targets;
  targets.reserve(messages.size());
  for (const auto& m : messages) {
    // Direction becomes a yes or no: `Receive` gives true, any other direction false.
    targets.push_back({.server_uid = m.message_uid,
                       .send_time = m.sent_time,
                       .received = m.direction == MessageDirection::Receive});
  }
  return make_delete_message_body(conv_type, target_id, channel_id, targets);
}

}  // namespace

// The body is built from the members, not the parameters, which have been moved from by then. This
// relies on the header declaring `body_` after the members it reads, since members are initialised
// in declaration order.
DeleteRemoteMessageRequest::DeleteRemoteMessageRequest(ConversationType conv_type,
                                                       std::string target_id,
                                                       std::string channel_id,
                                                       std::vector<MessageBox> messages,
                                                       bool delete_local, Callback callback)
    : conv_type_(conv_type),
      target_id_(std::move(target_id)),
      channel_id_(std::move(channel_id)),
      messages_(std::move(messages)),
      delete_local_(delete_local),
      body_(std::make_unique<pb::PbDeleteMessageRequest>(
          delete_body(conv_type_, target_id_, channel_id_, messages_))),
      callback_(std::move(callback)) {}

DeleteRemoteMessageRequest::~DeleteRemoteMessageRequest() = default;

std::string_view DeleteRemoteMessageRequest::get_method() const {
  return delete_message_topic(conv_type_);
}

std::vector<std::uint8_t> DeleteRemoteMessageRequest::get_pb_data() const {
  // The builder sets both required fields: encoding cannot fail.
  return pb_encode(*body_).value_or(PbBytes{});
}

boost::asio::awaitable<void> DeleteRemoteMessageRequest::deal_with_response(
    std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t,
    std::vector<std::uint8_t>, std::optional<std::vector<std::uint8_t>>) {
  // Moved out before the local delete is awaited, so the callable lives in the coroutine's own
  // frame across that wait.
  auto callback = std::move(callback_);
  Result<void> outcome;
  // The status and the engine are both checked here, ahead of the branch that uses the engine for
  // the local delete.
  if (const auto error = answer_error(status, engine)) {
    outcome = std::unexpected(*error);
  } else if (delete_local_) {
    // The agent records a failure; without a callback that is all of it.
    // The uids name the rows in any conversation; this one's counters and
    // latest message follow.
    auto rows = sqldb::MessageRows::of_conversation(sqldb::MessageRows::Kind::Uids,
                                                    conv_type_.to_i32(), target_id_, channel_id_);
    rows.uids.reserve(messages_.size());
    for (const auto& m : messages_) rows.uids.push_back(m.message_uid);
    // Runs under the login that the request belongs to. `rows` is handed over and must not be read
    // afterwards.
    auto deleted = co_await message::delete_message_rows(engine, login(), std::move(rows));
    // A failed local delete replaces the success, though the server has already accepted: an error
    // here does not mean that the server kept the messages.
    if (!deleted) outcome = std::unexpected(deleted.error());
  }
  // The one place that reports, reached by refusal, success and failed local delete alike. With
  // `delete_local` off, `outcome` still has its initial value, which is success.
  if (callback) callback(std::move(outcome));
}

}  // namespace vlim
