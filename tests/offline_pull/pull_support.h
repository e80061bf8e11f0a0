#pragma once
// What the offline-pull tests share: a connected engine with an encrypted
// user database, a strict test server that answers each "pullMsg" from the
// receive time it carries, and the host's message listeners recorded.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/user_store.h"
#include "engine/src/vmsp/message/content/undef_message.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/protobuf/message_bodies.h"
#include "engine/src/vmsp/request/message/pull_message.h"
#include "tests/platform/async_test_util.h"
#include "tests/request/request_test_util.h"
#include "tests/support/transport_fixture.h"

namespace vlim::test {

// Send times of pulled messages: before the connect time the server
// answers (offline), and after it.
inline constexpr std::int64_t kBeforeConnect = 1'699'999'000'000;
inline constexpr std::int64_t kAfterConnect = 1'700'000'100'000;

// One message the host's listener heard.
struct HeardMessage {
  std::string uid;
  std::int64_t id = 0;
  ReceivedInfo info;
};

// What the host's listeners heard, in order.
class PullReports {
 public:
  // Runs before the message is recorded (on the engine's thread).
  std::function<void(const MessageBox&)> before_record;

  void add(const MessageBox& message, ReceivedInfo info) {
    if (before_record) before_record(message);
    {
      std::lock_guard lock(mutex_);
      heard_.push_back({message.message_uid, message.message_id, info});
    }
    changed_.notify_all();
  }
  void add_completed() {
    {
      std::lock_guard lock(mutex_);
      ++completed_;
    }
    changed_.notify_all();
  }
  bool wait_heard(std::size_t count, Millis within = kWait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] { return heard_.size() >= count; });
  }
  bool wait_completed(int count, Millis within = kWait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] { return completed_ >= count; });
  }
  [[nodiscard]] std::vector<HeardMessage> heard() const {
    std::lock_guard lock(mutex_);
    return heard_;
  }
  // The uids of what was heard, in order.
  [[nodiscard]] std::vector<std::string> heard_uids() const {
    std::vector<std::string> uids;
    for (const auto& h : heard()) uids.push_back(h.uid);
    return uids;
  }
  [[nodiscard]] int completed() const {
    std::lock_guard lock(mutex_);
    return completed_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<HeardMessage> heard_;
  int completed_ = 0;
};

// The "pullMsg" bodies the server received, and its pages by receive time.
class PullPeer {
 public:
  // The page answering a pull from `recv_time`; a pull from any other time
  // gets the kept messages after it (keep_messages), none unless some are
  // kept.
  void page(std::int64_t recv_time, const pb::PbPullMessageResponse& answer) {
    // Encoded now: a large page encoded on the server's thread would hold
    // up its answers to the link's pings meanwhile.
    Bytes body = body_of(answer);
    std::lock_guard lock(mutex_);
    pages_[recv_time] = std::move(body);
  }
  // The messages the server keeps: a pull from a time without a page of its
  // own gets, in one finished page, those sent after the pull's time of
  // their direction (the receive time, or the send time for the user's own
  // ones), as a real server answers it.
  void keep_messages(std::vector<pb::PbMessage> messages) {
    std::lock_guard lock(mutex_);
    kept_ = std::move(messages);
  }
  // Called with each received body before it is answered (server thread).
  std::function<void(const pb::PbPullMessageRequest&)> on_request;
  // Answers withheld from the server (a silent peer).
  bool silent = false;

