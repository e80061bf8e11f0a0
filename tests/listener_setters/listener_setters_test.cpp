// The listener setters of the engine handle: their records, replacing and
// clearing, the wait for a call in progress, the refusal inside a listener,
// and host listeners that run with no engine lock held, with the events
// raised by the engine parts that raise them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/cmp/cmp_tables.h"
#include "engine/src/destruct/destruct_context.h"
#include "engine/src/engine_context/engine_status.h"
#include "engine/src/engine_def/chatroom_event.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/status/typing_status_helper.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/block_message_info.h"
#include "engine/src/vmsp/message/content/text_message.h"
#include "engine/src/vmsp/message/content/typing_status_message.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/package/publish.h"
#include "tests/listener_setters/listener_support.h"

namespace vlim {
namespace {

using namespace std::chrono_literals;
using test::Gate;
using test::ListenerEngine;
using testing::wait_until;

// The listener type a setter takes.
template <class M>
struct ListenerOf;
template <class L>
struct ListenerOf<Result<void> (EngineSync::*)(std::optional<L>) const> {
  using type = L;
};

// Calls a setter with a listener that does nothing, or with none.
#define SETTER(method)                                                             \
  [](const EngineSync& s, bool given) {                                            \
    using L = ListenerOf<decltype(&EngineSync::method)>::type;                     \
    return s.method(given ? std::optional<L>(L([](auto&&...) {})) : std::nullopt); \
  }

struct SetterCase {
  const char* method;
  std::function<Result<void>(const EngineSync&, bool)> set;
  const char* tag;  // of its record; none for the setters without one
};

const std::vector<SetterCase>& setter_cases() {
  static const std::vector<SetterCase> cases = {
      {"set_typing_status_listener", SETTER(set_typing_status_listener),
       "P-set_typing_status_listener-O"},
      {"set_rtc_kv_signaling_listener", SETTER(set_rtc_kv_signaling_listener),
       "P-set_rtc_kv_signaling_listener-O"},
      {"set_voip_call_info_listener", SETTER(set_voip_call_info_listener), nullptr},
      {"set_rtc_heartbeat_send_result_listener", SETTER(set_rtc_heartbeat_send_result_listener),
       nullptr},
      {"set_rtc_room_event_listener", SETTER(set_rtc_room_event_listener),
       "P-set_rtc_room_event_listener-O"},
      {"set_rtc_heartbeat_send_listener", SETTER(set_rtc_heartbeat_send_listener), nullptr},
      {"set_cmp_send_listener", SETTER(set_cmp_send_listener), nullptr},
      {"set_message_received_listener", SETTER(set_message_received_listener), nullptr},
      {"set_offline_message_sync_completed_listener",
       SETTER(set_offline_message_sync_completed_listener), nullptr},
      {"set_message_recalled_listener", SETTER(set_message_recalled_listener), nullptr},
      {"set_message_blocked_listener", SETTER(set_message_blocked_listener), nullptr},
      {"set_message_expansion_update_listener", SETTER(set_message_expansion_update_listener),
       "P-set_message_expansion_update_listener-O"},
      {"set_message_expansion_remove_listener", SETTER(set_message_expansion_remove_listener),
       "P-set_message_expansion_remove_listener-O"},
      {"set_read_receipt_received_listener", SETTER(set_read_receipt_received_listener),
       "P-set_read_receipt_received_listener-O"},
      {"set_read_receipt_request_listener", SETTER(set_read_receipt_request_listener),
       "P-set_read_receipt_request_listener-O"},
      {"set_read_receipt_response_listener", SETTER(set_read_receipt_response_listener),
       "P-set_read_receipt_response_listener-O"},
      {"set_read_receipt_response_v2_listener", SETTER(set_read_receipt_response_v2_listener),
       "P-set_read_receipt_response_v2_listener-O"},
      {"set_message_destructing_listener", SETTER(set_message_destructing_listener), nullptr},
      {"set_message_destruction_stop_listener", SETTER(set_message_destruction_stop_listener),
       nullptr},
      {"set_message_searchable_words_callback_listener",
       SETTER(set_message_searchable_words_callback_listener), nullptr},
      {"set_sight_compress_callback_listener", SETTER(set_sight_compress_callback_listener),
       nullptr},
      {"set_conversation_status_listener", SETTER(set_conversation_status_listener),
       "P-set_conversation_status_listener-O"},
      {"set_sync_conversation_read_status_listener",
       SETTER(set_sync_conversation_read_status_listener), "P-set_sync_read_status_listener-O"},
      {"set_chatroom_status_listener", SETTER(set_chatroom_status_listener),
       "P-set_chatroom_status_listener-O"},
      {"set_chatroom_kv_sync_listener", SETTER(set_chatroom_kv_sync_listener),
       "P-set_chatroom_kv_sync_listener-O"},
      {"set_chatroom_kv_changed_listener", SETTER(set_chatroom_kv_changed_listener),
       "P-set_chatroom_kv_changed_listener-O"},
      {"set_chatroom_kv_delete_listener", SETTER(set_chatroom_kv_delete_listener),
       "P-set_chatroom_kv_deleted_listener-O"},
      {"set_chatroom_member_changed_listener", SETTER(set_chatroom_member_changed_listener),
       "P-set_chatroom_member_changed_listener-O"},
      {"set_chatroom_member_banned_listener", SETTER(set_chatroom_member_banned_listener),
       "P-set_chatroom_member_ban_listener-O"},
      {"set_chatroom_member_blocked_listener", SETTER(set_chatroom_member_blocked_listener),
       "P-set_chatroom_member_blocked_listener-O"},
      {"set_chatroom_multi_client_sync_listener", SETTER(set_chatroom_multi_client_sync_listener),
       "P-set_chatroom_multi_client_sync_listener-O"},
  };
  return cases;
}

// Every setter sets and clears; those with a record write it once per call,
// {"info":""} without a trace id, also when clearing; the others write none.
// The connection-status record says whether a listener was given.
TEST(ListenerSetters, EachCallWritesItsOwnRecordOnly) {
  ListenerEngine e;
  (void)e.records->settle();
  for (const auto& c : setter_cases()) {
    SCOPED_TRACE(c.method);
    EXPECT_TRUE(c.set(e.sync, true));
    EXPECT_TRUE(c.set(e.sync, false));
    EXPECT_TRUE(c.set(e.sync, false));  // clearing an empty slot
  }
  EXPECT_TRUE(e.sync.set_connection_status_listener([](ConnectionStatus) {}));
  EXPECT_TRUE(e.sync.set_connection_status_listener(std::nullopt));

  const auto& kept = e.records->kept();
  for (const auto& c : setter_cases()) {
    SCOPED_TRACE(c.method);
    const std::string own = std::string("P-") + c.method + "-O";
    if (c.tag == nullptr) {
      EXPECT_TRUE(e.records->tagged(own).empty());
      continue;
    }
    const auto records = e.records->tagged(c.tag);
    ASSERT_EQ(records.size(), 3u);
    for (const auto& r : records) {
      EXPECT_EQ(r.content, R"({"info":""})");
      EXPECT_EQ(r.trace_id, 0);
    }
  }
  EXPECT_EQ(e.records->contents("P-set_connection_status_listener-O"),
            (std::vector<std::string>{R"({"listener":true})", R"({"listener":false})"}));
  // Nothing but the setters' records was written.
  std::size_t expected = 2;
  for (const auto& c : setter_cases()) expected += c.tag ? 3 : 0;
  EXPECT_EQ(kept.size(), expected);
}

// Where a record goes against the store: while a call of the slot is in
// progress the store waits, so a record written before storing is there
// already and one written after is not yet.
TEST(ListenerSetters, RecordsGoBeforeOrAfterTheStoreAsEachCallPlacesThem) {
  struct Case {
    const char* tag;
    bool before;
    std::function<std::shared_ptr<void>(StatusManager&)> hold;  // a call in progress
    std::function<Result<void>(const EngineSync&)> clear;
  };
  const std::vector<Case> cases = {
      {"P-set_read_receipt_request_listener-O", true,
       [](StatusManager& s) {
         return std::make_shared<decltype(s.read_receipt_request_listener().permit())>(
             s.read_receipt_request_listener().permit());
       },
       [](const EngineSync& s) { return s.set_read_receipt_request_listener(std::nullopt); }},
      {"P-set_message_expansion_update_listener-O", false,
       [](StatusManager& s) {
         return std::make_shared<decltype(s.message_expansion_update_listener().permit())>(
             s.message_expansion_update_listener().permit());
       },
       [](const EngineSync& s) { return s.set_message_expansion_update_listener(std::nullopt); }},
      {"P-set_sync_read_status_listener-O", true,
       [](StatusManager& s) {
         return std::make_shared<decltype(s.conversation_read_status_listener().permit())>(
             s.conversation_read_status_listener().permit());
       },
       [](const EngineSync& s) {
         return s.set_sync_conversation_read_status_listener(std::nullopt);
       }},
      {"P-set_chatroom_status_listener-O", false,
       [](StatusManager& s) {
         return std::make_shared<decltype(s.chatroom_status_listener().permit())>(
             s.chatroom_status_listener().permit());
       },
       [](const EngineSync& s) { return s.set_chatroom_status_listener(std::nullopt); }},
      {"P-set_connection_status_listener-O", true,
       [](StatusManager& s) {
         auto slot = s.connection_status_listener();
         return std::make_shared<decltype(slot->permit())>(slot->permit());
       },
       [](const EngineSync& s) { return s.set_connection_status_listener(std::nullopt); }},
  };
  ListenerEngine e;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    auto in_call = c.hold(e.engine->status_manager());
    auto setting = std::async(std::launch::async, [&] { return c.clear(e.sync); });
    if (c.before) {
      ASSERT_TRUE(wait_until([&] { return !e.records->tagged(c.tag).empty(); }));
    } else {
      EXPECT_EQ(setting.wait_for(50ms), std::future_status::timeout);
      EXPECT_TRUE(e.records->tagged(c.tag).empty());
    }
    EXPECT_EQ(setting.wait_for(0ms), std::future_status::timeout);
    in_call.reset();
    EXPECT_TRUE(setting.get());
    EXPECT_EQ(e.records->tagged(c.tag).size(), 1u);
  }
}

// Counts the calls and the release of one listener.
struct Probe {
  explicit Probe(std::atomic<int>& released) : released(released) {}
  ~Probe() { ++released; }
  std::atomic<int>& released;
  std::atomic<int> calls{0};
};

// Replacing releases the replaced listener once, before the setter returns,
// and later events reach only the new one; clearing drops later events for
// good; clearing one slot leaves the others as they were.
TEST(ListenerSetters, ReplacingAndClearingASlot) {
  // What the listeners write to outlives the engine.
  std::atomic<int> released{0};
  std::atomic<int> status_calls{0};
  std::atomic<int> third_calls{0};
  ListenerEngine e;
  auto first = std::make_shared<Probe>(released);
  auto second = std::make_shared<Probe>(released);
  const auto listener = [](std::shared_ptr<Probe> p) { return [p](std::int32_t) { ++p->calls; }; };
  // The protocol-send hook is raised by every query handed to the link.
  const auto raise = [&] {
    e.run([](std::shared_ptr<EngineContext> en) -> asio::awaitable<void> {
      co_await notify_cmp_send(*en, 2);
    }(e.engine));
  };
  std::weak_ptr<Probe> first_seen = first;
  ASSERT_TRUE(e.sync.set_cmp_send_listener(listener(std::move(first))));
  raise();
  EXPECT_EQ(first_seen.lock()->calls, 1);

  std::weak_ptr<Probe> second_seen = second;
  ASSERT_TRUE(e.sync.set_cmp_send_listener(listener(std::move(second))));
  EXPECT_TRUE(first_seen.expired());
  EXPECT_EQ(released, 1);
  raise();
  raise();
  EXPECT_EQ(second_seen.lock()->calls, 2);

  // The other slots keep their listeners when one is cleared.
  ASSERT_TRUE(e.sync.set_rtc_heartbeat_send_listener([](std::string, std::int64_t) {}));
  ASSERT_TRUE(e.sync.set_voip_call_info_listener([](RtcConfig) {}));
  ASSERT_TRUE(e.sync.set_chatroom_status_listener(
      [&status_calls](std::string, ChatroomStatus) { ++status_calls; }));
  ASSERT_TRUE(e.sync.set_rtc_heartbeat_send_listener(std::nullopt));
  auto& status = e.engine->status_manager();
  EXPECT_FALSE(status.rtc_heartbeat_send_listener().is_set());
  EXPECT_TRUE(status.voip_call_info_listener().is_set());
  EXPECT_TRUE(status.chatroom_status_listener().is_set());
  EXPECT_TRUE(status.cmp_send_listener().is_set());
  raise();
  EXPECT_EQ(second_seen.lock()->calls, 3);

  ASSERT_TRUE(e.sync.set_cmp_send_listener(std::nullopt));
  EXPECT_EQ(released, 2);
  raise();
  // Nothing was kept for a later listener.
  ASSERT_TRUE(e.sync.set_cmp_send_listener([&third_calls](std::int32_t) { ++third_calls; }));
  EXPECT_EQ(third_calls, 0);
  raise();
  EXPECT_EQ(third_calls, 1);
  EXPECT_EQ(status_calls, 0);
}

// The database-status setter is queued: a blocking call made right after it
// returns once the listener is stored.
TEST(ListenerSetters, QueuedDatabaseStatusSetterIsInPlaceForTheNextBlockingCall) {
  std::atomic<int> heard{0};
  ListenerEngine e;
  e.sync.set_database_status_listener([&heard](DatabaseStatus) { ++heard; });
  ASSERT_TRUE(e.sync.set_cmp_send_listener(std::nullopt));
  EXPECT_TRUE(e.engine->status_manager().database_status_listener().is_set());
  e.run([](std::shared_ptr<EngineContext> en) -> asio::awaitable<void> {
    co_await notify_database_status(*en, DatabaseStatus{});
  }(e.engine));
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(e.records->tagged("P-set_database_status_listener-O").size(), 1u);
}

// A setter waits for a call of its slot in progress and returns after it
// ended; the call holds no lock: the same slot's next event and another
// slot's events go on meanwhile.
TEST(ListenerSetters, SetterReturnsAfterTheCallInProgressWhileOtherEventsGoOn) {
  Gate gate;
  std::atomic<bool> first_ended{false};
  std::atomic<int> first_calls{0};
  std::atomic<int> room_calls{0};
  std::atomic<int> second_calls{0};
  ListenerEngine e;
  ASSERT_TRUE(e.sync.set_connection_status_listener([&](ConnectionStatus) {
    if (++first_calls == 1) gate.pass();
    first_ended = true;
  }));
  ASSERT_TRUE(
      e.sync.set_chatroom_status_listener([&](std::string, ChatroomStatus) { ++room_calls; }));

  // A status change reports from a task of its own.
  auto changing = e.start([](std::shared_ptr<EngineContext> en) -> asio::awaitable<Result<void>> {
    co_return co_await en->set_connection_status(ConnectionStatus::connecting());
  }(e.engine));
  ASSERT_TRUE(gate.wait_entered());
  ASSERT_TRUE(changing.get());

  auto setting = std::async(std::launch::async, [&] {
    auto set = e.sync.set_connection_status_listener([&](ConnectionStatus) { ++second_calls; });
    // The call in progress has ended by now.
    EXPECT_TRUE(first_ended);
    return set;
  });
  EXPECT_EQ(setting.wait_for(50ms), std::future_status::timeout);
  // Another slot's event is reported meanwhile.
  EXPECT_TRUE(e.run([](std::shared_ptr<EngineContext> en) -> asio::awaitable<bool> {
    co_return co_await en->set_chatroom_status("room-1", ChatroomStatus::joining());
  }(e.engine)));
  // Its report may run after the status call returned; it must come while
  // the first call still holds the gate.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (room_calls == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(room_calls, 1);
  gate.open();
  EXPECT_TRUE(setting.get());
  EXPECT_EQ(first_calls, 1);
}

// A setter called inside a listener runs on an engine thread: it is refused
// with NotSupportedYet and changes nothing, instead of waiting for itself.
TEST(ListenerSetters, SetterInsideAListenerIsRefused) {
  std::mutex mutex;
  std::vector<Result<void>> refused;
  std::atomic<int> calls{0};
  ListenerEngine e;
  ASSERT_TRUE(e.sync.set_cmp_send_listener([&](std::int32_t) {
    ++calls;
    auto own = e.sync.set_cmp_send_listener(std::nullopt);
    auto other = e.sync.set_typing_status_listener(std::nullopt);
    std::lock_guard lock(mutex);
    refused.push_back(own);
    refused.push_back(other);
  }));
  for (int i = 0; i < 2; ++i) {
    e.run([](std::shared_ptr<EngineContext> en) -> asio::awaitable<void> {
      co_await notify_cmp_send(*en, 1);
    }(e.engine));
  }
  EXPECT_EQ(calls, 2);  // still in place after the first refusal
  std::lock_guard lock(mutex);
  ASSERT_EQ(refused.size(), 4u);
  for (const auto& r : refused) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), EngineError::NotSupportedYet);
  }
}

