#pragma once
// The message state one engine shares among its tasks: the table of message
// types it can build contents for (the built-in ones and the host's), which
// names count as built in, the two send locks, and the control channels of
// running downloads and media uploads.
//
// The type table and the built-in list sit behind thread-blocking
// read-write locks, held only for a map read or write: the job thread reads
// them outside the runtime while converting a host's message record.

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
#include "engine/src/network/http/uploader/file_service/download_operation.h"
#include "engine/src/network/http/uploader/file_service/download_registry.h"
#include "engine/src/platform/async_mutex.h"
#include "engine/src/platform/one_shot.h"
#include "engine/src/vmsp/message/inner_message_content_register.h"
#include "engine/src/vmsp/message/message_def.h"

namespace vlim {

class MessageContent;

class MessageContext {
 public:
  using DownloadSender = OneShotSender<DownloadHandlerOperation>;
  using UploadCancelSender = OneShotSender<std::monostate>;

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
  // None for a name not in the table; else the content read from `content`
  // or the constructor's error.
  [[nodiscard]] std::optional<Result<MessageContent>> get_support_message_content(
      std::string_view object_name, std::string_view content) const;

  // Held by the send task of an ordinary, respectively a media, message from
  // its preparation until the publish is handed to the connection.
  asio::awaitable<AsyncMutexGuard<>> acquire_send_normal_message_lock();
  asio::awaitable<AsyncMutexGuard<>> acquire_send_media_message_lock();

  // The registry of running downloads, by unique id. Each registration
  // has a ticket, so a download task removes its own entry and never one
  // that a later download of the id made.
  using DownloadTicket = DownloadRegistry::Ticket;
  // Registers `sender` under `id` unless the id is registered, in one step:
  // of two simultaneous starts the second gets DownloadRequestExist.
  [[nodiscard]] Result<DownloadTicket> try_add_file_download_handler(std::string id,
                                                                     DownloadSender sender);
  // Registers `sender` in place of any entry under `id`; the replaced
  // sender is dropped (its transfer sees the channel closed).
  asio::awaitable<DownloadTicket> add_file_download_handler(std::string id, DownloadSender sender);
  // Removes the entry of registration `ticket`, if it is still there.
  asio::awaitable<void> remove_file_download_handler(std::string id, DownloadTicket ticket);
  asio::awaitable<bool> is_file_download_handler_exist(std::string id);
  // Takes the download's entry out and sends it `operation`;
  // DownloadTaskNotExist when there is none or the download has ended.
  asio::awaitable<Result<void>> operation_download(std::string id,
                                                   DownloadHandlerOperation operation);
  // The ids of the running downloads.
  [[nodiscard]] std::vector<std::string> download_handler_ids() const;
  // Takes every download's entry out, then sends each Pause (outside the
  // registry's lock).
  void pause_all_downloads();
  asio::awaitable<void> add_media_message_upload_handler(std::string id, UploadCancelSender sender);
  asio::awaitable<void> remove_media_message_upload_handler(std::string id);
  // Takes the upload's entry out and signals its cancel (after the map's
  // lock is released); UploadTaskNotExist when there is none or its upload
  // has ended.
  asio::awaitable<Result<void>> cancel_media_message_upload(std::string id);

 private:
  template <class Sender>
  using Handlers = AsyncMutex<std::map<std::string, Sender, std::less<>>>;

  std::shared_ptr<AsyncMutex<>> send_normal_message_lock_;
  std::shared_ptr<AsyncMutex<>> send_media_message_lock_;
  std::shared_ptr<DownloadRegistry> file_download_handlers_;
  std::shared_ptr<Handlers<UploadCancelSender>> media_message_upload_handlers_;
  mutable std::shared_mutex types_mutex_;
  SupportedMessageTypes support_message_types_;
  mutable std::shared_mutex inner_mutex_;
  std::vector<std::string> inner_message_types_;
};

}  // namespace vlim
