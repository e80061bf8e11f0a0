#pragma once
// "VL:MsgExMsg": a change of a sent message's expansion map (entries put,
// keys removed, or everything cleared), named by the message's server uid.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "engine/src/vmsp/message/content/content_json.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/message/message_def.h"
#include "engine/src/vmsp/message/utils.h"

namespace vlim {

class MessageExpansionMessage final : public ContentWithBase<MessageExpansionMessage> {
 public:
  std::string original_msg_uid;                                      // "mid"
  std::optional<TextMap> update_expansion_map;                       // "put"
  std::optional<std::vector<std::string>> remove_expansion_key_vec;  // "del"
  // "clear": 1 removes every key; any other value clears nothing.
  std::uint8_t remove_all = 0;
  // The target message with the change applied, kept in memory from the
  // send until its acknowledgement; never written to JSON.
  std::optional<MessageBox> source_msg;

  [[nodiscard]] auto tie() const {
    return std::tie(base_info, original_msg_uid, update_expansion_map, remove_expansion_key_vec,
                    remove_all);
  }

  [[nodiscard]] static MessageExpansionMessage new_update(std::string_view msg_uid,
                                                          TextMap entries);
  [[nodiscard]] static MessageExpansionMessage new_remove(std::string_view msg_uid,
                                                          std::vector<std::string> keys);

  [[nodiscard]] static MessageType get_msg_type();
  [[nodiscard]] static content_json::JsonResult<MessageExpansionMessage> from_json(
      std::string_view text);
  [[nodiscard]] Result<std::string> encode() const override;
  [[nodiscard]] std::string debug() const override;
  [[nodiscard]] MessageContent into_message_content() && {
    return vlim::into_message_content(std::move(*this), get_msg_type());
  }
};

}  // namespace vlim
