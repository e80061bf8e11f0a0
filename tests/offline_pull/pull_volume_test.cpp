// The offline pull at volume: a page far larger than one statement's
// parameter limit, and a long chain with a refused page, realtime messages
// and send acknowledgements in between, run twice. Every message is stored
// and reported once, the unread counts agree with the stored messages, and
// the pull times end at the newest stored message.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

#include "engine/src/cmp/publish_handler.h"
#include "tests/offline_pull/pull_support.h"
#include "tests/request/message_request_util.h"
#include "tests/support/full_disk.h"
#include "tests/support/gate.h"

namespace vlim::test {
namespace {

// Long enough for a hundred thousand messages on a loaded machine.
constexpr Millis kLongWait{600'000};

// Waits until the host hears of the finished sync; false at once when a
// page fails.
bool wait_finished_sync(PullFixture& f) {
  const auto until = std::chrono::steady_clock::now() + kLongWait;
  while (!f.reports->wait_completed(1, Millis{100})) {
    if (f.count_records("deal_with_response error") > 0) return false;
    if (std::chrono::steady_clock::now() > until) return false;
  }
  return true;
}

// The page takes the engine seconds to decode, convert and store; the link
// pings all the while (every 200 ms here) and must stay up: a ping that is
// not written, or whose answer is not read, for two pong waits in a row
// would drop the link as dead and reconnect.
TEST(OfflinePullVolume, PageOfAHundredThousandMessagesWhileTheLinkPings) {
  Timeouts timeouts = test_timeouts();
  timeouts.ping_active_interval = Millis{200};
  PullFixture f(timeouts);
  constexpr int kCount = 100'000;
  const std::int64_t first = kBeforeConnect - 1'000'000;
  std::vector<pb::PbMessage> messages;
  messages.reserve(kCount);
  for (int i = 0; i < kCount; ++i) {
    // Client uids too: each look-up of the page runs with every key.
    messages.push_back(pulled("L-" + std::to_string(i), first + i, i + 1));
  }
  const std::int64_t newest = first + kCount - 1;
  f.peer.page(0, page_of(std::move(messages), newest, true));

  f.pull();
  // The host hears of the finished sync after the page's reports.
  ASSERT_TRUE(wait_finished_sync(f));
  const auto uids = f.reports->heard_uids();
  ASSERT_EQ(uids.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; i += 9'999) EXPECT_EQ(uids[i], "L-" + std::to_string(i));
  EXPECT_EQ(std::set<std::string>(uids.begin(), uids.end()).size(), uids.size());
  EXPECT_EQ(f.stored_times().recv_time, newest);
  EXPECT_EQ(f.db_number("SELECT count(DISTINCT extra_column5) FROM vlt_message"), kCount);

  EXPECT_EQ(f.db_number("SELECT unread_count FROM vlt_conversation WHERE target_id = 'bob'"),
            kCount);
  EXPECT_EQ(f.count_records("deal_with_response error"), 0u);

  // One pong wait can run out on a starved machine, which the engine bears;
  // two in a row drop the link, which the page must never cause.
  std::size_t drops = 0;
  for (const auto& r : f.fx.logs->all()) {
    drops +=
        r.tag == "P-ping-S" && r.content.find("will disconnect and reconnect") != std::string::npos;
  }
  EXPECT_EQ(drops, 0u);
  EXPECT_EQ(f.fx.reconnects(), 0);
  EXPECT_EQ(f.fx.status(), ConnectionStatus::connected());
  EXPECT_EQ(f.fx.server.connection_count(), 1);
  EXPECT_TRUE(f.fx.server.no_errors());
}

// What the server holds for the user, in time order, answered page by page
// from the receive and send times each pull carries, as a real server pages
// its store: received messages after the receive time and own ones after
// the send time, oldest first.
class Timeline {
 public:
  static constexpr int kPage = 1'000;

  void add(pb::PbMessage message) {
    std::lock_guard lock(mutex_);
    const std::int64_t time = message.send_time();
    messages_.emplace(time, std::move(message));
  }
  [[nodiscard]] std::vector<pb::PbMessage> all() const {
    std::lock_guard lock(mutex_);
    std::vector<pb::PbMessage> out;
    for (const auto& [time, m] : messages_) out.push_back(m);
    return out;
  }

  pb::PbPullMessageResponse page(const pb::PbPullMessageRequest& request) const {
    std::lock_guard lock(mutex_);
    pb::PbPullMessageResponse page;
    std::int64_t newest_received = request.recv_time();
    bool more = false;
    for (const auto& [time, m] : messages_) {
      const bool own = m.direction() == 1;
      if (time <= (own ? request.send_time() : request.recv_time())) continue;
      if (page.message_list_size() == kPage) {
        more = true;
        break;
      }
      *page.add_message_list() = m;
      if (!own) newest_received = std::max(newest_received, time);
    }
    page.set_recv_time(newest_received);
    page.set_is_finished(more ? 0 : 1);
    return page;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::int64_t, pb::PbMessage> messages_;
};

pb::PbMessage in_conversation(std::string uid, std::int64_t time, std::string peer, bool own,
                              std::int64_t cuid) {
  auto m = pulled(std::move(uid), time, cuid);
  m.set_sender_id(std::move(peer));
  if (own) m.set_direction(1);
  return m;
}

TEST(OfflinePullVolume, ChainWithARefusedPageRealtimeMessagesAndAcknowledgements) {
  PullFixture f;
  publish_handler::install_push_dispatch(*f.fx.engine);
  const std::string peers[] = {"bob", "carol", "dave", "erin"};
  constexpr int kOffline = 20'000;
  const std::int64_t first = kBeforeConnect - 500'000;
  auto timeline = std::make_shared<Timeline>();
  for (int i = 0; i < kOffline; ++i) {
    timeline->add(
        in_conversation("m-" + std::to_string(i), first + i * 10, peers[i % 4], i % 7 == 3, i + 1));
  }

  // While the first chain runs, the server pushes a realtime message with
  // some of its pages, and keeps it for later pulls like every message. The
  // answer to one pull of the chain waits until the disk under the store is
  // full, so that its page cannot be stored.
  constexpr int kRefusedPull = 6;
  auto refused_pull = std::make_shared<Gate>();
  auto pulls = std::make_shared<std::atomic<int>>(0);
  auto live_time = std::make_shared<std::atomic<std::int64_t>>(kBeforeConnect + 10'000);
  f.fx.server.on_query("pullMsg", [&f, timeline, pulls, live_time,
                                   refused_pull](const ReceivedFrame& frame) {
    const int n = ++*pulls;
    if (n == kRefusedPull) refused_pull->pass();
    if (n == 3 || n == 9 || n == 14) {
      auto live =
          in_conversation("live-" + std::to_string(n), live_time->fetch_add(10), "carol", false, 0);
      live.set_attr_status(1);
      timeline->add(live);
      f.fx.server.push(Push{
          .topic = "s_msg", .message_id = static_cast<std::uint16_t>(n), .body = body_of(live)});
    }
    return Answer{.body = body_of(timeline->page(read_body<pb::PbPullMessageRequest>(frame)))};
  });
  // Sends are acknowledged with a time of the server's and kept as the
  // user's own messages.
  auto ack_time = std::make_shared<std::atomic<std::int64_t>>(kBeforeConnect + 20'000);
  f.fx.server.on_publish("ppMsgP", [timeline, ack_time](const ReceivedFrame& frame) {
    const auto post = read_body<pb::PbPostMessageRequest>(frame);
    const std::int64_t time = ack_time->fetch_add(7);
    const std::string uid = "ack-" + std::to_string(post.msg_cuid());
    timeline->add(in_conversation(uid, time, frame.target_id, true, post.msg_cuid()));
    return Answer{.seconds = static_cast<std::uint32_t>(time / 1000),
                  .millis = static_cast<std::uint16_t>(time % 1000),
                  .msg_uid = uid};
  });

  f.pull();

  SendOutcomes outcomes;
  const auto login = f.fx.login();
  constexpr int kSends = 10;
  for (int i = 0; i < kSends; ++i) {
    MessageBox m = outgoing(ConversationType::Private, peers[i % 4], content_of(text_type()));
    m.message_cuid = 900'000 + i;
    m.sent_time = kBeforeConnect;
    m.message_id = f.store_for_send(m);
    ASSERT_GT(m.message_id, 0);
    f.fx.runtime.spawn(f.fx.engine->send_publish(f.fx.engine->request_builder.build_post_message(
        std::move(m), "{}", std::nullopt, login, outcomes.callback())));
    if (i == kSends / 2) {
      // One page is refused once: the store cannot write while it comes.
      ASSERT_TRUE(refused_pull->wait_entered());
      {
        FullDisk disk(f.user_folder());
        refused_pull->open();
        ASSERT_TRUE(f.wait_records("insert_messages_and_conversations error: DatabaseIOError"));
      }
      // The next notice of new messages.
      f.pull();
    }
  }
  for (int i = 1; i <= kSends; ++i) {
    const auto sent = outcomes.wait(i);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, EngineError::Success);
  }
  // The refused page ended the offline pull; the chain the next pull took up
  // runs to its last page.
  ASSERT_TRUE(f.reports->wait_completed(1, kLongWait));
  const auto until = std::chrono::steady_clock::now() + kLongWait;
  while (f.count_records("need not pull next page") == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // The whole chain again, and then one newer message: once it is heard,
  // every page before it has been reported.
  f.forget_pull_times();
  f.pull();
  ASSERT_TRUE(f.wait_records("need not pull next page", 2));
  const std::int64_t last = kBeforeConnect + 30'000;
  timeline->add(in_conversation("last", last, "dave", false, 0));
  f.pull();
  const auto everything = timeline->all();
  std::multiset<std::string> expected;
  for (const auto& m : everything) {
    if (!m.msg_uid().starts_with("ack-")) expected.insert(m.msg_uid());
  }
  ASSERT_TRUE(f.reports->wait_heard(expected.size(), kLongWait));
  ASSERT_TRUE(f.wait_records("need not pull next page", 3));
  const auto uids = f.reports->heard_uids();
  EXPECT_EQ(std::multiset<std::string>(uids.begin(), uids.end()), expected);

  const auto n = static_cast<std::int64_t>(everything.size());
  EXPECT_EQ(f.db_number("SELECT count(*) FROM vlt_message"), n);
  EXPECT_EQ(f.db_number("SELECT count(DISTINCT extra_column5) FROM vlt_message"), n);
  EXPECT_EQ(f.db_number("SELECT count(*) FROM vlt_message WHERE extra_column5 LIKE 'ack-%' "
                        "AND msg_cuid >= 900000 AND message_direction = 0"),
            kSends);
  EXPECT_EQ(f.db_number("SELECT count(*) FROM vlt_conversation c WHERE unread_count != "
                        "(SELECT count(*) FROM vlt_message m WHERE m.target_id = c.target_id "
                        "AND m.category_id = c.category_id AND m.message_direction = 1)"),
            0);
  EXPECT_EQ(f.db_number("SELECT sum(unread_count) FROM vlt_conversation"),
            f.db_number("SELECT count(*) FROM vlt_message WHERE message_direction = 1"));
  const PullCheckpoints times = f.stored_times();
  EXPECT_EQ(times.recv_time,
            f.db_number("SELECT max(send_time) FROM vlt_message WHERE message_direction = 1"));
  EXPECT_EQ(times.send_time,
            f.db_number("SELECT max(send_time) FROM vlt_message WHERE message_direction = 0"));
  EXPECT_EQ(times.recv_time, last);
  EXPECT_EQ(f.reports->completed(), 1);
  EXPECT_TRUE(f.fx.server.no_errors());
}

}  // namespace
}  // namespace vlim::test
