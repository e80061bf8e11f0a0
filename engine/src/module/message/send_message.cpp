#include "engine/src/module/message/send_message.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/message_context.h"
#include "engine/src/module/message/message_log.h"
#include "engine/src/module/message/send_checks.h"
#include "engine/src/module/message/send_completion.h"
#include "engine/src/network/http/uploader/upload_utils.h"
#include "engine/src/platform/async_mutex.h"
#include "engine/src/platform/one_shot.h"
#include "engine/src/platform/race.h"
#include "engine/src/platform/spawn.h"
#include "engine/src/platform/work_count.h"
#include "engine/src/status/typing_status_helper.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/send_row.h"
#include "engine/src/store/unprepared_send.h"
#include "engine/src/store/user_login.h"
#include "engine/src/vmsp/message/content/read_receipt_message.h"
#include "engine/src/vmsp/message/content/typing_status_message.h"
#include "engine/src/vmsp/message/handle_message.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/package/publish.h"
#include "engine/src/vmsp/request/message/post_message.h"
#include "logger/src/log/logger.h"

namespace vlim::message {

namespace {

namespace asio = boost::asio;
using FailedIn = ResendMessageContext::FailedIn;
using ResultCallback = UniqueFunction<void(EngineError, MessageBox)>;

// The message a send's result brings. One that names its row holds the
// row's status as stored (SENDING when its failed mark could not be
// written, or the engine ended first); one that names no row did not
// succeed and says so, also when it ended before it was stored (it still
// holds the status its caller gave, SENT for a new record).
MessageBox as_reported(EngineError code, MessageBox message) {
  if (code != EngineError::Success && message.message_id < 1 &&
      message.sent_status != SentStatus::CANCELED) {
    message.sent_status = SentStatus::FAILED;
  }
  return message;
}

// The one report of a send. Whoever holds it may end the send; when it goes
// unused (the runtime dropped the task, the connection dropped the request),
// the caller still hears EngineDropped with the message as far as it got,
// unless the send had settled: the server acknowledged it and the
// acknowledgement was stored, so it reports that success; or the logout
// ended it before its preparation and its row was written, so it reports
// that row (UnpreparedTold). Once the send's own writes to its row begin,
// what it reports of the row is what the last of them that committed left
// (SendRow): its id and status; message_id 0 when none committed (a
// message sent again then names a row that is as it was), but for a
// message sent again whose write the store refused, which is told its row
// as it stands.
// The send belongs to the login it was asked in (none before the first
// open of a user's database, or after a logout): it goes out only while
// that login lasts, and every write of it goes to that login's files. From
// the prologue until the result has been given it counts among the login's
// sends, which the close of the login's files waits for: its outcome (SENT,
// FAILED) is written before the result and so before that close.
class SendEnd {
 public:
  SendEnd(const std::shared_ptr<EngineContext>& engine, std::shared_ptr<UserLogin> login,
          ResultCallback result)
      : engine_(engine),
        result_(std::move(result)),
        settled_(std::make_shared<Settled>()),
        login_(std::move(login)),
        send_(login_ ? login_->start_send() : nullptr),
        under_way_(login_ ? login_->count_send() : WorkCount::Ticket()) {}
  SendEnd(const SendEnd&) = delete;
  SendEnd& operator=(const SendEnd&) = delete;
  ~SendEnd() {
    if (!result_) return;
    if (auto settled = settled_->take()) {
      result_(EngineError::Success, std::move(*settled));
      return;
    }
    if (auto told = unprepared_ ? unprepared_->take() : std::nullopt) {
      result_(told->code, as_reported(told->code, std::move(told->message)));
      return;
    }
    MessageBox message = live_ != nullptr ? *live_ : std::move(snapshot_);
    as_stored(message);
    result_(EngineError::EngineDropped,
            as_reported(EngineError::EngineDropped, std::move(message)));
  }

