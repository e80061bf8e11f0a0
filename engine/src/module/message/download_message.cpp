#include "engine/src/module/message/download_message.h"

#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/dev_log.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/message_context.h"
#include "engine/src/module/message/cancel_download.h"
#include "engine/src/network/http/download/download_jobs.h"
#include "engine/src/network/http/download/download_records.h"
#include "engine/src/network/http/uploader/upload_utils.h"
#include "engine/src/platform/one_shot.h"
#include "engine/src/platform/race.h"
#include "engine/src/platform/spawn.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/user_login.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim::message {

namespace {

namespace fs = std::filesystem;
using Op = DownloadHandlerOperation;

constexpr std::string_view kDownloadTarget = "vlim::module::message";

// The one result of a download. A task that ends without giving one (its
// frame destroyed with the engine's runtime) gives EngineDropped.
class Outcome {
 public:
  explicit Outcome(DownloadResult result) : result_(std::move(result)) {}
  Outcome(Outcome&&) noexcept = default;
  Outcome& operator=(Outcome&&) = delete;
  ~Outcome() { result_(std::unexpected(EngineError::EngineDropped)); }

  void operator()(Result<std::string> outcome) { result_(std::move(outcome)); }

 private:
  DownloadResult result_;
};

// Passes a percentage on only when it rises above every earlier one (values
// above 100 count as 100), whichever thread reports it. Recursive, so a host
// that reports from inside its progress callback does not lock itself out.
DownloadProgress rising(DownloadProgress progress) {
  if (!progress) return {};
  struct State {
    std::recursive_mutex mu;
    int last = -1;
    DownloadProgress progress;
  };
  auto state = std::make_shared<State>();
  state->progress = std::move(progress);
  return [state](std::uint8_t percent) {
    const int value = percent > 100 ? 100 : percent;
    std::lock_guard lock(state->mu);
    if (value <= state->last) return;
    state->last = value;
    state->progress(static_cast<std::uint8_t>(value));
  };
}

Result<std::string> refused(EngineError error) {
  return std::unexpected(record_error(kDownloadTarget, error));
}

asio::awaitable<bool> connected(EngineContext& engine) {
  co_return (co_await engine.get_connection_status()).kind() == ConnectionStatus::Kind::Connected;
}

asio::awaitable<void> remove_file(BlockingPool& pool, fs::path path) {
  co_await run_file_job(pool, [path = std::move(path)] {
    std::error_code ignored;
    fs::remove(path, ignored);
  });
}

// What ended a transfer raced against its control channel.
struct TransferEnd {
  std::optional<Op> operation;  // the control channel won (closed: Pause)
  Result<void> transfer;        // else the transfer's own outcome
};

// The lock of the download's owner on its files, once taken: by the
// transfer, which may be stopped without giving it back, or by the clear-up
// of a download stopped before that.
struct OwnerLock {
  file_service::DownloadLock lock;
  // Where the transfer left the whole file (DownloadUtils::download_file).
  DownloadedFile complete;
};

// Makes `folder` when it is missing. A folder that cannot be made shows
// when the download's files cannot be written.
void ensure_folder(const fs::path& folder) {
  struct stat st {};
  if (folder.empty() || ::stat(folder.c_str(), &st) == 0) return;
  std::error_code ignored;
  fs::create_directories(folder, ignored);
}

// The transfer of a download registered behind an earlier one of its id:
// nothing of it starts before that one has ended, nor before it holds the
// lock of its owner's files, which the same owner's download in another
// engine or process may hold (DownloadRequestExist, as for a second start
// in this engine).
// The take of the owner's files by the download into `partial`, in the job
// that looks at them: its lock into `held`. The engine's first take in a
// folder (`swept`) also sweeps the folder of what stopped processes left.
// With `new_id`, the id was made for this download: nothing of an older
// version bears it.
UniqueFunction<Result<void>()> take_files(std::shared_ptr<OwnerLock> held, fs::path partial,
                                          std::string unique_id,
                                          std::shared_ptr<SweptFolders> swept,
                                          bool new_id = false) {
  return [held = std::move(held), partial = std::move(partial), unique_id = std::move(unique_id),
          swept = std::move(swept), new_id]() -> Result<void> {
    auto lock = file_service::DownloadLock::take(partial);
    if (!lock && lock.error() == EngineError::InvalidArgumentFileStoragePath) {
      // The folder of the download's files and of its target, made when
      // missing (looked for only then).
      ensure_folder(partial.parent_path());
      lock = file_service::DownloadLock::take(partial);
    }
    // Whether this download runs or another holds its files: the sweep
    // touches only what no one holds.
    if (swept && swept->claim(partial.parent_path().native())) {
      file_service::sweep_leftovers(partial.parent_path());
    }
    if (!lock) return std::unexpected(lock.error());
    held->lock = std::move(*lock);
    // What an older version left under the id's own names serves no one.
    if (!new_id) file_service::clear_id_leftovers(partial.parent_path(), unique_id);
    return {};
  };
}

// `ahead`, when given, is the look already started (with the take);
// `swept` as take_files has it.
asio::awaitable<Result<void>> transfer_after(asio::awaitable<void> earlier, DownloadContext ctx,
                                             std::shared_ptr<OwnerLock> held, std::string url,
                                             fs::path partial, std::string unique_id,
                                             std::string owner, DownloadProgress progress,
                                             OwnerFiles owned, std::shared_ptr<SweptFolders> swept,
                                             std::shared_ptr<DownloadLookAhead> ahead) {
  co_await std::move(earlier);
  UniqueFunction<Result<void>()> take;
  if (!ahead) take = take_files(held, partial, unique_id, std::move(swept), owned.new_id);
  DownloadedFile* complete = &held->complete;
  co_return co_await DownloadUtils::download_file(
      std::move(ctx), std::move(url), std::move(partial), std::move(unique_id), std::move(owner),
      std::move(progress), std::move(take), complete, std::move(owned), std::move(ahead));
}

// Races the engine's downloader, once `earlier` has completed, against
// `control`. Either way the transfer has stopped writing when this returns.
// Stopped before it ran (paused, cancelled, its login ended), it fetches
// nothing.
asio::awaitable<TransferEnd> race_transfer(DownloadContext ctx, OneShotReceiver<Op> control,
                                           asio::awaitable<void> earlier,
                                           std::shared_ptr<OwnerLock> held, std::string url,
                                           fs::path partial, std::string unique_id,
                                           std::string owner, DownloadProgress progress,
                                           OwnerFiles owned, std::shared_ptr<SweptFolders> swept,
                                           std::shared_ptr<DownloadLookAhead> ahead) {
  if (auto early = control.try_receive(); early || early.error() == WaitError::Closed) {
    co_return TransferEnd{early ? *early : Op::Pause, {}};
  }
  auto raced = co_await race(
      control.async_receive(asio::deferred),
      transfer_after(std::move(earlier), std::move(ctx), std::move(held), std::move(url),
                     std::move(partial), std::move(unique_id), std::move(owner),
                     std::move(progress), std::move(owned), std::move(swept), std::move(ahead)));
  if (raced.first == 0) {
    if (!raced.a && raced.a.error() == WaitError::Cancelled) throw_cancelled();
    co_return TransferEnd{raced.a ? *raced.a : Op::Pause, {}};
  }
  if (!raced.b) std::rethrow_exception(raced.b.error());
  co_return TransferEnd{std::nullopt, std::move(*raced.b)};
}

// What the caller of a download that `operation` stopped hears.
EngineError stop_error(Op operation) {
  switch (operation) {
    case Op::Cancel: return EngineError::RequestCanceled;
    case Op::Pause: return EngineError::RequestPaused;
    case Op::LoginEnded: return EngineError::ConnectionClosed;
    case Op::EngineEnded: return EngineError::EngineDropped;
  }
  return EngineError::RequestPaused;
}

// The end of a download into `partial` that its control channel stopped: a
// pause, and the engine's end, keep the resume data for the owner's next
// start; a cancel leaves nothing of it, nor does the end of its login. Only
// under the owner's lock: a download stopped before its transfer took it
// takes it now, and leaves the files alone when another engine or process
// of the same owner holds them. Blocking file work; the lock is let go at
// its end.
void clear_stopped(Op operation, OwnerLock& held, const fs::path& partial,
                   std::string_view unique_id) {
  const auto& complete = held.complete;
  // A file already under its saved name is the host's name, not the owner's
  // files: it goes whoever holds those by now.
  if (complete.saved) ::unlink(complete.path.c_str());
  if (!held.lock.held()) {
    auto lock = file_service::DownloadLock::take(partial);
    if (!lock) return;
    held.lock = std::move(*lock);
  }
  if (operation == Op::Pause || operation == Op::EngineEnded) {
    ::unlink(partial.c_str());
    if (complete.saved) {
      // Its part is gone with it: nothing is left to resume from.
      if (complete.drop_record) ::unlink(download_record_path(partial).c_str());
    } else if (!complete.path.empty() && complete.path != partial && !complete.drop_record) {
      // A whole answer left unmoved is no resume data unless its record says so.
      ::unlink(complete.path.c_str());
    }
  } else {
    clear_download_leftovers(partial, unique_id);
  }
  held.lock.release();
}

using DownloadLease = MessageContext::DownloadLease;

// Registers the download `unique_id`. Done before the call that starts it
// returns, so a pause or cancel the host sends after that call finds it.
Result<DownloadLease> register_download(EngineContext& engine, const std::string& unique_id) {
  auto lease = engine.message_context.try_add_file_download_handler(unique_id);
  if (lease && lease->after_earlier()) {
    common::dev_log::debug(
        kDownloadTarget, "download {} starts once the earlier one of its id has ended", unique_id);
  }
  return lease;
}

// Fetches `url` through the engine's downloader into `partial` (the files
// of the download `unique_id` of its owner, in `target`'s folder) for the
// download `owner` (what earlier runs left serves only the same one),
// registered under `lease`, and saves it under `target` or a free name
// beside it. The owner's lock is let go before this returns. The caller
// releases the lease once it has done with the outcome. `id` tells whether
// the id was made for this download (no earlier file can bear its names).
asio::awaitable<Result<std::string>> run_engine_transfer(std::shared_ptr<EngineContext> engine,
                                                         std::string url, fs::path target,
                                                         fs::path partial, std::string unique_id,
                                                         std::string owner, DownloadLease& lease,
                                                         DownloadProgress progress,
                                                         DownloadId id = DownloadId::Given) {
  if (target.parent_path().empty()) {
    co_await lease.earlier_ended();
    co_return refused(EngineError::InvalidArgumentFileStoragePath);
  }
  DownloadContext ctx = make_download_context(engine);
  auto held = std::make_shared<OwnerLock>();
  // A small file is saved, and its owner's lock let go, by the libcurl
  // thread as its answer ends: no hand-over to the pool for either. A name
  // of the form of a download's own files is never a saved one: the move
  // on the pool finds it a free name.
  const bool new_id = id == DownloadId::New;
  OwnerFiles owned{file_service::is_leftover_name(target.filename().native()) ? fs::path() : target,
                   [held] { held->lock.release(); }, true, new_id};
  // With no earlier download of the id to wait for, the look at the files
  // (and the take of their lock) starts now, while the transfer is set up.
  std::shared_ptr<DownloadLookAhead> ahead;
  const auto& swept = engine->message_context.swept_download_folders();
  if (!lease.after_earlier() && co_await connected(*engine)) {
    ahead = DownloadUtils::start_look(
        ctx, partial, owner, take_files(held, partial, unique_id, swept, new_id), true, new_id);
  }
  auto end = co_await race_transfer(ctx, lease.take_control(), lease.earlier_ended(), held,
                                    std::move(url), partial, unique_id, std::move(owner),
                                    rising(std::move(progress)), std::move(owned), swept, ahead);
  // A pause or cancel may have won while the earlier download still ended,
  // or before the look's job ended: nothing of the files is touched before.
  co_await lease.earlier_ended();
  co_await DownloadUtils::look_ended(std::move(ahead));
  // An operation that reached the download before it settled is honoured
  // even when the transfer ended first, as when both were ready at once; a
  // later one no longer reaches it.
  std::optional<Op> operation = lease.settle();
  if (!operation) operation = end.operation;
  // Whatever the end, the owner's files and lock are let go in the same job
  // that settles them, before the caller hears of it: the same owner's
  // next download, started from the callback, finds them free.
  if (operation) {
    co_await run_file_job(*ctx.blocking,
                          [operation = *operation, held = std::move(held),
                           partial = std::move(partial), unique_id = std::move(unique_id)] {
                            clear_stopped(operation, *held, partial, unique_id);
                          });
    co_return std::unexpected(stop_error(*operation));
  }
  if (!end.transfer) {
    // Refused the files (another holds them), nothing of theirs is touched.
    co_await run_file_job(*ctx.blocking, [held = std::move(held), partial = std::move(partial)] {
      if (!held->lock.held()) return;
      ::unlink(partial.c_str());
      held->lock.release();
    });
    co_return std::unexpected(end.transfer.error());
  }
  if (held->complete.saved && !held->complete.drop_record && !held->lock.held()) {
    co_return held->complete.path.string();
  }
  auto save = [held = std::move(held), target = std::move(target), partial = std::move(partial)] {
    auto saved = file_service::save_downloaded(held->complete, target, partial);
    held->lock.release();
    return saved;
  };
  auto saved = co_await file_job(*ctx.blocking, std::move(save));
  if (!saved) co_return std::unexpected(saved.error());
  co_return saved->string();
}

// The saved file's path becomes the local path of the message's own row,
// and nothing else of it: the row may have changed during the download (read,
// its expansion set), and the copy read at the start must not undo that. The
// row is the one in the store of the login that asked: once that login has
// ended nothing is written (ConnectionClosed), since another login's store
// numbers its rows alike. The file is kept only with its row: when the path
// cannot be written (the login ended, the store failed, the message was
// deleted meanwhile) the file goes, so that a caller not told 0 has nothing
// of the download left behind.
asio::awaitable<Result<std::string>> store_local_path(std::shared_ptr<EngineContext> engine,
                                                      std::shared_ptr<UserLogin> login,
                                                      const MessageBox& message, std::string path) {
  auto written = co_await engine->db_agent()
                     .of(std::move(login))
                     .set_message_local_path(message.conv_type, message.target_id,
                                             message.channel_id, message.message_id, path);
  if (written && *written) co_return path;
  co_await remove_file(engine->blocking(), path);
  if (!written) co_return std::unexpected(written.error());
  co_return refused(EngineError::InvalidArgumentMessageId);
}

// The end of the download's login stops it at once, wherever it is, as an
// operation from the host would; so does a login that has ended already.
UserLogin::EndWatch stop_at_login_end(const std::shared_ptr<UserLogin>& login,
                                      const DownloadLease& lease) {
  return UserLogin::watch_end(login, lease.stopper(Op::LoginEnded));
}

asio::awaitable<void> media_engine_task(std::shared_ptr<EngineContext> engine,
                                        std::shared_ptr<UserLogin> login, MessageBox message,
                                        std::string url, DownloadLease lease, Outcome outcome,
                                        DownloadProgress progress) {
  auto watch = stop_at_login_end(login, lease);
  const auto& object_name = message.content.msg_type().object_name;
  // The folder is made, when missing, in the job that takes the files.
  fs::path folder = DownloadUtils::get_download_dir_from_msg(engine->engine_config(), object_name);
  fs::path target = folder / DownloadUtils::get_file_name_from_url(url);
  // The files are this user's, and what a pause, a failure or destroy
  // leaves serves only this user's later download of this message from this
  // URL.
  const EngineConfig& config = engine->engine_config();
  fs::path partial = media_partial_path(config, login->user_id(), message);
  std::string owner = download_owner(
      {"message", config.builder_param.app_key, login->user_id(), message.message_uid, url});
  auto saved =
      co_await run_engine_transfer(engine, std::move(url), std::move(target), std::move(partial),
                                   get_unique_id_from_message_id(message.message_id),
                                   std::move(owner), lease, std::move(progress));
  if (saved) saved = co_await store_local_path(engine, login, message, std::move(*saved));
  watch = {};
  lease.release();
  outcome(std::move(saved));
}

asio::awaitable<void> media_handler_task(std::shared_ptr<EngineContext> engine,
                                         std::shared_ptr<UserLogin> login, MessageBox message,
                                         MediaDownloadHandler handler, DownloadLease lease,
                                         Outcome outcome, DownloadProgress progress) {
  auto watch = stop_at_login_end(login, lease);
  auto end =
      co_await run_media_download_handler(engine, login, std::move(message), lease.take_control(),
                                          std::move(handler), rising(std::move(progress)));
  watch = {};
  // A download of the engine's that this one replaced may still be clearing
  // up: the id is free only once that has ended too.
  co_await lease.earlier_ended();
  lease.release();
  if (const auto* op = std::get_if<Op>(&end)) {
    outcome(std::unexpected(stop_error(*op)));
  } else {
    outcome(std::move(std::get<Result<std::string>>(end)));
  }
}

asio::awaitable<void> file_task(std::shared_ptr<EngineContext> engine, std::string url,
                                fs::path target, std::string unique_id, DownloadLease lease,
                                Outcome outcome, DownloadProgress progress, DownloadId id) {
  // A file download is no user's: its files are the app's, and what it
  // leaves serves a later download of its id from the same URL.
  fs::path partial = file_partial_path(engine->engine_config(), unique_id);
  std::string owner = download_owner({"url", url});
  auto saved = co_await run_engine_transfer(std::move(engine), std::move(url), std::move(target),
                                            std::move(partial), std::move(unique_id),
                                            std::move(owner), lease, std::move(progress), id);
  lease.release();
  outcome(std::move(saved));
}

template <class Task>
asio::awaitable<void> start_task(const std::shared_ptr<EngineContext>& engine, Task task,
                                 std::string_view name) {
  auto executor = engine->runtime().value_or(co_await asio::this_coro::executor);
  spawn(executor, std::move(task), name);
}

}  // namespace

