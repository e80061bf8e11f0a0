#pragma once
// Read receipts: "VL:ReadNtf" (private conversations), "VL:RRReqMsg" and
// "VL:RRRspMsg" (group receipts, first generation) and "VL:RRMsg" (the read
// count of a group message, second generation).

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "engine/src/vmsp/message/content/content_json.h"
#include "engine/src/vmsp/message/message_def.h"

namespace vlim {

// Which of its two values identifies the last message read.
enum class ReadReceiptMessageType : std::uint8_t { Time = 1, Uid = 2 };

// Has no base part: a base part handed to it is dropped.
class ReadReceiptMessage final : public ContentWithoutBase<ReadReceiptMessage> {
 public:
  std::optional<std::int64_t> last_message_send_time;
  std::optional<std::string> last_message_uid;
  ReadReceiptMessageType last_message_type = ReadReceiptMessageType::Time;

  [[nodiscard]] auto tie() const {
    return std::tie(last_message_send_time, last_message_uid, last_message_type);
  }

  [[nodiscard]] static MessageType get_msg_type();
  // An object, or an array of up to three values in field order.
  [[nodiscard]] static content_json::JsonResult<ReadReceiptMessage> from_json(
      std::string_view text);
  [[nodiscard]] Result<std::string> encode() const override;
  [[nodiscard]] std::string debug() const override;
  // Wrapped for sending: its message type, no raw text.
  [[nodiscard]] MessageContent into_message_content() && {
    return vlim::into_message_content(std::move(*this), get_msg_type());
  }
};

class ReadReceiptRequestV1Message final : public ContentWithBase<ReadReceiptRequestV1Message> {
 public:
  std::string message_uid;

  [[nodiscard]] auto tie() const { return std::tie(base_info, message_uid); }

  [[nodiscard]] static ReadReceiptRequestV1Message new_(std::string message_uid) {
    ReadReceiptRequestV1Message m;
    m.message_uid = std::move(message_uid);
    return m;
  }
  [[nodiscard]] static MessageType get_msg_type();
  [[nodiscard]] static content_json::JsonResult<ReadReceiptRequestV1Message> from_json(
      std::string_view text);
  [[nodiscard]] Result<std::string> encode() const override;
  [[nodiscard]] std::string debug() const override;
  // Wrapped for sending: its message type, no raw text.
  [[nodiscard]] MessageContent into_message_content() && {
    return vlim::into_message_content(std::move(*this), get_msg_type());
  }
};

// One message to answer: its sender and its server uid.
struct SendReadReceiptResponseMessageData {
  std::string user_id;
  std::string message_uid;
  bool operator==(const SendReadReceiptResponseMessageData&) const = default;
};

class ReadReceiptResponseV1Message final : public ContentWithBase<ReadReceiptResponseV1Message> {
 public:
  // Sender of the answered messages → uids of that sender's answered messages.
  std::map<std::string, std::set<std::string>> receipt_map;

  [[nodiscard]] auto tie() const { return std::tie(base_info, receipt_map); }

  // A response without base part answering every pair, in list order.
  [[nodiscard]] static ReadReceiptResponseV1Message from_pairs(
      std::vector<SendReadReceiptResponseMessageData> pairs);
  [[nodiscard]] static MessageType get_msg_type();

  void add_receipt(const std::string& user_id, const std::string& message_uid);
  [[nodiscard]] std::vector<std::string> get_user_ids() const;
  // A copy of the user's set, or none when the user is not in the map.
  [[nodiscard]] std::optional<std::set<std::string>> get_message_set_by_user_id(
      const std::string& user_id) const;

  [[nodiscard]] static content_json::JsonResult<ReadReceiptResponseV1Message> from_json(
      std::string_view text);
  [[nodiscard]] Result<std::string> encode() const override;
  [[nodiscard]] std::string debug() const override;
  // Wrapped for sending: its message type, no raw text.
  [[nodiscard]] MessageContent into_message_content() && {
    return vlim::into_message_content(std::move(*this), get_msg_type());
  }
};

class GroupReadReceiptV2Message final : public ContentWithBase<GroupReadReceiptV2Message> {
 public:
  std::string msg_uid;
  std::uint32_t read_count = 0;
  std::uint32_t total_count = 0;

  [[nodiscard]] auto tie() const { return std::tie(base_info, msg_uid, read_count, total_count); }

  [[nodiscard]] static MessageType get_msg_type();
  [[nodiscard]] static content_json::JsonResult<GroupReadReceiptV2Message> from_json(
      std::string_view text);
  [[nodiscard]] Result<std::string> encode() const override;
  [[nodiscard]] std::string debug() const override;
};

}  // namespace vlim
