// The agent's operations: each hands one statement of the open database to
// DbOps::run, which holds the database slot for its span.

#include <algorithm>

#include "common/dev_log.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/storage/sqldb/db_mapper.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/storage/sqldb/received_page.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/unprepared_send.h"
#include "engine/src/vmsp/message/content/delivered_message.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/message/local_exist_message.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim {

namespace {

// The target passed to record_error and dev_log::warn throughout this file, so that errors and
// warnings raised here carry the same name.
constexpr std::string_view kDbAgentOpsTarget = "vlim::store::db_agent";

// A statement whose count or id the agent's callers do not take.
asio::awaitable<DbResult<void>> discard(asio::awaitable<DbResult<std::int64_t>> statement) {
  // An error passes on unchanged; a success loses its number. A statement that reports 0 therefore
  // reads the same as one that reports 1, so an operation that must tell its caller whether a row
  // was touched should not go through here.
  auto result = co_await std::move(statement);
  // The error is moved into the new result because DbResult<void> and DbResult<std::int64_t> are
  // different types: the result cannot be returned as it is.
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return DbResult<void>{};
}

// Takes the message and conversation by value, so that they live in the coroutine's frame for as
// long as the insert is awaited. The database is only a reference: the caller must keep it alive
// until this coroutine has ended.
asio::awaitable<DbResult<std::int64_t>> insert_one(const DbSqlite& db, MessageBox message,
                                                   Conversation conversation,
                                                   bool check_public_service) {
  // Both are passed as named values, not moved: they stay in this frame until the statement has
  // answered.
  auto id = co_await db.insert_message_if_new(message, conversation, nullptr, check_public_service);
  if (!id) co_return std::unexpected(std::move(id.error()));
  // An id of 0 stands for no row, although the statement itself reported no error. Turning it into
  // an io_error keeps 0 out of the successful results: a statement answering 42 gives 42, one
  // answering 0 gives an error, and callers need no check of their own.
  if (*id == 0) co_return std::unexpected(DbError::io_error("insert message failed"));
  co_return *id;
}

// Sorts the outcome of insert_one into three: a row id, a refusal carried as a value, or an error.
// A caller that checks only whether the result holds a value takes a refused message for a stored
// one; it has to look at `refused` as well.
asio::awaitable<DbResult<DbOps::ReceivedStore>> store_one(const DbSqlite& db, MessageBox message,
                                                          Conversation conversation,
                                                          bool check_public_service) {
  // The parameters are moved on because nothing below reads them: the answers are built from the
  // id or the error alone.
  auto id =
      co_await insert_one(db, std::move(message), std::move(conversation), check_public_service);
  if (id) co_return DbOps::ReceivedStore{.id = *id};
  // An error for which refuses_what_it_is() holds ends as a successful result with the error's
  // debug text in `refused` and no id set. This separates a message the store will not take from a
  // store that could not do its work.
  if (id.error().refuses_what_it_is()) {
    co_return DbOps::ReceivedStore{.refused = id.error().debug()};
  }
  // What is left is a failure of the store itself, including the io_error that insert_one makes of
  // id 0 unless refuses_what_it_is() claims it. It stays an error, so that the caller does not
  // record it as a refusal.
  co_return std::unexpected(std::move(id.error()));
}

// A kind the store keeps; any other message gets no row.
bool stored_kind(const MessageBox& message) {
  // Only Save and Count lead to a row. The two local inserts below ask this before anything else,
  // so a message with another flag is not rejected for its id and does not by itself cause a
  // statement to run.
  const MessageFlag flag = message.content.msg_type().flag;
  return flag == MessageFlag::Save || flag == MessageFlag::Count;
}

// Wraps a value that is already known in an awaitable, so that a plain function can answer early
// with the same type it returns for a database statement. The value is a by-value parameter and so
// is kept in the coroutine frame until the caller awaits it.
template <class T>
asio::awaitable<Result<T>> ready(Result<T> value) {
  co_return value;
}

// The one row a single local insert stored, or found stored.
asio::awaitable<Result<MessageBox>> first_local_row(
    asio::awaitable<Result<DbSqlite::LocalStored>> statement) {
  // An awaitable can only be moved and is awaited once, hence the move. The statement was built by
  // the caller; this coroutine holds nothing else, in particular no pointer to a DbOps.
  auto stored = co_await std::move(statement);
  if (!stored) co_return std::unexpected(stored.error());
  // A success with no rows has to be caught before front(), which is undefined on an empty list.
  // The caller was promised a message, so it is told MessageSavedError instead.
  if (stored->empty()) {
    co_return std::unexpected(record_error(kDbAgentOpsTarget, EngineError::MessageSavedError));
  }
  // The caller gets the row as the store reports it, not the message it passed in, so it should go
  // on with this one. Moving out of the list is fine since the list ends with this coroutine.
  co_return std::move(stored->front());
}

// Waits for the insert and keeps only whether it succeeded. Unlike first_local_row, it accepts an
// empty list of rows as a success, because its caller is promised no message.
asio::awaitable<Result<void>> nothing_of(asio::awaitable<Result<DbSqlite::LocalStored>> statement) {
  auto stored = co_await std::move(statement);
  if (!stored) co_return std::unexpected(stored.error());
  co_return Result<void>{};
}

}  // namespace

// The pattern of most operations here: a plain function that builds the statement and returns what
// run gives it. Its by-value parameters end when it returns, possibly before the statement has
// run, so they are moved into the closure, which owns them from then on. Capturing them by
// reference would leave the statement reading destroyed strings.
asio::awaitable<Result<std::optional<MessageBox>>> DbOps::get_message_by_uid(std::string msg_uid) {
  return run<std::optional<MessageBox>>([msg_uid = std::move(msg_uid)](const DbSqlite& db) {
    return db.get_message_by_uid(msg_uid);
  });
}

// The id is a plain number, so the closure takes a copy and nothing needs to be moved.
asio::awaitable<Result<std::optional<MessageBox>>> DbOps::get_message_by_id(std::int64_t id) {
  return run<std::optional<MessageBox>>(
      [id](const DbSqlite& db) { return db.get_message_by_id(id); });
}

// The whole list goes down in one statement, so the rows are read under one hold of the database
// slot and not one hold for each uid.
asio::awaitable<Result<DbOps::Messages>> DbOps::get_message_by_uid_vec(Texts msg_uids) {
  return run<Messages>([msg_uids = std::move(msg_uids)](const DbSqlite& db) {
    return db.get_message_by_uid_vec(msg_uids);
  });
}

// Answers a refusal by the store as an error, like any other failure. store_received_message runs
// the same insert but reports a refusal as a value; choose between them by whether the caller must
// tell the two apart.
asio::awaitable<Result<std::int64_t>> DbOps::insert_message_and_conversation(
    MessageBox message, Conversation conversation, bool check_public_service) {
  return run<std::int64_t>([message = std::move(message), conversation = std::move(conversation),
                            check_public_service](const DbSqlite& db) {
    // The closure is not mutable, so its captures are const here and insert_one, which takes them
    // by value, gets copies of its own.
    return insert_one(db, message, conversation, check_public_service);
  });
}