asio::awaitable<void> download_media_message(std::shared_ptr<EngineContext> engine,
                                             std::int64_t message_id, DownloadResult result,
                                             DownloadProgress progress,
                                             std::optional<MediaDownloadHandler> handler) {
  Outcome outcome(std::move(result));
  if (message_id < 1) {
    outcome(refused(EngineError::InvalidArgumentMessageId));
    co_return;
  }
  if (!co_await connected(*engine)) {
    outcome(refused(EngineError::ConnectionClosed));
    co_return;
  }
  // The download is the login's open now: it reads and writes that login's
  // store only, and ends with it.
  auto login = co_await engine->db_agent().login();
  if (!login) {
    outcome(refused(EngineError::DatabaseNotOpened));
    co_return;
  }
  auto stored = co_await engine->db_agent().of(login).get_message_by_id(message_id);
  if (!stored) {
    outcome(std::unexpected(stored.error()));
    co_return;
  }
  if (!*stored) {
    outcome(refused(EngineError::InvalidArgumentMessageId));
    co_return;
  }
  MessageBox message = std::move(**stored);
  if (!message.content.msg_type().is_media_msg) {
    outcome(refused(EngineError::InvalidArgumentNotMediaMessage));
    co_return;
  }
  std::string local_path = message.content.content().get_local_path();
  if (!local_path.empty()) {
    const bool exists = co_await file_job(engine->blocking(), [path = local_path] {
      std::error_code ignored;
      return fs::exists(path, ignored);
    });
    if (exists) {
      download_records::text(*engine, "local_path", local_path);
      outcome(std::move(local_path));
      co_return;
    }
  }
  std::string url(message.content.content().get_media_url());
  if (url.empty()) {
    common::dev_log::error(kDownloadTarget, "invalid 'media_url': is empty");
    outcome(refused(EngineError::InvalidArgumentMediaUrl));
    co_return;
  }
  if (handler && *handler) {
    // The host writes none of the engine's files: its download takes the
    // place of any download of the message, which sees its channel closed.
    auto lease = engine->message_context.add_file_download_handler(
        get_unique_id_from_message_id(message.message_id));
    co_await start_task(
        engine,
        media_handler_task(engine, std::move(login), std::move(message), std::move(*handler),
                           std::move(lease), std::move(outcome), std::move(progress)),
        "media download by the host");
  } else {
    auto lease = register_download(*engine, get_unique_id_from_message_id(message.message_id));
    if (!lease) {
      outcome(std::unexpected(lease.error()));
      co_return;
    }
    co_await start_task(
        engine,
        media_engine_task(engine, std::move(login), std::move(message), std::move(url),
                          std::move(*lease), std::move(outcome), std::move(progress)),
        "media download");
  }
}

