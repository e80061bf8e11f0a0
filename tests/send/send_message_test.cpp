// The send task over a real link to the test server and a real encrypted
// user database: checks, the send locks and their order, storing, the host's
// upload under a cancel signal, the publish and its answer, and exactly one
// result per send.

#include "engine/src/module/message/send_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/cmp/publish_handler.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/network/http/uploader/upload_utils.h"
#include "engine/src/status/typing_status_helper.h"
#include "engine/src/storage/kvdb/kv_pickle.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/resend_store.h"
#include "engine/src/vmsp/message/content/read_receipt_message.h"
#include "engine/src/vmsp/message/content/typing_status_message.h"
#include "engine/src/vmsp/message/inner_message_content_register.h"
#include "engine/src/vmsp/message/message_box.h"
#include "tests/platform/async_test_util.h"
#include "tests/support/dev_log_recorder.h"
#include "tests/support/full_disk.h"
#include "tests/support/gate.h"
#include "tests/support/manual_clock.h"
#include "tests/support/pb_body.h"
#include "tests/support/store_hold.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transport_fixture.h"

namespace vlim {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Answer;
using test::ReceivedFrame;
namespace frame_type = test::frame_type;

constexpr auto kWait = 30s;

// What one send's callbacks heard, in order.
class Heard {
 public:
  struct Event {
    std::string what;  // "saved", "result" or "progress"
    EngineError code = EngineError::Success;
    MessageBox message;
    std::uint8_t percent = 0;
  };

  // Callbacks that record here; `progress_sleep` holds each progress call.
  static SendCallbacks callbacks(const std::shared_ptr<Heard>& heard,
                                 MediaUploadHandler handler = nullptr,
                                 std::chrono::milliseconds progress_sleep = 0ms) {
    SendCallbacks out;
    out.saved = [heard](MessageBox m, UniqueFunction<void(bool)>) {
      heard->add({"saved", EngineError::Success, std::move(m)});
    };
    out.result = [heard](EngineError code, MessageBox m) {
      heard->add({"result", code, std::move(m)});
    };
    out.progress = [heard, progress_sleep](MessageBox m, std::uint8_t percent) {
      if (heard->in_progress_.fetch_add(1) != 0) heard->overlapped_ = true;
      std::this_thread::sleep_for(progress_sleep);
      heard->in_progress_.fetch_sub(1);
      heard->add({"progress", EngineError::Success, std::move(m), percent});
    };
    out.upload_handler = std::move(handler);
    return out;
  }

  bool wait_results(std::size_t count, std::chrono::milliseconds within = kWait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] { return count_locked("result") >= count; });
  }
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Event> of(std::string_view what) {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (e.what == what) out.push_back(e);
    }
    return out;
  }
  [[nodiscard]] bool overlapped() const { return overlapped_; }

 private:
  void add(Event e) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(e));
    }
    changed_.notify_all();
  }
  std::size_t count_locked(std::string_view what) const {
    std::size_t n = 0;
    for (const auto& e : events_) n += e.what == what ? 1 : 0;
    return n;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::atomic<int> in_progress_{0};
  std::atomic<bool> overlapped_{false};
};

Timeouts send_timeouts() {
  Timeouts t = test::test_timeouts();
  t.request = 3'000ms;  // the silent server's answer time-out
  t.store_retry = 20ms;
  t.store_retry_max = 160ms;
  return t;
}

MessageBox text(std::string body, std::string target = "peer") {
  return test::text_message(std::move(target), std::move(body));
}

class SendTest : public ::testing::Test {
 protected:
  explicit SendTest(Timeouts timeouts = send_timeouts())
      : fx(std::move(timeouts), {}, 4, true, InnerMessageContentRegister::support_message_type()) {}

  void SetUp() override {
    fx.server.on_publish("ppMsgP", Answer{});
    ASSERT_TRUE(fx.connect_user());
  }
  void TearDown() override { EXPECT_TRUE(fx.server.no_errors()); }

  // Runs the prologue; the send goes on in its task.
  std::shared_ptr<Heard> send(MessageBox message, MediaUploadHandler handler = nullptr,
                              std::optional<SendMessageOption> option = std::nullopt,
                              std::chrono::milliseconds progress_sleep = 0ms) {
    auto heard = std::make_shared<Heard>();
    fx.runtime.run(
        message::send_message(fx.engine, std::move(message), std::move(option),
                              Heard::callbacks(heard, std::move(handler), progress_sleep)));
    return heard;
  }

  std::optional<MessageBox> row(std::int64_t id) {
    std::optional<MessageBox> out;
    fx.runtime.run([](std::shared_ptr<EngineContext> e, std::int64_t id,
                      std::optional<MessageBox>* out) -> asio::awaitable<void> {
      auto got = co_await e->db_agent().for_host_call().get_message_by_id(id);
      if (got) *out = std::move(*got);
    }(fx.engine, id, &out));
    return out;
  }

  // Stores `message` as it is; its local id.
  std::int64_t store(MessageBox message) {
    std::int64_t id = 0;
    fx.runtime.run([](std::shared_ptr<EngineContext> e, MessageBox m,
                      std::int64_t* id) -> asio::awaitable<void> {
      auto stored = co_await e->db_agent().for_host_call().insert_local_message(std::move(m));
      *id = stored ? stored->message_id : 0;
    }(fx.engine, std::move(message), &id));
    return id;
  }

  std::vector<ReceivedFrame> publishes(std::string_view topic = {}) {
    std::vector<ReceivedFrame> out;
    for (auto& f : fx.server.frames()) {
      if (f.type == frame_type::kPublish && (topic.empty() || f.topic == topic)) {
        out.push_back(std::move(f));
      }
    }
    return out;
  }
  static pb::PbPostMessageRequest body_of(const ReceivedFrame& frame) {
    pb::PbPostMessageRequest body;
    EXPECT_TRUE(body.ParseFromArray(frame.body.data(), static_cast<int>(frame.body.size())));
    return body;
  }
  bool wait_publishes(std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (publishes().size() < count) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  MessageContent content(std::string_view name, std::string_view json) {
    return fx.engine->message_context.get_support_message_content(name, json).value().value();
  }
  // A file message whose local file exists.
  MessageBox file_message() {
    const auto path = files.path() / "report.pdf";
    std::ofstream(path) << "%PDF-1.4 test file";
    return MessageBox::new_(
        ConversationType::Private, "peer", "",
        content("VL:FileMsg", R"({"name":"report.pdf","localPath":")" + path.string() + R"("})"));
  }

  test::TransportFixture fx;
  test::TempDir files;
};

TEST_F(SendTest, CheckFailureAnswersBeforeTheSendReturns) {
  for (auto message :
       {text("x", ""), MessageBox::new_(ConversationType::Private, "", "",
                                        ReadReceiptMessage{}.into_message_content())}) {
    const auto heard = send(std::move(message));
    const auto events = heard->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].what, "result");
    EXPECT_EQ(events[0].code, EngineError::InvalidArgumentTargetId);
  }
  // Not even the refused read receipt is kept for a resend.
  std::vector<std::string> keys;
  fx.runtime.run([](std::shared_ptr<EngineContext> e,
                    std::vector<std::string>* keys) -> asio::awaitable<void> {
    *keys = (co_await e->resend_store().keys()).value();
  }(fx.engine, &keys));
  EXPECT_TRUE(keys.empty());
  // The lock was never taken: a next send goes out at once.
  const auto next = send(text("next"));
  ASSERT_TRUE(next->wait_results(1));
  EXPECT_EQ(next->of("result")[0].code, EngineError::Success);
  EXPECT_EQ(publishes().size(), 1u);
}

