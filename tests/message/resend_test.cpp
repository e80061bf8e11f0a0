// Failed command messages kept per user in "resend_msg.kv" and sent again
// after a connect: the record and its key, what is kept, the resend cycle
// with its pause, and the file of the connected user.
#include "engine/src/vmsp/message/resend_message_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/md5_hex.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/platform/ticker.h"
#include "engine/src/storage/kvdb/kv_pickle.h"
#include "engine/src/store/resend_store.h"
#include "engine/src/store/user_login.h"
#include "engine/src/vmsp/message/content/burn_notice_message.h"
#include "engine/src/vmsp/message/content/read_receipt_message.h"
#include "engine/src/vmsp/message/content/text_message.h"
#include "engine/src/vmsp/message/inner_message_content_register.h"
#include "logger/src/log/logger.h"
#include "tests/platform/async_test_util.h"
#include "tests/support/dev_log_recorder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transport_fixture.h"

namespace vlim {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using FailedIn = ResendMessageContext::FailedIn;

constexpr std::string_view kFileName = "resend_msg.kv";

// A read receipt for `target` whose last message is `uid`.
MessageBox receipt(std::string target, std::string uid,
                   ConversationType type = ConversationType::Private) {
  ReadReceiptMessage content;
  content.last_message_send_time = 1'700'000'000'000;
  content.last_message_uid = std::move(uid);
  return MessageBox::new_(type, std::move(target), "", std::move(content).into_message_content());
}

MessageBox burn_notice(std::string target) {
  BurnNoticeMessage content;
  content.burn_message_uid_vec = {"B1", "B2"};
  return MessageBox::new_(ConversationType::Private, std::move(target), "",
                          std::move(content).into_message_content());
}

MessageBox text(std::string target) {
  TextMessage content;
  content.content = "hello";
  return MessageBox::new_(
      ConversationType::Private, std::move(target), "",
      into_message_content(std::move(content),
                           MessageType{"VL:TxtMsg", MessageFlag::Count, false, false, false}));
}

std::string key_of(const MessageBox& message) {
  return common::md5_hex({ResendMessageContext::message_box_to_json(message)}).value();
}

// What one call of the send function does.
struct Outcome {
  EngineError code = EngineError::Success;
  // The failure came from the parameter checks.
  bool checks = false;
  // Time before the answer.
  Millis delay{0};
  // Answers only once this call has been answered (or after a long wait).
  std::optional<std::size_t> after_call;
  // Answers only once this is set (or after a long wait).
  std::shared_ptr<std::atomic<bool>> hold;
};

// The send function handed to the resend: scripted per call (success when
// the script has run out). Like the real send's failure handling, a failure
// stores the message again.
class FakeSend : public std::enable_shared_from_this<FakeSend> {
 public:
  explicit FakeSend(std::deque<Outcome> script = {}) : script_(std::move(script)) {}

  ResendMessageContext::Send fn(std::shared_ptr<EngineContext> engine) {
    return [self = shared_from_this(), engine](MessageBox m) {
      Outcome outcome;
      std::size_t call = 0;
      {
        std::lock_guard lock(self->mutex_);
        call = self->sent_.size();
        self->sent_.push_back(m);
        self->started_.push_back(Clock::now());
        if (!self->script_.empty()) {
          outcome = self->script_.front();
          self->script_.pop_front();
        }
      }
      return run(self, engine, std::move(m), outcome, call);
    };
  }

  std::vector<MessageBox> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<Clock::time_point> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  // The calls in the order of their answers.
  std::vector<std::size_t> answered() {
    std::lock_guard lock(mutex_);
    return answered_;
  }

