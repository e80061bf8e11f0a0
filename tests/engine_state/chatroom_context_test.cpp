/*
 * Drives the chat-room part of an EngineContext and checks what callers and the host see of it.
 * The fixture builds an engine on a two-thread runtime, with listeners that copy log lines and
 * status reports into shared records. Tests change rooms through the engine or its chat-room
 * context, read the state back at once, and wait with a time limit for reports and logs, which may
 * arrive later. Queued queries carry a recording request, so a cancelled one leaves its tag and
 * error behind.
 */
#include "engine/src/engine_context/chatroom_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/status/status_manager.h"
#include "logger/src/log/logger.h"
#include "tests/platform/async_test_util.h"
#include "tests/support/user_db_fixture.h"

namespace vlim {
namespace {

namespace asio = boost::asio;
using testing::Runtime;

// What the host's chat-room status listener heard, in order.
struct Heard {
  // Guards both vectors: the listener fills them on a runtime thread while the test reads them on
  // its own.
  std::mutex mutex;
  std::vector<std::pair<std::string, ChatroomStatus>> reports;
  // When set, the listener reads the room's status from another thread while
  // it runs (which fails if the change still holds the room map) and notes
  // whether it could.
  std::atomic<bool> check_read{false};
  // Gets an entry for a report only while check_read is on, so it lines up with reports only if
  // the flag is set before the first change.
  std::vector<bool> could_read;

  // Returns a copy made under the lock, so a test can poll and compare without holding up the
  // listener. Order within the room is kept.
  std::vector<std::pair<std::string, ChatroomStatus>> of(const std::string& room) {
    std::lock_guard lock(mutex);
    std::vector<std::pair<std::string, ChatroomStatus>> out;
    for (const auto& r : reports) {
      if (r.first == room) out.push_back(r);
    }
    return out;
  }
};

// Answers of queued queries' requests.
struct Answers {
  std::mutex mutex;
  // The request's tag with the status it was answered with, in the order the answers came.
  std::vector<std::pair<int, EngineError>> got;
};

// Turns a response into a (tag, status) pair and ignores its other arguments. The record is
// shared, so the notes outlive the request, which goes away with its query.
class RecordingRequest final : public Request {
 public:
  RecordingRequest(std::shared_ptr<Answers> answers, int tag)
      : answers_(std::move(answers)), tag_(tag) {}
  // Its queries are made by hand, with their own topic and QoS.
  [[nodiscard]] std::string_view get_method() const override { return {}; }
  [[nodiscard]] std::uint8_t get_qos() const override { return 0; }
  [[nodiscard]] std::vector<std::uint8_t> get_pb_data() const override { return {}; }
  asio::awaitable<void> deal_with_response(std::shared_ptr<EngineContext>, EngineError status,
                                           std::int64_t, std::vector<std::uint8_t>,
                                           std::optional<std::vector<std::uint8_t>>) override {
    // Nothing is awaited under this lock, so the coroutine cannot suspend with the mutex held.
    std::lock_guard lock(answers_->mutex);
    answers_->got.emplace_back(tag_, status);
    co_return;
  }

 private:
  std::shared_ptr<Answers> answers_;
  int tag_;
};

class ChatroomContextTest : public ::testing::Test {
 protected:
  // Members with initialisers are ready before this body runs, so the lambdas can copy logs, heard
  // and the executor; engine stays empty until it is made here.
  ChatroomContextTest() {
    auto logger = std::make_shared<logging::Logger>("chatroom-test", nullptr);
    logger->set_log_listener([logs = logs](logging::LogInfo info) { logs->add(std::move(info)); });
    engine = std::make_shared<EngineContext>(std::move(logger), SupportedMessageTypes{});
    // The listener gets the engine as a weak pointer because the engine holds the listener: a
    // strong one would close a cycle, and resetting the fixture's pointer would not free the
    // engine.
    rt.run(engine->status_manager().set_chatroom_status_listener(
        [heard = heard, engine = std::weak_ptr<EngineContext>(engine), ex = rt.executor()](
            std::string room, ChatroomStatus status) {
          bool read = false;
          // Set only if the test asked for the check and the engine still exists; the read and the
          // could_read entry below both depend on it.
          auto e = heard->check_read ? engine.lock() : nullptr;
          if (e) {
            // This thread blocks for up to five seconds, so the read needs another runtime thread
            // to run on. If the room map were still locked by the change, the wait would time out
            // and read would stay false.
            auto got = testing::start(ex, e->chatroom_context().get_status(room));
            // Reports come after their change, so the room may have moved on.
            read = got.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
          }
          // Taken after the read, so the lock is not held during the wait. Both vectors grow under
          // the one lock: a test that sees the fourth report also finds its could_read entry.
          std::lock_guard lock(heard->mutex);
          heard->reports.emplace_back(std::move(room), status);
          if (e) heard->could_read.push_back(read);
        }));
  }
  ~ChatroomContextTest() override {
    // The listener holds the engine weakly; release it before the runtime.
    rt.run(engine->status_manager().set_chatroom_status_listener(std::nullopt));
    // Clearing the listener needs both a live engine and a running runtime, so it comes before
    // this reset and before stop.
    engine.reset();
    rt.stop();
  }

