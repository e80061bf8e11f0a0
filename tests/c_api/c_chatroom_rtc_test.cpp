// Chat rooms, their key/value entries, public services, call signalling and
// the push switches as a C host calls them: refusals in the order of their
// checks, delivered once on the process-wide pool; the results of a
// connected engine against the strict link server; the signalling answer
// handed to the host; and a destroy that waits for re-posted results.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/ffi/ffi_c_frame.h"
#include "engine/src/platform/thread_role.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/store/db_agent.h"
#include "tests/c_api/c_built_engine.h"
#include "tests/c_api/c_host_recorder.h"
#include "tests/c_api/held_process_pool.h"
#include "tests/support/dev_log_recorder.h"
#include "tests/support/full_disk.h"
#include "tests/support/pb_body.h"
#include "tests/support/room_peer.h"
#include "vlim.h"

namespace vlim::test {
namespace {

using namespace std::chrono_literals;

// A null pointer becomes "<null>", so the expected strings can tell a null text from an empty one
// and no std::string is built from null.
std::string rc_text_of(const char* text) {
  return text == nullptr ? "<null>" : text;
}
// Where a callback ran: the process-wide pool, an engine's callback pool,
// or elsewhere.
std::string rc_pool_of_thread() {
  // The process-wide pool is asked first and the thread's role only after it, so a thread of that
  // pool reads "cb" whatever role it carries. A callback run on the caller's own thread would read
  // "other" and fail the comparison.
  if (ffi::cb_pool().running_in_this_thread()) return "cb";
  return current_thread_role() == ThreadRole::CallbackPool ? "engine" : "other";
}
// Every callback below ends here. The pool's name is joined to the values, so one string
// comparison checks both what was delivered and where. With no values the text starts with the
// space: " @cb".
void rc_add(void* c, std::int32_t code, const std::string& values) {
  recorder_of(c).add(c, code, values + " @" + rc_pool_of_thread());
}

void rc_on_code(void* c, std::int32_t code) {
  rc_add(c, code, "");
}
// std::to_string has no bool overload, so the flag is promoted to int and reads "0" or "1".
void rc_on_flag(void* c, std::int32_t code, bool value) {
  rc_add(c, code, std::to_string(value));
}
void rc_on_joined(void* c, std::int32_t code, const VlimChatroomJoinedInfo* joined) {
  rc_add(c, code,
         joined == nullptr
             ? "<null>"
             : std::to_string(joined->create_time) + ":" + std::to_string(joined->member_count));
}
// Copies all the info into text before returning, so nothing of the struct is needed after the
// callback. The parts are id, total, order and members, as in "room-1 9 1 [member-1;]".
void rc_on_room(void* c, std::int32_t code, const VlimChatroomInfo* info) {
  std::string values = "<null>";
  if (info != nullptr) {
    values = rc_text_of(info->chatroom_id) + " " + std::to_string(info->total_member_count) + " " +
             std::to_string(info->order) + " [";
    // Only member_count bounds the loop, so with a count of 0 the members pointer is not read.
    for (std::int32_t i = 0; i < info->member_count; ++i) {
      values += rc_text_of(info->members[i].user_id) + ";";
    }
    values += "]";
  }
  rc_add(c, code, values);
}
// The opening bracket stands for a non-null array and is not closed: one refused key reads
// "[bad:23424;,1", a null array "null,0", and an array that is present but empty "[,0". A null
// array must come with count 0, since the loop looks at the count alone.
void rc_on_failed_keys(void* c, std::int32_t code, const VlimChatroomKeyErrorInfo* keys,
                       std::int32_t count) {
  std::string values = keys == nullptr ? "null" : "[";
  for (std::int32_t i = 0; i < count; ++i) {
    values += rc_text_of(keys[i].key) + ":" + std::to_string(keys[i].code) + ";";
  }
  rc_add(c, code, values + "," + std::to_string(count));
}
// Same form as the failed keys, with key=value pairs: "[good=g;,1" for one entry. A null value
// would read "<null>", which differs from an empty one.
void rc_on_entries(void* c, std::int32_t code, const VlimChatroomKvInfo* entries,
                   std::int32_t count) {
  std::string values = entries == nullptr ? "null" : "[";
  for (std::int32_t i = 0; i < count; ++i) {
    values += rc_text_of(entries[i].key) + "=" + rc_text_of(entries[i].value) + ";";
  }
  rc_add(c, code, values + "," + std::to_string(count));
}
void rc_on_service(void* c, std::int32_t code, const VlimPublicServiceInfo* service) {
  rc_add(c, code, service == nullptr ? "<null>" : rc_text_of(service->target_id));
}
void rc_on_services(void* c, std::int32_t code, const VlimPublicServiceInfo* services,
                    std::int32_t count) {
  std::string values = services == nullptr ? "null" : "[";
  for (std::int32_t i = 0; i < count; ++i) values += rc_text_of(services[i].target_id) + ";";
  rc_add(c, code, values + "," + std::to_string(count));
}
// The answer bytes are the host's: released here, after they were written
// down (ASan reports a leak or a double release otherwise).
void rc_on_bytes(void* c, std::int32_t code, std::uint8_t* bytes, std::int32_t length) {
  // No bracket is written here: the bytes 0 and 1 read "0.1.,2". std::to_string promotes each byte
  // to int, so a zero byte shows as "0" and does not end the text.
  std::string values = bytes == nullptr ? "null" : "";
  for (std::int32_t i = 0; i < length; ++i) values += std::to_string(bytes[i]) + ".";
  // Called for a null answer too, which is what the refusals hand over. The values must be written
  // down before this line, as the bytes are gone after it.
  vlim_free_bytes(bytes);
  rc_add(c, code, values + "," + std::to_string(length));
}
void rc_on_key_value(void* c, std::int32_t code, const char* key, const char* value) {
  rc_add(c, code, rc_text_of(key) + "=" + rc_text_of(value));
}

// Each test takes an engine either bare from c_engine() or online from connected(), starts one C
// call through one_call(), and compares the recorded code and text. frames_on() then shows what
// reached the server, or that nothing did.
class CChatroomsAndCalls : public CBuiltEngine {
 protected:
  // Connects the test's C engine with key/value storage and user settings
  // on in the navigation data, the room topics answered by the peer.
  VlimEngine* connected() {
    NaviAnswer answer;
    answer.kv_storage = "1";
    answer.open_us = "1";
    // The navigation answer carries the port of the link server, so it has to be in place before
    // the connect call that asks for it.
    navi.answer_all(NaviReply::ok(answer.server(vmsp_port, 2, 1)));
    // The peer's scripts are in place before the connect, so frames sent right after it already
    // find an answer. A test that changes a script afterwards calls install again.
    peer.install(vmsp);
    VlimEngine* engine = c_engine();
    keep_secret(kFixtureToken);
    // The callback writes through this pointer whenever it comes, even after a wait that timed
    // out, so the recorder cannot be a local of this function.
    auto& got = outliving<CCallRecorder>();
    vlim_engine_connect(
        engine, kFixtureToken, 0, &got,
        [](void* c, std::int32_t code, const char* user) { rc_add(c, code, rc_text_of(user)); });
    // This function returns a value, and gtest's ASSERT macros work only in void functions, hence
    // EXPECT. If no call came, at(0) throws instead of reading past an empty list.
    EXPECT_TRUE(got.wait_for(1));
    EXPECT_EQ(got.calls().at(0).code, 0);
    return engine;
  }

