// Burn after reading through the engine handle: the countdown of a received
// private message, its burn notice and server delete, stopping it (also
// against a read from before the stop), the checks before the database, and
// the refusal of a record whose local id is not the row of its uid.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/destruct/destruct_context.h"
#include "tests/message_api/message_api_support.h"
#include "tests/platform/async_test_util.h"
#include "tests/support/engine_fixture.h"

namespace vlim {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Answer;
using test::CallRecorder;
using test::NaviAnswer;
using test::NaviReply;

constexpr auto kTick = 50ms;

// What the countdown listeners heard.
struct Burns {
  struct Report {
    std::string uid;
    std::int32_t left;
    ThreadRole role;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Report> reports;
  std::vector<std::pair<std::string, ThreadRole>> stopped;

  void add(Report r) {
    {
      std::lock_guard lock(mutex);
      reports.push_back(std::move(r));
    }
    changed.notify_all();
  }
  bool wait_report(const std::string& uid, std::int32_t left) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, [&] {
      for (const auto& r : reports) {
        if (r.uid == uid && r.left == left) return true;
      }
      return false;
    });
  }
  std::vector<std::int32_t> of(const std::string& uid) {
    std::lock_guard lock(mutex);
    std::vector<std::int32_t> out;
    for (const auto& r : reports) {
      if (r.uid == uid) out.push_back(r.left);
    }
    return out;
  }
};

class BurnApi : public test::EngineFixture {
 protected:
  void SetUp() override {
    Timeouts t = test::fixture_timeouts();
    t.destruct_tick = kTick;
    rebuild({.timeouts = t});
    NaviAnswer answer;
    answer.history_msg = "1";
    navi.answer_all(NaviReply::ok(answer.server(vmsp_port, 2, 1)));
    vmsp.on_publish("ppMsgP", Answer{});
    vmsp.on_query("delMsg", Answer{});
    connect_user();
    test::on_runtime(*context(), context()->destruct_context().set_destructing_listener(
                                     [burns = burns](MessageBox m, std::int32_t left) {
                                       burns->add({m.message_uid, left, current_thread_role()});
                                     }));
    test::on_runtime(
        *context(),
        context()->destruct_context().set_destruction_stop_listener([burns = burns](MessageBox m) {
          std::lock_guard lock(burns->mutex);
          burns->stopped.emplace_back(m.message_uid, current_thread_role());
        }));
  }

  // A received private message with a burn duration, as the host hands it
  // in; burnable() stores it first.
  MessageBox burn_record(std::string uid, std::int32_t seconds, std::string peer = "peer") {
    auto m = MessageBox::new_(
        ConversationType::Private, peer, "",
        test::content_of(*context(), "VL:TxtMsg",
                         R"({"content":"secret","burnDuration":)" + std::to_string(seconds) + "}"));
    m.message_uid = std::move(uid);
    m.direction = MessageDirection::Receive;
    m.sent_status = SentStatus::RECEIVED;
    m.sender_id = peer;
    m.sent_time = test::kFixtureNow;
    return m;
  }
  MessageBox burnable(std::string uid, std::int32_t seconds, std::string peer = "peer") {
    return test::store(*context(), burn_record(std::move(uid), seconds, std::move(peer)));
  }

  EngineError begin(MessageBox m) {
    auto& got = outliving<CallRecorder<EngineError>>();
    engine().message_begin_destruct(std::move(m), got.callback());
    auto first = got.first();
    return first ? first->value : EngineError(EngineError::EngineDropped);
  }
  EngineError stop(MessageBox m) {
    auto& got = outliving<CallRecorder<EngineError>>();
    engine().message_stop_destruct(std::move(m), got.callback());
    auto first = got.first();
    return first ? first->value : EngineError(EngineError::EngineDropped);
  }

  std::size_t published(std::string_view object_name) {
    std::size_t n = 0;
    for (const auto& f : vmsp.frames()) {
      if (f.type != test::frame_type::kPublish) continue;
      pb::PbPostMessageRequest body;
      if (body.ParseFromArray(f.body.data(), static_cast<int>(f.body.size())) &&
          body.object_name() == object_name) {
        ++n;
      }
    }
    return n;
  }
  // The server hears a notice or a delete after the call's callback or the
  // report that follows it: waits, bounded, until `count(...)` reaches
  // `wanted`, and returns what it is then.
  template <class Count>
  static std::size_t at_least(std::size_t wanted, Count count) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    std::size_t n = count();
    while (n < wanted && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
      n = count();
    }
    return n;
  }
  std::size_t deletes() {
    std::size_t n = 0;
    for (const auto& f : vmsp.frames())
      n += f.type == test::frame_type::kQuery && f.topic == "delMsg";
    return n;
  }

  std::shared_ptr<Burns> burns = std::make_shared<Burns>();
};