asio::awaitable<void> download_file_with_unique_id(std::shared_ptr<EngineContext> engine,
                                                   std::string url, std::string file_name,
                                                   std::string unique_id, DownloadResult result,
                                                   DownloadProgress progress, DownloadId id) {
  Outcome outcome(std::move(result));
  if (!co_await connected(*engine)) {
    outcome(refused(EngineError::ConnectionClosed));
    co_return;
  }
  if (url.empty()) {
    common::dev_log::error(kDownloadTarget, "invalid 'media_url': is empty");
    outcome(refused(EngineError::InvalidArgumentMediaUrl));
    co_return;
  }
  if (file_name.empty()) {
    common::dev_log::error(kDownloadTarget, "invalid 'file_name': is empty");
    outcome(refused(EngineError::InvalidArgumentFileNameEmpty));
    co_return;
  }
  if (auto plain = check_download_unique_id(unique_id); !plain) {
    outcome(std::unexpected(plain.error()));
    co_return;
  }
  // The folder is made, when missing, in the job that takes the files.
  fs::path target = DownloadUtils::get_download_dir_from_url(engine->engine_config()) /
                    file_service::download_file_name(url, file_name);
  download_records::text(*engine, "unique_id", unique_id);
  auto lease = register_download(*engine, unique_id);
  if (!lease) {
    outcome(std::unexpected(lease.error()));
    co_return;
  }
  co_await start_task(engine,
                      file_task(engine, std::move(url), std::move(target), std::move(unique_id),
                                std::move(*lease), std::move(outcome), std::move(progress), id),
                      "file download");
}

}  // namespace vlim::message
