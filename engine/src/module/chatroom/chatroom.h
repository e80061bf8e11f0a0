#pragma once
// Chat-room operations that keep a joined room's messages and key/value
// entries coming: the pull of a room's messages and the synchronisation of
// its entries, the delayed pull and synchronisation that follow each answer,
// the cancelling of a waiting delay, and the removal of a room's stored data.
// None of them reports to its caller; their effects are the requests they
// send, the room's entry in the chat-room context and the stores. Each acts
// for the login it is given (the one its caller's work belongs to): its
// requests are that login's, and it reads and writes only that login's
// files, also when a delay it arms fires later.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_context/chatroom_context.h"
#include "engine/src/engine_def/engine_error.h"
#include "engine/src/platform/unique_function.h"

namespace vlim {

class UserLogin;
class EngineContext;

namespace chatroom {

// Sends the room's message pull from `time` for `count` messages, unless a
// pull of the room is still unanswered. The room's pending mark is set
// before the query is handed over, so its answer, which clears the mark,
// cannot come first.
boost::asio::awaitable<void> pull_message(std::shared_ptr<EngineContext> engine,
                                          std::shared_ptr<UserLogin> login, std::string room_id,
                                          std::int64_t time, std::int32_t count);

// The same for a room that must still be joined when the pending mark is
// set (the test and the mark are one step): the catch-up of a pull answer,
// whose room may have been dropped or left since the answer looked at it.
boost::asio::awaitable<void> pull_joined_message(std::shared_ptr<EngineContext> engine,
                                                 std::shared_ptr<UserLogin> login,
                                                 std::string room_id, std::int64_t time,
                                                 std::int32_t count);

// The same for a room that must still have an entry when the pending mark
// is set: the first pull of a join, whose room may have been dropped since.
boost::asio::awaitable<void> pull_present_message(std::shared_ptr<EngineContext> engine,
                                                  std::shared_ptr<UserLogin> login,
                                                  std::string room_id, std::int64_t time,
                                                  std::int32_t count);

// Arms the room's delayed pull, replacing (and so ending) the one waiting:
// after the engine's chat-room delay, a room still joined is pulled from its
// pull time with its message pull count. A room without an entry gets none;
// the test and the store of the new trigger are one step.
boost::asio::awaitable<void> pull_message_delay(std::shared_ptr<EngineContext> engine,
                                                std::shared_ptr<UserLogin> login,
                                                std::string room_id);

// Ends the room's waiting delayed pull, if any.
boost::asio::awaitable<void> cancel_pull_message_delay(std::shared_ptr<EngineContext> engine,
                                                       std::string room_id);

// Sends the room's key/value synchronisation, bound to the room's current
// stay. Right after a join (`after_join`) it asks from `version` as given
// and the answer reports the room's entries as synchronised; otherwise from
// the smaller of `version` and the room's stored version (0 when none is
// stored or it cannot be read).
boost::asio::awaitable<void> sync_kv(std::shared_ptr<EngineContext> engine,
                                     std::shared_ptr<UserLogin> login, std::string room_id,
                                     std::int64_t version, bool after_join);

// Arms the room's delayed key/value synchronisation, replacing (and so
// ending) the one waiting: after the engine's chat-room delay, a room still
// joined is synchronised from its stored version, as the one after a join
// with `after_join` (for a room whose first synchronisation could not be
// stored). A room that is not `only` when the trigger is stored gets none.
boost::asio::awaitable<void> sync_kv_delay(
    std::shared_ptr<EngineContext> engine, std::shared_ptr<UserLogin> login, std::string room_id,
    ChatroomContext::Room only = ChatroomContext::RoomIs::Present, bool after_join = false);

// Ends the room's waiting delayed key/value synchronisation, if any.
boost::asio::awaitable<void> cancel_sync_kv_delay(std::shared_ptr<EngineContext> engine,
                                                  std::string room_id);

// Removes the room's conversation and its stored messages, and, when the
// navigation data turns local key/value storage on, the room's key/value
// entries and their version, under the engine's key/value sync lock (an
// answer under way writes first, or finds the room's new status). Each
// database step runs whatever the one before gave; a failed step is
// recorded by the database agent.
boost::asio::awaitable<void> clear_message_and_kv(std::shared_ptr<EngineContext> engine,
                                                  std::shared_ptr<UserLogin> login,
                                                  std::string room_id);

// What a quit's answer removes before its caller hears of it. For the stay
// the quit was sent in (`same_stay`): the room's delayed pull and key/value
// synchronisation end and its stored data goes. A quit whose room's stay
// went before its answer (dropped, or never sent) leaves a stay begun since
// alone, its delays and data included; without any stay now, only the
// room's stored data is left to delete (ending a delay would make the
// room's entry again, and keep a forgotten room, and the rejoin timer,
// alive).
boost::asio::awaitable<void> quit_chatroom_clean_up(std::shared_ptr<EngineContext> engine,
                                                    std::shared_ptr<UserLogin> login,
                                                    std::string room_id, bool same_stay);

// The two delays a room may have waiting: its message pull and its
// key/value synchronisation. One of each per room at a time.
enum class DelayKind : std::uint8_t { PullMessage, SyncKv };

// What a delay does once its full time has run: (engine, room id).
using DelayFire =
    UniqueFunction<boost::asio::awaitable<void>(std::shared_ptr<EngineContext>, std::string)>;

// Arms a delay of `kind` for the room: a new trigger channel replaces the
// room's stored one (which ends the delay waiting on it), and a task waits
// for the engine's chat-room delay, ending early on any value or on the
// channel's close; after a full wait it runs `fire`. A room that is not
// `only` when the trigger is stored (the test and the store are one step)
// gets no delay.
boost::asio::awaitable<void> arm_delay(
    std::shared_ptr<EngineContext> engine, std::string room_id, DelayKind kind, DelayFire fire,
    ChatroomContext::Room only = ChatroomContext::RoomIs::Present);

// Takes the room's trigger of `kind` out (creating the room's entry when it
// has none) and sends on it, which ends the delay waiting on it. A delay
// that has ended already makes the send fail, which is ignored.
boost::asio::awaitable<void> cancel_delay(std::shared_ptr<EngineContext> engine,
                                          std::string room_id, DelayKind kind);

// Sends the oldest query queued for the room while another of its requests
// was under way, after setting the room's status for it (Joining for a
// join, Leaving for a quit); one per call, as its answer calls this again.
// A room that has a join or quit under way again, or refuses the status,
// keeps the query at the head of its queue for that request's answer.
// A room without queries loses its empty queue. The queue stays locked
// until the query is handed over, so the order is the queue's lock, then
// the room map's.
boost::asio::awaitable<void> execute_chatroom_request_cache(std::shared_ptr<EngineContext> engine,
                                                            std::string room_id);

}  // namespace chatroom

}  // namespace vlim
