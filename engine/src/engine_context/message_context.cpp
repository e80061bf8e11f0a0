/*
 * Keeps the message types, download entries and upload cancel senders that an engine's tasks
 * share. Type lookups copy an entry out under a read lock, and content is built from that copy
 * once the lock is gone. Download calls pass straight to the registry, which hands back leases,
 * while upload senders sit in a map behind an async mutex that coroutines await. The two type
 * mutexes are never held together, so they need no lock order.
 */
#include "engine/src/engine_context/message_context.h"

#include <algorithm>
#include <mutex>

#include "engine/src/vmsp/message/content/undef_media_message.h"
#include "engine/src/vmsp/message/content/undef_message.h"
#include "engine/src/vmsp/message/message_content.h"

namespace vlim {

namespace {

std::vector<std::string> keys_of(const SupportedMessageTypes& types) {
  std::vector<std::string> keys;
  keys.reserve(types.size());
  for (const auto& [name, type] : types) keys.push_back(name);
  return keys;
}

}  // namespace

// The built-in list is read from the member, not the parameter, which has been moved from by then.
// This relies on support_message_types_ being declared before inner_message_types_, since members
// are initialised in declaration order.
MessageContext::MessageContext(SupportedMessageTypes support_message_types)
    : send_normal_message_lock_(std::make_shared<AsyncMutex<>>()),
      send_media_message_lock_(std::make_shared<AsyncMutex<>>()),
      file_download_handlers_(std::make_shared<DownloadRegistry>()),
      swept_download_folders_(std::make_shared<SweptFolders>()),
      media_message_upload_handlers_(std::make_shared<Handlers<UploadCancelSender>>()),
      support_message_types_(std::move(support_message_types)),
      inner_message_types_(keys_of(support_message_types_)) {}

// Runs in two locked steps, so a reader between them can see a name that no longer counts as built
// in but still has its old table entry.
void MessageContext::register_message_type(MessageType msg_type) {
  {
    std::unique_lock lock(inner_mutex_);
    std::erase(inner_message_types_, msg_type.object_name);
  }
  ContentConstructor constructor = msg_type.is_media_msg
                                       ? make_content_constructor<UndefMediaMessage>()
                                       : make_content_constructor<UndefMessage>();
  // Copied, because msg_type is moved into the entry below while the name serves as its key.
  std::string name = msg_type.object_name;
  // Locals are destroyed in reverse order, so declaring this before the lock makes the old entry's
  // destructor run with types_mutex_ free.
  std::optional<SupportedMessageType> previous;  // released after the lock
  std::unique_lock lock(types_mutex_);
  auto [it, inserted] = support_message_types_.try_emplace(std::move(name));
  if (!inserted) previous = std::move(it->second);
  it->second = SupportedMessageType{std::move(msg_type), std::move(constructor)};
}

bool MessageContext::is_inner_message(std::string_view object_name) const {
  std::shared_lock lock(inner_mutex_);
  return std::find(inner_message_types_.begin(), inner_message_types_.end(), object_name) !=
         inner_message_types_.end();
}

std::optional<SupportedMessageType> MessageContext::get_support_message_type(
    std::string_view object_name) const {
  std::shared_lock lock(types_mutex_);
  auto it = support_message_types_.find(object_name);
  if (it == support_message_types_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> MessageContext::media_object_names() const {
  std::vector<std::string> out;
  std::shared_lock lock(types_mutex_);
  for (const auto& [name, type] : support_message_types_) {
    if (type.msg_type.is_media_msg) out.push_back(name);
  }
  return out;
}

std::optional<Result<MessageContent>> MessageContext::get_support_message_content(
    std::string_view object_name, std::string_view content) const {
  // Works on a copy, so the constructor runs without types_mutex_ and a slow parse does not hold
  // up register_message_type.
  auto found = get_support_message_type(object_name);
  if (!found) return std::nullopt;
  return MessageContent::new_from_content_raw(std::move(found->msg_type), content,
                                              found->constructor);
}

Result<MessageContext::DownloadLease> MessageContext::try_add_file_download_handler(
    std::string id) {
  return file_download_handlers_->try_register(std::move(id));
}

MessageContext::DownloadLease MessageContext::add_file_download_handler(std::string id) {
  return file_download_handlers_->replace(std::move(id));
}

asio::awaitable<bool> MessageContext::is_file_download_handler_exist(std::string id) {
  co_return file_download_handlers_->contains(id);
}

// The id is taken by value because an awaitable starts only when awaited, when a caller's
// temporary could be gone.
asio::awaitable<Result<void>> MessageContext::operation_download(
    std::string id, DownloadHandlerOperation operation) {
  if (!file_download_handlers_->operate(id, operation)) {
    co_return std::unexpected(EngineError::DownloadTaskNotExist);
  }
  co_return Result<void>{};
}

std::optional<MessageContext::DownloadLease> MessageContext::cancel_download_or_take(
    std::string id) {
  return file_download_handlers_->cancel_or_take(std::move(id));
}

std::vector<std::string> MessageContext::download_handler_ids() const {
  return file_download_handlers_->ids();
}

void MessageContext::pause_all_downloads() {
  file_download_handlers_->operate_all(DownloadHandlerOperation::Pause);
}

bool MessageContext::end_downloads(std::chrono::milliseconds at_most) {
  // The end signal must go out before the wait; otherwise running downloads would have no reason
  // to finish and the wait could use up its whole limit.
  file_download_handlers_->operate_all(DownloadHandlerOperation::EngineEnded);
  return file_download_handlers_->wait_idle(at_most);
}

asio::awaitable<void> MessageContext::add_media_message_upload_handler(std::string id,
                                                                       UploadCancelSender sender) {
  // The local shared_ptr keeps the mutex and map alive while the coroutine is suspended, and
  // nothing after the await touches this. A second sender for the same id replaces the first.
  auto handlers = media_message_upload_handlers_;
  auto map = co_await handlers->lock();
  (*map)[std::move(id)] = std::move(sender);
}

asio::awaitable<void> MessageContext::remove_media_message_upload_handler(std::string id) {
  auto handlers = media_message_upload_handlers_;
  auto map = co_await handlers->lock();
  // Erasing an absent id does nothing, so this may follow a cancel that already took the entry.
  map->erase(id);
}

asio::awaitable<Result<void>> MessageContext::cancel_media_message_upload(std::string id,
                                                                          UploadCancel by) {
  auto handlers = media_message_upload_handlers_;
  std::optional<UploadCancelSender> sender;
  {
    auto map = co_await handlers->lock();
    if (auto it = map->find(id); it != map->end()) {
      // Moving the sender out and erasing the entry under one lock means that of two simultaneous
      // cancels only one gets it; the other ends in UploadTaskNotExist.
      sender.emplace(std::move(it->second));
      map->erase(it);
    }
  }
  if (!sender || !sender->send(by)) {
    co_return std::unexpected(EngineError::UploadTaskNotExist);
  }
  co_return Result<void>{};
}

}  // namespace vlim
