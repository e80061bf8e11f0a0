#pragma once
// Asks the server to drop a conversation's messages up to a sent time. The
// local messages are not touched.

#include <cstdint>
#include <memory>
#include <string>

#include "engine/src/platform/unique_function.h"
#include "engine/src/vmsp/message/message_def.h"
#include "engine/src/vmsp/request/request.h"

namespace vlim {

namespace pb {
class PbCleanHistoryMessageRequest;
}

class CleanHistoryMessageRequest final : public Request {
 public:
  using Callback = UniqueFunction<void(Result<void>)>;

  // The topic is the type's clean topic: empty for the types that have none,
  // and the server answers such a clean as it sees fit.
  CleanHistoryMessageRequest(ConversationType conv_type, pb::PbCleanHistoryMessageRequest body,
                             Callback callback);
  ~CleanHistoryMessageRequest() override;

  [[nodiscard]] std::string_view get_method() const override { return topic_; }
  [[nodiscard]] std::uint8_t get_qos() const override { return 1; }
  [[nodiscard]] bool answers_in_place() const override { return true; }
  [[nodiscard]] std::vector<std::uint8_t> get_pb_data() const override;

  // The answer's status, as it is; its body is not read.
  boost::asio::awaitable<void> deal_with_response(
      std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t time,
      std::vector<std::uint8_t> data, std::optional<std::vector<std::uint8_t>> body) override;

 private:
  std::unique_ptr<pb::PbCleanHistoryMessageRequest> body_;
  std::string topic_;
  Callback callback_;
};

}  // namespace vlim
