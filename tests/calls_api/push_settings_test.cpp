// The push switches through the engine handle: sent to the server, stored
// once it accepted them, read from the store.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/store/db_agent.h"
#include "tests/support/engine_fixture.h"

namespace vlim {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Answer;
using test::Bytes;
using test::CallRecorder;
using test::NaviAnswer;
using test::NaviReply;
namespace ft = test::frame_type;

// Each switch has its own topic, so the server's answers can be scripted and its frames counted
// for one switch without touching the other.
constexpr const char* kShowTopic = "setPushSwit";
constexpr const char* kReceiveTopic = "setMobPushSwit";

// In `set` and `get` the first argument picks the switch: true is content show, false is push
// receive. Both block until the callback has come and check that it ran on the callback pool.
class PushSettings : public test::EngineFixture {
 protected:
  void connect_with_user_settings(const char* open_us) {
    NaviAnswer answer;
    answer.open_us = open_us;
    // Scripted before `connect_user`, because the connect takes the user settings flag from this
    // answer: with "0" the setters end in UserSettingUnavailable, with "1" their query goes out.
    navi.answer_all(NaviReply::ok(answer.server(vmsp_port, 2, 1)));
    connect_user();
  }

  Result<void> set(bool content_show, bool on) {
    auto& got = outliving<CallRecorder<Result<void>>>();
    if (content_show) {
      engine().set_push_content_show_status(on, got.callback());
    } else {
      engine().set_push_receive_status(on, got.callback());
    }
    auto first = got.first();
    // Without a callback there is no value to read; returning EngineDropped lets the caller's own
    // comparison fail instead of dereferencing an empty optional.
    if (!first) return std::unexpected(EngineError::EngineDropped);
    EXPECT_EQ(first->role, ThreadRole::CallbackPool);
    return first->value;
  }

  Result<bool> get(bool content_show) {
    auto& got = outliving<CallRecorder<Result<bool>>>();
    if (content_show) {
      engine().get_push_content_show_status(got.callback());
    } else {
      engine().get_push_receive_status(got.callback());
    }
    auto first = got.first();
    if (!first) return std::unexpected(EngineError::EngineDropped);
    EXPECT_EQ(first->role, ThreadRole::CallbackPool);
    return first->value;
  }

  // Counts what the server has recorded so far and doesn't wait, so a count of 0 means something
  // only once the calls under test have completed.
  int frames_on(const std::string& topic) {
    int n = 0;
    for (const auto& f : vmsp.frames()) n += f.topic == topic ? 1 : 0;
    return n;
  }
};

Bytes settings_answer(std::int64_t recv_time) {
  pb::PbSetPushSettingResponse answer;
  answer.set_recv_time(recv_time);
  answer.set_is_polling(false);
  const std::string bytes = answer.SerializeAsString();
  return Bytes(bytes.begin(), bytes.end());
}

// Not Connected, then connected with the navigation's user settings off:
// both setters fail before anything is sent; the getters need the user's
// database only.
TEST_F(PushSettings, SettersRefusedBeforeAnythingIsSent) {
  for (const bool show : {true, false}) {
    SCOPED_TRACE(show);
    const auto refused = set(show, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), EngineError::ConnectionClosed);
    const auto unread = get(show);
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error(), EngineError::DatabaseNotOpened);
  }
  connect_with_user_settings("0");
  for (const bool show : {true, false}) {
    SCOPED_TRACE(show);
    const auto refused = set(show, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), EngineError::UserSettingUnavailable);
    // The connect opened the user's database, so the getter now succeeds, and a switch that was
    // never stored reads as off rather than as an error.
    EXPECT_EQ(get(show), Result<bool>(false));
  }
  EXPECT_EQ(frames_on(kShowTopic) + frames_on(kReceiveTopic), 0);
  // Each of the two loops calls the show setter once, which makes two identical call records; the
  // result records below differ by the state each loop ran in.
  EXPECT_EQ(contents("P-set_push_content_show_status-T"),
            (std::vector<std::string>(2, R"({"show_status":true})")));
  EXPECT_EQ(contents("P-set_push_content_show_status-R"),
            (std::vector<std::string>{R"({"result":"ConnectionClosed"})",
                                      R"({"result":"UserSettingUnavailable"})"}));
  EXPECT_EQ(contents("P-get_push_receive_status-R"),
            (std::vector<std::string>{R"({"result":"DatabaseNotOpened"})", R"({"result":""})"}));
}

