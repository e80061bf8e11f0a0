#pragma once
// "VL:LogCmdMsg": the server asks for the log records of a time range.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "engine/src/vmsp/message/content/content_json.h"
#include "engine/src/vmsp/message/message_def.h"

namespace vlim {

// Has no base part: a base part handed to it is dropped.
class LogCmdMessage final : public ContentWithoutBase<LogCmdMessage> {
 public:
  std::string log_id;           // "logId"
  std::int64_t start_time = 0;  // "startTime"
  std::int64_t end_time = 0;    // "endTime"
  std::string platform;         // "platform", required; compared with the engine's Platform
  std::string uri;              // "uri", required

  [[nodiscard]] auto tie() const { return std::tie(log_id, start_time, end_time, platform, uri); }

  [[nodiscard]] static MessageType get_msg_type();
  // An object, or an array of exactly the five values in field order.
  [[nodiscard]] static content_json::JsonResult<LogCmdMessage> from_json(std::string_view text);
  [[nodiscard]] Result<std::string> encode() const override;
  [[nodiscard]] std::string debug() const override;
};

}  // namespace vlim