TEST_F(SendTest, TextIsStoredBeforeItsPublishAndMarkedSentByTheAnswer) {
  const auto heard = send(text("hello"));
  ASSERT_TRUE(heard->wait_results(1));
  const auto events = heard->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].what, "saved");
  EXPECT_EQ(events[0].message.sent_status, SentStatus::SENDING);
  const std::int64_t id = events[0].message.message_id;
  ASSERT_GE(id, 1);
  EXPECT_EQ(events[1].code, EngineError::Success);
  EXPECT_EQ(events[1].message.sent_status, SentStatus::SENT);
  EXPECT_EQ(events[1].message.message_uid, "test-uid");
  EXPECT_EQ(events[1].message.sender_id, "test-user");
  EXPECT_EQ(row(id)->sent_status, SentStatus::SENT);
  const auto sent = publishes("ppMsgP");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(body_of(sent[0]).object_name(), "VL:TxtMsg");
  EXPECT_EQ(body_of(sent[0]).msg_cuid(), events[1].message.message_cuid);
}

TEST_F(SendTest, StatusContentIsSentWithoutStoring) {
  fx.server.on_publish("ppMsgS", Answer{});
  TypingStatusMessage typing;
  typing.object_name = "VL:TxtMsg";
  const auto heard = send(MessageBox::new_(ConversationType::Private, "peer", "",
                                           std::move(typing).into_message_content()));
  ASSERT_TRUE(heard->wait_results(1));
  const auto events = heard->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, EngineError::Success);
  EXPECT_EQ(events[0].message.message_id, 0);
  EXPECT_TRUE(fx.logs->wait_for("P-sending_message-S", "do not save local message"));
  ASSERT_TRUE(wait_publishes(1));
  EXPECT_EQ(body_of(publishes()[0]).object_name(), "VL:TypSts");
}

