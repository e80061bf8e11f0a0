// The engine handle's typing statuses and interval, the cancel of a media
// upload, and host content kinds with the content look-up, over a real
// engine connected to the link test server.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/message_context.h"
#include "engine/src/engine_def/connection_status.h"
#include "engine/src/network/http/uploader/media_upload_task.h"
#include "engine/src/platform/async_mutex.h"
#include "engine/src/platform/thread_role.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/message/message_content.h"
#include "tests/message_api/message_api_support.h"
#include "tests/support/call_recorder.h"
#include "tests/support/engine_fixture.h"

namespace vlim {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::SendEvents;
namespace frame_type = test::frame_type;

using Clock = std::chrono::steady_clock;
using LookupResult = Result<std::optional<Result<MessageContent>>>;

class TypingRegistryApi : public test::EngineFixture {
 protected:
  void SetUp() override { start(); }

  void start() {
    vmsp.on_publish("ppMsgP", Answer{});
    vmsp.on_publish("ppMsgS", Answer{});
    connect_user();
  }

  EngineError typing(std::string channel = "", ConversationType type = ConversationType::Private) {
    auto& got = outliving<test::CallRecorder<EngineError>>();
    engine().send_typing_status(type, "peer", std::move(channel), "VL:TxtMsg", got.callback());
    const auto first = got.first();
    return first ? first->value : EngineError(EngineError::EngineDropped);
  }
  // Sends typing statuses until one goes out; the time that took.
  Clock::duration typing_until_sent(const std::string& channel = "") {
    const auto start = Clock::now();
    while (typing(channel) == EngineError::RequestOverFrequency) {
      if (Clock::now() - start > 60s) {
        ADD_FAILURE() << "the typing window never ended";
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    return Clock::now() - start;
  }
  // The typing statuses the server has read, once there are `at_least`
  // (a status is sent without acknowledgement: its callback may come before
  // the server reads it).
  std::size_t typing_publishes(std::size_t at_least = 0) const {
    auto count = [this] {
      std::size_t n = 0;
      for (const auto& f : vmsp.frames()) {
        n += f.type == frame_type::kPublish && f.topic == "ppMsgS" ? 1 : 0;
      }
      return n;
    };
    EXPECT_TRUE(testing::wait_until([&] { return count() >= at_least; }));
    return count();
  }
  EngineError set_interval(std::uint32_t ms) {
    auto& got = outliving<test::CallRecorder<EngineError>>();
    EXPECT_TRUE(engine().set_typing_status_interval(ms, got.callback()));
    EXPECT_EQ(got.total(), 1u);  // before the call returned
    return got.total() == 1 ? got.first()->value : EngineError(EngineError::EngineDropped);
  }
  EngineError cancel(std::int64_t message_id, ThreadRole* role = nullptr) {
    auto& got = outliving<test::CallRecorder<EngineError>>();
    engine().cancel_send_media_message(message_id, got.callback());
    auto first = got.first();
    if (!first) return EngineError::EngineDropped;
    if (role != nullptr) *role = first->role;
    return first->value;
  }
  // The send lock of ordinary messages, which every send takes.
  std::optional<AsyncMutexGuard<>> hold_send_lock() {
    using Held = std::optional<AsyncMutexGuard<>>;
    return run([](std::shared_ptr<EngineContext> engine) -> boost::asio::awaitable<Held> {
      co_return co_await engine->message_context.send_message_lock(false).lock();
    }(context()));
  }
  MessageContent content(const std::string& name, const std::string& json) {
    return engine().get_support_message_content(name, json).value().value().value();
  }
};

TEST_F(TypingRegistryApi, OneTypingStatusPerConversationAndInterval) {
  ASSERT_EQ(set_interval(1000), EngineError::Success);
  const auto first_sent = Clock::now();
  EXPECT_EQ(typing(), EngineError::Success);
  EXPECT_EQ(typing(), EngineError::RequestOverFrequency);
  // Another channel of the same target is a window of its own.
  EXPECT_EQ(typing("ch"), EngineError::Success);
  EXPECT_EQ(typing("", ConversationType::Group), EngineError::InvalidArgumentConversationType);
  // Sent again one interval after the first send.
  typing_until_sent();
  EXPECT_GE(Clock::now() - first_sent, 1000ms);
  // A text to the conversation ends the window at once.
  auto text = std::make_shared<SendEvents>();
  engine().send_message(test::text(*context(), "hi"), std::nullopt, text->result(), text->saved());
  ASSERT_TRUE(text->wait_result());
  ASSERT_EQ(text->of("result").at(0).code, EngineError::Success);
  EXPECT_EQ(typing(), EngineError::Success);
  // The refused ones sent nothing.
  EXPECT_EQ(typing_publishes(4), 4u);

  shut_down();
  const auto calls = records("P-send_typing_status-T");
  const auto results = records("P-send_typing_status-R");
  ASSERT_EQ(calls.size(), results.size());
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].content, R"({"conv_type":"Private","target_id":"peer","channel_id":"",)"
                              R"("typing_object_name":"VL:TxtMsg"})");
  EXPECT_EQ(results[0].content, R"({"result":""})");
  EXPECT_EQ(results[0].trace_id, calls[0].trace_id);
  EXPECT_EQ(results[1].content, R"({"result":"RequestOverFrequency"})");
  EXPECT_EQ(results[1].trace_id, calls[1].trace_id);
  EXPECT_EQ(results[3].content, R"({"result":"InvalidArgumentConversationType"})");
  EXPECT_EQ(contents("P-set_typing_status_interval-T"),
            std::vector<std::string>{R"({"typing_status_interval_millis":1000})"});
}

// Two calls queued back to back: the first one is sent, the second one
// refused, in queue order.
TEST_F(TypingRegistryApi, TwoQueuedTogetherSendTheFirst) {
  ASSERT_EQ(set_interval(60000), EngineError::Success);
  auto& got = outliving<test::CallRecorder<EngineError>>();
  for (int id : {0, 1}) {
    engine().send_typing_status(ConversationType::Private, "peer", "", "VL:TxtMsg",
                                got.callback(id));
  }
  ASSERT_TRUE(got.wait_total(2));
  EXPECT_EQ(got.first(0)->value, EngineError::Success);
  EXPECT_EQ(got.first(1)->value, EngineError::RequestOverFrequency);
  EXPECT_EQ(typing_publishes(1), 1u);
}

// Typing, text, typing, queued back to back in many conversations: the text
// ends the first window in queue order, so every second typing status is
// sent, and each conversation's statuses and text reach the server in the
// order they were queued.
TEST_F(TypingRegistryApi, TypingTextTypingQueuedTogetherSendAllInOrder) {
  ASSERT_EQ(set_interval(60000), EngineError::Success);
  constexpr int kConversations = 40;
  auto typing_results = std::make_shared<test::CallRecorder<EngineError>>();
  std::vector<std::shared_ptr<SendEvents>> texts;
  auto typing_to = [&](const std::string& target, int id) {
    engine().send_typing_status(ConversationType::Private, target, "", "VL:TxtMsg",
                                typing_results->callback(id));
  };
  for (int i = 0; i < kConversations; ++i) {
    const std::string target = "peer-" + std::to_string(i);
    typing_to(target, 2 * i);
    texts.push_back(std::make_shared<SendEvents>());
    engine().send_message(test::text(*context(), "hi", ConversationType::Private, target),
                          std::nullopt, texts.back()->result(), texts.back()->saved());
    typing_to(target, 2 * i + 1);
  }
  ASSERT_TRUE(typing_results->wait_total(2 * kConversations));
  std::vector<std::string> refused;
  for (int id = 0; id < 2 * kConversations; ++id) {
    if (typing_results->first(id)->value != EngineError::Success) {
      refused.push_back(std::to_string(id) + ": " +
                        std::string(typing_results->first(id)->value.name()));
    }
  }
  EXPECT_EQ(refused, std::vector<std::string>{});
  for (const auto& text : texts) {
    ASSERT_TRUE(text->wait_result());
    EXPECT_EQ(text->of("result").at(0).code, EngineError::Success);
  }

  ASSERT_EQ(typing_publishes(2 * kConversations), 2u * kConversations);
  std::map<std::string, std::vector<std::string>> published;
  for (const auto& f : vmsp.frames()) {
    if (f.type == frame_type::kPublish && (f.topic == "ppMsgS" || f.topic == "ppMsgP")) {
      published[f.target_id].push_back(f.topic);
    }
  }
  std::vector<std::string> out_of_order;
  for (int i = 0; i < kConversations; ++i) {
    const std::string target = "peer-" + std::to_string(i);
    if (published[target] != std::vector<std::string>{"ppMsgS", "ppMsgP", "ppMsgS"}) {
      out_of_order.push_back(target);
    }
  }
  EXPECT_EQ(out_of_order, std::vector<std::string>{});
  EXPECT_TRUE(vmsp.no_errors());
}

// A window ended by a text, then a new one opened with a longer interval:
// the first window's timer, firing later, leaves the new window open.
TEST_F(TypingRegistryApi, AnEndedWindowsTimerLeavesTheNextWindowOpen) {
  ASSERT_EQ(set_interval(1000), EngineError::Success);
  EXPECT_EQ(typing(), EngineError::Success);
  // Its window ends when the first one's timer has fired, or a little
  // after: both began with sends of the same interval, this one later.
  EXPECT_EQ(typing("later"), EngineError::Success);
  auto text = std::make_shared<SendEvents>();
  engine().send_message(test::text(*context(), "hi"), std::nullopt, text->result(), text->saved());
  ASSERT_TRUE(text->wait_result());
  ASSERT_EQ(text->of("result").at(0).code, EngineError::Success);
  ASSERT_EQ(set_interval(60000), EngineError::Success);
  EXPECT_EQ(typing(), EngineError::Success);
  typing_until_sent("later");
  EXPECT_EQ(typing(), EngineError::RequestOverFrequency);
  EXPECT_EQ(typing_publishes(4), 4u);
}

TEST_F(TypingRegistryApi, AFailedSendFreesTheWindowAtOnce) {
  ASSERT_EQ(set_interval(60000), EngineError::Success);
  // The link is lost, and no reconnect succeeds until the test allows it;
  // the teardown may then cut a reconnect's handshake, which the server
  // records.
  vmsp_faulty();
  test::lose_link(vmsp, engine());
  EXPECT_EQ(typing(), EngineError::ConnectionClosed);
  EXPECT_EQ(typing_publishes(), 0u);
  vmsp.on_connect(test::ConnectAnswer{});
  ASSERT_TRUE(testing::wait_until([&] {
    auto status = engine().get_connection_status();
    return status && status->kind() == ConnectionStatus::Kind::Connected;
  }));
  EXPECT_EQ(typing(), EngineError::Success);
  EXPECT_EQ(typing(), EngineError::RequestOverFrequency);
  EXPECT_EQ(typing_publishes(1), 1u);
}

TEST_F(TypingRegistryApi, WithoutASetIntervalTheDefaultWindowHolds) {
  test::EngineFixtureOptions options;
  options.timeouts.typing_disappear = Millis{300};
  rebuild(std::move(options));
  start();
  const auto first_sent = Clock::now();
  EXPECT_EQ(typing(), EngineError::Success);
  EXPECT_EQ(typing(), EngineError::RequestOverFrequency);
  typing_until_sent();
  EXPECT_GE(Clock::now() - first_sent, 300ms);
  EXPECT_EQ(typing_publishes(2), 2u);
}

// The job ends once the send has started: calls queued behind it run while
// the send waits (here for the send lock of ordinary messages, which the
// test holds). A typing status the engine's stop cuts off reports
// EngineDropped once.
TEST_F(TypingRegistryApi, ATypingStatusHoldsUpNoLaterCall) {
  std::optional<AsyncMutexGuard<>> held = hold_send_lock();
  auto waiting = std::make_shared<test::CallRecorder<EngineError>>();
  engine().send_typing_status(ConversationType::Private, "peer", "", "VL:TxtMsg",
                              waiting->callback());
  EXPECT_TRUE(engine().get_support_message_content("VL:TxtMsg", R"({"content":"x"})"));
  EXPECT_EQ(set_interval(2000), EngineError::Success);
  EXPECT_EQ(waiting->total(), 0u);
  held.reset();
  EXPECT_EQ(waiting->first()->value, EngineError::Success);
  EXPECT_EQ(waiting->first()->role, ThreadRole::CallbackPool);

  // Held again, then the engine stops.
  held = hold_send_lock();
  auto cut = std::make_shared<test::CallRecorder<EngineError>>();
  engine().send_typing_status(ConversationType::Private, "peer", "ch", "VL:TxtMsg",
                              cut->callback());
  EXPECT_EQ(set_interval(2000), EngineError::Success);  // its job has run
  shut_down();
  held.reset();
  const auto calls = cut->calls()[0];
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].value, EngineError::EngineDropped);
  // Each call has its one result record, the cut one's written as it was
  // dropped.
  EXPECT_EQ(contents("P-send_typing_status-R"),
            (std::vector<std::string>{R"({"result":""})", R"({"result":"EngineDropped"})"}));
}

