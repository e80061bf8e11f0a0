#pragma once
// "VL:ImgTextMsg": a title, a text, an image address and a link.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "engine/src/vmsp/message/content/content_json.h"

namespace vlim {

class RichContentMessage final : public ContentWithBase<RichContentMessage> {
 public:
  std::string title;
  std::string content;
  std::string image_url;
  std::string url;

  [[nodiscard]] auto tie() const { return std::tie(base_info, title, content, image_url, url); }

  [[nodiscard]] static content_json::JsonResult<RichContentMessage> from_json(
      std::string_view text);
  [[nodiscard]] Result<std::string> encode() const override;
  // The title, then the text, each only when not empty.
  [[nodiscard]] std::optional<std::vector<std::string>> get_searchable_words() const override;
  [[nodiscard]] std::string debug() const override;
};

}  // namespace vlim
