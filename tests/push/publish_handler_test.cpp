// The push dispatch against the strict test server: acknowledgements, the
// received message's road to the database and the host, and the notices and
// commands that start pulls.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/src/cmp/cmp_tables.h"
#include "engine/src/cmp/publish_handler.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/module/connection/connect_success.h"
#include "engine/src/vmsp/message/content/recall_message.h"
#include "engine/src/vmsp/message/inner_message_content_register.h"
#include "tests/offline_pull/pull_support.h"
#include "tests/platform/async_test_util.h"
#include "tests/support/dev_log_recorder.h"
#include "tests/support/full_disk.h"
#include "tests/support/gate.h"

namespace vlim::test {
namespace {

constexpr std::int64_t kT = kBeforeConnect;

class PushDispatch : public ::testing::Test, public PullFixture {
 protected:
  PushDispatch() { publish_handler::install_push_dispatch(*fx.engine); }
  // With content kinds of its own (PullFixture).
  explicit PushDispatch(SupportedMessageTypes message_types)
      : PullFixture(test_timeouts(), std::move(message_types)) {
    publish_handler::install_push_dispatch(*fx.engine);
  }

  // Pushes `topic` with `body`, then a marker push, and waits until the
  // marker has been handled: every push before it has been handled too.
  void push_and_settle(std::string topic, Bytes body, std::uint16_t id = 1, bool dup = false,
                       std::uint8_t qos = 1) {
    fx.server.push(Push{.topic = std::move(topic),
                        .message_id = id,
                        .body = std::move(body),
                        .dup = dup,
                        .qos = qos});
    settle();
  }
  void settle() {
    const std::string marker = "mark" + std::to_string(++markers_);
    fx.server.push(Push{.topic = marker, .message_id = 60'000, .qos = 0});
    // Pushes are handled one after the other: the marker's turn comes once
    // every push before it has been handled.
    ASSERT_TRUE(fx.logs->wait_for("P-publish_handler-S", "method: " + marker));
  }
  // Push A cannot be stored (`fail` makes the store fail, `restore` ends
  // that), push B after it is: A comes with the pull that starts once B is
  // stored, while neither that pull nor the cursor kept in the file passed
  // A before it came. A and B reach the store and the host once each.
  void unstored_message_comes_with_the_next_pull(const std::function<void()>& fail,
                                                 const std::function<void()>& restore) {
    fx.pull().offline_finished = true;
    auto a = pulled("a", kT + 10);
    auto b = pulled("b", kT + 20);
    a.set_attr_status(1);
    b.set_attr_status(1);
    peer.keep_messages({a, b});
    auto answer = std::make_shared<Gate>();
    auto asked_from = std::make_shared<std::atomic<std::int64_t>>(-1);
    peer.on_request = [answer, asked_from](const pb::PbPullMessageRequest& request) {
      asked_from->store(request.recv_time());
      answer->pass();
    };

    fail();
    push_and_settle("s_msg", body_of(a), 1);
    EXPECT_EQ(error_records("handle_s_msg save db error: "), 1u);
    EXPECT_TRUE(reports->heard().empty());
    restore();
    push_and_settle("s_msg", body_of(b), 2);
    ASSERT_TRUE(reports->wait_heard(1));

    // The pull asks from below A, and the cursor in the file has not passed
    // it either (a restart's pull would bring A too).
    ASSERT_TRUE(answer->wait_entered());
    EXPECT_GE(asked_from->load(), 0);
    EXPECT_LT(asked_from->load(), kT + 10);
    UserStore file;
    std::int64_t in_file = -1;
    fx.runtime.run(
        [](UserStore& s, std::filesystem::path folder, std::int64_t& out) -> asio::awaitable<void> {
          EXPECT_TRUE(co_await s.try_open(folder));
          out = (co_await s.get_pull_message_recv_time()).value_or(-1);
        }(file, user_folder(), in_file));
    EXPECT_GE(in_file, 0);
    EXPECT_LT(in_file, kT + 10);

    answer->open();
    ASSERT_TRUE(reports->wait_heard(2));
    ASSERT_TRUE(wait_records("need not pull next page"));
    settle();
    std::vector<std::string> heard;
    for (const auto& h : reports->heard()) heard.push_back(h.uid);
    EXPECT_EQ(heard, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(db_number("SELECT count(*) FROM vlt_message WHERE extra_column5 = 'a'"), 1);
    EXPECT_EQ(db_number("SELECT count(*) FROM vlt_message WHERE extra_column5 = 'b'"), 1);
    EXPECT_EQ(stored_times().recv_time, kT + 20);
    EXPECT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(client_acks(2), (std::vector<std::uint16_t>{1, 2}));
    EXPECT_TRUE(fx.server.no_errors());
  }

  // Pushes `first` (of bob's conversation), runs `damage`, then pushes a
  // message of bob's and one of carol's: each push is stored and reported
  // once and moves the cursor; nothing is recorded lost or failed, and no
  // pull is asked for.
  void push_past_damage(pb::PbMessage first, const std::function<void()>& damage) {
    fx.pull().offline_finished = true;
    auto second = pulled("b2", kT + 20);
    auto other = pulled("c1", kT + 30);
    other.set_sender_id("carol");
    for (auto* m : {&first, &second, &other}) m->set_attr_status(1);
    push_and_settle("s_msg", body_of(first), 1);
    ASSERT_TRUE(reports->wait_heard(1));
    damage();

    push_and_settle("s_msg", body_of(second), 2);
    push_and_settle("s_msg", body_of(other), 3);
    ASSERT_TRUE(reports->wait_heard(3));
    settle();
    std::vector<std::string> heard;
    for (const auto& h : reports->heard()) {
      heard.push_back(h.uid);
      EXPECT_GE(h.id, 1);
    }
    EXPECT_EQ(heard, (std::vector<std::string>{first.msg_uid(), "b2", "c1"}));
    EXPECT_EQ(db_number("SELECT count(*) FROM vlt_message"), 3);
    EXPECT_EQ(error_records("handle_s_msg message lost"), 0u);
    EXPECT_EQ(error_records("handle_s_msg save db error"), 0u);
    EXPECT_EQ(stored_times().recv_time, kT + 30);
    EXPECT_FALSE(held());
    EXPECT_EQ(peer.requests().size(), 0u);
    EXPECT_EQ(client_acks(3), (std::vector<std::uint16_t>{1, 2, 3}));
    EXPECT_TRUE(fx.server.no_errors());
  }

  // When the server received each pull, from now on.
  struct PullArrivals {
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> at;
  };
  std::shared_ptr<PullArrivals> record_pull_arrivals() {
    auto arrivals = std::make_shared<PullArrivals>();
    peer.on_request = [arrivals](const pb::PbPullMessageRequest&) {
      std::lock_guard lock(arrivals->mutex);
      arrivals->at.push_back(std::chrono::steady_clock::now());
    };
    return arrivals;
  }
  // The first five pulls of the store's retry, with its first wait 100 ms
  // and its longest 400 ms: the waits after the first try are 200, 400,
  // 400, 400 ms, where a retry that keeps its first wait takes 100 ms each;
  // each bound below is less one scheduling delay of the first try.
  static void expect_retry_backed_off(PullArrivals& arrivals) {
    std::lock_guard lock(arrivals.mutex);
    const auto& at = arrivals.at;
    ASSERT_GE(at.size(), 5u);
    const auto since_first = [&](std::size_t i) {
      return std::chrono::duration_cast<Millis>(at[i] - at[0]).count();
    };
    EXPECT_GE(since_first(1), 100);
    EXPECT_GE(since_first(2), 500);
    EXPECT_GE(since_first(3), 900);
    EXPECT_GE(since_first(4), 1'300);
  }

  // Whether a message waits for a pull.
  bool held() {
    bool out = false;
    fx.runtime.run([](std::shared_ptr<EngineContext> e, bool& o) -> asio::awaitable<void> {
      o = co_await e->user_store().has_held_pull_message_times();
    }(fx.engine, out));
    return out;
  }

  // Error records of the push handling that start with `text`.
  std::size_t error_records(std::string_view text) {
    const std::string head = R"({"description":")" + std::string(text);
    std::size_t n = 0;
    for (const auto& r : fx.logs->all()) {
      n += r.tag == "P-publish_handler-S" && r.content.starts_with(head);
    }
    return n;
  }

  std::vector<std::string> query_topics() {
    std::vector<std::string> out;
    for (const auto& f : fx.server.frames()) {
      if (f.type == frame_type::kQuery) out.push_back(f.topic);
    }
    return out;
  }

 private:
  int markers_ = 0;
};

pb::PbRequestNotifyPullMessage notice(std::int32_t type, std::int64_t time) {
  pb::PbRequestNotifyPullMessage n;
  n.set_notify_type(type);
  n.set_ntf_time(time);
  return n;
}

TEST_F(PushDispatch, ReceivedMessageIsAcknowledgedStoredAndReportedOnce) {
  push_and_settle("s_msg", body_of(pulled("u1", kT)), 7);
  EXPECT_EQ(client_acks(1), std::vector<std::uint16_t>{7});
  ASSERT_TRUE(reports->wait_heard(1));
  auto heard = reports->heard();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].uid, "u1");
  EXPECT_EQ(heard[0].info, (ReceivedInfo{0, false, false}));
  const auto stored = stored_by_uid("u1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->message_id, heard[0].id);
  EXPECT_EQ(stored->target_id, "bob");
  EXPECT_EQ(records("method: s_msg"), 1u);
  EXPECT_EQ(records("handle_s_msg to pb success, uid=u1 "), 1u);
  EXPECT_EQ(
      records(fmt::format("handle_s_msg save db success , obj_name=VL:TxtMsg, msg_id={}, uid=u1 ",
                          stored->message_id)),
      1u);

  // Pushed again with dup set, then with QoS 0: neither is acknowledged;
  // the stored copy keeps its id and is reported again.
  push_and_settle("s_msg", body_of(pulled("u1", kT)), 8, true);
  push_and_settle("s_msg", body_of(pulled("u1", kT)), 9, false, 0);
  EXPECT_EQ(client_acks(), std::vector<std::uint16_t>{7});
  heard = reports->heard();
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[1].id, heard[0].id);
  EXPECT_EQ(heard[2].id, heard[0].id);
  EXPECT_TRUE(fx.server.no_errors());
}

TEST_F(PushDispatch, ContentKindDecidesStoringAndHandOver) {
  auto counted = pulled("u-counted", kT, 0, "App:Custom");
  counted.set_attr_status(0x30);
  auto unsaved = pulled("u-unsaved", kT, 0, "App:Other");
  auto command = pulled("c1", kT, 0, "VL:RcCmd");
  push_and_settle("s_msg", body_of(counted), 1);
  push_and_settle("s_msg", body_of(unsaved), 2);
  push_and_settle("s_msg", body_of(command), 3);

  const auto heard = reports->heard();
  ASSERT_EQ(heard.size(), 2u);  // the command reaches the command handling only
  EXPECT_EQ(heard[0].uid, "u-counted");
  EXPECT_GE(heard[0].id, 1);
  EXPECT_EQ(heard[1].uid, "u-unsaved");
  EXPECT_EQ(heard[1].id, 0);
  EXPECT_TRUE(stored_by_uid("u-counted"));
  EXPECT_FALSE(stored_by_uid("u-unsaved"));
  EXPECT_FALSE(stored_by_uid("c1"));
  // Under the host's registration of its name the command holds no recall
  // content: the recall branch refuses it.
  EXPECT_EQ(records("handle_s_msg handle_receive_cmd_message, err=InvalidArgumentMessageContent, "
                    "obj_name=VL:RcCmd, uid=c1 "),
            1u);
  EXPECT_EQ(client_acks(3), (std::vector<std::uint16_t>{1, 2, 3}));
  EXPECT_TRUE(fx.server.no_errors());
}

TEST_F(PushDispatch, CursorMovesOnlyForwardAndOnlyAfterTheOfflinePull) {
  const auto push_msg = [&](std::string uid, std::int64_t time, std::int64_t attr, int dir) {
    auto m = pulled(std::move(uid), time);
    m.set_attr_status(attr);
    if (dir != 0) m.set_direction(dir);
    push_and_settle("s_msg", body_of(m));
  };
  // Before the offline pull has finished: stored and reported, cursor kept.
  push_msg("a", kT + 10, 1, 0);
  EXPECT_EQ(stored_times(), (PullCheckpoints{}));

  fx.pull().offline_finished = true;
  struct Step {
    const char* uid;
    std::int64_t time;
    std::int64_t attr;
    int direction;
    PullCheckpoints after;
  } steps[] = {
      {"b", kT + 20, 1, 0, {.recv_time = kT + 20}},
      {"c", kT + 15, 1, 0, {.recv_time = kT + 20}},                        // older: kept
      {"d", kT + 30, 0, 0, {.recv_time = kT + 20}},                        // not a cursor message
      {"e", kT + 25, 1, 1, {.recv_time = kT + 20, .send_time = kT + 25}},  // own: send cursor
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.uid);
    push_msg(s.uid, s.time, s.attr, s.direction);
    EXPECT_EQ(stored_times(), s.after);
  }
  std::size_t cursor_records = 0;
  for (const auto& r : fx.logs->all()) cursor_records += r.tag == "P-update_pull_message-S";
  EXPECT_EQ(cursor_records, 2u);
  EXPECT_EQ(reports->heard().size(), 5u);
  EXPECT_TRUE(fx.server.no_errors());
}

// A push is acknowledged before it is handled: one the store refused is
// never pushed again, and the cursor that the next stored push moves must
// not skip it.
TEST_F(PushDispatch, AMessageTheFullDiskRefusedComesWithThePullOnceWritesWork) {
  std::optional<FullDisk> disk;
  unstored_message_comes_with_the_next_pull([&] { disk.emplace(user_folder()); },
                                            [&] { disk->free_space(); });
  EXPECT_GE(disk->refused(), 1u);
}

// A full disk fails every message the store is handed: the developer log
// tells of it when the failures start, and once more, with how many writes
// failed, when writing works again; never once per message.
TEST_F(PushDispatch, AFullDiskIsToldWhenItStartsAndWhenWritingWorksAgain) {
  auto& dev_log = DevLogRecorder::install();
  constexpr int kPushes = 1000;
  {
    FullDisk disk(user_folder());
    dev_log.take();
    for (int i = 0; i < kPushes; ++i) {
      fx.server.push(Push{.topic = "s_msg",
                          .message_id = static_cast<std::uint16_t>(i + 1),
                          .body = body_of(pulled("f" + std::to_string(i), kT + i))});
    }
    settle();
    EXPECT_EQ(error_records("handle_s_msg save db error: DatabaseIOError"),
              static_cast<std::size_t>(kPushes));
    std::size_t errors = 0;
    for (const auto& r : dev_log.take()) errors += r.level == 1;
    EXPECT_GE(errors, 1u);
    EXPECT_LE(errors, 3u);

    disk.free_space();
    push_and_settle("s_msg", body_of(pulled("after", kT + kPushes)), kPushes + 1);
    ASSERT_TRUE(reports->wait_heard(1));
  }
  std::vector<std::string> told;
  for (const auto& r : dev_log.take()) {
    if (r.text.find("writing the user database works again") != std::string::npos) {
      told.push_back(r.text);
    }
  }
  EXPECT_EQ(told, (std::vector<std::string>{"writing the user database works again: 1000 "
                                            "writes failed"}));
  EXPECT_EQ(db_number("SELECT count(*) FROM vlt_message"), 1);
  EXPECT_TRUE(fx.server.no_errors());
}

// A push that arrives while no login's files are open (a link's first
// pushes may come before its connect has opened them) is no login's to
// write: nothing is stored or held, and the offline pull of the login that
// opens the files brings it, as its cursor never passed it.
TEST_F(PushDispatch, AMessagePushedBeforeTheUsersFilesOpenedComesWithTheOfflinePull) {
  auto a = pulled("a", kT + 10);
  a.set_attr_status(1);
  peer.keep_messages({a});
  fx.runtime.run([](std::shared_ptr<EngineContext> e) -> asio::awaitable<void> {
    co_await e->db_agent().close();
    co_await e->user_store().close();
  }(fx.engine));
  push_and_settle("s_msg", body_of(a), 1);
  EXPECT_EQ(records("method: s_msg outside the login of its link, left to its next pull"), 1u);
  EXPECT_TRUE(reports->heard().empty());

  fx.runtime.run([](std::shared_ptr<EngineContext> e,
                    std::filesystem::path folder) -> asio::awaitable<void> {
    EXPECT_TRUE(
        co_await e->db_agent().try_open(e, app_store_folder(e->engine_config()), "test-user"));
    EXPECT_TRUE(co_await e->user_store().try_open(folder, co_await e->db_agent().login()));
  }(fx.engine, user_folder()));
  EXPECT_FALSE(held());
  pull();
  ASSERT_TRUE(reports->wait_heard(1));
  EXPECT_EQ(reports->heard()[0].uid, "a");
  EXPECT_EQ(db_number("SELECT count(*) FROM vlt_message WHERE extra_column5 = 'a'"), 1);
  EXPECT_EQ(stored_times().recv_time, kT + 10);
  EXPECT_EQ(client_acks(1), (std::vector<std::uint16_t>{1}));
  EXPECT_TRUE(fx.server.no_errors());
}

// A message the store refuses for what it is (its content over the row's
// limit) can never be stored: it is recorded as lost and passed, so it holds
// neither the cursor nor the pulls, and the next link's offline pull brings
// what came while no link was up, and ends.
TEST_F(PushDispatch, AMessageTheStoreRefusesIsLostAloneAndTheOfflinePullStillEnds) {
  fx.pull().offline_finished = true;
  auto big = pulled("big", kT + 10);
  big.set_content(R"({"content":")" + std::string(140'000, 'x') + R"("})");
  std::vector<pb::PbMessage> kept = {big};
  for (int i = 1; i <= 9; ++i) kept.push_back(pulled("m" + std::to_string(i), kT + 10 + i));
  for (auto& m : kept) m.set_attr_status(1);
  peer.keep_messages(kept);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    push_and_settle("s_msg", body_of(kept[i]), static_cast<std::uint16_t>(i + 1));
  }
  ASSERT_TRUE(reports->wait_heard(9));
  EXPECT_EQ(error_records("handle_s_msg message lost: ContentTooLarge, uid=big "), 1u);
  EXPECT_EQ(stored_times().recv_time, kT + 19);
  EXPECT_EQ(peer.requests().size(), 0u);

