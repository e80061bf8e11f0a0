// Pushes handled while a pull's place is held below them (a pull refused, or
// one on its way, also the offline pull) against the strict test server: the
// page that brings them again handles each once, and a command whose
// handling failed on its push is handled by that page.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <tuple>

#include "engine/src/cmp/publish_handler.h"
#include "engine/src/vmsp/message/content/recall_message.h"
#include "engine/src/vmsp/message/inner_message_content_register.h"
#include "tests/offline_pull/pull_support.h"
#include "tests/platform/async_test_util.h"
#include "tests/support/full_disk.h"

namespace vlim::test {
namespace {

constexpr std::int64_t kT = kBeforeConnect;

constexpr std::string_view kPushTag = "P-publish_handler-S";
constexpr std::string_view kPullTag = "P-pull_message_result-S";

// The engine's own content kinds, whose commands act on the stored
// messages: a command that works is handled once, one that fails (a full
// disk) is handled again by the pull that brings it.
class BuiltInCommands : public OfflinePull {
 protected:
  BuiltInCommands() : OfflinePull(InnerMessageContentRegister::support_message_type()) {}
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
      EXPECT_TRUE(co_await e->db_agent().delete_messages_by_ids({id}));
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

// A command pushed while a pull's place is held below it, whose handling
// fails (the user's folder is on a full disk while it is pushed), is handled
// by the page that brings it again once writes work; one whose handling
// worked is not handled again. Either way it takes effect, and the host
// hears of it, once.
enum class HeldBy : std::uint8_t { RefusedPull, OfflinePullOnItsWay };

struct CommandKind {
  std::string name;
  // The command, pushed and pulled again, about bob's unread text "victim".
  std::function<pb::PbMessage()> command;
  // Has the host's listener of the command's effect count into `heard`.
  std::function<void(TransportFixture&, std::shared_ptr<std::atomic<int>> heard)> listen;
  // Whether the command took effect on the stored rows.
  std::function<bool(PullFixture&)> took_effect;
};

void PrintTo(const CommandKind& kind, std::ostream* os) {
  *os << kind.name;
}
void PrintTo(HeldBy held_by, std::ostream* os) {
  *os << (held_by == HeldBy::RefusedPull ? "RefusedPull" : "OfflinePullOnItsWay");
}

// The engine's own recall: the victim becomes a recall notice.
CommandKind recall_kind() {
  return {"Recall", [] { return recall_command("cmd", kT + 51, "victim"); },
          [](TransportFixture& fx, std::shared_ptr<std::atomic<int>> heard) {
            fx.runtime.run(fx.engine->status_manager().set_message_recalled_listener(
                [heard](MessageBox, std::optional<RecallNotificationMessage>) { ++*heard; }));
          },
          [](PullFixture& f) {
            const auto victim = f.stored_by_uid("victim");
            return victim && victim->content.msg_type().object_name == "VL:RcNtf";
          }};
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

using FailedCommandCase = std::tuple<HeldBy, bool, CommandKind>;

class CommandPushedAboveAHeldPlace : public BuiltInCommands,
                                     public ::testing::WithParamInterface<FailedCommandCase> {};

TEST_P(CommandPushedAboveAHeldPlace, IsHandledOnceByThePullWhenItsHandlingFailed) {
  const auto& [held_by, disk_full, kind] = GetParam();
  publish_handler::install_push_dispatch(*fx.engine);
  fx.pull().offline_finished = held_by == HeldBy::RefusedPull;
  auto victim = stored_text("victim", R"({"content":"victim"})");
  victim.sent_time = kT - 5;
  victim.is_mark_unread_count = true;
  ASSERT_EQ(store({victim}).size(), 1u);
  ASSERT_FALSE(kind.took_effect(*this));
  fx.runtime.run([](std::shared_ptr<EngineContext> e) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await e->user_store().set_pull_message_recv_time(kT));
    EXPECT_TRUE(co_await e->user_store().set_pull_message_send_time(kT));
  }(fx.engine));
  auto heard = std::make_shared<std::atomic<int>>(0);
  kind.listen(fx, heard);
  auto command = kind.command();
  command.set_attr_status(1);
  peer.keep_messages({command});

  // The push is handled while the disk is full (or not); the page comes
  // once writes work.
  const auto push = [&] {
    std::optional<FullDisk> disk;
    if (disk_full) disk.emplace(user_folder());
    fx.server.push(Push{.topic = "s_msg", .message_id = 1, .body = body_of(command)});
    ASSERT_TRUE(vlim::testing::wait_until([&] { return command_handled(*this, "cmd") == 1; }));
    EXPECT_EQ(records("handle_s_msg handle_receive_cmd_message, err=DatabaseIOError, obj_name=" +
                      command.object_name() + ", uid=cmd "),
              disk_full ? 1u : 0u);
  };
  if (held_by == HeldBy::RefusedPull) {
    refuse_first_pull(*this);
    pull();
    ASSERT_TRUE(wait_records("code: "));
    push();
    pull();
  } else {
    PageLockHold page_lock(fx);
    pull();
    ASSERT_TRUE(peer.wait_requests(1));
    push();
  }
  ASSERT_TRUE(wait_records("need not pull next page"));

  EXPECT_TRUE(kind.took_effect(*this));
  EXPECT_EQ(heard->load(), 1);
  EXPECT_EQ(count_records("handled when it was pushed"), disk_full ? 0u : 1u);
  EXPECT_EQ(command_handled(*this, "cmd", kPullTag), disk_full ? 1u : 0u);
  EXPECT_EQ(peer.requests().size(), held_by == HeldBy::RefusedPull ? 2u : 1u);
  EXPECT_TRUE(fx.server.no_errors());
}

INSTANTIATE_TEST_SUITE_P(
    Places, CommandPushedAboveAHeldPlace,
    ::testing::Combine(::testing::Values(HeldBy::RefusedPull, HeldBy::OfflinePullOnItsWay),
                       ::testing::Bool(), ::testing::Values(recall_kind(), read_sync_kind())),
    [](const auto& info) {
      const bool refused = std::get<0>(info.param) == HeldBy::RefusedPull;
      return std::string(refused ? "RefusedPull" : "OfflinePullOnItsWay") +
             (std::get<1>(info.param) ? "DiskFull" : "DiskFree") + std::get<2>(info.param).name;
    });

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
