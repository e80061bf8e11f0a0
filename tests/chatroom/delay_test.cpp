// The delayed pull of a chat room and the delay machinery the key/value
// synchronisation shares: armed by each answer, replaced by the next,
// cancelled, and firing only for a joined room.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "engine/src/store/user_login.h"
#include "engine/src/store/user_store.h"
#include "tests/chatroom/chatroom_support.h"

namespace vlim::test {
namespace {

constexpr Millis kDelay{600};

Timeouts short_delay() {
  Timeouts t = test_timeouts();
  t.chatroom_delayed_sync = kDelay;
  return t;
}

// The rooms whose delays fired, in order.
class Fired {
 public:
  chatroom::DelayFire fire() {
    return
        [self = this](std::shared_ptr<EngineContext>, std::string room) -> asio::awaitable<void> {
          {
            std::lock_guard lock(self->mutex_);
            self->rooms_.push_back(std::move(room));
          }
          self->changed_.notify_all();
          co_return;
        };
  }
  bool wait(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return rooms_.size() >= count; });
  }
  [[nodiscard]] std::vector<std::string> rooms() const {
    std::lock_guard lock(mutex_);
    return rooms_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> rooms_;
};

class ChatroomDelay : public ::testing::Test, public ChatroomFixture {
 protected:
  ChatroomDelay() : ChatroomFixture(short_delay()) {}

  void arm(const std::string& room, chatroom::DelayKind kind) {
    run(chatroom::arm_delay(fx.engine, room, kind, fired.fire()));
  }
  void cancel(const std::string& room, chatroom::DelayKind kind) {
    run(chatroom::cancel_delay(fx.engine, room, kind));
  }

  Fired fired;
};

// Both kinds alike: a delay armed twice fires once, a cancelled one never,
// and a room without entry gets none. Timers of equal length end in any
// order on a busy runtime: once two have fired, one more delay passes before
// the list is read.
TEST_F(ChatroomDelay, ArmReplaceAndCancel) {
  for (const auto kind : {chatroom::DelayKind::PullMessage, chatroom::DelayKind::SyncKv}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const std::string tag = std::to_string(static_cast<int>(kind));
    const std::string twice = "twice-" + tag;
    const std::string cancelled = "cancelled-" + tag;
    const std::string control = "control-" + tag;
    const std::string absent = "absent-" + tag;
    for (const auto& room : {twice, cancelled, control}) join(room);

    const auto before = fired.rooms().size();
    arm(twice, kind);
    arm(twice, kind);
    arm(cancelled, kind);
    cancel(cancelled, kind);
    arm(absent, kind);
    arm(control, kind);
    ASSERT_TRUE(fired.wait(before + 2));
    std::this_thread::sleep_for(kDelay);
    const auto rooms = fired.rooms();
    std::vector<std::string> now_fired(rooms.begin() + static_cast<std::ptrdiff_t>(before),
                                       rooms.end());
    std::sort(now_fired.begin(), now_fired.end());
    EXPECT_EQ(now_fired, (std::vector<std::string>{control, twice}));
    EXPECT_FALSE(entry(absent));
    // Fired ones are not taken out of the room: a late cancel finds the
    // sender of an ended task and ignores the failed send.
    cancel(twice, kind);
    // A cancel for a room without entry makes a default one and sends nothing.
    cancel(absent, kind);
    const auto e = entry(absent);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status.kind(), ChatroomStatus::Kind::Idle);
    EXPECT_FALSE(e->pull_message_trigger_tx || e->sync_kv_trigger_tx);
  }
}

// A quiet joined room is pulled once, a full delay after the newest answer,
// from its pull time with its message pull count.
TEST_F(ChatroomDelay, NewerAnswerReplacesTheWaitingPull) {
  const std::string room = "quiet";
  join(room);
  run(rooms().set_msg_pull_count(room, 25));
  // The delayed pull is refused: no answer arms another.
  peer.answer = [](const SeenPull&) { return Answer{.status = 23410}; };
  answer(room, 5, EngineError::Success, kAnswerTime, batch_of({}, 700));
  std::this_thread::sleep_for(kDelay / 2);
  const auto newest = std::chrono::steady_clock::now();
  answer(room, 5, EngineError::Success, kAnswerTime, batch_of({}, 800));
  ASSERT_TRUE(peer.wait_requests(1));
  const SeenPull seen = peer.requests()[0];
  EXPECT_GE(seen.at - newest, kDelay);
  EXPECT_EQ(seen.room, room);
  EXPECT_EQ(seen.pull_time, 800);
  EXPECT_EQ(seen.count, 25);
  std::this_thread::sleep_for(kDelay);
  EXPECT_EQ(peer.requests().size(), 1u);
  EXPECT_TRUE(fx.server.no_errors());
}

