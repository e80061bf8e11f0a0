#pragma once
// The engine handle: the one object a host holds for an engine. Every call
// becomes a job on the engine's job thread, run one at a time in the order
// the calls were queued; long work runs as tasks on the engine's runtime;
// results reach the host on the callback pool.
//
// Threads of one engine, all started by new_ and all ended by shutdown():
//   job thread       runs the job loop; job code runs here
//   runtime workers  one per core; tasks started by jobs, and the listeners
//                    they call, run here
//   blocking pool    statements and file work (the engine state's own)
//   callback pool    3 threads that run host result callbacks
//   log dispatch     the logger's thread that calls the host's log listener
// The job thread and the runtime workers drive the runtime: a blocking call
// there is refused instead of waiting (it would wait for itself or starve
// the tasks). The callback pool, the log dispatch thread and host threads may
// block.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_async/engine_async.h"
#include "engine/src/engine_sync/callback_pool.h"
#include "engine/src/network/http/uploader/file_service/media_download_handler.h"
#include "engine/src/platform/one_shot.h"
#include "engine/src/platform/unique_function.h"
#include "engine/src/vmsp/message/message_def.h"

namespace vlim {

class MessageContent;

// What a result callback gets in place of a result that can no longer come
// (its task ended with the engine, its job was lost): EngineDropped.
template <class T>
struct DroppedResult;
template <>
struct DroppedResult<EngineError> {
  static EngineError get() noexcept { return EngineError::EngineDropped; }
};
template <class T>
struct DroppedResult<std::expected<T, EngineError>> {
  static std::expected<T, EngineError> get() { return std::unexpected(EngineError::EngineDropped); }
};

// A host result callback bound to the callback pool. Calling it hands the
// callback and the values to the pool and returns at once; later calls do
// nothing. Released uncalled, it hands the callback its dropped values
// instead, so the callback runs exactly once either way.
template <class... Args>
class PoolCallback {
 public:
  PoolCallback(std::shared_ptr<CallbackPool> pool, UniqueFunction<void(Args...)> callback,
               std::tuple<Args...> dropped)
      : pool_(std::move(pool)), callback_(std::move(callback)), dropped_(std::move(dropped)) {}
  PoolCallback(PoolCallback&&) noexcept = default;
  PoolCallback& operator=(PoolCallback&& other) noexcept {
    if (this != &other) {
      drop();
      pool_ = std::move(other.pool_);
      callback_ = std::move(other.callback_);
      dropped_ = std::move(other.dropped_);
    }
    return *this;
  }
  ~PoolCallback() { drop(); }

  void operator()(Args... args) { hand(std::tuple<Args...>(std::move(args)...)); }

  // True while the callback has not been handed over.
  explicit operator bool() const noexcept { return static_cast<bool>(callback_); }

 private:
  void drop() noexcept {
    if (callback_) hand(std::move(dropped_));
  }
  void hand(std::tuple<Args...> values) {
    if (!callback_) return;
    auto callback = std::move(callback_);
    callback_ = nullptr;
    auto pool = std::move(pool_);
    pool->post([callback = std::move(callback), values = std::move(values)]() mutable {
      std::apply(callback, std::move(values));
    });
  }

  std::shared_ptr<CallbackPool> pool_;
  UniqueFunction<void(Args...)> callback_;
  std::tuple<Args...> dropped_;
};

namespace engine_sync_detail {

// The value type of invoke: the operation's own Result, or its value in one.
template <class T>
struct Flat {
  using type = Result<T>;
};
template <class T>
struct Flat<Result<T>> {
  using type = Result<T>;
};

template <class T>
using Slot = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T, class Op>
boost::asio::awaitable<void> run_and_send(Op op, OneShotSender<Slot<T>> out) {
  if constexpr (std::is_void_v<T>) {
    co_await op();
    (void)out.send(std::monostate{});
  } else {
    T value = co_await op();
    (void)out.send(std::move(value));
  }
}

}  // namespace engine_sync_detail

class EngineSync {
 public:
  // One queued operation; it owns what it uses.
  using Job = UniqueFunction<boost::asio::awaitable<void>()>;