  // The one call of `start`'s callback (a failed test and an empty call
  // when none came); a second call fails the test.
  CCall one_call(const std::function<void(CCallRecorder*)>& start) {
    // A fresh recorder for each call, so calls of an earlier step are not counted in this one. It
    // is kept beyond this function because a late callback still writes to it.
    auto& calls = outliving<CCallRecorder>();
    start(&calls);
    if (!calls.wait_for(1)) return {};
    // The pause gives a second delivery time to arrive. Without it the size check would read the
    // list just after the first call and would hardly ever see a duplicate.
    std::this_thread::sleep_for(20ms);
    const auto all = calls.calls();
    EXPECT_EQ(all.size(), 1u);
    return all[0];
  }

  // Tests ask for several topics one after another, so the frames moved out here have to be a copy
  // and not the server's own list.
  std::vector<ReceivedFrame> frames_on(const std::string& topic) {
    std::vector<ReceivedFrame> out;
    for (auto& f : vmsp.frames()) {
      if (f.topic == topic) out.push_back(std::move(f));
    }
    return out;
  }

  // The server's scripts read it: the engines end first (TearDown).
  RoomPeer peer;
};

// Every refusal comes once on the process-wide pool in its callback's form,
// from the first failed check, and nothing reaches the engine; the two
// synchronous functions return theirs.
TEST_F(CChatroomsAndCalls, RefusalsComeFromTheFirstFailedCheck) {
  // This engine is made but not connected, so the refusals must come without a link.
  VlimEngine* engine = c_engine();
  // The struct's fields are plain char*, hence the casts. The texts are literals, so nothing may
  // write through these pointers.
  VlimChatroomKvInfo entry{const_cast<char*>("k"), const_cast<char*>("v")};
  const char* keys[] = {"k"};
  const std::uint8_t data[] = {1};
  // A value that is neither 0 nor a positive cancel id, so a write by any of the refused calls
  // would show.
  std::int64_t out = -7;
  using Start = std::function<void(CCallRecorder*)>;
  struct Case {
    const char* what;
    Start start;
    std::int32_t code;
    const char* values;
  };
  // Several rows carry more than one fault to fix the order of the checks. The first has a null
  // engine, a null room and count -1 and must report 34401; with a real engine the same faults
  // give 36001; with a real room too, the count gives 34232.
  const Case cases[] = {
      {"join null engine",
       [&](CCallRecorder* r) { vlim_engine_join_chatroom(nullptr, nullptr, -1, r, rc_on_joined); },
       34401, "<null>"},
      {"join null room",
       [&](CCallRecorder* r) { vlim_engine_join_chatroom(engine, nullptr, -1, r, rc_on_joined); },
       36001, "<null>"},
      {"join count -1",
       [&](CCallRecorder* r) { vlim_engine_join_chatroom(engine, "room", -1, r, rc_on_joined); },
       34232, "<null>"},
      {"rejoin count -1",
       [&](CCallRecorder* r) {
         vlim_engine_join_existing_chatroom(engine, "room", -1, r, rc_on_joined);
       },
       34232, "<null>"},
      {"quit null room",
       [&](CCallRecorder* r) { vlim_engine_quit_chatroom(engine, nullptr, r, rc_on_code); }, 36001,
       ""},
      {"info count -1",
       [&](CCallRecorder* r) {
         vlim_engine_get_chatroom_info(engine, "room", -1, 1, r, rc_on_room);
       },
       34232, "<null>"},
      {"set null room before null entries",
       [&](CCallRecorder* r) {
         // With the room null, the null entries and the count 0 must not be reported, though the
         // next row shows that a count of 0 alone gives 34232.
         vlim_engine_set_chatroom_kvs(engine, nullptr, nullptr, 0, 0, 0, r, rc_on_failed_keys);
       },
       36001, "null,0"},
      {"set count 0",
       [&](CCallRecorder* r) {
         vlim_engine_set_chatroom_kvs(engine, "room", &entry, 0, 1, 1, r, rc_on_failed_keys);
       },
       34232, "null,0"},
      {"delete null keys",
       [&](CCallRecorder* r) {
         vlim_engine_delete_chatroom_kvs(engine, "room", nullptr, 1, 0, r, rc_on_failed_keys);
       },
       34232, "null,0"},
      {"local read count -1",
       [&](CCallRecorder* r) {
         vlim_engine_get_local_chatroom_kv_by_keys(engine, "room", keys, -1, r, rc_on_entries);
       },
       34232, "null,0"},
      {"all entries null engine",
       [&](CCallRecorder* r) {
         vlim_engine_get_chatroom_all_kvs(nullptr, "room", r, rc_on_entries);
       },
       34401, "null,0"},
      {"service null engine",
       [&](CCallRecorder* r) {
         vlim_engine_get_local_public_service(nullptr, "s", r, rc_on_service);
       },
       34401, "<null>"},
      {"services null engine",
       [&](CCallRecorder* r) {
         vlim_engine_get_local_all_public_services(nullptr, r, rc_on_services);
       },
       34401, "null,0"},
      {"signalling null method",
       [&](CCallRecorder* r) {
         vlim_engine_send_rtc_signaling(engine, "room", nullptr, 1, data, 1, 5, &out, r,
                                        rc_on_bytes);
       },
       36002, "null,0"},
      {"signalling length 0",
       [&](CCallRecorder* r) {
         vlim_engine_send_rtc_signaling(engine, "room", "m", 1, data, 0, 5, &out, r, rc_on_bytes);
       },
       34232, "null,0"},
      {"signalling null out",
       [&](CCallRecorder* r) {
         // All the other arguments are valid here, so the code can only be that of the null out
         // pointer.
         vlim_engine_send_rtc_signaling(engine, "room", "m", 1, data, 1, 5, nullptr, r,
                                        rc_on_bytes);
       },
       34424, "null,0"},
      {"call entry null target",
       [&](CCallRecorder* r) {
         // Target, key and value are all null, and only the target's code may come. The two rows
         // after it each leave one argument null, which gives the key and the value a code of
         // their own.
         vlim_engine_rtc_set_kv_signaling(engine, nullptr, nullptr, nullptr, r, rc_on_key_value);
       },
       34210, "<null>=<null>"},
      {"call entry null key",
       [&](CCallRecorder* r) {
         vlim_engine_rtc_set_kv_signaling(engine, "t", nullptr, "v", r, rc_on_key_value);
       },
       36003, "<null>=<null>"},
      {"call entry null value",
       [&](CCallRecorder* r) {
         vlim_engine_rtc_set_kv_signaling(engine, "t", "k", nullptr, r, rc_on_key_value);
       },
       36004, "<null>=<null>"},
      {"push switch null engine",
       [&](CCallRecorder* r) { vlim_engine_set_push_receive_status(nullptr, 1, r, rc_on_code); },
       34401, ""},
      {"push read null engine",
       [&](CCallRecorder* r) { vlim_engine_get_push_content_show_status(nullptr, r, rc_on_flag); },
       34401, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CCall call = one_call(c.start);
    EXPECT_EQ(call.code, c.code);
    EXPECT_EQ(call.values, std::string(c.values) + " @cb");
  }
  EXPECT_EQ(out, -7);  // no refused signalling writes its cancel id

  const std::int64_t ids[] = {5};
  const char* rooms[] = {"room"};
  EXPECT_EQ(vlim_engine_cancel_rtc_signaling(nullptr, ids, 1), 34401);
  // The array is valid and only the count is wrong; the next line turns this round. Both faults
  // share one code.
  EXPECT_EQ(vlim_engine_cancel_rtc_signaling(engine, ids, 0), 34232);
  EXPECT_EQ(vlim_engine_cancel_rtc_signaling(engine, nullptr, 1), 34232);
  // No signalling was accepted in this test, so id 5 belongs to no pending call. Cancelling it is
  // still a success and not an error.
  EXPECT_EQ(vlim_engine_cancel_rtc_signaling(engine, ids, 1), 0);
  EXPECT_EQ(vlim_engine_send_rtc_heartbeat(nullptr, rooms, 1, 5), 34401);
  EXPECT_EQ(vlim_engine_send_rtc_heartbeat(engine, rooms, 0, 5), 34232);
  EXPECT_EQ(vlim_engine_send_rtc_heartbeat(engine, nullptr, 1, 5), 34232);
  // The engine was never connected, so a connection here would mean that one of the calls above
  // had opened it.
  EXPECT_EQ(vmsp.connection_count(), 0);
}

// The key/value functions write their argument-error record before they
// return; the others leave it to the delivery on the pool.
TEST_F(CChatroomsAndCalls, KeyValueRefusalsAreRecordedOnTheCallingThread) {
  auto& log = DevLogRecorder::install();
  VlimEngine* engine = c_engine();
  const std::string refused = "Error: InvalidArgumentChatroomId, ";
  // take() empties the log, so each count covers only the records since the count before. The call
  // below whose result is dropped clears what the setup wrote. rfind from position 0 matches only
  // texts that begin with the prefix.
  auto refusals = [&] {
    int n = 0;
    for (const auto& r : log.take()) n += r.text.rfind(refused, 0) == 0 ? 1 : 0;
    return n;
  };
  (void)refusals();
  auto& kv = outliving<CCallRecorder>();
  auto& join = outliving<CCallRecorder>();
  {
    // While this object lives the process-wide pool is occupied and no delivery can run, so a
    // record seen inside the block must come from the calling thread.
    HeldProcessPool hold;
    ASSERT_TRUE(hold.holding());
    vlim_engine_set_chatroom_kvs(engine, nullptr, nullptr, 0, 0, 0, &kv, rc_on_failed_keys);
    EXPECT_EQ(refusals(), 1);
    // The same null room, but no record may appear yet: the join's record belongs to its delivery,
    // which is held back.
    vlim_engine_join_chatroom(engine, nullptr, 0, &join, rc_on_joined);
    EXPECT_EQ(refusals(), 0);
    // Shows that the set's record came ahead of its callback and not along with it.
    EXPECT_TRUE(kv.calls().empty());
  }
  // The waits stand after the block because the pool is released only when the hold is destroyed.
  // Inside it they could not succeed.
  ASSERT_TRUE(kv.wait_for(1));
  ASSERT_TRUE(join.wait_for(1));
  EXPECT_EQ(kv.calls()[0].code, 36001);
  EXPECT_EQ(join.calls()[0].code, 36001);
  // The join's record comes with its delivery; the set writes no second one.
  int later = 0;
  // Every poll empties the log, so the counts are added up. Comparing each poll alone would lose a
  // record found by an earlier one.
  ASSERT_TRUE(testing::wait_until([&] { return (later += refusals()) >= 1; }));
  std::this_thread::sleep_for(20ms);
  // The last count, after the pause, is added to the sum, so a second record from either call
  // would make it 2.
  EXPECT_EQ(later + refusals(), 1);
}

// Joins with a pull count of 0, rejoins, reads the info and quits against
// the strict server; the results come on the engine's callback pool.
TEST_F(CChatroomsAndCalls, JoinInfoAndQuitThroughTheServer) {
  VlimEngine* engine = connected();
  // Replaces the script that connected() installed, and takes effect with the install call below,
  // before the first join.
  peer.join = [](const ReceivedFrame& frame) {
    pb::PbJoinChatroomResponse answer;
    answer.set_place_holder(0);
    answer.set_session_id("s-" + frame.target_id);
    answer.set_create_time(1234);
    answer.set_member_count(7);
    return Answer{.body = body_of(answer)};
  };
  peer.info = [](const ReceivedFrame& frame) {
    // The count of 2 passed to the info call further down must arrive unchanged in the request.
    const auto asked = RoomPeer::strict<pb::PbGetChatroomInfoRequest>(frame);
    EXPECT_EQ(asked.query_count(), 2);
    pb::PbGetChatroomInfoResponse answer;
    // The total and the member list are separate: 9 users in all, one of them listed, and the host
    // must see both as sent.
    answer.set_total_user_count(9);
    auto* member = answer.add_user_info_vec();
    member->set_user_id("member-1");
    member->set_join_time(5);
    return Answer{.body = body_of(answer)};
  };
  peer.install(vmsp);

  // A count of 0 is accepted where -1 is refused with 34232, and it asks for no messages, so no
  // chrmPull frame may follow.
  auto joined = one_call(
      [&](CCallRecorder* r) { vlim_engine_join_chatroom(engine, "room-1", 0, r, rc_on_joined); });
  EXPECT_EQ(joined.code, 0);
  EXPECT_EQ(joined.values, "1234:7 @engine");
  joined = one_call([&](CCallRecorder* r) {
    vlim_engine_join_existing_chatroom(engine, "room-1", 0, r, rc_on_joined);
  });
  EXPECT_EQ(joined.code, 0);
  EXPECT_EQ(joined.values, "1234:7 @engine");
  const auto info = one_call([&](CCallRecorder* r) {
    vlim_engine_get_chatroom_info(engine, "room-1", 2, 1, r, rc_on_room);
  });
  EXPECT_EQ(info.code, 0);
  // The 1 after the total is the order. The scripted answer does not set it; it matches the 1
  // passed in the call.
  EXPECT_EQ(info.values, "room-1 9 1 [member-1;] @engine");
  const auto quit = one_call(
      [&](CCallRecorder* r) { vlim_engine_quit_chatroom(engine, "room-1", r, rc_on_code); });
  EXPECT_EQ(quit.code, 0);
  EXPECT_EQ(quit.values, " @engine");
  // The two topics are added up, so the test fixes the number of join requests and not which topic
  // carried each of them.
  EXPECT_EQ(frames_on("joinChrm").size() + frames_on("joinChrmR").size(), 2u);
  EXPECT_TRUE(frames_on("chrmPull").empty());
  EXPECT_EQ(frames_on("exitChrm").size(), 1u);
}

// A set that the server answers with one refused key hands that key with
// its code; the entries of a joined room not yet synchronised are pulled
// from the server; the local read finds what was stored.
TEST_F(CChatroomsAndCalls, KeyValueEntriesThroughTheServer) {
  VlimEngine* engine = connected();
  vmsp.on_query("setKVS", [](const ReceivedFrame& frame) {
    const auto body = RoomPeer::strict<pb::PbChatroomSetKvRequest>(frame);
    EXPECT_EQ(frame.target_id, "room-1");
    pb::PbChatroomSetKvResponse answer;
    for (const auto& e : body.kv()) {
      // The set below passes 1 and then 0 as its two switches, which must arrive as the flag value
      // 1 on each entry.
      EXPECT_EQ(e.flag(), 1) << e.key();  // flag_bit0 only
      if (e.key() == "bad") {
        auto* refused = answer.add_failure_items();
        refused->set_key("bad");
        refused->set_code(23424);
      } else {
        auto* accepted = answer.add_success_items();
        accepted->set_key(e.key());
        accepted->set_version(3);
      }
    }
    // One refused key makes the status of the whole answer 23428, while the body still names the
    // accepted keys. The host must get this code and the list of refused keys together.
    return Answer{.status = static_cast<std::uint16_t>(answer.failure_items_size() > 0 ? 23428 : 0),
                  .body = body_of(answer)};
  });
  vmsp.on_query("delKVS", Answer{});
  // The synchronisation that follows the join is never answered, so the
  // room's entries are not synchronised when all of them are read.
  peer.kv = [pulls = std::make_shared<std::atomic<int>>(0)](const ReceivedFrame&) {
    // fetch_add returns the value before the addition, so only the first pull sees 0 and stays
    // unanswered; later pulls get "remote". The counter sits behind a shared_ptr because an atomic
    // cannot be copied, and copies of the handler then share one count.
    if (pulls->fetch_add(1) == 0) return Answer{.silent = true};
    pb::PbChatroomGetKvResponse answer;
    auto* e = answer.add_kv_vec();
    e->set_key("remote");
    e->set_value("r");
    return Answer{.body = body_of(answer)};
  };
  peer.install(vmsp);
  ASSERT_EQ(one_call([&](CCallRecorder* r) {
              vlim_engine_join_chatroom(engine, "room-1", 0, r, rc_on_joined);
            }).code,
            0);

  // A null value reads as "", which the engine's rules refuse before
  // anything is sent.
  VlimChatroomKvInfo entries[] = {{const_cast<char*>("good"), const_cast<char*>("g")},
                                  {const_cast<char*>("bad"), nullptr}};
  // One bad value refuses the whole set: "good" is not sent either. The refusal comes on the
  // engine's pool, unlike the argument checks, which answer on the process-wide one.
  auto set = one_call([&](CCallRecorder* r) {
    vlim_engine_set_chatroom_kvs(engine, "room-1", entries, 2, 1, 0, r, rc_on_failed_keys);
  });
  EXPECT_EQ(set.code, VlimEngineError_ChatroomKvInvalidValue);
  EXPECT_EQ(set.values, "null,0 @engine");
  EXPECT_TRUE(frames_on("setKVS").empty());

  entries[1].value = const_cast<char*>("b");
  set = one_call([&](CCallRecorder* r) {
    vlim_engine_set_chatroom_kvs(engine, "room-1", entries, 2, 1, 0, r, rc_on_failed_keys);
  });
  EXPECT_EQ(set.code, 23428);
  // Only the refused key is handed over. "good" was accepted, so it is not in the list and the
  // count is 1.
  EXPECT_EQ(set.values, "[bad:23424;,1 @engine");
  const auto sent = frames_on("setKVS");
  // Both keys travel in one frame in the host's order, and the set refused earlier added none.
  ASSERT_EQ(sent.size(), 1u);
  const auto body = RoomPeer::strict<pb::PbChatroomSetKvRequest>(sent[0]);
  ASSERT_EQ(body.kv_size(), 2);
  EXPECT_EQ(body.kv(0).key(), "good");
  EXPECT_EQ(body.kv(1).key(), "bad");
  EXPECT_EQ(body.kv(1).value(), "b");

  const char* keys[] = {"good", "bad"};
  const auto local = one_call([&](CCallRecorder* r) {
    vlim_engine_get_local_chatroom_kv_by_keys(engine, "room-1", keys, 2, r, rc_on_entries);
  });
  EXPECT_EQ(local.code, 0);
  // Two keys were asked for and one comes back: "bad" was refused by the server, so it was not
  // stored.
  EXPECT_EQ(local.values, "[good=g;,1 @engine");
  const auto all = one_call([&](CCallRecorder* r) {
    vlim_engine_get_chatroom_all_kvs(engine, "room-1", r, rc_on_entries);
  });
  EXPECT_EQ(all.code, 0);
  // This is the answer of the second pull alone; the locally stored "good" is not in it.
  EXPECT_EQ(all.values, "[remote=r;,1 @engine");
  // One pull is the unanswered one that followed the join, the other was sent for this read.
  EXPECT_EQ(frames_on("pullKV").size(), 2u);

  // The count is 1, so only the first of the two keys, "good", may be sent.
  const auto removed = one_call([&](CCallRecorder* r) {
    vlim_engine_delete_chatroom_kvs(engine, "room-1", keys, 1, 1, r, rc_on_failed_keys);
  });
  EXPECT_EQ(removed.code, 0);
  EXPECT_EQ(removed.values, "null,0 @engine");
  const auto deleted = frames_on("delKVS");
  ASSERT_EQ(deleted.size(), 1u);
  // A delete travels in the same request message as a set, under its own topic and with its own
  // flag.
  const auto delete_body = RoomPeer::strict<pb::PbChatroomSetKvRequest>(deleted[0]);
  ASSERT_EQ(delete_body.kv_size(), 1);
  EXPECT_EQ(delete_body.kv(0).key(), "good");
  // The switch passed as 1 to the delete must arrive as the flag value 2, not as the 1 that the
  // set's first switch gave.
  EXPECT_EQ(delete_body.kv(0).flag(), 2);
}

// The rows differ only in their target id, which is also the only field the callbacks write down.
// The other columns are filled alike.
TableUser rc_service_row(std::string id) {
  TableUser row;
  row.target_id = std::move(id);
  row.conv_type = 7;
  row.user_name = "name";
  row.user_settings = R"({"introduction":"hi","follow":true,"menu":[]})";
  row.update_time = 1;
  return row;
}

// A null target id is the empty id, which the engine refuses; an id not
// stored is (0, null); the list holds exactly the stored accounts.
TEST_F(CChatroomsAndCalls, PublicServicesAreTheStoredAccounts) {
  VlimEngine* engine = connected();
  auto one = [&](const char* id) {
    return one_call([&](CCallRecorder* r) {
      vlim_engine_get_local_public_service(engine, id, r, rc_on_service);
    });
  };
  auto all = [&] {
    return one_call([&](CCallRecorder* r) {
      vlim_engine_get_local_all_public_services(engine, r, rc_on_services);
    });
  };
  // The refusal carries "@engine", so it is the engine that turns the id down and not a check in
  // the C layer. A null and an empty id give the same code.
  auto call = one(nullptr);
  EXPECT_EQ(call.code, VlimEngineError_InvalidArgumentTargetId);
  EXPECT_EQ(call.values, "<null> @engine");
  EXPECT_EQ(one("").code, VlimEngineError_InvalidArgumentTargetId);
  call = one("unstored");
  EXPECT_EQ(call.code, 0);
  EXPECT_EQ(call.values, "<null> @engine");
  call = all();
  EXPECT_EQ(call.code, 0);
  EXPECT_EQ(call.values, "null,0 @engine");

  // The rows are put straight into the engine's database, so the reads that follow depend on no
  // server answer.
  auto ctx = engine->sync.context();
  ASSERT_TRUE(run(ctx->db_agent().for_host_call().insert_public_services(
      {rc_service_row("svc-1"), rc_service_row("svc-2")})));
  call = one("svc-2");
  EXPECT_EQ(call.code, 0);
  EXPECT_EQ(call.values, "svc-2 @engine");
  call = all();
  EXPECT_EQ(call.code, 0);
  // Cuts the text from its first comma, so "[svc-1;svc-2;,2 @engine" leaves ",2 @engine". The
  // count and the pool are checked, while the order of the accounts is left open.
  EXPECT_EQ(call.values.substr(call.values.find(",")), ",2 @engine");
}

// The push switches: set through the server, then read as stored.
TEST_F(CChatroomsAndCalls, PushSwitchesAreSetThroughTheServer) {
  VlimEngine* engine = connected();
  // Both switches get the same script, which also checks that the host's 1 reaches the server as
  // the text "1".
  for (const char* topic : {"setPushSwit", "setMobPushSwit"}) {
    vmsp.on_query(topic, [](const ReceivedFrame& frame) {
      const auto asked = RoomPeer::strict<pb::PbSetPushSettingRequest>(frame);
      EXPECT_EQ(asked.value(), "1");
      pb::PbSetPushSettingResponse answer;
      answer.set_recv_time(42);
      answer.set_is_polling(false);
      return Answer{.body = body_of(answer)};
    });
  }
  EXPECT_EQ(one_call([&](CCallRecorder* r) {
              vlim_engine_get_push_receive_status(engine, r, rc_on_flag);
            }).values,
            "0 @engine");
  const auto show = one_call([&](CCallRecorder* r) {
    vlim_engine_set_push_content_show_status(engine, 1, r, rc_on_code);
  });
  EXPECT_EQ(show.code, 0);
  EXPECT_EQ(show.values, " @engine");
  auto read = one_call(
      [&](CCallRecorder* r) { vlim_engine_get_push_content_show_status(engine, r, rc_on_flag); });
  EXPECT_EQ(read.code, 0);
  EXPECT_EQ(read.values, "1 @engine");
  // The other switch was just turned on, yet this one still reads 0: the two are stored apart.
  EXPECT_EQ(one_call([&](CCallRecorder* r) {
              vlim_engine_get_push_receive_status(engine, r, rc_on_flag);
            }).values,
            "0 @engine");
  EXPECT_EQ(one_call([&](CCallRecorder* r) {
              vlim_engine_set_push_receive_status(engine, 1, r, rc_on_code);
            }).code,
            0);
  EXPECT_EQ(one_call([&](CCallRecorder* r) {
              vlim_engine_get_push_receive_status(engine, r, rc_on_flag);
            }).values,
            "1 @engine");
  // One frame for each set. The reads in between add none on these topics, as they answer from the
  // store.
  EXPECT_EQ(frames_on("setPushSwit").size(), 1u);
  EXPECT_EQ(frames_on("setMobPushSwit").size(), 1u);
}

// A switch told 0 is held in this device's store. The server takes it while
// the user's store is on a full disk: the setter hears 34303 and reading it
// back gives the stored value, which the next change (or settings pull)
// brings; once the disk has room, the same change is told 0 and read back.
TEST_F(CChatroomsAndCalls, APushSwitchToldZeroIsStoredHere) {
  VlimEngine* engine = connected();
  for (const char* topic : {"setPushSwit", "setMobPushSwit"}) {
    vmsp.on_query(topic, [](const ReceivedFrame&) {
      pb::PbSetPushSettingResponse answer;
      answer.set_recv_time(42);
      answer.set_is_polling(false);
      return Answer{.body = body_of(answer)};
    });
  }
  // Ties the topic of a switch to its setter and getter, so the loop runs the same steps on both.
  struct Switch {
    const char* topic;
    std::function<void(CCallRecorder*, bool)> set;
    std::function<void(CCallRecorder*)> get;
  };
  const Switch switches[] = {
      {"setPushSwit",
       [&](CCallRecorder* r, bool on) {
         vlim_engine_set_push_content_show_status(engine, on, r, rc_on_code);
       },
       [&](CCallRecorder* r) { vlim_engine_get_push_content_show_status(engine, r, rc_on_flag); }},
      {"setMobPushSwit",
       [&](CCallRecorder* r, bool on) {
         vlim_engine_set_push_receive_status(engine, on, r, rc_on_code);
       },
       [&](CCallRecorder* r) { vlim_engine_get_push_receive_status(engine, r, rc_on_flag); }},
  };
  // The directory of this user's store. The disk is made full for this path only, once the engine
  // has connected and opened it.
  const auto user = dir.path() / "c-store" / "Velaro" / kFixtureAppKey / kFixtureUser;
  for (const auto& s : switches) {
    SCOPED_TRACE(s.topic);
    {
      // Writes fail as long as this object lives. The end of the block gives the room back, which
      // the second attempt needs.
      test::FullDisk disk(user);
      const auto told = one_call([&](CCallRecorder* r) { s.set(r, true); });
      EXPECT_EQ(told.code, VlimEngineError_DatabaseIOError);
      // The frame did reach the server, so the error comes from storing the value here and not
      // from sending it.
      EXPECT_EQ(frames_on(s.topic).size(), 1u);
      // Proves that a write really met the full disk; without it the error code could have had
      // another cause.
      EXPECT_GT(disk.refused(), 0u);
    }
    EXPECT_EQ(one_call(s.get).values, "0 @engine");
    // The same change again, now with room on the disk: told 0, and the read after it must give 1.
    EXPECT_EQ(one_call([&](CCallRecorder* r) { s.set(r, true); }).code, 0);
    EXPECT_EQ(one_call(s.get).values, "1 @engine");
  }
}

// A query answered with 10 bytes hands them over on the process-wide pool;
// a publish answers empty; a time-out of 0 writes cancel id 0 and reports
// 34433 once; the call entry's answer comes on the same pool.
TEST_F(CChatroomsAndCalls, SignallingAnswersReachTheHostOnTheProcessPool) {
  VlimEngine* engine = connected();
  vmsp.on_query("sigQuery", [](const ReceivedFrame& frame) {
    EXPECT_EQ(frame.target_id, "room-9");
    EXPECT_EQ(frame.body, (Bytes{1, 0, 2}));
    // The answer starts with a zero byte, so the host gets all 10 bytes only if the length is
    // carried along and the bytes are not treated as text.
    return Answer{.body = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}};
  });
  vmsp.on_publish("sigPublish", Answer{});
  vmsp.on_query("reqCall", [](const ReceivedFrame& frame) {
    const auto asked = RoomPeer::strict<pb::PbRtcSetKVRequest>(frame);
    pb::PbRtcSetKVResponse answer;
    answer.set_key(asked.key());
    // The added mark shows that the host receives the server's answer and not its own value handed
    // back.
    answer.set_value(asked.value() + "!");
    return Answer{.body = body_of(answer)};
  });
  // Exactly `length` bytes are copied: the fourth one is not sent.
  const std::uint8_t data[] = {1, 0, 2, 99};
  // Starts at -1, so the check for a positive id fails if nothing was written.
  std::int64_t first = -1;
  auto answered = one_call([&](CCallRecorder* r) {
    vlim_engine_send_rtc_signaling(engine, "room-9", "sigQuery", 1, data, 3, 5, &first, r,
                                   rc_on_bytes);
  });
  EXPECT_GT(first, 0);
  EXPECT_EQ(answered.code, 0);
  EXPECT_EQ(answered.values, "0.1.2.3.4.5.6.7.8.9.,10 @cb");

  std::int64_t second = -1;
  answered = one_call([&](CCallRecorder* r) {
    // The 0 after the method sends a publish where the 1 above sent a query. Its success has no
    // bytes, so the host gets a null pointer and length 0.
    vlim_engine_send_rtc_signaling(engine, "room-9", "sigPublish", 0, data, 1, 5, &second, r,
                                   rc_on_bytes);
  });
  EXPECT_GT(second, first);
  EXPECT_EQ(answered.code, 0);
  EXPECT_EQ(answered.values, "null,0 @cb");

  std::int64_t none = -1;
  answered = one_call([&](CCallRecorder* r) {
    vlim_engine_send_rtc_signaling(engine, "room-9", "sigQuery", 1, data, 1, 0, &none, r,
                                   rc_on_bytes);
  });
  // The 0 is written over the -1. This differs from the refusals by the first argument checks,
  // which leave the id as it was.
  EXPECT_EQ(none, 0);
  EXPECT_EQ(answered.code, VlimEngineError_InvalidArgumentTimeoutSeconds);
  EXPECT_EQ(answered.values, "null,0 @cb");
  // The one frame is from the first call; the call with the time-out of 0 sent nothing.
  EXPECT_EQ(frames_on("sigQuery").size(), 1u);

  const auto entry = one_call([&](CCallRecorder* r) {
    vlim_engine_rtc_set_kv_signaling(engine, "target", "key", "value", r, rc_on_key_value);
  });
  EXPECT_EQ(entry.code, 0);
  EXPECT_EQ(entry.values, "key=value! @cb");
}

// From a listener the blocking signalling is refused with 99999 on the
// process pool and writes nothing; heartbeats go out in order and reach
// the heartbeat listener.
TEST_F(CChatroomsAndCalls, SignallingFromAListenerIsRefusedAndHeartbeatsGoOut) {
  VlimEngine* engine = connected();
  pb::PbRtcHeartbeatResponse beat;
  beat.set_version(77);
  vmsp.on_query("rtcPing", Answer{.body = body_of(beat)});
  // Everything the listener needs travels in this object, since a C callback has only its context
  // pointer. It outlives the test's body, as the engine calls the listener on another thread, and
  // the id is atomic because that thread writes it.
  struct Probe {
    VlimEngine* engine = nullptr;
    CCallRecorder refused;
    CCallRecorder beats;
    std::atomic<std::int64_t> out{-5};
  };
  auto& probe = outliving<Probe>(engine);
  // Captures nothing, so it converts to the plain function pointer that the C function takes.
  auto listener = [](void* c, const char* room, std::int64_t cancel_id) {
    auto& p = *static_cast<Probe*>(c);
    // The ids vary from run to run, so only whether one is positive is written down: "room-a 1".
    p.beats.add(c, 0, rc_text_of(room) + " " + std::to_string(cancel_id > 0));
    // Only the first room starts the nested signalling, so exactly one refusal is expected for two
    // heartbeats.
    if (rc_text_of(room) != "room-a") return;
    const std::uint8_t data[] = {1};
    std::int64_t out = -5;
    vlim_engine_send_rtc_signaling(p.engine, "room-x", "nested", 1, data, 1, 5, &out, &p.refused,
                                   rc_on_bytes);
    p.out = out;
  };
  ASSERT_EQ(vlim_engine_set_rtc_heartbeat_send_listener(engine, &probe, listener), 0);
  const char* rooms[] = {"room-a", nullptr};
  EXPECT_EQ(vlim_engine_send_rtc_heartbeat(engine, rooms, 2, 5), 0);
  ASSERT_TRUE(probe.beats.wait_for(2));
  ASSERT_TRUE(probe.refused.wait_for(1));
  EXPECT_EQ(probe.refused.calls()[0].code, VlimEngineError_NotSupportedYet);
  EXPECT_EQ(probe.refused.calls()[0].values, "null,0 @cb");
  EXPECT_EQ(probe.out.load(), -5);
  const auto beats = probe.beats.calls();
  // The listener is told of the rooms in the order of the host's array.
  EXPECT_EQ(beats[0].values, "room-a 1");
  EXPECT_EQ(beats[1].values, " 1");  // a null room id reads as ""
  ASSERT_EQ(vlim_engine_set_rtc_heartbeat_send_listener(engine, nullptr, nullptr), 0);
  EXPECT_TRUE(frames_on("nested").empty());
  // The listener can hear of a heartbeat before the server has its frame, so the frames are polled
  // for and not counted at once.
  ASSERT_TRUE(testing::wait_until([&] { return frames_on("rtcPing").size() == 2; }));
}

// A destroy with a signalling answer pending returns only after the
// callback ran, once.
TEST_F(CChatroomsAndCalls, DestroyWaitsForAPendingSignallingAnswer) {
  VlimEngine* engine = connected();
  // The server never answers, and the time-out of 30 below is far longer than the test, so only
  // the destroy can end the call.
  vmsp.on_query("sigSlow", Answer{.silent = true});
  auto& calls = outliving<CCallRecorder>();
  const std::uint8_t data[] = {1};
  std::int64_t id = -1;
  vlim_engine_send_rtc_signaling(engine, "room", "sigSlow", 1, data, 1, 30, &id, &calls,
                                 rc_on_bytes);
  EXPECT_GT(id, 0);
  // Waits until the request has reached the server. Destroying earlier could test a call that was
  // not yet sent.
  ASSERT_TRUE(testing::wait_until([&] { return !frames_on("sigSlow").empty(); }));
  ASSERT_EQ(vlim_destroy_engine(take_engine()), 0);
  // Read at once and without waiting: the callback must have run by the time destroy returned, and
  // a wait here would hide one that came late.
  const auto all = calls.calls();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].code, VlimEngineError_EngineDropped);
  EXPECT_EQ(all[0].values, "null,0 @cb");
}

}  // namespace
}  // namespace vlim::test
