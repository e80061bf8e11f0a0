#include "engine/src/network/http/download/media_download_handler.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/platform/race.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/user_login.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim {

namespace {

using Reply = Result<std::string>;

// Stands between the host's reporter and the caller's progress: reports are
// cut to 100, and none gets through once the download has ended, whichever
// thread the host reports from. A report that runs while the gate closes
// finishes first. Recursive, so a host that reports from inside a progress
// callback does not lock itself out.
class ProgressGate {
 public:
  explicit ProgressGate(DownloadProgress progress) : progress_(std::move(progress)) {}

  void report(std::uint8_t percent) {
    std::lock_guard lock(mu_);
    if (progress_) progress_(std::min<std::uint8_t>(percent, 100));
  }

  void close() {
    DownloadProgress dropped;  // released outside the lock
    std::lock_guard lock(mu_);
    dropped = std::move(progress_);
  }

 private:
  std::recursive_mutex mu_;
  DownloadProgress progress_;
};

}  // namespace

asio::awaitable<MediaDownloadHandlerEnd> run_media_download_handler(
    std::shared_ptr<EngineContext> engine, std::shared_ptr<UserLogin> login, MessageBox message,
    OneShotReceiver<DownloadHandlerOperation> operations, MediaDownloadHandler handler,
    DownloadProgress progress) {
  // Paused, cancelled or replaced before its task ran: the host is not asked
  // to fetch what is already stopped.
  if (auto early = operations.try_receive(); early || early.error() == WaitError::Closed) {
    handler = nullptr;
    co_return early ? *early : DownloadHandlerOperation::Pause;
  }
  auto gate = std::make_shared<ProgressGate>(std::move(progress));
  auto [reply_tx, reply_rx] = make_one_shot<Reply>();
  {
    DownloadProgress reporter = [gate](std::uint8_t percent) { gate->report(percent); };
    // A late reply finds the receiver gone and is dropped with its sender.
    MediaDownloadReply reply = [tx = std::move(reply_tx)](Reply outcome) mutable {
      (void)tx.send(std::move(outcome));
    };
    // No handler, or one that throws, has released its reply unanswered.
    try {
      if (handler) handler(message, std::move(reporter), std::move(reply));
    } catch (...) {
    }
  }

  auto raced = co_await race(reply_rx.async_receive(asio::deferred),
                             operations.async_receive(asio::deferred));
  gate->close();
  // An operation sent from here on finds no download, rather than a success
  // the download would not honour.
  operations = OneShotReceiver<DownloadHandlerOperation>();
  reply_rx = OneShotReceiver<Reply>();

  std::optional<MediaDownloadHandlerEnd> end;
  if (raced.first == 1) {
    if (!raced.b && raced.b.error() == WaitError::Cancelled) throw_cancelled();
    end.emplace(raced.b ? *raced.b : DownloadHandlerOperation::Pause);
  } else if (!raced.a) {
    if (raced.a.error() == WaitError::Cancelled) throw_cancelled();
    end.emplace(Reply(
        std::unexpected(record_error(kDownloadLogTarget, EngineError::MediaMessageHandlerError))));
  } else if (!*raced.a) {
    end.emplace(std::move(*raced.a));
  } else {
    std::string path = std::move(**raced.a);
    // Only the path, on the message's own row in the store of the login
    // that asked: what changed in the row while the host downloaded stays,
    // and a reply that comes after that login ended writes nowhere.
    Result<bool> stored = login ? co_await engine->db_agent().of(login).set_message_local_path(
                                      message.conv_type, message.target_id, message.channel_id,
                                      message.message_id, path)
                                : Result<bool>(std::unexpected(record_error(
                                      kDownloadLogTarget, EngineError::DatabaseNotOpened)));
    // Told 0 only with the path in its row: a message deleted meanwhile
    // has none to hold it. The file is the host's own, and stays.
    if (!stored) {
      end.emplace(Reply(std::unexpected(stored.error())));
    } else if (!*stored) {
      end.emplace(Reply(std::unexpected(
          record_error(kDownloadLogTarget, EngineError::InvalidArgumentMessageId))));
    } else {
      end.emplace(Reply(std::move(path)));
    }
  }
  handler = nullptr;
  co_return std::move(*end);
}

}  // namespace vlim