TEST_F(BurnApi, CountdownReportsEachTickAndBurnsAtZero) {
  auto first = burnable("m1", 3);
  auto second = burnable("m2", 2);
  ASSERT_EQ(begin(first), EngineError::Success);
  ASSERT_EQ(begin(second), EngineError::Success);
  ASSERT_TRUE(burns->wait_report("m1", 0));
  ASSERT_TRUE(burns->wait_report("m2", 0));
  EXPECT_EQ(burns->of("m1"), (std::vector<std::int32_t>{2, 1, 0}));
  EXPECT_EQ(burns->of("m2"), (std::vector<std::int32_t>{1, 0}));
  {
    std::lock_guard lock(burns->mutex);
    for (const auto& r : burns->reports) EXPECT_EQ(r.role, ThreadRole::RuntimeWorker);
  }
  EXPECT_FALSE(test::stored_by_id(*context(), first.message_id).has_value());
  EXPECT_FALSE(test::stored_by_id(*context(), second.message_id).has_value());
  EXPECT_EQ(at_least(2, [&] { return published("VL:BurnNoticeMsg"); }), 2u);
  EXPECT_EQ(at_least(2, [&] { return deletes(); }), 2u);
  shut_down();
  ASSERT_EQ(contents("P-message_begin_destruct-T").size(), 2u);
  EXPECT_EQ(contents("P-message_begin_destruct-T").front(),
            R"({"msg_id":)" + std::to_string(first.message_id) +
                R"(,"msg_uid":"m1","obj_name":"VL:TxtMsg"})");
  EXPECT_EQ(contents("P-message_begin_destruct-R").front(), R"({"result":""})");
}

TEST_F(BurnApi, RefusalsInTheirOrder) {
  auto m = burnable("m1", 30);
  auto sent = m;
  sent.direction = MessageDirection::Send;
  auto group = m;
  group.conv_type = ConversationType::Group;
  auto no_uid = m;
  no_uid.message_uid.clear();
  auto no_duration = test::uid_message(*context(), ConversationType::Private, "peer", "m9",
                                       MessageDirection::Receive, "peer");
  EXPECT_EQ(begin(sent), EngineError::InvalidArgumentMessageDirection);
  EXPECT_EQ(begin(group), EngineError::InvalidArgumentConversationType);
  EXPECT_EQ(begin(no_duration), EngineError::InvalidArgumentDestructDuration);
  EXPECT_EQ(begin(no_uid), EngineError::InvalidArgumentMessageUid);
  EXPECT_EQ(stop(m), EngineError::MessageNotDestructing);
  ASSERT_EQ(begin(m), EngineError::Success);
  EXPECT_EQ(begin(m), EngineError::MessageDestructing);
  EXPECT_EQ(at_least(1, [&] { return published("VL:BurnNoticeMsg"); }), 1u);
  ASSERT_EQ(stop(m), EngineError::Success);
  std::lock_guard lock(burns->mutex);
  ASSERT_EQ(burns->stopped.size(), 1u);  // not for the refused stop
  EXPECT_EQ(burns->stopped[0].second, ThreadRole::JobThread);
}

TEST_F(BurnApi, StopEndsTheReportsAndClearsTheDeleteTime) {
  auto m = burnable("m1", 600);
  ASSERT_EQ(begin(m), EngineError::Success);
  ASSERT_TRUE(burns->wait_report("m1", 598));
  ASSERT_EQ(stop(m), EngineError::Success);
  const std::size_t reported = burns->of("m1").size();
  // A second message counts on: its reports show ticks passing.
  auto other = burnable("m2", 3);
  ASSERT_EQ(begin(other), EngineError::Success);
  ASSERT_TRUE(burns->wait_report("m2", 0));
  EXPECT_EQ(burns->of("m1").size(), reported);
  const auto row = test::stored_by_id(*context(), m.message_id);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->read_time, 0);
}

TEST_F(BurnApi, BurnWithoutALinkDeletesOnlyLocally) {
  auto m = burnable("m1", 1);
  // The engine reconnects after the loss; the teardown may cut that
  // reconnect's TLS handshake, which the server records.
  vmsp_faulty();
  test::lose_link(vmsp, engine());
  ASSERT_EQ(begin(m), EngineError::Success);
  ASSERT_TRUE(burns->wait_report("m1", 0));
  EXPECT_FALSE(test::stored_by_id(*context(), m.message_id).has_value());
  EXPECT_EQ(deletes(), 0u);
  EXPECT_EQ(published("VL:BurnNoticeMsg"), 0u);
}