  // A new link, whose server holds a message that came while none was up.
  auto offline = pulled("offline", kT + 100);
  kept.push_back(offline);
  peer.keep_messages(kept);
  // Each push is acknowledged once it is handled, a little after the host
  // heard it: the link is closed only once every acknowledgement is out.
  EXPECT_EQ(client_acks(10), (std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  fx.server.close();
  ASSERT_TRUE(fx.logs->wait_for("P-connect_vmsp_end-S", "loop_vmsp_recv() done!"));
  ASSERT_TRUE(fx.connect_user());
  // As the connect of a new link does before its offline pull.
  fx.pull().offline_finished = false;
  fx.runtime.run(pull_offline_message(fx.engine));
  ASSERT_TRUE(reports->wait_completed(1));
  ASSERT_TRUE(reports->wait_heard(10));
  settle();
  std::vector<std::string> heard;
  for (const auto& h : reports->heard()) heard.push_back(h.uid);
  EXPECT_EQ(heard, (std::vector<std::string>{"m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9",
                                             "offline"}));
  EXPECT_TRUE(fx.pull().offline_finished.load());
  EXPECT_EQ(stored_times().recv_time, kT + 100);
  EXPECT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(db_number("SELECT count(*) FROM vlt_message"), 10);
  EXPECT_TRUE(fx.server.no_errors());
}

// A conversation row the store cannot read as it expects is the store's
// fault, not the message's: a message pushed to that conversation, and one
// pushed to another, are each stored and reported once and move the cursor;
// nothing is recorded lost and no pull is asked for.
class DamagedConversationRow : public PushDispatch,
                               public ::testing::WithParamInterface<PullFixture::DamagedRow> {};

TEST_P(DamagedConversationRow, LosesNoPushedMessage) {
  push_past_damage(pulled("b1", kT + 10), [&] { GetParam().damage(*this); });
  EXPECT_EQ(db_number("SELECT unread_count FROM vlt_conversation WHERE target_id = 'bob'"),
            GetParam().unread_after_one_more);
  EXPECT_EQ(db_number("SELECT unread_count FROM vlt_conversation WHERE target_id = 'carol'"), 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, DamagedConversationRow,
                         ::testing::ValuesIn(PullFixture::damaged_rows()),
                         [](const auto& info) { return info.param.name; });

// A stored message row the store cannot read as it expects is the store's
// fault, not the pushed message's: a message pushed to that row's
// conversation, and one pushed to another, are each stored and reported once
// and move the cursor; nothing is recorded lost and no pull is asked for.
class DamagedMessageRow : public PushDispatch,
                          public ::testing::WithParamInterface<PullFixture::DamagedMessageRow> {};

TEST_P(DamagedMessageRow, LosesNoPushedMessage) {
  push_past_damage(repeated_message(GetParam(), "b1", kT + 10),
                   [&] { damage_message_row(GetParam()); });
}

INSTANTIATE_TEST_SUITE_P(Rows, DamagedMessageRow,
                         ::testing::ValuesIn(PullFixture::damaged_message_rows()),
                         [](const auto& info) { return info.param.name; });

// A message held for a pull belongs to the user it was held for: a push of
// one user handled after that user's files closed leaves the pulls of the
// user whose files open next alone.
TEST_F(PushDispatch, AHeldMessageStaysWithItsUser) {
  fx.pull().offline_finished = true;
  fx.runtime.run([](std::shared_ptr<EngineContext> e) -> asio::awaitable<void> {
    co_await e->db_agent().close();
    co_await e->user_store().close();
  }(fx.engine));
  auto a = pulled("a", kT + 10);
  a.set_attr_status(1);
  push_and_settle("s_msg", body_of(a), 1);
  EXPECT_EQ(records("method: s_msg outside the login of its link, left to its next pull"), 1u);

  const auto other_folder = fx.store.path() / "app-key" / "user-b";
  fx.runtime.run([](std::shared_ptr<EngineContext> e,
                    std::filesystem::path folder) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await e->db_agent().try_open(e, app_store_folder(e->engine_config()), "user-b"));
    EXPECT_TRUE(co_await e->user_store().try_open(folder));
    EXPECT_TRUE(co_await e->user_store().set_pull_message_recv_time(kT + 1000));
  }(fx.engine, other_folder));
  EXPECT_FALSE(held());
  pull();
  ASSERT_TRUE(peer.wait_requests(1));
  pb::PbPullMessageRequest asked;
  const auto requests = peer.requests();
  ASSERT_TRUE(
      asked.ParsePartialFromArray(requests[0].data(), static_cast<int>(requests[0].size())));
  EXPECT_EQ(asked.recv_time(), kT + 1000);
  ASSERT_TRUE(wait_records("need not pull next page"));
  fx.runtime.run([](std::shared_ptr<EngineContext> e) -> asio::awaitable<void> {
    EXPECT_EQ(co_await e->user_store().raise_pull_message_recv_time(kT + 2000), true);
  }(fx.engine));
  EXPECT_EQ(stored_times().recv_time, kT + 2000);
  EXPECT_TRUE(fx.server.no_errors());
}

// Space comes back and nothing else happens: the message held for want of
// it is pulled on the store's retry, without waiting for another push.
TEST_F(PushDispatch, AHeldMessageIsPulledOnTheStoreRetry) {
  fx.engine->timeouts.store_retry = Millis{100};
  fx.pull().offline_finished = true;
  auto a = pulled("a", kT + 10);
  a.set_attr_status(1);
  peer.keep_messages({a});
  {
    FullDisk disk(user_folder());
    push_and_settle("s_msg", body_of(a), 1);
    EXPECT_EQ(error_records("handle_s_msg save db error: DatabaseIOError"), 1u);
  }
  ASSERT_TRUE(reports->wait_heard(1));
  ASSERT_TRUE(vlim::testing::wait_until([&] { return !held(); }));
  EXPECT_EQ(reports->heard()[0].uid, "a");
  EXPECT_EQ(db_number("SELECT count(*) FROM vlt_message WHERE extra_column5 = 'a'"), 1);
  EXPECT_EQ(stored_times().recv_time, kT + 10);
  // Nothing held: the retry has ended, and no pull follows.
  const auto pulls = peer.requests().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(peer.requests().size(), pulls);
  EXPECT_EQ(reports->heard().size(), 1u);
  EXPECT_TRUE(fx.server.no_errors());
}

// While the store keeps failing, its retry waits twice as long after each
// try, tells of the failures once, and pulls only while the link is up: a
// lost link stops it, and the next connect's pull catches up (a store that
// still fails there starts the retry again). Once the message is stored,
// the retry ends.
TEST_F(PushDispatch, TheStoreRetryBacksOffAndRunsOnlyWithALink) {
  fx.engine->timeouts.store_retry = Millis{100};
  fx.engine->timeouts.store_retry_max = Millis{400};
  fx.pull().offline_finished = true;
  auto a = pulled("a", kT + 10);
  a.set_attr_status(1);
  peer.keep_messages({a});
  auto arrivals = record_pull_arrivals();
  const auto pulls_started = [this] { return count_records("pulling message , send="); };
  const auto failures_told = [this] {
    return count_records("insert_messages_and_conversations error: DatabaseIOError");
  };

  FullDisk disk(user_folder());
  push_and_settle("s_msg", body_of(a), 1);
  ASSERT_TRUE(peer.wait_requests(5));
  expect_retry_backed_off(*arrivals);
  EXPECT_EQ(failures_told(), 1u);

  // No link: no pull, however long the store fails.
  fx.server.close();
  ASSERT_TRUE(vlim::testing::wait_until([&] { return fx.status() == ConnectionStatus::idle(); }));
  const std::size_t before_loss = pulls_started();
  std::this_thread::sleep_for(std::chrono::milliseconds(1'200));
  // A try may have read the status just before the link went.
  EXPECT_LE(pulls_started(), before_loss + 1);

  // The link comes back: its offline pull brings the message, and the store
  // that still fails holds it again.
  const std::size_t received = peer.requests().size();
  ASSERT_TRUE(fx.connect_user());
  fx.pull().offline_finished = false;
  fx.runtime.run(pull_offline_message(fx.engine));
  ASSERT_TRUE(peer.wait_requests(received + 3));
  EXPECT_EQ(failures_told(), 1u);
  EXPECT_TRUE(reports->heard().empty());

  disk.free_space();
  ASSERT_TRUE(reports->wait_heard(1));
  ASSERT_TRUE(vlim::testing::wait_until([&] { return !held(); }));
  ASSERT_TRUE(wait_records("storing pulled messages works again: "));
  EXPECT_EQ(count_records("storing pulled messages works again: "), 1u);
  EXPECT_EQ(stored_times().recv_time, kT + 10);
  const std::size_t after = peer.requests().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(1'000));
  EXPECT_EQ(peer.requests().size(), after);
  EXPECT_EQ(reports->heard().size(), 1u);
  EXPECT_EQ(failures_told(), 1u);
  EXPECT_TRUE(fx.server.no_errors());
}

// The engine's own content kinds, whose commands act on the stored
// messages.
class PushedCommands : public PushDispatch {
 protected:
  PushedCommands() : PushDispatch(InnerMessageContentRegister::support_message_type()) {}
};

// A pushed command the full disk keeps failing holds its cursor below it as
// a message the store refused does: the store's retry pulls it again, twice
// as long after each try, the failures are told once, and pushes are still
// handled and heard meanwhile. Once the disk is free the retry's pull
// applies it, the host hears of it once, and the retry ends.
TEST_F(PushedCommands, ACommandTheDiskKeepsFailingHoldsItsCursorWhileTheRetryBacksOff) {
  fx.engine->timeouts.store_retry = Millis{100};
  fx.engine->timeouts.store_retry_max = Millis{400};
  fx.pull().offline_finished = true;
  auto victim = stored_text("victim", R"({"content":"victim"})");
  victim.sent_time = kT - 5;
  ASSERT_EQ(store({victim}).size(), 1u);
  fx.runtime.run([](std::shared_ptr<EngineContext> e) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await e->user_store().set_pull_message_recv_time(kT));
  }(fx.engine));
  auto recalled = std::make_shared<std::atomic<int>>(0);
  fx.runtime.run(fx.engine->status_manager().set_message_recalled_listener(
      [recalled](MessageBox, std::optional<RecallNotificationMessage>) { ++*recalled; }));
  auto recall = pulled("cmd", kT + 10, 0, "VL:RcCmd");
  recall.set_content(R"({"conversationType":1,"targetId":"bob","messageUId":"victim",)"
                     R"("sentTime":1699999000010})");
  // Of a kind that is not stored: heard even while the disk is full.
  auto status = pulled("status", kT + 20, 0, "App:Status");
  for (auto* m : {&recall, &status}) m->set_attr_status(1);
  peer.keep_messages({recall, status});
  auto arrivals = record_pull_arrivals();
  const auto failures_told = [this] {
    return count_records("handle_receive_cmd_message error DatabaseIOError");
  };

  FullDisk disk(user_folder());
  push_and_settle("s_msg", body_of(recall), 1);
  EXPECT_EQ(error_records("handle_s_msg handle_receive_cmd_message, err=DatabaseIOError, "
                          "obj_name=VL:RcCmd, uid=cmd "),
            1u);
  push_and_settle("s_msg", body_of(status), 2);
  ASSERT_TRUE(reports->wait_heard(1));
  ASSERT_TRUE(peer.wait_requests(5));
  expect_retry_backed_off(*arrivals);
  EXPECT_EQ(failures_told(), 1u);
  EXPECT_LT(stored_times().recv_time, kT + 10);
  EXPECT_EQ(recalled->load(), 0);

  disk.free_space();
  ASSERT_TRUE(vlim::testing::wait_until([&] { return recalled->load() == 1; }));
  ASSERT_TRUE(vlim::testing::wait_until([&] { return !held(); }));
  ASSERT_TRUE(wait_records("storing pulled messages works again: "));
  ASSERT_TRUE(pull_ended());
  const auto row = stored_by_uid("victim");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->content.msg_type().object_name, "VL:RcNtf");
  EXPECT_EQ(stored_times().recv_time, kT + 20);
  const std::size_t pulls = peer.requests().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(1'000));
  EXPECT_EQ(peer.requests().size(), pulls);
  EXPECT_EQ(recalled->load(), 1);
  EXPECT_EQ(reports->heard_uids(), std::vector<std::string>{"status"});
  EXPECT_EQ(failures_told(), 1u);
  EXPECT_EQ(count_records("storing pulled messages works again: "), 1u);
  EXPECT_EQ(client_acks(2), (std::vector<std::uint16_t>{1, 2}));
  EXPECT_TRUE(fx.server.no_errors());
}

// The retry of a held command lasts only while its cause can be the store:
// once the link is gone it ends, asks nothing more, and the cursor stays
// below the command, so the next connect's pull applies it once.
TEST_F(PushedCommands, AHeldCommandsRetryEndsWithItsLinkAndTheNextConnectAppliesIt) {
  fx.engine->timeouts.store_retry = Millis{100};
  fx.engine->timeouts.store_retry_max = Millis{400};
  fx.pull().offline_finished = true;
  auto victim = stored_text("victim", R"({"content":"victim"})");
  victim.sent_time = kT - 5;
  ASSERT_EQ(store({victim}).size(), 1u);
  fx.runtime.run([](std::shared_ptr<EngineContext> e) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await e->user_store().set_pull_message_recv_time(kT));
  }(fx.engine));
  auto recalled = std::make_shared<std::atomic<int>>(0);
  fx.runtime.run(fx.engine->status_manager().set_message_recalled_listener(
      [recalled](MessageBox, std::optional<RecallNotificationMessage>) { ++*recalled; }));
  auto recall = pulled("cmd", kT + 10, 0, "VL:RcCmd");
  recall.set_content(R"({"conversationType":1,"targetId":"bob","messageUId":"victim",)"
                     R"("sentTime":1699999000010})");
  recall.set_attr_status(1);
  peer.keep_messages({recall});

