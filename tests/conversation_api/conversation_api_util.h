#pragma once
// What the tests of the handle's conversation calls share: a connected real
// engine, blocking calls into its stores, waits for a call's one result and
// for its records.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/vmsp_def.h"
#include "tests/platform/async_test_util.h"
#include "tests/support/call_recorder.h"
#include "tests/support/engine_fixture.h"

namespace vlim::test {

// The one result a call gave, and the thread it ran on.
template <class T>
class OneResult {
 public:
  UniqueFunction<void(T)> callback() {
    return [recorder = recorder_](T value) { recorder->callback()(std::move(value)); };
  }
  // The result, once it came; it must have come exactly once, on the
  // callback pool.
  T get() {
    auto first = recorder_->first();
    if (!first) throw std::runtime_error("no result");
    EXPECT_EQ(first->role, ThreadRole::CallbackPool);
    EXPECT_EQ(recorder_->total(), 1u);
    return std::move(first->value);
  }

 private:
  std::shared_ptr<CallRecorder<T>> recorder_ = std::make_shared<CallRecorder<T>>();
};

class ConnectedEngine : public EngineFixture {
 protected:
  void SetUp() override { connect_user(); }

  // Runs `aw` on the engine's runtime and waits for its value.
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return testing::start(*context()->runtime(), std::move(aw)).get();
  }
  DbOps db() { return context()->db_agent().for_host_call(); }

  // Calls `start` with a callback and waits for its one result.
  template <class T, class Start>
  T call(Start start) {
    OneResult<T> result;
    start(result.callback());
    return result.get();
  }

  // A stored conversation with `last_time`, as a received message makes one.
  void store(const ConversationIdentifier& id, std::int64_t last_time,
             std::int32_t unread_count = 0) {
    ASSERT_TRUE(run(db().insert_conversation(id.conv_type, id.target_id, id.channel_id, last_time,
                                             0, "", unread_count, 0, 0, 0, 0)));
  }
  bool stored(const ConversationIdentifier& id) {
    auto found = run(db().get_conversation(id.conv_type, id.target_id, id.channel_id));
    return found && found->has_value();
  }

  // Waits for the content of the latest record of `tag` to be `content`.
  void expect_content(std::string_view tag, std::string_view content) {
    EXPECT_TRUE(testing::wait_until(
        [&] {
          auto got = contents(tag);
          return !got.empty() && got.back() == content;
        },
        testing::kDeadline, tag))
        << (contents(tag).empty() ? std::string("none") : contents(tag).back());
  }

  // The queries of `topic` the server received.
  std::vector<ReceivedFrame> queries(std::string_view topic) {
    std::vector<ReceivedFrame> out;
    for (auto& f : vmsp.frames()) {
      if (f.type == frame_type::kQuery && f.topic == topic) out.push_back(std::move(f));
    }
    return out;
  }
};

// The bytes of a body the server answers with.
inline Bytes encoded(const google::protobuf::MessageLite& body) {
  const std::string bytes = body.SerializeAsString();
  return Bytes(bytes.begin(), bytes.end());
}

inline ConversationIdentifier private_id(std::string target, std::string channel = "") {
  return {ConversationType::Private, std::move(target), std::move(channel)};
}

}  // namespace vlim::test
