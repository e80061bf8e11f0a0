// The host's own upload function: the task hands it the message and waits
// for the result function; progress from the host's threads reaches the
// send's progress callback one value at a time, in report order.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <thread>

#include "engine/src/vmsp/message/content/file_message.h"
#include "tests/media_send/upload_fixture.h"
#include "tests/support/dev_log_recorder.h"

namespace vlim::test {
namespace {

using namespace std::chrono_literals;

struct HostCall {
  MessageBox message;
  MediaHandlerProgress progress;
  MediaHandlerResult result;
};

// A handler that keeps what it was given for the test to use, and runs
// `answer` inside the call.
class Host {
 public:
  using Answer = std::function<void(HostCall&)>;
  explicit Host(Answer answer = {}) : state_(std::make_shared<State>()) {
    state_->answer = std::move(answer);
  }

  MediaUploadHandler handler() const {
    return std::make_shared<
        const std::function<void(MessageBox, MediaHandlerProgress, MediaHandlerResult)>>(
        [state = state_](MessageBox message, MediaHandlerProgress progress,
                         MediaHandlerResult result) {
          HostCall call{std::move(message), std::move(progress), std::move(result)};
          if (state->answer) state->answer(call);
          {
            std::lock_guard lock(state->mu);
            state->calls.push_back(std::move(call));
          }
          state->called.notify_all();
        });
  }

  // The call the handler got, once it came (the test owns it from now on).
  HostCall take() {
    std::unique_lock lock(state_->mu);
    EXPECT_TRUE(state_->called.wait_for(lock, kWait, [&] { return !state_->calls.empty(); }));
    if (state_->calls.empty()) return {};
    HostCall call = std::move(state_->calls.front());
    state_->calls.clear();
    return call;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable called;
    Answer answer;
    std::vector<HostCall> calls;
  };
  std::shared_ptr<State> state_;
};

class CustomUpload : public ::testing::Test {
 protected:
  std::future<CustomRaced> start(const Host& host, ProgressSeen& seen) {
    return start_custom_upload(rt, host.handler(), file_message("/files/a.bin"), seen.callback(),
                               std::move(cancelled));
  }
  static CustomRaced outcome(std::future<CustomRaced>& done) {
    EXPECT_EQ(done.wait_for(kWait), std::future_status::ready);
    return done.get();
  }