 private:
  static asio::awaitable<Result<void>> run(std::shared_ptr<FakeSend> self,
                                           std::shared_ptr<EngineContext> engine, MessageBox m,
                                           Outcome outcome, std::size_t call) {
    if (outcome.delay > Millis{0}) co_await sleep(outcome.delay);
    if (outcome.after_call) {
      const auto give_up = Clock::now() + 10s;
      while (!self->was_answered(*outcome.after_call) && Clock::now() < give_up) {
        co_await sleep(1ms);
      }
    }
    if (outcome.hold) {
      const auto give_up = Clock::now() + 10s;
      while (!*outcome.hold && Clock::now() < give_up) co_await sleep(1ms);
    }
    if (outcome.code != EngineError::Success) {
      co_await ResendMessageContext::add_failed_message_box_if_need(
          *engine, nullptr, m, outcome.checks ? FailedIn::ParameterChecks : FailedIn::Sending);
    }
    {
      std::lock_guard lock(self->mutex_);
      self->answered_.push_back(call);
    }
    if (outcome.code == EngineError::Success) co_return Result<void>{};
    co_return std::unexpected(outcome.code);
  }

  bool was_answered(std::size_t call) {
    std::lock_guard lock(mutex_);
    return std::find(answered_.begin(), answered_.end(), call) != answered_.end();
  }

  std::mutex mutex_;
  std::deque<Outcome> script_;
  std::vector<MessageBox> sent_;
  std::vector<Clock::time_point> started_;
  std::vector<std::size_t> answered_;
};

// An engine with every built-in content type and the resend file of user
// "me" open in a temporary folder. run() drives a coroutine on the test
// thread until it and every task it started (the resend cycle and its sends)
// have ended.
struct Resend {
  explicit Resend(Millis pause = 20ms) {
    auto logger = std::make_shared<logging::Logger>("test-session", nullptr);
    Timeouts timeouts;
    timeouts.resend_pause = pause;
    EngineConfig config;
    config.store_path = (dir.path() / "store").string();
    engine = std::make_shared<EngineContext>(std::move(logger),
                                             InnerMessageContentRegister::support_message_type(),
                                             std::move(config), timeouts);
    EXPECT_TRUE(run(engine->resend_store().try_open(folder())));
  }
  ~Resend() { run(engine->resend_store().close()); }

  [[nodiscard]] std::filesystem::path folder() const { return dir.path() / "me"; }

  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    run_void([](asio::awaitable<T> t, std::optional<T>& o) -> asio::awaitable<void> {
      o.emplace(co_await std::move(t));
    }(std::move(task), out));
    return std::move(*out);
  }
  void run(asio::awaitable<void> task) { run_void(std::move(task)); }

  void fail(const MessageBox& m, FailedIn where = FailedIn::Sending) {
    run(ResendMessageContext::add_failed_message_box_if_need(*engine, nullptr, m, where));
  }
  void store(std::string key, std::string text) {
    ASSERT_TRUE(run(engine->resend_store().set_text(nullptr, std::move(key), std::move(text))));
  }
  std::vector<std::string> keys() { return run(engine->resend_store().keys()).value(); }
  // One resend cycle over the keys stored now, to its end.
  void cycle(const std::shared_ptr<FakeSend>& send) {
    auto keys = run(engine->resend_store().keys());
    run(ResendMessageContext::send_all_failed_message(engine, std::move(keys), send->fn(engine)));
  }
  // What a fresh client reads from the file on disk.
  KvPickle on_disk() { return KvPickle::try_open(folder(), kFileName).value(); }

  test::TempDir dir;
  std::shared_ptr<EngineContext> engine;

 private:
  void run_void(asio::awaitable<void> task) {
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
  }

  asio::io_context io;
};

TEST(ResendRecord, ExactTextAndKey) {
  ReadReceiptMessage content;
  content.last_message_send_time = 1'700'000'000'000;
  content.last_message_uid = "U1";
  content.last_message_type = ReadReceiptMessageType::Time;
  const auto m = MessageBox::new_(ConversationType::Private, "bob", "",
                                  std::move(content).into_message_content());
  const std::string record =
      R"({"channelId":"","content":"{\"lastMessageSendTime\":1700000000000,\"messageUId\":\"U1\",\"type\":1}","convType":1,"objName":"VL:ReadNtf","targetId":"bob"})";
  EXPECT_EQ(ResendMessageContext::message_box_to_json(m), record);

  Resend r;
  r.fail(m);
  r.fail(m);
  EXPECT_EQ(r.keys(), std::vector<std::string>{"f2cbaa56bca78f76246de0773dd88824"});
  EXPECT_EQ(r.on_disk().get_text("f2cbaa56bca78f76246de0773dd88824"), record);
}

