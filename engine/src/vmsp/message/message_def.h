#pragma once
// The small value types every message carries: conversation type (with the
// VMSP topics that follow from it), sending and receiving states, direction,
// the message type of a content with its flag, the two read-receipt states
// with their stored JSON text, and the enumerations of a blocked-message
// notice.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vlim {

// Whether messages of a content kind are stored and counted; Status messages
// are sent on the "S" topics.
enum class MessageFlag : std::uint8_t { None = 0, Save = 1, Count = 3, Status = 16 };
[[nodiscard]] std::string_view to_string(MessageFlag flag) noexcept;

class ConversationType {
 public:
  enum class Kind : std::int32_t {
    NotSupportedYet = 0,  // carries the number as received
    Private = 1,
    Discussion = 2,
    Group = 3,
    Chatroom = 4,
    CustomerService = 5,
    System = 6,
    AppPublicService = 7,
    PublicService = 8,
    PushService = 9,
    UltraGroup = 10,
    Encrypted = 11,
    RtcRoom = 12,
  };
  using enum Kind;

  // A named value; for NotSupportedYet use not_supported_yet(n).
  constexpr ConversationType(Kind kind) noexcept  // NOLINT(google-explicit-constructor)
      : kind_(kind), number_(static_cast<std::int32_t>(kind)) {}
  [[nodiscard]] static constexpr ConversationType not_supported_yet(std::int32_t n) noexcept {
    ConversationType t(NotSupportedYet);
    t.number_ = n;
    return t;
  }

  // 1 to 12 give the named value; any other number gives NotSupportedYet
  // holding it, with an error record in the developer log.
  [[nodiscard]] static ConversationType from_i32(std::int32_t n);

  // The type for the leading text of a received publish topic (the topic up
  // to its first "Msg"); unknown prefixes give NotSupportedYet(0).
  [[nodiscard]] static ConversationType decode_post_method(std::string_view prefix) noexcept;

  [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
  // The number stored and sent for this type (the carried one for
  // NotSupportedYet).
  [[nodiscard]] constexpr std::int32_t to_i32() const noexcept { return number_; }

  // "Private", …, or "NotSupportedYet(n)"; also the debug form.
  [[nodiscard]] std::string to_string() const;
  // "Private", …, or {"NotSupportedYet":n}.
  [[nodiscard]] nlohmann::json to_json() const;

  [[nodiscard]] std::string get_send_method(MessageFlag flag) const;
  [[nodiscard]] std::string get_query_method() const;
  // Empty for the types that have no history clean-up.
  [[nodiscard]] std::string get_clean_method() const;
  [[nodiscard]] bool is_support_directional_message() const noexcept;

  constexpr bool operator==(const ConversationType&) const = default;
  constexpr bool operator==(Kind kind) const noexcept { return kind_ == kind; }

 private:
  Kind kind_;
  std::int32_t number_;
};

enum class SentStatus : std::uint8_t {
  SENDING = 10,
  FAILED = 20,
  SENT = 30,
  RECEIVED = 40,
  READ = 50,
  DESTROYED = 60,
  CANCELED = 70,
};

// Numbers outside the table give SENT, with an error record.
[[nodiscard]] SentStatus sent_status_from_i16(std::int16_t n);
[[nodiscard]] std::string_view to_string(SentStatus status) noexcept;

struct ReceivedStatus {
  bool is_read = false;
  bool is_listened = false;
  bool is_download = false;
  bool is_retrieved = false;
  bool is_multiple_received = false;

  // Stored form: bit 0 is_read … bit 4 is_multiple_received.
  [[nodiscard]] static ReceivedStatus from_bits(std::uint16_t bits) noexcept;
  [[nodiscard]] std::uint16_t to_bits() const noexcept;
  [[nodiscard]] std::string debug() const;
  bool operator==(const ReceivedStatus&) const = default;
};

enum class MessageDirection : std::uint8_t { Send = 1, Receive = 2 };
[[nodiscard]] std::string_view to_string(MessageDirection direction) noexcept;

struct MessageType {
  std::string object_name;
  MessageFlag flag = MessageFlag::None;
  bool is_media_msg = false;
  bool is_cmd_msg = false;
  bool is_delete_msg = false;

  [[nodiscard]] nlohmann::json to_json() const;
  [[nodiscard]] std::string debug() const;
  bool operator==(const MessageType&) const = default;
};

// Users who answered a read receipt, each with a number.
using RespondUserMap = std::unordered_map<std::string, std::uint64_t>;

// Read-receipt state under receipt version 1, stored as JSON in the row.
struct ReadReceiptInfo {
  bool is_read_receipt_message = false;
  bool has_respond = false;
  RespondUserMap respond_user_map;

  // Absent for an absent or unreadable text; nothing is logged.
  [[nodiscard]] static std::optional<ReadReceiptInfo> from_option_string(
      std::optional<std::string_view> text);
  [[nodiscard]] std::string to_json_string() const;
  bool operator==(const ReadReceiptInfo&) const = default;
};

// Read-receipt state under receipt version 2 (group receipts).
struct ReadReceiptInfoV2 {
  bool has_respond = false;
  RespondUserMap respond_user_map;
  std::uint32_t read_count = 0;
  std::uint32_t total_count = 0;

  [[nodiscard]] static std::optional<ReadReceiptInfoV2> from_option_string(
      std::optional<std::string_view> text);
  [[nodiscard]] std::string to_json_string() const;
  bool operator==(const ReadReceiptInfoV2&) const = default;
};

enum class MessageBlockType : std::uint16_t {
  None = 0,
  BlockGlobal = 1,
  BlockCustom = 2,
  BlockThirdParty = 3,
};
[[nodiscard]] std::string_view to_string(MessageBlockType type) noexcept;

enum class MessageBlockSourceType : std::uint16_t { Default = 0, Extension = 1, Modification = 2 };
[[nodiscard]] std::string_view to_string(MessageBlockSourceType type) noexcept;

}  // namespace vlim
