#pragma once
// Asks the server to delete chosen messages of one conversation ("delMsg",
// "delUgMsg" for an ultra group) and, when asked to, deletes the local
// copies once the server has accepted. Without a callback (a burn after
// reading) the outcome is reported to nobody.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/src/platform/unique_function.h"
#include "engine/src/vmsp/message/message_def.h"
#include "engine/src/vmsp/request/request.h"

namespace vlim {

namespace pb {
class PbDeleteMessageRequest;
}

struct MessageBox;

class DeleteRemoteMessageRequest final : public Request {
 public:
  using Callback = UniqueFunction<void(Result<void>)>;

  // Each message is named by its server uid (empty for one never sent), its
  // sent time and whether it was received. `callback` may be empty.
  DeleteRemoteMessageRequest(ConversationType conv_type, std::string target_id,
                             std::string channel_id, std::vector<MessageBox> messages,
                             bool delete_local, Callback callback);
  ~DeleteRemoteMessageRequest() override;

  [[nodiscard]] std::string_view get_method() const override;
  [[nodiscard]] std::uint8_t get_qos() const override { return 1; }
  [[nodiscard]] std::vector<std::uint8_t> get_pb_data() const override;

  // A refusal, a time-out or a lost link gives its status and deletes
  // nothing; an accepted delete gives success, or with `delete_local` the
  // result of the local delete.
  boost::asio::awaitable<void> deal_with_response(
      std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t time,
      std::vector<std::uint8_t> data, std::optional<std::vector<std::uint8_t>> body) override;

 private:
  ConversationType conv_type_;
  std::string target_id_;
  std::string channel_id_;
  std::vector<MessageBox> messages_;
  bool delete_local_;
  std::unique_ptr<pb::PbDeleteMessageRequest> body_;
  Callback callback_;
};

}  // namespace vlim
