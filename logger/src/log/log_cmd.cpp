/*
 * Renders a log command as text, strings quoted and the two times as bare numbers.
 */
#include "logger/src/log/log_cmd.h"

#include <fmt/format.h>

#include "common/debug_string.h"

namespace vlim::logging {

std::string LogCmd::debug() const {
  using common::debug_quote;
  // Doubled braces print as single ones; arguments must follow the placeholders' order.
  return fmt::format(
      "LogCmd {{ log_id: {}, start_time: {}, end_time: {}, platform: {}, uri: {}, user_id: {}, "
      "sdk_ver: {}, device_id: {}, device_info: {} }}",
      debug_quote(log_id), start_time, end_time, debug_quote(platform), debug_quote(uri),
      debug_quote(user_id), debug_quote(sdk_ver), debug_quote(device_id), debug_quote(device_info));
}

}  // namespace vlim::logging