// Listeners set before the first connect stay in place: the status changes
// of a chat room reach them.
TEST(ListenerSetters, ConversationAndChatroomListenersSetBeforeConnecting) {
  std::mutex mutex;
  std::vector<ChatroomStatus> heard;
  ListenerEngine e;
  ASSERT_TRUE(e.sync.set_chatroom_status_listener([&](std::string room, ChatroomStatus s) {
    EXPECT_EQ(room, "room-1");
    std::lock_guard lock(mutex);
    heard.push_back(s);
  }));
  ASSERT_TRUE(
      e.sync.set_conversation_status_listener([](std::vector<ConversationStatusChangeItem>) {}));
  EXPECT_TRUE(e.engine->status_manager().conv_status_listener().is_set());
  for (auto s : {ChatroomStatus::joining(), ChatroomStatus::joined({})}) {
    EXPECT_TRUE(
        e.run([](std::shared_ptr<EngineContext> en, ChatroomStatus next) -> asio::awaitable<bool> {
          co_return co_await en->set_chatroom_status("room-1", next);
        }(e.engine, s)));
  }
  // Reports reach the listener after their change, from a task of their own.
  EXPECT_TRUE(testing::wait_until([&] {
    std::lock_guard lock(mutex);
    return heard.size() >= 2;
  }));
  std::lock_guard lock(mutex);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0], ChatroomStatus::joining());
  EXPECT_EQ(heard[1].kind(), ChatroomStatus::joined({}).kind());
}

