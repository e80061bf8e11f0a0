#pragma once
// Burn-after-reading: received private messages with a burn duration count
// down once per tick after the user started them (or after a counting
// message is loaded again), each tick reported to the host's destructing
// listener, and are deleted at zero: on the server (not waiting for its
// answer), then locally. A received burn notice burns at once the burn
// messages of its conversation that it names.
//
// A message is burned once: its uid is kept as burned by the login it burned
// in (UserLogin::burned), so that a countdown resumed in that login from a
// copy read before the delete (the burn notice's own read rebuilds the
// message, and so may any other load) neither counts a deleted message nor
// burns it again; another login's countdown of the same uid is its own. A
// burn whose local delete failed is not kept, and the host does not hear of
// it: the next load of the message burns it again, and a burn notice's
// handling gives the failure, so that the notice is handled again.
//
// The countdown queues each tick's reports under its locks and the host
// hears them after the locks are released, through one queue that keeps the
// order the reports were made in: a host listener that takes long never
// holds up a start or stop of a burn.
//
// A countdown belongs to the login it runs in (the login open when it
// starts or resumes; a burn notice's, the login the notice came in): it
// reads, writes and deletes only in that login's files, sends its server
// delete bound to that login, and its reports reach the host only while the
// login lasts. Once the login has ended the countdown stops at its next tick
// without a report, a delete or a send, and its message is not kept as
// burned: the message keeps its delete time in that user's store, so the
// user's next login resumes it when it loads the message.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/platform/async_mutex.h"
#include "engine/src/platform/report_queue.h"
#include "engine/src/platform/unique_function.h"
#include "engine/src/status/listener_slot.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim {

class EngineContext;
class UserLogin;

class DestructContext {
 public:
  // The message and its remaining seconds.
  using DestructingSlot = ListenerSlot<void(MessageBox, std::int32_t)>;
  using StopSlot = ListenerSlot<void(MessageBox)>;
  using DestructingListener = DestructingSlot::Listener;
  using StopListener = StopSlot::Listener;
  // The engine's message-sending operation, for the burn notice.
  using Send = UniqueFunction<asio::awaitable<Result<void>>(MessageBox)>;

  DestructContext() = default;
  DestructContext(const DestructContext&) = delete;
  DestructContext& operator=(const DestructContext&) = delete;

  // Whether the message counts down in a login that has not ended.
  asio::awaitable<bool> is_destructing(const MessageBox& message);
  // Starts the countdown of a received private message with a burn
  // duration and a server uid; the burn notice goes through `send` in a task
  // of its own. Both act on the stored row of the message's uid, looked up
  // after the checks of the record and of its countdown: a record whose
  // local id names another message's row is refused (InvalidArgumentMessageUid
  // when its uid is stored, InvalidArgumentMessageId when not) before
  // anything is sent or written; a failed look-up ends a begin after its
  // notice was started.
  asio::awaitable<Result<void>> message_begin_destruct(std::shared_ptr<EngineContext> engine,
                                                       MessageBox message, Send send);
  asio::awaitable<Result<void>> message_stop_destruct(std::shared_ptr<EngineContext> engine,
                                                      MessageBox message);
  // For every message rebuilt from the database: resumes a countdown that
  // had started (in a task on the engine's runtime), unless its row no
  // longer holds the delete time the copy was read with.
  static void add_message_destruct_from_db(const EngineContext& engine, const MessageBox& message);
  // Burns the messages a received burn notice names, and stops counting
  // them; only messages with a burn duration of the notice's own
  // conversation, each once (others are kept, with a warning record). In the
  // files of `login`, the login the notice came in (for none, the login
  // open now). Gives the failure of a read or a delete of a named message
  // (one that may pass before any other: DbOps::failure_may_pass), and
  // ConnectionClosed once `login` has ended (DatabaseNotOpened without any
  // login); the other messages named are burned all the same, and one
  // burned is not found when the notice is handled again.
  asio::awaitable<Result<void>> handle_burn_notice_message(std::shared_ptr<EngineContext> engine,
                                                           MessageBox notice,
                                                           std::shared_ptr<UserLogin> login);
  // Runs the countdown loop unless one runs.
  asio::awaitable<void> destruct_context_start_timer(std::shared_ptr<EngineContext> engine);

  // Each returns once a call in progress of the previous listener has ended;
  // reports still queued go to the new one.
  asio::awaitable<void> set_destructing_listener(std::optional<DestructingListener> listener);
  asio::awaitable<void> set_destruction_stop_listener(std::optional<StopListener> listener);

 private:
  // A message counting down, and the login it counts in.
  struct Countdown {
    MessageBox message;
    std::shared_ptr<UserLogin> login;
  };

  // `read_in`: the number of the login whose database the message was read
  // from; it resumes only in that login.
  asio::awaitable<void> resume_from_db(std::shared_ptr<EngineContext> engine, MessageBox message,
                                       std::uint64_t read_in);
  // Stores a countdown; false (nothing stored) when its login burned the
  // message.
  asio::awaitable<bool> save_to_map(Countdown countdown, std::int32_t remaining);
  // Takes the message out of the countdown and marks it burned in `login`;
  // false when it already was, so that its burn goes to whoever claimed it
  // first, and when `login` has ended or another login that lasts counts the
  // message. A claimed burn whose delete failed is taken back
  // (UserLogin::Burned::erase).
  asio::awaitable<bool> claim_burn(const std::string& uid, const std::shared_ptr<UserLogin>& login);
  // Deletes the message when `remaining` is below 1 (on the server, then
  // locally, both in `login`), then queues its report, which the host hears
  // only while `login` lasts; a failed local delete is given instead, and
  // not reported.
  asio::awaitable<Result<void>> notify_destructing_listener(
      EngineContext& engine, const MessageBox& message, std::int32_t remaining,
      const std::shared_ptr<UserLogin>& login);

  // Lock order: timer_running_, left_duration_map_, destruct_message_map_,
  // then a login's burned uids.
  AsyncMutex<std::map<std::string, Countdown>> destruct_message_map_;
  AsyncMutex<std::map<std::string, std::int32_t>> left_duration_map_;
  AsyncMutex<bool> timer_running_{false};
  // Shared with the queued reports, which may run after a tick has ended.
  std::shared_ptr<DestructingSlot> destructing_listener_ = std::make_shared<DestructingSlot>();
  StopSlot destruction_stop_listener_;
  ReportQueue reports_;
};

}  // namespace vlim