// A successful result does not yet mean a row: store_one fills either `id` or `refused`. An error
// is left for the cases where the message was not refused but could not be stored, such as no open
// database.
asio::awaitable<Result<DbOps::ReceivedStore>> DbOps::store_received_message(
    MessageBox message, Conversation conversation, bool check_public_service) {
  return run<ReceivedStore>([message = std::move(message), conversation = std::move(conversation),
                             check_public_service](const DbSqlite& db) {
    return store_one(db, message, conversation, check_public_service);
  });
}

asio::awaitable<Result<std::int64_t>> DbOps::insert_or_update_message(MessageBox message) {
  return run<std::int64_t>([message = std::move(message)](const DbSqlite& db) {
    return db.insert_or_update_message(message);
  });
}

// Stores one new local message and gives back its row. The kind is checked before the id: a
// message with neither the Save nor the Count flag comes back unchanged, even with id 7, and needs
// no open database. A message of a stored kind with id 7 is answered with MessageSavedError, and
// with id 0 it goes to the store.
asio::awaitable<Result<MessageBox>> DbOps::insert_local_message(MessageBox message) {
  // Such a message gets no row, so the message returned keeps the message_id it came with. A
  // success of this method is therefore no proof that a row exists.
  if (!stored_kind(message)) return ready<MessageBox>(std::move(message));
  // An id other than 0 says the message already names a row, and this path is for new ones. The
  // error is recorded when the method is called, not when its result is awaited, since the
  // argument of ready is built first.
  if (message.message_id != 0) {
    return ready<MessageBox>(
        std::unexpected(record_error(kDbAgentOpsTarget, EngineError::MessageSavedError)));
  }
  // Started here, not in a coroutine of this object: a caller may await it
  // after the DbOps it came from is gone.
  return first_local_row(
      run<DbSqlite::LocalStored>([messages = Messages{std::move(message)}](const DbSqlite& db) {
        // The rows are asked for with `true`, since first_local_row gives one of them back;
        // insert_local_messages passes `false` and ignores the rows.
        return db.insert_local_messages(messages, true);
      }));
}

// The list form of insert_local_message: it answers success or failure and no rows. Both checks
// run before any statement, so a list refused here leaves the store untouched and there is no
// half-stored list to undo.
asio::awaitable<Result<void>> DbOps::insert_local_messages(Messages messages) {
  // none_of is true for an empty list as well, so an empty list and a list with nothing to store
  // both succeed without a database being open.
  if (std::none_of(messages.begin(), messages.end(), stored_kind)) {
    return ready<void>(Result<void>{});
  }
  // One message of a stored kind with an id refuses the whole list. With Save id 0 and Save id 5
  // the answer is MessageSavedError and neither is stored; with Save id 0 and an unstored kind
  // with id 5 the insert goes on, since the second would get no row anyway.
  if (std::any_of(messages.begin(), messages.end(),
                  [](const MessageBox& m) { return stored_kind(m) && m.message_id != 0; })) {
    return ready<void>(
        std::unexpected(record_error(kDbAgentOpsTarget, EngineError::MessageSavedError)));
  }
  return nothing_of(
      run<DbSqlite::LocalStored>([messages = std::move(messages)](const DbSqlite& db) {
        // The whole list is handed down, including messages of a kind that stored_kind turns away:
        // the checks above decide whether to run, they do not filter.
        return db.insert_local_messages(messages, false);
      }));
}

// The pairs go to one statement, so they share one hold of the database slot. Calling
// insert_message_and_conversation in a loop would take the slot anew for each pair and let other
// work in between.
asio::awaitable<Result<DbOps::Ids>> DbOps::insert_messages_and_conversations(
    std::vector<std::pair<MessageBox, Conversation>> pairs, bool check_public_service) {
  return run<Ids>([pairs = std::move(pairs), check_public_service](const DbSqlite& db) {
    return db.insert_messages_and_conversations(pairs, nullptr, check_public_service);
  });
}

asio::awaitable<Result<void>> DbOps::update_messages_and_conversations(
    std::vector<std::pair<MessageBox, Conversation>> pairs, bool check_public_service) {
  return run<void>([pairs = std::move(pairs), check_public_service](const DbSqlite& db) {
    return db.update_messages_and_conversations(pairs, check_public_service);
  });
}

// The two flags are passed on as given and sit side by side as plain bools: a call that swaps them
// still compiles, so check the order at the call.
asio::awaitable<Result<DbOps::Messages>> DbOps::insert_messages(Messages messages, bool skip_stored,
                                                                bool include_stored) {
  return run<Messages>(
      [messages = std::move(messages), skip_stored, include_stored](const DbSqlite& db) {
        return db.insert_messages(messages, skip_stored, include_stored);
      });
}

asio::awaitable<Result<void>> DbOps::update_messages(Messages messages) {
  return run<void>([messages = std::move(messages)](const DbSqlite& db) {
    return db.update_messages(messages);
  });
}

// Hands back the number the statement reports, where update_message_expansion, which writes the
// same two expansion arguments, drops its number. Use this one when the caller has to see it.
asio::awaitable<Result<std::int64_t>> DbOps::update_message_with_id(std::int64_t id,
                                                                    SentStatus status,
                                                                    bool ext_supported,
                                                                    std::string ext_msg,
                                                                    std::string content) {
  // The default capture copies just the small values the body names: id, status and ext_supported.
  // The strings are listed so that they are moved. The body names no member, so `this` is not
  // captured and the closure does not depend on the DbOps; using a member such as login_ inside
  // would change that without a word from the capture list.
  return run<std::int64_t>(
      [=, ext_msg = std::move(ext_msg), content = std::move(content)](const DbSqlite& db) {
        return db.update_message_with_id(id, status, ext_supported, ext_msg, content);
      });
}

// The message id and the send time are neighbours of the same integer type, as are the three
// strings around them among themselves. The compiler cannot notice a swap, so the order here, in
// the closure and in the statement has to stay the same.
asio::awaitable<Result<std::int64_t>> DbOps::update_send_message_result(
    ConversationType conv_type, std::string target_id, std::string channel_id, std::int64_t id,
    std::int64_t send_time, std::string msg_uid, SentStatus status) {
  return run<std::int64_t>([=, target_id = std::move(target_id), channel_id = std::move(channel_id),
                            msg_uid = std::move(msg_uid)](const DbSqlite& db) {
    return db.update_send_message_result(conv_type, target_id, channel_id, id, send_time, msg_uid,
                                         status);
  });
}

// The number the statement returns is dropped by discard, so success means that the statement ran,
// not that a row with this id was there. DbAgent::set_own_sent_status answers a bool and also
// names the login and the conversation.
asio::awaitable<Result<void>> DbOps::set_sent_status(std::int64_t id, SentStatus status) {
  return run<void>(
      [id, status](const DbSqlite& db) { return discard(db.set_sent_status(id, status)); });
}

// Works on the database of the given login, found through database_of, instead of going through
// DbOps::run. `written` is handed to the statement and gets the store's own result, while the
// awaiting caller gets it as an engine error or a bool. When there is no database, `written` is
// dropped without being called, so a caller must not rely on it alone to learn the outcome.
asio::awaitable<Result<bool>> DbAgent::set_own_sent_status(
    std::shared_ptr<UserLogin> login, ConversationType conv_type, std::string target_id,
    std::string channel_id, std::int64_t id, SentStatus status,
    UniqueFunction<void(const DbResult<bool>&)> written) {
  // `target` is a local of the coroutine and so lives across the await below; its db pointer is
  // used for the whole of the statement.
  auto target = co_await database_of(login);
  // This must come before the pointer is used. It also comes before `written` is moved away, which
  // is why the callback stays uncalled on this path.
  if (target.db == nullptr) {
    co_return std::unexpected(record_error(kDbAgentOpsTarget, EngineError::DatabaseNotOpened));
  }
  auto set = co_await target.db->set_own_sent_status(conv_type, target_id, channel_id, id, status,
                                                     std::move(written));
  // The store's error is translated for the engine's callers here; `written` receives the
  // untranslated one.
  if (!set) co_return std::unexpected(EngineError::from(set.error()));
  // A false is a success of the call: the statement ran and answered false. Callers have to look
  // at the value and not only at whether there is one.
  co_return *set;
}

