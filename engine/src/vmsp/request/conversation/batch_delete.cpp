/*
 * Encodes the conversations at construction and also keeps their ids, because the answer handler
 * needs them again for the local removal.
 */
#include "engine/src/vmsp/request/conversation/batch_delete.h"

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/user_login.h"
#include "engine/src/vmsp/protobuf/pb_codec.h"
#include "engine/src/vmsp/request/answer_body.h"
#include "engine/src/vmsp/request/conversation/conversation_refs.h"

namespace vlim {

ConversationBatchDeleteRequest::ConversationBatchDeleteRequest(
    std::vector<ConversationIdentifier> ids, Callback callback)
    // Every required field is set: the encoding cannot fail.
    : body_(pb_encode(make_batch_delete_conversations_body(conversation_refs(ids)))
                .value_or(PbBytes{})),
      callback_(std::move(callback)) {
  // Moved here, not in the initializer list: ids_ is declared before body_, so it would be
  // initialized first and leave ids empty for the encoding.
  ids_ = std::move(ids);
}

boost::asio::awaitable<void> ConversationBatchDeleteRequest::deal_with_response(
    std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t,
    std::vector<std::uint8_t>, std::optional<std::vector<std::uint8_t>>) {
  auto callback = std::move(callback_);
  if (const auto error = answer_error(status, engine)) {
    callback(std::unexpected(*error));
    co_return;
  }
  // The removal's result, count or error, reaches the callback unchanged.
  callback(co_await engine->db_agent().of(login()).remove_conversations(ids_));
}

}  // namespace vlim
