#pragma once
// "VL:Delivered": a delivery report of private messages. Only ever received:
// its JSON is a top-level array, and it encodes to the empty text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "engine/src/vmsp/message/content/content_json.h"
#include "engine/src/vmsp/message/message_def.h"

namespace vlim {

struct PrivateMessageDeliverInfo {
  std::string message_uid;  // "messageUId"
  std::int64_t time = 0;    // "time"
  std::string target_id;    // "targetId"
  std::string object_name;  // "objectName"
  bool operator==(const PrivateMessageDeliverInfo&) const = default;
};

// Has no base part: a base part handed to it is dropped.
class DeliveredMessage final : public ContentWithoutBase<DeliveredMessage> {
 public:
  std::vector<PrivateMessageDeliverInfo> delivered_message_vec;

  [[nodiscard]] auto tie() const { return std::tie(delivered_message_vec); }

  [[nodiscard]] static MessageType get_msg_type();
  // Its own constructor: the array reader below, boxed; JsonParserFailed
  // when the text is not such an array.
  [[nodiscard]] static Result<std::unique_ptr<MessageContentTrait>> try_new(std::string_view text);
  // A JSON array of element objects (or arrays of up to four values).
  [[nodiscard]] static content_json::JsonResult<DeliveredMessage> from_json(std::string_view text);
  [[nodiscard]] Result<std::string> encode() const override { return std::string(); }
  [[nodiscard]] std::string debug() const override;
};

}  // namespace vlim