TEST_F(BurnApi, RecordNamingAnotherRowIsRefused) {
  auto other = burnable("theirs", 600, "someone-else");
  ASSERT_EQ(begin(other), EngineError::Success);
  const auto other_before = test::stored_by_id(*context(), other.message_id);
  ASSERT_TRUE(other_before.has_value());
  // A begin acting on that row now would write another delete time.
  clock->advance(5'000);

  auto mine = burnable("mine", 600);
  auto forged = mine;
  forged.message_id = other.message_id;
  EXPECT_EQ(begin(forged), EngineError::InvalidArgumentMessageUid);
  // A uid that is not stored may not name a row either.
  auto ghost = burn_record("ghost", 1);
  ghost.message_id = other.message_id;
  EXPECT_EQ(begin(ghost), EngineError::InvalidArgumentMessageId);

  // A record without its id acts on the row of its uid.
  auto without_id = mine;
  without_id.message_id = 0;
  ASSERT_EQ(begin(without_id), EngineError::Success);
  EXPECT_NE(test::stored_by_id(*context(), mine.message_id)->read_time, 0);
  EXPECT_EQ(stop(forged), EngineError::InvalidArgumentMessageUid);
  // A message whose row went while it burns: its uid is stored no more.
  auto gone = burnable("gone", 600);
  ASSERT_EQ(begin(gone), EngineError::Success);
  ASSERT_TRUE(test::on_runtime(
      *context(), context()->db_agent().for_host_call().delete_messages_by_ids({gone.message_id})));
  auto gone_forged = gone;
  gone_forged.message_id = other.message_id;
  EXPECT_EQ(stop(gone_forged), EngineError::InvalidArgumentMessageId);
  ASSERT_EQ(stop(without_id), EngineError::Success);
  EXPECT_EQ(test::stored_by_id(*context(), mine.message_id)->read_time, 0);

  // The refused records changed nothing: the other message still burns,
  // from its own start.
  const auto other_after = test::stored_by_id(*context(), other.message_id);
  ASSERT_TRUE(other_after.has_value());
  EXPECT_EQ(other_after->read_time, other_before->read_time);
  EXPECT_EQ(stop(other), EngineError::Success);
  std::lock_guard lock(burns->mutex);
  for (const auto& r : burns->reports) EXPECT_NE(r.uid, "ghost");
}

TEST_F(BurnApi, ChecksComeBeforeTheDatabase) {
  // Before the first connect no user database is open.
  rebuild({.timeouts = [] {
    Timeouts t = test::fixture_timeouts();
    t.destruct_tick = kTick;
    return t;
  }()});
  EXPECT_EQ(stop(burn_record("m1", 30)), EngineError::MessageNotDestructing);
  // The burn notice is on its way before the delete time fails to be kept.
  EXPECT_EQ(begin(burn_record("m1", 30)), EngineError::DatabaseNotOpened);
  EXPECT_TRUE(testing::wait_until([&] {
    for (const auto& content : contents("P-sending_message-S")) {
      if (content.find("VL:BurnNoticeMsg") != std::string::npos) return true;
    }
    return false;
  }));
}

// A read of a burning message resumes its countdown in a task of its own;
// one that began before a stop must not undo the stop.
TEST_F(BurnApi, ReadBeforeAStopDoesNotUndoIt) {
  // The read's runtime, for the whole test: the job the read hands to the
  // engine's pool reports to it as the job ends.
  testing::Runtime reader(1);
  // A second message keeps the countdown task running throughout.
  auto keeper = burnable("keeper", 600);
  ASSERT_EQ(begin(keeper), EngineError::Success);
  struct Case {
    const char* uid;
    std::int64_t later_ms;  // the engine's time when the read's task runs
  };
  for (const Case c : {Case{"half", 300'000}, Case{"past", 601'000}}) {
    SCOPED_TRACE(c.uid);
    auto m = burnable(c.uid, 600);
    ASSERT_EQ(begin(m), EngineError::Success);
    ASSERT_TRUE(burns->wait_report(c.uid, 599));

    // The task the look-up starts is held in a context of the test's own
    // until the stop is done.
    asio::io_context held;
    auto runtime = *context()->runtime();
    context()->set_runtime(held.get_executor());
    const auto read = reader.run(context()->db_agent().for_host_call().get_message_by_uid(c.uid));
    context()->set_runtime(runtime);
    ASSERT_TRUE(read && *read);

    ASSERT_EQ(stop(m), EngineError::Success);
    // A report the countdown made before the stop may still be on its way:
    // reports run after the countdown's locks, in the order they were made,
    // and a tick reports the keeper before this message. The keeper's second
    // report from now was made after the stop, so everything before is in.
    const std::size_t keeper_at_stop = burns->of("keeper").size();
    ASSERT_TRUE(
        testing::wait_until([&] { return burns->of("keeper").size() >= keeper_at_stop + 2; }));
    const std::size_t reported = burns->of(c.uid).size();
    clock->advance(c.later_ms);
    auto released = std::async(std::launch::async, [&held] {
      ScopedThreadRole role(ThreadRole::RuntimeWorker);
      held.run();
    });
    ASSERT_EQ(released.wait_for(testing::kDeadline), std::future_status::ready);

    EXPECT_EQ(stop(m), EngineError::MessageNotDestructing);
    const auto row = test::stored_by_id(*context(), m.message_id);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->read_time, 0);
    // Ticks pass (the keeper reports them), none for the stopped message.
    const std::size_t keeper_reports = burns->of("keeper").size();
    ASSERT_TRUE(
        testing::wait_until([&] { return burns->of("keeper").size() >= keeper_reports + 2; }));
    EXPECT_EQ(burns->of(c.uid).size(), reported);
    clock->set(test::kFixtureNow);
  }
}

}  // namespace
}  // namespace vlim
