#pragma once
// The message state one engine shares among its tasks: the table of message
// types it can build contents for (the built-in ones and the host's), which
// names count as built in, the two send locks, and the control channels of
// running downloads and media uploads.
//
// The type table and the built-in list sit behind thread-blocking
// read-write locks, held only for a map read or write: the job thread reads
// them outside the runtime while converting a host's message record.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/network/http/download/download_operation.h"
#include "engine/src/network/http/download/download_registry.h"
#include "engine/src/platform/async_mutex.h"
#include "engine/src/platform/one_shot.h"
#include "engine/src/vmsp/message/inner_message_content_register.h"
#include "engine/src/vmsp/message/message_def.h"

namespace vlim {

class MessageContent;

class MessageContext {
 public:
  // Who cancels an upload: the host (the send ends RequestCanceled) or the
  // logout of the send's login (it ends ConnectionClosed).
  enum class UploadCancel : std::uint8_t { Host, Logout };
  using UploadCancelSender = OneShotSender<UploadCancel>;

  // The type table as given (the built-in registry when none is given);
  // the built-in list is made of its keys.
  explicit MessageContext(SupportedMessageTypes support_message_types =
                              InnerMessageContentRegister::support_message_type());

  MessageContext(const MessageContext&) = delete;
  MessageContext& operator=(const MessageContext&) = delete;

  // A host's type: the name stops counting as built in, and its contents are
  // kept as given (with their media fields when the type is media),
  // replacing any entry of that name.
  void register_message_type(MessageType msg_type);
  [[nodiscard]] bool is_inner_message(std::string_view object_name) const;
  // A copy of the type of `object_name` with its constructor, or none.
  [[nodiscard]] std::optional<SupportedMessageType> get_support_message_type(
      std::string_view object_name) const;
  // The names of the table's types that have media, in name order.
  [[nodiscard]] std::vector<std::string> media_object_names() const;
  // None for a name not in the table; else the content read from `content`
  // or the constructor's error.
  [[nodiscard]] std::optional<Result<MessageContent>> get_support_message_content(
      std::string_view object_name, std::string_view content) const;

  // Held by the send task of an ordinary, respectively a media, message from
  // its preparation until the publish is handed to the connection.
  [[nodiscard]] AsyncMutex<>& send_message_lock(bool media) const noexcept {
    return media ? *send_media_message_lock_ : *send_normal_message_lock_;
  }

  // The registry of running downloads, by unique id (download_registry.h).
  // A download task holds its entry through a lease until it has finished
  // with its files.
  using DownloadLease = DownloadRegistry::Lease;
  // Registers an engine transfer of `id` unless one runs, in one step: of two
  // simultaneous starts the second gets DownloadRequestExist. Behind one that
  // is ending (paused or cancelled), the lease waits for its end.
  [[nodiscard]] Result<DownloadLease> try_add_file_download_handler(std::string id);
  // Registers a host's download of `id` in place of any entry; a replaced
  // running download sees its channel closed.
  [[nodiscard]] DownloadLease add_file_download_handler(std::string id);
  // True while a download of `id` runs and takes operations.
  asio::awaitable<bool> is_file_download_handler_exist(std::string id);
  // Sends `operation` to the running download `id`; DownloadTaskNotExist
  // when there is none, or it is ending or no longer listens.
  asio::awaitable<Result<void>> operation_download(std::string id,
                                                   DownloadHandlerOperation operation);
  // Cancel to the running download `id` (none returned); else a lease under
  // which the caller clears what downloads of `id` left, once
  // `earlier_ended()`.
  [[nodiscard]] std::optional<DownloadLease> cancel_download_or_take(std::string id);
  // The ids of the downloads running or ending, and of clear-ups under way.
  [[nodiscard]] std::vector<std::string> download_handler_ids() const;
  // Sends Pause to every running download.
  void pause_all_downloads();
  // The engine ends: EngineEnded to every running download, then a wait,
  // blocking the calling thread, until each download has settled its files
  // and let go of its id, or `at_most` has passed (false then). Only on a
  // thread that no download task needs (the engine's teardown).
  bool end_downloads(std::chrono::milliseconds at_most);
  // The download folders this engine's downloads have swept of what
  // stopped processes left, each once.
  [[nodiscard]] const std::shared_ptr<SweptFolders>& swept_download_folders() const noexcept {
    return swept_download_folders_;
  }
  asio::awaitable<void> add_media_message_upload_handler(std::string id, UploadCancelSender sender);
  asio::awaitable<void> remove_media_message_upload_handler(std::string id);
  // Takes the upload's entry out and signals its cancel (after the map's
  // lock is released); UploadTaskNotExist when there is none or its upload
  // has ended.
  asio::awaitable<Result<void>> cancel_media_message_upload(std::string id,
                                                            UploadCancel by = UploadCancel::Host);

 private:
  template <class Sender>
  using Handlers = AsyncMutex<std::map<std::string, Sender, std::less<>>>;

  std::shared_ptr<AsyncMutex<>> send_normal_message_lock_;
  std::shared_ptr<AsyncMutex<>> send_media_message_lock_;
  std::shared_ptr<DownloadRegistry> file_download_handlers_;
  std::shared_ptr<SweptFolders> swept_download_folders_;
  std::shared_ptr<Handlers<UploadCancelSender>> media_message_upload_handlers_;
  mutable std::shared_mutex types_mutex_;
  SupportedMessageTypes support_message_types_;
  mutable std::shared_mutex inner_mutex_;
  std::vector<std::string> inner_message_types_;
};

}  // namespace vlim