  AnswerScript script() {
    return [this](const ReceivedFrame& frame) {
      const auto request = read_body<pb::PbPullMessageRequest>(frame);
      if (on_request) on_request(request);
      Bytes body;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(frame.body);
        const auto it = pages_.find(request.recv_time());
        body = it != pages_.end() ? it->second : body_of(later_than(request));
      }
      changed_.notify_all();
      if (silent) return Answer{.silent = true};
      return Answer{.body = std::move(body)};
    };
  }
  bool wait_requests(std::size_t count, Millis within = kWait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] { return requests_.size() >= count; });
  }
  [[nodiscard]] std::vector<Bytes> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The pull the server received `index`-th (none: an empty one).
  [[nodiscard]] pb::PbPullMessageRequest asked(std::size_t index) const {
    std::lock_guard lock(mutex_);
    pb::PbPullMessageRequest request;
    if (index < requests_.size()) {
      const Bytes& body = requests_[index];
      EXPECT_TRUE(request.ParsePartialFromArray(body.data(), static_cast<int>(body.size())));
    }
    return request;
  }

 private:
  // The kept messages after the pull's times, in one finished page that
  // reaches the newest received one.
  pb::PbPullMessageResponse later_than(const pb::PbPullMessageRequest& request) const {
    pb::PbPullMessageResponse page;
    std::int64_t recv_time = request.recv_time();
    for (const auto& m : kept_) {
      const bool own = (m.direction() & 1) != 0;
      if (m.send_time() <= (own ? request.send_time() : request.recv_time())) continue;
      *page.add_message_list() = m;
      if (!own) recv_time = std::max(recv_time, m.send_time());
    }
    page.set_recv_time(recv_time);
    page.set_is_finished(1);
    return page;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::int64_t, Bytes> pages_;
  std::vector<pb::PbMessage> kept_;
  std::vector<Bytes> requests_;
};

// A received text message of a private conversation with bob.
inline pb::PbMessage pulled(std::string uid, std::int64_t send_time, std::int64_t cuid = 0,
                            std::string object_name = "VL:TxtMsg") {
  pb::PbMessage m;
  m.set_sender_id("bob");
  m.set_conversation_type(1);
  m.set_object_name(std::move(object_name));
  m.set_content(R"({"content":")" + uid + R"("})");
  m.set_send_time(send_time);
  m.set_attr_status(0);
  m.set_msg_uid(std::move(uid));
  if (cuid != 0) m.set_msg_client_uid(cuid);
  return m;
}

inline pb::PbPullMessageResponse page_of(std::vector<pb::PbMessage> messages,
                                         std::int64_t recv_time, bool finished,
                                         std::int64_t broadcast_time = 0) {
  pb::PbPullMessageResponse page;
  for (auto& m : messages) *page.add_message_list() = std::move(m);
  page.set_recv_time(recv_time);
  page.set_is_finished(finished ? 1 : 0);
  if (broadcast_time != 0) page.set_broadcast_time(broadcast_time);
  return page;
}

class PullFixture {
 public:
  // `message_types`: the content kinds the engine knows besides the two
  // registered below; a recall among them is the engine's own, whose
  // handling acts on the stored messages.
  explicit PullFixture(Timeouts timeouts = test_timeouts(),
                       SupportedMessageTypes message_types = {})
      : fx(timeouts, {}, 4, true, message_types) {
    fx.engine->set_runtime(fx.runtime.executor());
    fx.engine->message_context.register_message_type(
        MessageType{"VL:TxtMsg", MessageFlag::Count, false, false, false});
    if (!message_types.contains("VL:RcCmd")) {
      fx.engine->message_context.register_message_type(
          MessageType{"VL:RcCmd", MessageFlag::None, false, true, false});
    }
    fx.server.on_query("pullMsg", peer.script());
    fx.runtime.run(fx.engine->status_manager().set_message_received_listener(
        [r = reports](MessageBox m, ReceivedInfo info) { r->add(m, info); }));
    fx.runtime.run(fx.engine->status_manager().set_offline_message_sync_completed_listener(
        [r = reports] { r->add_completed(); }));
    EXPECT_TRUE(fx.connect_user());
  }

  void pull() { fx.runtime.run(pull_message::pull_message(fx.engine, fx.login(), false)); }

  // The folder of the connected user's files.
  [[nodiscard]] std::filesystem::path user_folder() const {
    return fx.store.path() / "app-key" / "test-user";
  }

  // The three stored pull times.
  PullCheckpoints stored_times() {
    PullCheckpoints out;
    fx.runtime.run([](std::shared_ptr<EngineContext> e,
                      PullCheckpoints& o) -> asio::awaitable<void> {
      o.send_time = (co_await e->user_store().get_pull_message_send_time()).value_or(-1);
      o.recv_time = (co_await e->user_store().get_pull_message_recv_time()).value_or(-1);
      o.broadcast_time = (co_await e->user_store().get_pull_message_broadcast_time()).value_or(-1);
    }(fx.engine, out));
    return out;
  }

