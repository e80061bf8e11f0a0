// The host's send through the engine handle: which callback hears what, in
// which order and on which thread, and the records of one call, over a real
// engine connected to the link test server.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/platform/thread_role.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/message_box.h"
#include "tests/message_api/message_api_support.h"
#include "tests/support/engine_fixture.h"

namespace vlim {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::SendEvents;

class SendApi : public test::EngineFixture {
 protected:
  void SetUp() override {
    vmsp.on_publish("ppMsgP", Answer{.msg_uid = "server-uid-1"});
    vmsp.on_publish("ppMsgS", Answer{});
    connect_user();
  }

  std::shared_ptr<SendEvents> send(MessageBox message, bool media = false,
                                   MediaUploadHandler handler = nullptr) {
    auto events = std::make_shared<SendEvents>();
    engine().send_message(std::move(message), std::nullopt, events->result(), events->saved(),
                          media ? events->progress() : MediaUploadProgress(), std::move(handler));
    return events;
  }

  // The send was stored, then ended with 30001, its message failed.
  static void expect_saved_then_closed(SendEvents& events) {
    ASSERT_TRUE(events.wait_result());
    const auto got = events.all();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].what, "saved");
    EXPECT_EQ(got[1].code, EngineError::ConnectionClosed);
    EXPECT_EQ(got[1].message.sent_status, SentStatus::FAILED);
  }
};

TEST_F(SendApi, UnregisteredNameIsRefusedInTheJobWithItsRecords) {
  auto message = test::text(*context(), "hello");
  message.object_name = "XX:NotRegistered";
  auto events = send(std::move(message));
  ASSERT_TRUE(events->wait_result());
  const auto got = events->all();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, EngineError::MessageNotRegistered);
  EXPECT_EQ(got[0].message.object_name, "XX:NotRegistered");
  EXPECT_EQ(got[0].message.message_cuid, 0);  // not completed
  EXPECT_EQ(got[0].role, ThreadRole::CallbackPool);
  shut_down();
  EXPECT_EQ(contents("P-send_message-T"),
            std::vector<std::string>{R"({"object_name":"XX:NotRegistered"})"});
  EXPECT_EQ(contents("P-send_message-R"),
            std::vector<std::string>{R"({"result":"error: \"MessageNotRegistered\""})"});
  EXPECT_TRUE(contents("P-send_message_saved-S").empty());
}

TEST_F(SendApi, StoredTextIsSavedThenAcknowledgedUnderOneTraceId) {
  auto events = send(test::text(*context(), "hello"));
  ASSERT_TRUE(events->wait_result());
  const auto got = events->all();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].what, "saved");
  EXPECT_EQ(got[0].role, ThreadRole::CallbackPool);
  EXPECT_GT(got[0].message.message_id, 0);
  EXPECT_EQ(got[0].message.sent_status, SentStatus::SENDING);
  EXPECT_EQ(got[1].what, "result");
  EXPECT_EQ(got[1].code, EngineError::Success);
  EXPECT_EQ(got[1].role, ThreadRole::CallbackPool);
  EXPECT_EQ(got[1].message.sent_status, SentStatus::SENT);
  EXPECT_EQ(got[1].message.message_uid, "server-uid-1");
  const std::int64_t id = got[0].message.message_id;
  shut_down();

  const auto call = records("P-send_message-T");
  const auto saved = records("P-send_message_saved-S");
  const auto result = records("P-send_message-R");
  ASSERT_EQ(call.size(), 1u);
  ASSERT_EQ(saved.size(), 1u);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(call[0].content, R"({"object_name":"VL:TxtMsg"})");
  EXPECT_EQ(saved[0].content, R"({"message_id":)" + std::to_string(id) + "}");
  EXPECT_EQ(result[0].content, R"({"result":"message_id: )" + std::to_string(id) + R"("})");
  EXPECT_NE(call[0].trace_id, 0);
  EXPECT_EQ(saved[0].trace_id, call[0].trace_id);
  EXPECT_EQ(result[0].trace_id, call[0].trace_id);
  // The job's own steps, before the send task takes over.
  const auto steps = contents("P-sending_message-S");
  ASSERT_GE(steps.size(), 3u);
  EXPECT_NE(steps[0].find("will send message : "), std::string::npos);
  EXPECT_NE(steps[1].find("check_send_message_params success"), std::string::npos);
  EXPECT_NE(steps[2].find("params_pre_completion done"), std::string::npos);
}