TEST_F(TypingRegistryApi, IntervalBoundsAnsweredOnTheJobThread) {
  struct Case {
    std::uint32_t ms;
    EngineError code;
  };
  for (const auto& c : {Case{999, EngineError::InvalidArgumentLimit},
                        Case{60001, EngineError::InvalidArgumentLimit},
                        Case{1000, EngineError::Success}, Case{60000, EngineError::Success}}) {
    SCOPED_TRACE(c.ms);
    auto& got = outliving<test::CallRecorder<EngineError>>();
    ASSERT_TRUE(engine().set_typing_status_interval(c.ms, got.callback()));
    ASSERT_EQ(got.total(), 1u);
    EXPECT_EQ(got.first()->value, c.code);
    EXPECT_EQ(got.first()->role, ThreadRole::JobThread);
  }
  shut_down();
  EXPECT_EQ(contents("P-set_typing_status_interval-T").size(), 4u);
}

TEST_F(TypingRegistryApi, CancelRefusalsBeforeAnyUpload) {
  ThreadRole role = ThreadRole::None;
  EXPECT_EQ(cancel(0, &role), EngineError::InvalidArgumentMessageId);
  EXPECT_EQ(role, ThreadRole::JobThread);
  EXPECT_EQ(cancel(-1), EngineError::InvalidArgumentMessageId);
  EXPECT_EQ(cancel(999), EngineError::InvalidArgumentMessageId);  // not stored
  const auto stored_text =
      test::store(*context(), test::uid_message(*context(), ConversationType::Private, "peer",
                                                "uid-text", MessageDirection::Send));
  EXPECT_EQ(cancel(stored_text.message_id), EngineError::InvalidArgumentNotMediaMessage);
  auto image = test::file_message(*context(), dir.path());
  image.message_uid = "uid-file";
  image.sent_status = SentStatus::SENT;
  const auto stored_image = test::store(*context(), std::move(image));
  EXPECT_EQ(cancel(stored_image.message_id), EngineError::UploadTaskNotExist);

  shut_down();
  const auto calls = records("P-cancel_send_media_message-T");
  const auto results = records("P-cancel_send_media_message-R");
  ASSERT_EQ(calls.size(), 5u);
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(calls[0].content, R"({"message_id":0})");
  EXPECT_EQ(results[0].content, R"({"result":"InvalidArgumentMessageId"})");
  EXPECT_EQ(results[0].trace_id, calls[0].trace_id);
  EXPECT_EQ(results[3].content, R"({"result":"InvalidArgumentNotMediaMessage"})");
  EXPECT_EQ(results[4].content, R"({"result":"UploadTaskNotExist"})");
}

