// Pushes handled while a pull's place is held below them (a pull refused, or
// one on its way, also the offline pull) against the strict test server: the
// page that brings them again handles each once. Received commands, pushed
// or pulled, whose handling failed for a cause that passes are applied once
// by the pull that brings them again (a burn notice burns once); those that
// can never work are passed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "engine/src/cmp/publish_handler.h"
#include "engine/src/destruct/destruct_context.h"
#include "engine/src/vmsp/message/content/recall_message.h"
#include "engine/src/vmsp/message/inner_message_content_register.h"
#include "tests/offline_pull/pull_support.h"
#include "tests/platform/async_test_util.h"
#include "tests/support/full_disk.h"
#include "tests/support/gate.h"

namespace vlim::test {
namespace {

constexpr std::int64_t kT = kBeforeConnect;
constexpr Millis kLongWait{600'000};

constexpr std::string_view kPushTag = "P-publish_handler-S";
constexpr std::string_view kPullTag = "P-pull_message_result-S";

// The engine's own content kinds, whose commands act on the stored
// messages: a command that works is handled once, one that fails (a full
// disk) is handled again by the pull that brings it.
class BuiltInCommands : public OfflinePull {
 protected:
  BuiltInCommands() : OfflinePull(InnerMessageContentRegister::support_message_type()) {}

  // Pushes reach the engine's dispatch, and the store's retry waits longer
  // than the test: the pulls the test starts stand for it and for the
  // notices of new messages.
  void take_pushes(bool offline_pull_finished) {
    publish_handler::install_push_dispatch(*fx.engine);
    fx.engine->timeouts.store_retry = Millis{600'000};
    fx.pull().offline_finished = offline_pull_finished;
  }
};

// bob's recall, sent at `time`, of his message `recalled`.
pb::PbMessage recall_command(std::string uid, std::int64_t time, std::string_view recalled) {
  auto m = pulled(std::move(uid), time, 0, "VL:RcCmd");
  m.set_content(R"({"conversationType":1,"targetId":"bob","messageUId":")" + std::string(recalled) +
                R"(","sentTime":)" + std::to_string(time) + "}");
  return m;
}

// Records of a command's handling, on its push, with a page, or either.
std::size_t command_handled(OfflinePull& t, std::string_view uid, std::string_view tag = {}) {
  const std::string of_uid = "uid=" + std::string(uid) + " ";
  std::size_t n = 0;
  for (const auto& r : t.fx.logs->all()) {
    n += (tag.empty() || r.tag == tag) &&
         r.content.find("handle_receive_cmd_message") != std::string::npos &&
         r.content.find(of_uid) != std::string::npos;
  }
  return n;
}

// Pushes handled while a pull's place is held below them come again with a
// later page: a command among them is handled once, a message the host
// deleted meanwhile does not come back, and what no push brought comes.
struct HeldPlaceCase {
  std::string name;
  bool offline_pull_finished;
  // Holds the place, has `pushes` run above it, then has the page that
  // brings them stored.
  std::function<void(OfflinePull&, const std::function<void()>& pushes)> run;
};

void PrintTo(const HeldPlaceCase& c, std::ostream* os) {
  *os << c.name;
}

class PushesAboveAHeldPlace : public BuiltInCommands,
                              public ::testing::WithParamInterface<HeldPlaceCase> {};

TEST_P(PushesAboveAHeldPlace, AreHandledOnce) {
  publish_handler::install_push_dispatch(*fx.engine);
  fx.pull().offline_finished = GetParam().offline_pull_finished;
  fx.runtime.run([](std::shared_ptr<EngineContext> e) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await e->user_store().set_pull_message_recv_time(kT));
  }(fx.engine));
  auto text = pulled("live", kT + 50);
  text.set_attr_status(1);
  // It recalls a message not stored here: a notice takes its place.
  auto recall = recall_command("recall", kT + 51, "elsewhere");
  recall.set_attr_status(1);
  peer.keep_messages({pulled("missed", kT + 2), text, recall});
  const auto pushes = [&] {
    fx.server.push(Push{.topic = "s_msg", .message_id = 1, .body = body_of(text)});
    fx.server.push(Push{.topic = "s_msg", .message_id = 2, .body = body_of(recall)});
    ASSERT_TRUE(reports->wait_heard(1));
    ASSERT_TRUE(fx.logs->wait_for("P-publish_handler-S", "obj_name=VL:RcCmd, uid=recall"));
    // The host deletes the pushed text.
    fx.runtime.run([](std::shared_ptr<EngineContext> e, std::int64_t id) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await e->db_agent().for_host_call().delete_messages_by_ids({id}));
    }(fx.engine, reports->heard()[0].id));
  };
  GetParam().run(*this, pushes);
  ASSERT_TRUE(reports->wait_heard(2));
  ASSERT_TRUE(wait_records("need not pull next page"));

  EXPECT_EQ(reports->heard_uids(), (std::vector<std::string>{"live", "missed"}));
  EXPECT_EQ(command_handled(*this, "recall"), 1u);
  EXPECT_EQ(db_number("SELECT count(*) FROM vlt_message WHERE extra_column5 = 'live'"), 0);
  EXPECT_EQ(db_number("SELECT count(*) FROM vlt_message WHERE extra_column5 = 'missed'"), 1);
  EXPECT_EQ(stored_times().recv_time, kT + 51);
  EXPECT_TRUE(fx.server.no_errors());
}

