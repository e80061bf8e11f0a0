#pragma once
// Chat-room membership bound to the link: the join and quit requests of a
// room go out one at a time (a later one waits in the room's queue until the
// answer of the one under way has been handled), a block of the current user
// leaves the room, and the rejoin timer marks the rooms failed when the link
// is lost and joins them again once it is back.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/chatroom_status.h"
#include "engine/src/engine_def/engine_error.h"
#include "engine/src/platform/unique_function.h"
#include "engine/src/vmsp/package/query.h"

namespace vlim {

class EngineContext;

namespace chatroom {

// Sends a join or quit of the room now, moving the room to `status`
// (Joining or Leaving) first, or queues it behind the room's request under
// way. The test, the status change and the queueing are one step under the
// room queue's lock, so a room never has two of them in flight; a change the
// status table refuses queues the query as well, never drops it.
boost::asio::awaitable<void> send_or_queue(std::shared_ptr<EngineContext> engine,
                                           std::string room_id, VmspQuery query,
                                           ChatroomStatus status);

// The test that send_or_queue and the replay of a room's queue make under
// the queue's lock: true when the room has no join or quit under way and
// has taken `status`; false, with the room as it was, when the query must
// wait for the answer of the request under way.
boost::asio::awaitable<bool> take_turn(EngineContext& engine, std::string room_id,
                                       ChatroomStatus status);

// What the caller of a join hears once the answer has been handled.
using JoinResult = UniqueFunction<void(Result<ChatroomJoinedInfo>)>;

// Joins a room, or queues the join behind the room's request under way. With
// one room at a time (the navigation data's multi-room switch off) every
// room's record and queue is dropped first; a first join also deletes what
// the room stored from an earlier stay, a rejoin keeps it. The join asks
// for "joinChrmR" when the room must exist already.
boost::asio::awaitable<void> join_chatroom_serialized(std::shared_ptr<EngineContext> engine,
                                                      std::string room_id,
                                                      std::uint64_t msg_pull_count, bool is_rejoin,
                                                      bool is_existing, JoinResult result);

// Whether a room id has 1 to 64 bytes; otherwise false, after the developer
// record "invalid 'room_id' length: <bytes>".
bool room_id_fits(std::string_view room_id);

// ConnectionClosed, after its "Error: " developer record, unless the engine
// is Connected.
boost::asio::awaitable<std::optional<EngineError>> require_connected(EngineContext& engine);

// What the caller of a quit hears once the answer has been handled; none
// for a quit nobody waits for.
using QuitResult = UniqueFunction<void(Result<void>)>;

// Leaves a room whose id and link have been checked: the room's pending pull
// mark and pull time are reset, and the quit is sent or queued. Its answer
// clears the room's stay up (quit_chatroom_clean_up) before `report` hears
// the outcome. Returns once the quit is sent or queued, not when the server
// has answered.
boost::asio::awaitable<void> quit_chatroom_serialized(std::shared_ptr<EngineContext> engine,
                                                      std::string room_id, QuitResult report);

// Leaves a room that blocked the current user: a room id of 1 to 64 bytes
// and a connected engine, else only a developer-log line. The room's pending
// pull mark and pull time are reset, and the quit is sent or queued. Returns
// once that is done, not when the server has answered.
boost::asio::awaitable<void> quit_blocked_chatroom(std::shared_ptr<EngineContext> engine,
                                                   std::string room_id);

// Runs the engine's rejoin timer until it ends; returns at once when one
// runs already. Each event of the connection (or, without one, every
// `Timeouts::chatroom_rejoin_step`) is handled in turn: Suspend marks the
// joined and joining rooms failed, Rejoin and a quiet step join the failed
// rooms again, Stop does a suspend, drops every room and ends. A step that
// finds no room ends the timer, so the next join starts a new one.
boost::asio::awaitable<void> start_rejoin_chatroom_timer(std::shared_ptr<EngineContext> engine);

// Ends the running timer from outside it: its channel leaves the engine and
// gets a Stop. Not for the timer's own steps.
boost::asio::awaitable<void> stop_rejoin_chatroom_timer(std::shared_ptr<EngineContext> engine);

// While connected, joins every room in JoinFailed again (as a rejoin, with
// its pull count and its existing-room mark), one after the other. False,
// with nothing done, when no room is known.
boost::asio::awaitable<bool> rejoin_chatroom(std::shared_ptr<EngineContext> engine);

// Every Joining or Joined room becomes JoinFailed with ConnectionClosed; no
// request is sent.
boost::asio::awaitable<void> suspend_chatroom(std::shared_ptr<EngineContext> engine);

// Drops every room's record and queued requests (their callers are answered
// RequestCanceled).
boost::asio::awaitable<void> clear_cache(std::shared_ptr<EngineContext> engine);

}  // namespace chatroom

}  // namespace vlim
