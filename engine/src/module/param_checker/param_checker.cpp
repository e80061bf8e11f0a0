/*
 * Validates the parts of a conversation identifier one after another and returns the first failure
 * as an error that has gone through `record_error`, so a caller learns of one bad argument at a
 * time.
 */
#include "engine/src/module/param_checker/param_checker.h"

#include <algorithm>
#include <expected>

#include "common/dev_log.h"
#include "engine/src/vmsp/message/error_record.h"

namespace vlim::param_checker {

namespace {
constexpr std::string_view kTarget = "vlim::module::param_checker";
}  // namespace

Result<void> check_common_params(ConversationType conv_type, std::string_view target_id,
                                 std::string_view channel_id,
                                 std::initializer_list<ConversationType::Kind> refused_types) {
  if (conv_type.kind() == ConversationType::NotSupportedYet) {
    common::dev_log::error(kTarget, "invalid 'conv_type': is NotSupportedYet");
    return std::unexpected(record_error(kTarget, EngineError::InvalidArgumentConversationType));
  }
  // With the default empty list this never matches, so only callers that name types here narrow
  // what is accepted.
  if (std::ranges::find(refused_types, conv_type.kind()) != refused_types.end()) {
    return std::unexpected(record_error(kTarget, EngineError::InvalidArgumentConversationType));
  }
  if (target_id.empty() || target_id.size() > kMaxTargetIdLen) {
    common::dev_log::error(kTarget, "invalid 'target_id' length: {}", target_id.size());
    return std::unexpected(record_error(kTarget, EngineError::InvalidArgumentTargetId));
  }
  // Unlike the target id, an empty channel id passes: 0 to 20 bytes are accepted, 21 are refused.
  if (channel_id.size() > kMaxChannelIdLen) {
    common::dev_log::error(kTarget, "invalid 'channel_id' length: {}", channel_id.size());
    return std::unexpected(record_error(kTarget, EngineError::InvalidArgumentChannelId));
  }
  return {};
}

}  // namespace vlim::param_checker
