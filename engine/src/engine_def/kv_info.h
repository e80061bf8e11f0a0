#pragma once
// Key/value entries shared from the wire up to the C interface.

#include <string>
#include <utility>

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

}  // namespace vlim
