/*
 * Applies one change to the expansion map of a stored message and writes the result back to the
 * database. handle_message_expansion is the entry: it takes the message's lock, loads the target
 * through find_target and hands it to handle_update, handle_remove or handle_remove_all. Those
 * three work alike: they copy the message, change it in place, write it with db_update and report
 * to the listener only after the write succeeded. A failure comes back as the error side of Result
 * and ends the work there.
 */
#include "engine/src/vmsp/message/content/message_expansion_handling.h"

#include <optional>
#include <utility>

#include "common/dev_log.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/engine_def/kv_info.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/platform/keyed_mutex.h"
#include "engine/src/platform/ticker.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/content/message_expansion_message.h"
#include "engine/src/vmsp/message/conversation_scope.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim::message_expansion {

namespace {

constexpr std::string_view kMessageExpansionHandlingTarget =
    "vlim::vmsp::message::content::message_expansion_message";

// Owning values are built outside the co_await expressions that use them:
// g++ 12 may destroy such temporaries twice.

asio::awaitable<Result<std::optional<MessageBox>>> find_target(
    DbOps db, const std::string& uid, const ConversationIdentifier& conversation) {
  auto lookup = db.get_message_by_uid(uid);
  auto found = co_await std::move(lookup);
  // Three outcomes leave here: a database error, an empty optional, or the message. Resetting the
  // inner optional makes a message of another conversation look exactly like one that is not
  // stored, so the caller needs a single test for both.
  if (found && *found &&
      !is_in_conversation(**found, conversation.conv_type, conversation.target_id,
                          conversation.channel_id)) {
    found->reset();
  }
  co_return found;
}

asio::awaitable<void> notify_removed(EngineContext& engine, const std::vector<std::string>& keys,
                                     const MessageBox& before) {
  // The listener handle stays in a local until the callback has returned. It may hold no listener,
  // hence the test before the call.
  auto listener = co_await engine.status_manager().get_message_expansion_remove_listener_lock();
  if (*listener) (**listener)(keys, before);
}

}  // namespace

