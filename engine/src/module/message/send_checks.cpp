/*
 * Decides whether an outgoing message may be sent, and how large its content may be. The main
 * check goes from the object name through the conversation, the ids and the directed users to the
 * media, the expansion map and the burn duration, and stops at the first failure. Smaller helpers
 * hold the rules that have several cases. The functions share no state and only read the message.
 * The size limit is just returned here, so comparing the content with it is left to the caller.
 */
#include "engine/src/module/message/send_checks.h"

#include <algorithm>
#include <expected>
#include <string_view>

#include "common/dev_log.h"
#include "common/utf8.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/message_context.h"
#include "engine/src/module/param_checker/param_checker.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim::message {

namespace {

constexpr std::string_view kSendChecksTarget = "vlim::module::message";

// Records the error under this module's target before wrapping it.
Result<void> fail(EngineError error) {
  return std::unexpected(record_error(kSendChecksTarget, error));
}

// Spelled out as ASCII ranges, so the answer does not depend on the locale and bytes of multi-byte
// characters are refused.
bool is_ext_key_char(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '_' || c == '=' || c == '-';
}

// The conversation type and what it carries.
Result<void> check_conversation_type(const MessageBox& message, std::string_view object_name) {
  switch (message.conv_type.kind()) {
    case ConversationType::NotSupportedYet:
      common::dev_log::error(kSendChecksTarget,
                             "invalid 'message.get_conversation_type()': is NotSupportedYet");
      return std::unexpected(EngineError::InvalidArgumentConversationType);
    case ConversationType::System:
      // Only the read-status sync reaches the system conversation.
      if (object_name != "VL:SRSMsg") return fail(EngineError::InvalidArgumentConversationType);
      return {};
    case ConversationType::UltraGroup:
      // The content's own flag decides here, not the object name.
      if (message.content.msg_type().flag == MessageFlag::Status) {
        return fail(EngineError::InvalidArgumentConversationType);
      }
      return {};
    default: return {};
  }
}

Result<void> check_directed_users(const MessageBox& message,
                                  const std::vector<std::string>* directed_user_ids) {
  // A null list and an empty one both mean a message to the whole conversation, which passes for
  // every type.
  if (directed_user_ids == nullptr || directed_user_ids->empty()) return {};
  // Tested before the ids, so a type without directed messages gives this error even when an id is
  // also invalid.
  if (!message.conv_type.is_support_directional_message()) {
    return fail(EngineError::DirectionalMessageNotSupport);
  }
  for (const auto& user_id : *directed_user_ids) {
    if (user_id.empty() || user_id.size() > kMaxDirectedUserIdLen) {
      common::dev_log::error(kSendChecksTarget, "invalid 'user_id' length: {}", user_id.size());
      return std::unexpected(EngineError::InvalidParameterUserList);
    }
  }
  return {};
}

Result<void> check_expansion(const MessageBox& message) {
  // The flag and the map must agree: entries without the flag are refused, while the flag with an
  // empty map passes.
  if (!message.is_ext_supported) {
    if (!message.ext_content.empty()) return fail(EngineError::MessageCantExpand);
    return {};
  }
  const auto kind = message.conv_type.kind();
  if (kind != ConversationType::Private && kind != ConversationType::Group &&
      kind != ConversationType::UltraGroup) {
    return fail(EngineError::MessageCantExpand);
  }
  return check_send_ext_map(message.ext_content);
}

}  // namespace

Result<void> check_send_message_params(const EngineContext& engine, const MessageBox& message,
                                       const std::vector<std::string>* directed_user_ids) {
  const std::string& object_name = message.effective_object_name();
  // An unregistered name ends the check before any rule that depends on the content.
  if (!engine.message_context.get_support_message_type(object_name)) {
    return fail(EngineError::MessageNotRegistered);
  }
  if (auto checked = check_conversation_type(message, object_name); !checked) return checked;
  if (message.target_id.empty() || message.target_id.size() > param_checker::kMaxTargetIdLen) {
    common::dev_log::error(kSendChecksTarget, "invalid 'message.get_target_id()' length: {}",
                           message.target_id.size());
    return std::unexpected(EngineError::InvalidArgumentTargetId);
  }
  // Only the upper bound applies, because a message may have no channel id, unlike the target id.
  if (message.channel_id.size() > param_checker::kMaxChannelIdLen) {
    common::dev_log::error(kSendChecksTarget, "invalid 'message.get_channel_id()' length: {}",
                           message.channel_id.size());
    return std::unexpected(EngineError::InvalidArgumentChannelId);
  }
  if (auto checked = check_directed_users(message, directed_user_ids); !checked) return checked;
  const MessageContentTrait& content = message.content.content();
  // Either one is enough; only a media message with neither a local path nor a URL is refused.
  if (message.content.msg_type().is_media_msg && content.get_local_path().empty() &&
      content.get_media_url().empty()) {
    return fail(EngineError::InvalidArgumentMediaLocalPath);
  }
  if (auto checked = check_expansion(message); !checked) return checked;
  // A missing duration counts as 0, so a Group message passes with none or with 0 and is refused
  // with 1. Content without base info passes.
  if (message.conv_type.kind() != ConversationType::Private) {
    const BaseInfo* base = content.get_base_info();
    if (base != nullptr && base->burn_duration.value_or(0) >= 1) {
      return fail(EngineError::InvalidArgumentConversationType);
    }
  }
  return {};
}

// Does not look at the message's expansion flag or conversation type, so it can check a map on its
// own.
Result<void> check_send_ext_map(const TextMap& ext) {
  if (ext.size() > kMaxExtEntries) {
    common::dev_log::error(kSendChecksTarget, "invalid 'ext' length: {}", ext.size());
    return std::unexpected(EngineError::MessageExpansionSizeLimitExceed);
  }
  for (const auto& [key, value] : ext) {
    // Sizes come before the key's characters: a key of 33 bytes that also holds a space fails as
    // too large, not as malformed.
    if (key.size() > kMaxExtKeyLen) {
      common::dev_log::error(kSendChecksTarget, "invalid 'key' length: {}", key.size());
      return std::unexpected(EngineError::MessageExpansionSizeLimitExceed);
    }
    // Counted in characters, while the line shows bytes, as callers know it.
    if (common::utf8::scalar_count(value) > kMaxExtValueChars) {
      common::dev_log::error(kSendChecksTarget, "invalid 'value' length: {}", value.size());
      return std::unexpected(EngineError::MessageExpansionSizeLimitExceed);
    }
    // The test for an empty key is needed because `all_of` is true for an empty range.
    if (key.empty() || !std::ranges::all_of(key, is_ext_key_char)) {
      return fail(EngineError::InvalidParameterMessageExpansion);
    }
  }
  return {};
}

std::size_t get_max_content_len(const MessageBox& message) noexcept {
  // The message's own object name wins over its content's, so it also decides which limit applies.
  return message.effective_object_name() == "VL:VcMsg" ? kMaxVoiceContentLen : kMaxContentLen;
}

}  // namespace vlim::message