// The server refuses a pull; the next one asks from where it started.
HeldPlaceCase refused_pull() {
  return {"RefusedPull", true, [](OfflinePull& t, const std::function<void()>& pushes) {
            refuse_first_pull(t);
            t.pull();
            ASSERT_TRUE(t.wait_records("code: "));
            pushes();
            t.pull();
          }};
}

// The page of a pull on its way, answered after the server pushed, is
// stored once the pushes are handled: during the offline pull or after it.
HeldPlaceCase page_on_its_way(std::string name, bool offline_pull_finished) {
  return {std::move(name), offline_pull_finished,
          [](OfflinePull& t, const std::function<void()>& pushes) {
            PageLockHold page_lock(t.fx);
            t.pull();
            ASSERT_TRUE(t.peer.wait_requests(1));
            pushes();
          }};
}

INSTANTIATE_TEST_SUITE_P(Places, PushesAboveAHeldPlace,
                         ::testing::Values(refused_pull(), page_on_its_way("PageOnItsWay", true),
                                           page_on_its_way("OfflinePullOnItsWay", false)),
                         [](const auto& info) { return info.param.name; });

// A received command whose handling fails for a cause that passes (the
// user's folder is on a full disk while it is handled) holds its cursor below
// it, whether a push or a page brought it and whether or not a pull's place
// was held, and the pull that brings it again once writes work applies it;
// one that can never work (its content does not decode) is passed at once:
// handled once, never again by a page, holding no cursor. The host hears of
// a command's effect once at most, and the cursor ends past the command.
enum class Brought : std::uint8_t {
  PushPassedByTheCursor,
  PushAboveARefusedPull,
  PushAboveAnOfflinePullOnItsWay,
  Page,
};
enum class Fault : std::uint8_t { None, FullDiskThenFree, Malformed };

struct CommandKind {
  std::string name;
  // The command, pushed and pulled again, about bob's unread text "victim".
  std::function<pb::PbMessage()> command;
  // Has the host's listener of the command's effect count into `heard`.
  std::function<void(TransportFixture&, std::shared_ptr<std::atomic<int>> heard)> listen;
  // Whether the command took effect on the stored rows.
  std::function<bool(PullFixture&)> took_effect;
  // The victim's burn duration, for a command that burns it.
  std::int32_t victim_burn = 0;
};

void PrintTo(const CommandKind& kind, std::ostream* os) {
  *os << kind.name;
}

void listen_to_recalls(TransportFixture& fx, std::shared_ptr<std::atomic<int>> heard) {
  fx.runtime.run(fx.engine->status_manager().set_message_recalled_listener(
      [heard](MessageBox, std::optional<RecallNotificationMessage>) { ++*heard; }));
}

