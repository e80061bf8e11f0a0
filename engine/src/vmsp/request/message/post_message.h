#pragma once
// The send of one message: a publish on the topic of its conversation type
// and content flag. The server's acknowledgement writes the result into the
// message (status, server time, UID), into its stored copy and into the pull
// bookkeeping, and then hands the message to the sender's continuation.
// Status messages (typing and the like) are fire-and-forget: they go out
// with QoS 0 on the "…MsgS" topics, are never stored, and always report
// success.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/send_message_option.h"
#include "engine/src/platform/unique_function.h"
#include "engine/src/vmsp/request/request.h"

namespace vlim {

namespace pb {
class PbPostMessageRequest;
}

class UserLogin;
struct MessageBox;
struct PushConfig;
struct PushConfigFields;
enum class MessageFlag : std::uint8_t;

// What a post or recall body takes of a message's push configuration: the
// platform part is PushConfig::to_string (left out when it cannot be
// written), the Android notification id only with an Android part.
[[nodiscard]] PushConfigFields push_config_fields(const PushConfig& config);

class PostMessageRequest final : public Request {
 public:
  // The sender's continuation: the outcome and the message as the answer
  // left it. Awaited by the answer handler.
  using Callback = UniqueFunction<boost::asio::awaitable<void>(EngineError, MessageBox)>;
  // Called, at most once, when the server has acknowledged the message and
  // the acknowledgement is stored or kept to be stored: from then on the
  // send has succeeded, whatever cuts it short before `callback` runs. It
  // may run on a blocking-pool thread, with the message as it will be
  // reported.
  using Settled = UniqueFunction<void(const MessageBox&)>;

  // `content` is the content's text for sending; `option` the send's
  // options, when it has any; `login` the login the send was asked in: the
  // answer writes only to that login's database and files (none: nothing
  // is written), and only while it lasts to its pull bookkeeping.
  PostMessageRequest(MessageBox message, std::string content,
                     const std::optional<SendMessageOption>& option,
                     std::shared_ptr<UserLogin> login, Callback callback,
                     Settled settled = nullptr);
  ~PostMessageRequest() override;

  [[nodiscard]] std::string_view get_method() const override { return topic_; }
  [[nodiscard]] std::uint8_t get_qos() const override;
  [[nodiscard]] std::vector<std::uint8_t> get_pb_data() const override;

  // The publish's target: the conversation's, empty for a System
  // conversation (whose target travels in the body).
  [[nodiscard]] const std::string& target_id() const noexcept { return target_id_; }
  [[nodiscard]] const pb::PbPostMessageRequest& body() const noexcept { return *body_; }

  // The server took the send, or refused it: told so, its row written in
  // its login's database while the logout leaves that open.
  [[nodiscard]] bool answered_after_its_login() const override { return true; }

  // Uses the status, the server time and the UID; there is no body.
  boost::asio::awaitable<void> deal_with_response(
      std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t time,
      std::vector<std::uint8_t> data, std::optional<std::vector<std::uint8_t>> body) override;

 private:
  std::unique_ptr<pb::PbPostMessageRequest> body_;
  std::unique_ptr<MessageBox> message_;
  MessageFlag flag_;
  std::string topic_;
  std::string target_id_;
  Callback callback_;
  Settled settled_;
};

}  // namespace vlim
