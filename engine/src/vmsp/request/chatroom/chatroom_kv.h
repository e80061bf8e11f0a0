#pragma once
// The host's operations on a chat room's key/value entries: set ("setKVS"),
// delete ("delKVS") and read ("pullKV"), each a query to the room id. What
// the server accepted of a set or a delete is applied to the room's stored
// entries before the caller hears; a read stores nothing. The room's
// synchronised version is left to the synchronisation.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/src/engine_def/kv_info.h"
#include "engine/src/platform/unique_function.h"
#include "engine/src/vmsp/request/request.h"

namespace vlim {

// Set and delete complete with the status (Success, or the error) and, with
// an error, the keys the server refused (empty unless it named some).
using ChatroomKvCallback = UniqueFunction<void(ChatroomKvOutcome)>;

// What a set and a delete share: the room, the entries as passed (kept for
// the answer), the body and the callback.
class ChatroomKvChangeRequest : public Request {
 public:
  using Callback = ChatroomKvCallback;

  [[nodiscard]] std::uint8_t get_qos() const override { return 1; }
  [[nodiscard]] std::vector<std::uint8_t> get_pb_data() const override { return body_; }

 protected:
  ChatroomKvChangeRequest(std::string room_id, std::vector<ChatroomKvInfo> entries,
                          Callback callback)
      : room_id_(std::move(room_id)),
        entries_(std::move(entries)),
        callback_(std::move(callback)) {}

  std::string room_id_;
  std::vector<ChatroomKvInfo> entries_;
  std::vector<std::uint8_t> body_;
  Callback callback_;
};

class ChatroomSetKvRequest final : public ChatroomKvChangeRequest {
 public:
  // `versions` holds the stored version of each entry, in entry order; every
  // entry goes out with the same flag, made of the two options.
  ChatroomSetKvRequest(std::string room_id, std::vector<ChatroomKvInfo> entries,
                       std::span<const std::int64_t> versions, bool flag_bit_1, bool flag_bit_2,
                       Callback callback);

  [[nodiscard]] std::string_view get_method() const override { return "setKVS"; }

  // The accepted entries are stored with the versions the server gave them
  // and the login's user as their operator, also when others were refused;
  // then the status is reported with the refused keys. A failed store is
  // reported in place of the status. A missing body gives the answer's
  // status, or NotSupportedYet for a success; an unreadable one
  // NetDataParserFailed.
  boost::asio::awaitable<void> deal_with_response(
      std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t time,
      std::vector<std::uint8_t> data, std::optional<std::vector<std::uint8_t>> body) override;
};

class ChatroomDeleteKvRequest final : public ChatroomKvChangeRequest {
 public:
  // Each entry's flag is its own first option and the call's second one.
  ChatroomDeleteKvRequest(std::string room_id, std::vector<ChatroomKvInfo> entries,
                          std::span<const std::int64_t> versions, bool flag_bit_2,
                          Callback callback);

  [[nodiscard]] std::string_view get_method() const override { return "delKVS"; }

  // The stored entries are removed only when the server deleted them: on
  // Success every requested key it did not refuse; with any other status
  // the requested keys the answer does not name among the refused ones,
  // when it names some. A refusal naming no key removes nothing, since the
  // server may still hold every entry. A
  // missing body gives the answer's status, or NetDataParserFailed for a
  // success, as does an unreadable one.
  boost::asio::awaitable<void> deal_with_response(
      std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t time,
      std::vector<std::uint8_t> data, std::optional<std::vector<std::uint8_t>> body) override;
};

class ChatroomGetKvRequest final : public Request {
 public:
  using Callback = UniqueFunction<void(Result<std::vector<ChatroomKvInfo>>)>;

  explicit ChatroomGetKvRequest(Callback callback);

  [[nodiscard]] std::string_view get_method() const override { return "pullKV"; }
  [[nodiscard]] std::uint8_t get_qos() const override { return 1; }
  [[nodiscard]] std::vector<std::uint8_t> get_pb_data() const override { return body_; }

  // Every entry of the answer, in answer order, both flags false. A
  // refusal, a time-out or a lost link gives its status; a success without
  // a body that decodes JsonParserFailed.
  boost::asio::awaitable<void> deal_with_response(
      std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t time,
      std::vector<std::uint8_t> data, std::optional<std::vector<std::uint8_t>> body) override;

 private:
  std::vector<std::uint8_t> body_;
  Callback callback_;
};

}  // namespace vlim