// The server acknowledged sends while the store could not write (a full
// disk): each send still succeeds, its acknowledgement is kept, and its row
// becomes SENT with the server's uid and time once writes work again: by
// the retry while the database stays open, and, for one still unwritten
// when the database closed, at its next open, before the repair that turns
// rows left SENDING into FAILED. Both stay SENT through a reopen.
TEST_F(SendTest, AnAcknowledgementTheStoreCouldNotWriteIsWrittenLater) {
  auto gates = std::make_shared<std::array<test::Gate, 2>>();
  auto publishes = std::make_shared<std::atomic<int>>(0);
  fx.server.on_publish("ppMsgP", [gates, publishes](const ReceivedFrame&) {
    const int n = (*publishes)++;
    if (n < 2) (*gates)[n].pass();
    return Answer{
        .seconds = 1'700'000'100, .millis = 250, .msg_uid = "late-uid-" + std::to_string(n + 1)};
  });
  test::FullDisk disk(fx.store.path() / "app-key" / "test-user");
  disk.free_space();
  const auto close_db = [&] { fx.runtime.run(fx.engine->db_agent().close()); };
  const auto open_db = [&] {
    Result<void> opened;
    fx.runtime.run([](std::shared_ptr<EngineContext> e, std::string folder,
                      Result<void>* out) -> asio::awaitable<void> {
      *out = co_await e->db_agent().try_open(e, std::move(folder), "test-user");
    }(fx.engine, (fx.store.path() / "app-key").string(), &opened));
    ASSERT_TRUE(opened.has_value());
  };
  const auto kept = [&] { return fx.engine->db_agent().kept_send_acks("test-user"); };
  const auto expect_sent = [&](std::int64_t id, const std::string& uid) {
    const auto stored = row(id);
    ASSERT_TRUE(stored.has_value()) << id;
    EXPECT_EQ(stored->sent_status, SentStatus::SENT) << id;
    EXPECT_EQ(stored->message_uid, uid);
    EXPECT_EQ(stored->sent_time, 1'700'000'100'250);
  };
  // A send whose row is stored and whose acknowledgement meets a full disk.
  const auto send_into_full_disk = [&](std::string body, int n) -> std::int64_t {
    const auto heard = send(text(std::move(body)));
    EXPECT_TRUE((*gates)[n].wait_entered());
    disk.fill();
    (*gates)[n].open();
    EXPECT_TRUE(heard->wait_results(1));
    const auto result = heard->of("result").at(0);
    EXPECT_EQ(result.code, EngineError::Success);
    EXPECT_EQ(result.message.sent_status, SentStatus::SENT);
    EXPECT_EQ(result.message.message_uid, "late-uid-" + std::to_string(n + 1));
    EXPECT_TRUE(testing::wait_until([&] {
      const auto ids = kept();
      return std::find(ids.begin(), ids.end(), result.message.message_id) != ids.end();
    }));
    EXPECT_EQ(row(result.message.message_id)->sent_status, SentStatus::SENDING);
    return result.message.message_id;
  };

  const std::int64_t first = send_into_full_disk("first", 0);
  ASSERT_GE(first, 1);
  EXPECT_GT(disk.refused(), 0u);
  // A disk that stays full is tried less and less often: waits of 20 ms
  // doubling up to 160 ms give about eight tries in a second, not fifty.
  const std::size_t refused_before = disk.refused();
  std::this_thread::sleep_for(1s);
  const std::size_t tries = disk.refused() - refused_before;
  EXPECT_GE(tries, 1u);
  EXPECT_LE(tries, 12u);
  disk.free_space();
  // The retry takes the kept acknowledgement off the list before its write
  // commits: the row tells when it has.
  ASSERT_TRUE(testing::wait_until(
      [&] { return kept().empty() && row(first)->sent_status == SentStatus::SENT; }));
  expect_sent(first, "late-uid-1");

  const std::int64_t second = send_into_full_disk("second", 1);
  ASSERT_GE(second, 1);
  close_db();
  disk.free_space();
  open_db();
  EXPECT_TRUE(kept().empty());
  expect_sent(second, "late-uid-2");

  close_db();
  open_db();
  expect_sent(first, "late-uid-1");
  expect_sent(second, "late-uid-2");
}

// A link whose pongs come every 20 ms: each one writes the user's
// key/value file, as every acknowledged send does.
class SendWithPongs : public SendTest {
 protected:
  static Timeouts pong_timeouts() {
    Timeouts t = send_timeouts();
    t.ping_active_interval = 20ms;
    return t;
  }
  SendWithPongs() : SendTest(pong_timeouts()) {}

  std::size_t pongs() {
    std::size_t n = 0;
    for (const auto& r : fx.logs->all()) {
      n += r.tag == "P-ping-S" && r.content.find("received a pong packet") != std::string::npos;
    }
    return n;
  }
};

// The user's folder is on a full disk while sends are acknowledged and
// pongs come: the key/value file's failed writes are told once when they
// start and once, with their number, when a write works again, never per
// write. What the failed writes kept in memory (the acknowledged sends'
// cursor) reaches the file with the first write that works.
TEST_F(SendWithPongs, AFullDiskIsToldOnceForTheUsersKeyValueFile) {
  auto& dev_log = test::DevLogRecorder::install();
  constexpr std::uint32_t kFirstAck = 1'700'000'100;
  auto acks = std::make_shared<std::atomic<std::uint32_t>>(0);
  fx.server.on_publish(
      "ppMsgP", [acks](const ReceivedFrame&) { return Answer{.seconds = kFirstAck + (*acks)++}; });
  fx.pull().offline_finished = true;
  const auto folder = fx.store.path() / "app-key" / "test-user";
  constexpr std::uint32_t kSends = 12;
  std::string told;
  std::size_t refused = 0;
  {
    test::FullDisk disk(folder);
    dev_log.take();
    const std::size_t pongs_before = pongs();
    for (std::uint32_t i = 0; i < kSends; ++i) {
      ReadReceiptMessage receipt;
      receipt.last_message_uid = "U" + std::to_string(i);
      receipt.last_message_send_time = i + 1;
      const auto heard = send(MessageBox::new_(ConversationType::Private, "peer", "",
                                               std::move(receipt).into_message_content()));
      ASSERT_TRUE(heard->wait_results(1));
      EXPECT_EQ(heard->of("result").at(0).code, EngineError::Success);
    }
    ASSERT_TRUE(testing::wait_until([&] { return pongs() >= pongs_before + 4; }));
    std::vector<std::string> errors;
    for (const auto& r : dev_log.take()) {
      if (r.level == 1) errors.push_back(r.text.substr(0, r.text.find(", ")));
    }
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
    EXPECT_TRUE(errors[0].starts_with("kv file error: write " + (folder / "user.kv").string()))
        << errors[0];
    EXPECT_GE(disk.refused(), kSends + 3);

    disk.free_space();
    ASSERT_TRUE(testing::wait_until([&] {
      for (const auto& r : dev_log.take()) {
        if (r.text.find("works again") != std::string::npos) told = r.text;
      }
      return !told.empty();
    }));
    refused = disk.refused();
  }
  // Every write the disk refused was the file's (no other store wrote), and
  // each was counted.
  EXPECT_EQ(told, "writing \"" + (folder / "user.kv").string() +
                      "\" works again: " + std::to_string(refused) + " writes failed");
  auto kv = KvPickle::try_open(folder, "user.kv");
  ASSERT_TRUE(kv);
  EXPECT_EQ(kv->get_int("pull_message.send_time"), std::int64_t{kFirstAck + kSends - 1} * 1000);
  EXPECT_GT(kv->get_int("connection.last_pong_time").value_or(0), 0);
}

TEST_F(SendTest, FailuresEndInTheirCodeAndAFailedRow) {
  fx.server.on_publish("ppMsgP", [](const ReceivedFrame& f) {
    pb::PbPostMessageRequest body;
    body.ParseFromArray(f.body.data(), static_cast<int>(f.body.size()));
    const std::string content = body.msg_content();
    if (content.find("refused") != std::string::npos) return Answer{.status = 22406};
    if (content.find("silent") != std::string::npos) return Answer{.silent = true};
    return Answer{};
  });
  // {"content":"…"} of exactly the bound, and one byte more (which the
  // store refuses already); a status content is not stored, and the wire's
  // own bound refuses it.
  const std::string frame = R"({"content":""})";
  const std::string at_bound(131072 - frame.size(), 'a');
  TypingStatusMessage typing;
  const std::size_t empty_typing = typing.encode().value().size();
  typing.object_name = std::string(131072 + 1 - empty_typing, 't');
  auto too_long_status = MessageBox::new_(ConversationType::Private, "peer", "",
                                          std::move(typing).into_message_content());
  struct Case {
    std::string name;
    MessageBox message;
    EngineError code;
    bool saved;
    SentStatus status;
  };
  // A status content is never SENDING, nor is a message that fails before
  // it is stored: their result still says FAILED, whatever status they came
  // with.
  const std::vector<Case> cases = {
      {"content of exactly the bound", text(at_bound), EngineError::Success, true,
       SentStatus::SENT},
      {"one byte more", text(at_bound + "a"), EngineError::MsgSizeOutOfLimit, false,
       SentStatus::FAILED},
      {"status content over the bound", too_long_status, EngineError::MsgSizeOutOfLimit, false,
       SentStatus::FAILED},
      {"a file that is not there",
       MessageBox::new_(ConversationType::Private, "peer", "",
                        content("VL:FileMsg", R"({"localPath":"/nonexistent/a.pdf"})")),
       EngineError::InvalidArgumentMediaLocalPath, false, SentStatus::FAILED},
      {"server error", text("refused"), EngineError::NotInGroup, true, SentStatus::FAILED},
      {"no answer", text("silent"), EngineError::SocketRecvTimeout, true, SentStatus::FAILED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto heard = send(c.message);
    ASSERT_TRUE(heard->wait_results(1));
    const auto saved = heard->of("saved");
    const auto result = heard->of("result");
    ASSERT_EQ(saved.size(), c.saved ? 1u : 0u);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].code, c.code);
    EXPECT_EQ(result[0].message.sent_status, c.status);
    if (c.saved) EXPECT_EQ(row(saved[0].message.message_id)->sent_status, c.status);
  }
}