// Gives every send the login still held unprepared an outcome, with a FAILED row where the store
// can take one. The sends are taken, turned into rows in the same order and written together;
// `settle` then matches results to sends by index. Nothing is returned: the outcome goes to each
// send's `told`, and `written` is signalled last. What `settle` did not reach is settled by the
// closing loop, so a closed database or a failed write leaves no send waiting.
asio::awaitable<void> DbAgent::store_unprepared(std::shared_ptr<UserLogin> login) {
  if (!login) co_return;
  // From here on this coroutine answers for the sends it took. An early return added below this
  // point would have to settle and signal them first.
  auto sends = login->take_unprepared();
  if (sends.empty()) co_return;
  // One row per send, in the order of `sends`. The results are read by the same index, so skipping
  // a send while building the rows would give every later send the outcome of its neighbour.
  DbSqlite::UnpreparedRows rows;
  rows.reserve(sends.size());
  for (const auto& send : sends) {
    // Set before the row is built, and on the send's own message: the row then says FAILED, and so
    // does the copy that not_stored hands out when there is no row.
    send->message.sent_status = SentStatus::FAILED;
    rows.emplace_back(send->message, send->directed_users);
  }
  // A send with no row hears so: its message stored nowhere, message_id 0.
  const auto not_stored = [](UnpreparedSend& send, EngineError code) {
    // Works on a copy, so clearing the id for the caller leaves the send's own message, with the
    // id it was sent with, as it was.
    MessageBox message = send.message;
    message.message_id = 0;
    send.told->settle(code, std::move(message));
  };
  // Settled on the thread that wrote the rows, once the transaction has
  // ended: a send dropped by the engine's end from then on still tells
  // what the store holds. A message sent again whose id names no row of
  // the user's own in its conversation is refused as a send again while
  // connected is; a new message the store could not write is
  // MessageSavedError, and a message sent again whose row it could not
  // write is told the store's code with that row as it stands.
  UniqueFunction<void(DbResult<DbSqlite::UnpreparedStored>, DbSqlite::UnpreparedStored)> settle =
      [sends, not_stored](DbResult<DbSqlite::UnpreparedStored> stored,
                          DbSqlite::UnpreparedStored kept) {
        // Both lists are checked against the index before they are read, as either may be shorter
        // than `sends`. Say three sends meet a failed write and `kept` holds a row, then an empty
        // entry: the first is told the store's error with that row, the second and third are told
        // MessageSavedError with id 0.
        for (std::size_t i = 0; i < sends.size(); ++i) {
          // Tried first, because a failed write does not mean that a send has no row: a message
          // sent again may still have its earlier one. Telling that caller id 0 would deny a row
          // that exists.
          if (!stored && i < kept.size() && kept[i]) {
            sends[i]->told->settle(EngineError::from(stored.error()), std::move(*kept[i]));
          } else if (!stored || i >= stored->size()) {
            // Reached when the write failed and no row was kept for this send, and also when it
            // succeeded but returned fewer entries than there are sends. The second case must be
            // caught before the next branch indexes the list.
            not_stored(*sends[i], EngineError::MessageSavedError);
          } else if ((*stored)[i]) {
            // The row was written, yet the send still ends in an error: the message was stored and
            // not sent. The stored row goes along with ConnectionClosed, so that the caller has
            // the id under which it can be sent again.
            sends[i]->told->settle(EngineError::ConnectionClosed, std::move(*(*stored)[i]));
          } else {
            // The write succeeded but has no row for this send, and the id it came with chooses
            // the code. With id 12 it was sent again and named no fitting row:
            // InvalidArgumentMessageId. With id 0 it was new: MessageSavedError. Either way the
            // message given back has id 0.
            not_stored(*sends[i], sends[i]->message.message_id >= 1
                                      ? EngineError::InvalidArgumentMessageId
                                      : EngineError::MessageSavedError);
          }
        }
      };
  {
    // The surrounding braces end `target` before the loop below signals the sends, so whoever
    // wakes on `written` does not find this coroutine still holding the database.
    auto target = co_await database_of(login);
    // With no database `settle` is never handed over and so never runs. The error is only recorded
    // here; telling the sends is left to the closing loop, as it is when the write reports an
    // error.
    if (target.db == nullptr) {
      (void)record_error(kDbAgentOpsTarget, EngineError::DatabaseNotOpened);
    } else if (auto written = co_await target.db->store_unprepared_sends(rows, std::move(settle));
               !written) {
      (void)record_error(kDbAgentOpsTarget, EngineError::from(written.error()));
    }
  }
  // What no transaction settled (none ran) has no row either.
  for (const auto& send : sends) {
    // The check keeps a send from being settled twice, since `settle` has normally told it
    // already. `written` is signalled for every send, with or without a row, and only after its
    // outcome is settled, so a waiter that wakes on it can read the outcome at once.
    if (!send->told->settled()) not_stored(*send, EngineError::MessageSavedError);
    (void)send->written.send({});
  }
}

asio::awaitable<Result<void>> DbOps::set_received_status(std::int64_t id, ReceivedStatus status) {
  return run<void>([id, status](const DbSqlite& db) { return db.set_received_status(id, status); });
}

asio::awaitable<Result<void>> DbOps::set_message_deliver_time(
    std::string target_id, std::string channel_id, std::vector<PrivateMessageDeliverInfo> reports) {
  // An empty report list is logged and answered as a success before run is reached, so it succeeds
  // even with no database open. The small coroutine returned for it captures nothing on purpose:
  // the lambda object is gone by the time the result is awaited, and a capture would be read after
  // its end.
  if (reports.empty()) {
    common::dev_log::warn(kDbAgentOpsTarget, "set_message_deliver_time,but deliver_infos is empty");
    return []() -> asio::awaitable<Result<void>> { co_return Result<void>{}; }();
  }
  return run<void>([target_id = std::move(target_id), channel_id = std::move(channel_id),
                    reports = std::move(reports)](const DbSqlite& db) {
    return db.set_message_deliver_time(target_id, channel_id, reports);
  });
}

asio::awaitable<Result<void>> DbOps::set_message_delete_time(std::int64_t id,
                                                             std::int64_t delete_time) {
  return run<void>([id, delete_time](const DbSqlite& db) {
    return db.set_message_delete_time(id, delete_time);
  });
}

asio::awaitable<Result<std::optional<std::int64_t>>> DbOps::get_message_delete_time(
    std::int64_t id) {
  return run<std::optional<std::int64_t>>(
      [id](const DbSqlite& db) { return db.get_message_delete_time(id); });
}

