// The conversation and typing functions as a C host calls them: their
// refusals in order and on the process-wide pool, the results of a
// connected engine over stored conversations in the header's shapes and on
// the threads it names, and the queries the link server receives.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/ffi/ffi_c_convert.h"
#include "engine/src/ffi/ffi_c_frame.h"
#include "engine/src/platform/thread_role.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/content/text_message.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/message/message_content.h"
#include "tests/c_api/c_built_engine.h"
#include "tests/c_api/c_host_recorder.h"
#include "tests/c_api/held_process_pool.h"
#include "tests/support/dev_log_recorder.h"
#include "vlim.h"

// A namespace of its own: the suite shares a unity batch with the other
// tests of the C interface.
namespace vlim::test::c_conversations {
namespace {

using namespace std::chrono_literals;

std::string str(const char* text) {
  return text == nullptr ? "null" : text;
}

// Where a callback ran: the process-wide pool, the engine's job thread, the
// engine's callback pool, or elsewhere (the calling thread).
std::string where() {
  if (ffi::cb_pool().running_in_this_thread()) return "cb_pool";
  switch (current_thread_role()) {
    case ThreadRole::JobThread: return "job";
    case ThreadRole::CallbackPool: return "pool";
    default: return "caller";
  }
}
void note(void* c, std::int32_t code, const std::string& values) {
  recorder_of(c).add(c, code, values + " @" + where());
}

// One recording function per callback shape.
void on_code(void* c, std::int32_t code) {
  note(c, code, "-");
}
void on_bool(void* c, std::int32_t code, bool value) {
  note(c, code, std::to_string(value));
}
void on_int32(void* c, std::int32_t code, std::int32_t value) {
  note(c, code, std::to_string(value));
}
void on_int64(void* c, std::int32_t code, std::int64_t value) {
  note(c, code, std::to_string(value));
}
void on_text(void* c, std::int32_t code, const char* text) {
  note(c, code, str(text));
}
void on_quiet(void* c, std::int32_t code, const char* start, std::int32_t span,
              std::int32_t level) {
  note(c, code, str(start) + "," + std::to_string(span) + "," + std::to_string(level));
}
std::string conversation_text(const VlimConversation& v) {
  return std::to_string(v.conv_type) + ":" + str(v.target_id) + ":" + str(v.channel_id) + ":" +
         std::to_string(v.unread_count) + ":" + std::to_string(v.is_top) + ":" +
         std::to_string(v.mute_level) + ":" + str(v.draft);
}
void on_conversation(void* c, std::int32_t code, const VlimConversation* v) {
  note(c, code, v == nullptr ? "null" : conversation_text(*v));
}
// The targets of a list, in order.
void on_conversations(void* c, std::int32_t code, const VlimConversation* list, std::int32_t n) {
  std::string values = list == nullptr ? "null" : "";
  for (std::int32_t i = 0; i < n; ++i) values += str(list[i].target_id) + ";";
  note(c, code, values + "," + std::to_string(n));
}
void on_message(void* c, std::int32_t code, const VlimMessageBox* m) {
  note(c, code, m == nullptr ? "null" : str(m->message_uid));
}
void on_messages(void* c, std::int32_t code, const VlimMessageBox* list, std::int32_t n) {
  std::string values = list == nullptr ? "null" : "";
  for (std::int32_t i = 0; i < n; ++i) values += str(list[i].message_uid) + ";";
  note(c, code, values + "," + std::to_string(n));
}

// The one call a recorder got (a test failure and an empty call when it got
// none or more).
CCall one(CCallRecorder& got) {
  EXPECT_TRUE(got.wait_for(1));
  const auto calls = got.calls();
  EXPECT_EQ(calls.size(), 1u);
  return calls.empty() ? CCall{} : calls[0];
}
std::string outcome(CCallRecorder& got) {
  const CCall call = one(got);
  return std::to_string(call.code) + " " + call.values;
}

// One refused call: it is made with the recorder as its context.
struct Refusal {
  const char* name;
  std::function<void(void*)> call;
  std::string expected;  // "<code> <values> @<where>"
};

constexpr std::int32_t kPrivate = 1;
constexpr std::int32_t kGroup = 3;

class CConversations : public CBuiltEngine {
 protected:
  // The C engine, connected as the fixture's user.
  VlimEngine* connected() {
    VlimEngine* engine = c_engine();
    keep_secret(kFixtureToken);
    auto& got = outliving<CCallRecorder>();
    vlim_engine_connect(engine, kFixtureToken, 0, &got,
                        [](void* c, std::int32_t code, const char* user) {
                          recorder_of(c).add(c, code, user == nullptr ? "" : user);
                        });
    EXPECT_EQ(one(got).code, 0);
    return engine;
  }

