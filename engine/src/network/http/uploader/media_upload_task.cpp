#include "engine/src/network/http/uploader/media_upload_task.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "common/http_text.h"
#include "common/unique_fd.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/module/message/message_log.h"
#include "engine/src/navi/navi_data.h"
#include "engine/src/network/http/http_client.h"
#include "engine/src/network/http/uploader/file_service.h"
#include "engine/src/network/http/uploader/upload_context.h"
#include "engine/src/network/http/uploader/upload_option.h"
#include "engine/src/network/http/uploader/upload_utils.h"
#include "engine/src/platform/chan.h"
#include "engine/src/platform/one_shot.h"
#include "engine/src/platform/race.h"
#include "engine/src/platform/run_blocking.h"
#include "engine/src/platform/spawn.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/content/media_prepare.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/message/media_file.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "vlim::network::http::uploader::media_upload_task";
// The most of a store's answer text that goes into a record.
constexpr std::size_t kAnswerRecordBytes = 1024;

template <class T = void>
Result<T> fail(EngineError error) {
  return std::unexpected(record_error(kTarget, error));
}

// Whether `path` names a regular file (links followed).
asio::awaitable<bool> is_regular_file(BlockingPool& pool, std::string path) {
  co_return co_await run_blocking(pool, [path = std::move(path)] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  });
}

// Each call hands a fresh copy of the snapshot on with the percentage.
ProgressFn snapshot_progress(std::shared_ptr<const MessageBox> snapshot,
                             MediaUploadProgress progress) {
  return [snapshot = std::move(snapshot), progress = std::move(progress)](std::uint8_t percent) {
    progress(MessageBox(*snapshot), percent);
  };
}

// A percentage the host reported, or (none) the mark the upload task puts
// after the host's result.
using HostReport = std::optional<std::uint8_t>;

// Hands each value the host reported to `progress` with a fresh copy of the
// snapshot, until the result's mark or until every copy of the host's
// progress function is released; `ended` is dropped when it returns.
asio::awaitable<void> forward_host_progress(ChanReceiver<HostReport> values,
                                            std::shared_ptr<const MessageBox> snapshot,
                                            MediaUploadProgress progress,
                                            OneShotSender<std::monostate> ended) {
  for (;;) {
    auto report = co_await values.receive();
    if (!report || !*report) co_return;
    progress(MessageBox(*snapshot), **report);
  }
}

}  // namespace

asio::awaitable<std::optional<std::string>> upload_file_task(
    FileService& store, const EngineContext& engine, const UploadContext& ctx,
    const UploadOption& option, common::UniqueFd file, std::shared_ptr<const MessageBox> snapshot,
    MediaUploadProgress progress) {
  if (!co_await store.get_info_before_http_request(ctx, option)) co_return std::nullopt;
  uploading_log(*engine.logger, "request upload token success, server_ip=" + store.url(),
                option.message_id);
  progress(MessageBox(*snapshot), 0);
  auto client = HttpClient::for_engine(engine.engine_config(), engine.timeouts.http_upload);
  const auto answer = co_await store.upload_file(snapshot_progress(snapshot, progress),
                                                 std::move(client), ctx, option, std::move(file));
  if (!answer) co_return std::nullopt;
  const std::string_view text = std::string_view(answer->text).substr(0, kAnswerRecordBytes);
  uploading_log(
      *engine.logger,
      "upload result: code=" + std::to_string(answer->status) + ",ret=" + std::string(text),
      option.message_id);
  auto url = co_await store.get_url_after_upload(ctx, option, answer->text);
  if (!url) co_return std::nullopt;
  co_return std::move(*url);
}

