// A message burned after reading goes on the server too: the countdown of a
// received private message ends in one delete on the server (when the link
// and the navigation data allow it) before the local delete, and whatever
// becomes of the server side, the local copy goes and the host hears 0 once.
// Both deletes, and the reports, are those of the login the countdown runs
// in.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "engine/src/destruct/destruct_context.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/message_context.h"
#include "engine/src/module/message/cancel_download.h"
#include "engine/src/network/http/download/download_file_info.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/user_store.h"
#include "engine/src/vmsp/message/content/burn_notice_message.h"
#include "engine/src/vmsp/message/content/content_json.h"
#include "engine/src/vmsp/message/content/text_message.h"
#include "engine/src/vmsp/message/handle_message.h"
#include "tests/request/message_peer_util.h"
#include "tests/support/dev_log_recorder.h"

namespace vlim::test {
namespace {

constexpr Millis kTick{50};

Timeouts burn_timeouts(Millis tick = kTick) {
  Timeouts t = test_timeouts();
  t.destruct_tick = tick;
  return t;
}

// The remaining seconds the host's destructing listener heard, by uid.
class Heard {
 public:
  DestructContext::DestructingListener listener() {
    return [state = state_](MessageBox m, std::int32_t remaining) {
      std::lock_guard lock(state->mutex);
      state->heard.emplace_back(m.message_uid, remaining);
      state->changed.notify_all();
    };
  }
  // Until the last report heard (of `uid`, for a non-empty one) is 0.
  bool wait_zero(const std::string& uid = {}) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, kWait, [&] {
      const auto mine = of(uid);
      return !mine.empty() && mine.back() == 0;
    });
  }
  // Until `uid` was heard at all.
  bool wait_any(const std::string& uid) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, kWait, [&] { return !of(uid).empty(); });
  }
  std::vector<std::int32_t> remaining(const std::string& uid = {}) const {
    std::lock_guard lock(state_->mutex);
    return of(uid);
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::int32_t>> heard;
  };
  // Under the state's mutex; all of them for an empty uid.
  std::vector<std::int32_t> of(const std::string& uid) const {
    std::vector<std::int32_t> out;
    for (const auto& [heard_uid, remaining] : state_->heard) {
      if (uid.empty() || heard_uid == uid) out.push_back(remaining);
    }
    return out;
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A received private message from bob of `content`, stored.
MessageBox stored_from_bob(MessagePeer& peer, std::string uid, MessageContent content) {
  MessageBox m = MessageBox::new_(ConversationType::Private, "bob", "", std::move(content));
  m.direction = MessageDirection::Receive;
  m.sender_id = "bob";
  m.sent_time = 10;
  m.message_uid = std::move(uid);
  m.message_id = peer.store({m}).at(0);
  return m;
}

// A received private message from bob that burns `burn` seconds after it
// is started, stored.
MessageBox stored_burning(MessagePeer& peer, std::string uid, std::int32_t burn) {
  TextMessage content;
  content.content = "secret";
  content.base_info = BaseInfo{};
  content.base_info->burn_duration = burn;
  return stored_from_bob(
      peer, std::move(uid),
      into_message_content(std::move(content),
                           MessageType{"VL:TxtMsg", MessageFlag::Count, false, false, false}));
}

// Starts the countdown of `m` and waits until the host hears 0.
void burn(MessagePeer& peer, const MessageBox& m, Heard& heard) {
  DestructContext& destruct = peer.fx.engine->destruct_context();
  peer.run(destruct.set_destructing_listener(heard.listener()));
  ASSERT_TRUE(peer.run(destruct.message_begin_destruct(
      peer.fx.engine, m,
      [](MessageBox) -> boost::asio::awaitable<Result<void>> { co_return Result<void>{}; })));
  ASSERT_TRUE(heard.wait_zero());
}

TEST(BurnRemoteDelete, BurnDeletesOnTheServerThenLocally) {
  MessagePeer peer(burn_timeouts());
  peer.set_navi(true);
  Heard heard;
  const auto m = stored_burning(peer, "b1", 2);
  burn(peer, m, heard);
  EXPECT_EQ(peer.rows_of("b1"), 0);
  ASSERT_TRUE(peer.wait_frames("delMsg", 1));
  std::this_thread::sleep_for(kTick * 4);
  EXPECT_EQ(heard.remaining(), (std::vector<std::int32_t>{1, 0}));

  const auto deletes = peer.frames("delMsg");
  ASSERT_EQ(deletes.size(), 1u);
  const auto body = read_body<pb::PbDeleteMessageRequest>(deletes[0]);
  EXPECT_EQ(body.conv_type(), 1);
  EXPECT_EQ(body.target_id(), "bob");
  ASSERT_EQ(body.delete_msg_list_size(), 1);
  EXPECT_EQ(body.delete_msg_list(0).msg_uid(), "b1");
  EXPECT_TRUE(body.delete_msg_list(0).is_receive());
  EXPECT_TRUE(peer.fx.server.no_errors());
}

// A burned media message takes what an interrupted download of it left
// with it, and nothing of another message's.
TEST(BurnRemoteDelete, ABurnedMediaMessageTakesItsDownloadsLeftoversWithIt) {
  MessagePeer peer(burn_timeouts());
  peer.set_navi(true);
  Heard heard;
  EngineContext& engine = *peer.fx.engine;
  engine.message_context.register_message_type(
      MessageType{"App:File", MessageFlag::Count, true, false, false});
  const auto file = [&](std::string uid) {
    auto content = engine.message_context.get_support_message_content(
        "App:File", R"({"name":"a.pdf","remoteUrl":"https://files.example/a.pdf",)"
                    R"("burnDuration":2})");
    return stored_from_bob(peer, std::move(uid), std::move(content.value().value()));
  };
  const auto burned = file("b-media");
  const auto kept = file("b-kept");
  const auto login = peer.run(engine.db_agent().login());
  ASSERT_TRUE(login);
  // What an interrupted download leaves: a part and the resume record.
  const auto leave = [&](const MessageBox& m) {
    const auto partial = message::media_partial_path(engine.engine_config(), login->user_id(), m);
    std::vector<std::filesystem::path> files{download_record_path(partial),
                                             std::filesystem::path(partial.string() + "_0")};
    std::filesystem::create_directories(partial.parent_path());
    for (const auto& f : files) std::ofstream(f) << "x";
    return files;
  };
  const auto burned_files = leave(burned);
  const auto kept_files = leave(kept);

  burn(peer, burned, heard);
  EXPECT_EQ(peer.rows_of("b-media"), 0);
  // Removed in a task of its own once the row is gone.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  const auto any_left = [&] {
    return std::ranges::any_of(burned_files,
                               [](const auto& f) { return std::filesystem::exists(f); });
  };
  while (any_left() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(any_left());
  EXPECT_EQ(peer.rows_of("b-kept"), 1);
  for (const auto& f : kept_files) EXPECT_TRUE(std::filesystem::exists(f)) << f;
  EXPECT_TRUE(peer.fx.server.no_errors());
}

// With the link down, or navigation data that does not allow it, nothing
// is sent; the failure is recorded, and the burn goes on.
TEST(BurnRemoteDelete, BurnWithoutTheServerStillDeletesLocally) {
  const struct {
    std::string name;
    bool connected;
    std::optional<std::optional<bool>> navi_history;  // outer none: no navigation data
    std::string record;
  } cases[] = {
      {"link down", false, std::optional<bool>(true), "Error: ConnectionClosed, "},
      {"no navigation data", true, std::nullopt, "Error: NaviReqFailed, "},
      {"no history in the cloud", true, std::optional<bool>(false),
       "Error: CloudStorageForHistoryMessageDisable, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessagePeer peer(burn_timeouts());
    auto& dev_log = DevLogRecorder::install();
    if (c.navi_history) peer.set_navi(*c.navi_history);
    if (!c.connected) peer.fx.set_status(ConnectionStatus::connecting());
    Heard heard;
    const auto m = stored_burning(peer, "b2", 2);
    burn(peer, m, heard);
    EXPECT_EQ(peer.rows_of("b2"), 0);
    EXPECT_TRUE(peer.frames("delMsg").empty());
    std::this_thread::sleep_for(kTick * 4);
    EXPECT_EQ(heard.remaining(), (std::vector<std::int32_t>{1, 0}));
    EXPECT_TRUE(peer.frames("delMsg").empty());
    int recorded = 0;
    for (const auto& r : dev_log.take()) {
      if (r.text.starts_with(c.record)) ++recorded;
    }
    EXPECT_EQ(recorded, 1);
    EXPECT_TRUE(peer.fx.server.no_errors());
  }
}

// The logout as the host's disconnect makes it.
void log_out(MessagePeer& peer) {
  peer.run([](std::shared_ptr<EngineContext> e) -> boost::asio::awaitable<void> {
    auto left = co_await e->db_agent().leave();
    co_await e->user_store().close();
    co_await e->db_agent().close_left(std::move(left));
  }(peer.fx.engine));
}

std::shared_ptr<UserLogin> log_in(MessagePeer& peer, std::string user) {
  const auto& e = peer.fx.engine;
  auto opened =
      peer.run(e->db_agent().try_open(e, app_store_folder(e->engine_config()), std::move(user)));
  EXPECT_TRUE(opened) << opened.error().name();
  return peer.fx.login();
}

Result<void> begin_burn(MessagePeer& peer, const MessageBox& m) {
  return peer.run(peer.fx.engine->destruct_context().message_begin_destruct(
      peer.fx.engine, m,
      [](MessageBox) -> boost::asio::awaitable<Result<void>> { co_return Result<void>{}; }));
}

// A burn notice from bob naming `uids`, received in our private
// conversation with him.
MessageBox burn_notice(std::vector<std::string> uids) {
  BurnNoticeMessage notice;
  notice.burn_message_uid_vec = std::move(uids);
  auto received = MessageBox::new_(ConversationType::Private, "bob", "",
                                   std::move(notice).into_message_content());
  received.direction = MessageDirection::Receive;
  received.sender_id = "bob";
  return received;
}

// The server uids of the deletes the server received, in order.
std::vector<std::string> deleted_on_server(const MessagePeer& peer) {
  std::vector<std::string> uids;
  for (const auto& frame : peer.frames("delMsg")) {
    const auto body = read_body<pb::PbDeleteMessageRequest>(frame);
    for (const auto& target : body.delete_msg_list()) uids.push_back(target.msg_uid());
  }
  return uids;
}

// How a countdown of user A's message starts in A's login.
struct CountdownStart {
  std::string name;
  std::function<void(MessagePeer&, const MessageBox&)> start;
  // A burn notice that came in A's login, naming the message, is handled
  // in B's session.
  bool notice_after_logout = false;
};

// A countdown belongs to the login it runs in. A's message counts down; A
// logs out and user B logs in, whose store numbers its rows as A's does
// (B's row of that id is B's own text). The end of A's countdown comes in
// B's session (a countdown of B's begun after it, one second longer, burns
// after it): it deletes nothing of B's, sends no delete on B's link, and
// B's listener hears nothing of A's message. A's message keeps its delete
// time: when A's next login loads it, its countdown resumes and burns it in
// A's store.
void countdown_across_logins(const CountdownStart& how) {
  // A's countdown outlasts by far the open of B's (encrypted) store.
  constexpr Millis kLoginTick{20};
  constexpr std::int32_t kBurn = 100;
  MessagePeer peer(burn_timeouts(kLoginTick));
  peer.set_navi(true);
  // The server's answers carry its clock, which the engine follows: the
  // time the resume counts from must not go back.
  peer.fx.server.on_query("delMsg", [](const ReceivedFrame&) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return Answer{.seconds = static_cast<std::uint32_t>(
                      std::chrono::duration_cast<std::chrono::seconds>(now).count())};
  });
  DestructContext& destruct = peer.fx.engine->destruct_context();
  ASSERT_TRUE(peer.fx.login());
  const std::string user_a = peer.fx.login()->user_id();
  // B's store is made before, with B's own text in its first row.
  log_out(peer);
  ASSERT_TRUE(log_in(peer, "user-b"));
  const auto b_text = peer.store({text_of("b-1", 20)});
  log_out(peer);
  const auto a = log_in(peer, user_a);
  ASSERT_TRUE(a);
  Heard heard_a;
  peer.run(destruct.set_destructing_listener(heard_a.listener()));
  const auto m = stored_burning(peer, "a-burn", kBurn);
  ASSERT_EQ(b_text, std::vector<std::int64_t>{m.message_id});
  how.start(peer, m);
  ASSERT_TRUE(heard_a.wait_any("a-burn"));

  log_out(peer);
  ASSERT_TRUE(log_in(peer, "user-b"));
  Heard heard_b;
  peer.run(destruct.set_destructing_listener(heard_b.listener()));
  if (how.notice_after_logout) {
    // Its login has ended: the notice is left to that user's next pull.
    const auto handled = peer.run(
        MessageHandler::handle_burn_notice_message(burn_notice({"a-burn"}), peer.fx.engine, a));
    ASSERT_FALSE(handled);
    EXPECT_EQ(handled.error(), EngineError::ConnectionClosed);
  }
  const auto b_burn = stored_burning(peer, "b-burn", kBurn + 1);
  ASSERT_TRUE(begin_burn(peer, b_burn));
  ASSERT_TRUE(heard_b.wait_zero("b-burn"));
  EXPECT_EQ(heard_b.remaining("a-burn"), std::vector<std::int32_t>{});
  const auto b_row =
      peer.run(peer.fx.engine->db_agent().for_host_call().get_message_by_id(m.message_id));
  ASSERT_TRUE(b_row);
  EXPECT_EQ(b_row->has_value() ? (*b_row)->message_uid : "none", "b-1");
  // The link sends in order: a delete of A's would come before B's.
  ASSERT_TRUE(peer.wait_frames("delMsg", 1));
  EXPECT_EQ(deleted_on_server(peer), std::vector<std::string>{"b-burn"});

  log_out(peer);
  ASSERT_TRUE(log_in(peer, user_a));
  Heard heard_a2;
  peer.run(destruct.set_destructing_listener(heard_a2.listener()));
  const auto kept = peer.stored("a-burn");  // the load resumes the countdown
  ASSERT_TRUE(kept);
  EXPECT_GT(kept->read_time, 0);
  ASSERT_TRUE(heard_a2.wait_zero("a-burn"));
  EXPECT_FALSE(peer.stored("a-burn"));
  ASSERT_TRUE(peer.wait_frames("delMsg", 2));
  EXPECT_EQ(deleted_on_server(peer), (std::vector<std::string>{"b-burn", "a-burn"}));
  EXPECT_TRUE(peer.fx.server.no_errors());
}

TEST(BurnOfItsLogin, ACountdownEndsWithItsLoginAndResumesInTheUsersNext) {
  const auto begin = [](MessagePeer& p, const MessageBox& m) { ASSERT_TRUE(begin_burn(p, m)); };
  const CountdownStart cases[] = {
      {"begun", begin},
      {"resumed by a load",
       [](MessagePeer& p, const MessageBox& m) {
         DbOps db = p.fx.engine->db_agent().for_host_call();
         const std::int64_t now = p.fx.engine->env().current_timestamp();
         ASSERT_TRUE(p.run(db.set_message_delete_time(m.message_id, now)));
         ASSERT_TRUE(p.run(db.get_message_by_id(m.message_id)));
       }},
      {"begun, and A's burn notice handled after the logout", begin, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    countdown_across_logins(c);
  }
}

// A uid burned in one login stops no countdown of a later one: a burn
// notice burns A's copy of a message; A logs out, and user B (or A again)
// logs in, stores a message of that uid of its own and starts its
// countdown, which ticks each second down and burns it.
TEST(BurnOfItsLogin, AUidBurnedInOneLoginStopsNoCountdownOfALaterOne) {
  for (const bool same_user : {false, true}) {
    SCOPED_TRACE(same_user ? "A again" : "B");
    MessagePeer peer(burn_timeouts());
    DestructContext& destruct = peer.fx.engine->destruct_context();
    const auto a = peer.fx.login();
    ASSERT_TRUE(a);
    const std::string user_a = a->user_id();
    Heard heard_a;
    peer.run(destruct.set_destructing_listener(heard_a.listener()));
    (void)stored_burning(peer, "u", 30);
    ASSERT_TRUE(peer.run(
        MessageHandler::handle_burn_notice_message(burn_notice({"u"}), peer.fx.engine, a)));
    ASSERT_TRUE(heard_a.wait_zero("u"));
    EXPECT_FALSE(peer.stored("u"));

    log_out(peer);
    ASSERT_TRUE(log_in(peer, same_user ? user_a : "user-b"));
    Heard heard_b;
    peer.run(destruct.set_destructing_listener(heard_b.listener()));
    const auto own = stored_burning(peer, "u", 2);
    ASSERT_TRUE(begin_burn(peer, own));
    EXPECT_TRUE(heard_b.wait_zero("u"));
    EXPECT_EQ(heard_b.remaining("u"), (std::vector<std::int32_t>{1, 0}));
    EXPECT_FALSE(peer.stored("u"));
    EXPECT_EQ(heard_a.remaining(), std::vector<std::int32_t>{0});
    EXPECT_TRUE(peer.fx.server.no_errors());
  }
}

}  // namespace
}  // namespace vlim::test
