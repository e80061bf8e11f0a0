#pragma once
// What the tests of a login's answers share: user A and its peer, the
// times A's answers carry, what a request's caller heard, and the answers
// they hand in.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_def/engine_error.h"
#include "engine/src/vmsp/protobuf/conversation_bodies.h"
#include "tests/offline_pull/pull_support.h"

namespace vlim::test::login_answers {

inline constexpr const char* kUserA = "user-a";
inline constexpr const char* kUserB = "user-b";
inline constexpr const char* kPeer = "peer";
// What A's answers would move the cursors and sync times to.
inline constexpr std::int64_t kAnswerTime = 1'700'000'500'000;

inline Bytes bytes_of(const google::protobuf::MessageLite& message) {
  const std::string text = message.SerializeAsString();
  return Bytes(text.begin(), text.end());
}

// What a request's caller heard: the code of its one answer.
struct Heard {
  std::mutex mutex;
  std::vector<EngineError> codes;

  template <class R>
  void add(const R& result) {
    std::lock_guard lock(mutex);
    codes.push_back(result ? EngineError(EngineError::Success) : result.error());
  }
  std::vector<EngineError> all() {
    std::lock_guard lock(mutex);
    return codes;
  }
};

inline auto catcher(const std::shared_ptr<Heard>& heard) {
  return [heard](auto result) { heard->add(result); };
}

// A's own text to the peer, at `time`.
inline pb::PbMessage own_text(std::string uid, std::int64_t time) {
  pb::PbMessage m = pulled(std::move(uid), time);
  m.set_sender_id(kUserA);
  m.set_target_id(kPeer);
  m.set_direction(1);
  return m;
}

// The server's conversation status at kAnswerTime: the peer pinned.
inline pb::PbPullConversationStatusResponse status_answer() {
  pb::PbPullConversationStatusResponse answer;
  answer.set_sync_time(kAnswerTime);
  pb::PbConversationStatus& status = *answer.add_conversation_status_vec();
  status.set_conversation_type(1);
  status.set_target_id(kPeer);
  pb::PbConversationStatusChangeItem& pin = *status.add_change_item_list();
  pin.set_changed_type(kChangedTypePinned);
  pin.set_changed_value("1");
  pin.set_time(kAnswerTime);
  return answer;
}

}  // namespace vlim::test::login_answers
