// The host's event listeners as a C host sees them: each event raised in a
// built engine reaches its C listener with the C values the header
// declares, empty lists and absent parts as stated, and nothing after the
// listener was replaced or cleared.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/chatroom_event.h"
#include "engine/src/engine_def/chatroom_status.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/engine_def/kv_info.h"
#include "engine/src/engine_def/quiet_hours.h"
#include "engine/src/engine_def/read_receipt_v2.h"
#include "engine/src/engine_def/rtc_config.h"
#include "engine/src/ffi/ffi_c_context.h"
#include "engine/src/ffi/ffi_c_host_services.h"
#include "engine/src/network/http/uploader/media_upload_task.h"
#include "engine/src/status/listener_args.h"
#include "engine/src/status/sight_compress.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/status/typing_status_helper.h"
#include "engine/src/vmsp/message/block_message_info.h"
#include "engine/src/vmsp/message/content/recall_message.h"
#include "engine/src/vmsp/message/content/text_message.h"
#include "engine/src/vmsp/message/content/typing_status_message.h"
#include "engine/src/vmsp/message/message_box.h"
#include "tests/c_api/c_built_engine.h"
#include "tests/c_api/c_host_recorder.h"
#include "tests/c_api/c_listener_recording.h"
#include "tests/support/dev_log_recorder.h"
#include "vlim.h"

