#pragma once
// The content of object names the engine does not know (and of host types
// without media): it keeps the JSON text exactly as given, even when it is
// not JSON, and gives it back unchanged on every encode.

#include <optional>
#include <string>
#include <vector>

#include "engine/src/vmsp/message/message_content.h"
#include "engine/src/vmsp/message/message_trait.h"

namespace vlim {

class UndefMessage final : public MessageContentTraitCloneable<UndefMessage> {
 public:
  // Never fails: the base part is read when the text is an object that
  // allows it, and is absent otherwise.
  explicit UndefMessage(std::string content_raw);

  // A content of `msg_type` without a raw text of its own (this kind keeps it).
  [[nodiscard]] static MessageContent new_content(MessageType msg_type, std::string content_raw);
  [[nodiscard]] static Result<std::unique_ptr<MessageContentTrait>> try_new(std::string_view text);

  [[nodiscard]] std::string debug() const override;
  [[nodiscard]] Result<std::string> encode() const override { return content_raw_; }
  void set_base_info(std::optional<BaseInfo> base_info) override {
    base_info_ = std::move(base_info);
  }
  [[nodiscard]] const BaseInfo* get_base_info() const override {
    return base_info_ ? &*base_info_ : nullptr;
  }
  void set_searchable_words(std::optional<std::vector<std::string>> words) override {
    searchable_words_ = std::move(words);
  }
  [[nodiscard]] std::optional<std::vector<std::string>> get_searchable_words() const override {
    return searchable_words_;
  }

  [[nodiscard]] const std::string& content_raw() const noexcept { return content_raw_; }

 private:
  std::string content_raw_;
  std::optional<BaseInfo> base_info_;
  std::optional<std::vector<std::string>> searchable_words_;
};

}  // namespace vlim
