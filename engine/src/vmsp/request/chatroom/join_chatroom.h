#pragma once
// Entering a chat room ("joinChrm", or "joinChrmR" for a room that must
// already exist, to the room id). Its answer records the room's pull count,
// existence flag, session id and pull time, wipes the room's stored data when
// the server reports a new session, starts the room's first message pull,
// moves the room to Joined or JoinFailed, starts the key/value
// synchronisation of a room now Joined, reports to the caller, and then
// sends the next request queued for the room meanwhile.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/engine_def/chatroom_status.h"
#include "engine/src/platform/unique_function.h"
#include "engine/src/vmsp/request/chatroom/room_request.h"

namespace vlim {

class JoinChatroomRequest final : public ChatroomRoomRequest {
 public:
  // May be empty: the rejoin after a reconnect waits for nobody.
  using Callback = UniqueFunction<void(Result<ChatroomJoinedInfo>)>;

  // `is_rejoin`: the first pull starts no earlier than the room's newest
  // stored message. `is_exist`: the room must exist on the server.
  JoinChatroomRequest(std::string room_id, std::uint64_t msg_pull_count, bool is_rejoin,
                      bool is_exist, Callback callback);

  [[nodiscard]] std::string_view get_method() const override;
  [[nodiscard]] std::uint8_t get_qos() const override { return 1; }
  [[nodiscard]] std::vector<std::uint8_t> get_pb_data() const override;

  boost::asio::awaitable<void> deal_with_response(
      std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t time,
      std::vector<std::uint8_t> data, std::optional<std::vector<std::uint8_t>> body) override;

  [[nodiscard]] const std::string& room_id() const noexcept { return room_id_; }

 private:
  // What the server answered (the joined information or the failure), and
  // whether the room's stay the join was sent in went before the answer,
  // which then changed nothing of the room.
  struct Applied {
    Result<ChatroomJoinedInfo> result;
    bool stay_gone = false;
  };
  // The answer's effects on the room.
  boost::asio::awaitable<Applied> apply_answer(
      const std::shared_ptr<EngineContext>& engine, EngineError status,
      const std::optional<std::vector<std::uint8_t>>& body);

  std::string room_id_;
  std::uint64_t msg_pull_count_;
  bool is_rejoin_;
  bool is_exist_;
  Callback callback_;
};

// The end of every join answer: the room's status (a room the server says
// is gone, or that kicked the user, loses its entry), the key/value
// synchronisation of a room it made Joined, the caller's callback with
// `result`, then, unless the query could not be written, the replay of the
// room's queue in a task of its own. When the room's stay `stay` went before
// the answer (`stay_gone`, or found by the status change) only the callback
// runs. The synchronisation is that of `login`, the join's.
boost::asio::awaitable<void> join_chatroom_result_handler(
    JoinChatroomRequest::Callback callback, Result<ChatroomJoinedInfo> result,
    std::shared_ptr<EngineContext> engine, std::shared_ptr<UserLogin> login, std::string room_id,
    std::optional<std::uint64_t> stay, bool stay_gone);

}  // namespace vlim
