#pragma once
// "VL:RcCmd": the command a client sends to recall one of its messages, and
// "VL:RcNtf": the notice that takes the recalled message's place.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "engine/src/vmsp/message/content/content_json.h"
#include "engine/src/vmsp/message/message_def.h"

namespace vlim {

class RecallCommandMessage final : public ContentWithBase<RecallCommandMessage> {
 public:
  ConversationType conv_type = ConversationType::not_supported_yet(0);
  std::string target_id;
  std::string channel_id;
  std::string msg_uid;
  std::int64_t sent_time = 0;
  bool is_admin = false;
  bool is_delete = false;
  bool is_disable_push = false;
  std::string extra;

  [[nodiscard]] auto tie() const {
    return std::tie(base_info, conv_type, target_id, channel_id, msg_uid, sent_time, is_admin,
                    is_delete, is_disable_push, extra);
  }

  // A command for the message with server uid `msg_uid`; channel and extra
  // empty, the three switches off.
  [[nodiscard]] static RecallCommandMessage new_(std::string msg_uid, ConversationType conv_type,
                                                 std::string target_id, std::int64_t sent_time,
                                                 std::optional<BaseInfo> base_info);
  [[nodiscard]] static MessageType get_msg_type();

  [[nodiscard]] static content_json::JsonResult<RecallCommandMessage> from_json(
      std::string_view text);
  // Keys in ascending byte order at every level; the command's own "extra"
  // replaces the base part's.
  [[nodiscard]] Result<std::string> encode() const override;
  [[nodiscard]] std::string debug() const override;
  // Wrapped for sending: its message type, no raw text.
  [[nodiscard]] MessageContent into_message_content() && {
    return vlim::into_message_content(std::move(*this), get_msg_type());
  }
};

class RecallNotificationMessage final : public ContentWithBase<RecallNotificationMessage> {
 public:
  std::string operator_id;
  std::int64_t recall_time = 0;
  std::string original_object_name;
  std::string recall_content;
  std::string original_content;  // the recalled content's JSON, as one text
  std::int64_t action_time = 0;
  bool is_admin = false;
  bool is_deleted = false;

  [[nodiscard]] auto tie() const {
    return std::tie(base_info, operator_id, recall_time, original_object_name, recall_content,
                    original_content, action_time, is_admin, is_deleted);
  }

  [[nodiscard]] static MessageType get_msg_type();

  [[nodiscard]] static content_json::JsonResult<RecallNotificationMessage> from_json(
      std::string_view text);
  [[nodiscard]] Result<std::string> encode() const override;
  // The base part alone as a JSON object ("{}" when nothing in it is set),
  // or the empty text when there is no base part.
  [[nodiscard]] Result<std::string> get_base_info_encoded() const;
  [[nodiscard]] std::string debug() const override;
};

}  // namespace vlim