TEST_F(TypingRegistryApi, CancelDuringTheUploadEndsTheSendCanceled) {
  // The host's upload never answers: the send stays in its upload.
  auto uploading = std::make_shared<test::CallRecorder<std::int64_t>>();
  auto held = std::make_shared<std::vector<MediaHandlerResult>>();
  auto handler = std::make_shared<const MediaUploadHandler::element_type>(
      [uploading, held](MessageBox message, MediaHandlerProgress, MediaHandlerResult result) {
        held->push_back(std::move(result));
        uploading->callback()(message.message_id);
      });
  auto events = std::make_shared<SendEvents>();
  engine().send_message(test::file_message(*context(), dir.path()), std::nullopt, events->result(),
                        events->saved(), events->progress(), handler);
  const auto in_upload = uploading->first();
  ASSERT_TRUE(in_upload.has_value());
  const std::int64_t id = in_upload->value;

  ThreadRole role = ThreadRole::None;
  EXPECT_EQ(cancel(id, &role), EngineError::Success);
  EXPECT_EQ(role, ThreadRole::JobThread);
  ASSERT_TRUE(events->wait_result());
  const auto result = events->of("result").at(0);
  EXPECT_EQ(result.code, EngineError::RequestCanceled);
  EXPECT_EQ(result.message.sent_status, SentStatus::CANCELED);
  EXPECT_EQ(test::stored_by_id(*context(), id)->sent_status, SentStatus::CANCELED);
  // The second finds nothing to cancel.
  EXPECT_EQ(cancel(id), EngineError::UploadTaskNotExist);
}

