#pragma once
// The remote history pull: one page of a conversation's older messages from
// the server. The messages that belong in the database are stored (those
// already stored by server uid are not stored again), and the whole page
// goes to the caller sorted by sent time in the order asked for.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/src/platform/unique_function.h"
#include "engine/src/vmsp/message/message_def.h"
#include "engine/src/vmsp/request/request.h"

namespace vlim {

namespace pb {
class PbPullHistoryMessageRequest;
}

struct MessageBox;

class PullHistoryMessageRequest final : public Request {
 public:
  using Callback = UniqueFunction<void(Result<std::vector<MessageBox>>)>;

  // `order` 1 asks for ascending sent times, anything else for descending;
  // with `exclude_local` the stored copies of messages already stored are
  // part of the page too.
  PullHistoryMessageRequest(ConversationType conv_type, pb::PbPullHistoryMessageRequest body,
                            bool exclude_local, Callback callback);
  ~PullHistoryMessageRequest() override;

  [[nodiscard]] std::string_view get_method() const override { return topic_; }
  [[nodiscard]] std::uint8_t get_qos() const override { return 1; }
  [[nodiscard]] std::vector<std::uint8_t> get_pb_data() const override;

  // A refusal, a time-out or a lost link gives its status; a successful
  // answer without a body that decodes gives NetDataParserFailed and stores
  // nothing; a failed store gives its error.
  boost::asio::awaitable<void> deal_with_response(
      std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t time,
      std::vector<std::uint8_t> data, std::optional<std::vector<std::uint8_t>> body) override;

 private:
  ConversationType conv_type_;
  std::unique_ptr<pb::PbPullHistoryMessageRequest> body_;
  std::string topic_;
  bool exclude_local_;
  Callback callback_;
};

}  // namespace vlim
