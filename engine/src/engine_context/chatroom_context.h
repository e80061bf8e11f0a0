#pragma once
// What one engine knows about each chat room the user has dealt with: its
// stay, its join status, the id of the current join, how far its messages have been
// pulled, the channels that end its pending delayed pull and delayed
// key/value sync, a few flags; the join and quit queries queued per room
// while another request for that room is under way; and the sending end of
// the rejoin timer's channel.
//
// A room without an entry reads as the defaults of ChatroomCacheInfo; every
// plain setter (and each take_*) creates the entry. Work that answers for a
// room it found earlier (a pull answer, a delay it arms) writes through the
// conditional forms instead, so a room dropped or left meanwhile is not
// brought back. Each operation holds one map's lock for its own map work
// only and never both locks at once.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/chatroom_rejoin.h"
#include "engine/src/engine_def/chatroom_status.h"
#include "engine/src/platform/async_mutex.h"
#include "engine/src/platform/chan.h"
#include "engine/src/platform/report_queue.h"
#include "engine/src/platform/unique_function.h"
#include "engine/src/vmsp/package/query.h"

namespace vlim {

namespace logging {
class Logger;
}

class EngineContext;

struct ChatroomCacheInfo {
  // A value on it, or the release of its last sender, ends the delayed task
  // that waits on the channel.
  using TriggerSender = ChanSender<bool>;

  // Which stay of the room this entry is: a number new each time the entry
  // is created, so a room dropped and entered again is told from the one it
  // was before (0 only for a room without an entry).
  std::uint64_t stay = 0;
  std::string session_id;      // id of the room's current join
  ChatroomStatus status;       // changed only through ChatroomContext::set_status
  std::int64_t pull_time = 0;  // ms: the room's messages are pulled up to here
  std::int64_t ntf_time = 0;   // ms: latest new-message notice time of the room
  std::int64_t msg_pull_count = 0;
  std::optional<TriggerSender> pull_message_trigger_tx;
  std::optional<TriggerSender> sync_kv_trigger_tx;
  bool ack_pending = false;  // a message pull was sent and its answer is awaited
  bool is_exist = false;
  bool is_kv_synced = false;  // key/values synchronised since the join
};

class ChatroomContext {
 public:
  using TriggerSender = ChatroomCacheInfo::TriggerSender;
  using RejoinSender = ChanSender<ChatroomRejoinEventControl>;
  using CacheInfoMap = std::map<std::string, ChatroomCacheInfo>;
  // Queued queries per room, oldest first.
  using CacheRequestMap = std::map<std::string, std::deque<VmspQuery>>;
  // What a conditional write asks of the room, checked under the lock of
  // the write itself: an entry, or an entry whose status is of that kind.
  enum class RoomIs : std::uint8_t { Present, Joined, Joining, Leaving };
  // The test of a conditional write: the kind asked of the room and, for the
  // answer of a join or quit, the stay of the room it was sent in. An entry
  // of another stay fails it as a missing one does: the room the request
  // was for is gone, and the answer must not be taken for the request of
  // the room's new stay.
  struct Room {
    RoomIs is;
    std::optional<std::uint64_t> stay;
    // Implicit: a kind alone tests the room whatever its stay.
    Room(RoomIs kind, std::optional<std::uint64_t> of_stay = std::nullopt) noexcept  // NOLINT
        : is(kind), stay(of_stay) {}
  };
  // What came of a conditional status change.
  enum class StatusChange : std::uint8_t { Applied, Refused, Gone };
  // A further change of the room's entry made in the same step as an
  // applied status change.
  using Update = UniqueFunction<void(ChatroomCacheInfo&)>;

  // `logger` receives the ack-pending records; none without one.
  explicit ChatroomContext(std::shared_ptr<logging::Logger> logger = nullptr);
  ~ChatroomContext();
  ChatroomContext(const ChatroomContext&) = delete;
  ChatroomContext& operator=(const ChatroomContext&) = delete;