asio::awaitable<Result<void>> media_message_upload_task(std::shared_ptr<EngineContext> engine,
                                                        MessageBox& message,
                                                        MediaUploadProgress progress) {
  const std::string local_path = message.content.content().get_local_path();
  if (local_path.empty()) co_return fail(EngineError::InvalidArgumentMediaLocalPath);
  if (!co_await is_regular_file(engine->blocking(), local_path)) {
    co_return fail(EngineError::InvalidArgumentMediaLocalPath);
  }
  const auto navi = co_await engine->env().get_navi_data();
  if (!navi || !navi->oss_config || navi->oss_config->oss_info_vec.empty()) {
    co_return fail(EngineError::NaviReqFailed);
  }
  const auto user_id = co_await engine->db_agent().get_user_id();
  if (!user_id) co_return fail(EngineError::DatabaseNotOpened);

  std::string media_name = message.content.content().get_media_name();
  if (media_name.empty()) {
    auto name = media_file::final_component(local_path);
    if (!name || name->empty()) co_return fail(EngineError::InvalidArgumentMediaLocalPath);
    if (auto set = message.content.set_media_name(*name); !set) co_return set;
    media_name = std::move(*name);
  }
  const std::string key =
      build_upload_file_name(engine->engine_config().builder_param.app_key, *user_id, media_name);

  auto opened =
      co_await get_file_from_message_content(engine->blocking(), message.content.content());
  if (!opened) co_return std::unexpected(opened.error());
  const std::uint64_t file_size = opened->metadata.len;
  const MediaType media_type = MediaType::get_media_type(message.content.msg_type());
  const MimeType mime_type = MimeType::get_mime_type(message.content.msg_type());
  const UploadContext ctx = make_upload_context(engine);

  std::optional<std::string> url;
  for (const OssInfo& entry : navi->oss_config->oss_info_vec) {
    auto store = FileService::new_(entry.vendor, file_size);
    if (!store) {
      message::sending_message_log(*engine, "upload file service:" + entry.vendor + " not support",
                                   message);
      continue;
    }
    message::sending_message_log(
        *engine, "will upload file service:" + entry.vendor + ", path: " + local_path, message);
    if (::lseek(opened->file.get(), 0, SEEK_SET) != 0) {
      co_return std::unexpected(EngineError::InvalidArgumentMediaLocalPath);
    }
    common::UniqueFd second(::fcntl(opened->file.get(), F_DUPFD_CLOEXEC, 0));
    if (!second) co_return fail(EngineError::InvalidArgumentMediaLocalPath);
    const auto option = UploadOption::new_(local_path, media_type, mime_type, entry.host, key,
                                           file_size, message.message_id);
    auto snapshot = std::make_shared<const MessageBox>(message);
    auto got = co_await upload_file_task(*store, *engine, ctx, option, std::move(second),
                                         std::move(snapshot), progress);
    if (got && !got->empty()) {
      url = std::move(got);
      break;
    }
    message::sending_message_log(
        *engine, "upload fail service:" + entry.vendor + ", path: " + local_path, message);
  }
  if (!url) co_return fail(EngineError::UploadMediaFailed);
  uploading_log(*engine->logger, "upload success: url: " + common::http_text::redact_url(*url),
                message.message_id);
  co_return message.content.set_media_url(std::move(*url));
}

asio::awaitable<Result<std::string>> custom_media_message_upload_task(
    MediaUploadHandler handler, MessageBox message, MediaUploadProgress progress) {
  auto [sender, receiver] = make_one_shot<Result<std::string>>();
  // Host threads report progress at will, and may go on doing so (or release
  // the functions) after the engine's runtime has ended. What the host holds
  // is therefore only the sending ends of two channels, which stay safe on
  // any thread after the runtime is gone; a task on the runtime takes the
  // values one at a time, in the order reported, until the host releases the
  // progress function, the result's mark comes or the runtime ends.
  auto [values, reported] = Chan<HostReport>::unbounded();
  auto [forwarder_tx, forwarder_ended] = make_one_shot<std::monostate>();
  spawn(co_await asio::this_coro::executor,
        forward_host_progress(std::move(reported), std::make_shared<const MessageBox>(message),
                              std::move(progress), std::move(forwarder_tx)),
        "custom upload progress");
  MessageBox for_handler(std::move(message));
  auto reports = std::make_shared<ChanSender<HostReport>>(std::move(values));
  MediaHandlerProgress report = [reports](std::uint8_t percent) {
    // Once nobody takes values any more they are dropped.
    (void)reports->try_send(HostReport(std::min<std::uint8_t>(percent, 100)));
  };
  MediaHandlerResult result = [sender = std::move(sender)](Result<std::string> got) mutable {
    // A task that no longer waits leaves the value to be dropped.
    (void)sender.send(std::move(got));
  };
  (*handler)(std::move(for_handler), std::move(report), std::move(result));
  auto got = co_await receiver.async_receive(asio::use_awaitable);
  handler.reset();
  // Dropped by the caller's race: nothing failed here.
  if (!got && got.error() == WaitError::Cancelled) throw_cancelled();
  // What the host reported before its result is handed on before the task
  // ends: the mark follows it in the channel, and what comes after the mark
  // is never taken.
  (void)reports->try_send(HostReport());
  reports.reset();
  const auto forwarded = co_await forwarder_ended.async_receive(asio::use_awaitable);
  if (!forwarded && forwarded.error() == WaitError::Cancelled) throw_cancelled();
  if (!got) co_return fail<std::string>(EngineError::MediaMessageHandlerError);
  if (!*got) co_return std::unexpected(got->error());
  if ((*got)->empty()) co_return fail<std::string>(EngineError::UploadMediaFailed);
  co_return std::move(**got);
}

}  // namespace vlim