  ChatroomContext& rooms() { return engine->chatroom_context(); }
  // Whether the change was accepted.
  bool set(const std::string& room, ChatroomStatus status) {
    return rt.run(engine->set_chatroom_status(room, status));
  }
  // Each query names the same target, "room", so the queue it lands in is decided by the key given
  // to add_request, not by the query.
  VmspQuery query(std::string topic, int tag) {
    return VmspQuery(std::move(topic), "room", std::make_unique<RecordingRequest>(answers, tag), 0);
  }

  // Two threads, so one can block in the listener's check while the other serves the read. Being
  // the first member, it is destroyed after the records and the engine pointer.
  Runtime rt{2};
  std::shared_ptr<test::LogRecords> logs = std::make_shared<test::LogRecords>();
  std::shared_ptr<Heard> heard = std::make_shared<Heard>();
  std::shared_ptr<Answers> answers = std::make_shared<Answers>();
  std::shared_ptr<EngineContext> engine;
};

TEST_F(ChatroomContextTest, AnUnknownRoomReadsAsTheDefaultsAndASetterCreatesOneEntry) {
  EXPECT_EQ(rt.run(rooms().get_status("r1")), ChatroomStatus::idle());
  EXPECT_FALSE(rt.run(rooms().is_requesting("r1")));
  EXPECT_EQ(rt.run(rooms().get_session_id("r1")), "");
  EXPECT_EQ(rt.run(rooms().get_msg_pull_count("r1")), 0);
  EXPECT_EQ(rt.run(rooms().get_pull_time("r1")), 0);
  EXPECT_EQ(rt.run(rooms().get_ntf_time("r1")), 0);
  EXPECT_FALSE(rt.run(rooms().get_ack_pending("r1")));
  EXPECT_FALSE(rt.run(rooms().is_kv_ready("r1")));
  // Reads create nothing.
  EXPECT_TRUE(rt.run(rooms().get_cache_info_map()).empty());

  // The value needs more than 32 bits, so storing it in a narrower field would show in the
  // comparison below.
  rt.run(rooms().set_pull_time("r1", 1'700'000'000'123));
  // A copy of the map, so the reference e below points into this local and not into the context.
  auto map = rt.run(rooms().get_cache_info_map());
  ASSERT_EQ(map.size(), 1u);
  const ChatroomCacheInfo& e = map.at("r1");
  EXPECT_EQ(e.pull_time, 1'700'000'000'123);
  EXPECT_EQ(e.session_id, "");
  EXPECT_EQ(e.status, ChatroomStatus::idle());
  EXPECT_EQ(e.ntf_time, 0);
  EXPECT_EQ(e.msg_pull_count, 0);
  EXPECT_FALSE(e.pull_message_trigger_tx || e.sync_kv_trigger_tx);
  EXPECT_FALSE(e.ack_pending || e.is_exist || e.is_kv_synced);

  // Taking a trigger also makes the entry.
  EXPECT_FALSE(rt.run(rooms().take_sync_kv_trigger_tx("r2")));
  // r1 came from the setter and r2 from the take that found no sender, which makes two.
  EXPECT_EQ(rt.run(rooms().get_cache_info_map()).size(), 2u);

  // The last argument is not part of the room's state checked here; it turns up as "method" in the
  // log line.
  rt.run(rooms().set_ack_pending("r1", true, "chatroom.pull"));
  EXPECT_TRUE(rt.run(rooms().get_ack_pending("r1")));
  EXPECT_TRUE(logs->wait_for("P-chatroom_ack_pending-S",
                             R"({"room_id":"r1","ack_pending":true,"method":"chatroom.pull"})"));
}

// Walks one room through joining, joined, leaving and left, with one refused step between the last
// two. is_requesting holds in the two in-between states, joining and leaving, and not once joined.
TEST_F(ChatroomContextTest, AcceptedChangesAreReportedInOrderAndARefusedOneIsNeither) {
  heard->check_read = true;
  const auto joined = ChatroomStatus::joined(ChatroomJoinedInfo::from_answer(5, 12, 1, 0));
  EXPECT_TRUE(set("r1", ChatroomStatus::joining()));
  EXPECT_TRUE(rt.run(rooms().is_requesting("r1")));
  EXPECT_TRUE(set("r1", joined));
  EXPECT_FALSE(rt.run(rooms().is_requesting("r1")));
  EXPECT_TRUE(set("r1", ChatroomStatus::leaving()));
  EXPECT_TRUE(rt.run(rooms().is_requesting("r1")));
  // Leaving to Joined is refused: not stored, not told, and the caller hears so.
  EXPECT_FALSE(set("r1", joined));
  // The refused change must leave the earlier status in place, not a half-made one or the default.
  EXPECT_EQ(rt.run(rooms().get_status("r1")), ChatroomStatus::leaving());
  EXPECT_TRUE(logs->wait_for("P-set_chatroom_status-E", "Joined"));
  // The room still takes allowed changes afterwards.
  EXPECT_TRUE(set("r1", ChatroomStatus::left()));

  using Report = std::pair<std::string, ChatroomStatus>;
  // Told after the changes, from a task of their own, in their order.
  EXPECT_TRUE(testing::wait_until([&] { return heard->of("r1").size() >= 4; }));
  // The refused Joined was tried before Left, so if it had been reported it would stand fourth,
  // ahead of Left, and this exact comparison would fail without any further waiting.
  EXPECT_EQ(heard->of("r1"), (std::vector<Report>{{"r1", ChatroomStatus::joining()},
                                                  {"r1", joined},
                                                  {"r1", ChatroomStatus::leaving()},
                                                  {"r1", ChatroomStatus::left()}}));
  // The listener ran while the room map was free.
  std::lock_guard lock(heard->mutex);
  // Four entries for four reports, each true: each read finished inside the listener's time limit.
  EXPECT_EQ(heard->could_read, std::vector<bool>(4, true));
  EXPECT_TRUE(logs->wait_for("P-set_chatroom_status-S", R"({"room_id":"r1"})"));
}

// Readiness needs both the sync flag and the Joined status. Each case has its own room, so the
// cases share one engine without affecting each other.
TEST_F(ChatroomContextTest, KvIsReadyOnlyWhenSynchronisedAndJoined) {
  const auto joined = ChatroomStatus::joined({});
  struct Case {
    const char* room;
    std::vector<ChatroomStatus> statuses;
    bool synced;
    bool ready;
  };
  const Case cases[] = {
      {"joined-synced", {ChatroomStatus::joining(), joined}, true, true},
      {"joined-not-synced", {ChatroomStatus::joining(), joined}, false, false},
      {"synced-then-leaving",
       {ChatroomStatus::joining(), joined, ChatroomStatus::leaving()},
       true,
       false},
      {"synced-not-joined", {}, true, false},
      {"never-seen", {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.room);
    for (const auto& s : c.statuses) set(c.room, s);
    // Set after the statuses, so "synced-then-leaving" gets its flag while already leaving, and
    // "synced-not-joined" gets an entry whose status is still the default. Neither may count as
    // ready.
    if (c.synced) rt.run(rooms().set_is_kv_synced(c.room, true));
    EXPECT_EQ(rt.run(rooms().is_kv_ready(c.room)), c.ready);
  }
}

// Tags 1 and 2 wait in room a and tag 3 in room b. Clearing a must answer 1 and 2 in that order
// and leave 3 queued; a full clear later answers what remains.
TEST_F(ChatroomContextTest, QueuedQueriesKeepTheirOrderAndClearingAnswersThem) {
  rt.run(rooms().add_request("a", query("join", 1)));
  rt.run(rooms().add_request("a", query("quit", 2)));
  rt.run(rooms().add_request("b", query("join", 3)));
  rt.run(rooms().set_session_id("a", "session-a"));
  rt.run(rooms().set_session_id("b", "session-b"));
  // The map is read inside a coroutine so that the object giving access to it is gone before the
  // next call on the context. The context is passed as a parameter, which hides the fixture's
  // rooms().
  rt.run([](ChatroomContext& rooms) -> asio::awaitable<void> {
    auto map = co_await rooms.get_cache_request_map();
    EXPECT_EQ(map->size(), 2u);
    std::vector<std::string> topics;
    for (const auto& q : map->at("a")) topics.push_back(q.topic);
    EXPECT_EQ(topics, (std::vector<std::string>{"join", "quit"}));
  }(rooms()));

  // One room goes with its queue; the other room is untouched.
  rt.run(rooms().clear_room(engine, "a"));
  EXPECT_EQ(rt.run(rooms().get_session_id("a")), "");
  EXPECT_EQ(rt.run(rooms().get_session_id("b")), "session-b");
  {
    // No wait is needed, since the answers are in by the time clear_room completes. The block
    // frees this mutex before the later clear, whose answers have to lock it too.
    std::lock_guard lock(answers->mutex);
    EXPECT_EQ(answers->got,
              (std::vector<std::pair<int, EngineError>>{{1, EngineError::RequestCanceled},
                                                        {2, EngineError::RequestCanceled}}));
  }
  rt.run([](ChatroomContext& rooms) -> asio::awaitable<void> {
    auto map = co_await rooms.get_cache_request_map();
    EXPECT_EQ(map->count("a"), 0u);
    EXPECT_EQ(map->count("b"), 1u);
  }(rooms()));

  rt.run(rooms().add_request("c", query("join", 4)));
  // Two queries are left at this point, tag 3 in b and tag 4 in c.
  rt.run(rooms().clear(engine));
  EXPECT_TRUE(rt.run(rooms().get_cache_info_map()).empty());
  rt.run([](ChatroomContext& rooms) -> asio::awaitable<void> {
    EXPECT_TRUE((co_await rooms.get_cache_request_map())->empty());
  }(rooms()));
  std::lock_guard lock(answers->mutex);
  ASSERT_EQ(answers->got.size(), 4u);  // each dropped query answered once
  // Tags are left out here because b and c are separate queues and the test fixes no order between
  // them.
  EXPECT_EQ(answers->got[2].second, EngineError::RequestCanceled);
  EXPECT_EQ(answers->got[3].second, EngineError::RequestCanceled);
}

// Follows trigger senders through removal, replacement and taking. Each receiver sits in a waiting
// task, and the test moves its senders into the context, so whoever holds the last one decides
// when the wait ends.
TEST_F(ChatroomContextTest, TriggerChannelsCloseWhenTheirLastSenderIsReleased) {
  using Trigger = Chan<bool>;
  // A delayed task waiting on each trigger; the future says how it ended.
  const auto waiting = [this](Trigger::Receiver rx) {
    // The receiver goes in as a parameter because the coroutine frame owns its parameters. A
    // capture would live in the temporary closure, which is gone while the task still waits.
    return testing::start(rt.executor(),
                          [](Trigger::Receiver rx) -> asio::awaitable<RecvResult<bool>> {
                            co_return co_await rx.receive();
                          }(std::move(rx)));
  };
  // True only for a wait that ended with Closed; a received value or a timeout gives false. It
  // consumes the future, so call it once for each.
  const auto ended_closed = [](std::future<RecvResult<bool>>& f) {
    if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return false;
    const auto r = f.get();
    return !r && r.error() == WaitError::Closed;
  };

  // Removing the entry closes both of its channels.
  auto [pull_tx, pull_rx] = Trigger::bounded(1);
  auto [kv_tx, kv_rx] = Trigger::bounded(1);
  auto pull = waiting(std::move(pull_rx));
  auto kv = waiting(std::move(kv_rx));
  rt.run(rooms().set_pull_message_trigger_tx("r", std::move(pull_tx)));
  rt.run(rooms().set_sync_kv_trigger_tx("r", std::move(kv_tx)));
  // A copy of the map shares the senders: the channels stay open while it lives.
  auto copy = rt.run(rooms().get_cache_info_map());
  rt.run(rooms().remove("r"));
  // Still waiting after the removal, because copy holds the senders. Clearing the copy releases
  // the last ones, and both waits end.
  EXPECT_EQ(pull.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  copy.clear();
  EXPECT_TRUE(ended_closed(pull));
  EXPECT_TRUE(ended_closed(kv));

  // Storing a new sender releases the old one.
  auto [old_tx, old_rx] = Trigger::bounded(1);
  auto [new_tx, new_rx] = Trigger::bounded(1);
  auto old_wait = waiting(std::move(old_rx));
  auto new_wait = waiting(std::move(new_rx));
  rt.run(rooms().set_pull_message_trigger_tx("r", std::move(old_tx)));
  // The removed room gets a new entry from the call above; this one overwrites its sender, and
  // with it the last sender of the old channel.
  rt.run(rooms().set_pull_message_trigger_tx("r", std::move(new_tx)));
  EXPECT_TRUE(ended_closed(old_wait));

  // A taken sender leaves none behind and still reaches its task.
  auto taken = rt.run(rooms().take_pull_message_trigger_tx("r"));
  ASSERT_TRUE(taken);
  EXPECT_FALSE(rt.run(rooms().take_pull_message_trigger_tx("r")));
  // Taking moved the sender out without closing the channel: its task is still waiting and
  // receives this value.
  EXPECT_TRUE(taken->try_send(true));
  ASSERT_EQ(new_wait.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(new_wait.get(), RecvResult<bool>(true));
}

// Eight tasks each walk their own room through the four statuses five times, so each room should
// yield 20 reports. No order is checked between rooms.
TEST_F(ChatroomContextTest, ConcurrentChangesOfManyRoomsReachTheHostInEachRoomsOrder) {
  constexpr int kRooms = 8;
  const auto joined = ChatroomStatus::joined({});
  const std::vector<ChatroomStatus> path = {ChatroomStatus::joining(), joined,
                                            ChatroomStatus::leaving(), ChatroomStatus::left()};
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < kRooms; ++i) {
    // The tasks refer to path in this stack frame, so they must be finished before the test
    // returns; the get() calls below see to that.
    tasks.push_back(rt.start([this, i, &path]() -> asio::awaitable<void> {
      const std::string room = "room-" + std::to_string(i);
      for (int round = 0; round < 5; ++round) {
        for (const auto& s : path) {
          // Awaited directly, as the fixture's set() would block a runtime thread. The result is
          // not checked here, but a refused change would leave the room short of its 20 reports.
          co_await engine->set_chatroom_status(room, s);
          // This write and the map copy after it add traffic on the shared room map between status
          // changes.
          co_await rooms().set_pull_time(room, round);
          (void)co_await rooms().get_cache_info_map();
        }
      }
    }));
  }
  for (auto& t : tasks) t.get();
  // The listener hears the changes from a reporting task of its own.
  for (int i = 0; i < kRooms; ++i) {
    const std::string room = "room-" + std::to_string(i);
    EXPECT_TRUE(testing::wait_until([&] { return heard->of(room).size() >= 5 * path.size(); }));
    const auto got = heard->of(room);
    // The wait above accepts 20 or more, so this is what catches a surplus report.
    ASSERT_EQ(got.size(), 5 * path.size()) << room;
    // The path repeats every four reports: report 5 is 5 % 4 = 1, joined, and report 19 is 19 % 4
    // = 3, left.
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k].second, path[k % path.size()]);
    EXPECT_EQ(rt.run(rooms().get_status(room)), ChatroomStatus::left());
  }
}

}  // namespace
}  // namespace vlim