  // A copy of every entry; the copies share the trigger senders.
  asio::awaitable<CacheInfoMap> get_cache_info_map();
  // Joining or Leaving.
  asio::awaitable<bool> is_requesting(std::string room_id);
  asio::awaitable<void> remove(std::string room_id);
  // Whether the room is `only` now.
  asio::awaitable<bool> is(std::string room_id, Room only);
  // The entry's stay; 0 when the room has none.
  asio::awaitable<std::uint64_t> get_stay(std::string room_id);
  // Applies ChatroomStatus::trans_to to the stored status; false when the
  // change is refused (the stored status stays). `with` then changes the
  // entry in the same step. Changes meant for the host go through
  // EngineContext::set_chatroom_status.
  asio::awaitable<bool> set_status(std::string room_id, ChatroomStatus status, Update with = {});
  asio::awaitable<ChatroomStatus> get_status(std::string room_id);
  // The same for a room that is `only`, tested with the change: Gone when
  // the room has no entry or one of another stay; Refused when it has
  // another status or the change is refused. Nothing is changed unless
  // Applied; `with` then changes the entry in the same step.
  asio::awaitable<StatusChange> set_status(std::string room_id, ChatroomStatus status, Room only,
                                           Update with = {});
  asio::awaitable<void> set_session_id(std::string room_id, std::string session_id);
  asio::awaitable<std::string> get_session_id(std::string room_id);
  asio::awaitable<void> set_msg_pull_count(std::string room_id, std::int64_t count);
  asio::awaitable<std::int64_t> get_msg_pull_count(std::string room_id);
  asio::awaitable<void> set_is_exist(std::string room_id, bool is_exist);
  asio::awaitable<void> set_pull_time(std::string room_id, std::int64_t time);
  asio::awaitable<std::int64_t> get_pull_time(std::string room_id);
  asio::awaitable<void> set_ntf_time(std::string room_id, std::int64_t time);
  asio::awaitable<std::int64_t> get_ntf_time(std::string room_id);
  // Records "P-chatroom_ack_pending-S" with `method`, then stores the flag.
  asio::awaitable<void> set_ack_pending(std::string room_id, bool pending, std::string method);
  asio::awaitable<bool> get_ack_pending(std::string room_id);
  // Records "P-chatroom_ack_pending-S" (false, `method`), then clears the
  // mark of the room's entry; a room without one already reads clear and
  // gets none.
  asio::awaitable<void> clear_ack_pending(std::string room_id, std::string method);
  // Sets the mark of a room that is `only` and whose mark is clear, and then
  // records "P-chatroom_ack_pending-S" (true, `method`); false, with nothing
  // changed or recorded, otherwise.
  asio::awaitable<bool> mark_ack_pending(std::string room_id, std::string method, Room only);
  // Store a sender, releasing the one stored before.
  asio::awaitable<void> set_pull_message_trigger_tx(std::string room_id, TriggerSender sender);
  asio::awaitable<void> set_sync_kv_trigger_tx(std::string room_id, TriggerSender sender);
  // Conditional writes: applied only to a room that is `only`; false (and,
  // for a sender, the sender released) otherwise.
  asio::awaitable<bool> set_pull_time(std::string room_id, std::int64_t time, Room only);
  asio::awaitable<bool> set_session_id(std::string room_id, std::string session_id, Room only);
  asio::awaitable<bool> set_msg_pull_count(std::string room_id, std::int64_t count, Room only);
  asio::awaitable<bool> set_is_exist(std::string room_id, bool is_exist, Room only);
  // Clears the mark of a room that is `only`, recording it as
  // set_ack_pending does; false, with nothing recorded, otherwise.
  asio::awaitable<bool> clear_ack_pending(std::string room_id, std::string method, Room only);
  asio::awaitable<bool> set_ntf_time(std::string room_id, std::int64_t time, Room only);
  asio::awaitable<bool> set_pull_message_trigger_tx(std::string room_id, TriggerSender sender,
                                                    Room only);
  asio::awaitable<bool> set_sync_kv_trigger_tx(std::string room_id, TriggerSender sender,
                                               Room only);
  // Take the stored sender out, leaving none.
  asio::awaitable<std::optional<TriggerSender>> take_pull_message_trigger_tx(std::string room_id);
  asio::awaitable<std::optional<TriggerSender>> take_sync_kv_trigger_tx(std::string room_id);
  asio::awaitable<void> set_is_kv_synced(std::string room_id, bool synced);
  asio::awaitable<bool> set_is_kv_synced(std::string room_id, bool synced, Room only);
  // The room has an entry, its key/values are synchronised and it is Joined.
  asio::awaitable<bool> is_kv_ready(std::string room_id);