TEST_F(SendApi, StatusContentIsNotSavedAndReportsOnlyItsResult) {
  auto events = send(test::typing_status(*context()));
  ASSERT_TRUE(events->wait_result());
  const auto got = events->all();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].what, "result");
  EXPECT_EQ(got[0].code, EngineError::Success);
  EXPECT_EQ(got[0].message.message_id, 0);
}

// A stored SENDING message that fails the checks fails its own row; one
// named under another conversation leaves the row it names as it is, and
// its result names no row.
TEST_F(SendApi, CheckFailureOfAStoredSendingMessageMarksOnlyItsOwnRowFailed) {
  auto first = send(test::text(*context(), "first"));
  ASSERT_TRUE(first->wait_result());
  const MessageBox saved = first->all().at(0).message;  // as saved: SENDING, with its id
  ASSERT_EQ(saved.sent_status, SentStatus::SENDING);
  const std::int64_t id = saved.message_id;

  MessageBox elsewhere = saved;
  elsewhere.target_id.clear();
  auto events = send(elsewhere);
  ASSERT_TRUE(events->wait_result());
  auto got = events->all();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, EngineError::InvalidArgumentTargetId);
  EXPECT_EQ(got[0].message.sent_status, SentStatus::FAILED);
  EXPECT_EQ(got[0].message.message_id, 0);
  auto row = test::stored_by_id(*context(), id);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->sent_status, SentStatus::SENT);

  MessageBox own = saved;
  own.ext_content = {{"k", "v"}};  // not expandable
  events = send(own);
  ASSERT_TRUE(events->wait_result());
  got = events->all();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, EngineError::MessageCantExpand);
  EXPECT_EQ(got[0].message.sent_status, SentStatus::FAILED);
  EXPECT_EQ(got[0].message.message_id, id);
  row = test::stored_by_id(*context(), id);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->sent_status, SentStatus::FAILED);
  shut_down();
  EXPECT_EQ(contents("P-send_message-R").back(), R"({"result":"error: \"MessageCantExpand\""})");
}

TEST_F(SendApi, SendWithoutALinkIsSavedThenClosed) {
  // The engine reconnects after the loss; the teardown may cut that
  // reconnect's TLS handshake, which the server records.
  vmsp_faulty();
  test::lose_link(vmsp, engine());
  auto events = send(test::text(*context(), "offline"));
  expect_saved_then_closed(*events);
}

TEST_F(SendApi, HostUploadGetsTheStoredMessageAndItsProgressIsCapped) {
  std::atomic<ThreadRole> handler_role{ThreadRole::None};
  std::atomic<std::int64_t> handed_id{0};
  auto handler = std::make_shared<const MediaUploadHandler::element_type>(
      [&](MessageBox message, MediaHandlerProgress progress, MediaHandlerResult done) {
        handler_role = current_thread_role();
        handed_id = message.message_id;
        // The host reports and answers from a thread of its own.
        std::thread([progress = std::move(progress), done = std::move(done)]() mutable {
          progress(40);
          progress(150);
          done(std::string("https://files.example.com/report.pdf"));
        }).detach();
      });
  auto events = send(test::file_message(*context(), dir.path()), true, handler);
  ASSERT_TRUE(events->wait_result());
  ASSERT_EQ(events->all().size(), 4u);
  // The handler, and so its progress, comes once the saved message was
  // delivered.
  EXPECT_EQ(events->all().at(0).what, "saved");
  const auto saved = events->of("saved");
  const auto progress = events->of("progress");
  ASSERT_EQ(saved.size(), 1u);
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].percent, 40);
  EXPECT_EQ(progress[1].percent, 100);
  for (const auto& p : progress) EXPECT_NE(p.role, ThreadRole::CallbackPool);
  EXPECT_EQ(events->of("result").at(0).code, EngineError::Success);
  EXPECT_EQ(handler_role.load(), ThreadRole::RuntimeWorker);
  EXPECT_EQ(handed_id.load(), saved[0].message.message_id);
  shut_down();
  std::vector<std::string> steps;
  for (const auto& r : records()) {
    if (r.tag == "P-send_message_saved-S" || r.tag == "P-send_message_progress-S") {
      steps.push_back(r.tag);
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"P-send_message_saved-S", "P-send_message_progress-S",
                                             "P-send_message_progress-S"}));
  const std::string id = std::to_string(saved[0].message.message_id);
  EXPECT_EQ(contents("P-send_message_custom_upload_callback-S"),
            std::vector<std::string>{R"({"message_id":)" + id + "}"});
  EXPECT_EQ(contents("P-send_message_progress-S"),
            (std::vector<std::string>{R"({"message_id":)" + id + R"(,"progress":40})",
                                      R"({"message_id":)" + id + R"(,"progress":100})"}));
}