MessageBox typing_in(std::string target, std::string sender) {
  TypingStatusMessage content;
  content.object_name = "VL:TxtMsg";
  auto m = MessageBox::new_(ConversationType::Private, std::move(target), "",
                            std::move(content).into_message_content());
  m.sender_id = std::move(sender);
  m.sent_time = 1'700'000'000'000;
  return m;
}

// A typing listener that takes long holds up no typing status: another
// conversation's status is recorded meanwhile, and the lists reach the
// listener in the order they were recorded.
TEST(ListenerSetters, SlowTypingListenerHoldsUpNoTypingStatus) {
  Gate gate;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::vector<std::string>>> heard;
  ListenerEngine e;
  ASSERT_TRUE(e.sync.set_typing_status_listener(
      [&](ConversationType, std::string target, std::string, std::vector<TypingStatus> list) {
        if (target == "alice") gate.pass();
        std::vector<std::string> users;
        for (const auto& s : list) users.push_back(s.user_id);
        std::lock_guard lock(mutex);
        heard.emplace_back(std::move(target), std::move(users));
      }));
  const auto receive = [&](std::string target, std::string sender) {
    return e.start([](std::shared_ptr<EngineContext> en, MessageBox m) -> asio::awaitable<void> {
      co_await en->typing_manager()->handle_receive_typing_message(en->db_agent(), m);
    }(e.engine, typing_in(std::move(target), std::move(sender))));
  };
  receive("alice", "alice").get();
  ASSERT_TRUE(gate.wait_entered());
  // Recorded while the host still runs: its task ends.
  auto other = receive("bob", "bob");
  EXPECT_EQ(other.wait_for(test::kDeadline), std::future_status::ready);
  auto again = receive("bob", "carol");
  EXPECT_EQ(again.wait_for(test::kDeadline), std::future_status::ready);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(heard.empty());
  }
  gate.open();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mutex);
    return heard.size() == 3;
  }));
  std::lock_guard lock(mutex);
  using Heard = std::pair<std::string, std::vector<std::string>>;
  EXPECT_EQ(heard, (std::vector<Heard>{
                       {"alice", {"alice"}}, {"bob", {"bob"}}, {"bob", {"bob", "carol"}}}));
}

