// The engine handle's typing statuses and interval, the cancel of a media
// upload, and host content kinds with the content look-up, over an engine
// connected to the VMSP test server with a real encrypted user database.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/src/engine_async/engine_async.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/message_context.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/module/message/send_message.h"
#include "engine/src/platform/async_mutex.h"
#include "engine/src/platform/thread_role.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/inner_message_content_register.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/message/message_content.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transport_fixture.h"

namespace vlim {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Answer;
namespace frame_type = test::frame_type;

constexpr auto kWait = 30s;

// The outcomes one callback got, with the role of the thread each ran on.
class Outcomes {
 public:
  UniqueFunction<void(EngineError)> callback() {
    return [this](EngineError code) {
      std::lock_guard lock(mutex_);
      got_.push_back({code, current_thread_role()});
      changed_.notify_all();
    };
  }
  std::optional<EngineError> wait() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kWait, [&] { return !got_.empty(); })) return std::nullopt;
    return got_.front().code;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return got_.size();
  }
  ThreadRole role() {
    std::lock_guard lock(mutex_);
    return got_.empty() ? ThreadRole::None : got_.front().role;
  }

 private:
  struct Got {
    EngineError code;
    ThreadRole role;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Got> got_;
};

class MessageApi : public ::testing::Test {
 protected:
  MessageApi()
      : fx(test::test_timeouts(), {}, 4, true,
           InnerMessageContentRegister::support_message_type()) {}

  void SetUp() override {
    fx.server.on_publish("ppMsgP", Answer{});
    fx.server.on_publish("ppMsgS", Answer{});
    ASSERT_TRUE(fx.connect_user());
    handle.emplace(EngineSync::new_(EngineAsync(fx.engine)));
  }
  void TearDown() override {
    handle.reset();
    EXPECT_TRUE(fx.server.no_errors());
  }

