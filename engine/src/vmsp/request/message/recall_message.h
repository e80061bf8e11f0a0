#pragma once
// The recall of a message the user sent: a "recallMsg" publish carrying the
// recall command, and, once the server accepted it, the stored copy turned
// into the recall notice that takes its place. Nothing changes locally
// before the server's answer. No listener is told: the recall listener
// belongs to recalls that come from the server.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/platform/unique_function.h"
#include "engine/src/vmsp/request/request.h"

namespace vlim {

namespace pb {
class PbRecallMessageRequest;
}

class MessageContent;
class RecallNotificationMessage;
struct PushConfig;

// Everything the recall takes of the message it withdraws.
struct RecalledMessage {
  std::string channel_id;
  std::int64_t message_id = 0;  // the stored copy's local id
  std::int64_t sent_time = 0;
  std::string object_name;  // its own, else its content's
  std::string content_json;
};

class RecallMessageRequest final : public Request {
 public:
  // The notice now stored in the message's place, or the failure.
  using Callback = UniqueFunction<void(Result<RecallNotificationMessage>)>;

  // `recall` is the recall command content; `push_config` the recalled
  // message's; `user_ids` the users it was directed to.
  RecallMessageRequest(RecalledMessage recalled, MessageContent content,
                       const MessageContent& recall, const std::optional<PushConfig>& push_config,
                       std::vector<std::string> user_ids, Callback callback);
  ~RecallMessageRequest() override;

  [[nodiscard]] std::string_view get_method() const override { return "recallMsg"; }
  [[nodiscard]] std::uint8_t get_qos() const override { return 1; }
  [[nodiscard]] std::vector<std::uint8_t> get_pb_data() const override;

  [[nodiscard]] const pb::PbRecallMessageRequest& body() const noexcept { return *body_; }

  // A refusal, time-out or lost link gives its status and stores nothing.
  // On success the stored copy becomes the notice ("VL:RcNtf"); the
  // statement's failure is the callback's error (DatabaseThreadError when
  // the handler ends before the statement gave a result).
  boost::asio::awaitable<void> deal_with_response(
      std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t time,
      std::vector<std::uint8_t> data, std::optional<std::vector<std::uint8_t>> body) override;

 private:
  std::unique_ptr<pb::PbRecallMessageRequest> body_;
  RecalledMessage recalled_;
  std::unique_ptr<MessageContent> content_;
  Callback callback_;
};

}  // namespace vlim