// A send that fails writes its final status only onto its own row: a row
// of another conversation, a received one or none at all is left as it was,
// and the result no longer names it.
TEST_F(SendTest, AFailedSendLeavesRowsItMayNotRewrite) {
  fx.server.on_publish("ppMsgP", Answer{.status = 22406});
  int stored = 0;
  // Each case gets rows of its own, so that a row one case wrote cannot
  // hide what the next writes.
  auto own_elsewhere = [&] {
    auto m = text("mine, elsewhere", "other");
    m.message_uid = "U-own" + std::to_string(++stored);
    return store(m);
  };
  auto received_in = [&](std::string target) {
    auto m = text("theirs", std::move(target));
    m.direction = MessageDirection::Receive;
    m.sent_status = SentStatus::RECEIVED;
    m.message_uid = "U-theirs" + std::to_string(++stored);
    return store(m);
  };
  // The host hands a message under send that names a row.
  auto naming = [](std::string target, std::int64_t id) {
    auto m = text("overwrite", std::move(target));
    m.message_id = id;
    m.sent_status = SentStatus::SENDING;
    return m;
  };
  struct Case {
    std::string name;
    std::int64_t row;
    MessageBox message;
    EngineError code;
    bool own_row = false;  // the send is stored in a row of its own
  };
  std::vector<Case> cases;
  std::int64_t id = own_elsewhere();
  cases.push_back({"another conversation's row", id, naming("peer", id),
                   EngineError::InvalidArgumentMessageId});
  id = received_in("peer");
  cases.push_back(
      {"a received row", id, naming("peer", id), EngineError::InvalidArgumentMessageId});
  cases.push_back(
      {"a missing row", 9999, naming("peer", 9999), EngineError::InvalidArgumentMessageId});
  id = own_elsewhere();
  cases.push_back({"a check failure naming another conversation's row", id, naming("", id),
                   EngineError::InvalidArgumentTargetId});
  id = received_in("peer");
  cases.push_back({"a check failure naming a received row", id, naming("", id),
                   EngineError::InvalidArgumentTargetId});
  // A new message carrying another message's server uid is stored as a row
  // of its own; the server then refuses it: only that row fails.
  id = received_in("third");
  auto taking_uid = text("same uid");
  taking_uid.message_uid = row(id).value().message_uid;
  cases.push_back({"a refused publish of a message carrying another's uid", id, taking_uid,
                   EngineError::NotInGroup, true});

  std::vector<std::shared_ptr<Heard>> sends;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = row(c.row);
    ASSERT_EQ(before.has_value(), c.row != 9999);
    const auto heard = send(c.message);
    sends.push_back(heard);
    ASSERT_TRUE(heard->wait_results(1));
    const auto result = heard->of("result");
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].code, c.code);
    if (c.own_row) {
      const std::int64_t own = result[0].message.message_id;
      EXPECT_NE(own, c.row);
      ASSERT_GE(own, 1);
      EXPECT_EQ(row(own)->sent_status, SentStatus::FAILED);
    } else {
      EXPECT_EQ(result[0].message.message_id, 0);
    }
    const auto after = row(c.row);
    ASSERT_EQ(after.has_value(), before.has_value());
    if (after) EXPECT_EQ(after->debug(), before->debug());
  }
  // A later send has come and gone: none of them answered twice.
  fx.server.on_publish("ppMsgP", Answer{});
  const auto later = send(text("later"));
  ASSERT_TRUE(later->wait_results(1));
  EXPECT_EQ(later->of("result")[0].code, EngineError::Success);
  for (std::size_t i = 0; i < sends.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(sends[i]->of("result").size(), 1u);
  }
}

// A new message that carries the server uid or client uid of a stored
// message is stored as a row of its own, and the stored message stays as it
// was: also this user's own message of the conversation, whose record a
// host copied. Only the same send saved again (its client id on its own row)
// is found stored.
TEST_F(SendTest, ANewMessageTakesOnlyItsOwnStoredRow) {
  int stored = 0;
  auto stored_row = [&](std::string target, MessageDirection direction, bool by_cuid) {
    auto m = text("stored", std::move(target));
    m.direction = direction;
    m.sent_status =
        direction == MessageDirection::Receive ? SentStatus::RECEIVED : SentStatus::SENT;
    m.message_uid = "U-stored" + std::to_string(++stored);
    m.message_cuid = 5000 + stored;
    m.sent_time = 1'700'000'000'000 + stored;
    const std::int64_t id = store(m);
    // The host hands the stored message on, as it is, as a new one.
    auto forwarded = text("forwarded", "peer");
    if (by_cuid) {
      forwarded.message_cuid = m.message_cuid;
    } else {
      forwarded.message_uid = m.message_uid;
    }
    return std::pair{id, forwarded};
  };
  struct Case {
    std::string name;
    std::int64_t row;
    MessageBox message;
  };
  std::vector<Case> cases;
  for (const auto& [name, target, direction, by_cuid] :
       std::vector<std::tuple<std::string, std::string, MessageDirection, bool>>{
           {"a received message by its uid", "peer", MessageDirection::Receive, false},
           {"a received message by its client uid", "peer", MessageDirection::Receive, true},
           {"this user's own message of the conversation by its uid", "peer",
            MessageDirection::Send, false},
           {"another conversation's own message by its uid", "other", MessageDirection::Send,
            false},
           {"another conversation's received message by its uid", "other",
            MessageDirection::Receive, false},
       }) {
    auto [id, message] = stored_row(target, direction, by_cuid);
    cases.push_back({name, id, std::move(message)});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(c.row, 1);
    const auto before = row(c.row).value();
    const std::string given_uid = c.message.message_uid;
    const auto heard = send(c.message);
    ASSERT_TRUE(heard->wait_results(1));
    const auto result = heard->of("result");
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].code, EngineError::Success);
    EXPECT_EQ(row(c.row).value().debug(), before.debug());
    const std::int64_t id = result[0].message.message_id;
    ASSERT_GE(id, 1);
    EXPECT_NE(id, c.row);
    const auto own = row(id).value();
    EXPECT_EQ(own.direction, MessageDirection::Send);
    EXPECT_EQ(own.sent_status, SentStatus::SENT);
    EXPECT_EQ(own.target_id, "peer");
    EXPECT_EQ(own.message_uid, "test-uid");
    EXPECT_EQ(own.content.content().encode().value(), c.message.content.content().encode().value());
    // Until its answer, the new row did not carry another message's uid.
    const auto saved = heard->of("saved");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].message.message_id, id);
    if (!given_uid.empty()) EXPECT_TRUE(saved[0].message.message_uid.empty());
  }
  // The same send saved again: its client id, drawn by the engine for each
  // send, on this user's own row of the conversation.
  auto [id, again] = stored_row("peer", MessageDirection::Send, true);
  const auto heard = send(again);
  ASSERT_TRUE(heard->wait_results(1));
  EXPECT_EQ(heard->of("result")[0].code, EngineError::Success);
  EXPECT_EQ(heard->of("result")[0].message.message_id, id);
  EXPECT_EQ(row(id)->message_uid, "test-uid");
}

