#pragma once
// The key/value synchronisation of one joined chat room ("pullKV" to the room
// id): the room's entries changed since a version, or its complete set. Its
// answer brings the room's stored entries and version up to the server's,
// reports what changed to the host's key/value listeners and arms the room's
// delayed synchronisation. Nobody waits for it: it reports through that
// state only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/engine_def/kv_info.h"
#include "engine/src/vmsp/request/chatroom/room_request.h"

namespace vlim {

class ChatroomSyncKvRequest final : public ChatroomRoomRequest {
 public:
  // `notify_synced`: the answer marks the room's entries synchronised, tells
  // the host's sync listener and reports every stored entry of the room (the
  // first synchronisation after a join).
  ChatroomSyncKvRequest(std::string room_id, std::int64_t version, bool notify_synced);

  [[nodiscard]] std::string_view get_method() const override { return "pullKV"; }
  [[nodiscard]] std::uint8_t get_qos() const override { return 1; }
  [[nodiscard]] std::vector<std::uint8_t> get_pb_data() const override { return body_; }

  // A refusal, a time-out, an answer for a room that is no longer joined in
  // the stay it was sent in, or one without a body that decodes changes
  // nothing and arms nothing. Answers of one engine are applied one after
  // another; the room is tested again at the write and before the report,
  // under the lock that the removal of a room's entries takes, so a room
  // left meanwhile keeps none of the answer. Entries that cannot be stored
  // keep the room's version and are reported to no listener; the delayed
  // synchronisation is armed all the same, unless the login that asked has
  // ended.
  boost::asio::awaitable<void> deal_with_response(
      std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t time,
      std::vector<std::uint8_t> data, std::optional<std::vector<std::uint8_t>> body) override;

  // Reports an applied answer: its changed and deleted entries, or, with
  // `notify_synced`, the synchronised mark, the sync listener and every
  // stored entry.
  boost::asio::awaitable<void> handle_sync_result(std::shared_ptr<EngineContext> engine,
                                                  std::vector<ChatroomKvInfo> changed,
                                                  std::vector<ChatroomKvInfo> deleted);

  [[nodiscard]] const std::string& room_id() const noexcept { return room_id_; }
  [[nodiscard]] bool notify_synced() const noexcept { return notify_synced_; }

 private:
  std::string room_id_;
  bool notify_synced_;
  std::vector<std::uint8_t> body_;
};

}  // namespace vlim