  [[nodiscard]] std::shared_ptr<EngineContext> engine() const { return engine_.lock(); }
  [[nodiscard]] const std::shared_ptr<UserLogin>& login() const noexcept { return login_; }
  // Whether a logout ended the send before it was handed to the link.
  [[nodiscard]] bool ended_by_logout() const { return send_ && send_->ended(); }
  // The send goes to the link now; false for a send of no login or one the
  // logout ended: nothing may go out then.
  [[nodiscard]] bool hand_over() const { return send_ && send_->hand_over(); }
  // What the logout runs to cut the send's wait short; false once ended.
  [[nodiscard]] bool on_logout(UniqueFunction<void()> cut_short) const {
    return send_ && send_->on_end(std::move(cut_short));
  }
  void clear_on_logout() const {
    if (send_) send_->clear_on_end();
  }
  // Leaves `row` with the login until the send's preparation begins (see
  // UserLogin::keep_unprepared); false when the logout has ended the send
  // already, which leaves the row's store to the send. What its store
  // settles is the send's report from then on.
  [[nodiscard]] bool keep_unprepared(std::shared_ptr<UnpreparedSend> row) {
    unprepared_ = row->told;
    return !send_ || login_->keep_unprepared(*send_, std::move(row));
  }
  // What the store of the send's unprepared row settled, taken: the
  // message the send reports from then on is that row as stored.
  [[nodiscard]] std::optional<UnpreparedTold::Told> take_unprepared() {
    auto told = unprepared_ ? unprepared_->take() : std::nullopt;
    if (told) row_told_ = true;
    return told;
  }
  // The send's own writes to its row begin (its save): a message sent
  // again may have its row changed from here on.
  void reach_row() noexcept { row_reached_ = true; }
  // What the send's writes left of its row, noted by each write on its
  // own thread.
  [[nodiscard]] const std::shared_ptr<SendRow>& row() const noexcept { return row_; }
  // `message` names the send's row as the send's writes left it: its id
  // and status, or no row (id 0) when none of them has committed, which
  // leaves a stored message sent again as it was (one whose write the store
  // refused is that row already, kept). Not for a row the logout stored
  // (take_unprepared), which tells its row itself.
  void as_stored(MessageBox& message) const {
    if (row_told_) return;
    if (auto held = row_->held()) {
      message.message_id = held->id;
      message.sent_status = held->status;
    } else {
      message.message_id = 0;
    }
  }
  // Before its failed mark: once the send's writes have begun, `message`
  // names its row as they left it, so that the mark goes to no row the send
  // did not write. A send that ended before keeps its caller's id: its mark
  // may still fail the caller's own SENDING row.
  void before_mark(MessageBox& message) const {
    if (row_reached_) as_stored(message);
  }
  // The send's preparation begins; false when the logout ended it first.
  [[nodiscard]] bool begin_preparing() const { return !send_ || send_->begin_preparing(); }
  // The message the holder works on, reported should the holder be dropped.
  void watch(const MessageBox* live) noexcept { live_ = live; }
  // A copy reported should the holder be dropped once the message is gone.
  void keep(const MessageBox& message) {
    snapshot_ = message;
    live_ = nullptr;
  }
  void finish(EngineError code, MessageBox message) {
    live_ = nullptr;
    if (code != EngineError::Success) as_stored(message);
    auto result = std::move(result_);
    result(code, as_reported(code, std::move(message)));
    under_way_ = WorkCount::Ticket();
  }
  // What the send's request calls once its success is settled; it may run
  // on another thread, while the holder waits.
  [[nodiscard]] PostMessageRequest::Settled settler() const {
    return [settled = settled_](const MessageBox& message) { settled->set(message); };
  }

 private:
  struct Settled {
    std::mutex mutex;
    std::optional<MessageBox> message;

    void set(const MessageBox& m) {
      std::lock_guard lock(mutex);
      message = m;
    }
    std::optional<MessageBox> take() {
      std::lock_guard lock(mutex);
      return std::exchange(message, std::nullopt);
    }
  };