  FullDisk disk(user_folder());
  push_and_settle("s_msg", body_of(recall), 1);
  ASSERT_TRUE(peer.wait_requests(2));
  EXPECT_EQ(client_acks(1), (std::vector<std::uint16_t>{1}));
  fx.server.close();
  ASSERT_TRUE(fx.logs->wait_for("P-connect_vmsp_end-S", "loop_vmsp_recv() done!"));
  ASSERT_TRUE(wait_records("no link: held messages wait for the next connect"));
  const std::size_t pulls = peer.requests().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(1'000));
  EXPECT_EQ(peer.requests().size(), pulls);
  EXPECT_LT(stored_times().recv_time, kT + 10);
  EXPECT_EQ(recalled->load(), 0);

  disk.free_space();
  ASSERT_TRUE(fx.connect_user());
  fx.pull().offline_finished = false;
  fx.runtime.run(pull_offline_message(fx.engine));
  ASSERT_TRUE(vlim::testing::wait_until([&] { return recalled->load() == 1; }));
  ASSERT_TRUE(pull_ended());
  const auto row = stored_by_uid("victim");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->content.msg_type().object_name, "VL:RcNtf");
  EXPECT_EQ(stored_times().recv_time, kT + 10);
  EXPECT_EQ(recalled->load(), 1);
  EXPECT_TRUE(fx.server.no_errors());
}

TEST_F(PushDispatch, UserNoticesStartOnePullAndRaiseTheMarkDuringIt) {
  // Both notices arrive before the first pull's answer can: the second only
  // raises the mark, and the answer's handling pulls once more for it. The
  // server holds its first answer until the second notice has been handled,
  // so a slow engine cannot finish the pull in between; the notices go in
  // one write, so that the server's thread, held meanwhile, has sent both.
  peer.page(0, page_of({pulled("n1", kT + 1)}, kT + 1, true));
  auto answered = std::make_shared<std::atomic<int>>(0);
  peer.on_request = [this, answered](const pb::PbPullMessageRequest&) {
    if (answered->fetch_add(1) != 0) return;
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (records("is pulling message, set max_ntf_time") == 0 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  fx.server.push_together(
      {Push{.topic = "s_ntf", .message_id = 1, .body = body_of(notice(1, kT + 1))},
       Push{.topic = "s_ntf", .message_id = 2, .body = body_of(notice(1, kT + 2))}});
  ASSERT_TRUE(peer.wait_requests(2));
  ASSERT_TRUE(wait_records("need not pull next page"));
  settle();
  EXPECT_EQ(peer.requests().size(), 2u);
  EXPECT_EQ(records("is pulling message, set max_ntf_time"), 1u);
  EXPECT_EQ(records("handle_s_ntf to pb success, ntf_type=1  "), 2u);
  EXPECT_EQ(fx.pull().max_ntf_time.load(), 0);

  // A notice no later than the stored receive time pulls nothing.
  push_and_settle("s_ntf", body_of(notice(1, kT + 1)));
  EXPECT_EQ(records("ntf_time <= recv_time, do not pull message"), 1u);
  EXPECT_EQ(peer.requests().size(), 2u);
  EXPECT_TRUE(fx.server.no_errors());
}

TEST_F(PushDispatch, ServerCommands) {
  fx.server.on_query("pullSeAtts", Answer{.silent = true});
  struct Case {
    std::int32_t type;
    const char* error_record;  // empty: none
  } cases[] = {{1, ""},
               {6, ""},
               {7, ""},
               {65535, ""},
               {0, "handle_s_cmd got unsupported cmd type: 0"},
               {5, "handle_s_cmd got unsupported cmd type: 5"},
               {-3, "handle_s_cmd got unsupported cmd type: -3"}};
  for (const auto& c : cases) push_and_settle("s_cmd", body_of(notice(c.type, kT)));
  std::size_t errors = 0;
  for (const auto& r : fx.logs->all()) {
    errors += r.tag == "P-publish_handler-S" &&
              r.content.find("unsupported cmd type") != std::string::npos;
  }
  EXPECT_EQ(errors, 3u);
  for (const auto& c : cases) {
    if (*c.error_record != '\0') EXPECT_EQ(records(c.error_record), 1u) << c.type;
  }
  EXPECT_EQ(records("handle_s_cmd to pb success "), std::size(cases));
  EXPECT_TRUE(query_topics().empty());

  // A conversation-status change later than the stored sync time pulls
  // from that time; one not later pulls nothing.
  push_and_settle("s_cmd", body_of(notice(3, 0)));
  EXPECT_TRUE(query_topics().empty());
  push_and_settle("s_cmd", body_of(notice(3, kT)));
  ASSERT_TRUE(fx.server.wait_query_topics({"pullSeAtts"}, kWait));
  const auto frames = fx.server.frames();
  const auto pull = std::find_if(frames.begin(), frames.end(), [](const ReceivedFrame& f) {
    return f.type == frame_type::kQuery && f.topic == "pullSeAtts";
  });
  ASSERT_NE(pull, frames.end());
  EXPECT_EQ(read_body<pb::PbPullConversationStatusRequest>(*pull).sync_time(), 0);
  EXPECT_EQ(query_topics().size(), 1u);
  EXPECT_TRUE(fx.server.no_errors());
}

TEST_F(PushDispatch, CallSignalsAndUnhandledTopics) {
  std::vector<std::vector<RtcKvInfo>> signals;
  std::vector<std::vector<std::uint8_t>> events;
  std::mutex mutex;
  fx.runtime.run(
      fx.engine->status_manager().set_rtc_kv_signaling_listener([&](std::vector<RtcKvInfo> kv) {
        std::lock_guard lock(mutex);
        signals.push_back(std::move(kv));
      }));
  fx.runtime.run(
      fx.engine->status_manager().set_rtc_room_event_listener([&](std::vector<std::uint8_t> raw) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(raw));
      }));
  fx.engine->rtc_max_time = 500;
  pb::PbRtcPubCall call;
  call.set_key("k");
  call.set_value("v");
  call.set_max_time(400);
  push_and_settle("s_pubCall", body_of(call), 1);
  push_and_settle("s_pubCall", {}, 2);
  push_and_settle("rtc_ntf", Bytes{1, 2, 3}, 3);
  push_and_settle("rtc_ntf", {}, 4);
  for (const char* topic : {"s_stat", "s_opNtf", "updRTime", "updUgRTime"}) {
    push_and_settle(topic, {}, 5);
    EXPECT_EQ(records(fmt::format("unsupported publish method: {}", topic)), 1u);
  }
  push_and_settle("pgMsg", {}, 6);
  push_and_settle("s_us", {}, 7);

  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(signals.size(), 1u);  // below the mark, still reported
    ASSERT_EQ(signals[0].size(), 1u);
    EXPECT_EQ(signals[0][0], RtcKvInfo::new_("k", "v"));
    EXPECT_EQ(events, (std::vector<std::vector<std::uint8_t>>{{1, 2, 3}}));
  }
  EXPECT_EQ(fx.engine->rtc_max_time.load(), 500);
  EXPECT_EQ(records("handle_s_pub_call got empty pb_data"), 1u);
  EXPECT_EQ(records("handle_rtc_ntf got empty pb_data"), 1u);
  EXPECT_EQ(records("handle_repost_msg: pgMsg"), 1u);
  EXPECT_EQ(records("handle_s_us got empty pb_data"), 1u);
  EXPECT_EQ(client_acks(10), (std::vector<std::uint16_t>{1, 2, 3, 4, 5, 5, 5, 5, 6, 7}));
  EXPECT_TRUE(fx.server.no_errors());
}

TEST_F(PushDispatch, PushWithoutLiveLinkIsStillHandled) {
  std::atomic<int> signals = 0;
  fx.runtime.run(fx.engine->status_manager().set_rtc_kv_signaling_listener(
      [&](std::vector<RtcKvInfo>) { ++signals; }));
  fx.release_link();
  pb::PbRtcPubCall call;
  call.set_max_time(900);
  VmspPublish publish;
  publish.topic = "s_pubCall";
  publish.message_id = 3;
  publish.header.qos = VmspQos::QosAtLastOnce;
  publish.body = body_of(call);
  auto tables =
      std::make_shared<CmpTables>(fx.engine, fx.runtime.executor(), fx.runtime.executor());
  fx.runtime.run(publish_handler::handle_publish(fx.engine, std::move(publish),
                                                 RepostCache(tables, tables->new_generation())));
  EXPECT_EQ(signals.load(), 1);
  EXPECT_EQ(fx.engine->rtc_max_time.load(), 900);
  EXPECT_TRUE(fx.server.no_errors());
}

}  // namespace
}  // namespace vlim::test
