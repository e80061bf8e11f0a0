/*
 * Keeps a typed content together with its message type and raw JSON text, and forwards work to it
 * through the content interface. Copies clone the typed content, so two messages do not share one.
 * The setters change the typed content only: the raw text stays as it was until set_content_raw
 * replaces it.
 */
#include "engine/src/vmsp/message/message_content.h"

#include <cassert>
#include <utility>

#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/message/message_debug.h"

namespace vlim {
namespace {

constexpr std::string_view kMessageContentTarget = "vlim::vmsp::message::message_content";

}  // namespace

MessageContent::MessageContent(MessageType msg_type, std::optional<std::string> content_raw,
                               std::unique_ptr<MessageContentTrait> content)
    : msg_type_(std::move(msg_type)),
      content_raw_(std::move(content_raw)),
      content_(std::move(content)) {
  // Checked only in builds with assertions on; the accessors dereference the pointer without a
  // test of their own.
  assert(content_ != nullptr);
}

Result<MessageContent> MessageContent::new_from_content_raw(MessageType msg_type,
                                                            std::string_view text,
                                                            ContentConstructor constructor) {
  auto content = (*constructor)(text);
  constructor.reset();
  if (!content) return std::unexpected(content.error());
  return MessageContent(std::move(msg_type), std::string(text), std::move(*content));
}

// The clone goes through the interface, so the copy keeps the concrete kind. A moved-from object
// holds a null content and must not be copied, only assigned to or destroyed.
MessageContent::MessageContent(const MessageContent& other)
    : msg_type_(other.msg_type_),
      content_raw_(other.content_raw_),
      content_(other.content_->base_clone_handler()) {}

MessageContent& MessageContent::operator=(const MessageContent& other) {
  // The copy is complete before it is moved in, so if cloning throws, this object is unchanged.
  if (this != &other) *this = MessageContent(other);
  return *this;
}

// The words "a" and "b" give "a", a line break and "b". No list and an empty list both give the
// empty text.
std::string MessageContent::get_searchable_words() const {
  auto words = content_->get_searchable_words();
  if (!words) return {};
  std::string out;
  for (std::size_t i = 0; i < words->size(); ++i) {
    if (i > 0) out += '\n';
    out += (*words)[i];
  }
  return out;
}

void MessageContent::set_searchable_words(std::string_view text) {
  if (text.empty()) {
    content_->set_searchable_words(std::nullopt);
  } else {
    // The text is not split at line breaks: joined words set back here become one word, though
    // get_searchable_words returns the same text.
    content_->set_searchable_words(std::vector<std::string>{std::string(text)});
  }
}

// The message type's flag decides, not the kind of the content object. Each media setter asks here
// before it touches the content.
Result<void> MessageContent::require_media() const {
  if (msg_type_.is_media_msg) return {};
  return std::unexpected(record_error(kMessageContentTarget, EngineError::InvalidArgumentNotMediaMessage));
}

Result<void> MessageContent::set_media_url(std::string url) {
  if (auto ok = require_media(); !ok) return ok;
  content_->set_media_url(std::move(url));
  return {};
}

Result<void> MessageContent::set_local_path(std::string path) {
  if (auto ok = require_media(); !ok) return ok;
  content_->set_local_path(std::move(path));
  return {};
}

Result<void> MessageContent::set_media_name(std::string name) {
  if (auto ok = require_media(); !ok) return ok;
  content_->set_media_name(std::move(name));
  return {};
}

std::string MessageContent::debug() const {
  return "MessageContent( " + msg_type_.debug() + "," + debug_option(content_raw_) + "," +
         content_->debug() + " )";
}

}  // namespace vlim