// The engine's own upload, held at its first step: the store credentials
// the server never gives.
TEST_F(TypingRegistryApi, CancelDuringTheEnginesOwnUpload) {
  // An object store the engine would upload to, once it has the store's
  // credentials.
  test::NaviAnswer answer = test::NaviAnswer{}.server(vmsp_port, 2, 1);
  answer.oss_config = R"([{"s3":"127.0.0.1:9","p":"1"}])";
  navi.answer_all(test::NaviReply::ok(answer));
  rebuild({});
  vmsp.on_query("qnTkn", Answer{.silent = true});
  start();
  auto events = std::make_shared<SendEvents>();
  engine().send_message(test::file_message(*context(), dir.path()), std::nullopt, events->result(),
                        events->saved(), events->progress());
  ASSERT_TRUE(testing::wait_until([&] {
    for (const auto& f : vmsp.frames()) {
      if (f.type == frame_type::kQuery && f.topic == "qnTkn") return true;
    }
    return false;
  }));
  ASSERT_TRUE(testing::wait_until([&] { return !events->of("saved").empty(); }));
  const std::int64_t id = events->of("saved").at(0).message.message_id;

  EXPECT_EQ(cancel(id), EngineError::Success);
  ASSERT_TRUE(events->wait_result());
  const auto result = events->of("result").at(0);
  EXPECT_EQ(result.code, EngineError::RequestCanceled);
  EXPECT_EQ(result.message.sent_status, SentStatus::CANCELED);
  EXPECT_EQ(cancel(id), EngineError::UploadTaskNotExist);
}