// The engine's own recall: the victim becomes a recall notice.
CommandKind recall_kind() {
  return {"Recall", [] { return recall_command("cmd", kT + 51, "victim"); }, listen_to_recalls,
          [](PullFixture& f) {
            const auto victim = f.stored_by_uid("victim");
            return victim && victim->content.msg_type().object_name == "VL:RcNtf";
          }};
}

// A recall that deletes: the victim's row goes.
CommandKind delete_kind() {
  return {"Delete",
          [] {
            auto m = pulled("cmd", kT + 51, 0, "VL:RcCmd");
            m.set_content(R"({"conversationType":1,"targetId":"bob","messageUId":"victim",)"
                          R"("sentTime":)" +
                          std::to_string(kT + 51) + R"(,"isDelete":true})");
            return m;
          },
          listen_to_recalls, [](PullFixture& f) { return !f.stored_by_uid("victim"); }};
}

// The user's own read sync from another device: the victim is read.
CommandKind read_sync_kind() {
  return {"ReadStatusSync",
          [] {
            auto m = pulled("cmd", kT + 51, 0, "VL:SRSMsg");
            // A private conversation's own message names the peer as its
            // sender.
            m.set_direction(1);
            m.set_content(R"({"lastMessageSendTime":)" + std::to_string(kT) + "}");
            return m;
          },
          [](TransportFixture& fx, std::shared_ptr<std::atomic<int>> heard) {
            fx.runtime.run(fx.engine->status_manager().set_conversation_read_status_listener(
                [heard](ConversationType, std::string, std::string, std::int64_t) { ++*heard; }));
          },
          [](PullFixture& f) {
            const auto victim = f.stored_by_uid("victim");
            return victim && victim->received_status.is_read;
          }};
}

// A burn notice: bob's burn-after-reading text "victim" is burned, and the
// host's destructing listener hears that it is.
CommandKind burn_kind() {
  return {"BurnNotice",
          [] {
            auto m = pulled("cmd", kT + 51, 0, "VL:BurnNoticeMsg");
            m.set_content(R"({"burnMessageUIds":["victim"]})");
            return m;
          },
          [](TransportFixture& fx, std::shared_ptr<std::atomic<int>> heard) {
            fx.runtime.run(fx.engine->destruct_context().set_destructing_listener(
                [heard](MessageBox, std::int32_t) { ++*heard; }));
          },
          [](PullFixture& f) { return !f.stored_by_uid("victim"); }, 30};
}

// bob's unread text "victim" (sent to burn `burn` seconds after it is read,
// when above 0), stored; both cursors at kT.
void store_victim(BuiltInCommands& t, std::int32_t burn = 0) {
  auto victim = stored_text(
      "victim", burn > 0 ? R"({"content":"victim","burnDuration":)" + std::to_string(burn) + "}"
                         : std::string(R"({"content":"victim"})"));
  victim.sent_time = kT - 5;
  victim.is_mark_unread_count = true;
  ASSERT_EQ(t.store({victim}).size(), 1u);
  t.fx.runtime.run([](std::shared_ptr<EngineContext> e) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await e->user_store().set_pull_message_recv_time(kT));
    EXPECT_TRUE(co_await e->user_store().set_pull_message_send_time(kT));
  }(t.fx.engine));
}

// The stored cursor a pull of `message` moves.
std::int64_t cursor_of(PullFixture& f, const pb::PbMessage& message) {
  const PullCheckpoints times = f.stored_times();
  return (message.direction() & 1) != 0 ? times.send_time : times.recv_time;
}

bool holds_messages(TransportFixture& fx) {
  bool out = false;
  fx.runtime.run([](std::shared_ptr<EngineContext> e, bool& o) -> asio::awaitable<void> {
    o = co_await e->user_store().has_held_pull_message_times();
  }(fx.engine, out));
  return out;
}

using CommandCase = std::tuple<Brought, Fault, CommandKind>;

class ReceivedCommand : public BuiltInCommands,
                        public ::testing::WithParamInterface<CommandCase> {};