  std::weak_ptr<EngineContext> engine_;
  ResultCallback result_;
  std::shared_ptr<Settled> settled_;
  const MessageBox* live_ = nullptr;
  MessageBox snapshot_;
  std::shared_ptr<UnpreparedTold> unprepared_;
  bool row_reached_ = false;
  bool row_told_ = false;
  std::shared_ptr<SendRow> row_ = std::make_shared<SendRow>();
  std::shared_ptr<UserLogin> login_;
  std::shared_ptr<UserLogin::Send> send_;
  WorkCount::Ticket under_way_;  // let go once the result has been given
};

using SendEndPtr = std::unique_ptr<SendEnd>;

// The send completion: the failure's final state, then the caller's result.
asio::awaitable<void> complete(SendEndPtr handed, EngineError code, MessageBox message,
                               FailedIn failed_in) {
  // A local, so that a frame destroyed half-way (the engine ends while the
  // failure is written) drops the end before the message it reports.
  SendEndPtr end = std::move(handed);
  end->watch(&message);
  auto engine = end->engine();
  if (!engine) {
    code = EngineError::EngineDropped;
  } else if (code != EngineError::Success && code != EngineError::EngineDropped) {
    // A send keeps the outcome it had: the logout's own cuts (its cancel of
    // the upload, its end before the hand-over) come as ConnectionClosed
    // already, and a host's cancel or a failed save that came first stay as
    // they are. A send whose login's database the logout closed before the
    // send could write to it has no row: it hears that it could not be
    // stored, not ConnectionClosed, which promises a row.
    if (end->ended_by_logout() && code == EngineError::DatabaseNotOpened) {
      code = EngineError::MessageSavedError;
      message.message_id = 0;
    }
    // A row the send's writes reached but did not change (its save failed)
    // is not the send's to mark: it stays as it was, and a stored message
    // sent again whose row the store could not write is told that row.
    end->before_mark(message);
    const auto held = end->row()->held();
    if (!held || !held->kept) {
      // (EngineDropped: the engine stops and nothing is written any more;
      // the repair on the next open turns a row left SENDING into FAILED. A
      // mark the store cannot write leaves the row so as well, and the
      // caller hears that instead of `code` when its result names that row.)
      EngineError unmarked = code;
      message = co_await handle_send_message_fail(std::move(engine), end->login(), message, code,
                                                  failed_in, end->row(), &unmarked);
      end->as_stored(message);
      if (message.message_id >= 1 && message.sent_status == SentStatus::SENDING) code = unmarked;
    }
  }
  end->finish(code, std::move(message));
}

// Everything a started send owns. The message keeps its place while the job
// moves (into the lock's queue, then into the task), so that the end can
// report it as far as it got.
struct SendJob {
  std::shared_ptr<EngineContext> engine;
  std::optional<SendMessageOption> option;
  SendCallbacks callbacks;
  std::unique_ptr<MessageBox> message;
  SendEndPtr end;  // after the message: goes first
  // The row the logout stores should it end the send before its
  // preparation (none for a kind that is not stored, or a send of no
  // login), and whether the send stores it itself: it had ended already
  // when it left the row.
  std::optional<OneShotReceiver<std::monostate>> unprepared_row;
  bool stores_own_row = false;

  [[nodiscard]] const SendMessageOption* options() const { return option ? &*option : nullptr; }
};

asio::awaitable<void> fail(SendJob& job, EngineError code) {
  job.end->watch(nullptr);
  co_await complete(std::move(job.end), code, std::move(*job.message), FailedIn::Sending);
}

// Per engine and kind, the queue in which the send tasks ask for their send
// lock: a prologue queues its task here before it returns, so one caller's
// sends reach the lock, and the peer, in the order it made them.
struct SendTickets {
  AsyncMutex<> normal;
  AsyncMutex<> media;
};

std::shared_ptr<SendTickets> send_tickets(const std::shared_ptr<EngineContext>& engine) {
  using Map =
      std::map<std::weak_ptr<EngineContext>, std::shared_ptr<SendTickets>, std::owner_less<>>;
  static std::mutex mutex;
  static Map* const tickets = new Map();           // outlives every engine
  std::vector<std::shared_ptr<SendTickets>> gone;  // released after the lock
  std::shared_ptr<SendTickets> found;
  {
    std::lock_guard lock(mutex);
    for (auto it = tickets->begin(); it != tickets->end();) {
      if (it->first.expired()) {
        gone.push_back(std::move(it->second));
        it = tickets->erase(it);
      } else {
        ++it;
      }
    }
    auto [it, inserted] = tickets->try_emplace(engine);
    if (inserted) it->second = std::make_shared<SendTickets>();
    found = it->second;
  }
  return found;
}

// The host's progress of one upload, called on a strand of its own: in
// order, one call at a time, never from the task that holds the send lock,
// and not behind the host's upload handler. Closed when the upload ends, so
// that no progress reaches the host after the send's result.
class UploadProgress {
 public:
  UploadProgress(const asio::any_io_executor& executor, MediaUploadProgress progress)
      : strand_(asio::make_strand(executor)),
        host_(progress ? std::make_shared<const MediaUploadProgress>(std::move(progress))
                       : nullptr) {}