// The content, its object name and its search text are written by one statement. A caller that
// changes the content has to pass all three as they belong together; this method derives none of
// them from another.
asio::awaitable<Result<void>> DbOps::set_message_content(std::int64_t id, std::string content,
                                                         std::string object_name,
                                                         std::string search) {
  return run<void>([id, content = std::move(content), object_name = std::move(object_name),
                    search = std::move(search)](const DbSqlite& db) {
    return db.set_message_content(id, content, object_name, search);
  });
}

asio::awaitable<Result<void>> DbOps::set_message_extra(std::int64_t id, std::string extra) {
  return run<void>([id, extra = std::move(extra)](const DbSqlite& db) {
    return db.set_message_extra(id, extra);
  });
}

// The bool is the statement's own answer and separate from an error: false arrives as a successful
// result.
asio::awaitable<Result<bool>> DbOps::set_message_local_path(ConversationType conv_type,
                                                            std::string target_id,
                                                            std::string channel_id, std::int64_t id,
                                                            std::string path) {
  return run<bool>([=, target_id = std::move(target_id), channel_id = std::move(channel_id),
                    path = std::move(path)](const DbSqlite& db) {
    return db.set_message_local_path(conv_type, target_id, channel_id, id, path);
  });
}

// An agent method that names its login: the statement is run for that login, not just for
// whichever database is open when its turn comes. A media url that arrives late thus stays tied to
// the account it belongs to, where the same row id could exist for another.
asio::awaitable<Result<bool>> DbAgent::set_message_media_url(
    std::shared_ptr<UserLogin> login, ConversationType conv_type, std::string target_id,
    std::string channel_id, std::int64_t id, std::string url, std::string name) {
  // `login` is moved into the call while the closure is built beside it. That is sound because the
  // closure does not name `login`, so the default capture takes no copy of it; using it in the
  // body would make the result depend on the order in which the arguments are evaluated.
  return run_for<bool>(
      std::move(login), [=, target_id = std::move(target_id), channel_id = std::move(channel_id),
                         url = std::move(url), name = std::move(name)](const DbSqlite& db) {
        return db.set_message_media_url(conv_type, target_id, channel_id, id, url, name);
      });
}

asio::awaitable<Result<void>> DbOps::update_message_expansion(std::int64_t id, bool ext_supported,
                                                              std::string ext_msg) {
  return run<void>([id, ext_supported, ext_msg = std::move(ext_msg)](const DbSqlite& db) {
    // The count is dropped, so a message id that matches no row is not reported to the caller.
    return discard(db.update_message_expansion(id, ext_supported, ext_msg));
  });
}

asio::awaitable<Result<void>> DbOps::update_message_read_receipt_info(std::string msg_uid,
                                                                      std::string json) {
  return run<void>([msg_uid = std::move(msg_uid), json = std::move(json)](const DbSqlite& db) {
    return db.update_message_read_receipt_info(msg_uid, json);
  });
}

// All receipts go down in one statement. update_message_read_receipt_info does the same for a
// single uid and would take the slot again for each.
asio::awaitable<Result<void>> DbOps::update_message_read_receipt_info_map(
    std::map<std::string, std::string> receipts) {
  return run<void>([receipts = std::move(receipts)](const DbSqlite& db) {
    return db.update_message_read_receipt_info_map(receipts);
  });
}

asio::awaitable<Result<std::vector<LocalExistMessage>>> DbOps::get_exist_message_by_uids(
    Texts msg_uids) {
  return run<std::vector<LocalExistMessage>>([msg_uids = std::move(msg_uids)](const DbSqlite& db) {
    return db.get_exist_message_by_uids(msg_uids);
  });
}

// Looks messages up by cuid instead of uid; only this form lets the caller say whether sent
// messages are wanted.
asio::awaitable<Result<std::vector<LocalExistMessage>>> DbOps::get_exist_message_by_cuids(
    Ids msg_cuids, bool include_sent) {
  return run<std::vector<LocalExistMessage>>(
      [msg_cuids = std::move(msg_cuids), include_sent](const DbSqlite& db) {
        return db.get_exist_message_by_cuids(msg_cuids, include_sent);
      });
}

asio::awaitable<Result<std::optional<std::int64_t>>> DbOps::get_sent_message_id_by_cuid(
    ConversationType conv_type, std::string target_id, std::string channel_id,
    std::int64_t msg_cuid) {
  return run<std::optional<std::int64_t>>([=, target_id = std::move(target_id),
                                           channel_id = std::move(channel_id)](const DbSqlite& db) {
    return db.get_sent_message_id_by_cuid(conv_type, target_id, channel_id, msg_cuid);
  });
}

// Starts reading early what store_received_page will need for a page. It is a plain function and
// never waits: when the read side is not free at once, or the open database is not the right one,
// it returns an ahead without rows. store_received_page takes such an ahead as well, so a caller
// need not check. Otherwise the lookup fills `rows_`, which the returned ahead shares.
ReceivedPageLookAhead DbOps::look_ahead_received_page(Texts uids, Ids cuids) {
  ReceivedPageLookAhead ahead;
  // Nothing to look up, so the read side is not touched.
  if (uids.empty() && cuids.empty()) return ahead;
  // try_read in place of an awaited read: waiting here would delay the page that this lookup is
  // meant to speed up.
  auto guard = agent_->db_->try_read();
  // Each star goes one step deeper: `guard` is empty when the read side was not free, `**guard` is
  // false when no database is open, and `***guard` is the database. The tests rely on this order,
  // since a later one reads through what an earlier one checked. With a login set, the database
  // must be that login's and the login must not have ended; without one, any open database will
  // do.
  if (!guard || !**guard || (login_ && ((**guard).login != login_ || login_->has_ended()))) {
    return ahead;
  }
  // Made only once the lookup is certain to start, so a null `rows_` means that there was no
  // lookup. It is shared because the lookup and the returned ahead both hold it.
  ahead.rows_ = std::make_shared<ReceivedPageAhead>();
  // A login's read is cut by its end, as its statements are.
  const DbSqlite db = login_ ? (***guard).cut_by(login_->files_cut()) : ***guard;
  // The read side stays held until the rows are read, as for any statement.
  db.look_up_received_page(std::move(uids), std::move(cuids), ahead.rows_,
                           [guard = std::move(*guard)]() mutable { guard.unlock(); });
  // The rows may still be on their way at this point. The caller only carries the ahead to
  // store_received_page and should not expect to find them filled in.
  return ahead;
}

// Stores a page of received messages and reports failure inside the outcome, in `failed`, not as a
// Result. A caller therefore always gets an outcome and has to look at `failed`. The `ahead`
// belongs to this page; it is used up here.
asio::awaitable<ReceivedPageOutcome> DbOps::store_received_page(
    std::vector<std::pair<MessageBox, Conversation>> pairs, bool check_public_service,
    bool check_unsent, ReceivedPageLookAhead ahead) {
  // Worked out before the run because `pairs` is moved into the closure. A later failure has to
  // name a step, and by then the page is no longer here to derive it from.
  const std::optional<ReceivedPageStep> first = first_database_step(pairs, check_unsent);
  // No step needs the database, so the page is done: the outcome is the default one, with no
  // failure, even when no database is open.
  if (!first) co_return ReceivedPageOutcome{};
  auto stored = co_await run<ReceivedPageOutcome>(
      [pairs = std::move(pairs), check_public_service, check_unsent,
       rows = std::move(ahead.rows_)](const DbSqlite& db) mutable {
        // The closure is mutable and gives its page and rows away, which avoids copying them. It
        // can therefore run only once: a second call would find them moved from.
        return db.store_received_page(std::move(pairs), check_public_service, check_unsent,
                                      std::move(rows));
      });
  // An error of the run as a whole, such as no open database, carries no step of its own. It is
  // put down to the first step that would have used the database, so the caller handles it like a
  // failure in that step.
  if (!stored) co_return ReceivedPageOutcome{.failed = ReceivedPageFailure{*first, stored.error()}};
  co_return std::move(*stored);
}

