#include "engine/src/vmsp/request/message/pull_message.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/module/message/pull_message_log.h"
#include "engine/src/navi/navi_data.h"
#include "engine/src/platform/run_blocking.h"
#include "engine/src/platform/spawn.h"
#include "engine/src/platform/ticker.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/status/typing_status_helper.h"
#include "engine/src/storage/sqldb/received_page.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/user_login.h"
#include "engine/src/store/user_store.h"
#include "engine/src/vmsp/message/handle_message.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/package/query.h"
#include "engine/src/vmsp/protobuf/message_bodies.h"
#include "engine/src/vmsp/protobuf/pb_codec.h"

namespace vlim {

namespace pull_message {

namespace {

constexpr std::string_view kPullResultTag = "P-pull_message_result-S";
constexpr std::string_view kLoginEnded =
    "the login of the pull has ended: page left to its next pull";

// The first block of a page's arena: a page of a hundred ordinary messages
// fits in it.
constexpr std::size_t kPageArenaBlock = 64 * 1024;

// Messages a page handles on the runtime between two yields. A page of a
// hundred thousand messages would otherwise hold one runtime thread for
// seconds, and with it the link's work that was queued behind it on that
// thread (the link's strand keeps what it schedules on the scheduling
// thread): no ping would be written and no answer read meanwhile.
constexpr std::size_t kRuntimeSlice = 1'000;

// Gives the thread back to the runtime after every kRuntimeSlice messages.
asio::awaitable<void> yield_after_slice(std::size_t handled) {
  if (handled == 0 || handled % kRuntimeSlice != 0) co_return;
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// A page's answer as decoded on the blocking pool, and the keys its
// messages carry for the look-up of stored rows. Shared with the pool's job,
// which may outlive the task that waits for it when the runtime stops.
class WirePage {
 public:
  WirePage()
      : arena_(arena_options()),
        answer_(google::protobuf::Arena::CreateMessage<pb::PbPullMessageResponse>(&arena_)) {}
  WirePage(const WirePage&) = delete;
  WirePage& operator=(const WirePage&) = delete;

  // Decodes `body`: a page without its receive time, or with a message
  // without a required field, is refused as a whole; absent optional numbers
  // count as 0. The decoder's error text on failure.
  std::optional<std::string> decode(std::span<const std::uint8_t> body) {
    if (auto decoded = pb_decode_into(body, *answer_); !decoded) {
      return decoded.error().to_string();
    }
    uids_.reserve(static_cast<std::size_t>(answer_->message_list_size()));
    cuids_.reserve(static_cast<std::size_t>(answer_->message_list_size()));
    for (const pb::PbMessage& wire : answer_->message_list()) {
      if (!wire.msg_uid().empty()) uids_.push_back(wire.msg_uid());
      if (wire.msg_client_uid() != 0) cuids_.push_back(wire.msg_client_uid());
    }
    return std::nullopt;
  }

  [[nodiscard]] const pb::PbPullMessageResponse& answer() const noexcept { return *answer_; }
  // The server uids that are not empty and the client uids that are not 0,
  // taken out.
  std::vector<std::string> take_uids() { return std::move(uids_); }
  std::vector<std::int64_t> take_cuids() { return std::move(cuids_); }

 private:
  static google::protobuf::ArenaOptions arena_options() {
    google::protobuf::ArenaOptions options;
    options.start_block_size = kPageArenaBlock;
    return options;
  }

  // The page lives on an arena of its own: its messages and their texts are
  // allocated in a few blocks and go in one step.
  google::protobuf::Arena arena_;
  pb::PbPullMessageResponse* answer_;
  std::vector<std::string> uids_;
  std::vector<std::int64_t> cuids_;
};

// A page's messages that are still taken further, each with its offline flag.
struct PulledPage {
  std::vector<MessagePair> pairs;
  std::vector<bool> offline;

  // Keeps the entries for which `keep(pair)` holds, in their order.
  template <class Keep>
  void keep_if(Keep keep) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (!keep(pairs[i])) continue;
      if (out != i) {
        pairs[out] = std::move(pairs[i]);
        offline[out] = offline[i];
      }
      ++out;
    }
    pairs.resize(out, MessagePair{});
    offline.resize(out);
  }
};

// The repeats within a page, found as its messages are read in order: a
// message repeats a kept one with the same server uid (not empty) or, with
// the repeat check on, one that check_repeat_in_memory matches. Messages are
// compared only with those of the same key, so a page costs time in
// proportion to its size.
class PageRepeats {
 public:
  // Whether the last of `pairs` repeats one before it; when not, it is kept
  // for the checks of the messages after it.
  bool repeats(std::span<const MessagePair> pairs) {
    const std::size_t at = pairs.size() - 1;
    const MessageBox& message = pairs[at].first;
    // A server uid names one message: twice in a page it would be stored,
    // reported and counted twice.
    if (!message.message_uid.empty() && uids_.contains(message.message_uid)) return true;
    std::vector<std::size_t>* same_cuid = nullptr;
    if (kRepeatCheck && message.message_cuid > 0) {
      same_cuid = &by_cuid_[message.message_cuid];
      for (const std::size_t kept : *same_cuid) {
        if (check_repeat_in_memory(pairs.subspan(kept, 1), message)) return true;
      }
    }
    if (!message.message_uid.empty()) uids_.insert(message.message_uid);
    if (same_cuid != nullptr) same_cuid->push_back(at);
    return false;
  }