  // Sets the three stored pull times back to 0: the next pull runs the
  // server's chain again from its start.
  void forget_pull_times() {
    fx.runtime.run([](std::shared_ptr<EngineContext> e) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await e->user_store().set_pull_message_send_time(0));
      EXPECT_TRUE(co_await e->user_store().set_pull_message_recv_time(0));
      EXPECT_TRUE(co_await e->user_store().set_pull_message_broadcast_time(0));
    }(fx.engine));
  }

  // A conversation row that the store cannot read as it expects, with what
  // a push or a page to that conversation leaves in its unread count when
  // that conversation held one stored unread message before.
  struct DamagedRow {
    std::string name;
    // Damages the row of the conversation with bob.
    std::function<void(PullFixture&)> damage;
    // A NULL reads as the column's default, 0; a text is counted again from
    // the stored messages.
    std::int64_t unread_after_one_more;

    friend void PrintTo(const DamagedRow& row, std::ostream* os) { *os << row.name; }
  };
  static std::vector<DamagedRow> damaged_rows() {
    return {
        {"TextInTheUnreadCount",
         [](PullFixture& f) {
           ASSERT_TRUE(f.fx.execute_in_user_db(
               "UPDATE vlt_conversation SET unread_count = 'many' WHERE target_id = 'bob'"));
         },
         2},
        {"NullUnreadCount",
         [](PullFixture& f) {
           f.make_conversation_columns_nullable();
           ASSERT_TRUE(f.fx.execute_in_user_db(
               "UPDATE vlt_conversation SET unread_count = NULL WHERE target_id = 'bob'"));
         },
         1},
    };
  }

  // A stored message row that the store cannot read as it expects: a value
  // of another type than its column keeps, or a NULL in a column that a file
  // the older generation left has nullable.
  struct DamagedMessageRow {
    std::string name;
    // The SET clause that damages the stored message row.
    std::string damage;
    // The message table takes the nullable columns of such a file first.
    bool nullable = false;
    // The stored row is the user's own message to bob whose send never
    // ended (no server uid yet), which the server hands back with its uid;
    // else a message of bob's that the server repeats.
    bool own = false;
    // Whether the store says it repaired the row.
    bool repaired = false;

    friend void PrintTo(const DamagedMessageRow& row, std::ostream* os) { *os << row.name; }
  };
  static std::vector<DamagedMessageRow> damaged_message_rows() {
    return {
        {"TextInTheClientUid", "msg_cuid = 'lost'", false, false, true},
        {"NullClientUid", "msg_cuid = NULL", true, false, false},
        {"TextInTheSentStatus", "send_status = 'sending'", false, true, true},
        {"NullSentStatus", "send_status = NULL", true, true, false},
        {"NullUid", "extra_column5 = NULL", true, false, false},
        {"TextInTheSendTime", "send_time = 'later'", false, false, true},
        {"NullSendTime", "send_time = NULL", true, false, false},
    };
  }

  // The client uid of the stored message that a damaged-row test repeats.
  static constexpr std::int64_t kRepeatedCuid = 77;

  // The server's copy of that message, as the kind of `row` wants it.
  static pb::PbMessage repeated_message(const DamagedMessageRow& row, std::string uid,
                                        std::int64_t send_time) {
    auto m = pulled(std::move(uid), send_time, kRepeatedCuid);
    if (row.own) {
      m.set_direction(1);
      m.set_sender_id("test-user");
      m.set_target_id("bob");
    }
    return m;
  }

  // Applies `row` to the one stored message row of bob's.
  void damage_message_row(const DamagedMessageRow& row) {
    if (row.nullable) make_columns_nullable("vlt_message");
    ASSERT_TRUE(
        fx.execute_in_user_db("UPDATE vlt_message SET " + row.damage + " WHERE target_id = 'bob'"));
  }

  void make_conversation_columns_nullable() { make_columns_nullable("vlt_conversation"); }

  // Gives `table` the nullable columns of a file the older generation left
  // (its keys stay NOT NULL), keeping its rows and indexes.
  void make_columns_nullable(const std::string& table) {
    auto conn = fx.open_user_db();
    ASSERT_TRUE(conn);
    auto declared = conn->query_one<std::string>(
        "SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = ?", table);
    ASSERT_TRUE(declared);
    auto indexes = conn->query_all<std::string>(
        "SELECT sql FROM sqlite_schema WHERE type = 'index' AND tbl_name = ? AND sql IS NOT NULL",
        table);
    ASSERT_TRUE(indexes);
    const std::string copy = table + "_nullable";
    std::string nullable = *declared;
    const auto name_at = nullable.find(table);
    ASSERT_NE(name_at, std::string::npos);
    nullable.replace(name_at, table.size(), copy);
    constexpr std::string_view kNotNull = "NOT NULL DEFAULT";
    for (auto at = nullable.find(kNotNull); at != std::string::npos; at = nullable.find(kNotNull)) {
      nullable.replace(at, kNotNull.size(), "DEFAULT");
    }
    // Other tables' keys keep naming the table, which is the copy once it
    // takes the name.
    std::string batch = "PRAGMA foreign_keys = OFF; BEGIN; " + nullable + "; INSERT INTO " + copy +
                        " SELECT * FROM " + table + "; DROP TABLE " + table + "; ALTER TABLE " +
                        copy + " RENAME TO " + table + ";";
    for (const auto& index : *indexes) batch += index + ";";
    ASSERT_TRUE(conn->execute_batch(batch + "COMMIT; PRAGMA foreign_keys = ON;"));
  }

  // A number read from the user database through a connection of the
  // test's own; -1 when it cannot be read.
  std::int64_t db_number(const std::string& sql) {
    auto conn = fx.open_user_db();
    if (!conn) return -1;
    return conn->query_one<std::int64_t>(sql).value_or(-1);
  }

  // The message ids of the PublishAcks the server received, once `count`
  // have come: an ack is only queued for the link when its push is handled,
  // so a push handled (or a marker after it) says nothing of whether its ack
  // has reached the server yet.
  std::vector<std::uint16_t> client_acks(std::size_t count = 0) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      std::vector<std::uint16_t> out;
      for (const auto& f : fx.server.frames()) {
        if (f.type == frame_type::kPublishAck) out.push_back(f.message_id);
      }
      if (out.size() >= count || std::chrono::steady_clock::now() > until) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Number of records with `tag` whose description is exactly `text`.
  std::size_t records(std::string_view text, std::string_view tag = "P-publish_handler-S") {
    const std::string content = R"({"description":")" + std::string(text) + "\"}";
    std::size_t n = 0;
    for (const auto& r : fx.logs->all()) n += r.tag == tag && r.content == content;
    return n;
  }

  // Number of pull records holding `text`.
  std::size_t count_records(std::string_view text) {
    std::size_t n = 0;
    for (const auto& r : fx.logs->all()) {
      if (r.tag == "P-pull_message_result-S" && r.content.find(text) != std::string::npos) ++n;
    }
    return n;
  }
  // Waits until `count` pull records hold `text`.
  bool wait_records(std::string_view text, std::size_t count = 1) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (count_records(text) < count) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Waits until no pull is under way: a pull clears its mark as it ends,
  // just after its last record, so a record alone does not show it ended.
  bool pull_ended(std::source_location where = std::source_location::current()) {
    // No login open: the pull ended with its login.
    return vlim::testing::wait_until(
        [&] {
          auto login = fx.login();
          return !login || !login->pull().pulling.load();
        },
        kWait, "the pull's end", where);
  }
  // Waits until the host's listener has every record logged so far: the
  // logger hands records on from its own thread, in order, a little after
  // the step that logged them, so a count taken once a pull has ended may
  // miss that pull's last records.
  void settle_records() {
    const std::string marker = "all records up to " + std::to_string(++record_markers_);
    log_description(*fx.engine, LogLevel::Info, kMarkerTag, marker);
    ASSERT_TRUE(fx.logs->wait_for(kMarkerTag, marker));
  }

  // Stores `messages` as the engine stores pulled ones.
  std::vector<std::int64_t> store(std::vector<MessageBox> messages) {
    std::vector<std::pair<MessageBox, Conversation>> pairs;
    for (auto& m : messages) {
      auto c = Conversation::new_with_conv_identifier(m.conv_type, m.target_id, m.channel_id);
      c.last_time = m.sent_time;
      pairs.emplace_back(std::move(m), std::move(c));
    }
    Result<std::vector<std::int64_t>> ids = std::unexpected(EngineError::NotSupportedYet);
    fx.runtime.run([](std::shared_ptr<EngineContext> e, decltype(pairs) p,
                      Result<std::vector<std::int64_t>>& o) -> asio::awaitable<void> {
      o = co_await e->db_agent().for_host_call().insert_messages_and_conversations(std::move(p),
                                                                                   false);
    }(fx.engine, std::move(pairs), ids));
    EXPECT_TRUE(ids);
    return ids.value_or(std::vector<std::int64_t>{});
  }

  // Stores the user's own `message` as the send flow does before it sends;
  // its local id, 0 when it was not stored.
  std::int64_t store_for_send(MessageBox message) {
    Result<MessageBox> stored = std::unexpected(EngineError::NotSupportedYet);
    fx.runtime.run([](std::shared_ptr<EngineContext> e, MessageBox m,
                      Result<MessageBox>& o) -> asio::awaitable<void> {
      o = co_await e->db_agent().for_host_call().insert_local_message(std::move(m));
    }(fx.engine, std::move(message), stored));
    EXPECT_TRUE(stored);
    return stored ? stored->message_id : 0;
  }

  std::optional<MessageBox> stored_by_uid(std::string uid) {
    std::optional<MessageBox> out;
    fx.runtime.run([](std::shared_ptr<EngineContext> e, std::string u,
                      std::optional<MessageBox>& o) -> asio::awaitable<void> {
      auto got = co_await e->db_agent().for_host_call().get_message_by_uid(std::move(u));
      if (got) o = std::move(*got);
    }(fx.engine, std::move(uid), out));
    return out;
  }

  // Before the fixture: the server's script and the listeners use them until
  // the fixture has gone.
  PullPeer peer;
  std::shared_ptr<PullReports> reports = std::make_shared<PullReports>();
  TransportFixture fx;

 private:
  static constexpr std::string_view kMarkerTag = "T-test_marker";
  int record_markers_ = 0;
};

