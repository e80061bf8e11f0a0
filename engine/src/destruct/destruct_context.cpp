#include "engine/src/destruct/destruct_context.h"

#include <optional>

#include <boost/asio/this_coro.hpp>

#include "common/dev_log.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/module/message/cancel_download.h"
#include "engine/src/module/message/delete_local_messages.h"
#include "engine/src/module/message/delete_remote_messages.h"
#include "engine/src/platform/spawn.h"
#include "engine/src/platform/ticker.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/content/burn_notice_message.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/message/local_exist_message.h"

namespace vlim {

namespace {

constexpr std::string_view kDestructContextTarget = "vlim::destruct::destruct_context";
// Where the failures of a burn's deletes are recorded.
constexpr std::string_view kBurnTarget = "vlim::module::message";

std::int32_t burn_duration(const MessageBox& message) {
  const BaseInfo* base = message.content.content().get_base_info();
  return base && base->burn_duration ? *base->burn_duration : 0;
}

bool is_private(const MessageBox& message) {
  return message.conv_type.to_i32() == ConversationType(ConversationType::Private).to_i32();
}

bool same_conversation(const MessageBox& a, const MessageBox& b) {
  return a.conv_type.to_i32() == b.conv_type.to_i32() && a.target_id == b.target_id &&
         a.channel_id == b.channel_id;
}

// The checks shared by starting and stopping a countdown.
Result<void> check_burnable(const MessageBox& message) {
  if (!is_private(message)) {
    return std::unexpected(
        record_error(kDestructContextTarget, EngineError::InvalidArgumentConversationType));
  }
  if (burn_duration(message) < 1) {
    return std::unexpected(
        record_error(kDestructContextTarget, EngineError::InvalidArgumentDestructDuration));
  }
  if (message.message_uid.empty()) {
    return std::unexpected(
        record_error(kDestructContextTarget, EngineError::InvalidArgumentMessageUid));
  }
  if (message.direction != MessageDirection::Receive) {
    return std::unexpected(
        record_error(kDestructContextTarget, EngineError::InvalidArgumentMessageDirection));
  }
  return {};
}

// Why a record cannot be bound to its stored row: a refusal of the record
// itself (nothing may be sent or written for it), or a failed read.
struct RowFault {
  EngineError error;
  bool refused = false;
};

// A countdown writes a delete time and deletes a row by local id: that id
// must be the row of the record's uid, or the countdown would act on another
// message. A record of a stored uid takes its row's id (it may come
// without one); a record of a uid that is not stored may not name a row,
// for any row there is another message's.
asio::awaitable<std::optional<RowFault>> bind_to_stored_row(DbOps db, MessageBox& message) {
  auto found = co_await db.get_exist_message_by_uids({message.message_uid});
  if (!found) co_return RowFault{found.error()};
  if (!found->empty()) {
    const std::int64_t stored_id = found->front().id;
    if (message.message_id != 0 && message.message_id != stored_id) {
      common::dev_log::error(kBurnTarget, "invalid 'message.message_id': {} is not the row of {}",
                             message.message_id, message.message_uid);
      co_return RowFault{record_error(kBurnTarget, EngineError::InvalidArgumentMessageUid), true};
    }
    message.message_id = stored_id;
    co_return std::nullopt;
  }
  if (message.message_id == 0) co_return std::nullopt;
  auto row = co_await db.get_message_delete_time(message.message_id);
  if (!row) co_return RowFault{row.error()};
  if (*row) {
    common::dev_log::error(kBurnTarget,
                           "invalid 'message.message_id': {} is the row of another message, {} "
                           "is not stored",
                           message.message_id, message.message_uid);
    co_return RowFault{record_error(kBurnTarget, EngineError::InvalidArgumentMessageId), true};
  }
  co_return std::nullopt;
}

bool has_ended(const std::shared_ptr<UserLogin>& login) {
  return !login || login->has_ended();
}

}  // namespace

asio::awaitable<bool> DestructContext::is_destructing(const MessageBox& message) {
  auto map = co_await destruct_message_map_.lock();
  const auto it = map->find(message.message_uid);
  co_return it != map->end() && !has_ended(it->second.login);
}

asio::awaitable<bool> DestructContext::save_to_map(Countdown countdown, std::int32_t remaining) {
  // The loop's lock order, both held: no tick sees the message without its
  // remaining seconds.
  auto left = co_await left_duration_map_.lock();
  auto messages = co_await destruct_message_map_.lock();
  const std::string uid = countdown.message.message_uid;
  if (countdown.login->burned().contains(uid)) co_return false;
  (*left)[uid] = remaining;
  (*messages).insert_or_assign(uid, std::move(countdown));
  co_return true;
}

asio::awaitable<bool> DestructContext::claim_burn(const std::string& uid,
                                                  const std::shared_ptr<UserLogin>& login) {
  auto left = co_await left_duration_map_.lock();
  auto messages = co_await destruct_message_map_.lock();
  if (has_ended(login)) co_return false;
  // A countdown of an ended login stops anyway; one of a later login is
  // that login's to burn.
  if (const auto it = messages->find(uid);
      it != messages->end() && it->second.login != login && !has_ended(it->second.login)) {
    co_return false;
  }
  if (!login->burned().insert(uid)) co_return false;
  left->erase(uid);
  messages->erase(uid);
  co_return true;
}

asio::awaitable<Result<void>> DestructContext::message_begin_destruct(
    std::shared_ptr<EngineContext> engine, MessageBox message, Send send) {
  if (auto checked = check_burnable(message); !checked) co_return checked;
  if (co_await is_destructing(message)) {
    co_return std::unexpected(
        record_error(kDestructContextTarget, EngineError::MessageDestructing));
  }
  // The countdown is the open login's: everything it reads and writes is
  // in that login's files.
  auto login = co_await engine->db_agent().login();
  DbOps db = engine->db_agent().of(login);
  std::optional<RowFault> fault;
  if (login) {
    fault = co_await bind_to_stored_row(db, message);
  } else {
    fault = RowFault{record_error(kBurnTarget, EngineError::DatabaseNotOpened)};
  }
  if (fault && fault->refused) co_return std::unexpected(fault->error);
  BurnNoticeMessage notice;
  notice.burn_message_uid_vec = {message.message_uid};
  auto notice_message = MessageBox::new_(message.conv_type, message.target_id, message.channel_id,
                                         std::move(notice).into_message_content());
  spawn(
      co_await asio::this_coro::executor,
      [](Send send, MessageBox m) -> asio::awaitable<void> { (void)co_await send(std::move(m)); }(
                                      std::move(send), std::move(notice_message)),
      "burn notice");
  // The notice is on its way; without its row the countdown is not.
  if (fault) co_return std::unexpected(fault->error);
  const std::int64_t now = engine->env().current_timestamp();
  auto stored = co_await db.set_message_delete_time(message.message_id, now);
  if (!stored) co_return stored;
  message.read_time = now;
  const std::int32_t duration = burn_duration(message);
  // A message burned meanwhile (by a notice) has nothing left to count.
  (void)co_await save_to_map({std::move(message), std::move(login)}, duration);
  spawn(co_await asio::this_coro::executor, destruct_context_start_timer(engine), "burn countdown");
  co_return Result<void>{};
}

asio::awaitable<Result<void>> DestructContext::message_stop_destruct(
    std::shared_ptr<EngineContext> engine, MessageBox message) {
  if (auto checked = check_burnable(message); !checked) co_return checked;
  if (!co_await is_destructing(message)) {
    co_return std::unexpected(
        record_error(kDestructContextTarget, EngineError::MessageNotDestructing));
  }
  DbOps db = engine->db_agent().of(co_await engine->db_agent().login());
  if (const auto fault = co_await bind_to_stored_row(db, message)) {
    co_return std::unexpected(fault->error);
  }
  auto stored = co_await db.set_message_delete_time(message.message_id, 0);
  if (!stored) co_return stored;
  {
    auto messages = co_await destruct_message_map_.lock();
    messages->erase(message.message_uid);
  }
  {
    auto left = co_await left_duration_map_.lock();
    left->erase(message.message_uid);
  }
  // The stop is reported at once, on this thread, with no map locked.
  (void)destruction_stop_listener_.call(message);
  co_return Result<void>{};
}

void DestructContext::add_message_destruct_from_db(const EngineContext& engine,
                                                   const MessageBox& message) {
  if (!is_private(message) || burn_duration(message) <= 0 || message.message_uid.empty() ||
      message.read_time <= 0) {
    return;
  }
  auto runtime = engine.runtime();
  if (!runtime) return;  // no engine runtime yet: nothing can count down
  // The message is rebuilt inside a statement, which holds the database
  // (and so its login) for its span.
  const std::uint64_t read_in = engine.db_agent().login_number();
  auto shared = std::const_pointer_cast<EngineContext>(engine.shared_from_this());
  spawn(*runtime, engine.destruct_context().resume_from_db(std::move(shared), message, read_in),
        "burn resume");
}

asio::awaitable<void> DestructContext::resume_from_db(std::shared_ptr<EngineContext> engine,
                                                      MessageBox message, std::uint64_t read_in) {
  // Read in a login that is over (or in none): that user's next login
  // resumes it when it loads the message again.
  auto login = co_await engine->db_agent().login();
  if (!login || login->number() != read_in) co_return;
  // The copy may have been read before a stop, a new begin or a burn of the
  // message: it resumes only while the row still holds the delete time it
  // was read with. Checked under the countdown's locks, which a stop takes
  // after it cleared that time, so no stop can fall between the check and
  // the resume. A burned message is neither counted again nor burned twice.
  auto left_map = co_await left_duration_map_.lock();
  auto messages = co_await destruct_message_map_.lock();
  auto row = co_await engine->db_agent().of(login).get_message_delete_time(message.message_id);
  if (!row || !*row || **row != message.read_time) co_return;
  const std::string uid = message.message_uid;
  UserLogin::Burned& burned = login->burned();
  if (burned.contains(uid)) co_return;
  const std::int64_t elapsed = engine->env().current_timestamp() - message.read_time;
  const std::int64_t left = burn_duration(message) - elapsed / 1000;
  if (left > 0) {
    (*left_map)[uid] = static_cast<std::int32_t>(left);
    messages->insert_or_assign(uid, Countdown{std::move(message), std::move(login)});
    messages.unlock();
    left_map.unlock();
    co_await destruct_context_start_timer(engine);
    co_return;
  }
  // Time is up: claimed here, burned below without the locks.
  (void)burned.insert(uid);
  left_map->erase(uid);
  messages->erase(uid);
  messages.unlock();
  left_map.unlock();
  if (!co_await notify_destructing_listener(*engine, message, 0, login)) burned.erase(uid);
}

asio::awaitable<Result<void>> DestructContext::handle_burn_notice_message(
    std::shared_ptr<EngineContext> engine, MessageBox notice, std::shared_ptr<UserLogin> login) {
  if (!login) login = co_await engine->db_agent().login();
  if (!login) co_return std::unexpected(EngineError::DatabaseNotOpened);
  if (login->has_ended()) co_return std::unexpected(EngineError::ConnectionClosed);
  std::vector<std::string> uids;
  if (const auto* content = notice.content.content_as<BurnNoticeMessage>()) {
    uids = content->burn_message_uid_vec;
  }
  // What the notice's handling gives: a failure that may pass keeps the
  // notice coming until it has burned all it names.
  std::optional<EngineError> failure;
  const auto failed = [&failure](EngineError error) {
    if (!failure || (!DbOps::failure_may_pass(*failure) && DbOps::failure_may_pass(error))) {
      failure = error;
    }
  };
  for (const auto& uid : uids) {
    std::optional<MessageBox> message;
    {
      auto messages = co_await destruct_message_map_.lock();
      if (auto it = messages->find(uid); it != messages->end() && it->second.login == login) {
        message = it->second.message;
      }
    }
    if (!message) {
      // Rebuilding a message whose countdown had started resumes it in a
      // task of its own; claim_burn below keeps that task from counting (or
      // burning) the message this notice deletes.
      auto stored = co_await engine->db_agent().of(login).get_message_by_uid(uid);
      if (!stored) {
        failed(stored.error());
        continue;
      }
      if (*stored) message = std::move(**stored);
    }
    // A peer burns only messages of the conversation it shares with us.
    if (!message || !same_conversation(*message, notice)) continue;
    // ... and only those sent to burn after reading: any member could
    // otherwise wipe the user's ordinary history, the user's own texts
    // included.
    if (burn_duration(*message) < 1) {
      log_fields(*engine, LogLevel::Warn, "P-burn_notice-S", "description|uid|sender_id",
                 {"notice names a message without burn duration, kept", uid, notice.sender_id});
      continue;
    }
    // Counting stops here: the message is burned now, once.
    if (!co_await claim_burn(uid, login)) {
      if (login->has_ended()) failed(EngineError::ConnectionClosed);
      continue;
    }
    if (auto burned = co_await notify_destructing_listener(*engine, *message, 0, login); !burned) {
      login->burned().erase(uid);
      failed(burned.error());
    }
  }
  if (failure) co_return std::unexpected(*failure);
  co_return Result<void>{};
}

asio::awaitable<void> DestructContext::destruct_context_start_timer(
    std::shared_ptr<EngineContext> engine) {
  auto running = co_await timer_running_.lock();
  if (*running) co_return;
  *running = true;
  Ticker ticker(co_await asio::this_coro::executor, engine->timeouts.destruct_tick);
  while (true) {
    (void)co_await ticker.tick();
    // One tick is one step for begin, stop and burn notices: its deletes run
    // under the maps' locks and its reports are queued under them, in uid
    // order; the host hears them after the locks are released.
    auto left = co_await left_duration_map_.lock();
    auto messages = co_await destruct_message_map_.lock();
    // A countdown whose login has ended stops here, unreported and not
    // burned: that user's next login resumes it from the stored delete time.
    for (auto it = messages->begin(); it != messages->end();) {
      if (has_ended(it->second.login)) {
        left->erase(it->first);
        it = messages->erase(it);
      } else {
        ++it;
      }
    }
    if (left->empty()) {
      *running = false;
      co_return;
    }
    std::vector<std::string> done;
    for (auto& [uid, seconds] : *left) {
      if (--seconds <= 0) done.push_back(uid);
    }
    std::set<std::string> not_deleted;
    for (const auto& [uid, countdown] : *messages) {
      auto it = left->find(uid);
      if (!co_await notify_destructing_listener(
              *engine, countdown.message, it == left->end() ? 0 : it->second, countdown.login)) {
        not_deleted.insert(uid);
      }
    }
    for (const auto& uid : done) {
      left->erase(uid);
      const auto it = messages->find(uid);
      if (it == messages->end()) continue;
      // A message whose local copy could not be deleted is burned again
      // when it is next loaded.
      if (!not_deleted.contains(uid)) (void)it->second.login->burned().insert(uid);
      messages->erase(it);
    }
  }
}

asio::awaitable<Result<void>> DestructContext::notify_destructing_listener(
    EngineContext& engine, const MessageBox& message, std::int32_t remaining,
    const std::shared_ptr<UserLogin>& login) {
  if (remaining < 1) {
    // The server copy first, not waiting for its answer; whatever becomes of
    // it, the local copy goes now.
    co_await message::delete_remote_messages(engine, login, message.conv_type, message.target_id,
                                             message.channel_id, {message});
    DbOps db = engine.db_agent().of(login);
    auto local = co_await db.delete_message_rows({.ids = {message.message_id}},
                                                 engine.message_context.media_object_names());
    // Its download's files go in a task of their own: the tick holds the
    // countdown maps, which no file work waits under.
    if (local && !local->media.empty()) {
      spawn(co_await asio::this_coro::executor,
            message::cancel_downloads_of_deleted(engine.shared_from_this(), login,
                                                 std::move(local->media)),
            "downloads of a burned message");
    }
    if (!local) {
      // The end of the login is no failure of the store.
      if (local.error() != EngineError::ConnectionClosed)
        (void)record_error(kBurnTarget, local.error());
      // Not burned: the host hears of it when it is.
      co_return std::unexpected(local.error());
    }
  }
  // The host hears it only while the login lasts: a report still queued at
  // the logout would reach the next login's listener.
  reports_.post(co_await asio::this_coro::executor,
                [slot = destructing_listener_, message, remaining, login] {
                  if (!has_ended(login)) (void)slot->call(message, remaining);
                });
  co_return Result<void>{};
}

asio::awaitable<void> DestructContext::set_destructing_listener(
    std::optional<DestructingListener> listener) {
  return destructing_listener_->set(std::move(listener));
}

asio::awaitable<void> DestructContext::set_destruction_stop_listener(
    std::optional<StopListener> listener) {
  return destruction_stop_listener_.set(std::move(listener));
}

}  // namespace vlim