TEST_P(ReceivedCommand, TakesEffectOnceOrIsPassedOnce) {
  const auto& [brought, fault, kind] = GetParam();
  const bool held_place = brought == Brought::PushAboveARefusedPull ||
                          brought == Brought::PushAboveAnOfflinePullOnItsWay;
  take_pushes(brought != Brought::PushAboveAnOfflinePullOnItsWay);
  store_victim(*this, kind.victim_burn);
  ASSERT_FALSE(kind.took_effect(*this));
  auto heard = std::make_shared<std::atomic<int>>(0);
  kind.listen(fx, heard);
  auto command = kind.command();
  command.set_attr_status(1);
  if (fault == Fault::Malformed) command.set_content("not json");
  const std::int64_t time = command.send_time();
  peer.keep_messages({command});

  // The command comes and is handled once, on a full disk for
  // FullDiskThenFree; the disk is free again once its first handling ended
  // and the disk has refused its write.
  std::optional<FullDisk> disk;
  const auto first_handling = [&](const std::function<void()>& bring) {
    if (fault == Fault::FullDiskThenFree) disk.emplace(user_folder());
    bring();
    ASSERT_TRUE(vlim::testing::wait_until([&] { return command_handled(*this, "cmd") == 1; }));
    if (disk) ASSERT_TRUE(vlim::testing::wait_until([&] { return disk->refused() > 0; }));
    if (!held_place) {
      if (fault == Fault::FullDiskThenFree) {
        EXPECT_LT(cursor_of(*this, command), time);
      } else {
        EXPECT_TRUE(vlim::testing::wait_until([&] { return cursor_of(*this, command) == time; }));
      }
    }
    disk.reset();
  };
  const auto push = [&] {
    fx.server.push(Push{.topic = "s_msg", .message_id = 1, .body = body_of(command)});
  };
  switch (brought) {
    case Brought::PushPassedByTheCursor:
      first_handling(push);
      pull();
      break;
    case Brought::PushAboveARefusedPull:
      refuse_first_pull(*this);
      pull();
      ASSERT_TRUE(wait_records("code: "));
      ASSERT_TRUE(pull_ended());
      first_handling(push);
      pull();
      break;
    case Brought::PushAboveAnOfflinePullOnItsWay: {
      PageLockHold page_lock(fx);
      pull();
      ASSERT_TRUE(peer.wait_requests(1));
      first_handling(push);
      break;
    }
    case Brought::Page:
      first_handling([&] {
        pull();
        ASSERT_TRUE(pull_ended());
      });
      pull();
      break;
  }
  ASSERT_TRUE(pull_ended());
  settle_records();

  const bool effect = fault != Fault::Malformed;
  EXPECT_EQ(kind.took_effect(*this), effect);
  // A burn's report reaches the host a little after its handling.
  if (effect) EXPECT_TRUE(vlim::testing::wait_until([&] { return heard->load() >= 1; }));
  EXPECT_EQ(heard->load(), effect ? 1 : 0);
  EXPECT_EQ(command_handled(*this, "cmd"), fault == Fault::FullDiskThenFree ? 2u : 1u);
  EXPECT_EQ(count_records("handled when it was pushed"),
            held_place && fault != Fault::FullDiskThenFree ? 1u : 0u);
  if (fault == Fault::Malformed) {
    EXPECT_EQ(brought == Brought::Page
                  ? count_records("handle_receive_cmd_message error InvalidArgumentMessageContent")
                  : records("handle_s_msg handle_receive_cmd_message, "
                            "err=InvalidArgumentMessageContent, obj_name=" +
                            command.object_name() + ", uid=cmd "),
              1u);
  }
  EXPECT_EQ(cursor_of(*this, command), time);
  EXPECT_FALSE(holds_messages(fx));
  EXPECT_TRUE(fx.server.no_errors());
}

std::string brought_name(Brought brought) {
  switch (brought) {
    case Brought::PushPassedByTheCursor: return "PushPassedByTheCursor";
    case Brought::PushAboveARefusedPull: return "PushAboveARefusedPull";
    case Brought::PushAboveAnOfflinePullOnItsWay: return "PushAboveAnOfflinePullOnItsWay";
    case Brought::Page: return "Page";
  }
  return "?";
}

