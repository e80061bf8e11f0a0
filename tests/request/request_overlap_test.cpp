// Answer handlers that overlap: a link that ends with several requests
// outstanding settles them all at once, and a handler may hand over more
// requests than the command channel holds.
#include <gtest/gtest.h>

#include <atomic>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/vmsp/package/query.h"
#include "tests/request/request_test_util.h"

namespace vlim::test {
namespace {

namespace ft = frame_type;

TEST(RequestOverlap, ALinkEndingWithThreeRequestsOutstandingSettlesEachOnce) {
  TransportFixture fx;
  fx.connected_link();
  fx.server.on_query("qnTkn", Answer{.silent = true});
  Outcomes<UploadTokenResult> tokens;
  const std::vector<std::string> keys{"a", "b", "c"};
  for (const auto& key : keys) {
    fx.send_query(fx.engine->request_builder.build_get_upload_token(1, key, "", "", "", "", 1,
                                                                    tokens.callback(key)));
  }
  for (std::size_t i = 0; i < keys.size(); ++i) ASSERT_TRUE(fx.server.expect(ft::kQuery, kWait));

  fx.server.close();
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    const auto got = tokens.wait_for(key);
    ASSERT_TRUE(got);
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error(), EngineError::ConnectionClosed);
    EXPECT_EQ(tokens.count(key), 1u);
  }
  EXPECT_TRUE(fx.server.no_errors());
}

// 40 queries from inside one answer handler, more than the command channel's
// 32: the handler runs outside the table of outstanding requests, so the
// command loop keeps taking them while it waits for room.
TEST(RequestOverlap, AHandlerHandsOverFortyQueries) {
  constexpr int kHandedOver = 40;
  TransportFixture fx;
  fx.connected_link();
  fx.server.on_query("qnTkn", token_reply("t", Millis{0}, 1));
  fx.server.on_query("first", Answer{});
  Outcomes<UploadTokenResult> tokens;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto hand_over =
      [tokens, finished](std::shared_ptr<EngineContext> engine) -> boost::asio::awaitable<void> {
    for (int i = 0; i < kHandedOver; ++i) {
      const auto key = std::to_string(i);
      co_await engine->send_query(engine->request_builder.build_get_upload_token(
          1, key, "", "", "", "", 1, tokens.callback(key)));
    }
    finished->store(true);
  };
  fx.send_query(VmspQuery("first", "", fx.request(1, {}, hand_over), 1));

  ASSERT_TRUE(tokens.wait_total(kHandedOver));
  for (int i = 0; i < kHandedOver; ++i) {
    const auto got = tokens.wait_for(std::to_string(i));
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->has_value()) << i;
    EXPECT_EQ(tokens.count(std::to_string(i)), 1u) << i;
  }
  EXPECT_TRUE(finished->load());
  const auto first = fx.answers->wait_for(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, EngineError::Success);
  EXPECT_TRUE(fx.server.no_errors());
}

}  // namespace
}  // namespace vlim::test
