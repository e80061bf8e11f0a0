#pragma once
// Removes conversations on the server ("delRelationBatch") and, once the
// server accepted, from the local database. Nothing changes locally before
// the server's answer.

#include <memory>
#include <vector>

#include "engine/src/engine_def/conversation.h"
#include "engine/src/platform/unique_function.h"
#include "engine/src/vmsp/request/request.h"

namespace vlim {

class ConversationBatchDeleteRequest final : public Request {
 public:
  using Callback = UniqueFunction<void(Result<std::uint64_t>)>;

  ConversationBatchDeleteRequest(std::vector<ConversationIdentifier> ids, Callback callback);

  [[nodiscard]] std::string_view get_method() const override { return "delRelationBatch"; }
  [[nodiscard]] std::uint8_t get_qos() const override { return 1; }
  [[nodiscard]] std::vector<std::uint8_t> get_pb_data() const override { return body_; }

  // A refusal, a time-out or a lost link gives its status; a success (its
  // body is not read) gives the result of the local removal: the number of
  // conversation records it deleted.
  boost::asio::awaitable<void> deal_with_response(
      std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t time,
      std::vector<std::uint8_t> data, std::optional<std::vector<std::uint8_t>> body) override;

 private:
  std::vector<ConversationIdentifier> ids_;
  std::vector<std::uint8_t> body_;
  Callback callback_;
};

}  // namespace vlim
