#pragma once
// The content of built-in object names that the engine recognises but does
// not interpret: the JSON text is kept and given back unchanged.

#include <optional>
#include <string>

#include "engine/src/vmsp/message/message_trait.h"

namespace vlim {

class UnrealizedInnerMessage final : public MessageContentTraitCloneable<UnrealizedInnerMessage> {
 public:
  // Never fails (see UndefMessage).
  explicit UnrealizedInnerMessage(std::string content_raw);

  [[nodiscard]] static Result<std::unique_ptr<MessageContentTrait>> try_new(std::string_view text);

  [[nodiscard]] std::string debug() const override;
  [[nodiscard]] Result<std::string> encode() const override { return content_raw_; }
  void set_base_info(std::optional<BaseInfo> base_info) override {
    base_info_ = std::move(base_info);
  }
  [[nodiscard]] const BaseInfo* get_base_info() const override {
    return base_info_ ? &*base_info_ : nullptr;
  }

  [[nodiscard]] const std::string& content_raw() const noexcept { return content_raw_; }

 private:
  std::string content_raw_;
  std::optional<BaseInfo> base_info_;
};

}  // namespace vlim