// A delayed pull that comes due while the room is not joined sends nothing.
TEST_F(ChatroomDelay, FiresOnlyForAJoinedRoom) {
  const std::vector<std::pair<std::string, std::vector<ChatroomStatus>>> rooms_and_paths = {
      {"joining", {ChatroomStatus::joining()}},
      {"join-failed",
       {ChatroomStatus::joining(), ChatroomStatus::join_failed(EngineError::ChatroomNotExist)}},
      {"leaving",
       {ChatroomStatus::joining(), ChatroomStatus::joined({}), ChatroomStatus::leaving()}},
      {"left",
       {ChatroomStatus::joining(), ChatroomStatus::joined({}), ChatroomStatus::leaving(),
        ChatroomStatus::left()}},
  };
  for (const auto& [room, path] : rooms_and_paths) {
    for (const auto& status : path) run(fx.engine->set_chatroom_status(room, status));
    ASSERT_EQ(await(rooms().get_status(room)).kind(), path.back().kind()) << room;
    run(chatroom::pull_message_delay(fx.engine, nullptr, room));
  }
  join("control");
  peer.answer = [](const SeenPull&) { return Answer{.status = 23410}; };
  run(chatroom::pull_message_delay(fx.engine, nullptr, "control"));
  ASSERT_TRUE(peer.wait_requests(1));
  std::this_thread::sleep_for(kDelay);
  const auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].room, "control");
  EXPECT_TRUE(fx.server.no_errors());
}

// A batch that cannot be stored is neither handed on nor reported, the pull
// time stays, and the delayed pull asks again from it.
TEST_F(ChatroomDelay, FailedStoreIsPulledAgainFromTheOldTime) {
  ASSERT_TRUE(fx.execute_in_user_db(
      "CREATE TRIGGER refuse_room BEFORE INSERT ON vlt_message WHEN NEW.target_id = 'stuck' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  const std::string room = "stuck";
  join(room);
  run(rooms().set_msg_pull_count(room, 10));
  run(rooms().set_pull_time(room, 5000));
  run(rooms().set_ntf_time(room, 99'000));
  peer.answer = [](const SeenPull& s) {
    if (s.pull_time != 5000 || s.count != 3) return Answer{.status = 23410};
    return Answer{.body = body_of(batch_of({room_message(s.room, "lost", 6000)}, 6000))};
  };
  pull(room, 5000, 3);
  ASSERT_TRUE(peer.wait_requests(2));
  const auto seen = peer.requests();
  EXPECT_EQ(seen[1].pull_time, 5000);
  EXPECT_EQ(seen[1].count, 10);
  EXPECT_GE(seen[1].at - seen[0].at, kDelay);
  const auto e = entry(room);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->pull_time, 5000);
  EXPECT_EQ(e->ntf_time, 99'000);
  EXPECT_FALSE(stored("lost"));
  EXPECT_TRUE(heard->all().empty());
  EXPECT_TRUE(fx.server.no_errors());
}

// A delayed pull belongs to the login whose answer armed it: due after that
// login ended and the user's next login opened the files, it stores nothing
// there and the host hears nothing.
TEST_F(ChatroomDelay, DueAfterItsLoginEndedStoresNothingInTheNext) {
  const std::string room = "crossing";
  join(room);
  run(rooms().set_msg_pull_count(room, 10));
  peer.answer = [](const SeenPull& s) {
    if (s.count == 3) return Answer{.body = body_of(batch_of({}, 5000))};
    return Answer{.body = body_of(batch_of({room_message(s.room, "late", 6000)}, 6000))};
  };
  pull(room, 5000, 3);
  ASSERT_TRUE(peer.wait_requests(1));
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!has_delay(room) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(Millis{5});
  }
  ASSERT_TRUE(has_delay(room));
  run([](std::shared_ptr<EngineContext> e) -> asio::awaitable<void> {
    const auto user = co_await e->db_agent().get_user_id();
    EXPECT_TRUE(user);
    auto left = co_await e->db_agent().leave();
    co_await e->user_store().close();
    co_await e->db_agent().close_left(std::move(left));
    const std::string folder = app_store_folder(e->engine_config());
    EXPECT_TRUE(co_await e->db_agent().try_open(e, folder, user.value_or("")));
    EXPECT_TRUE(co_await e->user_store().try_open(std::filesystem::path(folder) / user.value_or(""),
                                                  co_await e->db_agent().login()));
  }(fx.engine));
  std::this_thread::sleep_for(2 * kDelay);
  EXPECT_FALSE(stored("late"));
  EXPECT_TRUE(heard->all().empty());
  EXPECT_TRUE(fx.server.no_errors());
}

}  // namespace
}  // namespace vlim::test
