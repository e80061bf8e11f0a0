#pragma once
// The engine's one in-memory message. Receivers build it from wire records,
// storage converts it to and from rows, request builders send it, command
// handlers change it in place. A plain value: copies are deep.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/vmsp/message/message_content.h"
#include "engine/src/vmsp/message/message_content_info.h"
#include "engine/src/vmsp/message/message_def.h"
#include "engine/src/vmsp/message/message_push_config.h"
#include "engine/src/vmsp/message/utils.h"

namespace vlim {

class RecallNotificationMessage;
class EngineContext;
class UserLogin;
struct TableMessage;

namespace pb {
class PbMessage;
}

// Expansion timestamps count milliseconds from 2020-07-31T16:00:00Z.
inline constexpr std::int64_t kExpansionEpochMs = 1596211200000;

// Milliseconds since the Unix epoch; injectable so tests can fix the time.
using WallClockMs = std::function<std::int64_t()>;
[[nodiscard]] std::int64_t system_wall_clock_ms();

struct MessageBox {
  ConversationType conv_type = ConversationType::not_supported_yet(0);
  std::string target_id;
  std::string channel_id;
  std::int64_t message_id = 0;  // local row id; 0 while not stored
  MessageDirection direction = MessageDirection::Send;
  std::string sender_id;
  ReceivedStatus received_status;
  SentStatus sent_status = SentStatus::SENT;
  std::int64_t received_time = 0;
  std::int64_t sent_time = 0;
  std::int64_t read_time = 0;  // 0 while unread
  // When not empty, stored in place of the content's object name.
  std::string object_name;
  // A generic content named "default" (flag None, made from the empty text)
  // until one is given.
  MessageContent content = default_content();
  std::string message_uid;
  std::int64_t message_cuid = 0;  // 0 until assigned
  std::string extra;
  std::optional<ReadReceiptInfo> read_receipt_info;
  std::optional<ReadReceiptInfoV2> read_receipt_info_v2;
  bool is_notification_disabled = false;
  std::optional<PushConfig> push_config;
  bool is_offline = false;
  bool is_ext_supported = false;
  TextMap ext_content;  // the message expansion
  bool is_mark_unread_count = false;
  std::string sender_platform;
  std::int32_t mention_count = 0;
  std::optional<MentionedType> mention_type;

  // A message of the given conversation with `content`; every other field at
  // its default.
  [[nodiscard]] static MessageBox new_(ConversationType conv_type, std::string target_id,
                                       std::string channel_id, MessageContent content);
  [[nodiscard]] static MessageContent default_content();

  // The message a stored row of the user database holds, its content read
  // through the engine's supported types. Never fails: what cannot be read
  // comes back as stored. Defined with the user database.
  [[nodiscard]] static MessageBox from_db(const EngineContext& engine, const TableMessage& row);

  // The message a wire record carries (received, pulled or answered),
  // received at `receive_time` (ms). A history message is read, keeps an
  // empty target id in one-to-one conversations and never counts as unread
  // or mentioning. The user's own message (odd direction) names the user of
  // `login` as its sender, the one it came in (for none, the open
  // database's). Never fails; `message` and `login` must outlive the await.
  [[nodiscard]] static boost::asio::awaitable<MessageBox> from_pb(
      std::shared_ptr<EngineContext> engine, const pb::PbMessage& message,
      std::int64_t receive_time, bool history, const UserLogin* login = nullptr);
  // The same, read into `out` (a default message), for a caller that keeps
  // the message where it is built: a page has a hundred of them, and moving
  // one is not cheap. `message` and `out` must outlive the await.
  [[nodiscard]] static boost::asio::awaitable<void> read_pb(std::shared_ptr<EngineContext> engine,
                                                            const pb::PbMessage& message,
                                                            std::int64_t receive_time, bool history,
                                                            MessageBox& out,
                                                            const UserLogin* login = nullptr);
  // What read_pb does without waiting for anything, for a caller that reads
  // many messages away from the runtime: the user's own message names
  // `own_user_id` as its sender (the wire's sender when none is given), and
  // the host is not asked for searchable words. True when it should be
  // (read_host_searchable_words, on the runtime).
  [[nodiscard]] static bool read_pb_fields(const EngineContext& engine,
                                           const pb::PbMessage& message, std::int64_t receive_time,
                                           bool history,
                                           const std::optional<std::string>& own_user_id,
                                           MessageBox& out);
  // The host's searchable words for the content `message` carries, into
  // `out`'s content.
  [[nodiscard]] static boost::asio::awaitable<void> read_host_searchable_words(
      std::shared_ptr<EngineContext> engine, const pb::PbMessage& message, MessageBox& out);

  void set_object_name(std::string name) { object_name = std::move(name); }
  // The object name the message is stored, sent and logged under: its own
  // when not empty, else its content's.
  [[nodiscard]] const std::string& effective_object_name() const noexcept {
    return object_name.empty() ? content.msg_type().object_name : object_name;
  }
  // Inserts every pair; a key already present takes the new value.
  void add_ext_content_map(const TextMap& map);
  // Removes the listed keys; absent keys are ignored.
  void remove_ext_content(const std::vector<std::string>& keys);

  // The expansion as JSON text: {"key":{"ts":…,"v":"value"},…}, keys
  // ascending; "ts" is 0 while the message is SENDING or FAILED, else the
  // clock (read once per entry) minus kExpansionEpochMs. The empty text for
  // an empty map. JsonParserFailed when a key or value is not valid UTF-8:
  // an empty text would later be stored over the expansion and erase it.
  [[nodiscard]] Result<std::string> get_ext_content_json(
      const WallClockMs& clock = system_wall_clock_ms) const;

  // Replaces the content by the recall notice ("VL:RcNtf", flag Save, no raw
  // text). Nothing else changes, the message's own object name included.
  void change_recall_message(RecallNotificationMessage notice);

  [[nodiscard]] std::string debug() const;
};

// The expansion map of an expansion JSON text; never fails. Unreadable text,
// a top level that is not an object, and members without a usable "v" give
// nothing; a "v" that is not a string gives its compact JSON text.
[[nodiscard]] TextMap ext_content_from_json(std::string_view text);

}  // namespace vlim
