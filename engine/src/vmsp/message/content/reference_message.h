#pragma once
// "VL:ReferenceMsg": a reply that quotes another message.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "engine/src/vmsp/message/content/content_json.h"

namespace vlim {

class ReferenceMessage final : public ContentWithBase<ReferenceMessage> {
 public:
  std::string content;
  std::string refer_msg_user_id;
  std::string refer_obj_name;
  // The quoted message's content, carried as any JSON value and never
  // interpreted; null reads as none. Held as a free value: keys sorted, the
  // last of a repeated key kept.
  std::optional<nlohmann::json> refer_msg;
  std::string refer_msg_uid;

  [[nodiscard]] auto tie() const {
    return std::tie(base_info, content, refer_msg_user_id, refer_obj_name, refer_msg,
                    refer_msg_uid);
  }

  [[nodiscard]] static content_json::JsonResult<ReferenceMessage> from_json(std::string_view text);
  [[nodiscard]] Result<std::string> encode() const override;
  // The reply's own text when not empty; the quoted content is not searched.
  [[nodiscard]] std::optional<std::vector<std::string>> get_searchable_words() const override;
  [[nodiscard]] std::string debug() const override;
};

}  // namespace vlim