TEST(ResendRecord, RecordFields) {
  // The message's own object name wins over the content's; an unknown
  // conversation type keeps its number; only the five values are kept.
  auto m = receipt("grp", "U9", ConversationType::not_supported_yet(42));
  m.channel_id = "ch";
  m.set_object_name("VL:RRReqMsg");
  m.message_id = 7;
  m.message_uid = "UID";
  m.message_cuid = 99;
  m.sender_id = "me";
  m.sent_time = 5;
  EXPECT_EQ(
      ResendMessageContext::message_box_to_json(m),
      R"({"channelId":"ch","content":"{\"lastMessageSendTime\":1700000000000,\"messageUId\":\"U9\",\"type\":1}","convType":42,"objName":"VL:RRReqMsg","targetId":"grp"})");
}

TEST(ResendRecord, OnlyResendableFailuresAfterTheChecksAreKept) {
  ReadReceiptRequestV1Message request;
  request.message_uid = "R1";
  auto response = ReadReceiptResponseV1Message::from_pairs({{"ann", "R2"}});
  const struct {
    const char* name;
    MessageBox message;
    FailedIn where;
    bool kept;
  } cases[] = {
      {"read receipt", receipt("bob", "U1"), FailedIn::Sending, true},
      {"group receipt request",
       MessageBox::new_(ConversationType::Group, "g", "",
                        std::move(request).into_message_content()),
       FailedIn::Sending, true},
      {"group receipt response",
       MessageBox::new_(ConversationType::Group, "g", "",
                        std::move(response).into_message_content()),
       FailedIn::Sending, true},
      {"burn notice", burn_notice("bob"), FailedIn::Sending, true},
      {"text message", text("bob"), FailedIn::Sending, false},
      {"read receipt refused by the checks", receipt("bob", "U1"), FailedIn::ParameterChecks,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Resend r;
    r.fail(c.message, c.where);
    EXPECT_EQ(r.keys(),
              c.kept ? std::vector<std::string>{key_of(c.message)} : std::vector<std::string>{});
  }
  EXPECT_TRUE(ResendMessageContext::can_resend("VL:ReadNtf"));
  EXPECT_FALSE(ResendMessageContext::can_resend("VL:readntf"));
  EXPECT_FALSE(ResendMessageContext::can_resend("VL:ReadNtf "));
  EXPECT_FALSE(ResendMessageContext::can_resend("VL:RRMsg"));
  EXPECT_FALSE(ResendMessageContext::can_resend(""));
}

TEST(ResendRecord, ReadBack) {
  const std::string content = R"(\"lastMessageSendTime\":5,\"type\":1)";
  auto record = [&](std::string conv_type) {
    return R"({"channelId":"c",)" + conv_type + R"("content":"{)" + content +
           R"(}","objName":"VL:ReadNtf","targetId":"bob"})";
  };
  const struct {
    const char* name;
    std::string text;
    std::optional<ConversationType> type;  // none: no message
  } cases[] = {
      {"group", record(R"("convType":3,)"), ConversationType::Group},
      {"convType missing", record(""), ConversationType::Private},
      {"convType a string", record(R"("convType":"3",)"), ConversationType::Private},
      {"convType a float", record(R"("convType":3.0,)"), ConversationType::Private},
      {"convType beyond 64 signed bits", record(R"("convType":9223372036854775808,)"),
       ConversationType::Private},
      {"convType read as 32 bits", record(R"("convType":4294967299,)"), ConversationType::Group},
      {"unknown type keeps its number", record(R"("convType":42,)"),
       ConversationType::not_supported_yet(42)},
      {"not JSON", "{\"convType\":1", std::nullopt},
      {"not an object", "[1]", std::nullopt},
      {"not resendable", R"({"content":"{\"content\":\"hi\"}","objName":"VL:TxtMsg"})",
       std::nullopt},
      {"objName missing", R"({"content":"{}"})", std::nullopt},
      {"content that cannot be built",
       R"({"content":"not json","objName":"VL:ReadNtf","targetId":"bob"})", std::nullopt},
  };
  Resend r;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = ResendMessageContext::message_box_from_json(*r.engine, c.text);
    ASSERT_EQ(m.has_value(), c.type.has_value());
    if (!m) continue;
    EXPECT_EQ(m->conv_type, *c.type);
    EXPECT_EQ(m->target_id, "bob");
    EXPECT_EQ(m->channel_id, "c");
    EXPECT_EQ(m->content.content_as<ReadReceiptMessage>()->last_message_send_time, 5);
  }

  // Missing texts read as empty; a record read back writes the same record.
  const auto bare = ResendMessageContext::message_box_from_json(
      *r.engine, R"({"content":"{\"type\":1}","objName":"VL:ReadNtf"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->target_id, "");
  EXPECT_EQ(bare->channel_id, "");
  const auto m = burn_notice("bob");
  const auto back = ResendMessageContext::message_box_from_json(
      *r.engine, ResendMessageContext::message_box_to_json(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(ResendMessageContext::message_box_to_json(*back),
            ResendMessageContext::message_box_to_json(m));
}

TEST(ResendCycle, AnEmptyFileSendsNothingAndEndsAtOnce) {
  // A pause of an hour: a cycle that paused without a key would not end
  // within the run.
  Resend r(Millis{3'600'000});
  auto send = std::make_shared<FakeSend>();
  r.cycle(send);
  EXPECT_TRUE(send->sent().empty());

  // Without the file there is no list, and nothing is sent either.
  r.run(ResendMessageContext::send_all_failed_message(
      r.engine, std::unexpected(EngineError::KvStoreNotOpened), send->fn(r.engine)));
  EXPECT_TRUE(send->sent().empty());
}

TEST(ResendCycle, ASentRecordLeavesTheFile) {
  Resend r;
  auto stored = receipt("bob", "U1");
  stored.message_id = 12;
  stored.message_uid = "SERVER";
  stored.message_cuid = 34;
  stored.sender_id = "me";
  stored.sent_time = 1234;
  r.fail(stored);
  auto send = std::make_shared<FakeSend>();
  r.cycle(send);

  const auto sent = send->sent();
  ASSERT_EQ(sent.size(), 1u);
  // A new message: nothing of the failed one but its conversation and content.
  EXPECT_EQ(sent[0].message_id, 0);
  EXPECT_EQ(sent[0].message_uid, "");
  EXPECT_EQ(sent[0].message_cuid, 0);
  EXPECT_EQ(sent[0].sender_id, "");
  EXPECT_EQ(sent[0].sent_time, 0);
  EXPECT_EQ(sent[0].direction, MessageDirection::Send);
  EXPECT_EQ(sent[0].conv_type, ConversationType::Private);
  EXPECT_EQ(sent[0].target_id, "bob");
  EXPECT_EQ(sent[0].content.content_as<ReadReceiptMessage>()->last_message_uid, "U1");
  EXPECT_TRUE(r.keys().empty());
  EXPECT_TRUE(r.on_disk().keys().empty());
}

TEST(ResendCycle, AFailedResendKeepsItsRecord) {
  const struct {
    const char* name;
    Outcome outcome;
  } cases[] = {
      {"link lost", {EngineError::ConnectionClosed}},
      {"engine stopped", {EngineError::EngineDropped}},
      {"no answer in time", {EngineError::SocketRecvTimeout}},
      {"refused by the checks", {EngineError::InvalidArgumentMessageContent, true}},
      {"late failure", {EngineError::ConnectionClosed, false, 50ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Resend r;
    const auto m = receipt("bob", "U1");
    r.fail(m);
    auto send = std::make_shared<FakeSend>(std::deque<Outcome>{c.outcome});
    r.cycle(send);
    EXPECT_EQ(send->sent().size(), 1u);
    EXPECT_EQ(r.keys(), std::vector<std::string>{key_of(m)});
    // The next connect sends it again.
    r.cycle(send);
    EXPECT_EQ(send->sent().size(), 2u);
    EXPECT_TRUE(r.keys().empty());
  }
}

TEST(ResendCycle, RecordsThatCannotBeRebuiltStay) {
  Resend r;
  const auto good = receipt("bob", "U1");
  r.fail(good);
  r.store(
      "not-resendable",
      R"({"content":"{\"content\":\"hi\"}","convType":1,"objName":"VL:TxtMsg","targetId":"bob"})");
  r.store("not-json", "{\"objName\":");
  ASSERT_TRUE(r.on_disk().set_int("not-a-text", 5));  // a value that is no text
  // Reopened, so that the store sees what was written beside it.
  ASSERT_TRUE(r.run(r.engine->resend_store().try_open(r.folder())));
  auto send = std::make_shared<FakeSend>();
  for (int cycle = 0; cycle < 2; ++cycle) {
    r.cycle(send);
    auto keys = r.keys();
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"not-a-text", "not-json", "not-resendable"}));
  }
  ASSERT_EQ(send->sent().size(), 1u);
  EXPECT_EQ(send->sent()[0].target_id, "bob");
}

TEST(ResendCycle, PausesAfterEveryKey) {
  constexpr Millis kPause{150};
  constexpr int kRecords = 4;
  Resend r(kPause);
  for (int i = 0; i < kRecords; ++i) r.fail(receipt("bob", "U" + std::to_string(i)));
  auto send = std::make_shared<FakeSend>();
  const auto begun = Clock::now();
  r.cycle(send);
  const auto lasted = Clock::now() - begun;

  const auto started = send->started();
  ASSERT_EQ(started.size(), static_cast<std::size_t>(kRecords));
  for (std::size_t i = 1; i < started.size(); ++i) {
    EXPECT_GE(started[i] - started[i - 1], kPause) << "between sends " << i - 1 << " and " << i;
  }
  // The last key is followed by a pause too.
  EXPECT_GE(lasted, kPause * kRecords);
  EXPECT_TRUE(r.keys().empty());
}

TEST(ResendCycle, ALateAnswerDoesNotHoldUpTheNextRecord) {
  Resend r(10ms);
  const auto first = receipt("bob", "U1");
  const auto second = receipt("bob", "U2");
  r.fail(first);
  r.fail(second);
  // Whichever is listed first answers 0 only after the other has answered.
  auto send = std::make_shared<FakeSend>(
      std::deque<Outcome>{{.code = EngineError::Success, .after_call = 1}});
  r.cycle(send);
  // The second send began, and was answered, before the first one's answer.
  EXPECT_EQ(send->answered(), (std::vector<std::size_t>{1, 0}));
  EXPECT_TRUE(r.keys().empty());
}

TEST(ResendStore, AClosedStoreKeepsNothing) {
  auto& dev_log = test::DevLogRecorder::install();
  Resend r;
  r.run(ResendMessageContext::close(*r.engine));
  EXPECT_FALSE(r.run(r.engine->resend_store().is_open()));
  r.fail(receipt("bob", "U1"));
  bool recorded = false;
  for (const auto& record : dev_log.take()) {
    recorded |= record.text.find("Error: KvStoreNotOpened") != std::string::npos;
  }
  EXPECT_TRUE(recorded);
  EXPECT_TRUE(r.on_disk().keys().empty());
  EXPECT_EQ(r.run(r.engine->resend_store().keys()).error(), EngineError::KvStoreNotOpened);
  EXPECT_EQ(r.run(r.engine->resend_store().get_record("k")).error(), EngineError::KvStoreNotOpened);
  EXPECT_EQ(r.run(r.engine->resend_store().remove_from("k", 0)).error(),
            EngineError::KvStoreNotOpened);

  // Records stay on disk across a close.
  ASSERT_TRUE(r.run(r.engine->resend_store().try_open(r.folder())));
  r.fail(receipt("bob", "U1"));
  r.run(ResendMessageContext::close(*r.engine));
  ASSERT_TRUE(r.run(r.engine->resend_store().try_open(r.folder())));
  EXPECT_EQ(r.keys(), std::vector<std::string>{key_of(receipt("bob", "U1"))});
}

// A failed send of a login ended by its logout is kept in no later login's
// file, the same user's or another's, and the close of the ended login's
// file leaves the next login's open.
TEST(ResendStore, AnEndedLoginWritesAndClosesNoLatersFile) {
  testing::Runtime rt(1);
  test::TempDir dir;
  for (const char* next_user : {"user", "other"}) {
    SCOPED_TRACE(next_user);
    ResendStore store;
    auto first = std::make_shared<UserLogin>("user");
    ASSERT_TRUE(rt.run(store.try_open(dir.path() / "user", first)));
    // The next login opens its file before the first one's close comes.
    auto next = std::make_shared<UserLogin>(next_user);
    ASSERT_TRUE(rt.run(store.try_open(dir.path() / next_user, next)));
    const auto late = rt.run(store.set_text(first, "late", "{}"));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), EngineError::KvStoreNotOpened);
    rt.run(store.close_of(first));
    ASSERT_TRUE(rt.run(store.set_text(next, "own", "{}")));
    EXPECT_EQ(KvPickle::try_open(dir.path() / next_user, kFileName).value().keys(),
              std::vector<std::string>{"own"});
    rt.run(store.close_of(next));
    EXPECT_FALSE(rt.run(store.is_open()));
    std::filesystem::remove_all(dir.path() / next_user);
  }
}