  // Starts the job thread, the runtime's workers (whose executor becomes the
  // engine's runtime) and the callback pool of 3 threads. Never fails: a
  // thread that cannot start is written to the developer log, and calls that
  // need it complete with EngineDropped.
  static EngineSync new_(EngineAsync engine);

  EngineSync(EngineSync&&) noexcept;
  EngineSync& operator=(EngineSync&&) = delete;
  // Shuts the engine down when shutdown() has not; on one of the engine's
  // own threads it cannot wait there, and a short thread of its own does
  // the waiting instead.
  ~EngineSync();

  // None once shut down.
  [[nodiscard]] const std::shared_ptr<EngineAsync>& engine() const noexcept { return async_; }
  [[nodiscard]] const std::shared_ptr<EngineContext>& context() const noexcept;
  [[nodiscard]] const std::shared_ptr<CallbackPool>& callback_pool() const noexcept {
    return pool_;
  }

  // Queues `job` and returns at once. When the queue is closed the job is
  // released unrun, so the result callbacks it holds complete with
  // EngineDropped.
  void post(Job job) const;

  // Queues a job that awaits `op()` and waits for its value, so also for
  // every job queued before. On a thread that drives the runtime it waits
  // for nothing and returns NotSupportedYet, with a developer record naming
  // `name`; EngineDropped when the job cannot run or ends without a value.
  // An operation that gives a Result gives it through unchanged.
  template <class Op>
  auto invoke(std::string_view name, Op op) const {
    using T = typename std::invoke_result_t<Op&>::value_type;
    using Out = typename engine_sync_detail::Flat<T>::type;
    if (!may_block(name)) return Out(std::unexpected(EngineError::NotSupportedYet));
    auto [tx, rx] = make_one_shot<engine_sync_detail::Slot<T>>();
    post([op = std::move(op), tx = std::move(tx)]() mutable {
      return engine_sync_detail::run_and_send<T>(std::move(op), std::move(tx));
    });
    auto got = rx.receive_blocking();
    if (!got) return Out(std::unexpected(EngineError::EngineDropped));
    if constexpr (std::is_void_v<T>) {
      return Out();
    } else {
      return Out(std::move(*got));
    }
  }

  // `callback` bound to this engine's callback pool (see PoolCallback).
  template <class T>
  [[nodiscard]] PoolCallback<T> cb_pool_once(UniqueFunction<void(T)> callback) const {
    return PoolCallback<T>(pool_, std::move(callback), std::tuple<T>(DroppedResult<T>::get()));
  }
  // The same for a callback of two values; released uncalled it gets
  // EngineDropped and `dropped_second` (the message of a send, for one).
  template <class A, class B>
  [[nodiscard]] PoolCallback<A, B> cb_pool_once2(UniqueFunction<void(A, B)> callback,
                                                 B dropped_second = {}) const {
    return PoolCallback<A, B>(pool_, std::move(callback),
                              std::tuple<A, B>(DroppedResult<A>::get(), std::move(dropped_second)));
  }

  // Ends the engine: closes the job queue; the job thread runs the jobs
  // already queued, each to its end; the runtime stops and every task still
  // running is destroyed (result callbacks they held get EngineDropped);
  // the workers, the blocking pool and the job thread are joined; every
  // callback still queued runs, then the callback pool's threads are
  // joined; the engine state is released, and with it the logger after it
  // delivered its queued records. After it returns no thread of the engine
  // runs and no callback or listener of it is called. Refused with
  // NotSupportedYet on one of the engine's own threads, which cannot wait
  // for themselves; the engine then goes on. A second call does nothing.
  Result<void> shutdown();

