#pragma once
// The object names the engine knows by itself: each with its message type
// (flag and media, command and delete marks) and the constructor that turns
// a content's JSON text into the content. Every call builds a fresh table;
// the engine builds one per engine and adds the host's registrations to it.

#include <functional>
#include <map>
#include <string>

#include "engine/src/vmsp/message/message_def.h"
#include "engine/src/vmsp/message/message_trait.h"

namespace vlim {

struct SupportedMessageType {
  MessageType msg_type;
  ContentConstructor constructor;
};

// Keyed by the exact object name (byte for byte).
using SupportedMessageTypes = std::map<std::string, SupportedMessageType, std::less<>>;

class InnerMessageContentRegister {
 public:
  // The 64 built-in names.
  [[nodiscard]] static SupportedMessageTypes support_message_type();

  // Adds the call-signalling names.
  static void support_rtc_message(SupportedMessageTypes& types);

 private:
  static void support_normal_message(SupportedMessageTypes& types);
  static void support_media_message(SupportedMessageTypes& types);
  static void support_cmd_message(SupportedMessageTypes& types);
  static void support_chatroom_message(SupportedMessageTypes& types);
};

}  // namespace vlim
