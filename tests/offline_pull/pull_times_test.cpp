// The pull times only move forward: a page, send acknowledgements and a
// realtime message that move them at the same time never lower one, in
// whatever order their reads and writes of user.kv meet.
#include <gtest/gtest.h>

#include <future>

#include "engine/src/cmp/publish_handler.h"
#include "tests/offline_pull/pull_support.h"
#include "tests/request/message_request_util.h"

namespace vlim::test {
namespace {

constexpr std::int64_t kT = kBeforeConnect;

// Holds the user store's lock from a callback that runs under it: every read
// and write of user.kv waits, in arrival order, until release().
class UserStoreHold {
 public:
  explicit UserStoreHold(PullFixture& f) {
    auto held = std::make_shared<std::promise<void>>();
    auto held_future = held->get_future();
    auto registered = std::make_shared<Result<bool>>(false);
    f.fx.runtime.run([](std::shared_ptr<EngineContext> e, std::shared_ptr<std::promise<void>> h,
                        std::shared_future<void> r,
                        std::shared_ptr<Result<bool>> out) -> asio::awaitable<void> {
      *out = co_await e->user_store().register_conv_status_sync_cb(
          [h, r](std::int64_t) {
            h->set_value();
            r.wait();
          },
          0);
    }(f.fx.engine, held, released_, registered));
    EXPECT_EQ(*registered, Result<bool>(true));
    f.fx.runtime.spawn([](std::shared_ptr<EngineContext> e) -> asio::awaitable<void> {
      (void)co_await e->user_store().set_conversation_status_sync_time(1);
    }(f.fx.engine));
    EXPECT_EQ(held_future.wait_for(kWait), std::future_status::ready);
  }
  ~UserStoreHold() { release(); }
  UserStoreHold(const UserStoreHold&) = delete;
  UserStoreHold& operator=(const UserStoreHold&) = delete;

  void release() {
    if (!done_) release_.set_value();
    done_ = true;
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  bool done_ = false;
};

std::size_t count_logs(TransportFixture& fx, std::string_view tag, std::string_view text) {
  std::size_t n = 0;
  for (const auto& r : fx.logs->all()) {
    n += r.tag == tag && r.content.find(text) != std::string::npos;
  }
  return n;
}

bool wait_logs(TransportFixture& fx, std::string_view tag, std::string_view text,
               std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (count_logs(fx, tag, text) < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(PullTimes, NeverMoveBackWhenMovedTogether) {
  PullFixture f;
  publish_handler::install_push_dispatch(*f.fx.engine);
  // From here acknowledgements and realtime messages move the times too.
  f.fx.pull().offline_finished = true;

  // Own messages whose acknowledgements come newest first.
  SendOutcomes outcomes;
  const std::int64_t ack_times[] = {kT + 300, kT + 200, kT + 100};
  std::vector<std::unique_ptr<Request>> acks;
  for (int i = 0; i < 3; ++i) {
    MessageBox m = outgoing(ConversationType::Private, "bob", content_of(text_type()));
    m.message_cuid = 5000 + i;
    m.sent_time = kT;
    m.message_id = f.store_for_send(m);
    ASSERT_GT(m.message_id, 0);
    acks.push_back(f.fx.engine->request_builder
                       .build_post_message(m, "{}", std::nullopt, f.fx.login(), outcomes.callback())
                       .request);
  }

  // A page older than all of them, with an own and a received message.
  auto own = pulled("p-own", kT + 10);
  own.set_direction(1);
  f.peer.page(0, page_of({own, pulled("p-recv", kT + 20)}, kT + 20, true, 7));

  UserStoreHold hold(f);
  // The page's answer: stored, then waiting to read the pull times.
  f.fx.runtime.run(
      f.fx.engine->send_query(f.fx.engine->request_builder.build_pull_message(0, 0, 0)));
  ASSERT_TRUE(f.wait_records("insert message success", 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // The acknowledgements and a newer realtime message queue up behind it.
  for (std::size_t i = 0; i < acks.size(); ++i) {
    f.fx.runtime.spawn([](std::shared_ptr<EngineContext> e, std::unique_ptr<Request> request,
                          std::int64_t time) -> asio::awaitable<void> {
      const std::string uid = "ack-" + std::to_string(time);
      co_await request->deal_with_response(e, EngineError::Success, time,
                                           std::vector<std::uint8_t>(uid.begin(), uid.end()),
                                           std::nullopt);
    }(f.fx.engine, std::move(acks[i]), ack_times[i]));
  }
  auto live = pulled("live", kT + 500);
  live.set_attr_status(1);
  f.fx.server.push(Push{.topic = "s_msg", .message_id = 1, .body = body_of(live)});
  ASSERT_TRUE(wait_logs(f.fx, "P-sending_message-S", "code: Success", 3));
  ASSERT_TRUE(wait_logs(f.fx, "P-publish_handler-S", "handle_s_msg save db success", 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  hold.release();

  ASSERT_TRUE(outcomes.wait(3));
  ASSERT_TRUE(f.reports->wait_heard(3));
  ASSERT_TRUE(f.wait_records("need not pull next page"));
  EXPECT_EQ(f.stored_times(),
            (PullCheckpoints{.recv_time = kT + 500, .send_time = kT + 300, .broadcast_time = 7}));
  EXPECT_TRUE(f.fx.server.no_errors());
}

}  // namespace
}  // namespace vlim::test