  // Typing statuses, the cancel of a media upload, host content kinds.
  // Tells the peer of a one-to-one conversation that the user is typing
  // `typing_object_name`, at most once per conversation and interval. The
  // job starts the send and ends; `callback` gets the outcome on the
  // callback pool (EngineDropped when the engine stops first).
  void send_typing_status(ConversationType conv_type, std::string target_id, std::string channel_id,
                          std::string typing_object_name,
                          UniqueFunction<void(EngineError)> callback) const;
  // Blocking: sets the typing interval (1000 to 60000 ms, else
  // InvalidArgumentLimit); `callback` gets the outcome on the job thread
  // before this returns. The result is invoke's own: a refusal on an
  // engine thread, or EngineDropped, and then `callback` is not called.
  Result<void> set_typing_status_interval(std::uint32_t ms,
                                          UniqueFunction<void(EngineError)> callback) const;
  // Stops the upload that a send runs for the stored media message
  // `message_id`; `callback` gets the outcome on the job thread, inside the
  // job (EngineDropped when the job never runs).
  void cancel_send_media_message(std::int64_t message_id,
                                 UniqueFunction<void(EngineError)> callback) const;
  // Adds the host's content kind, or replaces the kind of that object name.
  void register_message_type(MessageType type) const;
  // Blocking: the content of `object_name` built from `content`; none for a
  // name the registry does not know. The outer result is invoke's own.
  Result<std::optional<Result<MessageContent>>> get_support_message_content(
      std::string object_name, std::string content) const;

  // Downloads: the media of stored messages and files by URL, with pause
  // and cancel. Results reach the host once, on the callback pool
  // (EngineDropped when the engine stops first); progress is called on the
  // thread that reports it; pause and cancel callbacks run on the job
  // thread, inside their job.
  using DownloadCallback = UniqueFunction<void(Result<std::string>)>;
  using MessageDownloadProgress = UniqueFunction<void(std::int64_t, std::uint8_t)>;
  using FileDownloadProgress = UniqueFunction<void(std::string, std::uint8_t)>;
  // Fetches the media of the stored message `message_id` through the
  // engine's downloader, or through `handler` when given.
  void download_media_message(std::int64_t message_id, DownloadCallback callback,
                              MessageDownloadProgress progress,
                              std::optional<MediaDownloadHandler> handler) const;
  void pause_download_media_message(std::int64_t message_id,
                                    UniqueFunction<void(EngineError)> callback) const;
  void cancel_download_media_message(std::int64_t message_id,
                                     UniqueFunction<void(EngineError)> callback) const;
  // Blocking: starts the download of `url` under a new unique id, which it
  // returns also when a check refused the start (the callback then has the
  // refusal). The outer result is invoke's own; `callback` is not called
  // when it refuses.
  Result<std::string> download_file(std::string url, std::string file_name,
                                    DownloadCallback callback, FileDownloadProgress progress) const;
  // Blocking: the same under the caller's unique id, one plain file name.
  Result<void> download_file_with_unique_id(std::string url, std::string file_name,
                                            std::string unique_id, DownloadCallback callback,
                                            FileDownloadProgress progress) const;
  void cancel_download_file(std::string unique_id,
                            UniqueFunction<void(EngineError)> callback) const;
  void pause_download_file(std::string unique_id, UniqueFunction<void(EngineError)> callback) const;

 private:
  struct Runner;

  EngineSync(std::shared_ptr<EngineAsync> async, std::shared_ptr<CallbackPool> pool,
             std::unique_ptr<Runner> runner) noexcept;

  // False (after the developer record) on a thread that drives the runtime.
  [[nodiscard]] bool may_block(std::string_view name) const;
  [[nodiscard]] bool on_own_thread() const noexcept;
  // Releases `async` last, once no thread of the engine is left.
  static void teardown(Runner& runner, std::shared_ptr<EngineAsync>& async,
                       const std::shared_ptr<CallbackPool>& pool);

  std::shared_ptr<EngineAsync> async_;
  std::shared_ptr<CallbackPool> pool_;
  std::unique_ptr<Runner> runner_;
};

}  // namespace vlim