  std::size_t typing_publishes() {
    std::size_t n = 0;
    for (const auto& f : fx.server.frames()) {
      n += f.type == frame_type::kPublish && f.topic == "ppMsgS" ? 1 : 0;
    }
    return n;
  }
  // Waits until the server has `count` typing statuses (false at the
  // deadline).
  bool wait_typing_publishes(std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (typing_publishes() < count) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  std::optional<EngineError> typing(ConversationType type = ConversationType::Private,
                                    std::string channel = "") {
    Outcomes out;
    handle->send_typing_status(type, "peer", std::move(channel), "VL:TxtMsg", out.callback());
    return out.wait();
  }
  std::optional<EngineError> cancel(std::int64_t id, ThreadRole* role = nullptr) {
    Outcomes out;
    handle->cancel_send_media_message(id, out.callback());
    auto code = out.wait();
    if (role != nullptr) *role = out.role();
    return code;
  }
  std::int64_t store(MessageBox m) { return fx.store_message(std::move(m)); }
  MessageContent content(std::string_view name, std::string_view json) {
    return handle->get_support_message_content(std::string(name), std::string(json))
        .value()
        .value()
        .value();
  }

  test::TransportFixture fx;
  std::optional<EngineSync> handle;
  test::TempDir files;
};

TEST_F(MessageApi, TypingStatusWindows) {
  ASSERT_TRUE(handle->set_typing_status_interval(1000, [](EngineError) {}));
  EXPECT_EQ(typing(), EngineError::Success);
  EXPECT_EQ(typing(), EngineError::RequestOverFrequency);
  // Another channel of the same target is a window of its own.
  EXPECT_EQ(typing(ConversationType::Private, "ch"), EngineError::Success);
  EXPECT_EQ(typing(ConversationType::Group), EngineError::InvalidArgumentConversationType);
  // One interval after the first send ended, the window is free again.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(typing(), EngineError::Success);
  // A text to the conversation ends the window at once.
  std::promise<EngineError> sent;
  SendCallbacks callbacks;
  callbacks.result = [&sent](EngineError code, MessageBox) { sent.set_value(code); };
  fx.runtime.run(message::send_message(fx.engine, test::text_message("peer", "hi"), std::nullopt,
                                       std::move(callbacks)));
  EXPECT_EQ(sent.get_future().get(), EngineError::Success);
  EXPECT_EQ(typing(), EngineError::Success);
  // The refused ones sent nothing.
  ASSERT_TRUE(wait_typing_publishes(4));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(typing_publishes(), 4u);
  EXPECT_TRUE(fx.logs->wait_for("P-send_typing_status-T", "VL:TxtMsg"));
  EXPECT_TRUE(fx.logs->wait_for("P-send_typing_status-R", "RequestOverFrequency"));
}

TEST_F(MessageApi, ATypingStatusHoldsUpNoJob) {
  // Its send waits for the send lock of ordinary messages, which the test
  // holds; a blocking call queued behind it still returns meanwhile.
  std::optional<AsyncMutexGuard<>> lock;
  fx.runtime.run([](std::shared_ptr<EngineContext> e,
                    std::optional<AsyncMutexGuard<>>* lock) -> asio::awaitable<void> {
    lock->emplace(co_await e->message_context.acquire_send_normal_message_lock());
  }(fx.engine, &lock));
  Outcomes typing_status;
  handle->send_typing_status(ConversationType::Private, "peer", "", "VL:TxtMsg",
                             typing_status.callback());
  EXPECT_TRUE(handle->get_support_message_content("VL:TxtMsg", R"({"content":"x"})").has_value());
  EXPECT_EQ(typing_status.count(), 0u);
  lock.reset();
  EXPECT_EQ(typing_status.wait(), EngineError::Success);
  EXPECT_EQ(typing_status.role(), ThreadRole::CallbackPool);
  EXPECT_TRUE(wait_typing_publishes(1));
}

TEST_F(MessageApi, TypingIntervalBounds) {
  struct Case {
    std::uint32_t ms;
    EngineError code;
  };
  for (const auto& c : {Case{999, EngineError::InvalidArgumentLimit},
                        Case{60001, EngineError::InvalidArgumentLimit},
                        Case{1000, EngineError::Success}, Case{60000, EngineError::Success}}) {
    SCOPED_TRACE(c.ms);
    Outcomes out;
    ASSERT_TRUE(handle->set_typing_status_interval(c.ms, out.callback()));
    // Called on the job thread before the call returned.
    ASSERT_EQ(out.count(), 1u);
    EXPECT_EQ(out.wait(), c.code);
    EXPECT_EQ(out.role(), ThreadRole::JobThread);
  }
  EXPECT_TRUE(fx.logs->wait_for("P-set_typing_status_interval-T", "60001"));
}

TEST_F(MessageApi, CancelOfAMediaUpload) {
  EXPECT_EQ(cancel(0), EngineError::InvalidArgumentMessageId);
  EXPECT_EQ(cancel(-1), EngineError::InvalidArgumentMessageId);
  EXPECT_TRUE(fx.logs->wait_for("P-cancel_send_media_message-R", "InvalidArgumentMessageId"));
  EXPECT_EQ(cancel(store(test::text_message("peer", "text"))),
            EngineError::InvalidArgumentNotMediaMessage);
  const auto path = files.path() / "a.pdf";
  std::ofstream(path) << "%PDF";
  auto file = [&] {
    return MessageBox::new_(
        ConversationType::Private, "peer", "",
        content("VL:FileMsg", R"({"name":"a.pdf","localPath":")" + path.string() + R"("})"));
  };
  EXPECT_EQ(cancel(store(file())), EngineError::UploadTaskNotExist);

  // A send whose host upload never answers, cancelled during its upload.
  std::promise<MessageBox> saved;
  std::promise<std::pair<EngineError, MessageBox>> ended;
  std::promise<void> uploading;
  SendCallbacks callbacks;
  callbacks.saved = [&saved](MessageBox m) { saved.set_value(std::move(m)); };
  callbacks.result = [&ended](EngineError code, MessageBox m) {
    ended.set_value({code, std::move(m)});
  };
  auto held = std::make_shared<std::vector<MediaHandlerResult>>();
  callbacks.upload_handler = std::make_shared<const MediaUploadHandler::element_type>(
      [held, &uploading](MessageBox, MediaHandlerProgress, MediaHandlerResult result) {
        held->push_back(std::move(result));
        uploading.set_value();
      });
  fx.runtime.run(message::send_message(fx.engine, file(), std::nullopt, std::move(callbacks)));
  const std::int64_t id = saved.get_future().get().message_id;
  ASSERT_EQ(uploading.get_future().wait_for(kWait), std::future_status::ready);
  ThreadRole role = ThreadRole::None;
  EXPECT_EQ(cancel(id, &role), EngineError::Success);
  EXPECT_EQ(role, ThreadRole::JobThread);
  auto [code, message] = ended.get_future().get();
  EXPECT_EQ(code, EngineError::RequestCanceled);
  EXPECT_EQ(message.sent_status, SentStatus::CANCELED);
  EXPECT_EQ(cancel(id), EngineError::UploadTaskNotExist);
}

TEST_F(MessageApi, HostContentKinds) {
  // A built-in name registered by the host: its contents keep their JSON.
  handle->register_message_type(MessageType{"VL:TxtMsg", MessageFlag::Count, false, false, false});
  const auto text = content("VL:TxtMsg", R"({"content":"x","extra":1})");
  EXPECT_EQ(text.content().encode().value(), R"({"content":"x","extra":1})");
  EXPECT_FALSE(fx.engine->message_context.is_inner_message("VL:TxtMsg"));
  EXPECT_TRUE(fx.logs->wait_for("P-register_custom_message_type-O", "Count"));

  // Media first, then not: the second registration wins.
  handle->register_message_type(MessageType{"App:Kind", MessageFlag::Save, true, false, false});
  EXPECT_TRUE(content("App:Kind", R"({"any":true})").msg_type().is_media_msg);
  handle->register_message_type(MessageType{"App:Kind", MessageFlag::Save, false, false, false});
  EXPECT_FALSE(content("App:Kind", R"({"any":true})").msg_type().is_media_msg);

  EXPECT_FALSE(handle->get_support_message_content("App:Never", "{}").value().has_value());

  // From the job thread a look-up would wait for itself: refused at once.
  std::optional<Result<std::optional<Result<MessageContent>>>> inside;
  ASSERT_TRUE(handle->set_typing_status_interval(2000, [&](EngineError) {
    inside.emplace(handle->get_support_message_content("VL:TxtMsg", "{}"));
  }));
  ASSERT_TRUE(inside.has_value());
  ASSERT_FALSE(inside->has_value());
  EXPECT_EQ(inside->error(), EngineError::NotSupportedYet);
}

}  // namespace
}  // namespace vlim