std::string fault_name(Fault fault) {
  switch (fault) {
    case Fault::None: return "Works";
    case Fault::FullDiskThenFree: return "FullDiskThenFree";
    case Fault::Malformed: return "Malformed";
  }
  return "?";
}

void PrintTo(Brought brought, std::ostream* os) {
  *os << brought_name(brought);
}
void PrintTo(Fault fault, std::ostream* os) {
  *os << fault_name(fault);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ReceivedCommand,
    ::testing::Combine(
        ::testing::Values(Brought::PushPassedByTheCursor, Brought::PushAboveARefusedPull,
                          Brought::PushAboveAnOfflinePullOnItsWay, Brought::Page),
        ::testing::Values(Fault::None, Fault::FullDiskThenFree, Fault::Malformed),
        ::testing::Values(recall_kind(), delete_kind(), read_sync_kind(), burn_kind())),
    [](const auto& info) {
      return brought_name(std::get<0>(info.param)) + fault_name(std::get<1>(info.param)) +
             std::get<2>(info.param).name;
    });

// A page that comes while a pushed command is handled drops it, its uid
// being kept; the handling then fails (the disk stalls in its write, then
// reports itself full). The cursor that page moved stays below the command,
// and the pull that brings it again once writes work applies it once.
TEST_F(BuiltInCommands, APageDuringAPushedCommandsHandlingLeavesItToThePullWhenTheHandlingFails) {
  take_pushes(true);
  store_victim(*this);
  auto heard = std::make_shared<std::atomic<int>>(0);
  listen_to_recalls(fx, heard);
  auto command = recall_command("cmd", kT + 51, "victim");
  command.set_attr_status(1);
  peer.keep_messages({command});

  FullDisk disk(user_folder());
  disk.free_space();
  Gate stalled;
  disk.stall_next_write(stalled);
  {
    PageLockHold page_lock(fx);
    pull();
    ASSERT_TRUE(peer.wait_requests(1));
    fx.server.push(Push{.topic = "s_msg", .message_id = 1, .body = body_of(command)});
    // The recall has reached its first write.
    ASSERT_TRUE(stalled.wait_entered());
  }
  ASSERT_TRUE(pull_ended());
  settle_records();
  EXPECT_EQ(count_records("handled when it was pushed"), 1u);
  EXPECT_LT(stored_times().recv_time, kT + 51);

  disk.fill();
  stalled.open();
  ASSERT_TRUE(fx.logs->wait_for(kPushTag,
                                "handle_s_msg handle_receive_cmd_message, "
                                "err=DatabaseIOError, obj_name=VL:RcCmd, uid=cmd "));
  disk.free_space();
  ASSERT_TRUE(vlim::testing::wait_until([&] { return holds_messages(fx); }));
  EXPECT_LT(stored_times().recv_time, kT + 51);
  pull();
  ASSERT_TRUE(pull_ended());
  settle_records();

  EXPECT_TRUE(recall_kind().took_effect(*this));
  EXPECT_EQ(heard->load(), 1);
  EXPECT_EQ(command_handled(*this, "cmd"), 2u);
  EXPECT_EQ(command_handled(*this, "cmd", kPullTag), 1u);
  EXPECT_EQ(stored_times().recv_time, kT + 51);
  EXPECT_FALSE(holds_messages(fx));
  EXPECT_TRUE(fx.server.no_errors());
}