// A stored message of bob's, in the private conversation with him, sent
// before the connect.
inline MessageBox stored_text(std::string uid, std::string content_json) {
  MessageBox m = MessageBox::new_(
      ConversationType::Private, "bob", "",
      UndefMessage::new_content(MessageType{"VL:TxtMsg", MessageFlag::Count, false, false, false},
                                std::move(content_json)));
  m.direction = MessageDirection::Receive;
  m.sender_id = "bob";
  m.sent_time = kBeforeConnect;
  m.message_uid = std::move(uid);
  return m;
}

// The offline-pull tests' fixture; one with content kinds of its own gives
// them to the engine (PullFixture).
class OfflinePull : public ::testing::Test, public PullFixture {
 protected:
  OfflinePull() = default;
  explicit OfflinePull(SupportedMessageTypes message_types)
      : PullFixture(test_timeouts(), std::move(message_types)) {}
};

// Holds the lock a pull page takes before it is stored, until it goes.
class PageLockHold {
 public:
  explicit PageLockHold(TransportFixture& fx) {
    auto held = std::make_shared<std::promise<void>>();
    auto held_future = held->get_future();
    fx.runtime.spawn([](std::shared_ptr<UserLogin> login, std::shared_ptr<std::promise<void>> h,
                        std::shared_future<void> r) -> asio::awaitable<void> {
      auto guard = co_await login->pull().page_lock.lock();
      h->set_value();
      r.wait();
    }(fx.login(), held, released_));
    EXPECT_EQ(held_future.wait_for(kWait), std::future_status::ready);
  }
  ~PageLockHold() { release_.set_value(); }
  PageLockHold(const PageLockHold&) = delete;
  PageLockHold& operator=(const PageLockHold&) = delete;

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

// Has the server refuse the first pull with status 1 and answer the next.
inline void refuse_first_pull(OfflinePull& t) {
  auto refused = std::make_shared<std::atomic<bool>>(false);
  t.fx.server.on_query("pullMsg", [script = t.peer.script(), refused](const ReceivedFrame& frame) {
    Answer answer = script(frame);
    if (!refused->exchange(true)) return Answer{.status = 1};
    return answer;
  });
}

}  // namespace vlim::test