  // Runs `task` on the C engine's runtime and gives its value.
  template <class T>
  T run_c(boost::asio::awaitable<T> task) {
    auto done = boost::asio::co_spawn(*c_engine()->sync.context()->runtime(), std::move(task),
                                      boost::asio::use_future);
    if (done.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "an engine task did not end";
      throw std::runtime_error("an engine task did not end");
    }
    return done.get();
  }
  DbOps db() { return c_engine()->sync.context()->db_agent().for_host_call(); }

  // A stored conversation, as a received message or a setting makes one.
  void store(std::int32_t type, const std::string& target, std::int64_t last_time,
             const std::string& channel = "") {
    ASSERT_TRUE(run_c(db().insert_conversation(ffi::to_conversation_type(type), target, channel,
                                               last_time, 0, "", 0, 0, 0, 0, 0)));
  }
  // A received text of `from`, stored as the receiving path stores it: one
  // more unread in its private conversation.
  void receive(const std::string& from, const std::string& uid, std::int64_t sent_time) {
    TextMessage text;
    text.content = "hello " + uid;
    MessageBox m = MessageBox::new_(
        ConversationType::Private, from, "",
        into_message_content(std::move(text),
                             MessageType{"VL:TxtMsg", MessageFlag::Count, false, false, false}));
    m.direction = MessageDirection::Receive;
    m.sender_id = from;
    m.sent_time = sent_time;
    m.message_uid = uid;
    m.is_mark_unread_count = true;
    ASSERT_TRUE(run_c(db().insert_local_message(std::move(m))));
  }

