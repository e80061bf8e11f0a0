#pragma once
// A message's content: the typed content behind the content interface,
// paired with its message type and the JSON text it was read from.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/vmsp/message/message_def.h"
#include "engine/src/vmsp/message/message_trait.h"

namespace vlim {

class EngineContext;
struct TableMessage;

namespace pb {
class PbMessage;
class PbPostMessageRequest;
}

class MessageContent {
 public:
  // `content` must not be null.
  MessageContent(MessageType msg_type, std::optional<std::string> content_raw,
                 std::unique_ptr<MessageContentTrait> content);

  // Runs `constructor` on `text`; on success keeps a copy of the text as the
  // raw content, on failure gives the constructor's error unchanged.
  [[nodiscard]] static Result<MessageContent> new_from_content_raw(MessageType msg_type,
                                                                   std::string_view text,
                                                                   ContentConstructor constructor);

  // The content of a stored message row: read by the constructor of its
  // object name; a name the engine does not support, or a text its
  // constructor refuses, gives an UndefMessage holding the stored text.
  // Defined with the user database.
  [[nodiscard]] static MessageContent new_from_db(const EngineContext& engine,
                                                  const TableMessage& row);

  // The content of a received, pulled or history message, read by the
  // constructor of its object name. A name the engine does not know, or a
  // text its constructor refuses, gives an UndefMessage holding the text (the
  // flag of an unknown name comes from the message's attributes). A host type
  // that is stored gets its searchable words from the host. Any local path
  // the sender put into the text is dropped: a path of another device means
  // nothing here. Never fails; `message` must outlive the await.
  [[nodiscard]] static boost::asio::awaitable<MessageContent> new_from_pb(
      std::shared_ptr<EngineContext> engine, const pb::PbMessage& message);
  // The content of a reposted post (the user's own message sent from
  // another device), read as new_from_pb reads a received one; the flag of
  // an unknown name is Save when the post's flag has 0x10, else None.
  // Never fails; `post` must outlive the await.
  [[nodiscard]] static boost::asio::awaitable<MessageContent> new_from_post_message(
      std::shared_ptr<EngineContext> engine, const pb::PbPostMessageRequest& post);

  // Deep copies: the content is cloned, never shared.
  MessageContent(const MessageContent& other);
  MessageContent& operator=(const MessageContent& other);
  MessageContent(MessageContent&&) noexcept = default;
  MessageContent& operator=(MessageContent&&) noexcept = default;
  ~MessageContent() = default;

  [[nodiscard]] const MessageType& msg_type() const noexcept { return msg_type_; }
  [[nodiscard]] MessageType& msg_type() noexcept { return msg_type_; }
  [[nodiscard]] const std::optional<std::string>& content_raw() const noexcept {
    return content_raw_;
  }
  void set_content_raw(std::optional<std::string> raw) { content_raw_ = std::move(raw); }
  [[nodiscard]] const MessageContentTrait& content() const noexcept { return *content_; }
  [[nodiscard]] MessageContentTrait& content() noexcept { return *content_; }

  // The content as kind T, or null.
  template <class T>
  [[nodiscard]] const T* content_as() const noexcept {
    return vlim::content_as<T>(*content_);
  }
  template <class T>
  [[nodiscard]] T* content_as() noexcept {
    return vlim::content_as<T>(*content_);
  }

  // The content's search words joined with "\n"; empty when it has none.
  [[nodiscard]] std::string get_searchable_words() const;
  // Empty text clears the words; any other text becomes the one word.
  void set_searchable_words(std::string_view text);

  // Media setters: InvalidArgumentNotMediaMessage (with the error record)
  // when the message type is not media; the content is then unchanged.
  [[nodiscard]] Result<void> set_media_url(std::string url);
  [[nodiscard]] Result<void> set_local_path(std::string path);
  [[nodiscard]] Result<void> set_media_name(std::string name);

  // "MessageContent( <type>,<raw>,<content> )".
  [[nodiscard]] std::string debug() const;

 private:
  [[nodiscard]] Result<void> require_media() const;

  MessageType msg_type_;
  std::optional<std::string> content_raw_;
  std::unique_ptr<MessageContentTrait> content_;
};

}  // namespace vlim