// A stored received private message burned after reading.
MessageBox store_burning(ListenerEngine& e, std::string uid) {
  TextMessage content;
  content.content = "burn me";
  content.base_info = BaseInfo{.burn_duration = 30};
  auto m = MessageBox::new_(
      ConversationType::Private, "peer", "",
      into_message_content(std::move(content),
                           MessageType{"VL:TxtMsg", MessageFlag::Count, false, false, false}));
  m.direction = MessageDirection::Receive;
  m.sender_id = "peer";
  m.sent_status = SentStatus::SENT;
  m.sent_time = 1'700'000'000'000;
  m.message_uid = std::move(uid);
  return e
      .run([](std::shared_ptr<EngineContext> en,
              MessageBox box) -> asio::awaitable<Result<std::vector<MessageBox>>> {
        co_return co_await en->db_agent().for_host_call().insert_messages({std::move(box)}, false,
                                                                          false);
      }(e.engine, std::move(m)))
      .value()
      .at(0);
}

// A destructing listener that takes long holds up no burn: a begin and a
// stop of another message return meanwhile; each message's reports keep
// their order.
TEST(ListenerSetters, SlowDestructingListenerHoldsUpNoBurn) {
  Gate gate;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::int32_t>> heard;
  std::atomic<int> stops{0};
  ListenerEngine e;
  e.open();
  const MessageBox first = store_burning(e, "uid-1");
  const MessageBox second = store_burning(e, "uid-2");
  ASSERT_TRUE(e.sync.set_message_destructing_listener([&](MessageBox m, std::int32_t left) {
    if (m.message_uid == "uid-1") gate.pass();
    std::lock_guard lock(mutex);
    heard.emplace_back(m.message_uid, left);
  }));
  ASSERT_TRUE(e.sync.set_message_destruction_stop_listener([&](MessageBox) { ++stops; }));
  const auto no_send = [](MessageBox) -> asio::awaitable<Result<void>> {
    co_return Result<void>{};
  };
  const auto begin = [&](MessageBox m) {
    return e.run([](std::shared_ptr<EngineContext> en, MessageBox box,
                    DestructContext::Send send) -> asio::awaitable<Result<void>> {
      co_return co_await en->destruct_context().message_begin_destruct(en, std::move(box),
                                                                       std::move(send));
    }(e.engine, std::move(m), no_send));
  };
  const auto stop = [&](MessageBox m) {
    return e.run(
        [](std::shared_ptr<EngineContext> en, MessageBox box) -> asio::awaitable<Result<void>> {
          co_return co_await en->destruct_context().message_stop_destruct(en, std::move(box));
        }(e.engine, std::move(m)));
  };

  ASSERT_TRUE(begin(first));
  ASSERT_TRUE(gate.wait_entered());
  // The host still holds the first report.
  EXPECT_TRUE(begin(second));
  EXPECT_TRUE(stop(second));
  EXPECT_EQ(stops, 1);
  gate.open();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mutex);
    return heard.size() >= 3;
  }));
  EXPECT_TRUE(stop(first));
  std::lock_guard lock(mutex);
  std::vector<std::int32_t> first_left;
  for (const auto& [uid, left] : heard) {
    if (uid == "uid-1") first_left.push_back(left);
  }
  ASSERT_GE(first_left.size(), 2u);
  for (std::size_t i = 0; i < first_left.size(); ++i) {
    EXPECT_EQ(first_left[i], 29 - static_cast<std::int32_t>(i));
  }
}