// A host whose stored-copy callback does not return holds its own media
// send's upload; the logout of its user cuts that wait short: the host's
// handler is never called, and the next login's media send goes through.
// The first send's result comes once the callback has returned, after it.
TEST_F(SendApi, ALogoutEndsAMediaSendWhoseStoredCopyIsStillWithTheHost) {
  struct Held {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    std::atomic<int> handled{0};
    void release() {
      std::lock_guard lock(mutex);
      released = true;
      changed.notify_all();
    }
  };
  auto held = std::make_shared<Held>();
  // Released on every way out, before the engine ends.
  struct Release {
    std::shared_ptr<Held> held;
    ~Release() { held->release(); }
  } release{held};
  auto events = std::make_shared<SendEvents>();
  UniqueFunction<void(MessageBox)> blocking_saved =
      [held, saved = events->saved()](MessageBox m) mutable {
        std::unique_lock lock(held->mutex);
        held->entered = true;
        held->changed.notify_all();
        held->changed.wait(lock, [&] { return held->released; });
        saved(std::move(m));
      };
  auto handler = std::make_shared<const MediaUploadHandler::element_type>(
      [held](MessageBox, MediaHandlerProgress, MediaHandlerResult done) {
        ++held->handled;
        done(std::string("https://files.example.com/report.pdf"));
      });
  engine().send_message(test::file_message(*context(), dir.path()), std::nullopt, events->result(),
                        std::move(blocking_saved), events->progress(), handler);
  {
    std::unique_lock lock(held->mutex);
    ASSERT_TRUE(held->changed.wait_for(lock, 30s, [&] { return held->entered; }));
  }
  EXPECT_EQ(disconnect(), EngineError::Success);
  connect_user();
  auto next = send(test::file_message(*context(), dir.path()), true, handler);
  const bool next_done = next->wait_result(30s);
  held->release();
  ASSERT_TRUE(next_done);
  EXPECT_EQ(next->of("result").at(0).code, EngineError::Success);
  EXPECT_EQ(held->handled.load(), 1);

  expect_saved_then_closed(*events);
  EXPECT_EQ(held->handled.load(), 1);
}

TEST_F(SendApi, PlainFormLogsProgressWithoutAHostFunction) {
  auto handler = std::make_shared<const MediaUploadHandler::element_type>(
      [](MessageBox, MediaHandlerProgress progress, MediaHandlerResult done) {
        progress(60);
        done(std::string("https://files.example.com/report.pdf"));
      });
  auto events = send(test::file_message(*context(), dir.path()), false, handler);
  ASSERT_TRUE(events->wait_result());
  EXPECT_TRUE(events->of("progress").empty());
  EXPECT_EQ(events->of("result").at(0).code, EngineError::Success);
  shut_down();
  EXPECT_EQ(contents("P-send_message_progress-S").size(), 1u);
}

TEST_F(SendApi, TeardownWhileTheAnswerIsAwaitedReportsDroppedOnce) {
  vmsp.on_publish("ppMsgP", Answer{.silent = true});
  auto events = send(test::text(*context(), "never answered"));
  ASSERT_TRUE(vmsp.expect(test::frame_type::kPublish, 30s).has_value());
  shut_down();
  // Reported before the teardown returned, on the pool, once.
  const auto results = events->of("result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].code, EngineError::EngineDropped);
  EXPECT_EQ(results[0].role, ThreadRole::CallbackPool);
  // Stored SENDING and left so by the teardown: its result says what its
  // row holds, which the next open marks failed.
  EXPECT_GE(results[0].message.message_id, 1);
  EXPECT_EQ(results[0].message.sent_status, SentStatus::SENDING);
  const auto all = events->all();
  EXPECT_EQ(all.back().what, "result");  // nothing after it
}

}  // namespace
}  // namespace vlim