namespace vlim::test {
namespace {

using namespace std::chrono_literals;

// Each setter gets a null engine, and the engine check has to win over the rest: the key/value
// setter is given a null listener too, which on a real engine would be an accepted clear, and
// still answers with the engine error.
TEST_F(CListeners, ANullHandleIsRefused) {
  const std::int32_t codes[] = {
      vlim_engine_set_message_received_listener(nullptr, nullptr, on_received),
      vlim_engine_set_message_recalled_listener(nullptr, nullptr, on_recalled),
      vlim_engine_set_message_blocked_listener(nullptr, nullptr, on_blocked),
      vlim_engine_set_chatroom_kv_changed_listener(nullptr, nullptr, nullptr),
      vlim_engine_set_rtc_heartbeat_send_listener(nullptr, nullptr, on_heartbeat),
      vlim_engine_set_rtc_heartbeat_send_result_listener(nullptr, nullptr, on_heartbeat_result),
      vlim_engine_set_rtc_kv_signaling_listener(nullptr, nullptr, on_rtc_kv),
  };
  for (const auto code : codes) EXPECT_EQ(code, VlimEngineError_InvalidArgumentEngineSync);
}

// Every event of the listener registry, one case each: what the engine
// reports and what the C listener receives.
TEST_F(CListeners, EachEventReachesItsListenerAsCValues) {
  VlimEngine* engine = c_engine();
  // The setters keep this address as their context and the test doesn't clear them at its end, so
  // the recorder can't be a plain local of the test body.
  auto& got = outliving<CCallRecorder>();
  void* c = &got;
  // Every slot is filled before the first event is raised, all with the same context. The calls
  // therefore land in one recorder, and their order can be compared as well as their values.
  ASSERT_EQ(vlim_engine_set_message_received_listener(engine, c, on_received), 0);
  ASSERT_EQ(vlim_engine_set_offline_message_sync_completed_listener(engine, c, on_offline_done), 0);
  ASSERT_EQ(vlim_engine_set_message_recalled_listener(engine, c, on_recalled), 0);
  ASSERT_EQ(vlim_engine_set_message_blocked_listener(engine, c, on_blocked), 0);
  ASSERT_EQ(vlim_engine_set_read_receipt_received_listener(engine, c, on_receipt), 0);
  ASSERT_EQ(vlim_engine_set_read_receipt_request_listener(engine, c, on_receipt_request), 0);
  ASSERT_EQ(vlim_engine_set_read_receipt_response_listener(engine, c, on_receipt_response), 0);
  ASSERT_EQ(vlim_engine_set_read_receipt_response_v2_listener(engine, c, on_receipt_v2), 0);
  ASSERT_EQ(vlim_engine_set_message_expansion_update_listener(engine, c, on_expansion_update), 0);
  ASSERT_EQ(vlim_engine_set_message_expansion_remove_listener(engine, c, on_expansion_remove), 0);
  ASSERT_EQ(vlim_engine_set_conversation_status_listener(engine, c, on_conversation_status), 0);
  ASSERT_EQ(vlim_engine_set_sync_conversation_read_status_listener(engine, c, on_read_status), 0);
  ASSERT_EQ(vlim_engine_set_chatroom_status_listener(engine, c, on_chatroom_status), 0);
  ASSERT_EQ(vlim_engine_set_chatroom_member_changed_listener(engine, c, on_member_changed), 0);
  ASSERT_EQ(vlim_engine_set_chatroom_member_banned_listener(engine, c, on_banned), 0);
  ASSERT_EQ(vlim_engine_set_chatroom_member_blocked_listener(engine, c, on_blocked_member), 0);
  ASSERT_EQ(vlim_engine_set_chatroom_multi_client_sync_listener(engine, c, on_multi_client), 0);
  ASSERT_EQ(vlim_engine_set_chatroom_kv_sync_listener(engine, c, on_kv_sync), 0);
  ASSERT_EQ(vlim_engine_set_chatroom_kv_changed_listener(engine, c, on_kv_changed), 0);
  ASSERT_EQ(vlim_engine_set_chatroom_kv_delete_listener(engine, c, on_kv_delete), 0);
  ASSERT_EQ(vlim_engine_set_voip_call_info_listener(engine, c, on_call_info), 0);
  ASSERT_EQ(vlim_engine_set_rtc_heartbeat_send_listener(engine, c, on_heartbeat), 0);
  ASSERT_EQ(vlim_engine_set_rtc_heartbeat_send_result_listener(engine, c, on_heartbeat_result), 0);
  ASSERT_EQ(vlim_engine_set_rtc_room_event_listener(engine, c, on_room_event), 0);
  ASSERT_EQ(vlim_engine_set_rtc_kv_signaling_listener(engine, c, on_rtc_kv), 0);

  // Events are raised directly on the status manager's listeners, so no server takes part. The
  // recorder is read below without any wait, which relies on a raise having called the C function
  // by the time it returns.
  StatusManager& m = manager();
  const ConversationIdentifier group{ConversationType::Group, "g1", "ch"};
  raise(m.message_received_listener(), text_message("u1"), ReceivedInfo{3, true, true});
  raise(m.offline_message_sync_completed_listener());
  // The same event is raised with and without its optional part. Without a notice the C side gets
  // a null pointer, written as "<null>"; with one it gets the fields, "admin,77,1".
  raise(m.message_recalled_listener(), text_message("u2"),
        std::optional<RecallNotificationMessage>());
  RecallNotificationMessage notice;
  notice.operator_id = "admin";
  notice.recall_time = 77;
  notice.is_admin = true;
  raise(m.message_recalled_listener(), text_message("u3"), std::optional(notice));
  // The conversation type crosses as its number: Group arrives as 3, which is why the expected
  // text is "blocked 3,g1,blocked-uid".
  MessageBlockInfo block;
  block.conv_type = ConversationType::Group;
  block.target_id = "g1";
  block.block_msg_uid = "blocked-uid";
  raise(m.message_blocked_listener(), block);
  raise(m.read_receipt_received_listener(), text_message("u4"));
  raise(m.read_receipt_request_listener(), group, std::string("u5"));
  raise(m.read_receipt_response_listener(), group, std::string("u6"),
        std::map<std::string, std::uint64_t>{{"amy", 10}, {"bob", 20}});
  // An empty map must arrive as a null array with count 0, not as a pointer to nothing useful. The
  // expected "[] null" checks both, beside the filled "[amy@10;bob@20;]" of the raise before it.
  raise(m.read_receipt_response_listener(), group, std::string("u7"),
        std::map<std::string, std::uint64_t>{});
  raise(m.read_receipt_response_v2_listener(), group, std::string("u8"), 2u, 9u);
  raise(m.message_expansion_update_listener(),
        std::vector<MessageExpansionKvInfo>{{"k1", "v1"}, {"k2", "v2"}}, text_message("u9"));
  raise(m.message_expansion_remove_listener(), std::vector<std::string>{"k1"}, text_message("u10"));
  // An empty change tells the host nothing.
  raise(m.conv_status_listener(), std::vector<ConversationStatusChangeItem>{});
  // This is the first conversation status call the host hears, since the empty change before it is
  // swallowed. The level of -1 checks that a negative value keeps its sign: "[1,amy,1,-1;]".
  ConversationStatusChangeItem item;
  item.conv_type = ConversationType::Private;
  item.target_id = "amy";
  item.is_pinned = true;
  item.mute_level = PushNotificationMuteLevel::from_i32(-1);
  raise(m.conv_status_listener(), std::vector<ConversationStatusChangeItem>{item});
  // An empty channel is a present text, not an absent one. It shows as nothing between two commas
  // in "read status 3,g1,,1234", where a null would show as "<null>".
  raise(m.conversation_read_status_listener(), ConversationType::Group, std::string("g1"),
        std::string(""), std::int64_t{1234});
  // Two of the four flags are set and two keep their default, giving the digits 0101 in
  // "55:4:0101". A set flag that landed in the place of an unset one would change that pattern.
  ChatroomJoinedInfo joined;
  joined.create_time = 55;
  joined.member_count = 4;
  joined.ban_flag_1 = true;
  joined.whitelist_flag = true;
  // The five room raises cover the shapes of a status. Only the joined one carries the joined
  // details, the others pass null for them, and only the failed join has a code other than 0, here
  // 33200.
  raise(m.chatroom_status_listener(), std::string("r1"), ChatroomStatus::joining());
  raise(m.chatroom_status_listener(), std::string("r1"), ChatroomStatus::joined(joined));
  raise(m.chatroom_status_listener(), std::string("r1"),
        ChatroomStatus::join_failed(EngineError::RequestCanceled));
  raise(m.chatroom_status_listener(), std::string("r1"), ChatroomStatus::destroy(0));
  // The argument of destroy selects the status number and isn't handed on as the code: 0 arrives
  // as status 7 and 3 as status 8, both with code 0.
  raise(m.chatroom_status_listener(), std::string("r1"), ChatroomStatus::destroy(3));
  raise(m.chatroom_member_changed_listener(),
        ChatroomMemberChangeInfo{"r1", {{"amy", 1}, {"bob", 0}}, 12});
  ChatroomMemberBannedInfo banned;
  banned.room_id = "r1";
  banned.user_id_vec = {"amy", "bob"};
  banned.extra = "x";
  banned.duration_time = 60;
  banned.event_type = ChatroomMemberBannedEventType::MuteUsers;
  raise(m.chatroom_member_banned_listener(), banned);
  ChatroomMemberBlockedInfo blocked;
  blocked.room_id = "r1";
  blocked.event_type = ChatroomMemberBlockedEventType::Block;
  raise(m.chatroom_member_blocked_listener(), blocked);
  // One record is raised twice with both of its type fields changed in between. The two numbers
  // after the room go from 0,2 to 1,1 while the time and the extra text stay 99,e, so a constant
  // in place of either type would be noticed.
  ChatroomMultiClientSyncInfo sync;
  sync.room_id = "r1";
  sync.extra = "e";
  sync.operate_time = 99;
  sync.quit_type = ChatroomMultiClientSyncQuitType::Kick;
  raise(m.chatroom_multi_client_sync_listener(), sync);
  sync.quit_type = ChatroomMultiClientSyncQuitType::Manual;
  sync.event_type = ChatroomMultiClientSyncEventType::Join;
  raise(m.chatroom_multi_client_sync_listener(), sync);
  raise(m.chatroom_kv_sync_listener(), std::string("r1"));
  raise(m.chatroom_kv_changed_listener(), std::string("r1"),
        std::vector<ChatroomKvInfo>{{"a", "1"}});
  raise(m.chatroom_kv_delete_listener(), std::string("r1"),
        std::vector<ChatroomKvInfo>{{"a", "1"}, {"b", "2"}});
  RtcConfig call;
  call.log_server = "log";
  call.data_center = "dc";
  call.open_gzip = true;
  call.voip_call_info = "{}";
  raise(m.voip_call_info_listener(), call);
  raise(m.rtc_heartbeat_send_listener(), std::string("room"), std::int64_t{41});
  raise(m.rtc_heartbeat_send_result_listener(), EngineError::RequestCanceled, std::string("room"),
        std::int64_t{41}, std::int64_t{7});
  // Bytes with a NUL inside arrive whole, by their count.
  raise(m.rtc_room_event_listener(), std::vector<std::uint8_t>{'a', 0, 'b'});
  raise(m.rtc_kv_signaling_listener(), std::vector<RtcKvInfo>{{"rk", "rv"}});

  // One entry for each raise above, in the same order, except the empty conversation change, which
  // has none. The room event entry is built with an explicit length, 11 characters of text plus 3
  // bytes, because a string made from the bare literal would end at the NUL.
  const std::vector<std::string> expected = {
      "received u1/peer 3,1,1",
      "offline done",
      "recalled u2/peer <null>",
      "recalled u3/peer admin,77,1",
      "blocked 3,g1,blocked-uid",
      "receipt u4/peer",
      "request 3,g1,ch,u5",
      "response 3,g1,ch,u6 [amy@10;bob@20;]",
      "response 3,g1,ch,u7 [] null",
      "v2 3,g1,ch,u8,2/9",
      "update [k1=v1;k2=v2;] u9/peer",
      "remove [k1;] u10/peer",
      "conversations [1,amy,1,-1;]",
      "read status 3,g1,,1234",
      "room 0,r1,1,<null>",
      "room 0,r1,2,55:4:0101",
      "room 33200,r1,3,<null>",
      "room 0,r1,7,<null>",
      "room 0,r1,8,<null>",
      "members r1,12 [amy:1;bob:0;]",
      "banned r1,1,60 [amy;bob;] x",
      "member blocked r1,1,0",
      "multi r1,0,2,99,e",
      "multi r1,1,1,99,e",
      "kv sync r1",
      "kv changed r1 [a=1;]",
      "kv delete r1 [a=1;b=2;]",
      "call log,dc,1,{}",
      "heartbeat room,41",
      "heartbeat result 33200,room,41,7",
      std::string("room event a\0b", 14),
      "rtc kv [rk=rv;]",
  };
  // Comparing the whole list at once also catches a call too many, a missing call and a wrong
  // order. A new raise above needs its entry at the matching place.
  EXPECT_EQ(heard(got), expected);
  for (const auto& call : got.calls()) EXPECT_EQ(call.context, c);
}

// A cleared listener, and one of the four kinds that keep a wrapper for a
// null listener, are not called again.
TEST_F(CListeners, AClearedListenerIsNotCalled) {
  VlimEngine* engine = c_engine();
  auto& got = outliving<CCallRecorder>();
  ASSERT_EQ(vlim_engine_set_chatroom_kv_changed_listener(engine, &got, on_kv_changed), 0);
  ASSERT_EQ(vlim_engine_set_rtc_heartbeat_send_listener(engine, &got, on_heartbeat), 0);
  StatusManager& m = manager();
  raise(m.chatroom_kv_changed_listener(), std::string("r1"), std::vector<ChatroomKvInfo>{});
  // Fixes the count at one call before anything is cleared, so that the later count of one proves
  // silence and not a listener that never worked.
  ASSERT_EQ(heard(got), std::vector<std::string>{"kv changed r1 []"});
  // The context stays non-null and only the function is null, so it is the function that decides
  // whether a listener is cleared. A wrapper that looked at the context alone would call through a
  // null function.
  ASSERT_EQ(vlim_engine_set_chatroom_kv_changed_listener(engine, &got, nullptr), 0);
  ASSERT_EQ(vlim_engine_set_rtc_heartbeat_send_listener(engine, &got, nullptr), 0);
  // The engine keeps a wrapper for the key/value listener; it calls nothing.
  EXPECT_TRUE(m.chatroom_kv_changed_listener().is_set());
  // The slot still reports itself as set, so this raise does enter the wrapper, and it is the
  // wrapper that must notice the null function. The heartbeat listener is checked the same way and
  // was never raised while it was set.
  raise(m.chatroom_kv_changed_listener(), std::string("r1"), std::vector<ChatroomKvInfo>{});
  raise(m.rtc_heartbeat_send_listener(), std::string("room"), std::int64_t{1});
  EXPECT_EQ(got.calls().size(), 1u);
  // A listener set again is called again.
  ASSERT_EQ(vlim_engine_set_chatroom_kv_changed_listener(engine, &got, on_kv_changed), 0);
  // A slot that holds the wrapper of a null listener has to accept a real function again; the
  // count going from one to two shows that it does.
  raise(m.chatroom_kv_changed_listener(), std::string("r2"), std::vector<ChatroomKvInfo>{});
  EXPECT_EQ(got.calls().size(), 2u);
}

// A host that answers the searchable-words question at once, with its text
// or a null one, or keeps the reply handle for later.
struct WordsHost {
  // Guards the fields against the engine's thread, on which on_words runs. The test changes the
  // answer fields without it, but only between questions: ask_words waits for the result, and
  // on_words reads nothing of the host after it replied.
  std::mutex mutex;
  const char* answer = nullptr;
  bool answer_now = true;
  // Each handle is kept with the reply function that came with it, as the two are needed together
  // to answer later.
  std::vector<std::pair<VlimReplyHandle*, VlimReplyFunction>> kept;
  // Counts questions as well as recording them: an unanswered question is listed, one the engine
  // never put is not. The test relies on this to tell a timeout from a cleared listener.
  std::vector<std::string> asked;
};
void on_words(void* c, const char* name, const char* content, VlimReplyHandle* handle,
              VlimReplyFunction reply) {
  auto& host = *static_cast<WordsHost*>(c);
  std::unique_lock lock(host.mutex);
  host.asked.push_back(c_text(name) + " " + c_text(content));
  // Returning without a reply is allowed and leaves the question open. The engine then waits until
  // its own time limit, and the handle stays usable for one later reply.
  if (!host.answer_now) {
    host.kept.emplace_back(handle, reply);
    return;
  }
  // The answer is copied out under the lock and the lock is dropped before the reply, because the
  // reply runs engine code. Holding the host's mutex across it could deadlock if that code led
  // back into the host.
  const char* answer = host.answer;
  lock.unlock();
  reply(handle, answer);
}

// Adds engines with a short wait for the host's answer, and a way to put the searchable-words
// question from the test thread, to the listener fixture.
class CHostServices : public CListeners {
 protected:
  VlimEngine* quick_engine() {
    Timeouts quick = fixture_timeouts();
    // Only this one limit is shortened, the others keep the fixture's values. An unanswered
    // question then costs the test about 200 ms, while a host that replies inside its callback is
    // far below the limit.
    quick.searchable_words_answer = Millis{200};
    return keep_engine(build(builder_for_servers(true, "quick"), quick));
  }
  // Runs the question on the engine's own runtime, as the engine would, and blocks the test thread
  // until it ends. A missing answer comes back as nullopt, which is distinct from an empty text.
  std::optional<std::string> ask_words(VlimEngine* engine) {
    // The context is a parameter and not a capture: a coroutine copies its parameters into its
    // frame, so the engine context is kept alive while the question waits, whereas captures stay
    // in the lambda object, which is gone once this function returns.
    auto task =
        [](std::shared_ptr<EngineContext> e) -> boost::asio::awaitable<std::optional<std::string>> {
      co_return co_await e->status_manager().get_message_searchable_word("app:Card", "{\"a\":1}");
    };
    auto done = boost::asio::co_spawn(*engine->sync.context()->runtime(),
                                      task(engine->sync.context()), boost::asio::use_future);
    // This is an EXPECT because the fatal ASSERT form can't be used in a function that returns a
    // value.
    EXPECT_EQ(done.wait_for(60s), std::future_status::ready);
    return done.get();
  }
};

TEST_F(CHostServices, SearchableWordsRepliesInTimeLateAndNull) {
  auto& log = DevLogRecorder::install();
  VlimEngine* engine = quick_engine();
  auto& host = outliving<WordsHost>();
  ASSERT_EQ(vlim_engine_set_message_searchable_words_callback_listener(engine, &host, on_words), 0);
  host.answer = "card words";
  EXPECT_EQ(ask_words(engine), std::optional<std::string>("card words"));
  // A null text answers the empty text.
  host.answer = nullptr;
  // The empty text and nullopt must stay different: a null reply is still an answer, so the engine
  // gets "" at once and doesn't wait for its limit.
  EXPECT_EQ(ask_words(engine), std::optional<std::string>(""));
  // Unanswered: the engine goes on after its wait; the late reply is
  // discarded with its record, and the handle is released.
  host.answer_now = false;
  // The host keeps the handle silently, so this call returns only after the 200 ms of quick_engine
  // have passed.
  EXPECT_EQ(ask_words(engine), std::nullopt);
  ASSERT_EQ(host.kept.size(), 1u);
  (void)log.take();
  // Replies on the test thread to a question whose waiter is gone. The records gathered so far
  // were taken and dropped just before, so a match below can only come from this reply.
  host.kept[0].second(host.kept[0].first, "too late");
  bool recorded = false;
  for (const auto& record : log.take()) {
    if (record.text.find("get_message_searchable_word callback send error") != std::string::npos) {
      recorded = true;
    }
  }
  EXPECT_TRUE(recorded);
  // All three questions so far reached the host, the unanswered one included, and the message name
  // and content arrived unchanged.
  EXPECT_EQ(host.asked, (std::vector<std::string>(3, "app:Card {\"a\":1}")));
  // A null handle is ignored.
  host.kept[0].second(nullptr, "ignored");
  // A cleared listener: the engine asks nobody.
  ASSERT_EQ(vlim_engine_set_message_searchable_words_callback_listener(engine, nullptr, nullptr),
            0);
  // The result is nullopt just as after a timeout, so it alone proves little. The count staying at
  // three is what shows that the host wasn't asked.
  EXPECT_EQ(ask_words(engine), std::nullopt);
  EXPECT_EQ(host.asked.size(), 3u);
}

void on_sight(void* c, int32_t width, int32_t height, const char* path, VlimReplyHandle* handle,
              VlimReplyFunction reply) {
  note(c, std::to_string(width) + "x" + std::to_string(height) + " " + c_text(path));
  // The text is a local that ends with this function, so the reply has to take its own copy before
  // it returns. A reply that only stored the pointer would leave the engine with a dangling path.
  const std::string smaller = c_text(path) + ".small";
  reply(handle, smaller.c_str());
}

TEST_F(CHostServices, AShortVideoIsCompressedByTheHost) {
  VlimEngine* engine = quick_engine();
  auto& got = outliving<CCallRecorder>();
  ASSERT_EQ(vlim_engine_set_sight_compress_callback_listener(engine, &got, on_sight), 0);
  // The width of 480 and height of 640 differ on purpose in the check: swapped arguments would be
  // noted as "640x480". The host answers inside its callback, so the limit of 60,000 ms isn't used
  // up.
  auto task =
      [](std::shared_ptr<EngineContext> e) -> boost::asio::awaitable<std::optional<std::string>> {
    co_return co_await compress_sight_with_host(e->status_manager(), 480, 640, "/videos/a.mp4",
                                                Millis{60'000}, [] {});
  };
  auto done = boost::asio::co_spawn(*engine->sync.context()->runtime(),
                                    task(engine->sync.context()), boost::asio::use_future);
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(done.get(), std::optional<std::string>("/videos/a.mp4.small"));
  EXPECT_EQ(heard(got), std::vector<std::string>{"480x640 /videos/a.mp4"});
}

// Marks a null array apart from an empty one, since both have count 0 and would read "[]"
// otherwise. With a count of 0 the loop doesn't touch the pointer, so null is fine here.
void on_failed_keys(void* c, int32_t code, const VlimChatroomKeyErrorInfo* keys, int32_t count) {
  std::string values = "[";
  for (int32_t i = 0; i < count; ++i)
    values += c_text(keys[i].key) + ":" + std::to_string(keys[i].code) + ";";
  recorder_of(c).add(c, code, values + "]" + (keys == nullptr ? " null" : ""));
}
void on_kv_list(void* c, int32_t code, const VlimChatroomKvInfo* entries, int32_t count) {
  recorder_of(c).add(c, code,
                     kv_values("list", entries, count) + (entries == nullptr ? " null" : ""));
}
void on_quiet(void* c, int32_t code, const char* start, int32_t minutes, int32_t level) {
  recorder_of(c).add(c, code,
                     c_text(start) + "," + std::to_string(minutes) + "," + std::to_string(level));
}
// The total is written apart from the list, as it needn't equal the number of readers passed.
void on_readers(void* c, int32_t code, int32_t total, const VlimReadReceiptV2ReaderInfo* readers,
                int32_t count) {
  std::string values = std::to_string(total) + " [";
  for (int32_t i = 0; i < count; ++i) {
    values += c_text(readers[i].user_id) + "@" + std::to_string(readers[i].read_time) + ";";
  }
  recorder_of(c).add(c, code, values + "]");
}
void on_recall_result(void* c, int32_t code, const VlimRecallNotificationMessage* notice) {
  recorder_of(c).add(c, code, notice == nullptr ? "<null>" : c_text(notice->operator_id));
}

// Needs no engine: each helper of the context turns a C function into the closure the engine calls
// with its result, and the test calls that closure directly. As this happens at once on the same
// thread, a local recorder is enough.
TEST(CResultConversions, ResultsReachTheirCallbacksInTheirShapes) {
  CCallRecorder got;
  const ffi::ContextPtr context(&got);
  context.handle_chatroom_kvs_operation_result(on_failed_keys)(ChatroomKvOutcome{});
  // A failure of the whole operation and the failures of its keys are separate codes. The callback
  // gets 33200 for the call, and 33204 for k1 and 33200 for k2 inside the array.
  context.handle_chatroom_kvs_operation_result(on_failed_keys)(ChatroomKvOutcome{
      EngineError::RequestCanceled,
      {{"k1", EngineError::RequestPaused}, {"k2", EngineError::RequestCanceled}}});
  // An empty result and a failed query give the callback the same null array and count 0; only the
  // code, 0 or 33200, tells them apart. A host must therefore look at the code first.
  context.handle_chatroom_kvs_query_result(on_kv_list)(std::vector<ChatroomKvInfo>{});
  context.handle_chatroom_kvs_query_result(on_kv_list)(std::vector<ChatroomKvInfo>{{"a", "1"}});
  context.handle_chatroom_kvs_query_result(on_kv_list)(
      std::unexpected(EngineError::RequestCanceled));
  // No quiet hours set is a success: code 0 with a null start and zeros. The failure further down
  // passes the same values with 33200, so again the code carries the difference.
  context.no_disturbing_info_callback(on_quiet)(std::optional<QuietHours>());
  context.no_disturbing_info_callback(on_quiet)(
      std::optional<QuietHours>(QuietHours{"22:00:00", 480, -1}));
  context.no_disturbing_info_callback(on_quiet)(std::unexpected(EngineError::RequestCanceled));
  // The total of 9 with a single reader in the list shows that the total is passed on as given and
  // not counted from the array: "9 [amy@5;]".
  context.get_read_receipt_v2_reader_list_callback(on_readers)(
      ReadReceiptV2Readers{{{"amy", 5}}, 9});
  context.get_read_receipt_v2_reader_list_callback(on_readers)(
      std::unexpected(EngineError::RequestCanceled));
  RecallNotificationMessage notice;
  notice.operator_id = "me";
  // The notice reaches the callback only on success; the failure after it has a code of 33204 and
  // a null notice, which on_recall_result must test before reading the operator.
  context.recall_message_callback(on_recall_result)(notice);
  context.recall_message_callback(on_recall_result)(std::unexpected(EngineError::RequestPaused));

  std::vector<std::pair<std::int32_t, std::string>> seen;
  for (const auto& call : got.calls()) {
    EXPECT_EQ(call.context, &got);
    seen.emplace_back(call.code, call.values);
  }
  // One pair of code and values for each closure called above, in that order. RequestCanceled
  // shows as 33200 and RequestPaused as 33204.
  const std::vector<std::pair<std::int32_t, std::string>> expected = {
      {0, "[] null"},
      {33200, "[k1:33204;k2:33200;]"},
      {0, "list [] null"},
      {0, "list [a=1;]"},
      {33200, "list [] null"},
      {0, "<null>,0,0"},
      {0, "22:00:00,480,-1"},
      {33200, "<null>,0,0"},
      {0, "9 [amy@5;]"},
      {33200, "0 []"},
      {0, "me"},
      {33204, "<null>"},
  };
  EXPECT_EQ(seen, expected);
}

// What the engine's closures of one upload received.
struct UploadSeen {
  std::mutex mutex;
  std::vector<int> progress;
  // A list and not a single value, so that a result delivered twice, or one delivered for a null
  // handle, shows in its size.
  std::vector<Result<std::string>> results;
};

// A host upload handler that keeps the handle and its two functions.
struct UploadHost {
  std::mutex mutex;
  std::vector<std::string> messages;
  // Stays null until on_upload ran, so the tests also use it as the sign that the handler was
  // called.
  VlimMediaHandlerContext* handle = nullptr;
  VlimMediaProgressFunction progress = nullptr;
  VlimMediaResultFunction result = nullptr;
};
// Returns without answering and leaves the upload open, as a host with a slow transfer would. The
// handle and both functions are stored under one lock, so whoever sees the handle set under that
// lock finds the functions set too.
void on_upload(void* c, const VlimMessageBox* m, VlimMediaHandlerContext* handle,
               VlimMediaProgressFunction progress, VlimMediaResultFunction result) {
  auto& host = *static_cast<UploadHost*>(c);
  std::lock_guard lock(host.mutex);
  host.messages.push_back(c_box(m));
  host.handle = handle;
  host.progress = progress;
  host.result = result;
}

// Starts one upload through the handler made for the host.
void start_upload(UploadHost& host, UploadSeen& seen, VlimMediaMessageHandler handler) {
  // The engine's side of the handler is used even for a null C function, so it must be a callable
  // object in that case as well. This local goes out of scope on return, before the tests answer,
  // so the later calls depend on the handle and not on it.
  const auto engine_handler = ffi::ContextPtr(&host).media_message_handler_callback(handler);
  (*engine_handler)(
      text_message("media-uid"),
      [&seen](std::uint8_t percent) {
        std::lock_guard lock(seen.mutex);
        seen.progress.push_back(percent);
      },
      [&seen](Result<std::string> result) {
        std::lock_guard lock(seen.mutex);
        seen.results.push_back(std::move(result));
      });
}

TEST(CUploadHandle, ResultsAndProgressReachTheEngine) {
  struct Case {
    std::int32_t result;
    const char* url;
    Result<std::string> expected;
  };
  // Code 0 is success, with a null address taken as the empty text. 1 means canceled and 2 paused;
  // others, negative ones included, become the handler error. An address passed along with a
  // failure is ignored.
  const Case cases[] = {
      {0, "https://files/1", std::string("https://files/1")},
      {0, nullptr, std::string()},
      {1, nullptr, std::unexpected(EngineError::RequestCanceled)},
      {2, "u", std::unexpected(EngineError::RequestPaused)},
      {5, "u", std::unexpected(EngineError::MediaMessageHandlerError)},
      {-1, "u", std::unexpected(EngineError::MediaMessageHandlerError)},
  };
  // Each case starts its own upload with fresh records, since one upload is answered with one
  // result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    UploadHost host;
    UploadSeen seen;
    start_upload(host, seen, on_upload);
    // Stops here if the handler wasn't called: the functions ignore a null handle, so the checks
    // below would fail without pointing at the cause.
    ASSERT_NE(host.handle, nullptr);
    EXPECT_EQ(host.messages, std::vector<std::string>{"media-uid/peer"});
    // Percentages outside 0 to 100 are dropped, not clamped: of 101, -1, 0, 42, 100 the engine
    // hears 0, 42, 100. Clamping would add an extra 100 and 0 at the front.
    for (const std::int32_t percent : {101, -1, 0, 42, 100}) host.progress(host.handle, percent);
    // The null handle calls must leave no trace: a 10 in the progress list or a second result
    // would show that one got through.
    host.progress(nullptr, 10);
    host.result(nullptr, 0, "ignored");
    // Comes last for this handle; nothing is sent with it after its result.
    host.result(host.handle, c.result, c.url);
    EXPECT_EQ(seen.progress, (std::vector<int>{0, 42, 100}));
    ASSERT_EQ(seen.results.size(), 1u);
    EXPECT_EQ(seen.results[0], c.expected);
  }
}

TEST(CUploadHandle, ANullHandlerDropsBothClosuresUncalled) {
  UploadHost host;
  UploadSeen seen;
  // With no C function nobody receives the handle, so no answer can ever come. The engine's
  // closures are released without a call, and no error result is made up for them.
  start_upload(host, seen, nullptr);
  EXPECT_EQ(host.handle, nullptr);
  EXPECT_TRUE(seen.results.empty());
  EXPECT_TRUE(seen.progress.empty());
}

// The engine's upload task is gone (the engine destroyed) before the host
// answers: its progress and result are discarded, nothing is touched.
TEST_F(CHostServices, AnUploadResultAfterTheEngineEndedIsDiscarded) {
  VlimEngine* engine = quick_engine();
  auto& host = outliving<UploadHost>();
  const auto handler = ffi::ContextPtr(&host).media_message_handler_callback(on_upload);
  auto upload =
      boost::asio::co_spawn(*engine->sync.context()->runtime(),
                            custom_media_message_upload_task(handler, text_message("media-uid"),
                                                             [](MessageBox, std::uint8_t) {}),
                            boost::asio::use_future);
  // The engine may be destroyed only once the host holds the handle. Without this wait the upload
  // might not have begun, and there would be no late answer to test. The lock is needed because
  // on_upload runs on the engine's thread.
  ASSERT_TRUE(testing::wait_until([&] {
    std::lock_guard lock(host.mutex);
    return host.handle != nullptr;
  }));
  // Takes the engine out of the fixture first, so that the fixture doesn't destroy it a second
  // time.
  EXPECT_EQ(vlim_destroy_engine(take_engine()), 0);
  host.progress(host.handle, 50);
  host.result(host.handle, 0, "https://late");
  // Only readiness is checked. The upload was cut off before it had a result, so the future may
  // hold an exception, and calling get could throw it into the test.
  EXPECT_EQ(upload.wait_for(60s), std::future_status::ready);
}

void on_connected(void* c, std::int32_t code, const char* user) {
  recorder_of(c).add(c, code, c_text(user));
}

// A message the server pushes reaches the C listener of a connected engine
// with its information record.
TEST_F(CListeners, APushedMessageReachesTheReceivedListener) {
  VlimEngine* engine = c_engine();
  auto& got = outliving<CCallRecorder>();
  // Set before the connection is made, so that no message arriving early can miss the listener.
  ASSERT_EQ(vlim_engine_set_message_received_listener(engine, &got, on_received), 0);
  auto& connected = outliving<CCallRecorder>();
  keep_secret(kFixtureToken);
  vlim_engine_connect(engine, kFixtureToken, 0, &connected, on_connected);
  // The connect call reports through its callback, so the test waits for it before pushing: the
  // push needs a connected client. It is fatal because the first call is read next.
  ASSERT_TRUE(connected.wait_for(1));
  ASSERT_EQ(connected.calls()[0].code, 0);

  pb::PbMessage pushed;
  pushed.set_sender_id("peer");
  pushed.set_conversation_type(1);
  pushed.set_object_name("VL:TxtMsg");
  pushed.set_content(R"({"content":"hello"})");
  pushed.set_send_time(1'700'000'000'000);
  pushed.set_attr_status(1);
  pushed.set_msg_uid("pushed-uid");
  // The message travels as its serialized bytes and is copied by range, so a zero byte within it
  // doesn't cut it short.
  const std::string body = pushed.SerializeAsString();
  vmsp.push(Push{.topic = "s_msg", .message_id = 1, .body = Bytes(body.begin(), body.end())});
  ASSERT_TRUE(got.wait_for(1));
  // The uid and sender are those of the pushed message. The information record is 0,0,0 for this
  // single message, unlike the 3,1,1 that another test raises by hand.
  EXPECT_EQ(got.calls()[0].values, "received pushed-uid/peer 0,0,0");
}

// The null mark matters for the end of typing, which is reported with no array at all and not with
// an empty one.
void on_typing(void* c, int32_t type, const char* target, const char* channel,
               const VlimTypingStatus* statuses, int32_t count) {
  std::string values =
      "typing " + std::to_string(type) + "," + c_text(target) + "," + c_text(channel) + " [";
  for (int32_t i = 0; i < count; ++i) {
    values += c_text(statuses[i].user_id) + ":" + c_text(statuses[i].content_type) + ";";
  }
  note(c, values + "]" + (statuses == nullptr ? " null" : ""));
}

// A typing status received, then gone after the shortest disappear
// interval: the second report has no typing users, null and 0.
TEST_F(CListeners, TypingStatusesAndTheirEnd) {
  VlimEngine* engine = c_engine();
  auto& got = outliving<CCallRecorder>();
  ASSERT_EQ(vlim_engine_set_typing_status_listener(engine, &got, on_typing), 0);
  // Runs on the engine's runtime and sets the interval before the message is handled, so that the
  // status expires soon enough for the test to see its end.
  auto receive = [](std::shared_ptr<EngineContext> e) -> boost::asio::awaitable<void> {
    (void)co_await e->typing_manager()->set_typing_status_disappear_interval(1000);
    // The object name is the type of the message being typed, not of this message itself, and it
    // is what the listener gets as content type.
    TypingStatusMessage content;
    content.object_name = "VL:TxtMsg";
    auto m = MessageBox::new_(ConversationType::Private, "amy", "",
                              std::move(content).into_message_content());
    // The sender is who is reported as typing, while the target names the conversation. Both are
    // "amy" here, as in a private conversation the other side is the target.
    m.sender_id = "amy";
    m.sent_time = 1'700'000'000'000;
    co_await e->typing_manager()->handle_receive_typing_message(e->db_agent(), m);
  };
  auto done = boost::asio::co_spawn(*engine->sync.context()->runtime(),
                                    receive(engine->sync.context()), boost::asio::use_future);
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  done.get();
  // The first report comes from the message, the second from the interval running out with no
  // further message. Waiting for both is needed, as the coroutine above ends before the second.
  ASSERT_TRUE(got.wait_for(2));
  EXPECT_EQ(heard(got),
            (std::vector<std::string>{"typing 1,amy, [amy:VL:TxtMsg;]", "typing 1,amy, [] null"}));
}

// The setters' records as the log listener hears them: tag and content.
struct SetterRecords {
  std::mutex mutex;
  std::vector<std::string> heard;
};
void on_setter_record(void* c, const VlimLogInfo* info) {
  const std::string tag = c_text(info->tag);
  // The log listener hears other records of the engine too, so only tags such as
  // "P-set_typing_status_listener-O", matched at both ends, are kept. Otherwise unrelated records
  // would break the exact comparison.
  if (tag.rfind("P-set_", 0) != 0 || !tag.ends_with("listener-O")) return;
  auto& records = *static_cast<SetterRecords*>(c);
  std::lock_guard lock(records.mutex);
  records.heard.push_back(tag + " " + c_text(info->content));
}
// Empty because the test is about the records of the setters; the events themselves aren't looked
// at.
void on_connection(void*, int32_t) {}
void on_database(void*, int32_t) {}

// Each call of a setter that has a record writes it, setting and clearing
// alike, in the order of the calls: a second set, a clear after a set and a
// clear of a slot never set each write theirs.
TEST_F(CListeners, EverySetterCallWritesItsRecordInCallOrder) {
  VlimEngine* engine = c_engine();
  auto& records = outliving<SetterRecords>();
  // Installed before any other setter is called, or the first records would be missing from the
  // list.
  ASSERT_EQ(vlim_engine_set_log_listener(engine, &records, on_setter_record), 0);
  auto& got = outliving<CCallRecorder>();
  // `set(engine, on)`: the setter with the host's function, or cleared.
  struct Setter {
    const char* tag;
    std::function<std::int32_t(VlimEngine*, bool)> set;
  };
// A macro is used because the setters differ in name and in the type of function they take, so no
// single function pointer fits them. It pastes the name into the call and wraps it in a common
// signature, where `on` chooses between the function and null.
#define VLIM_TEST_SETTER(name, tag, fn)                                     \
  Setter {                                                                  \
    tag, [&got](VlimEngine* e, bool on) {                                   \
      return vlim_engine_set_##name##_listener(e, &got, on ? fn : nullptr); \
    }                                                                       \
  }
  // The tags are spelled out because some don't follow from the setter's name:
  // sync_conversation_read_status writes "set_sync_read_status", chatroom_kv_delete writes
  // "kv_deleted" and chatroom_member_banned writes "member_ban".
  const Setter setters[] = {
      VLIM_TEST_SETTER(database_status, "P-set_database_status_listener-O", on_database),
      VLIM_TEST_SETTER(typing_status, "P-set_typing_status_listener-O", on_typing),
      VLIM_TEST_SETTER(rtc_kv_signaling, "P-set_rtc_kv_signaling_listener-O", on_rtc_kv),
      VLIM_TEST_SETTER(rtc_room_event, "P-set_rtc_room_event_listener-O", on_room_event),
      VLIM_TEST_SETTER(message_expansion_update, "P-set_message_expansion_update_listener-O",
                       on_expansion_update),
      VLIM_TEST_SETTER(message_expansion_remove, "P-set_message_expansion_remove_listener-O",
                       on_expansion_remove),
      VLIM_TEST_SETTER(read_receipt_received, "P-set_read_receipt_received_listener-O", on_receipt),
      VLIM_TEST_SETTER(read_receipt_request, "P-set_read_receipt_request_listener-O",
                       on_receipt_request),
      VLIM_TEST_SETTER(read_receipt_response, "P-set_read_receipt_response_listener-O",
                       on_receipt_response),
      VLIM_TEST_SETTER(read_receipt_response_v2, "P-set_read_receipt_response_v2_listener-O",
                       on_receipt_v2),
      VLIM_TEST_SETTER(conversation_status, "P-set_conversation_status_listener-O",
                       on_conversation_status),
      VLIM_TEST_SETTER(sync_conversation_read_status, "P-set_sync_read_status_listener-O",
                       on_read_status),
      VLIM_TEST_SETTER(chatroom_status, "P-set_chatroom_status_listener-O", on_chatroom_status),
      VLIM_TEST_SETTER(chatroom_kv_sync, "P-set_chatroom_kv_sync_listener-O", on_kv_sync),
      VLIM_TEST_SETTER(chatroom_kv_changed, "P-set_chatroom_kv_changed_listener-O", on_kv_changed),
      VLIM_TEST_SETTER(chatroom_kv_delete, "P-set_chatroom_kv_deleted_listener-O", on_kv_delete),
      VLIM_TEST_SETTER(chatroom_member_changed, "P-set_chatroom_member_changed_listener-O",
                       on_member_changed),
      VLIM_TEST_SETTER(chatroom_member_banned, "P-set_chatroom_member_ban_listener-O", on_banned),
      VLIM_TEST_SETTER(chatroom_member_blocked, "P-set_chatroom_member_blocked_listener-O",
                       on_blocked_member),
      VLIM_TEST_SETTER(chatroom_multi_client_sync, "P-set_chatroom_multi_client_sync_listener-O",
                       on_multi_client),
  };
#undef VLIM_TEST_SETTER
  // Filled in step with the calls, one entry after each, so it is the call order by construction.
  std::vector<std::string> expected;
  constexpr std::string_view kConnection = "P-set_connection_status_listener-O";
  // Kept out of the table because its record says whether a listener was given, true or false. The
  // records of the other setters have the same content for setting and clearing.
  for (const bool on : {true, false, true}) {
    ASSERT_EQ(
        vlim_engine_set_connection_status_listener(engine, &got, on ? on_connection : nullptr), 0);
    expected.push_back(std::string(kConnection) +
                       (on ? R"( {"listener":true})" : R"( {"listener":false})"));
  }
  // Cleared before it was ever set, set twice, cleared twice.
  for (const bool on : {false, true, true, false, false}) {
    // Each round calls every setter once before the next round begins, so the records of different
    // setters alternate. Records grouped by slot, or a repeated set or clear that was skipped as
    // no change, would fail the comparison.
    for (const auto& setter : setters) {
      SCOPED_TRACE(setter.tag);
      ASSERT_EQ(setter.set(engine, on), 0);
      expected.push_back(std::string(setter.tag) + R"( {"info":""})");
    }
  }
  // Returns once the records logged before it reached the listener.
  ASSERT_EQ(vlim_engine_set_log_listener(engine, nullptr, nullptr), 0);
  // Taken after the log listener was cleared, when the records of the calls above have been
  // delivered, so the list is complete when it is compared.
  std::lock_guard lock(records.mutex);
  EXPECT_EQ(records.heard, expected);
}

}  // namespace
}  // namespace vlim::test