// A message sent again whose row is deleted while the send rewrites it has
// no row any more: it is told 34408 with message_id 0, failed, and goes no
// further (no stored copy, no publish, no row brought back).
TEST_F(SendTest, ASendAgainWhoseRowGoesWhileItIsRewrittenNamesNoRow) {
  auto first = text("first");
  first.sent_status = SentStatus::FAILED;
  const std::int64_t id = store(first);
  ASSERT_GE(id, 1);
  test::StoreHold hold;
  bool installed = false;
  fx.runtime.run([](std::shared_ptr<EngineContext> e, test::StoreHold& h, std::int64_t row,
                    bool& out) -> asio::awaitable<void> {
    out = co_await h.install(
        std::move(e),
        "BEFORE UPDATE OF content ON vlt_message WHEN OLD.id = " + std::to_string(row),
        "DELETE FROM vlt_message WHERE id = OLD.id;");
  }(fx.engine, hold, id, installed));
  ASSERT_TRUE(installed);
  auto again = text("again");
  again.message_id = id;
  const auto heard = send(again);
  ASSERT_TRUE(hold.wait_entered());
  hold.release();
  ASSERT_TRUE(heard->wait_results(1));
  const auto result = heard->of("result");
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].code, EngineError::InvalidArgumentMessageId);
  EXPECT_EQ(result[0].message.message_id, 0);
  EXPECT_EQ(result[0].message.sent_status, SentStatus::FAILED);
  EXPECT_TRUE(heard->of("saved").empty());
  EXPECT_FALSE(row(id).has_value());
  // A later send has come and gone: the one above was never published.
  const auto later = send(text("later"));
  ASSERT_TRUE(later->wait_results(1));
  ASSERT_EQ(later->of("result").size(), 1u);
  EXPECT_EQ(later->of("result")[0].code, EngineError::Success);
  ASSERT_EQ(publishes("ppMsgP").size(), 1u);
  EXPECT_NE(body_of(publishes("ppMsgP")[0]).msg_content().find("later"), std::string::npos);
}

TEST_F(SendTest, NotConnectedOrRefusedByTheLinkIsClosed) {
  // Connecting counts as not connected: no publish goes out. (Idle first
  // releases the link.)
  ASSERT_TRUE(fx.change_status(ConnectionStatus::idle()));
  ASSERT_TRUE(fx.change_status(ConnectionStatus::connecting()));
  auto heard = send(text("while connecting"));
  ASSERT_TRUE(heard->wait_results(1));
  EXPECT_EQ(heard->of("result")[0].code, EngineError::ConnectionClosed);
  EXPECT_EQ(row(heard->of("saved")[0].message.message_id)->sent_status, SentStatus::FAILED);

  // Connected, but without a link: the publish is answered, once.
  ASSERT_TRUE(fx.change_status(ConnectionStatus::connected()));
  heard = send(text("no link"));
  ASSERT_TRUE(heard->wait_results(1));
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(heard->of("result").size(), 1u);
  EXPECT_EQ(heard->of("result")[0].code, EngineError::ConnectionClosed);
  EXPECT_EQ(row(heard->of("saved")[0].message.message_id)->sent_status, SentStatus::FAILED);
  EXPECT_TRUE(publishes().empty());
}

TEST_F(SendTest, TheLockIsFreeBeforeTheAnswer) {
  // The first publish is answered only once the second has arrived.
  fx.server.on_publish("ppMsgP", Answer{.silent = true});
  const auto first = send(text("first"));
  const auto second = send(text("second"));
  ASSERT_TRUE(wait_publishes(2));
  EXPECT_TRUE(first->of("result").empty());
  for (const auto& frame : publishes()) {
    fx.server.send_frame(
        static_cast<std::uint8_t>(frame_type::kPublishAck << 4),
        test::publish_ack_payload(frame.message_id,
                                  Answer{.msg_uid = "U" + std::to_string(frame.message_id)}));
  }
  ASSERT_TRUE(first->wait_results(1));
  ASSERT_TRUE(second->wait_results(1));
  EXPECT_EQ(first->of("result")[0].code, EngineError::Success);
  EXPECT_EQ(second->of("result")[0].code, EngineError::Success);
}

TEST_F(SendTest, OneCallersTextsArriveInItsOrder) {
  constexpr int kCount = 100;
  std::vector<std::shared_ptr<Heard>> heard;
  // One job sequence: each prologue returns before the next starts.
  auto callbacks = std::make_shared<std::vector<std::shared_ptr<Heard>>>();
  fx.runtime.run(
      [](std::shared_ptr<EngineContext> e,
         std::shared_ptr<std::vector<std::shared_ptr<Heard>>> out) -> asio::awaitable<void> {
        for (int i = 0; i < kCount; ++i) {
          auto h = std::make_shared<Heard>();
          out->push_back(h);
          co_await message::send_message(e, test::text_message("peer", std::to_string(i)),
                                         std::nullopt, Heard::callbacks(h));
        }
      }(fx.engine, callbacks));
  for (const auto& h : *callbacks) ASSERT_TRUE(h->wait_results(1));
  const auto sent = publishes("ppMsgP");
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(body_of(sent[i]).msg_content(), R"({"content":")" + std::to_string(i) + R"("})");
  }
}