// before_count and after_count are two separate limits around send_time, of the same type and side
// by side. get_history_messages_by_id has the same shape with a message id in place of the time;
// both are 64-bit integers, so passing the wrong one compiles.
asio::awaitable<Result<DbOps::Messages>> DbOps::get_history_messages_by_time(
    ConversationType conv_type, std::string target_id, std::string channel_id, Texts object_names,
    std::int64_t send_time, std::uint32_t before_count, std::uint32_t after_count) {
  return run<Messages>([=, target_id = std::move(target_id), channel_id = std::move(channel_id),
                        object_names = std::move(object_names)](const DbSqlite& db) {
    return db.get_history_messages_by_time(conv_type, target_id, channel_id, object_names,
                                           send_time, before_count, after_count);
  });
}

asio::awaitable<Result<DbOps::Messages>> DbOps::get_history_messages_by_id(
    ConversationType conv_type, std::string target_id, std::string channel_id, Texts object_names,
    std::int64_t msg_id, std::uint32_t before_count, std::uint32_t after_count) {
  return run<Messages>([=, target_id = std::move(target_id), channel_id = std::move(channel_id),
                        object_names = std::move(object_names)](const DbSqlite& db) {
    return db.get_history_messages_by_id(conv_type, target_id, channel_id, object_names, msg_id,
                                         before_count, after_count);
  });
}

// One count and a direction here, where the two methods above take a count for each side. The
// sender ids and object names share one type and differ only by position.
asio::awaitable<Result<DbOps::Messages>> DbOps::get_history_messages_by_senders(
    ConversationType conv_type, std::string target_id, std::string channel_id, Texts sender_ids,
    Texts object_names, std::uint64_t count, std::int64_t start_time, bool ascending) {
  return run<Messages>([=, target_id = std::move(target_id), channel_id = std::move(channel_id),
                        sender_ids = std::move(sender_ids),
                        object_names = std::move(object_names)](const DbSqlite& db) {
    return db.get_history_messages_by_senders(conv_type, target_id, channel_id, sender_ids,
                                              object_names, count, start_time, ascending);
  });
}

asio::awaitable<Result<DbOps::Messages>> DbOps::get_unread_mentioned_messages(
    ConversationType conv_type, std::string target_id, std::string channel_id, std::uint64_t limit,
    bool ascending) {
  return run<Messages>([=, target_id = std::move(target_id),
                        channel_id = std::move(channel_id)](const DbSqlite& db) {
    return db.get_unread_mentioned_messages(conv_type, target_id, channel_id, limit, ascending);
  });
}

asio::awaitable<Result<std::optional<MessageBox>>> DbOps::get_first_unread_message(
    ConversationType conv_type, std::string target_id, std::string channel_id) {
  return run<std::optional<MessageBox>>([=, target_id = std::move(target_id),
                                         channel_id = std::move(channel_id)](const DbSqlite& db) {
    return db.get_first_unread_message(conv_type, target_id, channel_id);
  });
}

asio::awaitable<Result<std::optional<std::int64_t>>> DbOps::get_max_message_sent_time(
    ConversationType conv_type, std::string target_id, std::string channel_id) {
  return run_engine<std::optional<std::int64_t>>(
      [=, target_id = std::move(target_id),
       channel_id = std::move(channel_id)](const DbSqlite& db) {
        return db.get_max_message_sent_time(conv_type, target_id, channel_id);
      });
}

asio::awaitable<Result<DbOps::Ids>> DbOps::get_message_ids_by_conversation(
    ConversationType conv_type, std::string target_id, std::string channel_id) {
  return run<Ids>([=, target_id = std::move(target_id),
                   channel_id = std::move(channel_id)](const DbSqlite& db) {
    return db.get_message_ids_by_conversation(conv_type, target_id, channel_id);
  });
}

// Needs just the message id and no conversation, so the closure copies a number and owns nothing
// else.
asio::awaitable<Result<DbOps::Texts>> DbOps::get_message_directed_users(std::int64_t msg_id) {
  return run<Texts>([msg_id](const DbSqlite& db) { return db.get_message_directed_users(msg_id); });
}

asio::awaitable<Result<void>> DbOps::delete_messages_by_ids(Ids ids) {
  return run<void>(
      [ids = std::move(ids)](const DbSqlite& db) { return db.delete_messages_by_id(ids); });
}

// The rows and the media names travel in one statement, and the result describes what was deleted.
// delete_messages_by_ids takes bare ids and reports only success or failure.
asio::awaitable<Result<sqldb::DeletedRows>> DbOps::delete_message_rows(sqldb::MessageRows rows,
                                                                       Texts media_names) {
  return run<sqldb::DeletedRows>(
      [rows = std::move(rows), names = std::move(media_names)](const DbSqlite& db) {
        return db.delete_message_rows(rows, names);
      });
}

asio::awaitable<Result<bool>> DbOps::is_conversation_exist(ConversationType conv_type,
                                                           std::string target_id,
                                                           std::string channel_id) {
  return run<bool>([=, target_id = std::move(target_id),
                    channel_id = std::move(channel_id)](const DbSqlite& db) {
    return db.is_conversation_exist(conv_type, target_id, channel_id);
  });
}

// Four 32-bit counts and types follow each other here: unread, mentions, mentions of me, channel
// type. A swapped pair compiles and is stored without complaint, so keep this order identical in
// the declaration and in the call below.
asio::awaitable<Result<void>> DbOps::insert_conversation(
    ConversationType conv_type, std::string target_id, std::string channel_id,
    std::int64_t last_time, std::int64_t latest_msg_id, std::string title,
    std::int32_t unread_count, std::int32_t mention_count, std::int32_t mention_me_count,
    std::int32_t channel_type, std::int64_t first_unread_time) {
  return run<void>([=, target_id = std::move(target_id), channel_id = std::move(channel_id),
                    title = std::move(title)](const DbSqlite& db) {
    return db.insert_conversation(conv_type, target_id, channel_id, last_time, latest_msg_id, title,
                                  unread_count, mention_count, mention_me_count, channel_type,
                                  first_unread_time);
  });
}

// Takes increments for unread and mentions, where insert_conversation takes counts. Passing a
// total here would add it on top of what is already there. set_latest_message is the form that
// leaves both out.
asio::awaitable<Result<void>> DbOps::set_conversation_time(
    ConversationType conv_type, std::string target_id, std::string channel_id,
    std::int64_t latest_msg_id, std::int64_t time, std::int32_t unread_increment,
    std::int32_t mention_increment, std::uint32_t option, std::string object_name) {
  return run<void>([=, target_id = std::move(target_id), channel_id = std::move(channel_id),
                    object_name = std::move(object_name)](const DbSqlite& db) {
    return db.set_conversation_time(conv_type, target_id, channel_id, latest_msg_id, time,
                                    unread_increment, mention_increment, option, object_name);
  });
}

