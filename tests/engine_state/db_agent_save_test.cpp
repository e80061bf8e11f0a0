// The agent's saves that combine a look-up with a write: a local message
// from the host, and a message pulled with its conversation.

#include <gtest/gtest.h>

#include <atomic>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/sql/connection.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/platform/ticker.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/message_box.h"
#include "tests/platform/async_test_util.h"
#include "tests/support/dev_log_recorder.h"
#include "tests/support/user_db_fixture.h"

namespace vlim {
namespace {

using test::TestUserDb;

using test::kSent;

MessageBox message(std::string target, std::string uid, std::int64_t cuid,
                   std::string text = "hi") {
  auto m = test::text_message(std::move(target), std::move(text));
  m.sender_id = "peer";
  m.message_uid = std::move(uid);
  m.message_cuid = cuid;
  m.sent_time = kSent + cuid;
  return m;
}

MessageBox received(std::string target, std::string uid, std::int64_t cuid) {
  auto m = message(std::move(target), std::move(uid), cuid);
  m.direction = MessageDirection::Receive;
  m.sent_status = SentStatus::RECEIVED;
  m.is_mark_unread_count = true;
  return m;
}

std::int64_t count_messages(TestUserDb& t) {
  return t.connect().query_one<std::int64_t>("SELECT count(*) FROM `vlt_message`").value();
}

struct Agent {
  // Before the engine: its pool's jobs report to the runtime when they end.
  testing::Runtime rt{4};
  TestUserDb t{{.encrypted = false}};

  DbAgent& agent() { return t.engine->db_agent(); }
  void open() {
    ASSERT_TRUE(rt.run(agent().try_open(t.engine, t.app_folder().string(), t.options().user_id)));
  }
  ~Agent() { rt.run(agent().close()); }