// A custom message pushed while no searchable-words callback is set goes on
// at once; with one that never answers it goes on after the wait, keeping
// the words of its own content.
TEST(ListenerSetters, PushedCustomMessageWithAndWithoutSearchableWordsCallback) {
  std::mutex mutex;
  std::vector<MessageBox> received;
  std::optional<TextReply> never_answered;
  std::mutex reply_mutex;
  ListenerEngine e;
  e.open();
  e.engine->message_context.register_message_type(
      MessageType{"App:Custom", MessageFlag::Count, false, false, false});
  ASSERT_TRUE(e.sync.set_message_received_listener([&](MessageBox m, ReceivedInfo) {
    std::lock_guard lock(mutex);
    received.push_back(std::move(m));
  }));
  const auto push = [&](std::string uid) {
    pb::PbMessage m;
    m.set_sender_id("bob");
    m.set_conversation_type(1);
    m.set_object_name("App:Custom");
    m.set_content(R"({"content":"words of its own"})");
    m.set_send_time(1'700'000'000'000);
    m.set_attr_status(0);
    m.set_msg_uid(std::move(uid));
    const std::string bytes = m.SerializeAsString();
    VmspPublish publish;
    publish.topic = "s_msg";
    publish.body = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    const auto started = std::chrono::steady_clock::now();
    e.run([](std::shared_ptr<EngineContext> en, VmspPublish p) -> asio::awaitable<void> {
      co_await en->publish_handler()(en, std::move(p), RepostCache(nullptr, 0));
    }(e.engine, std::move(publish)));
    return std::chrono::steady_clock::now() - started;
  };

  push("plain");
  ASSERT_TRUE(e.sync.set_message_searchable_words_callback_listener(
      [&](std::string, std::string, TextReply reply) {
        std::lock_guard lock(reply_mutex);
        never_answered.emplace(std::move(reply));
      }));
  const auto waited = push("asked");
  EXPECT_GE(waited, test::short_timeouts().searchable_words_answer);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].message_uid, "plain");
    EXPECT_EQ(received[1].message_uid, "asked");
    EXPECT_EQ(received[1].content.get_searchable_words(),
              received[0].content.get_searchable_words());
  }
  // Clearing the callback does not wait for the reply the host keeps.
  EXPECT_TRUE(e.sync.set_message_searchable_words_callback_listener(std::nullopt));
  std::lock_guard lock(reply_mutex);
  never_answered.reset();
}

}  // namespace
}  // namespace vlim