asio::awaitable<Result<void>> DbOps::set_latest_message(
    ConversationType conv_type, std::string target_id, std::string channel_id,
    std::int64_t latest_msg_id, std::int64_t time, std::string object_name) {
  return run<void>([=, target_id = std::move(target_id), channel_id = std::move(channel_id),
                    object_name = std::move(object_name)](const DbSqlite& db) {
    return db.set_latest_message(conv_type, target_id, channel_id, latest_msg_id, time,
                                 object_name);
  });
}

asio::awaitable<Result<std::optional<ConversationEntry>>> DbOps::get_conversation(
    ConversationType conv_type, std::string target_id, std::string channel_id) {
  return run<std::optional<ConversationEntry>>(
      [=, target_id = std::move(target_id), channel_id = std::move(channel_id)](
          const DbSqlite& db) { return db.get_conversation(conv_type, target_id, channel_id); });
}

// The optional arguments are passed down unset instead of being given defaults, so no channel
// stays different from an empty channel id, and no count from a count of 0. The list of
// conversation types is required, but an empty one is not rejected here.
asio::awaitable<Result<DbOps::Entries>> DbOps::get_conversations_by_types(
    std::vector<ConversationType> conv_types, std::optional<std::string> channel_id,
    bool top_priority, std::optional<std::int64_t> timestamp, std::optional<std::int64_t> count,
    std::optional<bool> is_pinned, std::vector<PushNotificationMuteLevel> levels) {
  return run<Entries>([=, conv_types = std::move(conv_types), channel_id = std::move(channel_id),
                       levels = std::move(levels)](const DbSqlite& db) {
    return db.get_conversations_by_types(conv_types, channel_id, top_priority, timestamp, count,
                                         is_pinned, levels);
  });
}

// The time is given by the caller; no clock is read here. Callers can so use one time for the
// draft and for whatever else they update with it.
asio::awaitable<Result<void>> DbOps::save_text_message_draft(ConversationType conv_type,
                                                             std::string target_id,
                                                             std::string channel_id,
                                                             std::string draft, std::int64_t now) {
  return run<void>([=, target_id = std::move(target_id), channel_id = std::move(channel_id),
                    draft = std::move(draft)](const DbSqlite& db) {
    return db.save_text_message_draft(conv_type, target_id, channel_id, draft, now);
  });
}

asio::awaitable<Result<std::string>> DbOps::get_text_draft(ConversationType conv_type,
                                                           std::string target_id,
                                                           std::string channel_id) {
  return run<std::string>([=, target_id = std::move(target_id),
                           channel_id = std::move(channel_id)](const DbSqlite& db) {
    return db.get_text_draft(conv_type, target_id, channel_id);
  });
}

asio::awaitable<Result<std::uint64_t>> DbOps::remove_conversations(
    std::vector<ConversationIdentifier> ids) {
  return run<std::uint64_t>(
      [ids = std::move(ids)](const DbSqlite& db) { return db.remove_conversations(ids); });
}

// Returns a list of conversations, not a plain success, so the caller can work with what the
// statement reports instead of assuming its own list. op_time is again the caller's, and the three
// flags that follow it differ only by position.
asio::awaitable<Result<std::vector<ConversationIdentifier>>> DbOps::pin_conversations(
    std::vector<ConversationIdentifier> ids, std::int64_t op_time, bool is_pinned,
    bool need_update_time, bool need_created) {
  return run<std::vector<ConversationIdentifier>>([=, ids = std::move(ids)](const DbSqlite& db) {
    return db.pin_conversations(ids, op_time, is_pinned, need_update_time, need_created);
  });
}

asio::awaitable<Result<bool>> DbOps::get_conversation_pin_status(ConversationType conv_type,
                                                                 std::string target_id,
                                                                 std::string channel_id) {
  return run<bool>([=, target_id = std::move(target_id),
                    channel_id = std::move(channel_id)](const DbSqlite& db) {
    return db.get_conversation_pin_status(conv_type, target_id, channel_id);
  });
}

asio::awaitable<Result<std::vector<ConversationIdentifier>>> DbOps::mute_conversations(
    std::vector<ConversationIdentifier> ids, PushNotificationMuteLevel level) {
  return run_quiet<std::vector<ConversationIdentifier>>(
      [ids = std::move(ids), level](const DbSqlite& db) {
        return db.mute_conversations(ids, level);
      });
}

asio::awaitable<Result<PushNotificationMuteLevel>> DbOps::get_conversation_mute_level(
    ConversationType conv_type, std::string target_id, std::string channel_id) {
  return run_quiet<PushNotificationMuteLevel>(
      [=, target_id = std::move(target_id),
       channel_id = std::move(channel_id)](const DbSqlite& db) {
        return db.get_conversation_mute_level(conv_type, target_id, channel_id);
      });
}

// Applies status changes where a closed database counts as done. Only DatabaseNotOpened is treated
// so; any other error reaches the caller.
asio::awaitable<Result<void>> DbOps::sync_conversation_status_by_changed_items(
    std::vector<ConversationStatusChangeItem> items) {
  // Named, not a temporary of the co_await: g++ 12 destroys such a
  // temporary's captures twice.
  Statement<void> sync = [items = std::move(items)](const DbSqlite& db) {
    return db.sync_conversation_status_by_changed_items(items);
  };
  // The whole result is kept instead of being returned directly, since its error decides the
  // answer below.
  auto synced = co_await run_quiet<void>(std::move(sync));
  // The caller cannot tell this success from one where the items were written. Do not advance a
  // stored position on the strength of it without knowing that a database was open.
  if (!synced && synced.error() == EngineError::DatabaseNotOpened) co_return Result<void>{};
  // Passes on both a real success and any other error as they are.
  co_return synced;
}

asio::awaitable<Result<std::int32_t>> DbOps::get_unread_count(ConversationType conv_type,
                                                              std::string target_id,
                                                              std::string channel_id) {
  return run<std::int32_t>([=, target_id = std::move(target_id),
                            channel_id = std::move(channel_id)](const DbSqlite& db) {
    return db.get_unread_count(conv_type, target_id, channel_id);
  });
}

asio::awaitable<Result<std::int64_t>> DbOps::get_unread_count_by_conversation_types(
    std::vector<ConversationType> conv_types, bool is_contain_blocked) {
  return run<std::int64_t>(
      [conv_types = std::move(conv_types), is_contain_blocked](const DbSqlite& db) {
        return db.get_unread_count_by_conversation_types(conv_types, is_contain_blocked);
      });
}

// Counts over the listed conversations in one statement, so the total is taken under one hold of
// the slot. Adding up get_unread_count calls would let messages arrive between them.
asio::awaitable<Result<std::int64_t>> DbOps::get_total_unread_count(
    std::vector<ConversationIdentifier> ids) {
  return run<std::int64_t>(
      [ids = std::move(ids)](const DbSqlite& db) { return db.get_total_unread_count(ids); });
}

asio::awaitable<Result<DbOps::Entries>> DbOps::get_local_unread_conversation(
    std::vector<ConversationType> conv_types) {
  return run_quiet<Entries>([conv_types = std::move(conv_types)](const DbSqlite& db) {
    return db.get_local_unread_conversation(conv_types);
  });
}