  std::optional<ConversationEntry> conversation(std::string_view target) {
    return rt
        .run(agent().for_host_call().get_conversation(ConversationType::Private,
                                                      std::string(target), ""))
        .value();
  }
};

// The local id of `m` as the single local insert stores it, or its error.
Result<std::int64_t> save(Agent& a, MessageBox m) {
  auto stored = a.rt.run(a.agent().for_host_call().insert_local_message(std::move(m)));
  if (!stored) return std::unexpected(stored.error());
  return stored->message_id;
}

TEST(DbAgentSave, LocalMessageStoredOnceWithItsConversation) {
  Agent a;
  auto& dev_log = test::DevLogRecorder::install();
  // A kind that is not stored needs no database: its own id comes back.
  auto typing = message("peer", "", 0);
  typing.content.msg_type().flag = MessageFlag::Status;
  EXPECT_EQ(save(a, typing), 0);
  EXPECT_EQ(save(a, received("peer", "U1", 1)).error(), EngineError::DatabaseNotOpened);

  a.open();
  const auto first = save(a, received("peer", "U1", 1));
  ASSERT_TRUE(first);
  EXPECT_GT(*first, 0);
  auto conv = a.conversation("peer");
  ASSERT_TRUE(conv);
  EXPECT_EQ(conv->conversation.latest_msg_id, *first);
  EXPECT_EQ(conv->conversation.last_time, kSent + 1);
  EXPECT_EQ(conv->conversation.unread_count, 1);

  // Stored already, by client id or by server uid: that id, nothing written.
  EXPECT_EQ(save(a, received("peer", "", 1)), *first);
  EXPECT_EQ(save(a, received("peer", "U1", 77)), *first);
  EXPECT_EQ(count_messages(a.t), 1);
  EXPECT_EQ(a.conversation("peer")->conversation.unread_count, 1);

  // The user's own message and a received one not marked unread add no unread.
  ASSERT_TRUE(save(a, message("other", "U2", 2)));
  auto quiet = received("other", "U3", 3);
  quiet.is_mark_unread_count = false;
  ASSERT_TRUE(save(a, quiet));
  EXPECT_EQ(a.conversation("other")->conversation.unread_count, 0);

  // A message that claims a local id is not stored.
  auto claimed = received("peer", "U4", 4);
  claimed.message_id = 5;
  dev_log.take();
  EXPECT_EQ(save(a, claimed).error(), EngineError::MessageSavedError);
  bool recorded = false;
  for (const auto& r : dev_log.take())
    recorded |= r.text.find("Error: MessageSavedError") != std::string::npos;
  EXPECT_TRUE(recorded);

  auto large = message("peer", "U5", 5, std::string(kMaxMessageContent + 1, 'x'));
  EXPECT_EQ(save(a, large).error(), EngineError::MsgSizeOutOfLimit);
  EXPECT_EQ(count_messages(a.t), 3);
}

TEST(DbAgentSave, PulledMessageInsertedOrRewrittenInPlace) {
  Agent a;
  EXPECT_EQ(a.rt.run(a.agent().for_host_call().insert_or_update_message(received("peer", "U1", 1)))
                .error(),
            EngineError::DatabaseNotOpened);
  a.open();
  const auto id =
      a.rt.run(a.agent().for_host_call().insert_or_update_message(received("peer", "U1", 1)));
  ASSERT_TRUE(id);
  // The conversation is the caller's business.
  EXPECT_FALSE(a.conversation("peer"));

  const auto stored = [&a](std::int64_t row) {
    return a.t.connect()
        .query_one<std::string, std::int64_t>(
            "SELECT `content`, `msg_cuid` FROM `vlt_message` WHERE `id` = ?", row)
        .value();
  };
  // Found by server uid without a client id: rewritten, its client id kept.
  auto by_uid = message("peer", "U1", 0, "edited");
  EXPECT_EQ(a.rt.run(a.agent().for_host_call().insert_or_update_message(by_uid)), *id);
  auto [content, cuid] = stored(*id);
  EXPECT_NE(content.find("edited"), std::string::npos);
  EXPECT_EQ(cuid, 1);
  // Found by client id in its conversation.
  EXPECT_EQ(
      a.rt.run(a.agent().for_host_call().insert_or_update_message(message("peer", "", 1, "again"))),
      *id);
  EXPECT_NE(std::get<0>(stored(*id)).find("again"), std::string::npos);
  EXPECT_EQ(count_messages(a.t), 1);

  // The same client id in another conversation is another message.
  const auto other =
      a.rt.run(a.agent().for_host_call().insert_or_update_message(message("other", "", 1)));
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *id);
}

// Saves of one message from several tasks at once store it once, and each
// gets that row's id.
TEST(DbAgentSave, ConcurrentSavesOfOneMessageStoreItOnce) {
  Agent a;
  a.open();
  constexpr int kTasks = 8;
  std::vector<std::int64_t> ids(kTasks * 2, -1);
  a.rt.run([](std::shared_ptr<EngineContext> engine,
              std::vector<std::int64_t>& ids) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> left{kTasks * 2};
    for (int i = 0; i < kTasks * 2; ++i) {
      asio::co_spawn(
          ex,
          [](std::shared_ptr<EngineContext> engine, std::int64_t& out, std::atomic<int>& left,
             bool pulled) -> asio::awaitable<void> {
            // Built before the co_await: g++ 12 may destroy its temporaries twice.
            if (pulled) {
              auto save = engine->db_agent().for_host_call().insert_message_and_conversation(
                  received("peer", "U1", 1),
                  Conversation::new_with_conv_identifier(ConversationType::Private, "peer", ""),
                  false);
              out = (co_await std::move(save)).value_or(0);
            } else {
              auto save = engine->db_agent().for_host_call().insert_local_message(
                  received("peer", "U1", 1));
              auto stored = co_await std::move(save);
              out = stored ? stored->message_id : 0;
            }
            left.fetch_sub(1);
          }(engine, ids[i], left, i % 2 == 0),
          asio::detached);
    }
    while (left.load() > 0) co_await sleep(Millis{5});
  }(a.t.engine, ids));
  EXPECT_EQ(count_messages(a.t), 1);
  for (auto id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_GT(ids[0], 0);
}

}  // namespace
}  // namespace vlim