// A chain of pages goes on while a pushed command below the end of its page
// is handled (the host's listener of its effect has not returned yet): its
// next page starts below the command, where the server answers with part
// of the page before; that part is not reported again, the chain goes on
// from there once the handling has ended, and the cursor passes the
// command.
TEST_F(BuiltInCommands, AChainOfPagesGoesOnOnceWhileAPushedCommandBelowItsEndIsHandled) {
  take_pushes(true);
  store_victim(*this);
  auto heard = std::make_shared<std::atomic<int>>(0);
  auto listener = std::make_shared<Gate>();
  fx.runtime.run(fx.engine->status_manager().set_message_recalled_listener(
      [heard, listener](MessageBox, std::optional<RecallNotificationMessage>) {
        ++*heard;
        listener->pass();
      }));
  auto command = recall_command("cmd", kT + 51, "victim");
  command.set_attr_status(1);
  // Of a kind that is not stored: nothing in the store tells a repeat.
  const auto status = [](std::string uid, std::int64_t time) {
    return pulled(std::move(uid), time, 0, "App:Status");
  };
  peer.page(kT, page_of({status("a", kT + 10), status("b", kT + 60)}, kT + 60, false));
  peer.page(kT + 50, page_of({status("b", kT + 60)}, kT + 60, false));
  peer.keep_messages({status("c", kT + 70)});

  {
    PageLockHold page_lock(fx);
    pull();
    ASSERT_TRUE(peer.wait_requests(1));
    fx.server.push(Push{.topic = "s_msg", .message_id = 1, .body = body_of(command)});
    ASSERT_TRUE(listener->wait_entered());
  }
  // The link takes nothing from the server while it handles the push: at
  // most the next page is asked for meanwhile, and the page stored is
  // kept below the command.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(peer.requests().size(), 2u);
  EXPECT_EQ(stored_times().recv_time, kT + 50);

  listener->open();
  ASSERT_TRUE(reports->wait_heard(3));
  ASSERT_TRUE(pull_ended());
  EXPECT_EQ(heard->load(), 1);
  EXPECT_TRUE(recall_kind().took_effect(*this));
  EXPECT_EQ(reports->heard_uids(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(peer.requests().size(), 3u);
  EXPECT_EQ(peer.asked(1).recv_time(), kT + 50);
  EXPECT_EQ(peer.asked(2).recv_time(), kT + 60);
  EXPECT_EQ(stored_times().recv_time, kT + 70);
  EXPECT_FALSE(holds_messages(fx));
  EXPECT_TRUE(fx.server.no_errors());
}

// A refused pull under a flood of pushes, more than the uids kept may hold:
// those past the limit are left to the next pull, which brings them all
// again. Each command among them takes effect once, by its push or by the
// pull, and the host hears each other message once.
TEST_F(BuiltInCommands, ARefusedPullUnderAFloodOfPushesHandlesEachCommandOnce) {
  constexpr int kPushes = 25'000;
  // One push in so many is a recall of a message not stored here: a notice
  // takes its place, and the host hears of each recall it handles.
  constexpr int kEvery = 100;
  take_pushes(true);
  fx.runtime.run([](std::shared_ptr<EngineContext> e) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await e->user_store().set_pull_message_recv_time(kT));
  }(fx.engine));
  struct Recalled {
    std::mutex mutex;
    std::multiset<std::string> uids;
  };
  auto recalled = std::make_shared<Recalled>();
  fx.runtime.run(fx.engine->status_manager().set_message_recalled_listener(
      [recalled](MessageBox m, std::optional<RecallNotificationMessage>) {
        std::lock_guard lock(recalled->mutex);
        recalled->uids.insert(m.message_uid);
      }));
  std::vector<pb::PbMessage> pushes;
  std::multiset<std::string> statuses;
  std::multiset<std::string> recalls;
  for (int i = 0; i < kPushes; ++i) {
    const std::string n = std::to_string(i);
    const bool recall = i % kEvery == kEvery - 1;
    // The others are of a kind that is not stored: the host hears of each
    // as it is handled.
    auto m = recall ? recall_command("r" + n, kT + 1 + i, "x" + n)
                    : pulled("s" + n, kT + 1 + i, 0, "App:Status");
    m.set_attr_status(1);
    if (recall) {
      recalls.insert("x" + n);
    } else {
      statuses.insert(m.msg_uid());
    }
    pushes.push_back(std::move(m));
  }
  peer.keep_messages(pushes);
  auto end = std::make_shared<std::promise<void>>();
  reports->before_record = [end](const MessageBox& m) {
    if (m.message_uid == "flood-end") end->set_value();
  };
  refuse_first_pull(*this);
  pull();
  ASSERT_TRUE(wait_records("code: "));
  ASSERT_TRUE(pull_ended());

  for (int i = 0; i < kPushes; ++i) {
    fx.server.push(Push{.topic = "s_msg",
                        .message_id = static_cast<std::uint16_t>(i + 1),
                        .body = body_of(pushes[static_cast<std::size_t>(i)])});
  }
  // Pushes are handled in order: once this one, which no pull brings, is
  // heard, every push before it has been handled.
  fx.server.push(Push{.topic = "s_msg",
                      .message_id = 60'000,
                      .body = body_of(pulled("flood-end", kT + kPushes + 1, 0, "App:Status"))});
  ASSERT_EQ(end->get_future().wait_for(kLongWait), std::future_status::ready);
  pull();
  ASSERT_TRUE(reports->wait_heard(statuses.size() + 1, kLongWait));
  ASSERT_TRUE(pull_ended());
  statuses.insert("flood-end");

  {
    std::lock_guard lock(recalled->mutex);
    EXPECT_EQ(recalled->uids, recalls);
  }
  const auto uids = reports->heard_uids();
  EXPECT_EQ(std::multiset<std::string>(uids.begin(), uids.end()), statuses);
  EXPECT_EQ(records("handle_s_msg left to the pull: too many handled messages above its "
                    "place, uid=s20000 "),
            1u);
  EXPECT_EQ(stored_times().recv_time, kT + kPushes);
  EXPECT_FALSE(holds_messages(fx));
  EXPECT_TRUE(fx.server.no_errors());
}

