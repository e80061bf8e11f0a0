#pragma once
// "VL:TxtMsg": a plain text message.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "engine/src/vmsp/message/content/content_json.h"

namespace vlim {

class TextMessage final : public ContentWithBase<TextMessage> {
 public:
  std::string content;

  [[nodiscard]] auto tie() const { return std::tie(base_info, content); }

  // "content" is required.
  [[nodiscard]] static content_json::JsonResult<TextMessage> from_json(std::string_view text);
  [[nodiscard]] Result<std::string> encode() const override;
  // Always one word, the text itself (also when empty).
  [[nodiscard]] std::optional<std::vector<std::string>> get_searchable_words() const override {
    return std::vector<std::string>{content};
  }
  [[nodiscard]] std::string debug() const override;
};

}  // namespace vlim