// A switch reads as set only once the server's answer is stored; the first
// change goes out with version 0; the two switches are independent; an
// answer without a readable body and a refusal change nothing.
TEST_F(PushSettings, ASwitchReadsAsSetOnceTheServerAccepted) {
  // The silent answer keeps the request pending, so the test can read the switch between the
  // sending and the answer it writes by hand.
  vmsp.on_query(kShowTopic, Answer{.silent = true});
  connect_with_user_settings("1");
  auto& accepted = outliving<CallRecorder<Result<void>>>();
  // Called directly because `set` would block here waiting for an answer that this same thread
  // sends only further down.
  engine().set_push_content_show_status(true, accepted.callback());
  const auto sent = vmsp.expect(ft::kQuery, 10s);
  ASSERT_TRUE(sent);
  // The connect's own queries come first.
  auto query = *sent;
  while (query.topic != kShowTopic) {
    const auto next = vmsp.expect(ft::kQuery, 10s);
    ASSERT_TRUE(next);
    query = *next;
  }
  pb::PbSetPushSettingRequest body;
  ASSERT_TRUE(body.ParseFromArray(query.body.data(), static_cast<int>(query.body.size())));
  EXPECT_EQ(body.version(), 0);
  EXPECT_EQ(body.value(), "1");

  EXPECT_EQ(get(true), Result<bool>(false));  // not answered yet
  // The frame repeats the query's message id, which ties this answer to the waiting setter.
  vmsp.send_frame(0x60, test::wire::Writer{}
                            .u16(query.message_id)
                            .u32(1'700'000'000)
                            .u16(0)
                            .raw(settings_answer(42))
                            .out);
  auto done = accepted.first();
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->value);
  EXPECT_EQ(get(true), Result<bool>(true));
  EXPECT_EQ(get(false), Result<bool>(false));

  // The single byte 0xFF is a protobuf varint that announces another byte and then ends, so the
  // body can't be parsed; the second case fails by its status instead.
  const struct {
    Answer answer;
    EngineError error;
  } failures[] = {
      {Answer{.body = {0xFF}}, EngineError::NetDataParserFailed},
      {Answer{.status = 26001}, EngineError::PushSettingParameterInvalid},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.error.name());
    vmsp.on_query(kReceiveTopic, f.answer);
    const auto failed = set(false, true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), f.error);
    EXPECT_EQ(get(false), Result<bool>(false));
  }
  // The show switch, accepted earlier, stays on through both failures of the receive switch.
  EXPECT_EQ(get(true), Result<bool>(true));
}

// Only the stored text "1" reads as on.
TEST_F(PushSettings, OnlyTheStoredTextOneReadsAsOn) {
  connect_with_user_settings("1");
  // "11" and "true" would read as on if the getter compared only a prefix or took any non-empty
  // text.
  const struct {
    const char* stored;
    bool on;
  } cases[] = {{"1", true}, {"0", false}, {"", false}, {"true", false}, {"11", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Writes the setting straight into the store, past the server. Every round uses the same key,
    // so each stored text must replace the one before: "0" reads as off although "1" was stored
    // first.
    const auto stored =
        engine().invoke("store", [engine = context(), text = std::string(c.stored)]() {
          return engine->db_agent().for_host_call().insert_user_setting("", 1, "MobPushSwit", text,
                                                                        1, 2);
        });
    ASSERT_TRUE(stored);
    EXPECT_EQ(get(false), Result<bool>(c.on));
    // The show switch was never stored here and must not pick up the receive switch's entry.
    EXPECT_EQ(get(true), Result<bool>(false));
  }
}

}  // namespace
}  // namespace vlim