  DevLogRecorder& log = DevLogRecorder::install();
  Runtime rt{3};
  OneShotSender<std::monostate> cancel;
  OneShotReceiver<std::monostate> cancelled;
  void SetUp() override { std::tie(cancel, cancelled) = make_one_shot<std::monostate>(); }
};

TEST_F(CustomUpload, AResultGivenInsideTheCallEndsTheTask) {
  Host host([](HostCall& call) {
    EXPECT_EQ(call.message.message_id, 41);
    call.result(std::string("https://host.example/a.bin"));
  });
  ProgressSeen seen;
  auto done = start(host, seen);
  EXPECT_EQ(outcome(done), CustomRaced(Result<std::string>("https://host.example/a.bin")));
  EXPECT_TRUE(log.take().empty());
}

TEST_F(CustomUpload, WhatTheHostReportsFromItsOwnThread) {
  const struct {
    std::optional<Result<std::string>> reported;  // none: the result function is dropped
    Result<std::string> expected;
    const char* record;  // the error record written, if any
  } cases[] = {
      {Result<std::string>(""), std::unexpected(EngineError::UploadMediaFailed),
       "Error: UploadMediaFailed, "},
      {Result<std::string>(std::unexpected(EngineError::RequestCanceled)),
       std::unexpected(EngineError::RequestCanceled), nullptr},
      {Result<std::string>(std::unexpected(EngineError::RequestPaused)),
       std::unexpected(EngineError::RequestPaused), nullptr},
      {Result<std::string>(std::unexpected(EngineError::MediaMessageHandlerError)),
       std::unexpected(EngineError::MediaMessageHandlerError), nullptr},
      {std::nullopt, std::unexpected(EngineError::MediaMessageHandlerError),
       "Error: MediaMessageHandlerError, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected ? *c.expected : std::string(c.expected.error().name()));
    std::tie(cancel, cancelled) = make_one_shot<std::monostate>();
    Host host;
    ProgressSeen seen;
    auto done = start(host, seen);
    HostCall call = host.take();
    std::thread answer([&call, &c] {
      if (c.reported) {
        call.result(*c.reported);
      } else {
        call.result = {};
      }
    });
    answer.join();
    EXPECT_EQ(outcome(done), CustomRaced(c.expected));
    const auto records = log.take();
    if (c.record != nullptr) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_TRUE(records[0].text.starts_with(c.record)) << records[0].text;
    } else {
      EXPECT_TRUE(records.empty());
    }
  }
}

// Two host threads report at once: the callback never runs twice at once,
// each thread's values arrive in the order it reported them, and values
// above 100 arrive as 100.
TEST_F(CustomUpload, ProgressFromHostThreadsArrivesOneAtATimeInOrder) {
  Host host;
  ProgressSeen seen;
  auto done = start(host, seen);
  HostCall call = host.take();
  call.progress(0);
  call.progress(50);
  std::thread later([&call] {
    call.progress(100);
    call.progress(150);
  });
  later.join();
  ASSERT_TRUE(seen.wait_count(4));
  EXPECT_EQ(seen.values(), (std::vector<int>{0, 50, 100, 100}));

  std::thread evens([&call] {
    for (int v = 0; v < 100; v += 2) call.progress(static_cast<std::uint8_t>(v));
  });
  std::thread odds([&call] {
    for (int v = 1; v < 100; v += 2) call.progress(static_cast<std::uint8_t>(v));
  });
  evens.join();
  odds.join();
  ASSERT_TRUE(seen.wait_count(104));
  const auto values = seen.values();
  int last_even = -1;
  int last_odd = -1;
  for (std::size_t i = 4; i < values.size(); ++i) {
    int& last = values[i] % 2 == 0 ? last_even : last_odd;
    EXPECT_GT(values[i], last);
    last = values[i];
  }
  EXPECT_FALSE(seen.overlapped());
  EXPECT_EQ(seen.names().front(), "");
  call.result(std::string("https://host.example/a.bin"));
  EXPECT_EQ(outcome(done), CustomRaced(Result<std::string>("https://host.example/a.bin")));
}

// A cancel ends the race at once; the host's progress still passes, its
// late result is dropped.
TEST_F(CustomUpload, ACancelBeforeTheHostAnswers) {
  Host host;
  ProgressSeen seen;
  auto done = start(host, seen);
  HostCall call = host.take();
  ASSERT_TRUE(cancel.send(std::monostate{}));
  EXPECT_FALSE(outcome(done).has_value());
  call.progress(30);
  ASSERT_TRUE(seen.wait_count(1));
  EXPECT_EQ(seen.values(), std::vector<int>{30});
  call.result(std::string("https://host.example/late"));
  for (const auto& r : log.take()) ADD_FAILURE() << r.text;
}

// The engine's runtime ends while the host still holds the two functions
// (an engine destroyed during the host's upload): the host's later progress,
// its result and the release of the functions, from its own thread, touch
// nothing of the runtime and reach nobody.
TEST_F(CustomUpload, TheHostOutlivesTheRuntime) {
  auto runtime = std::make_unique<Runtime>(2);
  Host host;
  ProgressSeen seen;
  auto done = start_custom_upload(*runtime, host.handler(), file_message("/files/a.bin"),
                                  seen.callback(), std::move(cancelled));
  HostCall call = host.take();
  call.progress(10);
  ASSERT_TRUE(seen.wait_count(1));
  runtime.reset();

  std::thread later([&call] {
    call.progress(20);
    call.result(std::string("https://host.example/late"));
    call.progress(30);
    call = {};
  });
  later.join();
  EXPECT_EQ(seen.values(), std::vector<int>{10});
  EXPECT_EQ(done.wait_for(Millis{0}), std::future_status::ready);
  EXPECT_THROW(done.get(), std::future_error) << "the task ended with the runtime";
  for (const auto& r : log.take()) ADD_FAILURE() << r.text;
}

}  // namespace
}  // namespace vlim::test
