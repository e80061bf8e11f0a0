#pragma once
// Key/value entries shared from the wire up to the C interface.

#include <string>
#include <utility>
#include <vector>

#include "engine/src/engine_def/engine_error.h"

namespace vlim {

// One entry of a message expansion.
struct MessageExpansionKvInfo {
  std::string key;
  std::string value;

  MessageExpansionKvInfo() = default;
  MessageExpansionKvInfo(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}

  bool operator==(const MessageExpansionKvInfo&) const = default;
};

// One call key/value entry, as the key/value signalling listener gets them.
struct RtcKvInfo {
  std::string key;
  std::string value;

  [[nodiscard]] static RtcKvInfo new_(std::string key, std::string value) {
    return RtcKvInfo{std::move(key), std::move(value)};
  }

  bool operator==(const RtcKvInfo&) const = default;
};

// One chat-room key/value entry. The two flags travel in the wire entry's
// `flag` as the bit values 1 and 2.
struct ChatroomKvInfo {
  std::string key;
  std::string value;
  bool flag_bit0 = false;
  bool flag_bit1 = false;

  bool operator==(const ChatroomKvInfo&) const = default;
};

// One key the server refused to set or delete, with its reason.
struct ChatroomKeyErrorInfo {
  std::string key;
  EngineError code = EngineError::NotSupportedYet;
  bool operator==(const ChatroomKeyErrorInfo&) const = default;
};

// How a set or delete of chat-room entries ended: Success, or the error with
// the keys the server refused (empty unless it named some).
struct ChatroomKvOutcome {
  EngineError code = EngineError::Success;
  std::vector<ChatroomKeyErrorInfo> failed;  // only with a status other than Success
  bool operator==(const ChatroomKvOutcome&) const = default;
};

}  // namespace vlim