// Past the limit of uids kept, a push that a pull would bring again is left
// to that pull (the store's retry asks for it): each message is handled
// once, by its push or by the pull, and the first one left is told once.
TEST_F(BuiltInCommands, PushesPastTheLimitOfKeptUidsComeWithThePull) {
  publish_handler::install_push_dispatch(*fx.engine);
  fx.pull().offline_finished = true;
  fx.engine->timeouts.store_retry = Millis{50};
  fx.engine->user_store().set_handled_push_limit(1);
  fx.runtime.run([](std::shared_ptr<EngineContext> e) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await e->user_store().set_pull_message_recv_time(kT));
  }(fx.engine));
  std::vector<pb::PbMessage> pushed{recall_command("r1", kT + 50, "x1"), pulled("t2", kT + 51),
                                    recall_command("r3", kT + 52, "x3")};
  for (auto& m : pushed) m.set_attr_status(1);
  peer.keep_messages(pushed);
  refuse_first_pull(*this);
  pull();
  ASSERT_TRUE(wait_records("code: "));
  for (std::size_t i = 0; i < pushed.size(); ++i) {
    fx.server.push(Push{.topic = "s_msg",
                        .message_id = static_cast<std::uint16_t>(i + 1),
                        .body = body_of(pushed[i])});
  }
  ASSERT_TRUE(reports->wait_heard(1));
  ASSERT_TRUE(vlim::testing::wait_until([&] { return command_handled(*this, "r3") == 1; }));
  ASSERT_TRUE(vlim::testing::wait_until([&] { return stored_times().recv_time == kT + 52; }))
      << stored_times().recv_time;

  EXPECT_EQ(command_handled(*this, "r1", kPushTag), 1u);
  EXPECT_EQ(command_handled(*this, "r1", kPullTag), 0u);
  EXPECT_EQ(command_handled(*this, "r3", kPushTag), 0u);
  EXPECT_EQ(command_handled(*this, "r3", kPullTag), 1u);
  EXPECT_EQ(reports->heard_uids(), (std::vector<std::string>{"t2"}));
  EXPECT_EQ(db_number("SELECT count(*) FROM vlt_message WHERE extra_column5 = 't2'"), 1);
  EXPECT_EQ(records("handle_s_msg left to the pull: too many handled messages above its "
                    "place, uid=t2 "),
            1u);
  std::size_t told = 0;
  for (const auto& r : fx.logs->all()) {
    told += r.content.find("left to the pull") != std::string::npos;
  }
  EXPECT_EQ(told, 1u);
  EXPECT_TRUE(fx.server.no_errors());
}

}  // namespace
}  // namespace vlim::test