asio::awaitable<Result<void>> DbOps::clear_messages_unread_status(ConversationType conv_type,
                                                                  std::string target_id,
                                                                  std::string channel_id) {
  return run<void>([=, target_id = std::move(target_id),
                    channel_id = std::move(channel_id)](const DbSqlite& db) {
    return db.clear_messages_unread_status(conv_type, target_id, channel_id);
  });
}

// Adds a time to clear_messages_unread_status, which takes the conversation alone. Leaving the
// time out picks the method with the wider effect, so the choice between the two matters.
asio::awaitable<Result<void>> DbOps::clear_messages_unread_status_by_send_time(
    ConversationType conv_type, std::string target_id, std::string channel_id,
    std::int64_t send_time) {
  return run<void>([=, target_id = std::move(target_id),
                    channel_id = std::move(channel_id)](const DbSqlite& db) {
    return db.clear_messages_unread_status_by_send_time(conv_type, target_id, channel_id,
                                                        send_time);
  });
}

// The status is a bare 16-bit number, not the ReceivedStatus that set_received_status takes, so
// the type does not stop a value outside the known ones.
asio::awaitable<Result<void>> DbOps::set_message_read_status(std::int64_t id, std::int16_t status) {
  return run<void>(
      [id, status](const DbSqlite& db) { return db.set_message_read_status(id, status); });
}

asio::awaitable<Result<std::optional<std::int64_t>>> DbOps::get_read_receipt_time(
    ConversationType conv_type, std::string target_id, std::string channel_id) {
  return run_engine<std::optional<std::int64_t>>(
      [=, target_id = std::move(target_id),
       channel_id = std::move(channel_id)](const DbSqlite& db) {
        return db.get_read_receipt_time(conv_type, target_id, channel_id);
      });
}

// Two times of the same type stand next to each other: the time read up to comes first, that of
// the last receipt second.
asio::awaitable<Result<void>> DbOps::set_read_receipt_status(ConversationType conv_type,
                                                             std::string target_id,
                                                             std::string channel_id,
                                                             std::int64_t read_time,
                                                             std::int64_t last_receipt_time) {
  return run<void>([=, target_id = std::move(target_id),
                    channel_id = std::move(channel_id)](const DbSqlite& db) {
    return db.set_read_receipt_status(conv_type, target_id, channel_id, read_time,
                                      last_receipt_time);
  });
}

asio::awaitable<Result<DbOps::Messages>> DbOps::search_local_messages(
    ConversationType conv_type, std::string target_id, std::string channel_id, std::string keyword,
    std::int64_t count, std::int64_t start_time) {
  return run<Messages>([=, target_id = std::move(target_id), channel_id = std::move(channel_id),
                        keyword = std::move(keyword)](const DbSqlite& db) {
    return db.search_local_messages(conv_type, target_id, channel_id, keyword, count, start_time);
  });
}

asio::awaitable<Result<DbOps::Messages>> DbOps::search_local_messages_by_object_name(
    ConversationType conv_type, std::string target_id, std::string channel_id, std::string keyword,
    Texts object_names, std::int64_t count, std::int64_t start_time) {
  return run<Messages>([=, target_id = std::move(target_id), channel_id = std::move(channel_id),
                        keyword = std::move(keyword),
                        object_names = std::move(object_names)](const DbSqlite& db) {
    return db.search_local_messages_by_object_name(conv_type, target_id, channel_id, keyword,
                                                   object_names, count, start_time);
  });
}

// Takes an end time and an offset besides the start time and count, four 64-bit integers in a row.
// The closure and the statement keep the same order, and it is the only thing that tells them
// apart.
asio::awaitable<Result<DbOps::Messages>> DbOps::search_local_messages_by_time(
    ConversationType conv_type, std::string target_id, std::string channel_id, std::string keyword,
    std::int64_t count, std::int64_t start_time, std::int64_t end_time, std::int64_t offset) {
  return run<Messages>([=, target_id = std::move(target_id), channel_id = std::move(channel_id),
                        keyword = std::move(keyword)](const DbSqlite& db) {
    return db.search_local_messages_by_time(conv_type, target_id, channel_id, keyword, count,
                                            start_time, end_time, offset);
  });
}

asio::awaitable<Result<DbOps::Messages>> DbOps::search_local_messages_by_user_id(
    ConversationType conv_type, std::string target_id, std::string channel_id, std::string user_id,
    std::int64_t count, std::int64_t start_time) {
  return run<Messages>([=, target_id = std::move(target_id), channel_id = std::move(channel_id),
                        user_id = std::move(user_id)](const DbSqlite& db) {
    return db.search_local_messages_by_user_id(conv_type, target_id, channel_id, user_id, count,
                                               start_time);
  });
}

// The types, target ids and channel ids are three separate lists, not a list of conversations.
// Their lengths are not compared here, so a caller that means them to match by position has to
// make sure of it.
asio::awaitable<Result<DbOps::Messages>> DbOps::search_messages_by_multiple_conversations(
    std::vector<ConversationType> conv_types, Texts target_ids, Texts channel_ids,
    Texts object_names, std::string keyword, std::int64_t count, std::int64_t start_time,
    bool ascending) {
  return run<Messages>([=, conv_types = std::move(conv_types), target_ids = std::move(target_ids),
                        channel_ids = std::move(channel_ids),
                        object_names = std::move(object_names),
                        keyword = std::move(keyword)](const DbSqlite& db) {
    return db.search_messages_by_multiple_conversations(
        conv_types, target_ids, channel_ids, object_names, keyword, count, start_time, ascending);
  });
}

asio::awaitable<Result<std::vector<ConversationSearchResult>>> DbOps::search_local_conversations(
    std::string keyword, std::vector<ConversationType> conv_types, Texts object_names,
    std::string channel_id) {
  return run_quiet<std::vector<ConversationSearchResult>>(
      [keyword = std::move(keyword), conv_types = std::move(conv_types),
       object_names = std::move(object_names),
       channel_id = std::move(channel_id)](const DbSqlite& db) {
        return db.search_local_conversations(keyword, conv_types, object_names, channel_id);
      });
}

// conv_type is a plain 32-bit number in the three user setting methods, where most others take a
// ConversationType. The target, type and key passed here are also what delete_user_setting and
// get_user_setting look a setting up by, so they must be given alike.
asio::awaitable<Result<void>> DbOps::insert_user_setting(std::string target_id,
                                                         std::int32_t conv_type, std::string key,
                                                         std::string value, std::int64_t version,
                                                         std::int16_t status) {
  return run<void>([=, target_id = std::move(target_id), key = std::move(key),
                    value = std::move(value)](const DbSqlite& db) {
    return db.insert_user_setting(target_id, conv_type, key, value, version, status);
  });
}

asio::awaitable<Result<void>> DbOps::delete_user_setting(std::string target_id,
                                                         std::int32_t conv_type, std::string key) {
  return run<void>(
      [target_id = std::move(target_id), conv_type, key = std::move(key)](const DbSqlite& db) {
        return db.delete_user_setting(target_id, conv_type, key);
      });
}

asio::awaitable<Result<std::optional<std::string>>> DbOps::get_user_setting(std::string target_id,
                                                                            std::int32_t conv_type,
                                                                            std::string key) {
  return run<std::optional<std::string>>(
      [target_id = std::move(target_id), conv_type, key = std::move(key)](const DbSqlite& db) {
        return db.get_user_setting(target_id, conv_type, key);
      });
}

