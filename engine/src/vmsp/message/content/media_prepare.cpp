// The coroutines of the media preparations live in this one file: each is a
// thin shell around blocking work done on the pool or a wait for the host.

#include "engine/src/vmsp/message/content/media_prepare.h"

#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/platform/run_blocking.h"
#include "engine/src/platform/unique_function.h"
#include "engine/src/status/sight_compress.h"
#include "engine/src/vmsp/message/content/file_message.h"
#include "engine/src/vmsp/message/content/gif_message.h"
#include "engine/src/vmsp/message/content/image_message.h"
#include "engine/src/vmsp/message/content/sight_message.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/message/message_trait.h"

namespace vlim {
namespace {

constexpr std::string_view kSightTarget = "vlim::vmsp::message::content::sight_message";

// The one bridge to the pool in this file: every job is type-erased, so the
// pool's coroutine machinery is instantiated once.
asio::awaitable<void> on_pool(BlockingPool& pool, UniqueFunction<void()> work) {
  co_await run_blocking(pool, std::move(work));
}

// Runs `prepare` on the pool over a copy of `content`, then writes the copy
// back (also after a failure, which keeps what was done before it).
template <class Kind>
asio::awaitable<Result<void>> prepare_on_pool(BlockingPool& pool, Kind& content,
                                              UniqueFunction<Result<void>(Kind&)> prepare) {
  // Owned jointly by this coroutine and the closure below: if the coroutine is destroyed while the
  // job runs, the closure still keeps the copy and the result slot alive. The slot starts as
  // success and is overwritten by what prepare returns.
  auto job = std::make_shared<std::pair<Kind, Result<void>>>(content, Result<void>{});
  UniqueFunction<void()> work = [job, prepare = std::move(prepare)]() mutable {
    job->second = prepare(job->first);
  };
  co_await on_pool(pool, std::move(work));
  // Safe to touch only after the await, when the job has finished with the copy. `content` is a
  // reference, so the caller must keep it alive until this line has run; changes made to it during
  // the wait are overwritten.
  content = std::move(job->first);
  co_return job->second;
}

}  // namespace

// The settings are read from the engine before the job is queued and moved into its closure, so
// the closure captures neither `engine` nor the caller's `image`; prepare_image_message gets the
// copy that prepare_on_pool made.
asio::awaitable<Result<void>> handle_msg_before_send(const EngineContext& engine,
                                                     ImageMessage& image) {
  const UserConfig& user = engine.engine_config().user_config;
  ImageSettings settings{engine.engine_config().file_path, user.image_max_size,
                         user.thumbnail_max_size,        user.thumbnail_min_size,
                         user.thumbnail_quality,         engine.logger};
  UniqueFunction<Result<void>(ImageMessage&)> prepare = [settings =
                                                             std::move(settings)](ImageMessage& m) {
    return prepare_image_message(m, settings);
  };
  co_return co_await prepare_on_pool(engine.blocking(), image, std::move(prepare));
}

asio::awaitable<Result<void>> handle_msg_before_send(const EngineContext& engine, GifMessage& gif) {
  const auto navi = co_await engine.env().get_navi_data();
  // The limit is worked out while the closure is built, from the navigation data awaited just
  // above. Without that data it is an empty optional, and prepare_gif_message is then called with
  // no limit rather than with a default number.
  UniqueFunction<Result<void>(GifMessage&)> prepare = [file_path = engine.engine_config().file_path,
                                                       limit = navi ? navi->gif_max_size
                                                                    : std::nullopt](GifMessage& m) {
    return prepare_gif_message(m, file_path, limit);
  };
  co_return co_await prepare_on_pool(engine.blocking(), gif, std::move(prepare));
}

asio::awaitable<Result<void>> handle_msg_before_send(const EngineContext& engine,
                                                     FileMessage& file) {
  // The preparation needs nothing from the engine's configuration, so the plain function serves as
  // the job without a closure.
  UniqueFunction<Result<void>(FileMessage&)> prepare = &prepare_file_message;
  co_return co_await prepare_on_pool(engine.blocking(), file, std::move(prepare));
}

// Unlike the other kinds, this one works on the caller's `sight` directly between several awaits,
// because the wait for the host cannot be a pool job. The order matters: check, compress, then
// measure, so that `size` belongs to the file `local_path` names at the end.
asio::awaitable<Result<void>> handle_msg_before_send(const EngineContext& engine,
                                                     SightMessage& sight) {
  const auto navi = co_await engine.env().get_navi_data();
  const std::uint32_t limit =
      navi ? navi->upload_video_time_limit : NaviData::kDefaultVideoTimeLimit;
  // Three outcomes: an error ends the preparation, false ends it successfully without compressing
  // or measuring, and true goes on.
  const auto more = check_sight_before_send(sight, limit);
  if (!more) co_return std::unexpected(more.error());
  if (!*more) co_return Result<void>{};
  if (!sight.is_original) {
    auto compressed = co_await sight_compress(engine, sight.local_path);
    if (!compressed) {
      co_return std::unexpected(record_error(kSightTarget, EngineError::SightMessageCompressError));
    }
    // Replaced before the size is measured. If measuring then fails, the error is returned with
    // the new path left in place.
    sight.local_path = std::move(*compressed);
  }
  const auto size = co_await get_file_size(engine.blocking(), sight.local_path);
  if (!size) co_return std::unexpected(size.error());
  sight.size = *size;
  co_return Result<void>{};
}

// An ordinary function, not a coroutine: it reads the configuration when called and hands back the
// awaitable of compress_sight_with_host, so awaiting it runs that wait directly.
asio::awaitable<std::optional<std::string>> sight_compress(const EngineContext& engine,
                                                           std::string path) {
  const UserConfig& user = engine.engine_config().user_config;
  return compress_sight_with_host(engine.status_manager(), user.sight_width, user.sight_height,
                                  std::move(path), engine.timeouts.sight_compress_answer,
                                  late_compress_answer_record(engine.logger));
}

asio::awaitable<Result<std::uint64_t>> get_file_size(BlockingPool& pool, std::string path) {
  // Shared with the closure, so a job that outlasts this coroutine still has somewhere to write.
  // The 0 is only a starting value that the job replaces with a size or an error.
  auto out = std::make_shared<Result<std::uint64_t>>(0);
  UniqueFunction<void()> work = [out, path = std::move(path)] { *out = media_file::size(path); };
  co_await on_pool(pool, std::move(work));
  co_return *out;
}

asio::awaitable<Result<MediaFile>> get_file_from_message_content(
    BlockingPool& pool, const MessageContentTrait& content) {
  // Starts as an error because there is no MediaFile to put in before the job has opened one.
  auto out = std::make_shared<Result<MediaFile>>(
      std::unexpected(EngineError::InvalidArgumentMediaLocalPath));
  // The path is taken from `content` here, before the job is queued, so the pool thread never
  // touches `content`. It must still be alive when the awaitable starts, since an asio awaitable
  // runs nothing until it is awaited or spawned.
  UniqueFunction<void()> work = [out, path = content.get_local_path()] {
    *out = media_file::open(path);
  };
  co_await on_pool(pool, std::move(work));
  // Moved out, so the opened file passes to the caller instead of staying in the shared slot.
  co_return std::move(*out);
}

}  // namespace vlim
