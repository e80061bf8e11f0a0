#pragma once
// The content interface. Every content kind (text, image, recall command, …)
// is a plain value type that owns its data and implements this interface;
// the engine handles all of them through it. A kind derives from
// MessageContentTraitCloneable<Kind>, which supplies the deep copy, and
// overrides what it needs of the defaults below.

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "common/json/json_value.h"
#include "engine/src/engine_def/engine_error.h"
#include "engine/src/vmsp/message/message_content_info.h"

namespace vlim {

class MessageContentTrait {
 public:
  virtual ~MessageContentTrait() = default;

  // Identity of the concrete kind (see content_as).
  [[nodiscard]] const std::type_info& type_id() const noexcept { return typeid(*this); }

  [[nodiscard]] virtual std::string debug() const = 0;

  // The JSON text stored in the database and handed to the host;
  // JsonParserFailed when it cannot be written.
  [[nodiscard]] virtual Result<std::string> encode() const = 0;

  // A separately owned deep copy (MessageContentTraitCloneable writes it).
  [[nodiscard]] virtual std::unique_ptr<MessageContentTrait> base_clone_handler() const = 0;

  // Kinds without a base part drop the value and answer null.
  virtual void set_base_info(std::optional<BaseInfo> base_info) = 0;
  [[nodiscard]] virtual const BaseInfo* get_base_info() const = 0;

  virtual void set_searchable_words(std::optional<std::vector<std::string>> words) {
    static_cast<void>(words);
  }
  [[nodiscard]] virtual std::optional<std::vector<std::string>> get_searchable_words() const {
    return std::nullopt;
  }

  // Media operations; only media kinds keep the values.
  [[nodiscard]] virtual std::string_view get_media_url() const { return {}; }
  virtual void set_media_url(std::string url) { static_cast<void>(url); }
  [[nodiscard]] virtual std::string get_local_path() const { return {}; }
  virtual void set_local_path(std::string path) { static_cast<void>(path); }
  [[nodiscard]] virtual std::string get_media_name() const { return {}; }
  virtual void set_media_name(std::string name) { static_cast<void>(name); }

  // The text put on the wire: the stored form unless the kind strips
  // local-only keys.
  [[nodiscard]] virtual Result<std::string> encode_for_send() const { return encode(); }

 protected:
  MessageContentTrait() = default;
  MessageContentTrait(const MessageContentTrait&) = default;
  MessageContentTrait& operator=(const MessageContentTrait&) = default;
};

// Supplies base_clone_handler for a copyable kind:
//   class TextMessage final : public MessageContentTraitCloneable<TextMessage> { … };
template <class Derived>
class MessageContentTraitCloneable : public MessageContentTrait {
 public:
  [[nodiscard]] std::unique_ptr<MessageContentTrait> base_clone_handler() const override {
    static_assert(std::copy_constructible<Derived>);
    return std::make_unique<Derived>(static_cast<const Derived&>(*this));
  }
};

// A kind that reads itself from JSON text. Its reader gives the value or the
// reason it refused the text.
template <class T>
concept JsonReadableContent = std::derived_from<T, MessageContentTrait> &&
    requires(std::string_view text) {
  { T::from_json(text) } -> std::same_as<common::json::JsonResult<T>>;
};

// A kind with a constructor of its own (instead of the default one below).
template <class T>
concept MessageContentConstructor = requires(std::string_view text) {
  { T::try_new(text) } -> std::same_as<Result<std::unique_ptr<MessageContentTrait>>>;
};

// The default constructor of a kind: its JSON reader, boxed; any reading
// error is JsonParserFailed (the reader's reason is dropped, nothing logged).
template <JsonReadableContent T>
[[nodiscard]] Result<std::unique_ptr<MessageContentTrait>> try_new_default_content(
    std::string_view text) {
  auto value = T::from_json(text);
  if (!value) return std::unexpected(EngineError::JsonParserFailed);
  return std::make_unique<T>(std::move(*value));
}

// What the registry and host registrations hand out: a shared, immutable
// function from JSON text to a content, callable from any thread.
using ContentConstructorFn =
    std::function<Result<std::unique_ptr<MessageContentTrait>>(std::string_view text)>;
using ContentConstructor = std::shared_ptr<const ContentConstructorFn>;

// The constructor of a built-in kind: its own try_new when it has one, else
// the default constructor.
template <class T>
[[nodiscard]] ContentConstructor make_content_constructor() {
  if constexpr (MessageContentConstructor<T>) {
    return std::make_shared<const ContentConstructorFn>(&T::try_new);
  } else {
    return std::make_shared<const ContentConstructorFn>(&try_new_default_content<T>);
  }
}

// The content as kind T, or null when it is another kind.
template <class T>
[[nodiscard]] const T* content_as(const MessageContentTrait& content) noexcept {
  return content.type_id() == typeid(T) ? static_cast<const T*>(&content) : nullptr;
}
template <class T>
[[nodiscard]] T* content_as(MessageContentTrait& content) noexcept {
  return content.type_id() == typeid(T) ? static_cast<T*>(&content) : nullptr;
}

// A shared content as kind T (sharing ownership), or null.
template <class T>
[[nodiscard]] std::shared_ptr<T> content_as(
    const std::shared_ptr<MessageContentTrait>& content) noexcept {
  if (!content || content->type_id() != typeid(T)) return nullptr;
  return std::static_pointer_cast<T>(content);
}

// Takes an owned content over as kind T; when it is another kind, `content`
// keeps it and the result is null.
template <class T>
[[nodiscard]] std::unique_ptr<T> content_into(
    std::unique_ptr<MessageContentTrait>& content) noexcept {
  if (!content || content->type_id() != typeid(T)) return nullptr;
  return std::unique_ptr<T>(static_cast<T*>(content.release()));
}

}  // namespace vlim