// Needs the user's id before it can build its statement, so it is a coroutine with two steps. With
// a login the id is the login's own and nothing is awaited for it; without one the agent is asked
// for it.
asio::awaitable<Result<std::optional<std::int64_t>>> DbOps::get_user_setting_version() {
  auto user_id =
      login_ ? std::optional<std::string>(login_->user_id()) : co_await agent_->get_user_id();
  // A missing id and an empty one are treated alike, as no open database. The check comes before
  // the statement is built, since building it reads the optional. Unlike most errors made in this
  // file, this one is not recorded.
  if (!user_id || user_id->empty()) co_return std::unexpected(EngineError::DatabaseNotOpened);
  // A named statement, as in sync_conversation_status_by_changed_items, so that no temporary
  // closure owning a string sits in the co_await expression. Writing the lambda straight into the
  // call would bring that back.
  Statement<std::optional<std::int64_t>> statement = [user_id =
                                                          std::move(*user_id)](const DbSqlite& db) {
    return db.get_user_setting_version(user_id);
  };
  co_return co_await run<std::optional<std::int64_t>>(std::move(statement));
}

asio::awaitable<Result<void>> DbOps::insert_public_services(std::vector<TableUser> accounts) {
  return run<void>([accounts = std::move(accounts)](const DbSqlite& db) {
    return db.insert_public_services(accounts);
  });
}

asio::awaitable<Result<std::optional<TableUser>>> DbOps::get_public_service(std::string id) {
  return run<std::optional<TableUser>>(
      [id = std::move(id)](const DbSqlite& db) { return db.get_public_service(id); });
}

asio::awaitable<Result<bool>> DbOps::is_public_service_exist(std::int32_t conv_type,
                                                             std::string id) {
  return run<bool>([conv_type, id = std::move(id)](const DbSqlite& db) {
    return db.is_public_service_exist(conv_type, id);
  });
}

asio::awaitable<Result<std::optional<TableUser>>> DbOps::get_latest_public_service(
    std::vector<std::int32_t> conv_types) {
  return run<std::optional<TableUser>>([conv_types = std::move(conv_types)](const DbSqlite& db) {
    return db.get_latest_public_service(conv_types);
  });
}

// The one public service read without arguments: the closure captures nothing.
asio::awaitable<Result<std::vector<TableUser>>> DbOps::get_all_public_services() {
  return run<std::vector<TableUser>>(
      [](const DbSqlite& db) { return db.get_all_public_services(); });
}

asio::awaitable<Result<void>> DbOps::clear_public_services(
    std::vector<ConversationType> conv_types) {
  return run<void>([conv_types = std::move(conv_types)](const DbSqlite& db) {
    return db.clear_public_services(conv_types);
  });
}

asio::awaitable<Result<void>> DbOps::delete_invalid_public_service_data(
    std::vector<ConversationType> conv_types) {
  return run<void>([conv_types = std::move(conv_types)](const DbSqlite& db) {
    return db.delete_invalid_public_service_data(conv_types);
  });
}

asio::awaitable<Result<void>> DbOps::chatroom_add_kvs(Kvs entries) {
  return run<void>(
      [entries = std::move(entries)](const DbSqlite& db) { return db.chatroom_add_kvs(entries); });
}

asio::awaitable<Result<void>> DbOps::chatroom_delete_kvs(Kvs entries) {
  return run<void>([entries = std::move(entries)](const DbSqlite& db) {
    return db.chatroom_delete_kvs(entries);
  });
}

// Looks up the given keys of one room; get_chatroom_all_kvs is the form for the whole room. An
// empty key list is not turned into a request for everything here, it goes down as it is.
asio::awaitable<Result<DbOps::Kvs>> DbOps::get_chatroom_kv_by_keys(std::string room_id,
                                                                   Texts keys) {
  return run<Kvs>([room_id = std::move(room_id), keys = std::move(keys)](const DbSqlite& db) {
    return db.chatroom_get_kv_by_keys(room_id, keys);
  });
}

asio::awaitable<Result<DbOps::Kvs>> DbOps::get_chatroom_all_kvs(std::string room_id) {
  return run<Kvs>([room_id = std::move(room_id)](const DbSqlite& db) {
    return db.chatroom_get_all_kvs(room_id);
  });
}

asio::awaitable<Result<void>> DbOps::chatroom_clear_kv(std::string room_id) {
  return run<void>(
      [room_id = std::move(room_id)](const DbSqlite& db) { return db.chatroom_clear_kv(room_id); });
}

asio::awaitable<Result<std::uint64_t>> DbOps::chatroom_clear_kv_version(std::string room_id) {
  return run<std::uint64_t>([room_id = std::move(room_id)](const DbSqlite& db) {
    return db.chatroom_clear_kv_version(room_id);
  });
}

asio::awaitable<Result<std::int64_t>> DbOps::chatroom_get_kv_version_by_id(std::string room_id) {
  return run<std::int64_t>([room_id = std::move(room_id)](const DbSqlite& db) {
    return db.chatroom_get_kv_version_by_id(room_id);
  });
}

// The Ids returned hold versions of keys, not message ids; the type is borrowed for its shape.
// chatroom_get_kv_version_by_id gives the single version of the room.
asio::awaitable<Result<DbOps::Ids>> DbOps::chatroom_get_kv_version_by_key_vec(std::string room_id,
                                                                              Texts keys) {
  return run<Ids>([room_id = std::move(room_id), keys = std::move(keys)](const DbSqlite& db) {
    return db.chatroom_get_kv_version_by_key_vec(room_id, keys);
  });
}

// The method speaks of duplicates and its statement of changes: what comes back is what
// chatroom_filter_changed_kvs returns, the entries to go on with, not the duplicates.
asio::awaitable<Result<DbOps::Kvs>> DbOps::chatroom_filter_duplicate_kvs(Kvs entries) {
  return run<Kvs>([entries = std::move(entries)](const DbSqlite& db) {
    return db.chatroom_filter_changed_kvs(entries);
  });
}

asio::awaitable<Result<DbOps::Kvs>> DbOps::chatroom_filter_deleted_kvs(Kvs entries) {
  return run<Kvs>([entries = std::move(entries)](const DbSqlite& db) {
    return db.chatroom_filter_deleted_kvs(entries);
  });
}

// The entries and the version go down together in one statement. Storing the version by a separate
// call could leave a version that does not match the entries if one of the two failed.
asio::awaitable<Result<void>> DbOps::chatroom_sync_all_kvs(std::string room_id, Kvs entries,
                                                           std::int64_t version) {
  return run<void>(
      [room_id = std::move(room_id), entries = std::move(entries), version](const DbSqlite& db) {
        return db.chatroom_sync_all_kvs(room_id, entries, version);
      });
}

// Both lists have the same type, so swapping them compiles and would treat deleted entries as
// changed ones. The room id comes after the lists here, while chatroom_sync_all_kvs takes it
// first.
asio::awaitable<Result<void>> DbOps::chatroom_sync_changed_kvs(Kvs changed, Kvs deleted,
                                                               std::string room_id,
                                                               std::int64_t version) {
  return run<void>([changed = std::move(changed), deleted = std::move(deleted),
                    room_id = std::move(room_id), version](const DbSqlite& db) {
    return db.chatroom_sync_changed_kvs(changed, deleted, room_id, version);
  });
}

}  // namespace vlim