TEST_F(SendTest, MediaWithAUrlIsNotUploaded) {
  auto message = MessageBox::new_(
      ConversationType::Private, "peer", "",
      content("VL:FileMsg", R"({"name":"a.pdf","fileUrl":"https://files.example/a.pdf"})"));
  std::atomic<int> handler_calls{0};
  auto handler = std::make_shared<const MediaUploadHandler::element_type>(
      [&handler_calls](MessageBox, MediaHandlerProgress, MediaHandlerResult) { ++handler_calls; });
  const auto heard = send(std::move(message), handler);
  ASSERT_TRUE(heard->wait_results(1));
  EXPECT_EQ(heard->of("result")[0].code, EngineError::Success);
  EXPECT_EQ(handler_calls.load(), 0);
  EXPECT_TRUE(heard->of("progress").empty());
  EXPECT_NE(body_of(publishes()[0]).msg_content().find("https://files.example/a.pdf"),
            std::string::npos);
}

TEST_F(SendTest, HostUploadWritesItsUrl) {
  struct Case {
    std::string name;
    // What the handler does with its result and progress functions.
    std::function<void(MediaHandlerProgress, MediaHandlerResult)> answer;
    EngineError code;
  };
  const std::vector<Case> cases = {
      {"at once",
       [](MediaHandlerProgress progress, MediaHandlerResult result) {
         progress(50);
         progress(100);
         result(std::string("https://host.example/at-once.pdf"));
       },
       EngineError::Success},
      {"late, from another thread",
       [](MediaHandlerProgress progress, MediaHandlerResult result) {
         std::thread([progress, result = std::move(result)]() mutable {
           std::this_thread::sleep_for(100ms);
           progress(100);
           result(std::string("https://host.example/late.pdf"));
         }).detach();
       },
       EngineError::Success},
      {"host error",
       [](MediaHandlerProgress, MediaHandlerResult result) {
         result(std::unexpected(EngineError::UploadMediaFailed));
       },
       EngineError::UploadMediaFailed},
      {"result dropped", [](MediaHandlerProgress, MediaHandlerResult) {},
       EngineError::MediaMessageHandlerError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    auto handler = std::make_shared<const MediaUploadHandler::element_type>(
        [&c, &calls](MessageBox, MediaHandlerProgress progress, MediaHandlerResult result) {
          ++calls;
          c.answer(std::move(progress), std::move(result));
        });
    const auto heard = send(file_message(), handler);
    ASSERT_TRUE(heard->wait_results(1));
    EXPECT_EQ(calls.load(), 1);
    const auto saved = heard->of("saved");
    ASSERT_EQ(saved.size(), 1u);
    const auto result = heard->of("result")[0];
    EXPECT_EQ(result.code, c.code);
    const auto stored = row(saved[0].message.message_id).value();
    if (c.code == EngineError::Success) {
      const std::string url(result.message.content.content().get_media_url());
      EXPECT_TRUE(url.starts_with("https://host.example/"));
      EXPECT_EQ(stored.content.content().get_media_url(), url);
      EXPECT_EQ(stored.sent_status, SentStatus::SENT);
    } else {
      EXPECT_EQ(stored.sent_status, SentStatus::FAILED);
    }
  }
  EXPECT_TRUE(fx.logs->wait_for("P-sending_message-S", "will custom upload"));
}

// The upload's write-back sets only what the upload produced, on the send's
// own row: what changed in that row while the upload ran stays, and another
// conversation's message that shares the client uid (chosen by its sender)
// is not touched.
TEST_F(SendTest, AnUploadWritesOnlyItsUrlOntoItsOwnRow) {
  constexpr std::int64_t kCuid = 424242;
  auto theirs = text("theirs", "other");
  theirs.direction = MessageDirection::Receive;
  theirs.sent_status = SentStatus::RECEIVED;
  theirs.message_uid = "U-other";
  theirs.message_cuid = kCuid;
  const std::int64_t other = store(theirs);
  ASSERT_GE(other, 1);
  const auto other_before = row(other).value();

  std::mutex mutex;
  std::condition_variable called;
  std::vector<MediaHandlerResult> pending;
  auto handler = std::make_shared<const MediaUploadHandler::element_type>(
      [&](MessageBox, MediaHandlerProgress, MediaHandlerResult result) {
        std::lock_guard lock(mutex);
        pending.push_back(std::move(result));
        called.notify_all();
      });
  auto message = file_message();
  message.message_cuid = kCuid;
  const auto heard = send(std::move(message), handler);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(called.wait_for(lock, kWait, [&] { return !pending.empty(); }));
  }
  const auto saved = heard->of("saved");
  ASSERT_EQ(saved.size(), 1u);
  const std::int64_t id = saved[0].message.message_id;
  ASSERT_NE(id, other);
  // While the upload is held, the host changes the row.
  Result<void> changed;
  fx.runtime.run([](std::shared_ptr<EngineContext> e, std::int64_t id,
                    Result<void>* out) -> asio::awaitable<void> {
    *out = co_await e->db_agent().for_host_call().set_message_extra(id, "set during the upload");
  }(fx.engine, id, &changed));
  ASSERT_TRUE(changed);

  pending[0](std::string("https://host.example/held.pdf"));
  ASSERT_TRUE(heard->wait_results(1));
  EXPECT_EQ(heard->of("result")[0].code, EngineError::Success);
  const auto own = row(id).value();
  EXPECT_EQ(own.extra, "set during the upload");
  EXPECT_EQ(own.content.content().get_media_url(), "https://host.example/held.pdf");
  EXPECT_EQ(own.content.content().get_media_name(), "report.pdf");
  EXPECT_EQ(own.sent_status, SentStatus::SENT);
  EXPECT_EQ(row(other).value().debug(), other_before.debug());
}

// Without a host upload the object stores of the navigation data take the
// file; an engine without any fails the send after it was stored.
TEST_F(SendTest, StandardUploadWithoutStoresFails) {
  const auto heard = send(file_message());
  ASSERT_TRUE(heard->wait_results(1));
  const auto saved = heard->of("saved");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(heard->of("result")[0].code, EngineError::NaviReqFailed);
  EXPECT_EQ(row(saved[0].message.message_id)->sent_status, SentStatus::FAILED);
  EXPECT_TRUE(heard->of("progress").empty());
  EXPECT_TRUE(publishes().empty());
}

TEST_F(SendTest, CancelOfAnUpload) {
  // A cancel of a send still waiting for the media lock finds nothing to
  // cancel (its upload is not registered yet); its upload runs later.
  std::mutex mutex;
  std::vector<MediaHandlerResult> pending;
  std::condition_variable called;
  auto handler = std::make_shared<const MediaUploadHandler::element_type>(
      [&](MessageBox, MediaHandlerProgress, MediaHandlerResult result) {
        std::lock_guard lock(mutex);
        pending.push_back(std::move(result));
        called.notify_all();
      });
  auto take_pending = [&](std::size_t count) {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(called.wait_for(lock, kWait, [&] { return pending.size() >= count; }));
  };
  const auto cancel = [&](std::int64_t id) {
    Result<void> out;
    fx.runtime.run([](std::shared_ptr<EngineContext> e, std::string id,
                      Result<void>* out) -> asio::awaitable<void> {
      *out = co_await e->message_context.cancel_media_message_upload(std::move(id));
    }(fx.engine, get_unique_id_from_message_id(id), &out));
    return out;
  };

  const auto during = send(file_message(), handler);
  take_pending(1);
  const auto id = during->of("saved")[0].message.message_id;
  // Behind the upload, in the media lock's queue: not even stored yet.
  const auto waiting = send(file_message(), handler);
  // Under the id it will be stored with.
  EXPECT_EQ(cancel(id + 1).error(), EngineError::UploadTaskNotExist);
  EXPECT_TRUE(waiting->events().empty());

  EXPECT_TRUE(cancel(id));
  EXPECT_EQ(cancel(id).error(), EngineError::UploadTaskNotExist);
  ASSERT_TRUE(during->wait_results(1));
  EXPECT_EQ(during->of("result")[0].code, EngineError::RequestCanceled);
  EXPECT_EQ(during->of("result")[0].message.sent_status, SentStatus::CANCELED);
  EXPECT_EQ(row(id)->sent_status, SentStatus::CANCELED);
  // A result after the cancel is dropped.
  pending[0](std::string("https://host.example/too-late.pdf"));

  take_pending(2);
  EXPECT_EQ(waiting->of("saved")[0].message.message_id, id + 1);
  pending[1](std::string("https://host.example/after.pdf"));
  ASSERT_TRUE(waiting->wait_results(1));
  EXPECT_EQ(waiting->of("result")[0].code, EngineError::Success);
  EXPECT_EQ(row(id + 1)->sent_status, SentStatus::SENT);
  EXPECT_TRUE(publishes().size() == 1u);
}

// A stored media content that cannot be written once the host's URL is in
// it (the URL is not UTF-8, and this content writes media fields exactly as
// given): the send fails with the encoder's error after the saved callback,
// and its row ends FAILED.
TEST_F(SendTest, ContentThatCannotBeEncodedAfterItsUpload) {
  auto handler = std::make_shared<const MediaUploadHandler::element_type>(
      [](MessageBox, MediaHandlerProgress, MediaHandlerResult result) {
        result(std::string("https://host.example/\xff.html"));
      });
  const auto path = files.path() / "combined.html";
  std::ofstream(path) << "<html></html>";
  const auto heard =
      send(MessageBox::new_(ConversationType::Private, "peer", "",
                            content("VL:CombineV2Msg", R"({"name":"combined.html","localPath":")" +
                                                           path.string() + R"("})")),
           handler);
  ASSERT_TRUE(heard->wait_results(1));
  const auto saved = heard->of("saved");
  ASSERT_EQ(saved.size(), 1u);
  const auto result = heard->of("result");
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].code, EngineError::JsonParserFailed);
  EXPECT_EQ(row(saved[0].message.message_id)->sent_status, SentStatus::FAILED);
  EXPECT_TRUE(publishes().empty());
}