asio::awaitable<Result<void>> handle_message_expansion(EngineContext& engine,
                                                       const std::shared_ptr<UserLogin>& login,
                                                       const MessageExpansionMessage& msg,
                                                       const ConversationIdentifier& conversation,
                                                       bool notify) {
  auto& locks = engine.message_expansion_locks;
  DbOps db = engine.db_agent().of(login);
  // This branch comes before every check below: it neither looks up the target nor reads
  // original_msg_uid, and `notify` has no effect on it.
  if (msg.source_msg) {
    // The key is the copy's own uid, so this write queues with changes that name the same message
    // through original_msg_uid. The guard is a local, released only once the awaited write is
    // done.
    auto held = co_await locks.lock(msg.source_msg->message_uid);
    co_return co_await db_update(*msg.source_msg, engine, db);
  }
  if (msg.original_msg_uid.empty()) {
    common::dev_log::error(kMessageExpansionHandlingTarget,
                           "invalid 'msg.original_msg_uid()': is empty");
    co_return std::unexpected(
        record_error(kMessageExpansionHandlingTarget, EngineError::InvalidArgumentMessageUid));
  }
  // The map is read, changed and written (and the change reported) under the
  // message's lock: a change that read the map before another wrote it would
  // write the other's change away.
  auto first_hold = co_await locks.lock(msg.original_msg_uid);
  // Kept in an optional so that the lock can be given up for the pause and taken again into the
  // same variable. Whichever return is reached, its destructor releases what is still held.
  std::optional<KeyedAsyncMutex::Guard> held(std::move(first_hold));
  auto found = co_await find_target(db, msg.original_msg_uid, conversation);
  // A database error ends the call at once; only a missing message earns the second look.
  if (!found) co_return std::unexpected(found.error());
  if (!*found) {
    // The command may overtake the message it changes: look once more,
    // leaving the message to other changes during the pause.
    held.reset();
    co_await sleep(engine.timeouts.message_lookup_retry);
    auto second_hold = co_await locks.lock(msg.original_msg_uid);
    held.emplace(std::move(second_hold));
    found = co_await find_target(db, msg.original_msg_uid, conversation);
    if (!found) co_return std::unexpected(found.error());
    if (!*found) {
      co_return std::unexpected(
          record_error(kMessageExpansionHandlingTarget, EngineError::InvalidArgumentMessageUid));
    }
  }
  // Refers into `found`, which lives in this coroutine's frame. The handlers below are awaited
  // before the frame ends, so the reference stays valid across their suspensions.
  MessageBox& target = **found;
  if (!target.is_ext_supported) {
    co_return std::unexpected(
        record_error(kMessageExpansionHandlingTarget, EngineError::MessageCantExpand));
  }
  // One command makes at most one change. With "clear" 1 and "put" {"a":"1"}, the map is emptied
  // and "a" is not added.
  if (msg.remove_all == 1) {
    if (target.ext_content.empty()) co_return Result<void>{};
    co_return co_await handle_remove_all(target, engine, db, notify);
  }
  // An empty list does not count as a change: "del" [] together with "put" {"k":"v"} falls through
  // to the update.
  if (msg.remove_expansion_key_vec && !msg.remove_expansion_key_vec->empty()) {
    co_return co_await handle_remove(target, engine, db, *msg.remove_expansion_key_vec, notify);
  }
  if (msg.update_expansion_map && !msg.update_expansion_map->empty()) {
    co_return co_await handle_update(target, engine, db, *msg.update_expansion_map, notify);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> handle_update(MessageBox& target, EngineContext& engine, DbOps db,
                                            const TextMap& entries, bool notify) {
  // The copy must be taken before the map changes, since the listener is given the old state.
  MessageBox before = target;
  target.add_ext_content_map(entries);
  // On a failed write the listener hears nothing, although `target` already carries the change in
  // memory.
  if (auto written = co_await db_update(target, engine, db); !written) co_return written;
  if (notify) {
    // Built from the command's entries, not from a comparison with `before`, so a key set again to
    // its old value is reported too.
    std::vector<MessageExpansionKvInfo> changed;
    changed.reserve(entries.size());
    for (const auto& [key, value] : entries) changed.emplace_back(key, value);
    auto listener = co_await engine.status_manager().get_message_expansion_update_listener_lock();
    if (*listener) (**listener)(std::move(changed), std::move(before));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> handle_remove(MessageBox& target, EngineContext& engine, DbOps db,
                                            const std::vector<std::string>& keys, bool notify) {
  MessageBox before = target;
  target.remove_ext_content(keys);
  if (auto written = co_await db_update(target, engine, db); !written) co_return written;
  // Reached only after the write. With stored keys a and b and `keys` {b, c}, the row keeps a and
  // the listener is told b and c.
  if (notify) co_await notify_removed(engine, keys, before);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> handle_remove_all(MessageBox& target, EngineContext& engine, DbOps db,
                                                bool notify) {
  MessageBox before = target;
  target.ext_content.clear();
  if (auto written = co_await db_update(target, engine, db); !written) co_return written;
  if (notify) {
    std::vector<std::string> keys;
    keys.reserve(before.ext_content.size());
    // The target's map is already empty here, so the removed keys have to come from the copy.
    for (const auto& [key, value] : before.ext_content) keys.push_back(key);
    co_await notify_removed(engine, keys, before);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> db_update(const MessageBox& message, EngineContext& engine,
                                        DbOps db) {
  const EngineEnv& env = engine.env();
  auto json = message.get_ext_content_json([&env] { return env.clock().now_ms(); });
  if (!json) co_return std::unexpected(json.error());
  // The row is chosen by message_id, whereas the lookup and the lock use the uid. A map that could
  // not be turned into JSON has returned above, leaving the row untouched.
  auto write = db.update_message_expansion(
      message.message_id, message.is_ext_supported, std::move(*json));
  co_return co_await std::move(write);
}

}  // namespace vlim::message_expansion