// The file changes (another user connects, or the user disconnects) while
// a resent record waits for its answer: its success removes the record from
// the file it was read from only, never the same key from the file open now
// (another user's unsent record). The record stays in its own file, and
// that user's next connect sends it again.
TEST(ResendStore, AnAnswerAfterTheFileChangedLeavesTheFileOpenNow) {
  const struct {
    const char* name;
    bool other_user;  // else the store is closed
  } cases[] = {{"another user's file opened", true}, {"closed", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Resend r;
    const auto m = receipt("bob", "U1");
    r.fail(m);
    const auto b_folder = r.dir.path() / "b";
    ASSERT_TRUE(KvPickle::try_open(b_folder, kFileName)
                    .value()
                    .set_text(key_of(m), ResendMessageContext::message_box_to_json(m)));
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto send = std::make_shared<FakeSend>(std::deque<Outcome>{{.hold = release}});
    auto keys = r.run(r.engine->resend_store().keys());
    r.run([](std::shared_ptr<EngineContext> engine, Result<std::vector<std::string>> keys,
             ResendMessageContext::Send send_fn, std::shared_ptr<FakeSend> send,
             std::optional<std::filesystem::path> next, std::shared_ptr<std::atomic<bool>> release)
              -> asio::awaitable<void> {
      co_await ResendMessageContext::send_all_failed_message(engine, std::move(keys),
                                                             std::move(send_fn));
      const auto give_up = Clock::now() + 10s;
      while (send->sent().empty() && Clock::now() < give_up) co_await sleep(1ms);
      if (next) {
        EXPECT_TRUE(co_await engine->resend_store().try_open(*next));
      } else {
        co_await engine->resend_store().close();
      }
      *release = true;
    }(r.engine, std::move(keys), send->fn(r.engine), send,
              c.other_user ? std::optional(b_folder) : std::nullopt, release));
    ASSERT_EQ(send->answered().size(), 1u);
    EXPECT_EQ(KvPickle::try_open(b_folder, kFileName).value().keys(),
              std::vector<std::string>{key_of(m)});
    EXPECT_EQ(r.on_disk().keys(), std::vector<std::string>{key_of(m)});

    ASSERT_TRUE(r.run(r.engine->resend_store().try_open(r.folder())));
    r.cycle(send);
    EXPECT_EQ(send->sent().size(), 2u);
    EXPECT_TRUE(r.on_disk().keys().empty());
    EXPECT_EQ(KvPickle::try_open(b_folder, kFileName).value().keys(),
              std::vector<std::string>{key_of(m)});
  }
}

// Failures stored from several threads while a cycle resends: every store
// lands, and the cycle removes exactly what it sent.
TEST(ResendStore, StoresBesideACycle) {
  // Before the engine: its pool's jobs report to the runtime when they end.
  testing::Runtime rt(4);
  Resend r(1ms);
  constexpr int kOld = 8;
  constexpr int kNew = 32;
  for (int i = 0; i < kOld; ++i) r.fail(receipt("old", std::to_string(i)));
  auto send = std::make_shared<FakeSend>();
  auto keys = r.run(r.engine->resend_store().keys());
  rt.run(
      ResendMessageContext::send_all_failed_message(r.engine, std::move(keys), send->fn(r.engine)));
  std::vector<std::future<void>> adders;
  for (int t = 0; t < 4; ++t) {
    adders.push_back(
        rt.start([](std::shared_ptr<EngineContext> engine, int t) -> asio::awaitable<void> {
          for (int i = t; i < kNew; i += 4) {
            co_await ResendMessageContext::add_failed_message_box_if_need(
                *engine, nullptr, receipt("new", std::to_string(i)), FailedIn::Sending);
          }
        }(r.engine, t)));
  }
  for (auto& adder : adders) adder.get();
  testing::wait_until([&] { return send->answered().size() == kOld; });
  // The removal after the last answer runs in a task of its own.
  testing::wait_until([&] { return r.on_disk().keys().size() == kNew; });
  rt.stop();
  for (const auto& m : send->sent()) EXPECT_EQ(m.target_id, "old");
}

}  // namespace

