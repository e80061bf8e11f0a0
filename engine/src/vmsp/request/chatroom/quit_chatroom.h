#pragma once
// Leaving a chat room ("exitChrm" to the room id) and reading a page of its
// members ("queryChrmI"). The quit's answer moves the room to Left, clearing
// its session id, or to LeaveFailed, ends the room's delays and deletes its
// stored data, reports to the caller, and then sends the next request queued
// for the room meanwhile; the member page changes no local state.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/engine_def/chatroom_info.h"
#include "engine/src/platform/unique_function.h"
#include "engine/src/vmsp/request/chatroom/room_request.h"
#include "engine/src/vmsp/request/request.h"

namespace vlim {

class QuitChatroomRequest final : public ChatroomRoomRequest {
 public:
  using Callback = UniqueFunction<void(Result<void>)>;

  QuitChatroomRequest(std::string room_id, Callback callback);

  [[nodiscard]] std::string_view get_method() const override { return "exitChrm"; }
  [[nodiscard]] std::uint8_t get_qos() const override { return 1; }
  [[nodiscard]] std::vector<std::uint8_t> get_pb_data() const override;

  // Any answer body is ignored. The callback runs after the room's status
  // and its clean-up, with the server's outcome also when the room's stay
  // went meanwhile (which then keeps the stay begun since untouched);
  // RequestCanceled only for a quit that was never sent.
  boost::asio::awaitable<void> deal_with_response(
      std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t time,
      std::vector<std::uint8_t> data, std::optional<std::vector<std::uint8_t>> body) override;

  [[nodiscard]] const std::string& room_id() const noexcept { return room_id_; }

 private:
  std::string room_id_;
  Callback callback_;
};

class GetChatroomInfoRequest final : public Request {
 public:
  using Callback = UniqueFunction<void(Result<ChatroomInfo>)>;

  // `count` members, oldest first when `ascending`.
  GetChatroomInfoRequest(std::string room_id, std::int32_t count, bool ascending,
                         Callback callback);

  [[nodiscard]] std::string_view get_method() const override { return "queryChrmI"; }
  [[nodiscard]] std::uint8_t get_qos() const override { return 1; }
  [[nodiscard]] std::vector<std::uint8_t> get_pb_data() const override { return body_; }

  // A success without a body that decodes gives NetDataParserFailed.
  boost::asio::awaitable<void> deal_with_response(
      std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t time,
      std::vector<std::uint8_t> data, std::optional<std::vector<std::uint8_t>> body) override;

 private:
  std::string room_id_;
  bool ascending_;
  std::vector<std::uint8_t> body_;
  Callback callback_;
};

}  // namespace vlim