 private:
  std::unordered_set<std::string> uids_;
  // The places of the kept messages of each client uid above 0.
  std::unordered_map<std::int64_t, std::vector<std::size_t>> by_cuid_;
};

// The record of `pull_message_log` for one message, written in one go: a
// page has a hundred of them.
void log_message_line(const EngineContext& engine, std::string_view head,
                      const MessageBox& message) {
  log_description(engine, LogLevel::Debug, kPullResultTag,
                  fmt::format("PullMessageRequest deal_with_response, {},  obj_name={} "
                              ",message_id={} ,uid={} ,cuid={}",
                              head, message.effective_object_name(), message.message_id,
                              message.message_uid, message.message_cuid));
}

// The name a failed step of storing a page is reported by.
std::string_view step_name(ReceivedPageStep step) {
  switch (step) {
    case ReceivedPageStep::ByUid: return "check_messages_by_uid_from_db";
    case ReceivedPageStep::UnsentByCuid: return "check_messages_by_cuid_from_db_for_receive";
    case ReceivedPageStep::AnyByCuid: return "check_messages_by_cuid_from_db_for_send";
    case ReceivedPageStep::Insert: return "insert_messages_and_conversations";
  }
  return "store_received_page";
}

// The page's messages, without the repeats within it, as read on the
// blocking pool; the places (in the page, in the answer) of those whose
// searchable words the host still gives.
struct ReadPage {
  PulledPage page;
  std::vector<std::pair<std::size_t, int>> ask_host;
};

ReadPage read_page(const EngineContext& engine, const pb::PbPullMessageResponse& answer,
                   std::int64_t now, std::optional<std::int64_t> online_time,
                   const std::optional<std::string>& own_user_id, const common::sql::Cut& ended) {
  ReadPage read;
  PulledPage& page = read.page;
  PageRepeats repeats;
  page.pairs.reserve(static_cast<std::size_t>(answer.message_list_size()));
  for (int i = 0; i < answer.message_list_size(); ++i) {
    // The login's end stops the reading: the page is stored nowhere then.
    if (ended.is_cut()) break;
    const pb::PbMessage& wire = answer.message_list(i);
    // Built where it stays; a repeat is taken out again.
    MessagePair& pair = page.pairs.emplace_back();
    const bool ask_host =
        MessageBox::read_pb_fields(engine, wire, now, false, own_user_id, pair.first);
    if (repeats.repeats(page.pairs)) {
      page.pairs.pop_back();
      continue;
    }
    if (ask_host) read.ask_host.emplace_back(page.pairs.size() - 1, i);
    pair.second = Conversation::from_pb(wire, pair.first.content.msg_type());
    // The store moves a conversation's latest message only to a newer time;
    // with the model's time 0 a pulled message would never become the latest
    // of a conversation that already has one.
    pair.second.last_time = wire.send_time();
    page.offline.push_back(is_offline_message(wire.send_time(), online_time, answer));
  }
  return read;
}

// The page's messages, without the repeats within it. Reading them is CPU
// work in proportion to the page: it runs on the blocking pool, away from
// the runtime threads the link's loops need; only the host's searchable
// words are waited for here.
asio::awaitable<PulledPage> parse_message_from_pb(std::shared_ptr<EngineContext> engine,
                                                  const UserLogin& login,
                                                  std::shared_ptr<const WirePage> wire) {
  const std::int64_t connect_time = engine->env().connect_time();
  const std::optional<std::int64_t> online_time =
      connect_time != 0 ? std::optional<std::int64_t>(connect_time) : std::nullopt;
  const std::int64_t now = engine->env().current_timestamp();
  // The sender of the user's own messages: the user of the login asked in.
  const std::optional<std::string> own_user_id = login.user_id();
  ReadPage read = co_await run_blocking(
      engine->blocking(), [engine, wire, now, online_time, own_user_id, ended = login.files_cut()] {
        return read_page(*engine, wire->answer(), now, online_time, own_user_id, *ended);
      });
  for (const auto& [at, index] : read.ask_host) {
    co_await MessageBox::read_host_searchable_words(engine, wire->answer().message_list(index),
                                                    read.page.pairs[at].first);
  }
  pull_message_log(*engine,
                   fmt::format("parse to msgbox success , size={}", read.page.pairs.size()));
  co_return std::move(read.page);
}

// Takes out the messages a push handled while this pull's place was held
// below them (or an earlier page, whose pull this one brings again): a
// command is handled once, and a message the host deleted since does not
// come back. The commands taken out are given back: a push may still be
// handling one, and its handling may yet fail.
asio::awaitable<std::vector<UserStore::UnappliedCommand>> drop_handled_by_push(
    const EngineContext& engine, PulledPage& page) {
  std::vector<UserStore::UnappliedCommand> dropped;
  std::vector<std::pair<UserStore::PullCursor, const std::string*>> uids;
  uids.reserve(page.pairs.size());
  for (const auto& [message, conversation] : page.pairs) {
    uids.emplace_back(UserStore::cursor_of(message), &message.message_uid);
  }
  const std::vector<bool> handled = co_await engine.user_store().handled_by_push(std::move(uids));
  if (std::find(handled.begin(), handled.end(), true) == handled.end()) co_return dropped;
  std::size_t at = 0;
  page.keep_if([&](const MessagePair& pair) {
    if (!handled[at++]) return true;
    const MessageBox& m = pair.first;
    log_message_line(engine, "handled when it was pushed", m);
    if (m.content.msg_type().is_cmd_msg) {
      dropped.push_back({UserStore::cursor_of(m), m.sent_time, m.message_uid, false});
    }
    return false;
  });
  co_return dropped;
}

// Starts reading the stored rows with the keys the page's messages carry
// (the keys a message keeps through its conversion).
ReceivedPageLookAhead look_ahead(EngineContext& engine, const std::shared_ptr<UserLogin>& login,
                                 WirePage& wire) {
  return engine.db_agent().of(login).look_ahead_received_page(wire.take_uids(), wire.take_cuids());
}

// Pulls the held messages while any are held for the open files' user and
// the link is up, waiting twice as long after each try that left them held
// (a new stretch of failures starts from the first wait); before the
// offline pull has finished, that pull brings them. Without a link it ends:
// the next connect's pull brings them, and a store that still fails there
// holds them again, which starts a new retry. Dropped with the runtime, it
// ends with the engine.
asio::awaitable<void> retry_held(std::shared_ptr<EngineContext> engine,
                                 std::shared_ptr<UserLogin> login) {
  UserStore::Of store = engine->user_store().of(login);
  Millis wait = engine->timeouts.store_retry;
  for (;;) {
    co_await sleep(wait);
    const bool link_up =
        (co_await engine->get_connection_status()).kind() == ConnectionStatus::Kind::Connected;
    if (!co_await store.held_retry_goes_on(link_up)) {
      if (!link_up) pull_message_log(*engine, "no link: held messages wait for the next connect");
      co_return;
    }
    wait = engine->timeouts.next_store_retry(wait);
    if (!login->pull().offline_finished.load()) continue;
    co_await pull_message(engine, login, false);
  }
}

// The page could not be stored for now: its messages were delivered all
// the same, so the cursors stay below the earliest of each direction until
// a pull brings them. While the server holds more pages, which are not
// asked for now, both cursors stay where the pull asked from.
asio::awaitable<void> hold_page(std::shared_ptr<EngineContext> engine,
                                const std::shared_ptr<UserLogin>& login,
                                const pb::PbPullMessageResponse& answer,
                                const PullCheckpoints& asked) {
  std::optional<std::int64_t> own, received;
  if (answer.is_finished() != 1) {
    own = asked.send_time + 1;
    received = asked.recv_time + 1;
  }
  for (const auto& m : answer.message_list()) {
    // The direction's low bit marks the user's own messages, as for the cursors.
    auto& earliest = (m.direction() & 1) != 0 ? own : received;
    earliest = std::min(earliest.value_or(m.send_time()), m.send_time());
  }
  if (own) co_await hold_for_pull(engine, login, true, *own);
  if (received) co_await hold_for_pull(engine, login, false, *received);
}

// What a stored page applied, and what it leaves to the pull that brings it
// again.
struct PageSettled {
  std::vector<UserStore::UnappliedCommand> unapplied;
  std::vector<UserStore::AppliedMessage> applied;
  // A command's handling failed for a cause that may pass.
  bool failed = false;
};

// The page is stored: the messages held for a pull that its answer covers
// (sent after the times `asked` from, up to where it takes the cursors)
// have come, or the server no longer has them; after the last page of a
// chain, that holds also of one sent just after the times asked from. In
// the same step its commands that did not take effect are held for the
// pull that brings them again, and what it applied above them is kept from
// being applied again.
asio::awaitable<void> release_held(std::shared_ptr<EngineContext> engine,
                                   const std::shared_ptr<UserLogin>& login,
                                   const pb::PbPullMessageResponse& answer,
                                   const PullCheckpoints& asked, PageSettled settled) {
  const PullCheckpoints covered = pull_page_outcome(answer, asked, 0).checkpoints;
  const bool last = answer.is_finished() == 1;
  const auto up_to = [last](std::int64_t from, std::int64_t to) {
    return last ? std::max(to, from + 1) : to;
  };
  std::array<UserStore::PageRange, 2> ranges{};
  ranges[static_cast<std::size_t>(UserStore::PullCursor::Send)] = {
      asked.send_time, up_to(asked.send_time, covered.send_time)};
  ranges[static_cast<std::size_t>(UserStore::PullCursor::Recv)] = {
      asked.recv_time, up_to(asked.recv_time, covered.recv_time)};
  const bool start_retry = co_await engine->user_store().of(login).settle_page(
      ranges, std::move(settled.unapplied), std::move(settled.applied));
  if (start_retry) co_await start_held_retry(std::move(engine), login);
}

// A chain of pages goes on while realtime messages may move the cursors
// (the offline pull has ended, or ended early on a page it could not
// store): until its next page is stored, they stay where that page starts.
asio::awaitable<void> hold_next_page(UserStore::Of store, const pb::PbPullMessageResponse& answer,
                                     const PullCheckpoints& asked) {
  const PullCheckpoints covered = pull_page_outcome(answer, asked, 0).checkpoints;
  co_await store.hold_next_pull_page(covered.send_time, covered.recv_time);
}

// A failure to store what a pull brought: reported when a stretch of them
// starts, not on each try of the store's retry.
void report_store_failure(const EngineContext& engine, std::string_view text) {
  if (engine.user_store().pull_store_failures().failed()) pull_message_log_e(engine, text);
}

// What a pull brought is stored: a stretch of failures ends here.
void report_stored(const EngineContext& engine) {
  if (const auto failed = engine.user_store().pull_store_failures().stored()) {
    log_description(engine, LogLevel::Warn, kPullResultTag,
                    fmt::format("PullMessageRequest deal_with_response, storing pulled messages "
                                "works again: {} tries failed",
                                *failed));
  }
}

// Writes the pull times that advanced, in the order send, recv, broadcast.
// False when one could not be read or written: the page must not ask for
// more, since the next pull would fetch it again from the old times.
asio::awaitable<bool> update_kvdb(std::shared_ptr<EngineContext> shared,
                                  const std::shared_ptr<UserLogin>& login,
                                  const pb::PbPullMessageResponse& answer,
                                  const PullCheckpoints& asked, PageSettled settled) {
  EngineContext& engine = *shared;
  UserStore::Of store = engine.user_store().of(login);
  co_await release_held(std::move(shared), login, answer, asked, std::move(settled));
  auto send = co_await store.get_pull_message_send_time();
  auto recv = co_await store.get_pull_message_recv_time();
  auto broadcast = co_await store.get_pull_message_broadcast_time();
  for (const auto* read : {&send, &recv, &broadcast}) {
    if (!*read) {
      report_store_failure(engine, fmt::format("update_kvdb error: {}", read->error().name()));
      co_return false;
    }
  }
  const PullCheckpoints stored{
      .recv_time = *recv, .send_time = *send, .broadcast_time = *broadcast};
  const PullCheckpoints next = pull_page_outcome(answer, stored, 0).checkpoints;

  // Each time is raised in one step of the store: an acknowledgement or a
  // realtime message may have moved it further since it was read, and a
  // message held for a pull may keep it lower.
  using Raise = asio::awaitable<Result<bool>> (UserStore::Of::*)(std::int64_t, std::int64_t*);
  const struct {
    std::string_view key;
    std::int64_t before;
    std::int64_t after;
    Raise raise;
  } times[] = {
      {"send", stored.send_time, next.send_time, &UserStore::Of::raise_pull_message_send_time},
      {"recv", stored.recv_time, next.recv_time, &UserStore::Of::raise_pull_message_recv_time},
      {"broadcast", stored.broadcast_time, next.broadcast_time,
       &UserStore::Of::raise_pull_message_broadcast_time},
  };
  for (const auto& t : times) {
    if (t.after == t.before) continue;
    std::int64_t moved_to = t.after;
    auto raised = co_await (store.*t.raise)(t.after, &moved_to);
    if (!raised) {
      report_store_failure(engine, fmt::format("update_kvdb error: {}", raised.error().name()));
      co_return false;
    }
    if (*raised) message::update_pull_message_log(engine, t.key, moved_to);
  }
  if (answer.is_finished() != 1) co_return true;
  // The chain has brought everything up to now: what realtime messages and
  // acknowledgements stored meanwhile (the pull's holds kept the cursors
  // below them) is not asked for again.
  const struct {
    std::string_view key;
    UserStore::PullCursor cursor;
  } cursors[] = {{"send", UserStore::PullCursor::Send}, {"recv", UserStore::PullCursor::Recv}};
  for (const auto& c : cursors) {
    std::int64_t moved_to = 0;
    auto raised = co_await store.catch_up_pull_message_time(c.cursor, &moved_to);
    if (!raised) {
      report_store_failure(engine, fmt::format("update_kvdb error: {}", raised.error().name()));
      co_return false;
    }
    if (*raised) message::update_pull_message_log(engine, c.key, moved_to);
  }
  co_return true;
}

// The host hears that the offline pull has ended.
asio::awaitable<void> report_offline_pull_end(EngineContext& engine) {
  auto listener =
      co_await engine.status_manager().get_offline_message_sync_completed_listener_lock();
  if (*listener) (**listener)();
}

// Steps of one decoded page, asked on `link` of the login, from its messages
// to its report.
asio::awaitable<void> handle_page(std::shared_ptr<EngineContext> engine,
                                  std::shared_ptr<UserLogin> login, std::shared_ptr<WirePage> wire,
                                  PullCheckpoints asked, std::uint64_t link) {
  const pb::PbPullMessageResponse& answer = wire->answer();
  const bool finished = answer.is_finished() == 1;
  UserLogin::Pull& pull = login->pull();

  auto page_guard = co_await pull.page_lock.lock();
  // The page is the login's it was asked in: stored only in that login's
  // files while it lasts. Once it has ended, nothing of the page is written
  // anywhere and its cursors stay where it asked from: that user's next
  // pull brings it again.
  if (login->has_ended()) {
    pull_message_log(*engine, kLoginEnded);
    co_return;
  }
  if (!finished && answer.message_list_size() > 0 && pull.offline_finished.load()) {
    co_await hold_next_page(engine->user_store().of(login), answer, asked);
  }
  // The stored rows the duplicate checks compare against are read while the
  // page is converted.
  ReceivedPageLookAhead ahead = look_ahead(*engine, login, *wire);
  PulledPage page = co_await parse_message_from_pb(engine, *login, wire);
  // Read only in part when the login ended meanwhile.
  if (login->has_ended()) {
    pull_message_log(*engine, kLoginEnded);
    co_return;
  }
  PageSettled settled;
  settled.unapplied = co_await drop_handled_by_push(*engine, page);

  const auto navi = co_await engine->env().get_navi_data();
  const bool open_mp = navi && navi->open_mp.value_or(false);

  // The duplicate checks and the insert are one job on the database: the
  // page goes there and comes back once.
  ReceivedPageOutcome stored = co_await engine->db_agent().of(login).store_received_page(
      std::move(page.pairs), open_mp, kRepeatCheck, std::move(ahead));
  if (stored.failed && stored.failed->error == EngineError::ConnectionClosed) {
    pull_message_log(*engine, kLoginEnded);
    co_return;
  }
  if (stored.failed) {
    report_store_failure(*engine, fmt::format("{} error: {}", step_name(stored.failed->step),
                                              stored.failed->error.name()));
    co_await hold_page(engine, login, answer, asked);
    // The holds keep the cursors below the page: the offline pull ends, and
    // the retry or the next pull brings the page.
    const bool first_finished = pull.finish(link);
    pull.pulling = false;
    if (first_finished) co_await report_offline_pull_end(*engine);
    co_return;
  }
  for (const auto& refused : stored.refused) {
    pull_message_log_e(*engine, fmt::format("message lost: {}, uid={}", refused.why, refused.uid));
  }
  page.pairs = std::move(stored.pairs);
  for (std::size_t i = 0; i < stored.kept.size(); ++i)
    page.offline[i] = page.offline[stored.kept[i]];
  page.offline.resize(stored.kept.size());
  for (std::size_t i = 0; i < page.pairs.size(); ++i) {
    co_await yield_after_slice(i);
    const MessageBox& m = page.pairs[i].first;
    if (m.message_id >= 1) log_message_line(*engine, "insert message success", m);
  }

  settled.applied.reserve(page.pairs.size());
  for (std::size_t i = 0; i < page.pairs.size(); ++i) {
    co_await yield_after_slice(i);
    const MessageBox& m = page.pairs[i].first;
    const UserStore::PullCursor cursor = UserStore::cursor_of(m);
    if (m.content.msg_type().is_cmd_msg) {
      log_message_line(*engine, "handle_receive_cmd_message", m);
      auto handled = co_await MessageHandler::handle_receive_cmd_message(m, engine, login);
      if (!handled && DbOps::failure_may_pass(handled.error())) {
        // Held below it: the pull that brings it again, once the cause has
        // passed, applies it.
        settled.unapplied.push_back({cursor, m.sent_time, m.message_uid, true});
        const std::string text =
            fmt::format("handle_receive_cmd_message error {}", handled.error().name());
        if (handled.error() == EngineError::ConnectionClosed) {
          pull_message_log(*engine, text);
        } else {
          settled.failed = true;
          report_store_failure(*engine, text);
        }
        continue;
      }
      // One that can never work is passed as one that worked.
      if (!handled) {
        pull_message_log_e(
            *engine, fmt::format("handle_receive_cmd_message error {}", handled.error().name()));
      }
    } else {
      co_await engine->typing_manager()->handle_receive_other_message(m);
    }
    settled.applied.push_back({cursor, m.sent_time, &m.message_uid});
  }

  const bool failed = settled.failed;
  const bool times_stored = co_await update_kvdb(engine, login, answer, asked, std::move(settled));
  // A command that failed keeps the stretch of failures going.
  if (times_stored && !failed) report_stored(*engine);
  // The pages after this one are not asked for from the old times: the
  // cursors stay where this pull asked from until a pull has brought them.
  if (!times_stored && !finished) co_await hold_page(engine, login, answer, asked);
  // Once the pull is marked finished, realtime messages and send
  // acknowledgements move the pull times themselves: marked any earlier, they
  // could move them past a page that is not stored yet (the holds keep them
  // below the pages the pull could not finish). A command that failed ends
  // the chain too: the next page would start from below it at once, and the
  // store's retry, which waits longer after each try, brings it again. Only
  // a page of the login's current link ends its pull: one asked before a
  // reconnect may miss what the new link dropped before it took the login.
  const bool first_finished = (finished || !times_stored || failed) && pull.finish(link);
  pull.pulling = false;

  if (!times_stored) {
    // Asking again would fetch this page again from the old times.
  } else if (failed) {
    pull_message_log(*engine, "a command failed: the retry pulls it again");
  } else if (!finished && answer.message_list_size() > 0) {
    pull_message_log(*engine, "need pull next page");
    co_await pull_message(engine, login, false);
  } else if (pull.max_ntf_time.load() > answer.recv_time()) {
    pull_message_log(*engine, "max_ntf_time > sync_time, need pull next page");
    co_await pull_message(engine, login, false);
    pull.max_ntf_time = 0;
  } else {
    pull_message_log(*engine, "need not pull next page");
  }

  page.keep_if([](const MessagePair& pair) { return !pair.first.content.msg_type().is_cmd_msg; });
  // Stored in the login's files: a host that logged out since hears of the
  // page in that user's next session, from the store.
  if (login->has_ended()) co_return;
  {
    auto listener = co_await engine->status_manager().get_message_received_listener_lock();
    if (*listener) {
      const auto count = static_cast<std::int32_t>(page.pairs.size());
      for (std::int32_t i = 0; i < count; ++i) {
        const auto at = static_cast<std::size_t>(i);
        co_await yield_after_slice(at);
        (**listener)(std::move(page.pairs[at].first), ReceivedInfo{.left = count - 1 - i,
                                                                   .has_more = !finished,
                                                                   .is_offline = page.offline[at]});
      }
    }
  }
  if (first_finished) co_await report_offline_pull_end(*engine);
}

}  // namespace

asio::awaitable<void> start_held_retry(std::shared_ptr<EngineContext> engine,
                                       std::shared_ptr<UserLogin> login) {
  if (auto runtime = engine->runtime()) {
    spawn(*runtime, retry_held(std::move(engine), std::move(login)),
          "the retry of pulls for held messages");
  } else {
    co_await engine->user_store().of(login).end_held_retry();
  }
}

asio::awaitable<void> hold_for_pull(std::shared_ptr<EngineContext> engine,
                                    std::shared_ptr<UserLogin> login, bool own, std::int64_t time) {
  const bool start_retry = co_await engine->user_store().of(login).hold_pull_message_time(
      own ? UserStore::PullCursor::Send : UserStore::PullCursor::Recv, time);
  if (!start_retry) co_return;
  if (login) {
    co_await start_held_retry(std::move(engine), std::move(login));
  } else {
    co_await engine->user_store().of(login).end_held_retry();
  }
}

void pull_message_log(const EngineContext& engine, std::string_view text) {
  log_description(engine, LogLevel::Debug, kPullResultTag,
                  fmt::format("PullMessageRequest deal_with_response, {}", text));
}

void pull_message_log_e(const EngineContext& engine, std::string_view text) {
  log_description(engine, LogLevel::Error, kPullResultTag,
                  fmt::format("PullMessageRequest deal_with_response error , {} ", text));
}

bool check_repeat_in_memory(std::span<const MessagePair> list, const MessageBox& message) {
  if (message.message_cuid <= 0) return false;
  const std::string& name = message.effective_object_name();
  for (const auto& pair : list) {
    const MessageBox& kept = pair.first;
    if (kept.message_cuid == message.message_cuid && kept.target_id == message.target_id &&
        kept.conv_type == message.conv_type && kept.channel_id == message.channel_id &&
        kept.sender_id == message.sender_id && kept.effective_object_name() == name) {
      return true;
    }
  }
  return false;
}

asio::awaitable<void> pull_message(std::shared_ptr<EngineContext> engine,
                                   std::shared_ptr<UserLogin> login, bool reset) {
  if (!login) {
    pull_message_log(*engine, "no login to pull for, ignore pull");
    co_return;
  }
  UserLogin::Pull& pull = login->pull();
  if (reset) pull.pulling = false;
  // Set before the hand-over: an answer handled before a later set would
  // leave the mark set for good.
  if (pull.pulling.exchange(true)) {
    pull_message_log(*engine, "now pulling message , ignore pull");
    co_return;
  }
  UserStore::Of store = engine->user_store().of(login);
  // Once realtime messages move the cursors, none may move them past where
  // this pull's pages start before the pages have come.
  auto start = co_await store.start_pull(pull.offline_finished.load());
  auto broadcast = co_await store.get_pull_message_broadcast_time();
  std::optional<EngineError> failed;
  if (!start) {
    failed = start.error();
  } else if (!broadcast) {
    failed = broadcast.error();
  }
  if (failed) {
    pull_message_log_e(*engine, fmt::format("read pull time error: {}", failed->name()));
    pull.pulling = false;
    co_return;
  }
  const std::int64_t send = start->send_time;
  const std::int64_t recv = start->recv_time;
  // The page is this login's, whatever login is open when it comes.
  VmspQuery query =
      engine->request_builder.build_pull_message(send, recv, *broadcast, std::move(login));
  co_await engine->send_query(std::move(query));
  pull_message_log(*engine, fmt::format("pulling message , send={} , recv={} , broadcast={}", send,
                                        recv, *broadcast));
}

}  // namespace pull_message

