/*
 * Sends a prepared clean request under the topic of its conversation type and passes the answer's
 * status to the callback. Body and topic are both fixed at construction, so what is sent cannot
 * change between building the request and encoding it.
 */
#include "engine/src/vmsp/request/message/clean_history_message.h"

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/vmsp/protobuf/pb_codec.h"

namespace vlim {

// The topic is kept as the request's own string because `get_method` returns a view of it: that
// view is valid only while the request lives.
CleanHistoryMessageRequest::CleanHistoryMessageRequest(ConversationType conv_type,
                                                       pb::PbCleanHistoryMessageRequest body,
                                                       Callback callback)
    : body_(std::make_unique<pb::PbCleanHistoryMessageRequest>(std::move(body))),
      topic_(conv_type.get_clean_method()),
      callback_(std::move(callback)) {}

CleanHistoryMessageRequest::~CleanHistoryMessageRequest() = default;

std::vector<std::uint8_t> CleanHistoryMessageRequest::get_pb_data() const {
  // The builder sets both required fields: encoding cannot fail.
  return pb_encode(*body_).value_or(PbBytes{});
}

boost::asio::awaitable<void> CleanHistoryMessageRequest::deal_with_response(
    std::shared_ptr<EngineContext>, EngineError status, std::int64_t, std::vector<std::uint8_t>,
    std::optional<std::vector<std::uint8_t>>) {
  // Taken out before either branch, so whichever way the status goes the callback runs from the
  // local, once.
  auto callback = std::move(callback_);
  if (status != EngineError::Success) {
    callback(std::unexpected(status));
  } else {
    callback(Result<void>{});
  }
  co_return;
}

}  // namespace vlim