  // The whole request map, held until the guard goes.
  asio::awaitable<AsyncMutexGuard<CacheRequestMap>> get_cache_request_map();
  // Appends `query` to the room's queue.
  asio::awaitable<void> add_request(std::string room_id, VmspQuery query);

  // The room's entry, then its queued queries. A dropped query's request is
  // answered RequestCanceled (after the lock), so its caller still hears
  // once.
  asio::awaitable<void> clear_room(std::shared_ptr<EngineContext> engine, std::string room_id);
  // Every entry, then every queue, answered as above.
  asio::awaitable<void> clear(std::shared_ptr<EngineContext> engine);

  // The host's chat-room status reports, queued in the step of each change
  // (under the room map's lock) and told one at a time in that order,
  // outside every lock of the engine.
  [[nodiscard]] const ReportQueue& status_reports() const noexcept { return status_reports_; }

  // Held by a quit's answer while it ends the room's stay (its delays and
  // its stored data go); a join's answer passes it before it writes
  // anything. A room entered again right after a quit so keeps all its new
  // stay stores: nothing of it is removed by the quit's clean-up.
  [[nodiscard]] AsyncMutex<>& quit_clean_up_lock() noexcept { return quit_clean_up_lock_; }

  // The sending end of the rejoin timer's channel (capacity 1), while one
  // runs; connection-status changes send on it.
  [[nodiscard]] AsyncMutex<std::optional<RejoinSender>>& rejoin_sender() noexcept {
    return rejoin_sender_;
  }

 private:
  template <class T>
  using Read = T (*)(const ChatroomCacheInfo&);

  // The room's entry (inserted when missing) under the lock.
  asio::awaitable<void> update(std::string room_id, Update change);
  // A change that may still refuse the entry it is given.
  using Change = UniqueFunction<bool(ChatroomCacheInfo&)>;
  // Runs `change` on the room's entry when the room is `only`, under the
  // lock; false when the room is not, or the change refused.
  asio::awaitable<bool> update_if(std::string room_id, Room only, Change change);
  asio::awaitable<std::optional<TriggerSender>> take(
      std::string room_id, std::optional<TriggerSender> ChatroomCacheInfo::*field);
  // A value of the room's entry, or of the defaults when it has none.
  template <class T>
  asio::awaitable<T> read(std::string room_id, Read<T> field);
  // Answers the requests of queries that will never be sent.
  static asio::awaitable<void> cancel_queued(std::shared_ptr<EngineContext> engine,
                                             std::deque<VmspQuery> queries);

  AsyncMutex<CacheInfoMap> cache_info_map_;
  std::uint64_t stays_ = 0;  // the last stay given; under cache_info_map_'s lock
  AsyncMutex<CacheRequestMap> cache_request_map_;
  AsyncMutex<std::optional<RejoinSender>> rejoin_sender_;
  AsyncMutex<> quit_clean_up_lock_;
  ReportQueue status_reports_;
  std::shared_ptr<logging::Logger> logger_;
};

// EngineContext::set_chatroom_status for the answer of a join or quit: the
// change applies only to a room that is still `only` (the state the request
// left it in, and of its stay when `only` names one), tested with the
// change. A room dropped meanwhile is not brought back and the host hears
// nothing of it (Gone); a room in another status keeps it, recorded as a
// refused change. `with` changes the entry in the step of an applied change.
asio::awaitable<ChatroomContext::StatusChange> set_chatroom_status_if(
    EngineContext& engine, std::string room_id, ChatroomStatus status, ChatroomContext::Room only,
    ChatroomContext::Update with = {});

}  // namespace vlim
