#pragma once
// The engine's table of supported message types: the object names the
// engine can rebuild contents for, each with its message type and the
// constructor that reads its JSON text. Read from any thread.

#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "engine/src/vmsp/message/message_def.h"
#include "engine/src/vmsp/message/message_trait.h"

namespace vlim {

struct SupportedMessageType {
  MessageType msg_type;
  ContentConstructor constructor;
};

using SupportedMessageTypes = std::map<std::string, SupportedMessageType, std::less<>>;

class MessageContext {
 public:
  explicit MessageContext(SupportedMessageTypes support_message_types = {})
      : support_message_types_(std::move(support_message_types)) {}

  MessageContext(const MessageContext&) = delete;
  MessageContext& operator=(const MessageContext&) = delete;

  // A copy of the type of `object_name` with its constructor, or none.
  [[nodiscard]] std::optional<SupportedMessageType> get_support_message_type(
      std::string_view object_name) const {
    std::shared_lock lock(mutex_);
    auto it = support_message_types_.find(object_name);
    if (it == support_message_types_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::shared_mutex mutex_;
  SupportedMessageTypes support_message_types_;
};

}  // namespace vlim