// A link lost after the hand-off fails the send as a closed connection; the
// engine's own stop is told apart (EveryPendingSendReportsOnce).
TEST_F(SendTest, LinkLostAfterTheHandOff) {
  fx.server.on_publish("ppMsgP", Answer{.silent = true});
  const auto heard = send(text("handed over"));
  ASSERT_TRUE(fx.server.expect(frame_type::kPublish, kWait));
  fx.server.close();
  ASSERT_TRUE(heard->wait_results(1));
  const auto result = heard->of("result");
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].code, EngineError::ConnectionClosed);
  EXPECT_EQ(row(heard->of("saved")[0].message.message_id)->sent_status, SentStatus::FAILED);
}

TEST_F(SendTest, SlowProgressHoldsNoOtherSend) {
  std::atomic<bool> text_sent_during_progress{false};
  auto handler = std::make_shared<const MediaUploadHandler::element_type>(
      [](MessageBox, MediaHandlerProgress progress, MediaHandlerResult result) {
        for (std::uint8_t p : {10, 40, 70, 100}) progress(p);
        result(std::string("https://host.example/slow.pdf"));
      });
  const auto media = send(file_message(), handler, std::nullopt, 300ms);
  const auto plain = send(text("meanwhile"));
  ASSERT_TRUE(plain->wait_results(1));
  EXPECT_EQ(plain->of("result")[0].code, EngineError::Success);
  text_sent_during_progress = media->of("progress").size() < 4;
  ASSERT_TRUE(media->wait_results(1));
  EXPECT_EQ(media->of("result")[0].code, EngineError::Success);
  // Values one at a time, in report order (the last may trail the result).
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (media->of("progress").size() < 4 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  std::vector<int> values;
  for (const auto& e : media->of("progress")) values.push_back(e.percent);
  EXPECT_EQ(values, (std::vector<int>{10, 40, 70, 100}));
  EXPECT_FALSE(media->overlapped());
  EXPECT_TRUE(text_sent_during_progress);
}

TEST_F(SendTest, TypingStatusEndsOnlyForOtherContents) {
  // Whether the conversation's typing window could be opened now.
  auto typing = [&] {
    return fx.engine->typing_manager()->open_window(ConversationType::Private, "peer", "");
  };
  ASSERT_TRUE(typing());
  EXPECT_EQ(typing().error(), EngineError::RequestOverFrequency);
  ReadReceiptMessage receipt;
  receipt.last_message_uid = "U1";
  receipt.last_message_send_time = 1;
  auto heard = send(MessageBox::new_(ConversationType::Private, "peer", "",
                                     std::move(receipt).into_message_content()));
  ASSERT_TRUE(heard->wait_results(1));
  EXPECT_EQ(typing().error(), EngineError::RequestOverFrequency);
  heard = send(text("ends it"));
  ASSERT_TRUE(heard->wait_results(1));
  EXPECT_TRUE(typing());
}

TEST_F(SendTest, SendFunctionGivesTheOutcome) {
  fx.server.on_publish("ppMsgP", [](const ReceivedFrame& f) {
    pb::PbPostMessageRequest body;
    body.ParseFromArray(f.body.data(), static_cast<int>(f.body.size()));
    return body.msg_content().find("refused") != std::string::npos ? Answer{.status = 22406}
                                                                   : Answer{};
  });
  auto run = [&](MessageBox m) {
    Result<void> out;
    fx.runtime.run([](message::MessageSendFunction send, MessageBox m,
                      Result<void>* out) -> asio::awaitable<void> {
      *out = co_await send(std::move(m));
    }(message::send_function(fx.engine), std::move(m), &out));
    return out;
  };
  EXPECT_TRUE(run(text("accepted")));
  EXPECT_EQ(run(text("refused")).error(), EngineError::NotInGroup);
  EXPECT_EQ(run(text("bad target", "")).error(), EngineError::InvalidArgumentTargetId);
}

// An engine that stops with sends under way: one uploading (its host never
// answers), one waiting for the media lock, one handed to the link. Each
// reports EngineDropped exactly once, nothing after its result.
TEST(SendStop, EveryPendingSendReportsOnce) {
  auto fx = std::make_unique<test::TransportFixture>(
      send_timeouts(), std::string{}, 4, true, InnerMessageContentRegister::support_message_type());
  fx->server.on_publish("ppMsgP", Answer{.silent = true});
  ASSERT_TRUE(fx->connect_user());
  test::TempDir files;
  const auto path = files.path() / "a.pdf";
  std::ofstream(path) << "bytes";
  auto held = std::make_shared<std::vector<MediaHandlerResult>>();
  auto held_mutex = std::make_shared<std::mutex>();
  auto handler = std::make_shared<const MediaUploadHandler::element_type>(
      [held, held_mutex](MessageBox, MediaHandlerProgress, MediaHandlerResult result) {
        std::lock_guard lock(*held_mutex);
        held->push_back(std::move(result));
      });
  auto send = [&](MessageBox m, MediaUploadHandler h) {
    auto heard = std::make_shared<Heard>();
    fx->runtime.run(message::send_message(fx->engine, std::move(m), std::nullopt,
                                          Heard::callbacks(heard, std::move(h))));
    return heard;
  };
  auto media = [&] {
    return MessageBox::new_(
        ConversationType::Private, "peer", "",
        fx->engine->message_context
            .get_support_message_content(
                "VL:FileMsg", R"({"name":"a.pdf","localPath":")" + path.string() + R"("})")
            .value()
            .value());
  };
  const auto uploading = send(media(), handler);
  const auto waiting = send(media(), handler);
  const auto handed = send(text("handed over"), nullptr);
  const auto until = std::chrono::steady_clock::now() + kWait;
  auto started = [&] {
    std::lock_guard lock(*held_mutex);
    return !held->empty();
  };
  while (!started() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(fx->server.expect(frame_type::kPublish, kWait));
  ASSERT_TRUE(started());
  fx.reset();

  // The last of the engine may go on a thread of its own, after the reset.
  for (const auto& [name, heard] :
       {std::pair{"uploading", uploading}, {"waiting", waiting}, {"handed", handed}}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(heard->wait_results(1));
    std::this_thread::sleep_for(20ms);
    const auto events = heard->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().what, "result");
    EXPECT_EQ(heard->of("result").size(), 1u);
  }
  EXPECT_EQ(uploading->of("result")[0].code, EngineError::EngineDropped);
  EXPECT_EQ(waiting->of("result")[0].code, EngineError::EngineDropped);
  EXPECT_TRUE(waiting->of("saved").empty());
  EXPECT_EQ(handed->of("result")[0].code, EngineError::EngineDropped);
  // Nothing was written for it: its result names its row as the row stays,
  // SENDING, until the next open makes it FAILED.
  EXPECT_GE(handed->of("result")[0].message.message_id, 1);
  EXPECT_EQ(handed->of("result")[0].message.sent_status, SentStatus::SENDING);
  std::lock_guard lock(*held_mutex);
  held->clear();
}

// A reply sent right after a received message, with the engine's clock set
// by acknowledgements: an exact one, then a query's, which gives whole
// seconds. The reply is the conversation's newest message, and its latest
// with the acknowledged time, also when it was stored in the same
// millisecond as the received one.
TEST(SendAfterReceive, TheReplyBecomesTheConversationsLatest) {
  constexpr std::int64_t kSecond = 1'700'000'000;
  constexpr std::int64_t kAt = kSecond * 1000;
  struct Case {
    std::string peer;
    std::int64_t received_at;  // the received message's send time
    std::uint16_t acked_millis;
  };
  const std::vector<Case> cases = {
      {"early", kAt + 800, 860},
      {"same-millisecond", kAt + 850, 850},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    auto clock = std::make_shared<testing::ManualWallClock>(kAt + 850);
    test::TransportFixture fx(send_timeouts(), {}, 4, true,
                              InnerMessageContentRegister::support_message_type(), clock);
    publish_handler::install_push_dispatch(*fx.engine);
    fx.server.on_query("qry", Answer{.seconds = kSecond});
    fx.server.on_publish("ppMsgP",
                         Answer{.seconds = kSecond, .millis = c.acked_millis, .msg_uid = "reply"});
    ASSERT_TRUE(fx.connect_user());
    // An exact server time, as a send's acknowledgement gives one.
    fx.engine->env().update_server_time(kAt + 850);

    pb::PbMessage received;
    received.set_sender_id(c.peer);
    received.set_conversation_type(1);
    received.set_object_name("VL:TxtMsg");
    received.set_content(R"({"content":"hello"})");
    received.set_send_time(c.received_at);
    received.set_attr_status(0);
    received.set_msg_uid("received");
    fx.server.push(test::Push{.topic = "s_msg", .message_id = 1, .body = test::body_of(received)});
    ASSERT_TRUE(fx.logs->wait_for("P-publish_handler-S", "handle_s_msg save db success"));

    fx.send_query(fx.query(1, "qry"));
    ASSERT_TRUE(fx.answers->wait_for(1));

    auto heard = std::make_shared<Heard>();
    fx.runtime.run(message::send_message(fx.engine, text("reply", c.peer), std::nullopt,
                                         Heard::callbacks(heard)));
    ASSERT_TRUE(heard->wait_results(1));
    const auto result = heard->of("result");
    ASSERT_EQ(result.size(), 1u);
    ASSERT_EQ(result[0].code, EngineError::Success);
    const std::int64_t reply = result[0].message.message_id;

    Result<std::optional<ConversationEntry>> entry = std::unexpected(EngineError::NotSupportedYet);
    fx.runtime.run([](std::shared_ptr<EngineContext> e, std::string peer,
                      Result<std::optional<ConversationEntry>>* out) -> asio::awaitable<void> {
      *out = co_await e->db_agent().for_host_call().get_conversation(ConversationType::Private,
                                                                     peer, "");
    }(fx.engine, c.peer, &entry));
    ASSERT_TRUE(entry && *entry);
    const auto& conversation = (*entry)->conversation;
    EXPECT_EQ(conversation.latest_msg_id, reply);
    EXPECT_EQ(conversation.last_time, kAt + c.acked_millis);
    ASSERT_TRUE((*entry)->latest_message);
    EXPECT_EQ((*entry)->latest_message->send_time, conversation.last_time);
    EXPECT_TRUE(fx.server.no_errors());
  }
}

}  // namespace
}  // namespace vlim
