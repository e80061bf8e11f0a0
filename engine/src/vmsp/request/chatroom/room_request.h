#pragma once
// A join, quit or key/value synchronisation of a chat room. Its answer
// belongs to the stay of the room it was sent in: a room dropped (by a
// logout, or a one-room join of another room) and entered again while the
// request was under way is another stay, and the answer must not be taken
// for the request of that one.

#include <cstdint>
#include <optional>

#include "engine/src/vmsp/package/query.h"
#include "engine/src/vmsp/request/request.h"

namespace vlim {

class ChatroomRoomRequest : public Request {
 public:
  // Records the room's stay as the request leaves for the server (0 when
  // the room was dropped at once: then no stay is the request's).
  void bind_stay(std::uint64_t stay) noexcept { stay_ = stay; }
  // None until it is sent: its answer then tests the room whatever its stay.
  [[nodiscard]] std::optional<std::uint64_t> stay() const noexcept { return stay_; }

 private:
  std::optional<std::uint64_t> stay_;
};

// Binds `stay` to the query's request when that is one of a room's stay.
inline void bind_room_stay(VmspQuery& query, std::uint64_t stay) noexcept {
  if (auto* room = dynamic_cast<ChatroomRoomRequest*>(query.request.get())) room->bind_stay(stay);
}

}  // namespace vlim