TEST_F(TypingRegistryApi, HostContentKindsReplaceAndAreLookedUp) {
  // A built-in name registered by the host: its contents keep their JSON
  // and it is no longer built in.
  engine().register_message_type(MessageType{"VL:TxtMsg", MessageFlag::Count, false, false, false});
  const auto text = content("VL:TxtMsg", R"({"content":"x","extra":1})");
  EXPECT_EQ(text.content().encode().value(), R"({"content":"x","extra":1})");
  EXPECT_FALSE(context()->message_context.is_inner_message("VL:TxtMsg"));

  // Media first, then not: the second registration wins. A media kind's
  // JSON needs no media fields.
  engine().register_message_type(MessageType{"App:Kind", MessageFlag::Save, true, false, false});
  EXPECT_TRUE(content("App:Kind", R"({"any":true})").msg_type().is_media_msg);
  engine().register_message_type(MessageType{"App:Kind", MessageFlag::Status, false, false, false});
  EXPECT_FALSE(content("App:Kind", R"({"any":true})").msg_type().is_media_msg);

  // An empty name is a name like any other.
  engine().register_message_type(MessageType{"", MessageFlag::None, false, false, false});
  EXPECT_EQ(content("", "{}").msg_type().object_name, "");

  EXPECT_FALSE(engine().get_support_message_content("App:Never", "{}").value().has_value());

  shut_down();
  EXPECT_EQ(contents("P-register_custom_message_type-O"),
            (std::vector<std::string>{R"({"object_name":"VL:TxtMsg","flag":"Count"})",
                                      R"({"object_name":"App:Kind","flag":"Save"})",
                                      R"({"object_name":"App:Kind","flag":"Status"})",
                                      R"({"object_name":"","flag":"None"})"}));
}

// A look-up would wait for the thread that makes it: refused at once on the
// job thread and on the runtime's workers, where listeners run.
TEST_F(TypingRegistryApi, LookUpsFromTheEnginesThreadsAreRefused) {
  std::optional<LookupResult> on_job_thread;
  ASSERT_TRUE(engine().set_typing_status_interval(2000, [&](EngineError) {
    on_job_thread.emplace(engine().get_support_message_content("VL:TxtMsg", "{}"));
  }));
  ASSERT_TRUE(on_job_thread.has_value());
  ASSERT_FALSE(on_job_thread->has_value());
  EXPECT_EQ(on_job_thread->error(), EngineError::NotSupportedYet);

  const LookupResult on_worker =
      run([](EngineSync* handle) -> boost::asio::awaitable<LookupResult> {
        co_return handle->get_support_message_content("VL:TxtMsg", "{}");
      }(&engine()));
  ASSERT_FALSE(on_worker.has_value());
  EXPECT_EQ(on_worker.error(), EngineError::NotSupportedYet);
}

}  // namespace
}  // namespace vlim