  // The frames of `topic` the link server received.
  std::vector<ReceivedFrame> frames_of(std::string_view topic) {
    std::vector<ReceivedFrame> out;
    for (auto& f : vmsp.frames()) {
      if (f.topic == topic) out.push_back(std::move(f));
    }
    return out;
  }
  // Answers a setting change with the server's new sync time.
  void answer_settings() {
    vmsp.on_query("setSeAtt", [](const ReceivedFrame&) {
      pb::PbPullConversationStatusResponse body;
      body.set_sync_time(kFixtureNow);
      const std::string bytes = body.SerializeAsString();
      return Answer{.body = Bytes(bytes.begin(), bytes.end())};
    });
  }
};

// Each refusal in the order of its function's checks, with the empty
// values of its shape, on the process-wide pool; no engine call is made.
TEST_F(CConversations, RefusalsComeInTheirOrderOnTheProcessPool) {
  VlimEngine* e = c_engine();
  const std::int32_t types[] = {kPrivate};
  VlimConversationIdentifier ids[] = {{kPrivate, const_cast<char*>("peer"), nullptr}};
  const std::int32_t good_levels[] = {1};
  const std::int32_t bad_levels[] = {1, 9};
  const Refusal refusals[] = {
      // A null engine comes first whatever else is wrong.
      {"typing",
       [](void* c) {
         vlim_engine_send_typing_status(nullptr, 1, nullptr, nullptr, nullptr, c, on_code);
       },
       "34401 - @cb_pool"},
      {"typing name",
       [e](void* c) { vlim_engine_send_typing_status(e, 1, "p", nullptr, nullptr, c, on_code); },
       "34271 - @cb_pool"},
      {"typing target",
       [e](void* c) {
         vlim_engine_send_typing_status(e, 1, nullptr, nullptr, nullptr, c, on_code);
       },
       "34210 - @cb_pool"},
      {"interval", [](void* c) { vlim_engine_set_typing_status_interval(nullptr, -1, c, on_code); },
       "34401 - @cb_pool"},
      {"interval -1", [e](void* c) { vlim_engine_set_typing_status_interval(e, -1, c, on_code); },
       "34432 - @cb_pool"},
      {"conversation",
       [](void* c) {
         vlim_engine_get_local_conversation(nullptr, 1, nullptr, nullptr, c, on_conversation);
       },
       "34401 null @cb_pool"},
      {"conversation target",
       [e](void* c) {
         vlim_engine_get_local_conversation(e, 1, nullptr, nullptr, c, on_conversation);
       },
       "34210 null @cb_pool"},
      {"page",
       [](void* c) {
         vlim_engine_get_local_conversations_by_page(nullptr, nullptr, 0, -1, 0, c,
                                                     on_conversations);
       },
       "34401 null,0 @cb_pool"},
      {"page types",
       [e](void* c) {
         vlim_engine_get_local_conversations_by_page(e, nullptr, 1, -1, 0, c, on_conversations);
       },
       "34284 null,0 @cb_pool"},
      {"page type count",
       [e, &types](void* c) {
         vlim_engine_get_local_conversations_by_page(e, types, 0, 0, 1, c, on_conversations);
       },
       "34284 null,0 @cb_pool"},
      {"page timestamp",
       [e, &types](void* c) {
         vlim_engine_get_local_conversations_by_page(e, types, 1, -1, 0, c, on_conversations);
       },
       "34202 null,0 @cb_pool"},
      {"page count 0",
       [e, &types](void* c) {
         vlim_engine_get_local_conversations_by_page(e, types, 1, 0, 0, c, on_conversations);
       },
       "34232 null,0 @cb_pool"},
      {"pin page count",
       [e, &types](void* c) {
         vlim_engine_get_local_pin_conversations_by_page(e, types, 1, 0, -3, 1, c,
                                                         on_conversations);
       },
       "34232 null,0 @cb_pool"},
      {"muted page count",
       [e, &types](void* c) {
         vlim_engine_get_local_muted_conversations_by_page(e, types, 1, 0, 0, nullptr, 0, c,
                                                           on_conversations);
       },
       "34232 null,0 @cb_pool"},
      {"muted page no levels",
       [e, &types, &good_levels](void* c) {
         vlim_engine_get_local_muted_conversations_by_page(e, types, 1, 0, 5, good_levels, 0, c,
                                                           on_conversations);
       },
       "34228 null,0 @cb_pool"},
      {"muted page null levels",
       [e, &types](void* c) {
         vlim_engine_get_local_muted_conversations_by_page(e, types, 1, 0, 5, nullptr, 1, c,
                                                           on_conversations);
       },
       "34228 null,0 @cb_pool"},
      {"muted page levels {1, 9}",
       [e, &types, &bad_levels](void* c) {
         vlim_engine_get_local_muted_conversations_by_page(e, types, 1, 0, 5, bad_levels, 2, c,
                                                           on_conversations);
       },
       "34228 null,0 @cb_pool"},
      {"unread list",
       [e](void* c) {
         vlim_engine_get_local_unread_conversation(e, nullptr, 1, c, on_conversations);
       },
       "34284 null,0 @cb_pool"},
      {"clear",
       [e, &types](void* c) { vlim_engine_clear_local_conversations(e, types, -1, c, on_code); },
       "34284 - @cb_pool"},
      {"remove", [e, &ids](void* c) { vlim_engine_remove_conversations(e, ids, 0, c, on_code); },
       "34287 - @cb_pool"},
      {"search keyword before types",
       [e](void* c) {
         vlim_engine_search_local_conversations(e, nullptr, 0, nullptr, nullptr, 0, nullptr, c,
                                                on_conversations);
       },
       "34429 null,0 @cb_pool"},
      {"search types",
       [e](void* c) {
         vlim_engine_search_local_conversations(e, nullptr, 0, nullptr, nullptr, 0, "k", c,
                                                on_conversations);
       },
       "34284 null,0 @cb_pool"},
      {"pin", [e](void* c) { vlim_engine_pin_conversations(e, nullptr, 1, 1, 0, 0, c, on_code); },
       "34287 - @cb_pool"},
      {"pin status target first",
       [e](void* c) {
         vlim_engine_get_local_conversation_pin_status(e, 1, nullptr, nullptr, c, on_bool);
       },
       "34210 0 @cb_pool"},
      {"pin status null channel",
       [e](void* c) {
         vlim_engine_get_local_conversation_pin_status(e, 1, "p", nullptr, c, on_bool);
       },
       "34211 0 @cb_pool"},
      {"mute ids first",
       [e](void* c) { vlim_engine_mute_conversations(e, nullptr, 0, 3, c, on_code); },
       "34287 - @cb_pool"},
      {"mute level 3",
       [e, &ids](void* c) { vlim_engine_mute_conversations(e, ids, 1, 3, c, on_code); },
       "34228 - @cb_pool"},
      {"mute level -2",
       [e, &ids](void* c) { vlim_engine_mute_conversations(e, ids, 1, -2, c, on_code); },
       "34228 - @cb_pool"},
      {"mute level 7",
       [e, &ids](void* c) { vlim_engine_mute_conversations(e, ids, 1, 7, c, on_code); },
       "34228 - @cb_pool"},
      {"mute level",
       [e](void* c) {
         vlim_engine_get_local_conversation_mute_level(e, 1, nullptr, nullptr, c, on_int32);
       },
       "34210 0 @cb_pool"},
      {"quiet start", [e](void* c) { vlim_engine_set_no_disturbing(e, nullptr, 0, 3, c, on_code); },
       "34224 - @cb_pool"},
      {"quiet span",
       [e](void* c) { vlim_engine_set_no_disturbing(e, "1:00:00", 0, 3, c, on_code); },
       "34283 - @cb_pool"},
      {"quiet level",
       [e](void* c) { vlim_engine_set_no_disturbing(e, "1:00:00", 60, 3, c, on_code); },
       "34228 - @cb_pool"},
      {"unset quiet", [](void* c) { vlim_engine_unset_no_disturbing(nullptr, c, on_code); },
       "34401 - @cb_pool"},
      {"get quiet", [](void* c) { vlim_engine_get_no_disturbing(nullptr, c, on_quiet); },
       "34401 null,0,0 @cb_pool"},
      {"draft",
       [e](void* c) {
         vlim_engine_save_text_message_draft(e, 1, "p", nullptr, nullptr, c, on_code);
       },
       "34428 - @cb_pool"},
      {"read draft",
       [e](void* c) { vlim_engine_get_text_message_draft(e, 1, nullptr, nullptr, c, on_text); },
       "34210 null @cb_pool"},
      {"total", [](void* c) { vlim_engine_get_total_unread_count(nullptr, c, on_int64); },
       "34401 0 @cb_pool"},
      {"by conversations",
       [e](void* c) { vlim_engine_get_unread_count_by_conversations(e, nullptr, 2, c, on_int64); },
       "34287 0 @cb_pool"},
      {"one count",
       [e](void* c) { vlim_engine_get_unread_count(e, 1, nullptr, nullptr, c, on_int64); },
       "34210 0 @cb_pool"},
      {"by types",
       [e](void* c) {
         vlim_engine_get_unread_count_by_conversation_types(e, nullptr, 1, 0, c, on_int64);
       },
       "34284 0 @cb_pool"},
      {"clear unread",
       [e](void* c) {
         vlim_engine_clear_messages_unread_status(e, 1, nullptr, nullptr, c, on_code);
       },
       "34210 - @cb_pool"},
      {"clear by time 0",
       [e](void* c) {
         vlim_engine_clear_messages_unread_status_by_send_time(e, 1, "p", nullptr, 0, c, on_code);
       },
       "34202 - @cb_pool"},
      {"sync at 0",
       [e](void* c) {
         vlim_engine_sync_conversation_read_status(e, 1, "p", nullptr, 0, c, on_code);
       },
       "34202 - @cb_pool"},
      {"sync target first",
       [e](void* c) {
         vlim_engine_sync_conversation_read_status(e, 1, nullptr, nullptr, -1, c, on_code);
       },
       "34210 - @cb_pool"},
      {"mentions count",
       [e](void* c) {
         vlim_engine_get_unread_mentioned_messages(e, 1, "p", nullptr, 0, 1, c, on_messages);
       },
       "34232 null,0 @cb_pool"},
      {"first unread",
       [](void* c) {
         vlim_engine_get_first_unread_message(nullptr, 1, "p", nullptr, c, on_message);
       },
       "34401 null @cb_pool"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto& got = outliving<CCallRecorder>();
    r.call(&got);
    const CCall call = one(got);
    EXPECT_EQ(call.context, &got);
    EXPECT_EQ(std::to_string(call.code) + " " + call.values, r.expected);
  }
}

// The argument-error records: the functions the table names write theirs
// on the calling thread before they return, the others' delivery writes it
// on the process-wide pool, and the quiet-hours read writes none.
TEST_F(CConversations, ArgumentErrorRecordsAreWrittenWhereTheirFunctionSays) {
  VlimEngine* engine = c_engine();
  auto& log = DevLogRecorder::install();
  auto logged = [&](std::string_view name) {
    const std::string wanted = "Error: " + std::string(name) + ", ";
    for (const auto& r : log.take()) {
      if (r.level == 1 && r.text.rfind(wanted, 0) == 0) return true;
    }
    return false;
  };
  auto& got = outliving<CCallRecorder>();
  {
    HeldProcessPool held;
    ASSERT_TRUE(held.holding());
    vlim_engine_get_local_conversation(nullptr, 1, "p", "", &got, on_conversation);
    EXPECT_TRUE(logged("InvalidArgumentEngineSync"));
    vlim_engine_send_typing_status(nullptr, 1, "p", "", "VL:TxtMsg", &got, on_code);
    EXPECT_TRUE(logged("InvalidArgumentEngineSync"));
    vlim_engine_set_typing_status_interval(nullptr, 1000, &got, on_code);
    EXPECT_TRUE(logged("InvalidArgumentEngineSync"));
    vlim_engine_set_typing_status_interval(engine, -1, &got, on_code);
    EXPECT_TRUE(logged("InvalidArgumentTimeInterval"));
    // Not yet: its delivery waits behind the held threads.
    vlim_engine_get_local_conversation(engine, 1, nullptr, "", &got, on_conversation);
    vlim_engine_clear_local_conversations(nullptr, nullptr, 0, &got, on_code);
    EXPECT_FALSE(logged("InvalidArgumentTargetId"));
    EXPECT_TRUE(got.calls().empty());
  }
  ASSERT_TRUE(got.wait_for(6));
  // Three threads deliver, in no fixed order.
  std::multiset<std::int32_t> codes;
  for (const auto& call : got.calls()) codes.insert(call.code);
  EXPECT_EQ(codes, (std::multiset<std::int32_t>{34401, 34401, 34401, 34401, 34432, 34210}));
  EXPECT_TRUE(logged("InvalidArgumentTargetId"));

  auto& quiet = outliving<CCallRecorder>();
  vlim_engine_get_no_disturbing(nullptr, &quiet, on_quiet);
  EXPECT_EQ(outcome(quiet), "34401 null,0,0 @cb_pool");
  EXPECT_FALSE(logged("InvalidArgumentEngineSync"));
}

// 999 is below the engine's bound, 1000 and 60000 are its bounds: each
// answered on the job thread before the call returns. A negative interval
// is the boundary's own refusal.
TEST_F(CConversations, TheTypingIntervalIsAnsweredBeforeTheCallReturns) {
  VlimEngine* engine = c_engine();
  const std::pair<std::int32_t, std::string> cases[] = {
      {999, "34279 - @job"}, {1000, "0 - @job"}, {60000, "0 - @job"}, {60001, "34279 - @job"}};
  for (const auto& [ms, expected] : cases) {
    SCOPED_TRACE(ms);
    auto& got = outliving<CCallRecorder>();
    vlim_engine_set_typing_status_interval(engine, ms, &got, on_code);
    const auto calls = got.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(std::to_string(calls[0].code) + " " + calls[0].values, expected);
  }
}

// The interval setter blocks; from a callback on the job thread it would
// wait for itself, so it is refused at once through the process-wide pool.
TEST_F(CConversations, TheBlockingSetterIsRefusedInAJobThreadCallback) {
  VlimEngine* engine = c_engine();
  struct Probe {
    VlimEngine* engine;
    CCallRecorder inner;
    CCallRecorder outer;
  };
  auto& probe = outliving<Probe>(engine);
  vlim_engine_get_total_unread_count(engine, &probe, [](void* c, std::int32_t code, std::int64_t) {
    auto& p = *static_cast<Probe*>(c);
    vlim_engine_set_typing_status_interval(p.engine, 1000, &p.inner, on_code);
    p.outer.add(c, code, where());
  });
  ASSERT_TRUE(probe.outer.wait_for(1));
  EXPECT_EQ(probe.outer.calls()[0].values, "job");
  EXPECT_EQ(outcome(probe.inner), "99999 - @cb_pool");
}

// Without a user database the local reads fail with the database's code in
// their own shape and thread.
TEST_F(CConversations, WithoutAUserDatabaseTheCountsFailOnTheJobThread) {
  VlimEngine* engine = c_engine();
  auto& total = outliving<CCallRecorder>();
  vlim_engine_get_total_unread_count(engine, &total, on_int64);
  EXPECT_EQ(outcome(total), "34301 0 @job");
  auto& page = outliving<CCallRecorder>();
  const std::int32_t types[] = {kPrivate};
  vlim_engine_get_local_conversations_by_page(engine, types, 1, 0, 10, &page, on_conversations);
  EXPECT_EQ(outcome(page), "34301 null,0 @pool");
}

TEST_F(CConversations, PagesPinAndMuteOverStoredConversations) {
  answer_settings();
  VlimEngine* engine = connected();
  store(kPrivate, "amy", 300);
  store(kPrivate, "bob", 200);
  store(kGroup, "team", 100);
  const std::int32_t types[] = {kPrivate, kGroup};
  auto page = [&](std::int64_t timestamp, std::int32_t count) {
    auto& got = outliving<CCallRecorder>();
    vlim_engine_get_local_conversations_by_page(engine, types, 2, timestamp, count, &got,
                                                on_conversations);
    return outcome(got);
  };
  // Timestamp 0 is accepted: from the newest.
  EXPECT_EQ(page(0, 10), "0 amy;bob;team;,3 @pool");
  EXPECT_EQ(page(0, 2), "0 amy;bob;,2 @pool");
  EXPECT_EQ(page(250, 10), "0 bob;team;,2 @pool");

  // Pin bob (the identifier list and count are not passed on), then the
  // pinned ones lead the page and the pinned page holds bob alone.
  VlimConversationIdentifier bob[] = {{kPrivate, const_cast<char*>("bob"), nullptr}};
  auto& pinned = outliving<CCallRecorder>();
  vlim_engine_pin_conversations(engine, bob, 1, 1, 0, 0, &pinned, on_code);
  EXPECT_EQ(outcome(pinned), "0 - @pool");
  EXPECT_EQ(frames_of("setSeAtt").size(), 1u);
  EXPECT_EQ(page(0, 10), "0 bob;amy;team;,3 @pool");
  auto& pin_page = outliving<CCallRecorder>();
  vlim_engine_get_local_pin_conversations_by_page(engine, types, 2, 0, 10, 1, &pin_page,
                                                  on_conversations);
  EXPECT_EQ(outcome(pin_page), "0 bob;,1 @pool");
  auto& unpinned_page = outliving<CCallRecorder>();
  vlim_engine_get_local_pin_conversations_by_page(engine, types, 2, 0, 10, 0, &unpinned_page,
                                                  on_conversations);
  EXPECT_EQ(outcome(unpinned_page), "0 amy;team;,2 @pool");
  auto& status = outliving<CCallRecorder>();
  vlim_engine_get_local_conversation_pin_status(engine, kPrivate, "bob", "", &status, on_bool);
  EXPECT_EQ(outcome(status), "0 1 @pool");

  // Mute amy at -1 and the group at 5; the muted page lists by level.
  VlimConversationIdentifier amy[] = {{kPrivate, const_cast<char*>("amy"), nullptr}};
  VlimConversationIdentifier team[] = {{kGroup, const_cast<char*>("team"), nullptr}};
  auto& muted_amy = outliving<CCallRecorder>();
  vlim_engine_mute_conversations(engine, amy, 1, VlimPushNotificationMuteLevel_Minus1, &muted_amy,
                                 on_code);
  EXPECT_EQ(outcome(muted_amy), "0 - @pool");
  auto& muted_team = outliving<CCallRecorder>();
  vlim_engine_mute_conversations(engine, team, 1, VlimPushNotificationMuteLevel_5, &muted_team,
                                 on_code);
  EXPECT_EQ(outcome(muted_team), "0 - @pool");
  const std::int32_t levels[] = {5, -1};
  auto& muted_page = outliving<CCallRecorder>();
  vlim_engine_get_local_muted_conversations_by_page(engine, types, 2, 0, 10, levels, 2, &muted_page,
                                                    on_conversations);
  EXPECT_EQ(outcome(muted_page), "0 amy;team;,2 @pool");
  const std::int32_t only_five[] = {5};
  auto& five_page = outliving<CCallRecorder>();
  vlim_engine_get_local_muted_conversations_by_page(engine, types, 2, 0, 10, only_five, 1,
                                                    &five_page, on_conversations);
  EXPECT_EQ(outcome(five_page), "0 team;,1 @pool");
  // A null channel id reads the empty channel's level.
  auto& level = outliving<CCallRecorder>();
  vlim_engine_get_local_conversation_mute_level(engine, kPrivate, "amy", nullptr, &level, on_int32);
  EXPECT_EQ(outcome(level), "0 -1 @pool");
  auto& one_conversation = outliving<CCallRecorder>();
  vlim_engine_get_local_conversation(engine, kGroup, "team", nullptr, &one_conversation,
                                     on_conversation);
  EXPECT_EQ(outcome(one_conversation), "0 3:team::0:0:5: @pool");
  auto& none = outliving<CCallRecorder>();
  vlim_engine_get_local_conversation(engine, kGroup, "nobody", nullptr, &none, on_conversation);
  EXPECT_EQ(outcome(none), "0 null @pool");

  // Levels that are none are refused before anything is sent.
  for (const std::int32_t bad : {3, -2, 7}) {
    auto& refused = outliving<CCallRecorder>();
    vlim_engine_mute_conversations(engine, amy, 1, bad, &refused, on_code);
    EXPECT_EQ(outcome(refused), "34228 - @cb_pool");
  }
  EXPECT_EQ(frames_of("setSeAtt").size(), 3u);
}

TEST_F(CConversations, SearchRemovalAndClearing) {
  vmsp.on_query("delRelationBatch", Answer{});
  VlimEngine* engine = connected();
  receive("amy", "uid-amy", 1000);
  receive("bob", "uid-bob", 2000);
  store(kGroup, "team", 100);

  const std::int32_t privates[] = {kPrivate};
  auto& found = outliving<CCallRecorder>();
  vlim_engine_search_local_conversations(engine, privates, 1, nullptr, nullptr, 0, "uid-amy",
                                         &found, on_conversations);
  EXPECT_EQ(outcome(found), "0 amy;,1 @pool");
  const char* other_names[] = {"VL:ImgMsg"};
  auto& by_name = outliving<CCallRecorder>();
  vlim_engine_search_local_conversations(engine, privates, 1, "", other_names, 1, "uid", &by_name,
                                         on_conversations);
  EXPECT_EQ(outcome(by_name), "0 null,0 @pool");

  // Removal: the server first, then the stored record.
  VlimConversationIdentifier amy[] = {{kPrivate, const_cast<char*>("amy"), nullptr}};
  auto& removed = outliving<CCallRecorder>();
  vlim_engine_remove_conversations(engine, amy, 1, &removed, on_code);
  EXPECT_EQ(outcome(removed), "0 - @pool");
  EXPECT_EQ(frames_of("delRelationBatch").size(), 1u);
  auto& gone = outliving<CCallRecorder>();
  vlim_engine_get_local_conversation(engine, kPrivate, "amy", "", &gone, on_conversation);
  EXPECT_EQ(outcome(gone), "0 null @pool");

  // Clearing a type removes its conversations only.
  const std::int32_t groups[] = {kGroup};
  auto& cleared = outliving<CCallRecorder>();
  vlim_engine_clear_local_conversations(engine, groups, 1, &cleared, on_code);
  EXPECT_EQ(outcome(cleared), "0 - @pool");
  const std::int32_t both[] = {kPrivate, kGroup};
  auto& left = outliving<CCallRecorder>();
  vlim_engine_get_local_conversations_by_page(engine, both, 2, 0, 10, &left, on_conversations);
  EXPECT_EQ(outcome(left), "0 bob;,1 @pool");
}

TEST_F(CConversations, UnreadCountsClearingAndTheReadStatusSync) {
  VlimEngine* engine = connected();
  receive("amy", "a1", 1000);
  receive("amy", "a2", 2000);
  receive("bob", "b1", 3000);
  auto count = [&](auto start) {
    auto& got = outliving<CCallRecorder>();
    start(&got);
    return outcome(got);
  };
  EXPECT_EQ(count([&](void* c) { vlim_engine_get_total_unread_count(engine, c, on_int64); }),
            "0 3 @job");
  VlimConversationIdentifier amy[] = {{kPrivate, const_cast<char*>("amy"), nullptr}};
  EXPECT_EQ(count([&](void* c) {
              vlim_engine_get_unread_count_by_conversations(engine, amy, 1, c, on_int64);
            }),
            "0 2 @job");
  EXPECT_EQ(count([&](void* c) {
              vlim_engine_get_unread_count(engine, kPrivate, "amy", nullptr, c, on_int64);
            }),
            "0 2 @job");
  const std::int32_t privates[] = {kPrivate};
  EXPECT_EQ(count([&](void* c) {
              vlim_engine_get_unread_count_by_conversation_types(engine, privates, 1, 0, c,
                                                                 on_int64);
            }),
            "0 3 @job");
  auto& unread_list = outliving<CCallRecorder>();
  vlim_engine_get_local_unread_conversation(engine, privates, 1, &unread_list, on_conversations);
  EXPECT_EQ(outcome(unread_list), "0 bob;amy;,2 @pool");
  EXPECT_EQ(count([&](void* c) {
              vlim_engine_get_first_unread_message(engine, kPrivate, "amy", nullptr, c, on_message);
            }),
            "0 a1 @job");
  EXPECT_EQ(count([&](void* c) {
              vlim_engine_get_unread_mentioned_messages(engine, kPrivate, "amy", nullptr, 10, 1, c,
                                                        on_messages);
            }),
            "0 null,0 @job");

  // Clearing up to a send time, then all of a conversation.
  EXPECT_EQ(count([&](void* c) {
              vlim_engine_clear_messages_unread_status_by_send_time(engine, kPrivate, "amy",
                                                                    nullptr, 1000, c, on_code);
            }),
            "0 - @job");
  EXPECT_EQ(count([&](void* c) {
              vlim_engine_get_first_unread_message(engine, kPrivate, "amy", nullptr, c, on_message);
            }),
            "0 a2 @job");
  EXPECT_EQ(count([&](void* c) {
              vlim_engine_clear_messages_unread_status(engine, kPrivate, "bob", nullptr, c,
                                                       on_code);
            }),
            "0 - @job");
  EXPECT_EQ(count([&](void* c) {
              vlim_engine_get_first_unread_message(engine, kPrivate, "bob", nullptr, c, on_message);
            }),
            "0 null @job");

  // The read position goes to the user's other devices as a message.
  EXPECT_EQ(count([&](void* c) {
              vlim_engine_sync_conversation_read_status(engine, kPrivate, "amy", nullptr, 2000, c,
                                                        on_code);
            }),
            "0 - @pool");
  const auto sent = frames_of("ppMsgP");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target_id, "amy");
  pb::PbPostMessageRequest body;
  ASSERT_TRUE(body.ParseFromArray(sent[0].body.data(), static_cast<int>(sent[0].body.size())));
  EXPECT_EQ(body.object_name(), "VL:SRSMsg");
}

TEST_F(CConversations, QuietHoursAndDrafts) {
  vmsp.on_query("addUnpush", Answer{});
  vmsp.on_query("delUnpush", Answer{});
  vmsp.on_query("qryUnpush", [](const ReceivedFrame&) {
    pb::PbGetNoDisturbingResponse body;
    body.set_has_set(true);
    body.set_start_time("22:00:00");
    body.set_duration(480);
    body.set_level(5);
    const std::string bytes = body.SerializeAsString();
    return Answer{.body = Bytes(bytes.begin(), bytes.end())};
  });
  VlimEngine* engine = connected();
  auto code_of = [&](auto start) {
    auto& got = outliving<CCallRecorder>();
    start(&got);
    return outcome(got);
  };
  EXPECT_EQ(code_of([&](void* c) {
              vlim_engine_set_no_disturbing(engine, "22:00:00", 480, 5, c, on_code);
            }),
            "0 - @pool");
  // The engine checks the start time: its code passes through.
  EXPECT_EQ(code_of([&](void* c) {
              vlim_engine_set_no_disturbing(engine, "25:00:00", 60, 1, c, on_code);
            }),
            "34202 - @pool");
  EXPECT_EQ(frames_of("addUnpush").size(), 1u);
  auto& quiet = outliving<CCallRecorder>();
  vlim_engine_get_no_disturbing(engine, &quiet, on_quiet);
  EXPECT_EQ(outcome(quiet), "0 22:00:00,480,5 @pool");
  EXPECT_EQ(code_of([&](void* c) { vlim_engine_unset_no_disturbing(engine, c, on_code); }),
            "0 - @pool");
  EXPECT_EQ(frames_of("delUnpush").size(), 1u);

  // A draft makes the conversation; it is read back through the text
  // callback and shows in the conversation's record.
  EXPECT_EQ(code_of([&](void* c) {
              vlim_engine_save_text_message_draft(engine, kPrivate, "amy", nullptr,
                                                  "half a thought", c, on_code);
            }),
            "0 - @pool");
  auto& draft = outliving<CCallRecorder>();
  vlim_engine_get_text_message_draft(engine, kPrivate, "amy", "", &draft, on_text);
  EXPECT_EQ(outcome(draft), "0 half a thought @pool");
  auto& record = outliving<CCallRecorder>();
  vlim_engine_get_local_conversation(engine, kPrivate, "amy", nullptr, &record, on_conversation);
  EXPECT_EQ(outcome(record), "0 1:amy::0:0:0:half a thought @pool");
}

TEST_F(CConversations, ATypingStatusReachesTheServerOnce) {
  VlimEngine* engine = connected();
  auto& got = outliving<CCallRecorder>();
  vlim_engine_send_typing_status(engine, kPrivate, "amy", nullptr, "VL:TxtMsg", &got, on_code);
  EXPECT_EQ(outcome(got), "0 - @pool");
  // Sent without acknowledgement: the server may read it after the callback.
  ASSERT_TRUE(testing::wait_until([&] { return !frames_of("ppMsgS").empty(); }));
  const auto sent = frames_of("ppMsgS");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target_id, "amy");
  pb::PbPostMessageRequest body;
  ASSERT_TRUE(body.ParseFromArray(sent[0].body.data(), static_cast<int>(sent[0].body.size())));
  EXPECT_EQ(body.object_name(), "VL:TypSts");
}

// A pin the server never answers is pending when the host destroys the
// engine: its callback still runs, once, with the engine's end.
TEST_F(CConversations, ACallPendingAtDestroyIsAnsweredOnce) {
  vmsp.on_query("setSeAtt", Answer{.silent = true});
  VlimEngine* engine = connected();
  VlimConversationIdentifier amy[] = {{kPrivate, const_cast<char*>("amy"), nullptr}};
  auto& got = outliving<CCallRecorder>();
  vlim_engine_pin_conversations(engine, amy, 1, 1, 1, 0, &got, on_code);
  ASSERT_TRUE(testing::wait_until([&] { return !frames_of("setSeAtt").empty(); }));
  EXPECT_TRUE(got.calls().empty());
  EXPECT_EQ(vlim_destroy_engine(take_engine()), 0);
  const auto calls = got.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(std::to_string(calls[0].code) + " " + calls[0].values, "34400 - @pool");
}

}  // namespace
}  // namespace vlim::test::c_conversations
