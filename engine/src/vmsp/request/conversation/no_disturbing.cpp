/*
 * Turns each quiet-hours request into bytes for the server and its answer into one callback call.
 * Setting and removing share a helper, since they look at the status alone, while reading decodes
 * the body and converts it before it reports. In all three the callback is moved out of the
 * request before it runs, so a request object can handle one answer and no more.
 */
#include "engine/src/vmsp/request/conversation/no_disturbing.h"

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/vmsp/protobuf/conversation_bodies.h"
#include "engine/src/vmsp/request/answer_body.h"

namespace vlim {

namespace {

// The answer of setting or removing: its status alone.
void complete_quiet_hours_change(UniqueFunction<void(Result<void>)>& callback_slot,
                                 EngineError status) {
  // The local owns the callable while it runs, so the call no longer depends on the request's
  // member. There is no empty check: the slot must hold a callable.
  auto callback = std::move(callback_slot);
  if (status != EngineError::Success) {
    callback(std::unexpected(status));
  } else {
    callback(Result<void>{});
  }
}

}  // namespace

SetNoDisturbingRequest::SetNoDisturbingRequest(pb::PbSetNoDisturbingRequest body, Callback callback)
    : body_(std::make_unique<pb::PbSetNoDisturbingRequest>(std::move(body))),
      callback_(std::move(callback)) {}

// Defined here because destroying the `unique_ptr` needs the complete protobuf type, which the
// header only declares.
SetNoDisturbingRequest::~SetNoDisturbingRequest() = default;

std::vector<std::uint8_t> SetNoDisturbingRequest::get_pb_data() const {
  // The builder sets the required start time: encoding cannot fail.
  return pb_encode(*body_).value_or(PbBytes{});
}

boost::asio::awaitable<void> SetNoDisturbingRequest::deal_with_response(
    std::shared_ptr<EngineContext>, EngineError status, std::int64_t, std::vector<std::uint8_t>,
    std::optional<std::vector<std::uint8_t>>) {
  complete_quiet_hours_change(callback_, status);
  // Nothing is awaited, so this statement is what makes the function a coroutine, as its return
  // type demands.
  co_return;
}

UnSetNoDisturbingRequest::UnSetNoDisturbingRequest(Callback callback)
    : callback_(std::move(callback)) {}

std::vector<std::uint8_t> UnSetNoDisturbingRequest::get_pb_data() const {
  // Built anew on each call: a removal takes no input from its caller, so there is no body to
  // keep.
  return pb_encode(make_unset_no_disturbing_body()).value_or(PbBytes{});
}

boost::asio::awaitable<void> UnSetNoDisturbingRequest::deal_with_response(
    std::shared_ptr<EngineContext>, EngineError status, std::int64_t, std::vector<std::uint8_t>,
    std::optional<std::vector<std::uint8_t>>) {
  complete_quiet_hours_change(callback_, status);
  co_return;
}

GetNoDisturbingRequest::GetNoDisturbingRequest(Callback callback)
    : callback_(std::move(callback)) {}

std::vector<std::uint8_t> GetNoDisturbingRequest::get_pb_data() const {
  return pb_encode(make_get_no_disturbing_body()).value_or(PbBytes{});
}

boost::asio::awaitable<void> GetNoDisturbingRequest::deal_with_response(
    std::shared_ptr<EngineContext>, EngineError status, std::int64_t, std::vector<std::uint8_t>,
    std::optional<std::vector<std::uint8_t>> body) {
  // An absent has_set reads as not set, absent fields as 0 or empty.
  auto answer = read_answer<pb::PbGetNoDisturbingResponse>(status, body, PbRequired::Allow);
  auto callback = std::move(callback_);
  if (!answer) {
    callback(std::unexpected(answer.error()));
  } else {
    // The conversion makes the final result, so an answer that decoded well can still reach the
    // callback as an error.
    callback(read_quiet_hours(*answer));
  }
  co_return;
}

}  // namespace vlim
