// The three generic contents: UndefMessage, UndefMediaMessage and
// UnrealizedInnerMessage.
#include <utility>

#include "common/json/json_fields.h"
#include "common/json/json_reader.h"
#include "common/json/json_writer.h"
#include "engine/src/vmsp/message/content/undef_media_message.h"
#include "engine/src/vmsp/message/content/undef_message.h"
#include "engine/src/vmsp/message/content/unrealized_inner_message.h"
#include "engine/src/vmsp/message/message_debug.h"

namespace vlim {
namespace {

namespace json = common::json;

// The base part of a text that may or may not be a readable object.
std::optional<BaseInfo> base_of(std::string_view text) {
  // Every message starts with an empty content: no need to have the reader
  // build the error text of an empty document.
  if (text.empty()) return std::nullopt;
  // A text that does not parse only costs the base part: the constructors that call this still
  // keep the raw text.
  auto object = json::parse_object(text);
  if (!object) return std::nullopt;
  return BaseInfo::read_flattened(*object, {});
}

// A media field set by the host is written as given, or not at all.
Result<std::string> exact_text(const nlohmann::json& object) {
  auto text = json::dump_exact(object);
  if (!text) return std::unexpected(EngineError::JsonParserFailed);
  return std::move(*text);
}

// The raw text as a free JSON object (null counts as an empty one); other
// values cannot take members.
Result<nlohmann::json> raw_object(std::string_view text) {
  // The value is checked before anyone adds members: {"a":1} passes and null becomes {}, while [1]
  // or 7 gives JsonParserFailed.
  auto value = json::parse(text);
  if (!value) return std::unexpected(EngineError::JsonParserFailed);
  nlohmann::json out = json::to_json(*value);
  // nlohmann's erase by key throws on a null value, and encode_for_send erases first, so null has
  // to become an object here.
  if (out.is_null()) return nlohmann::json::object();
  if (!out.is_object()) return std::unexpected(EngineError::JsonParserFailed);
  return out;
}

}  // namespace

// base_of reads the stored member, because the parameter has been moved from by then. Members are
// initialised in the order of their declaration, so content_raw_ must stay declared before
// base_info_.
UndefMessage::UndefMessage(std::string content_raw)
    : content_raw_(std::move(content_raw)), base_info_(base_of(content_raw_)) {}

MessageContent UndefMessage::new_content(MessageType msg_type, std::string content_raw) {
  return MessageContent(std::move(msg_type), std::nullopt,
                        std::make_unique<UndefMessage>(std::move(content_raw)));
}

// Never refuses a text: one that is not a JSON object is stored all the same, just without a base
// part.
Result<std::unique_ptr<MessageContentTrait>> UndefMessage::try_new(std::string_view text) {
  return std::make_unique<UndefMessage>(std::string(text));
}

std::string UndefMessage::debug() const {
  return DebugRecord("UndefMessage")
      .field("content_raw", debug_text(content_raw_))
      .field("base_info", debug_base_info(base_info_))
      .field("searchable_words", debug_option(searchable_words_))
      .finish();
}

// The media fields are taken all or none. The texts are collected in `fields` and moved into the
// members only after every key has passed. For {"name":"a","localPath":5} the number is refused,
// so media_name_ stays empty too and no base part is read; content_raw_ keeps the whole text in
// any case.
UndefMediaMessage::UndefMediaMessage(std::string content_raw)
    : content_raw_(std::move(content_raw)) {
  auto object = json::parse_object(content_raw_);
  if (!object) return;
  std::string fields[3];
  const std::string_view keys[3] = {"name", "localPath", "remoteUrl"};
  for (int i = 0; i < 3; ++i) {
    // There are two levels to tell apart: a failed lookup ends the reading, while a null pointer
    // inside a successful one only skips the key and leaves its text empty.
    auto value = json::unique_member(*object, keys[i]);
    if (!value) return;
    if (*value == nullptr) continue;
    auto text = json::expect_string(**value, keys[i]);
    if (!text) return;
    fields[i] = std::move(*text);
  }
  media_name_ = std::move(fields[0]);
  local_path_ = std::move(fields[1]);
  remote_url_ = std::move(fields[2]);
  base_info_ = BaseInfo::read_flattened(*object, {"name", "localPath", "remoteUrl"});
}

// Succeeds for any text; media fields that cannot be read are simply left empty.
Result<std::unique_ptr<MessageContentTrait>> UndefMediaMessage::try_new(std::string_view text) {
  return std::make_unique<UndefMediaMessage>(std::string(text));
}

Result<std::unique_ptr<MessageContentTrait>> UndefMediaMessage::try_new_carried_raw(
    std::string_view text) {
  // The constructor takes the text alone, so the flag is set afterwards; the media fields are read
  // just as in try_new.
  auto content = std::make_unique<UndefMediaMessage>(std::string(text));
  content->carried_raw_ = true;
  return content;
}

std::string UndefMediaMessage::debug() const {
  return DebugRecord("UndefMediaMessage")
      .field("content_raw", debug_text(content_raw_))
      .field("base_info", debug_base_info(base_info_))
      .field("searchable_words", debug_option(searchable_words_))
      .field("media_name", debug_text(media_name_))
      .field("local_path", debug_text(local_path_))
      .field("remote_url", debug_text(remote_url_))
      .finish();
}

Result<std::string> UndefMediaMessage::encode() const {
  // The kept text is returned as it stands and is not parsed, so this path cannot fail even when
  // the text is not JSON.
  if (keeps_text()) return content_raw_;
  // The fields are merged over the parsed raw text, so members this class does not know survive.
  // Raw {"x":1} with remote_url_ "u" and no path or name gives an object with "x" and "remoteUrl".
  auto object = raw_object(content_raw_);
  if (!object) return std::unexpected(object.error());
  (*object)["remoteUrl"] = remote_url_;
  // A cleared path leaves the text too: read back, it would come alive again.
  if (local_path_.empty()) {
    object->erase("localPath");
  } else {
    (*object)["localPath"] = local_path_;
  }
  // Unlike an empty path, an empty name removes nothing: a "name" in the raw text stays.
  if (!media_name_.empty()) (*object)["name"] = media_name_;
  return exact_text(*object);
}

Result<std::string> UndefMediaMessage::encode_for_send() const {
  if (keeps_text()) return content_raw_;
  auto object = raw_object(content_raw_);
  if (!object) return std::unexpected(object.error());
  // The local path is dropped whatever local_path_ holds; erasing an absent key does nothing.
  object->erase("localPath");
  (*object)["remoteUrl"] = remote_url_;
  // Only an absent key is filled, then even with an empty name. A "name" in the raw text is kept
  // here, whereas encode replaces it with a non-empty media_name_.
  if (!object->contains("name")) (*object)["name"] = media_name_;
  return exact_text(*object);
}

// As in UndefMessage, base_info_ is read from the stored text, so content_raw_ must be declared
// first.
UnrealizedInnerMessage::UnrealizedInnerMessage(std::string content_raw)
    : content_raw_(std::move(content_raw)), base_info_(base_of(content_raw_)) {}

Result<std::unique_ptr<MessageContentTrait>> UnrealizedInnerMessage::try_new(
    std::string_view text) {
  return std::make_unique<UnrealizedInnerMessage>(std::string(text));
}

std::string UnrealizedInnerMessage::debug() const {
  return DebugRecord("UnrealizedInnerMessage")
      .field("content_raw", debug_text(content_raw_))
      .field("base_info", debug_base_info(base_info_))
      .finish();
}

}  // namespace vlim
