// The offline pull against the strict test server: a chain of pages stored,
// de-duplicated, reported and followed, the pull times it advances, and the
// failures that must leave the times and the pull mark as they were.
#include <gtest/gtest.h>

#include <future>

#include "engine/src/cmp/publish_handler.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/vmsp/message/content/undef_message.h"
#include "tests/offline_pull/pull_support.h"
#include "tests/platform/async_test_util.h"
#include "tests/support/dev_log_recorder.h"
#include "tests/support/full_disk.h"
#include "tests/wire/wire_bytes.h"

namespace vlim::test {
namespace {

constexpr std::int64_t kT = kBeforeConnect;

// Refuses to store the message whose server uid is 'bad', and only that one.
constexpr std::string_view kRefuseBad =
    "CREATE TRIGGER refuse_pulled BEFORE INSERT ON vlt_message "
    "WHEN NEW.extra_column5 = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END;";

TEST_F(OfflinePull, ChainOfTwoPages) {
  const auto ids =
      store({stored_text("u-stored", R"({"content":"old"})"), stored_text("u-empty", "")});
  ASSERT_EQ(ids.size(), 2u);

  auto own = pulled("u-own", kT + 15);
  own.set_direction(1);
  peer.page(0, page_of({pulled("c1", kT + 10, 0, "VL:RcCmd"), pulled("u-stored", kT + 11),
                        pulled("u-empty", kT + 12), pulled("u-r1", kT + 13, 77),
                        pulled("u-r2", kT + 14, 77), own, pulled("u-new", kT + 16)},
                       kT + 5, false, 500));
  peer.page(kT + 16, page_of({pulled("u-p2", kAfterConnect)}, kT + 100, true));

  // Page 1 is reported only after its next query has reached the server.
  auto next_seen = std::make_shared<std::promise<bool>>();
  auto next_seen_result = next_seen->get_future();
  reports->before_record = [this, next_seen, first = true](const MessageBox&) mutable {
    if (!first) return;
    first = false;
    next_seen->set_value(peer.wait_requests(2, Millis{20'000}));
  };

  pull();
  ASSERT_TRUE(reports->wait_heard(5));
  ASSERT_TRUE(wait_records("need not pull next page"));
  EXPECT_TRUE(next_seen_result.get());

  const auto heard = reports->heard();
  ASSERT_EQ(heard.size(), 5u);
  const struct {
    std::string uid;
    std::int32_t left;
    bool has_more;
    bool offline;
  } expected[] = {
      {"u-empty", 3, true, true}, {"u-r1", 2, true, true},   {"u-own", 1, true, true},
      {"u-new", 0, true, true},   {"u-p2", 0, false, false},
  };
  for (std::size_t i = 0; i < heard.size(); ++i) {
    SCOPED_TRACE(expected[i].uid);
    EXPECT_EQ(heard[i].uid, expected[i].uid);
    EXPECT_EQ(heard[i].info,
              (ReceivedInfo{expected[i].left, expected[i].has_more, expected[i].offline}));
    EXPECT_GE(heard[i].id, 1);
  }
  EXPECT_EQ(heard[0].id, ids[1]);  // the stored row with empty content, rewritten
  ASSERT_TRUE(reports->wait_completed(1));
  EXPECT_EQ(reports->completed(), 1);

  // The second query carries the times stored after page 1.
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(decode_raw(requests[0]), "1: 0\n2: 0\n4: 1\n6: 0\n7: 0\n");
  EXPECT_EQ(decode_raw(requests[1]), "1: " + std::to_string(kT + 16) + "\n2: 0\n4: 1\n6: " +
                                         std::to_string(kT + 15) + "\n7: 500\n");
  EXPECT_EQ(
      stored_times(),
      (PullCheckpoints{.recv_time = kAfterConnect, .send_time = kT + 15, .broadcast_time = 500}));

  EXPECT_EQ(count_records("parse to msgbox success , size=6"), 1u);
  EXPECT_EQ(count_records("parse to msgbox success , size=1"), 1u);
  EXPECT_EQ(count_records("handle_receive_cmd_message,  obj_name=VL:RcCmd ,message_id=0 ,uid=c1 "
                          ",cuid=0"),
            1u);
  EXPECT_EQ(count_records("insert message success,  obj_name=VL:TxtMsg ,message_id=" +
                          std::to_string(heard[3].id) + " ,uid=u-new ,cuid=0"),
            1u);
  EXPECT_EQ(count_records("insert message success,  obj_name=VL:TxtMsg ,message_id=" +
                          std::to_string(heard[1].id) + " ,uid=u-r1 ,cuid=77"),
            1u);
  EXPECT_EQ(count_records("uid=u-stored"), 0u);
  EXPECT_EQ(count_records("uid=u-r2"), 0u);
  EXPECT_EQ(count_records("need pull next page"), 1u);

  // The stored copy with content is untouched; the empty one now has its text.
  EXPECT_EQ(stored_by_uid("u-stored")->content.content().encode(),
            Result<std::string>(R"({"content":"old"})"));
  EXPECT_EQ(stored_by_uid("u-empty")->content.content().encode(),
            Result<std::string>(R"({"content":"u-empty"})"));
  EXPECT_FALSE(stored_by_uid("u-r2"));
  EXPECT_FALSE(stored_by_uid("c1"));
  EXPECT_EQ(stored_by_uid("u-own")->sender_id, "test-user");
  EXPECT_TRUE(pull_ended());
  EXPECT_TRUE(fx.pull().offline_finished.load());

  // A later finished page of the same connection: no second completion, and
  // an empty page asks for nothing and reports nothing.
  pull();
  ASSERT_TRUE(wait_records("need not pull next page", 2));
  EXPECT_EQ(reports->completed(), 1);
  EXPECT_EQ(reports->heard().size(), 5u);
  EXPECT_EQ(peer.requests().size(), 3u);
  EXPECT_TRUE(fx.server.no_errors());
}

// A pulled message newer than a conversation's latest becomes its latest,
// with its time; an older one in the same page does not.
TEST_F(OfflinePull, NewerPulledMessageBecomesTheConversationsLatest) {
  const auto ids = store({stored_text("u-stored", R"({"content":"old"})")});
  ASSERT_EQ(ids.size(), 1u);
  peer.page(0, page_of({pulled("u-new", kT + 20), pulled("u-older", kT - 5)}, kT + 20, true));

  pull();
  ASSERT_TRUE(reports->wait_heard(2));
  const auto newest = stored_by_uid("u-new");
  ASSERT_TRUE(newest);

  Result<std::optional<ConversationEntry>> entry = std::unexpected(EngineError::NotSupportedYet);
  fx.runtime.run([](std::shared_ptr<EngineContext> e,
                    Result<std::optional<ConversationEntry>>& o) -> asio::awaitable<void> {
    o = co_await e->db_agent().for_host_call().get_conversation(ConversationType::Private, "bob",
                                                                "");
  }(fx.engine, entry));
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((*entry)->conversation.latest_msg_id, newest->message_id);
  EXPECT_EQ((*entry)->conversation.last_time, kT + 20);
  EXPECT_TRUE(fx.server.no_errors());
}

// An empty page without is_finished: the times advance from the answer,
// nothing is asked for, stored or reported, and the pull is not finished.
TEST_F(OfflinePull, EmptyUnfinishedPage) {
  pb::PbPullMessageResponse empty;
  empty.set_recv_time(kT + 9);
  empty.set_broadcast_time(7);
  peer.page(0, empty);
  pull();
  ASSERT_TRUE(wait_records("need not pull next page"));
  EXPECT_EQ(stored_times(),
            (PullCheckpoints{.recv_time = kT + 9, .send_time = 0, .broadcast_time = 7}));
  EXPECT_TRUE(reports->heard().empty());
  EXPECT_EQ(reports->completed(), 0);
  EXPECT_FALSE(fx.pull().offline_finished.load());
  EXPECT_EQ(peer.requests().size(), 1u);
  EXPECT_TRUE(fx.server.no_errors());
}

TEST_F(OfflinePull, RepeatsByClientUid) {
  auto other_sender = pulled("b", kT + 2, 5);
  other_sender.set_sender_id("carol");
  auto other_name = pulled("c", kT + 3, 5, "X:Other");
  peer.page(0, page_of({pulled("a", kT + 1, 5), other_sender, other_name, pulled("d", kT + 4, 5),
                        pulled("e", kT + 5), pulled("f", kT + 6)},
                       kT + 6, true));
  pull();
  ASSERT_TRUE(wait_records("need not pull next page"));
  // The page is reported after that record: wait for the reports too.
  ASSERT_TRUE(reports->wait_heard(5));
  std::vector<std::string> uids;
  for (const auto& h : reports->heard()) uids.push_back(h.uid);
  // "d" repeats "a"; client uid 0 never repeats.
  EXPECT_EQ(uids, (std::vector<std::string>{"a", "b", "c", "e", "f"}));
  EXPECT_TRUE(fx.server.no_errors());
}

// A message the user is still sending (same client uid, not SENT) is the
// pulled one: it is not stored twice nor reported.
TEST_F(OfflinePull, UnsentLocalCopyWithContentIsNotReported) {
  MessageBox local = stored_text("", R"({"content":"mine"})");
  local.message_cuid = 901;
  local.sent_status = SentStatus::SENDING;
  ASSERT_EQ(store({local}).size(), 1u);
  peer.page(0, page_of({pulled("u-1", kT + 1, 901), pulled("u-2", kT + 2)}, kT + 2, true));
  pull();
  ASSERT_TRUE(wait_records("need not pull next page"));
  ASSERT_TRUE(reports->wait_heard(1));
  ASSERT_EQ(reports->heard().size(), 1u);
  EXPECT_EQ(reports->heard()[0].uid, "u-2");
  EXPECT_FALSE(stored_by_uid("u-1"));
  EXPECT_TRUE(fx.server.no_errors());
}

// One uid twice in a page (client uid 0, so only the uid tells), and a
// page that repeats a message of the page before: each message is stored,
// reported and counted once, also when the whole chain comes again.
TEST_F(OfflinePull, SameUidTwiceInAPageIsStoredOnce) {
  peer.page(0, page_of({pulled("d1", kT + 1), pulled("d1", kT + 1), pulled("d2", kT + 2)}, kT + 2,
                       false));
  peer.page(kT + 2, page_of({pulled("d2", kT + 2), pulled("d3", kT + 3)}, kT + 3, true));
  pull();
  ASSERT_TRUE(wait_records("need not pull next page"));
  forget_pull_times();
  pull();
  ASSERT_TRUE(wait_records("need not pull next page", 2));
  EXPECT_EQ(peer.requests().size(), 4u);
  EXPECT_EQ(db_number("SELECT count(*) FROM vlt_message"), 3);
  EXPECT_EQ(db_number("SELECT unread_count FROM vlt_conversation WHERE target_id = 'bob'"), 3);

  // Pages are reported in chain order: once a later page is heard, every
  // report of the chains before it has been made.
  peer.page(kT + 3, page_of({pulled("d4", kT + 4)}, kT + 4, true));
  pull();
  ASSERT_TRUE(reports->wait_heard(4));
  EXPECT_EQ(reports->heard_uids(), (std::vector<std::string>{"d1", "d2", "d3", "d4"}));
  EXPECT_TRUE(fx.server.no_errors());
}

// A page the store cannot take for now (a full disk) ends the offline pull
// all the same, and the host hears of its end: the page is held, so a
// realtime message does not move the pull times past it, and the next pull
// asks for it again and brings it.
TEST_F(OfflinePull, FinishedPageThatFailsEndsThePullWhileItIsHeld) {
  publish_handler::install_push_dispatch(*fx.engine);
  // The page comes with the pull after the realtime message, not the retry.
  fx.engine->timeouts.store_retry = Millis{600'000};
  peer.keep_messages({pulled("a", kT + 1), pulled("b", kT + 2)});
  // Rows of the page stored when the host hears of the finished sync.
  auto rows_at_completion = std::make_shared<std::atomic<std::int64_t>>(-1);
  fx.runtime.run(fx.engine->status_manager().set_offline_message_sync_completed_listener(
      [this, r = reports, rows_at_completion] {
        rows_at_completion->store(
            db_number("SELECT count(*) FROM vlt_message WHERE extra_column5 IN ('a', 'b')"));
        r->add_completed();
      }));

  {
    FullDisk disk(user_folder());
    pull();
    ASSERT_TRUE(wait_records("insert_messages_and_conversations error: DatabaseIOError"));
    ASSERT_TRUE(reports->wait_completed(1));
  }
  EXPECT_EQ(rows_at_completion->load(), 0);
  EXPECT_TRUE(fx.pull().offline_finished.load());
  EXPECT_TRUE(pull_ended());

  // A realtime message of the kind that moves the pull times: stored, it
  // moves them no further than just below the page, and starts its pull.
  auto live = pulled("live", kT + 50);
  live.set_attr_status(1);
  fx.server.push(Push{.topic = "s_msg", .message_id = 1, .body = body_of(live)});
  ASSERT_TRUE(reports->wait_heard(3));
  ASSERT_TRUE(wait_records("need not pull next page"));
  ASSERT_EQ(peer.requests().size(), 2u);
  EXPECT_EQ(peer.asked(1).recv_time(), kT);
  EXPECT_EQ(reports->heard_uids(), (std::vector<std::string>{"live", "a", "b"}));
  // The pull that brought the page passed the realtime message too.
  EXPECT_EQ(stored_times().recv_time, kT + 50);
  EXPECT_EQ(reports->completed(), 1);
  EXPECT_TRUE(fx.server.no_errors());
}

// After the first pull: a page the store refused keeps the cursors below its
// messages, so the realtime message stored next does not move them past the
// page, and the pull that starts once that message is stored brings it.
TEST_F(OfflinePull, PageTheFullDiskRefusedComesOnceAMessageIsStoredAgain) {
  publish_handler::install_push_dispatch(*fx.engine);
  fx.pull().offline_finished = true;
  auto own = pulled("own", kT + 2);
  own.set_direction(1);
  auto live = pulled("live", kT + 50);
  live.set_attr_status(1);
  peer.keep_messages({pulled("a", kT + 1), own, pulled("b", kT + 3), live});
  {
    FullDisk disk(user_folder());
    pull();
    ASSERT_TRUE(wait_records("insert_messages_and_conversations error: "));
  }
  // The push below starts its pull only once this one has ended.
  ASSERT_TRUE(pull_ended());

  fx.server.push(Push{.topic = "s_msg", .message_id = 1, .body = body_of(live)});
  ASSERT_TRUE(reports->wait_heard(4));
  ASSERT_TRUE(wait_records("need not pull next page"));
  EXPECT_EQ(reports->heard_uids(), (std::vector<std::string>{"live", "a", "own", "b"}));
  EXPECT_EQ(db_number("SELECT count(*) FROM vlt_message"), 4);
  EXPECT_EQ(stored_times(), (PullCheckpoints{.recv_time = kT + 50, .send_time = kT + 2}));
  EXPECT_EQ(peer.requests().size(), 2u);
  EXPECT_TRUE(fx.server.no_errors());
}

// A pin made on another device moves its conversation's last time to the
// pin time; after a connect the offline page may be stored before or after
// that change. Either way the conversation's latest message is its newest
// one, shown under the pin time.
TEST_F(OfflinePull, PinFromAnotherDeviceLeavesTheNewestPulledMessageTheLatest) {
  struct Case {
    std::string peer;
    bool pin_first;
  };
  const Case cases[] = {{"pinned-then-pulled", true}, {"pulled-then-pinned", false}};
  std::int64_t at = kT;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    at += 1'000;
    MessageBox old = stored_text("old-" + c.peer, R"({"content":"old"})");
    old.target_id = old.sender_id = c.peer;
    old.sent_time = at;
    ASSERT_EQ(store({old}).size(), 1u);
    auto newer = pulled("newer-" + c.peer, at + 10);
    auto newest = pulled("newest-" + c.peer, at + 20);
    newer.set_sender_id(c.peer);
    newest.set_sender_id(c.peer);
    peer.keep_messages({newer, newest});

    pb::PbPullConversationStatusResponse pin;
    pin.set_sync_time(at + 100);
    auto* status = pin.add_conversation_status_vec();
    status->set_conversation_type(1);
    status->set_target_id(c.peer);
    auto* change = status->add_change_item_list();
    change->set_changed_type(2);
    change->set_changed_value("1");
    change->set_time(at + 100);
    fx.server.on_query("pullSeAtts", Answer{.body = body_of(pin)});
    const std::string pinned =
        "SELECT count(*) FROM vlt_conversation WHERE is_top = 1 AND target_id = '" + c.peer + "'";
    const auto pin_now = [&] {
      fx.runtime.run(
          fx.engine->send_query(fx.engine->request_builder.build_pull_conversation_status(0)));
      const auto until = std::chrono::steady_clock::now() + kWait;
      while (db_number(pinned) != 1 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_EQ(db_number(pinned), 1);
    };
    const std::size_t pulls_before = count_records("need not pull next page");
    const auto pull_now = [&] {
      pull();
      ASSERT_TRUE(wait_records("need not pull next page", pulls_before + 1));
    };
    if (c.pin_first) {
      pin_now();
      pull_now();
    } else {
      pull_now();
      pin_now();
    }

    const auto newest_row = stored_by_uid("newest-" + c.peer);
    ASSERT_TRUE(newest_row);
    Result<std::optional<ConversationEntry>> entry = std::unexpected(EngineError::NotSupportedYet);
    fx.runtime.run([](std::shared_ptr<EngineContext> e, std::string target,
                      Result<std::optional<ConversationEntry>>& o) -> asio::awaitable<void> {
      o = co_await e->db_agent().for_host_call().get_conversation(ConversationType::Private, target,
                                                                  "");
    }(fx.engine, c.peer, entry));
    ASSERT_TRUE(entry && *entry);
    EXPECT_EQ((*entry)->conversation.latest_msg_id, newest_row->message_id);
    EXPECT_EQ((*entry)->conversation.last_time, at + 100);
    ASSERT_TRUE((*entry)->latest_message);
    EXPECT_EQ((*entry)->latest_message->send_time, at + 20);
  }
  EXPECT_TRUE(fx.server.no_errors());
}

// A message the store refuses for what it is, whatever else changes, is lost
// alone: the page is stored without it, each other message stored and
// reported once, the cursor moved past the page, and the pull ended.
struct RefusedCase {
  std::string name;
  // Makes message 37 of the page one the store refuses.
  std::function<void(OfflinePull&, pb::PbMessage&)> refuse;
  // Why the record says it was lost, as the record's JSON writes it.
  std::string why;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
  *os << c.name;
}

class RefusedMessage : public OfflinePull, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedMessage, IsLostAloneFromItsPage) {
  std::vector<pb::PbMessage> messages;
  for (int i = 0; i < 100; ++i) messages.push_back(pulled("p" + std::to_string(i), kT + 1 + i));
  GetParam().refuse(*this, messages[37]);
  const std::string lost = messages[37].msg_uid();
  peer.page(0, page_of(messages, kT + 100, true));
  pull();
  ASSERT_TRUE(reports->wait_completed(1));
  ASSERT_TRUE(reports->wait_heard(99));
  ASSERT_TRUE(wait_records("need not pull next page"));
  std::vector<std::string> want;
  for (int i = 0; i < 100; ++i) {
    if (i != 37) want.push_back("p" + std::to_string(i));
  }
  std::vector<std::string> heard;
  for (const auto& h : reports->heard()) heard.push_back(h.uid);
  EXPECT_EQ(heard, want);
  EXPECT_EQ(db_number("SELECT count(*) FROM vlt_message"), 99);
  EXPECT_EQ(db_number("SELECT count(*) FROM vlt_message WHERE extra_column5 = '" + lost + "'"), 0);
  EXPECT_EQ(db_number("SELECT unread_count FROM vlt_conversation"), 99);
  EXPECT_EQ(count_records("message lost: " + GetParam().why + ", uid=" + lost), 1u);
  EXPECT_EQ(stored_times().recv_time, kT + 100);
  EXPECT_TRUE(fx.pull().offline_finished.load());
  EXPECT_EQ(peer.requests().size(), 1u);
  EXPECT_TRUE(fx.server.no_errors());
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusedMessage,
                         ::testing::Values(RefusedCase{"ContentOverTheRowLimit",
                                                       [](OfflinePull&, pb::PbMessage& m) {
                                                         m.set_content(R"({"content":")" +
                                                                       std::string(140'000, 'x') +
                                                                       R"("})");
                                                       },
                                                       "ContentTooLarge"},
                                           RefusedCase{"Constraint",
                                                       [](OfflinePull& t, pb::PbMessage& m) {
                                                         m.set_msg_uid("bad");
                                                         ASSERT_TRUE(
                                                             t.fx.execute_in_user_db(kRefuseBad));
                                                       },
                                                       R"(DatabaseIOError(\"refused\"))"}),
                         [](const auto& info) { return info.param.name; });

// After the offline pull, realtime messages move the cursors themselves:
// one that comes while a pull's pages are on their way moves them no
// further than the page not yet stored, so the next page is asked for where
// the stored one ends, not from the realtime message.
TEST_F(OfflinePull, RealtimeMessageDuringAPullSkipsNoPage) {
  publish_handler::install_push_dispatch(*fx.engine);
  fx.pull().offline_finished = true;
  peer.page(0, page_of({pulled("a", kT + 1)}, kT + 1, false));
  peer.page(kT + 1, page_of({pulled("b", kT + 2)}, kT + 2, true));
  // The server pushes a newer message before it answers the first pull;
  // the page is stored once the push is.
  auto live = pulled("live", kT + 50);
  live.set_attr_status(1);
  auto pushed = std::make_shared<std::atomic<bool>>(false);
  peer.on_request = [this, pushed, live](const pb::PbPullMessageRequest&) {
    if (pushed->exchange(true)) return;
    fx.server.push(Push{.topic = "s_msg", .message_id = 1, .body = body_of(live)});
  };
  {
    PageLockHold page_lock(fx);
    pull();
    ASSERT_TRUE(reports->wait_heard(1));
  }
  ASSERT_TRUE(reports->wait_heard(3));
  ASSERT_TRUE(wait_records("need not pull next page"));
  EXPECT_EQ(reports->heard_uids(), (std::vector<std::string>{"live", "a", "b"}));
  ASSERT_EQ(peer.requests().size(), 2u);
  EXPECT_EQ(peer.asked(1).recv_time(), kT + 1);
  // Once the chain's last page is stored, the cursor stands past the
  // realtime message stored meanwhile as well.
  EXPECT_EQ(stored_times().recv_time, kT + 50);
  EXPECT_TRUE(fx.server.no_errors());
}

// Realtime messages stored while a pull's page is on its way are not
// asked for again: once the page is stored, the cursor stands past them
// too, so a command among them is handled once.
TEST_F(OfflinePull, MessagesPushedDuringAPullAreNotPulledAgain) {
  publish_handler::install_push_dispatch(*fx.engine);
  fx.pull().offline_finished = true;
  auto text = pulled("live", kT + 50);
  text.set_attr_status(1);
  auto recall = pulled("recall", kT + 51, 0, "VL:RcCmd");
  recall.set_attr_status(1);
  peer.page(0, page_of({pulled("a", kT + 1)}, kT + 1, true));
  peer.keep_messages({pulled("a", kT + 1), text, recall});
  // The server pushes both as it answers the first pull; the page is
  // stored once both are handled.
  auto pushed = std::make_shared<std::atomic<bool>>(false);
  peer.on_request = [this, pushed, text, recall](const pb::PbPullMessageRequest&) {
    if (pushed->exchange(true)) return;
    fx.server.push(Push{.topic = "s_msg", .message_id = 1, .body = body_of(text)});
    fx.server.push(Push{.topic = "s_msg", .message_id = 2, .body = body_of(recall)});
  };
  {
    PageLockHold page_lock(fx);
    pull();
    ASSERT_TRUE(reports->wait_heard(1));
    // Handled (its content recalls nothing here): the record of either outcome.
    ASSERT_TRUE(fx.logs->wait_for("P-publish_handler-S", "obj_name=VL:RcCmd, uid=recall"));
  }
  ASSERT_TRUE(reports->wait_heard(2));
  ASSERT_TRUE(wait_records("need not pull next page"));
  EXPECT_EQ(stored_times().recv_time, kT + 51);

  pull();
  ASSERT_TRUE(wait_records("need not pull next page", 2));
  ASSERT_EQ(peer.requests().size(), 2u);
  EXPECT_EQ(peer.asked(1).recv_time(), kT + 51);
  std::size_t handled = 0;
  for (const auto& r : fx.logs->all()) {
    handled += r.content.find("handle_receive_cmd_message") != std::string::npos &&
               r.content.find("obj_name=VL:RcCmd") != std::string::npos;
  }
  EXPECT_EQ(handled, 1u);
  EXPECT_EQ(reports->heard_uids(), (std::vector<std::string>{"live", "a"}));
  EXPECT_EQ(db_number("SELECT count(*) FROM vlt_message"), 2);
  EXPECT_TRUE(fx.server.no_errors());
}

// A pull that fails for the server or the link holds nothing for the
// store's retry: it is not tried again on its own, nor told once per try.
// It keeps its place, though: a realtime message does not move the cursor
// past what it would have brought, and the next pull asks for that.
struct FailedPullCase {
  std::string name;
  // Sets the server up before the pull; then makes the pull that has
  // reached it fail.
  std::function<void(OfflinePull&)> before;
  std::function<void(OfflinePull&)> fail;
  // The warn and error records the failure itself writes.
  std::size_t told;
  // Whether the link stays, so that a later pull can be answered.
  bool pulls_again;
};

void PrintTo(const FailedPullCase& c, std::ostream* os) {
  *os << c.name;
}

class FailedPull : public OfflinePull, public ::testing::WithParamInterface<FailedPullCase> {};

TEST_P(FailedPull, IsNotRetriedButKeepsItsPlace) {
  auto& dev_log = DevLogRecorder::install();
  // Twenty of the store's retry waits in the second watched below.
  fx.engine->timeouts.store_retry = Millis{50};
  fx.pull().offline_finished = true;
  fx.runtime.run([](std::shared_ptr<EngineContext> e) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await e->user_store().set_pull_message_recv_time(kT));
  }(fx.engine));
  // What the server has for the user since the cursor.
  peer.keep_messages({pulled("missed", kT + 2)});
  GetParam().before(*this);
  dev_log.take();
  pull();
  ASSERT_TRUE(peer.wait_requests(1));
  GetParam().fail(*this);
  ASSERT_TRUE(wait_records("code: "));
  std::this_thread::sleep_for(std::chrono::milliseconds(1'000));

  EXPECT_EQ(count_records("pulling message , send="), 1u);
  EXPECT_EQ(count_records("code: "), 1u);
  EXPECT_EQ(peer.requests().size(), 1u);
  std::vector<std::string> told;
  for (const auto& r : fx.logs->all()) {
    if (r.level <= logging::kLevelWarn) told.push_back(r.tag + " " + r.content);
  }
  for (const auto& r : dev_log.take()) {
    if (r.level <= 2) told.push_back(r.text.substr(0, 120));
  }
  EXPECT_LE(told.size(), GetParam().told) << ::testing::PrintToString(told);
  EXPECT_FALSE(fx.pull().pulling.load());
  EXPECT_TRUE(reports->heard().empty());
  // A realtime message newer than what the failed pull would have brought
  // does not take the cursor past it.
  fx.runtime.run([](std::shared_ptr<EngineContext> e) -> asio::awaitable<void> {
    EXPECT_EQ(co_await e->user_store().raise_pull_message_recv_time(kT + 5), false);
  }(fx.engine));
  EXPECT_EQ(stored_times().recv_time, kT);

  if (GetParam().pulls_again) {
    // The next pull (one a notice starts) asks from the same time, brings
    // the message, and the cursor moves on to the realtime one.
    pull();
    ASSERT_TRUE(reports->wait_heard(1));
    ASSERT_EQ(peer.requests().size(), 2u);
    EXPECT_EQ(peer.asked(1).recv_time(), kT);
    EXPECT_EQ(reports->heard().front().uid, "missed");
    EXPECT_TRUE(vlim::testing::wait_until([&] { return stored_times().recv_time == kT + 5; }))
        << stored_times().recv_time;
  }
  EXPECT_TRUE(fx.server.no_errors());
}

FailedPullCase server_refuses() {
  return {"ServerRefuses", refuse_first_pull, [](OfflinePull&) {},
          // The server's code.
          1, true};
}

// The link goes with the pull unanswered, and no reconnect follows.
FailedPullCase link_lost() {
  return {"LinkLost", [](OfflinePull& t) { t.peer.silent = true; },
          [](OfflinePull& t) {
            t.fx.server.close();
            EXPECT_TRUE(vlim::testing::wait_until(
                [&] { return t.fx.status() == ConnectionStatus::idle(); }));
          },
          // The socket's end, in the structured and the developer log.
          3, false};
}

INSTANTIATE_TEST_SUITE_P(Failures, FailedPull, ::testing::Values(server_refuses(), link_lost()),
                         [](const auto& info) { return info.param.name; });

// A conversation row the store cannot read as it expects is the store's
// fault, not the message's: a page holding messages of that conversation
// and of another is stored whole, each message reported once, the cursor
// moved past the page and the pull ended; nothing is recorded lost.
class DamagedConversationRow : public OfflinePull,
                               public ::testing::WithParamInterface<PullFixture::DamagedRow> {};

TEST_P(DamagedConversationRow, LosesNoPulledMessage) {
  // One stored message of bob's that counts as unread.
  auto unread = stored_text("u-stored", R"({"content":"old"})");
  unread.is_mark_unread_count = true;
  ASSERT_EQ(store({unread}).size(), 1u);
  GetParam().damage(*this);
  auto other = pulled("c1", kT + 2);
  other.set_sender_id("carol");
  peer.page(0, page_of({pulled("b1", kT + 1), other}, kT + 2, true));
  pull();
  ASSERT_TRUE(reports->wait_completed(1));
  ASSERT_TRUE(reports->wait_heard(2));
  ASSERT_TRUE(wait_records("need not pull next page"));
  std::vector<std::string> heard;
  for (const auto& h : reports->heard()) {
    heard.push_back(h.uid);
    EXPECT_GE(h.id, 1);
  }
  EXPECT_EQ(heard, (std::vector<std::string>{"b1", "c1"}));
  EXPECT_EQ(db_number("SELECT count(*) FROM vlt_message"), 3);
  EXPECT_EQ(db_number("SELECT unread_count FROM vlt_conversation WHERE target_id = 'bob'"),
            GetParam().unread_after_one_more);
  EXPECT_EQ(db_number("SELECT unread_count FROM vlt_conversation WHERE target_id = 'carol'"), 1);
  EXPECT_EQ(count_records("message lost"), 0u);
  EXPECT_EQ(stored_times().recv_time, kT + 2);
  EXPECT_TRUE(fx.pull().offline_finished.load());
  EXPECT_EQ(peer.requests().size(), 1u);
  EXPECT_TRUE(fx.server.no_errors());
}

INSTANTIATE_TEST_SUITE_P(Rows, DamagedConversationRow,
                         ::testing::ValuesIn(PullFixture::damaged_rows()),
                         [](const auto& info) { return info.param.name; });

// A stored message row the store cannot read as it expects is the store's
// fault, not the page's: the page that repeats that message and brings new
// ones of its conversation and of another is stored, each new message
// reported once and the repeated one not again, the cursor moved past the
// page and the pull ended. A value of another type than its column keeps is
// taken as the column's default and the row repaired, which is said once; a
// NULL of an upgraded file reads as the default and says nothing.
class DamagedMessageRow : public OfflinePull,
                          public ::testing::WithParamInterface<PullFixture::DamagedMessageRow> {};

TEST_P(DamagedMessageRow, LosesNoPulledMessage) {
  auto& dev_log = DevLogRecorder::install();
  auto stored = stored_text("b0", R"({"content":"b0"})");
  stored.message_cuid = kRepeatedCuid;
  if (GetParam().own) {
    stored.direction = MessageDirection::Send;
    stored.sender_id = "test-user";
    stored.message_uid.clear();
    stored.sent_status = SentStatus::SENDING;
  }
  ASSERT_EQ(store({stored}).size(), 1u);
  damage_message_row(GetParam());
  auto other = pulled("c1", kT + 3);
  other.set_sender_id("carol");
  peer.page(0, page_of({repeated_message(GetParam(), "b0", kT), pulled("b1", kT + 2), other},
                       kT + 3, true));
  dev_log.take();

  pull();
  ASSERT_TRUE(reports->wait_completed(1));
  ASSERT_TRUE(reports->wait_heard(2));
  ASSERT_TRUE(wait_records("need not pull next page"));
  EXPECT_EQ(reports->heard_uids(), (std::vector<std::string>{"b1", "c1"}));
  EXPECT_EQ(db_number("SELECT count(*) FROM vlt_message"), 3);
  EXPECT_EQ(db_number("SELECT count(*) FROM vlt_message WHERE target_id = 'bob'"), 2);
  EXPECT_EQ(count_records("message lost"), 0u);
  EXPECT_EQ(stored_times().recv_time, kT + 3);
  EXPECT_TRUE(fx.pull().offline_finished.load());
  EXPECT_EQ(peer.requests().size(), 1u);
  std::size_t repairs = 0;
  for (const auto& r : dev_log.take()) {
    repairs += r.text.find("could not be read and was set to its default") != std::string::npos;
  }
  EXPECT_EQ(repairs, GetParam().repaired ? 1u : 0u);
  EXPECT_TRUE(fx.server.no_errors());
}

INSTANTIATE_TEST_SUITE_P(Rows, DamagedMessageRow,
                         ::testing::ValuesIn(PullFixture::damaged_message_rows()),
                         [](const auto& info) { return info.param.name; });

// The store's retry waits twice as long after each try that left messages
// held, up to its longest wait.
TEST(StoreRetry, WaitDoublesUpToTheLongest) {
  Timeouts t;
  t.store_retry = Millis{1'000};
  t.store_retry_max = Millis{60'000};
  Timeouts long_first = t;
  long_first.store_retry = Millis{600'000};
  const struct {
    Millis waited;
    const Timeouts* timeouts;
    Millis next;
  } cases[] = {
      {Millis{1'000}, &t, Millis{2'000}},
      {Millis{16'000}, &t, Millis{32'000}},
      {Millis{32'000}, &t, Millis{60'000}},
      {Millis{60'000}, &t, Millis{60'000}},
      // A first wait above the longest one is never shortened.
      {Millis{600'000}, &long_first, Millis{600'000}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.timeouts->next_store_retry(c.waited), c.next) << c.waited.count();
  }
}

TEST_F(OfflinePull, PendingNoticeTimeGivesOneMorePull) {
  peer.page(0, page_of({pulled("a", kT + 1)}, kT + 50, true));
  fx.pull().max_ntf_time = kT + 60;
  pull();
  ASSERT_TRUE(wait_records("need not pull next page"));
  EXPECT_EQ(count_records("max_ntf_time > sync_time, need pull next page"), 1u);
  EXPECT_EQ(fx.pull().max_ntf_time.load(), 0);
  ASSERT_TRUE(peer.wait_requests(2));
  // The extra pull starts from the newest received message.
  pb::PbPullMessageRequest extra;
  const Bytes second = peer.requests()[1];
  ASSERT_TRUE(extra.ParsePartialFromArray(second.data(), static_cast<int>(second.size())));
  EXPECT_EQ(extra.recv_time(), kT + 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(peer.requests().size(), 2u);
  EXPECT_TRUE(fx.server.no_errors());
}

TEST_F(OfflinePull, PullInProgressIsNotStartedTwice) {
  peer.silent = true;
  pull();
  ASSERT_TRUE(peer.wait_requests(1));
  pull();
  EXPECT_TRUE(wait_records("now pulling message , ignore pull"));
  EXPECT_TRUE(wait_records("pulling message , send=0 , recv=0 , broadcast=0"));
  // reset forgets the pull in progress.
  fx.runtime.run(pull_message::pull_message(fx.engine, fx.login(), true));
  ASSERT_TRUE(peer.wait_requests(2));
}

// Each failure ends the page: times unchanged, the mark clear, no further
// query.
class PullFailures : public OfflinePull {
 protected:
  // A page held for the store is pulled again on the store's retry, which
  // these tests leave out.
  PullFailures() { fx.engine->timeouts.store_retry = Millis{600'000}; }

  void expect_page_dropped(std::string_view record) {
    ASSERT_TRUE(wait_records(record)) << record;
    EXPECT_EQ(stored_times(), PullCheckpoints{});
    EXPECT_TRUE(pull_ended());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(peer.requests().size(), 1u);
    EXPECT_TRUE(reports->heard().empty());
    EXPECT_TRUE(fx.server.no_errors());
  }
};

// The database closes (the login ends) while a page is on its way: the page
// is that login's, so nothing of it is written or reported, whichever step
// it would have needed first, and the cursors stay where the pull asked
// from for that user's next pull.
class LoginEndedBeforeThePage : public PullFailures,
                                public ::testing::WithParamInterface<const char*> {};

TEST_P(LoginEndedBeforeThePage, LeavesThePageToTheNextPull) {
  peer.page(0, page_of({pulled(GetParam(), kT + 1, 7)}, kT + 9, false));
  {
    PageLockHold page_lock(fx);
    pull();
    ASSERT_TRUE(peer.wait_requests(1));
    fx.runtime.run(fx.engine->db_agent().close());
  }
  expect_page_dropped("the login of the pull has ended: page left to its next pull");
}

INSTANTIATE_TEST_SUITE_P(Keys, LoginEndedBeforeThePage, ::testing::Values("a", ""));

// A store that cannot write for now fails the page as a whole: none of its
// messages is stored.
TEST_F(PullFailures, StoreFull) {
  peer.page(
      0, page_of({pulled("a", kT + 1), pulled("b", kT + 2), pulled("c", kT + 3)}, kT + 9, false));
  {
    FullDisk disk(user_folder());
    pull();
    expect_page_dropped("insert_messages_and_conversations error: DatabaseIOError");
  }
  EXPECT_EQ(db_number("SELECT count(*) FROM vlt_message"), 0);
  EXPECT_EQ(db_number("SELECT count(*) FROM vlt_conversation"), 0);
}

TEST_F(PullFailures, TimeOut) {
  fx.engine->timeouts.request = Millis{300};
  peer.silent = true;
  pull();
  expect_page_dropped("code: SocketRecvTimeout");
}

TEST_F(PullFailures, BodyThatDoesNotDecode) {
  fx.server.on_query("pullMsg", [this](const ReceivedFrame& frame) {
    (void)peer.script()(frame);
    return Answer{.body = {0x0a, 0x05, 0x01}};
  });
  pull();
  expect_page_dropped("parse to pb error: ");
}

// An answer without a field the wire requires is refused as a whole.
struct UndecodableCase {
  std::string name;
  Bytes body;
};

class UndecodablePage : public PullFailures,
                        public ::testing::WithParamInterface<UndecodableCase> {};

TEST_P(UndecodablePage, EndsThePull) {
  fx.server.on_query("pullMsg", [this](const ReceivedFrame& frame) {
    (void)peer.script()(frame);
    return Answer{.body = GetParam().body};
  });
  pull();
  expect_page_dropped("parse to pb error: ");
  EXPECT_FALSE(stored_by_uid("a"));
}

UndecodableCase without_recv_time() {
  auto page = page_of({pulled("a", kT + 1)}, kT + 9, false);
  page.clear_recv_time();
  return {"PageWithoutReceiveTime", body_of(page)};
}

UndecodableCase message_without_send_time() {
  auto message = pulled("a", kT + 1);
  message.clear_send_time();
  return {"MessageWithoutSendTime", body_of(page_of({message}, kT + 9, false))};
}

INSTANTIATE_TEST_SUITE_P(MissingRequiredFields, UndecodablePage,
                         ::testing::Values(UndecodableCase{"EmptyBody", {}}, without_recv_time(),
                                           message_without_send_time()),
                         [](const auto& info) { return info.param.name; });

// The pull times cannot be written: the page is stored and reported, but
// no next page is asked for from the old times.
TEST_F(PullFailures, PullTimesNotWritten) {
  peer.page(0, page_of({pulled("a", kT + 1)}, kT + 9, false));
  // The server holds its answer until user.kv is closed.
  auto arrived = std::make_shared<std::promise<void>>();
  std::promise<void> closed;
  auto closed_future = closed.get_future().share();
  peer.on_request = [arrived, closed_future](const pb::PbPullMessageRequest&) {
    arrived->set_value();
    closed_future.wait();
  };
  pull();
  ASSERT_EQ(arrived->get_future().wait_for(kWait), std::future_status::ready);
  fx.runtime.run(fx.engine->user_store().close());
  closed.set_value();
  ASSERT_TRUE(wait_records("update_kvdb error: KvStoreNotOpened"));
  ASSERT_TRUE(reports->wait_heard(1));
  EXPECT_TRUE(stored_by_uid("a"));
  EXPECT_TRUE(pull_ended());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(count_records("need pull next page"), 0u);
  const auto user_folder = fx.store.path() / "app-key" / "test-user";
  fx.runtime.run(
      [](std::shared_ptr<EngineContext> e, std::filesystem::path f) -> asio::awaitable<void> {
        (void)co_await e->user_store().try_open(f);
      }(fx.engine, user_folder));
  EXPECT_EQ(stored_times(), PullCheckpoints{});
  EXPECT_TRUE(fx.server.no_errors());
}

TEST_F(PullFailures, PullTimesNotReadable) {
  fx.runtime.run(fx.engine->user_store().close());
  pull();
  EXPECT_TRUE(wait_records("read pull time error: KvStoreNotOpened"));
  EXPECT_TRUE(pull_ended());
  EXPECT_TRUE(peer.requests().empty());
}

}  // namespace
}  // namespace vlim::test