namespace test {
namespace {

// The connect answer opens the connected user's file; a failed receipt
// lands there, and another user's connect answer replaces it.
TEST(ResendFile, FollowsTheConnectedUser) {
  TransportFixture fx;
  const auto users = fx.store.path() / "app-key";
  const auto m = receipt("bob", "U1");
  auto fail = [&](const MessageBox& message) {
    fx.runtime.run(
        [](std::shared_ptr<EngineContext> engine, MessageBox message) -> asio::awaitable<void> {
          // The failed send of the connected user's login.
          co_await ResendMessageContext::add_failed_message_box_if_need(
              *engine, co_await engine->db_agent().login(), message, FailedIn::Sending);
        }(fx.engine, message));
  };

  ASSERT_TRUE(fx.connect_user(4));
  fail(m);
  const auto a_file = users / "test-user" / kFileName;
  ASSERT_TRUE(std::filesystem::exists(a_file));
  EXPECT_EQ(KvPickle::try_open(users / "test-user", kFileName).value().keys(),
            std::vector<std::string>{key_of(m)});

  // User B: the first answer closes A's database and fails; the next opens
  // B's files.
  ASSERT_TRUE(fx.change_status(ConnectionStatus::idle()));
  fx.server.on_connect(ConnectAnswer{.user_id = "user-b"});
  (void)fx.connect_user(4);
  ASSERT_TRUE(fx.change_status(ConnectionStatus::idle()));
  ASSERT_TRUE(fx.connect_user(4));
  const auto other = burn_notice("carol");
  fail(other);
  EXPECT_EQ(KvPickle::try_open(users / "user-b", kFileName).value().keys(),
            std::vector<std::string>{key_of(other)});
  EXPECT_EQ(KvPickle::try_open(users / "test-user", kFileName).value().keys(),
            std::vector<std::string>{key_of(m)});
  EXPECT_TRUE(fx.server.no_errors());
}

}  // namespace
}  // namespace test
}  // namespace vlim