PullMessageRequest::PullMessageRequest(pb::PbPullMessageRequest body,
                                       std::shared_ptr<UserLogin> login)
    : Request(login), body_(std::make_unique<pb::PbPullMessageRequest>(std::move(body))) {
  if (login) link_ = login->pull().link();
}

PullMessageRequest::~PullMessageRequest() = default;

std::vector<std::uint8_t> PullMessageRequest::get_pb_data() const {
  // The builder sets both required fields: encoding cannot fail.
  return pb_encode(*body_).value_or(PbBytes{});
}

asio::awaitable<void> PullMessageRequest::deal_with_response(
    std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t,
    std::vector<std::uint8_t>, std::optional<std::vector<std::uint8_t>> body) {
  // The engine is gone: no pull state left to settle.
  if (!engine) co_return;
  pull_message::pull_message_log(*engine, fmt::format("code: {}", status.name()));
  // The pull of a login that has ended settles nothing: its state went with
  // it, and its cursors stay where it asked from.
  auto asked_in = login();
  if (!asked_in) asked_in = co_await engine->db_agent().login();
  if (!asked_in || asked_in->has_ended()) {
    pull_message::pull_message_log(*engine, pull_message::kLoginEnded);
    co_return;
  }
  UserLogin::Pull& pull = asked_in->pull();
  // A failure of the link or the server, here and below, not of the store:
  // nothing is held for the store's retry. The pull's pages keep their
  // place, though: a realtime message that moved the cursors past it now
  // would leave what the pull should have brought for no pull ever to
  // bring. The next pull (a connect's, or one a notice starts) asks from
  // there, and its stored pages let the place go and move the cursors on to
  // what came meanwhile.
  if (status != EngineError::Success || !body) {
    pull.pulling = false;
    co_return;
  }
  // Decoded on the blocking pool: a large page is seconds of CPU work.
  auto wire = std::make_shared<pull_message::WirePage>();
  auto failed = co_await run_blocking(
      engine->blocking(), [wire, body = std::move(*body)] { return wire->decode(body); });
  if (failed) {
    pull_message::pull_message_log_e(*engine, fmt::format("parse to pb error: {}", *failed));
    pull.pulling = false;
    co_return;
  }
  const PullCheckpoints asked{.recv_time = body_->recv_time(),
                              .send_time = body_->send_time(),
                              .broadcast_time = body_->broadcast_time()};
  const std::uint64_t link = link_.value_or(pull.link());
  co_await pull_message::handle_page(std::move(engine), std::move(asked_in), std::move(wire), asked,
                                     link);
}

}  // namespace vlim
