/*
 * Keeps the per-room chat state and the queued room queries behind two separate locks, and gives
 * each change one of two paths. The plain setters go through update, which creates a missing
 * entry, while the writes that take a Room go through update_if or the conditional set_status,
 * which test the entry and change it in one hold of the lock. Simple getters share read, which
 * answers from a default entry when the room has none. A stay number, counted up at each creation
 * of an entry, lets a late answer be told from the room's present stay. Clean-up moves entries and
 * queues out of the maps first and answers the dropped queries once the locks are released.
 */
#include "engine/src/engine_context/chatroom_context.h"

#include <utility>

#include "common/forever.h"
#include "engine/src/cmp/answer.h"
#include "logger/src/log/logger.h"

namespace vlim {

namespace asio = boost::asio;

namespace {

// One default entry serves every lookup of a missing room, so a read needs neither an insertion
// nor a fresh object. It is const because all those readers share it.
const ChatroomCacheInfo& absent() {
  static const ChatroomCacheInfo& none = common::forever<ChatroomCacheInfo>();
  return none;
}

// The room's entry; one created here starts the room's next stay.
ChatroomCacheInfo& entry_of(ChatroomContext::CacheInfoMap& map, std::string&& room_id,
                            std::uint64_t& stays) {
  // try_emplace leaves an existing entry untouched and tells whether it made one, so a stay number
  // is spent only on a creation.
  auto [it, created] = map.try_emplace(std::move(room_id));
  // The increment comes first, so the first stay is 1 and 0 stays free for a room without an
  // entry. A room created as stay 1, removed and created again gets 2 or higher, and a write that
  // asks for stay 1 then fails.
  if (created) it->second.stay = ++stays;
  return it->second;
}

// "P-chatroom_ack_pending-S", when there is a logger.
void record_ack_pending(logging::Logger* logger, const std::string& room_id, bool pending,
                        const std::string& method) {
  // The test covers a context built without a logger, so callers pass their pointer unchecked.
  if (!logger) return;
  logger->info(
      "P-chatroom_ack_pending-S",
      logging::Logger::create_log_content("room_id|ack_pending|method", {room_id, pending, method}),
      0, logging::log_location());
}

// A Room without a stay matches any entry; one with a stay must match exactly. Kept apart from
// room_is so that set_status can tell another stay (Gone) from another status (Refused).
bool of_stay(const ChatroomCacheInfo& entry, const ChatroomContext::Room& only) noexcept {
  return !only.stay || entry.stay == *only.stay;
}

bool room_is(const ChatroomCacheInfo& entry, const ChatroomContext::Room& only) noexcept {
  using RoomIs = ChatroomContext::RoomIs;
  using Kind = ChatroomStatus::Kind;
  // The stay is tested before the kind: an entry of another stay fails even when its status is the
  // one asked for.
  if (!of_stay(entry, only)) return false;
  switch (only.is) {
    case RoomIs::Present: return true;
    case RoomIs::Joined: return entry.status.kind() == Kind::Joined;
    case RoomIs::Joining: return entry.status.kind() == Kind::Joining;
    case RoomIs::Leaving: return entry.status.kind() == Kind::Leaving;
  }
  // Reached only by a value outside the enumerators, which matches no room.
  return false;
}

}  // namespace

ChatroomContext::ChatroomContext(std::shared_ptr<logging::Logger> logger)
    : logger_(std::move(logger)) {}

ChatroomContext::~ChatroomContext() = default;

// The change runs while the map's lock is held. It is an ordinary function, not a coroutine, so it
// cannot suspend there, and no other task sees the entry half changed.
asio::awaitable<void> ChatroomContext::update(std::string room_id, Update change) {
  auto map = co_await cache_info_map_.lock();
  change(entry_of(*map, std::move(room_id), stays_));
}

// Looks the room up with find rather than entry_of, so a missing room stays missing. The result is
// false both when the test fails and when the change itself answers false; a caller that must tell
// these apart needs another form.
asio::awaitable<bool> ChatroomContext::update_if(std::string room_id, Room only, Change change) {
  auto map = co_await cache_info_map_.lock();
  const auto it = map->find(room_id);
  if (it == map->end() || !room_is(it->second, only)) co_return false;
  co_return change(it->second);
}

// The field is a plain function pointer, so the lambdas given to it cannot capture, and T has to
// be named at each call because it is not deduced from a lambda.
template <class T>
asio::awaitable<T> ChatroomContext::read(std::string room_id, Read<T> field) {
  auto map = co_await cache_info_map_.lock();
  const auto it = map->find(room_id);
  // Both branches are references, so no whole entry is copied; only the value picked by field
  // leaves the lock.
  co_return field(it == map->end() ? absent() : it->second);
}

asio::awaitable<std::optional<ChatroomContext::TriggerSender>> ChatroomContext::take(
    std::string room_id, std::optional<TriggerSender> ChatroomCacheInfo::*field) {
  auto map = co_await cache_info_map_.lock();
  // The exchange empties the slot under the lock, so of two tasks taking the same sender only one
  // gets it. A room without an entry gets one here and the answer is empty.
  co_return std::exchange(entry_of(*map, std::move(room_id), stays_).*field, std::nullopt);
}

// The copy is a snapshot: changes made after the lock is released do not show in it.
asio::awaitable<ChatroomContext::CacheInfoMap> ChatroomContext::get_cache_info_map() {
  auto map = co_await cache_info_map_.lock();
  co_return *map;
}

asio::awaitable<bool> ChatroomContext::is_requesting(std::string room_id) {
  return read<bool>(std::move(room_id), [](const ChatroomCacheInfo& e) {
    return e.status.kind() == ChatroomStatus::Kind::Joining ||
           e.status.kind() == ChatroomStatus::Kind::Leaving;
  });
}

asio::awaitable<void> ChatroomContext::remove(std::string room_id) {
  auto map = co_await cache_info_map_.lock();
  // The entry's senders are released after the lock: a delayed task waiting
  // on them then sees its channel closed.
  auto gone = map->extract(room_id);
  // The explicit unlock is what gives that order: gone is declared after the guard, so at the end
  // of the scope it would be destroyed first, with the lock still held.
  map.unlock();
}

// The change does nothing and answers true, so the result is the test alone. It holds only for the
// moment of the lock; to act on the condition, use a conditional write, which tests and writes in
// one step.
asio::awaitable<bool> ChatroomContext::is(std::string room_id, Room only) {
  return update_if(std::move(room_id), only, [](ChatroomCacheInfo&) { return true; });
}

// Meant to be read before a request goes out and handed back in the Room of the conditional writes
// that handle its answer.
asio::awaitable<std::uint64_t> ChatroomContext::get_stay(std::string room_id) {
  return read<std::uint64_t>(std::move(room_id), [](const ChatroomCacheInfo& e) { return e.stay; });
}

asio::awaitable<bool> ChatroomContext::set_status(std::string room_id, ChatroomStatus status,
                                                  Update with) {
  auto map = co_await cache_info_map_.lock();
  // The entry is made before the transition is tried, so a refused change on an unknown room still
  // leaves a default entry with a new stay number.
  ChatroomCacheInfo& entry = entry_of(*map, std::move(room_id), stays_);
  if (!entry.status.trans_to(status)) co_return false;
  // An empty Update is the default argument and must not be called, hence the test.
  if (with) with(entry);
  co_return true;
}

asio::awaitable<ChatroomContext::StatusChange> ChatroomContext::set_status(std::string room_id,
                                                                           ChatroomStatus status,
                                                                           Room only, Update with) {
  auto map = co_await cache_info_map_.lock();
  const auto it = map->find(room_id);
  // With an entry of stay 7, a Room of Joining and stay 6 ends here as Gone, whatever the status
  // is. A Room of Leaving and stay 7 passes on and is Refused below if the entry is Joining.
  if (it == map->end() || !of_stay(it->second, only)) co_return StatusChange::Gone;
  // The order matters: trans_to may change the stored status, so it runs only once the room has
  // passed the test.
  if (!room_is(it->second, only) || !it->second.status.trans_to(status)) {
    co_return StatusChange::Refused;
  }
  if (with) with(it->second);
  co_return StatusChange::Applied;
}

asio::awaitable<ChatroomStatus> ChatroomContext::get_status(std::string room_id) {
  return read<ChatroomStatus>(std::move(room_id),
                              [](const ChatroomCacheInfo& e) { return e.status; });
}

asio::awaitable<void> ChatroomContext::set_session_id(std::string room_id, std::string session_id) {
  // The lambda is mutable because it moves its captured string into the entry; it is fit for a
  // single call.
  return update(std::move(room_id), [id = std::move(session_id)](ChatroomCacheInfo& e) mutable {
    e.session_id = std::move(id);
  });
}

asio::awaitable<std::string> ChatroomContext::get_session_id(std::string room_id) {
  return read<std::string>(std::move(room_id),
                           [](const ChatroomCacheInfo& e) { return e.session_id; });
}

asio::awaitable<void> ChatroomContext::set_msg_pull_count(std::string room_id, std::int64_t count) {
  return update(std::move(room_id), [count](ChatroomCacheInfo& e) { e.msg_pull_count = count; });
}

asio::awaitable<std::int64_t> ChatroomContext::get_msg_pull_count(std::string room_id) {
  return read<std::int64_t>(std::move(room_id),
                            [](const ChatroomCacheInfo& e) { return e.msg_pull_count; });
}

asio::awaitable<void> ChatroomContext::set_is_exist(std::string room_id, bool is_exist) {
  return update(std::move(room_id), [is_exist](ChatroomCacheInfo& e) { e.is_exist = is_exist; });
}

// Stores the time as given, even when it is earlier than the stored one. Reading it first and then
// writing takes the lock twice, so another task can write in between.
asio::awaitable<void> ChatroomContext::set_pull_time(std::string room_id, std::int64_t time) {
  return update(std::move(room_id), [time](ChatroomCacheInfo& e) { e.pull_time = time; });
}

asio::awaitable<std::int64_t> ChatroomContext::get_pull_time(std::string room_id) {
  return read<std::int64_t>(std::move(room_id),
                            [](const ChatroomCacheInfo& e) { return e.pull_time; });
}

asio::awaitable<void> ChatroomContext::set_ntf_time(std::string room_id, std::int64_t time) {
  return update(std::move(room_id), [time](ChatroomCacheInfo& e) { e.ntf_time = time; });
}

asio::awaitable<std::int64_t> ChatroomContext::get_ntf_time(std::string room_id) {
  return read<std::int64_t>(std::move(room_id),
                            [](const ChatroomCacheInfo& e) { return e.ntf_time; });
}

asio::awaitable<void> ChatroomContext::set_ack_pending(std::string room_id, bool pending,
                                                       std::string method) {
  // The record is written before room_id is moved away. This function is not a coroutine, so the
  // record is made at the call, and the flag is stored when the returned awaitable runs.
  record_ack_pending(logger_.get(), room_id, pending, method);
  return update(std::move(room_id), [pending](ChatroomCacheInfo& e) { e.ack_pending = pending; });
}

asio::awaitable<bool> ChatroomContext::get_ack_pending(std::string room_id) {
  return read<bool>(std::move(room_id), [](const ChatroomCacheInfo& e) { return e.ack_pending; });
}

asio::awaitable<void> ChatroomContext::clear_ack_pending(std::string room_id, std::string method) {
  // Recorded whether or not the room has an entry, unlike the form with a Room, which records only
  // a clear that was applied.
  record_ack_pending(logger_.get(), room_id, false, method);
  (void)co_await update_if(std::move(room_id), RoomIs::Present, [](ChatroomCacheInfo& e) {
    e.ack_pending = false;
    return true;
  });
}

asio::awaitable<bool> ChatroomContext::mark_ack_pending(std::string room_id, std::string method,
                                                        Room only) {
  // The exchange sets the mark and yields its old value: clear before gives true, already set
  // gives false. Of two tasks that try at once, one wins and may send the pull. room_id is copied
  // here because the record below still needs it.
  const bool marked = co_await update_if(
      room_id, only, [](ChatroomCacheInfo& e) { return !std::exchange(e.ack_pending, true); });
  if (marked) record_ack_pending(logger_.get(), room_id, true, method);
  co_return marked;
}

asio::awaitable<void> ChatroomContext::set_pull_message_trigger_tx(std::string room_id,
                                                                   TriggerSender sender) {
  return update(std::move(room_id), [s = std::move(sender)](ChatroomCacheInfo& e) mutable {
    e.pull_message_trigger_tx = std::move(s);
  });
}

asio::awaitable<void> ChatroomContext::set_sync_kv_trigger_tx(std::string room_id,
                                                              TriggerSender sender) {
  return update(std::move(room_id), [s = std::move(sender)](ChatroomCacheInfo& e) mutable {
    e.sync_kv_trigger_tx = std::move(s);
  });
}

// The change always answers true, so a false result means that the room failed the test. The same
// holds for the other conditional setters below.
asio::awaitable<bool> ChatroomContext::set_pull_time(std::string room_id, std::int64_t time,
                                                     Room only) {
  return update_if(std::move(room_id), only, [time](ChatroomCacheInfo& e) {
    e.pull_time = time;
    return true;
  });
}

asio::awaitable<bool> ChatroomContext::set_session_id(std::string room_id, std::string session_id,
                                                      Room only) {
  return update_if(std::move(room_id), only,
                   [id = std::move(session_id)](ChatroomCacheInfo& e) mutable {
                     e.session_id = std::move(id);
                     return true;
                   });
}

asio::awaitable<bool> ChatroomContext::set_msg_pull_count(std::string room_id, std::int64_t count,
                                                          Room only) {
  return update_if(std::move(room_id), only, [count](ChatroomCacheInfo& e) {
    e.msg_pull_count = count;
    return true;
  });
}

asio::awaitable<bool> ChatroomContext::set_is_exist(std::string room_id, bool is_exist, Room only) {
  return update_if(std::move(room_id), only, [is_exist](ChatroomCacheInfo& e) {
    e.is_exist = is_exist;
    return true;
  });
}

asio::awaitable<bool> ChatroomContext::clear_ack_pending(std::string room_id, std::string method,
                                                         Room only) {
  const bool cleared = co_await update_if(room_id, only, [](ChatroomCacheInfo& e) {
    e.ack_pending = false;
    return true;
  });
  // The record follows the write, outside the map's lock, and is skipped when the room was missing
  // or not the one asked for.
  if (cleared) record_ack_pending(logger_.get(), room_id, false, method);
  co_return cleared;
}

asio::awaitable<bool> ChatroomContext::set_ntf_time(std::string room_id, std::int64_t time,
                                                    Room only) {
  return update_if(std::move(room_id), only, [time](ChatroomCacheInfo& e) {
    e.ntf_time = time;
    return true;
  });
}

asio::awaitable<bool> ChatroomContext::set_pull_message_trigger_tx(std::string room_id,
                                                                   TriggerSender sender,
                                                                   Room only) {
  // When the test fails the lambda is not run, and the sender it holds is released along with it.
  return update_if(std::move(room_id), only, [s = std::move(sender)](ChatroomCacheInfo& e) mutable {
    e.pull_message_trigger_tx = std::move(s);
    return true;
  });
}

asio::awaitable<bool> ChatroomContext::set_sync_kv_trigger_tx(std::string room_id,
                                                              TriggerSender sender, Room only) {
  return update_if(std::move(room_id), only, [s = std::move(sender)](ChatroomCacheInfo& e) mutable {
    e.sync_kv_trigger_tx = std::move(s);
    return true;
  });
}

asio::awaitable<std::optional<ChatroomContext::TriggerSender>>
ChatroomContext::take_pull_message_trigger_tx(std::string room_id) {
  return take(std::move(room_id), &ChatroomCacheInfo::pull_message_trigger_tx);
}

asio::awaitable<std::optional<ChatroomContext::TriggerSender>>
ChatroomContext::take_sync_kv_trigger_tx(std::string room_id) {
  return take(std::move(room_id), &ChatroomCacheInfo::sync_kv_trigger_tx);
}

asio::awaitable<void> ChatroomContext::set_is_kv_synced(std::string room_id, bool synced) {
  return update(std::move(room_id), [synced](ChatroomCacheInfo& e) { e.is_kv_synced = synced; });
}

// With a stay in the Room, a synchronisation begun in an earlier stay cannot mark the new one as
// synchronised.
asio::awaitable<bool> ChatroomContext::set_is_kv_synced(std::string room_id, bool synced,
                                                        Room only) {
  return update_if(std::move(room_id), only, [synced](ChatroomCacheInfo& e) {
    e.is_kv_synced = synced;
    return true;
  });
}

asio::awaitable<bool> ChatroomContext::is_kv_ready(std::string room_id) {
  // The defaults are not synchronised, so a room without an entry is not
  // ready either.
  return read<bool>(std::move(room_id), [](const ChatroomCacheInfo& e) {
    // Both values are read in one hold of the lock, so they belong to the same moment of the same
    // stay.
    return e.is_kv_synced && e.status.kind() == ChatroomStatus::Kind::Joined;
  });
}

// add_request, clear_room and clear need this same lock and wait while the guard lives.
asio::awaitable<AsyncMutexGuard<ChatroomContext::CacheRequestMap>>
ChatroomContext::get_cache_request_map() {
  return cache_request_map_.lock();
}

// Makes the queue on first use and leaves the room map alone, so a room can have queued queries
// without having an entry.
asio::awaitable<void> ChatroomContext::add_request(std::string room_id, VmspQuery query) {
  auto map = co_await cache_request_map_.lock();
  (*map)[std::move(room_id)].push_back(std::move(query));
}

asio::awaitable<void> ChatroomContext::cancel_queued(std::shared_ptr<EngineContext> engine,
                                                     std::deque<VmspQuery> queries) {
  // Answers go out one after another, oldest first. Each query gives up its request by move, while
  // the engine pointer is passed again for the next one.
  for (auto& query : queries) {
    co_await answer_request(engine, std::move(query.request), EngineError::RequestCanceled);
  }
}

asio::awaitable<void> ChatroomContext::clear_room(std::shared_ptr<EngineContext> engine,
                                                  std::string room_id) {
  {
    auto map = co_await cache_info_map_.lock();
    auto gone = map->extract(room_id);
    // Unlocked by hand so that the entry, with its senders, is destroyed after the lock is
    // released.
    map.unlock();
  }
  std::deque<VmspQuery> dropped;
  {
    auto requests = co_await cache_request_map_.lock();
    // A room with nothing queued gives an empty node, and dropped stays empty. The queue is moved
    // out so that the answers below are awaited without the lock.
    if (auto gone = requests->extract(room_id)) dropped = std::move(gone.mapped());
  }
  co_await cancel_queued(std::move(engine), std::move(dropped));
}

asio::awaitable<void> ChatroomContext::clear(std::shared_ptr<EngineContext> engine) {
  CacheRequestMap dropped;
  {
    // The queues' lock first, as a replay of a room's queue takes it before
    // the room's status: a replay under way ends before the rooms go, so a
    // query it sends cannot bring a forgotten room back.
    auto requests = co_await cache_request_map_.lock();
    {
      auto map = co_await cache_info_map_.lock();
      // stays_ is not reset with the map, so rooms entered after a clear still get numbers unlike
      // those given before it.
      auto gone = std::exchange(*map, {});
      // Frees only the room map's lock. The old entries are destroyed at the end of this inner
      // scope, while the queues' lock is still held.
      map.unlock();
    }
    dropped = std::exchange(*requests, {});
  }
  // The answers are awaited after both locks are gone, room by room in key order.
  for (auto& [room, queries] : dropped) co_await cancel_queued(engine, std::move(queries));
}

}  // namespace vlim