  // What the upload tasks report to.
  [[nodiscard]] MediaUploadProgress reporter() const {
    if (!host_) return [](MessageBox, std::uint8_t) {};
    return [strand = strand_, host = host_, closed = closed_](MessageBox message,
                                                              std::uint8_t percent) {
      asio::post(strand, [host, closed, message = std::move(message), percent]() mutable {
        if (!*closed) (*host)(std::move(message), percent);
      });
    };
  }

  // Delivers the reports handed over so far, then drops every later one;
  // no call of the host's runs when this returns. The mark is set on the
  // strand, after the earlier reports and before the later ones.
  asio::awaitable<void> close() {
    asio::post(strand_, [closed = closed_] { *closed = true; });
    co_await asio::post(strand_, asio::use_awaitable);
  }

 private:
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<const MediaUploadProgress> host_;
  // Read and written on the strand only.
  std::shared_ptr<bool> closed_ = std::make_shared<bool>(false);
};

asio::awaitable<void> cancel_upload_at_logout(std::weak_ptr<EngineContext> weak,
                                              std::string transfer_id) {
  if (auto engine = weak.lock()) {
    (void)co_await engine->message_context.cancel_media_message_upload(
        std::move(transfer_id), MessageContext::UploadCancel::Logout);
  }
}

// Who ended an upload from its cancel side: the cause the cancel carries; a
// cancel entry dropped unfired counts as the host's, as a cancel always did.
template <class Received>
MessageContext::UploadCancel cancel_cause(const Received& received) {
  return received ? *received : MessageContext::UploadCancel::Host;
}

MediaUploadHandler handler_on(const asio::strand<asio::any_io_executor>& strand,
                              MediaUploadHandler handler) {
  return std::make_shared<const MediaUploadHandler::element_type>(
      [strand, handler](MessageBox message, MediaHandlerProgress progress,
                        MediaHandlerResult result) {
        asio::post(strand, [handler, message = std::move(message), progress = std::move(progress),
                            result = std::move(result)]() mutable {
          (*handler)(std::move(message), std::move(progress), std::move(result));
        });
      });
}

// The media upload under the message's cancel signal; the URL is in the
// message when it succeeds, and in its row when `stored`.
asio::awaitable<Result<void>> upload(SendJob& job, bool stored) {
  EngineContext& engine = *job.engine;
  MessageBox& message = *job.message;
  const auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  UploadProgress host_progress(executor, std::move(job.callbacks.progress));
  auto progress = host_progress.reporter();
  const std::string transfer_id = get_unique_id_from_message_id(message.message_id);
  auto [cancel_tx, cancel_rx] = make_one_shot<MessageContext::UploadCancel>();
  co_await engine.message_context.add_media_message_upload_handler(transfer_id,
                                                                   std::move(cancel_tx));
  // The logout of the send's login cancels the upload as the host's cancel
  // does: a host handler's answer that comes later is dropped.
  const bool armed =
      job.end->on_logout([executor, weak = std::weak_ptr<EngineContext>(job.engine), transfer_id] {
        spawn(executor, cancel_upload_at_logout(weak, transfer_id),
              "the cancel of an upload at a logout");
      });
  if (!armed) {
    co_await host_progress.close();
    co_await engine.message_context.remove_media_message_upload_handler(transfer_id);
    co_return std::unexpected(EngineError::ConnectionClosed);
  }
  Result<void> outcome;
  // Who cancelled, whichever came first: the host or the logout.
  std::optional<MessageContext::UploadCancel> cancelled;
  if (job.callbacks.upload_handler) {
    sending_message_log(engine, "will custom upload", message);
    auto task = custom_media_message_upload_task(
        handler_on(strand, std::move(job.callbacks.upload_handler)), message, progress);
    auto raced = co_await race(std::move(task), cancel_rx.async_receive(asio::deferred));
    if (raced.first == 1) {
      cancelled = cancel_cause(raced.b);
    } else if (!raced.a) {
      outcome = std::unexpected(EngineError::UploadMediaFailed);
    } else if (*raced.a) {
      outcome = message.content.set_media_url(std::move(**raced.a));
    } else {
      outcome = std::unexpected(raced.a->error());
    }
  } else {
    auto task = media_message_upload_task(job.engine, message, progress);
    auto raced = co_await race(std::move(task), cancel_rx.async_receive(asio::deferred));
    if (raced.first == 1) {
      cancelled = cancel_cause(raced.b);
    } else if (!raced.a) {
      outcome = std::unexpected(EngineError::UploadMediaFailed);
    } else {
      outcome = *raced.a;
    }
  }
  job.end->clear_on_logout();
  // An upload that failed once its send's logout had begun failed for the
  // logout (the link it signs through refuses it from then on): its cut.
  if (!cancelled && !outcome && outcome.error() != EngineError::EngineDropped &&
      job.end->ended_by_logout()) {
    outcome = std::unexpected(EngineError::ConnectionClosed);
  }
  // The send's result comes after this: the progress ends here.
  co_await host_progress.close();
  // Closed: a cancel that comes now finds nothing to cancel.
  { auto closed = std::move(cancel_rx); }
  // A cancel has taken the entry out already. The logout's cut the send
  // short for want of its link; the host's is the host's.
  if (cancelled) {
    co_return std::unexpected(*cancelled == MessageContext::UploadCancel::Logout
                                  ? EngineError::ConnectionClosed
                                  : EngineError::RequestCanceled);
  }
  co_await engine.message_context.remove_media_message_upload_handler(transfer_id);
  if (!outcome) co_return outcome;
  // Only what the upload produced, on the message's own row: the row may
  // have changed while the upload ran (its extra, its status), and another
  // conversation's message may share the client uid. A message not stored
  // has no row. Not reported when it fails: the URL travels in the
  // published message.
  if (stored) {
    const MessageContentTrait& content = message.content.content();
    (void)co_await engine.db_agent().set_message_media_url(
        job.end->login(), message.conv_type, message.target_id, message.channel_id,
        message.message_id, std::string(content.get_media_url()), content.get_media_name());
  }
  co_return Result<void>{};
}

asio::awaitable<void> network_send(SendJob& job) {
  EngineContext& engine = *job.engine;
  MessageBox& message = *job.message;
  sending_message_log(engine, "network_send ", message);
  const ConnectionStatus status = co_await engine.get_connection_status();
  if (status.kind() != ConnectionStatus::Kind::Connected) {
    co_return co_await fail(job, EngineError::ConnectionClosed);
  }
  const MessageContentTrait& content = message.content.content();
  auto json =
      message.content.msg_type().is_media_msg ? content.encode_for_send() : content.encode();
  if (!json) co_return co_await fail(job, json.error());
  if (json->size() > get_max_content_len(message)) {
    co_return co_await fail(job, EngineError::MsgSizeOutOfLimit);
  }
  // Only a send of the login that lasts goes out: after a logout of it, the
  // link up is another login's (or the same user's next).
  if (!job.end->hand_over()) co_return co_await fail(job, EngineError::ConnectionClosed);
  job.end->keep(message);
  PostMessageRequest::Settled settled = job.end->settler();
  std::shared_ptr<UserLogin> login = job.end->login();
  PostMessageRequest::Callback completion = [end = std::move(job.end)](
                                                EngineError code, MessageBox answered) mutable {
    return complete(std::move(end), code, std::move(answered), FailedIn::Sending);
  };
  auto publish = engine.request_builder.build_post_message(
      std::move(message), std::move(*json), job.option, std::move(login), std::move(completion),
      std::move(settled));
  co_await engine.send_publish(std::move(publish));
}

// The host hears of its stored copy before its upload begins (the handler
// that would look the message up, the progress): waits until the copy's
// delivery has returned, or until the send's logout, which must not wait
// for a host's callback. False when the delivery returned after destroy
// was asked: the upload must not start then.
asio::awaitable<bool> saved_returned(const SendEnd& end, OneShotReceiver<bool> returned) {
  auto [ended_tx, ended_rx] = make_one_shot<std::monostate>();
  if (!end.on_logout([tx = std::move(ended_tx)]() mutable { (void)tx.send({}); })) co_return true;
  auto raced =
      co_await race(returned.async_receive(asio::deferred), ended_rx.async_receive(asio::deferred));
  end.clear_on_logout();
  // Released uncalled, the delivery lets the upload go on.
  co_return raced.first != 0 || !raced.a || *raced.a;
}

bool is_stored_kind(const MessageBox& message) {
  const MessageFlag flag = message.content.msg_type().flag;
  return flag == MessageFlag::Save || flag == MessageFlag::Count;
}

// The send's turn: the send lock of its kind, held while the sends ahead of
// it hold it (a `saved` that does not return, a long upload). None when the
// logout ends the send first: its wait is cut then, not served after theirs.
asio::awaitable<std::optional<AsyncMutexGuard<>>> wait_for_turn(const SendJob& job, bool media) {
  AsyncMutex<>& lock = job.engine->message_context.send_message_lock(media);
  auto [ended_tx, ended_rx] = make_one_shot<std::monostate>();
  if (!job.end->on_logout([tx = std::move(ended_tx)]() mutable { (void)tx.send({}); })) {
    // Ended already, or a send of no login, which no logout ends.
    if (job.end->ended_by_logout()) co_return std::nullopt;
    co_return co_await lock.lock();
  }
  auto raced =
      co_await race(lock.async_lock(asio::deferred), ended_rx.async_receive(asio::deferred));
  job.end->clear_on_logout();
  // A turn granted as the logout came is given back.
  if (raced.first != 0 || !raced.a) co_return std::nullopt;
  co_return std::move(*raced.a);
}

// A send its logout ended before its preparation began ends unprepared: no
// copy of its file, no thumbnail, no upload. Stored FAILED as the host gave
// it, in one transaction with every other send that logout ended so (the
// logout stores them; one that began ended stores its own), so that the user
// finds it failed rather than lost; a stored message sent again keeps its
// row, FAILED, with what the host gave it. Its host hears only the result,
// with the message as its row now holds it, or MessageSavedError with
// message_id 0 when no row could be written: a `saved` of a message that
// never goes out would take a callback thread for nothing, and one that
// does not return would hold it.
asio::awaitable<void> end_unprepared(SendJob& job) {
  EngineError code = EngineError::ConnectionClosed;
  if (job.end->ended_by_logout() && job.unprepared_row) {
    if (job.stores_own_row) co_await job.engine->db_agent().store_unprepared(job.end->login());
    (void)co_await job.unprepared_row->async_receive(asio::use_awaitable);
    auto told = job.end->take_unprepared();
    if (!told) {
      told.emplace(UnpreparedTold::Told{EngineError::MessageSavedError, *job.message});
      told->message.message_id = 0;
    }
    // A stored message sent again whose row the logout could not write is
    // told that row as it stands, and its mark is not the send's.
    if (told->code != EngineError::ConnectionClosed && told->message.message_id >= 1) {
      job.end->row()->keep(told->message.message_id, told->message.sent_status);
    }
    code = told->code;
    *job.message = std::move(told->message);
  }
  co_await fail(job, code);
}

asio::awaitable<void> send_task(SendJob job, AsyncMutexGuard<> ticket) {
  EngineContext& engine = *job.engine;
  MessageBox& message = *job.message;
  const bool media = message.content.msg_type().is_media_msg;
  auto lock = co_await wait_for_turn(job, media);
  ticket.unlock();
  if (!lock || !job.end->begin_preparing()) co_return co_await end_unprepared(job);

  if (auto prepared = co_await MessageHandler::handle_send_message(job.engine, message);
      !prepared) {
    co_return co_await fail(job, prepared.error());
  }
  sending_message_log(engine, "handle_send_message success", message);
  // A send the logout ended while it was prepared is still stored, in its
  // login's database (which stays open for it), so that the user finds it
  // failed rather than lost; it goes no further. Its host hears only the
  // result: a stored copy of a message that never goes out would take a
  // callback thread for nothing, and one that does not return would hold it.
  const bool stored = is_stored_kind(message);
  job.end->reach_row();
  if (stored) {
    if (auto saved = co_await save_message_before_send(engine, job.end->login(), message,
                                                       job.options(), job.end->row());
        !saved) {
      co_return co_await fail(job, saved.error());
    }
    if (job.end->ended_by_logout()) co_return co_await fail(job, EngineError::ConnectionClosed);
    if (job.callbacks.saved) {
      auto [returned_tx, returned_rx] = make_one_shot<bool>();
      job.callbacks.saved(MessageBox(message), [tx = std::move(returned_tx)](bool upload) mutable {
        (void)tx.send(upload);
      });
      if (media && message.content.content().get_media_url().empty() &&
          !co_await saved_returned(*job.end, std::move(returned_rx))) {
        co_return co_await fail(job, EngineError::EngineDropped);
      }
    }
  } else {
    sending_message_log(engine, "do not save local message", message);
  }
  if (job.end->ended_by_logout()) co_return co_await fail(job, EngineError::ConnectionClosed);
  if (media && message.content.content().get_media_url().empty()) {
    if (auto uploaded = co_await upload(job, stored); !uploaded) {
      co_return co_await fail(job, uploaded.error());
    }
  }
  co_await network_send(job);
}

}  // namespace

asio::awaitable<void> send_message(std::shared_ptr<EngineContext> engine, MessageBox message,
                                   std::optional<SendMessageOption> option,
                                   SendCallbacks callbacks) {
  // The login the send is asked in: the open database's.
  auto login = co_await engine->db_agent().login();
  auto end = std::make_unique<SendEnd>(engine, std::move(login), std::move(callbacks.result));
  end->watch(&message);
  engine->logger->debug("P-sending_message-S",
                        logging::Logger::create_log_content(
                            "description", {"will send message : " + message.debug() + " "}),
                        0, logging::log_location());
  if (auto checked =
          check_send_message_params(*engine, message, option ? &option->user_id_vec : nullptr);
      !checked) {
    end->watch(nullptr);
    co_return co_await complete(std::move(end), checked.error(), std::move(message),
                                FailedIn::ParameterChecks);
  }
  sending_message_log(*engine, "check_send_message_params success", message);
  co_await params_pre_completion(*engine, message);
  sending_message_log(*engine, "params_pre_completion done", message);
  const MessageContent& content = message.content;
  if (content.content_as<TypingStatusMessage>() == nullptr &&
      content.content_as<ReadReceiptMessage>() == nullptr) {
    co_await engine->typing_manager()->set_typing_status_end(message.conv_type, message.target_id,
                                                             message.channel_id);
  }

  const bool media = content.msg_type().is_media_msg;
  auto runtime = engine->runtime().value_or(context_executor(co_await asio::this_coro::executor));
  auto tickets = send_tickets(engine);
  auto boxed = std::make_unique<MessageBox>(std::move(message));
  end->watch(boxed.get());
  SendJob job{engine, std::move(option), std::move(callbacks), std::move(boxed), std::move(end)};
  if (job.end->login() && (is_stored_kind(*job.message) || job.message->message_id >= 1)) {
    auto [written_tx, written_rx] = make_one_shot<std::monostate>();
    auto row = std::make_shared<UnpreparedSend>(UnpreparedSend{
        *job.message, job.option ? job.option->user_id_vec : std::vector<std::string>(),
        std::make_shared<UnpreparedTold>(), std::move(written_tx)});
    job.unprepared_row.emplace(std::move(written_rx));
    job.stores_own_row = !job.end->keep_unprepared(std::move(row));
  }
  // Queued now, in the caller's order; the task starts once its turn comes.
  (media ? tickets->media : tickets->normal)
      .async_lock(asio::bind_executor(
          runtime, [runtime, job = std::move(job)](AsyncMutex<>::Result granted) mutable {
            // Without the ticket the job is dropped and reports EngineDropped.
            if (!granted) return;
            // A send its logout ended while it queued goes no further: the
            // sends queued behind it need not wait for its task to start.
            if (job.end->ended_by_logout()) granted->unlock();
            spawn(runtime, send_task(std::move(job), std::move(*granted)), "message send");
          }));
}

asio::awaitable<Result<void>> send_and_wait(std::shared_ptr<EngineContext> engine,
                                            MessageBox message) {
  auto [answer_tx, answer_rx] = make_one_shot<EngineError>();
  SendCallbacks callbacks;
  callbacks.result = [tx = std::move(answer_tx)](EngineError code, MessageBox) mutable {
    (void)tx.send(code);
  };
  co_await send_message(std::move(engine), std::move(message), std::nullopt, std::move(callbacks));
  auto answer = co_await answer_rx.async_receive(asio::use_awaitable);
  if (!answer) co_return std::unexpected(EngineError::EngineDropped);
  if (*answer == EngineError::Success) co_return Result<void>{};
  co_return std::unexpected(*answer);
}

SendCallbacks outcome_callbacks(UniqueFunction<void(Result<void>)> done) {
  SendCallbacks callbacks;
  callbacks.result = [done = std::move(done)](EngineError code, MessageBox) mutable {
    if (code == EngineError::Success) {
      done(Result<void>{});
    } else {
      done(std::unexpected(code));
    }
  };
  return callbacks;
}

MessageSendFunction send_function(std::shared_ptr<EngineContext> engine) {
  return [engine = std::move(engine)](MessageBox message) {
    return send_and_wait(engine, std::move(message));
  };
}

}  // namespace vlim::message
