// The stored messages as a C host reaches them: each function's refusals in
// their order and on the process-wide pool, its one engine call, and its
// result as C records on the thread the header names.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "common/sql/connection.h"
#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/ffi/ffi_c_frame.h"
#include "engine/src/platform/thread_role.h"
#include "tests/c_api/c_built_engine.h"
#include "tests/c_api/c_host_recorder.h"
#include "tests/message_api/message_api_support.h"
#include "tests/support/dev_log_recorder.h"
#include "vlim.h"

namespace vlim::test::c_store {
namespace {

std::string str(const char* text) {
  return text == nullptr ? "<null>" : text;
}

// Where a callback runs: the process-wide pool, the engine's job thread or
// the engine's callback pool.
std::string where() {
  if (ffi::cb_pool().running_in_this_thread()) return "cb";
  switch (current_thread_role()) {
    case ThreadRole::JobThread: return "job";
    case ThreadRole::CallbackPool: return "pool";
    default: return "other";
  }
}

// "<where> uid@sent_time,..." ("<where> null" for a null array).
void on_messages(void* c, std::int32_t code, const VlimMessageBox* list, std::int32_t n) {
  std::string values = where() + (list == nullptr ? " null" : " ");
  for (std::int32_t i = 0; i < n; ++i) {
    values += str(list[i].message_uid) + "@" + std::to_string(list[i].sent_time) + ",";
  }
  recorder_of(c).add(c, code, values);
}
void on_connect(void* c, std::int32_t code, const char* user) {
  recorder_of(c).add(c, code, str(user));
}

Bytes body_of(const google::protobuf::MessageLite& message) {
  const std::string text = message.SerializeAsString();
  return Bytes(text.begin(), text.end());
}

// A message of the conversation with bob as the server lists it.
pb::PbMessage kept_message(const std::string& uid, std::int64_t send_time) {
  pb::PbMessage m;
  m.set_sender_id("bob");
  m.set_conversation_type(1);
  m.set_target_id(kFixtureUser);
  m.set_object_name("VL:TxtMsg");
  m.set_content(R"({"content":")" + uid + R"("})");
  m.set_send_time(send_time);
  m.set_attr_status(0);
  m.set_msg_uid(uid);
  return m;
}

class CStore : public CBuiltEngine {
 protected:
  // The navigation answer of a server that keeps history.
  void serve_history() {
    NaviAnswer answer;
    answer.history_msg = "true";
    navi.answer_all(NaviReply::ok(answer.server(vmsp_port, 2, 1)));
  }

  VlimEngine* connected_engine() {
    VlimEngine* engine = c_engine();
    auto& connected = outliving<CCallRecorder>();
    vlim_engine_connect(engine, kFixtureToken, 0, &connected, on_connect);
    EXPECT_TRUE(connected.wait_for(1));
    EXPECT_EQ(connected.calls().at(0).code, 0);
    return engine;
  }

  std::vector<ReceivedFrame> queries(const std::string& topic) {
    std::vector<ReceivedFrame> out;
    for (auto& f : vmsp.frames()) {
      if (f.type == frame_type::kQuery && f.topic == topic) out.push_back(std::move(f));
    }
    return out;
  }

  // The one call of `recorder`, after waiting for it.
  static CCall one_call(CCallRecorder& recorder) {
    EXPECT_TRUE(recorder.wait_for(1));
    const auto calls = recorder.calls();
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? CCall{} : calls[0];
  }
};

// Refusals of a remote pull come in their order, once each, on the
// process-wide pool with an empty list, and nothing reaches the server.
TEST_F(CStore, RemoteHistoryRefusalsComeInTheirOrder) {
  serve_history();
  VlimEngine* engine = connected_engine();
  struct Case {
    const char* name;
    VlimEngine* engine;
    const char* target;
    std::int64_t send_time;
    std::int32_t count;
    std::int32_t code;
  };
  const Case cases[] = {
      {"null engine", nullptr, nullptr, -1, 0, VlimEngineError_InvalidArgumentEngineSync},
      {"null target", engine, nullptr, -1, 0, VlimEngineError_InvalidArgumentTargetId},
      {"negative time", engine, "bob", -1, 0, VlimEngineError_InvalidArgumentTimestamp},
      {"count 0", engine, "bob", 0, 0, VlimEngineError_InvalidArgumentCount},
      {"count -1", engine, "bob", 0, -1, VlimEngineError_InvalidArgumentCount},
  };
  for (const auto& c : cases) {
    auto& got = outliving<CCallRecorder>();
    vlim_engine_get_remote_history_messages(c.engine, 1, c.target, nullptr, c.send_time, c.count, 1,
                                            0, &got, on_messages);
    const CCall call = one_call(got);
    EXPECT_EQ(call.code, c.code) << c.name;
    EXPECT_EQ(call.values, "cb null") << c.name;
    EXPECT_EQ(call.context, &got) << c.name;
  }
  // A null callback is allowed: the refusal is dropped.
  vlim_engine_get_remote_history_messages(nullptr, 1, "bob", nullptr, 0, 1, 1, 0, nullptr, nullptr);
  EXPECT_TRUE(queries("qryPMsg").empty());
}

// A pull reaches the server with the host's values and comes back on the
// engine's callback pool in the order asked for, whatever the server's.
TEST_F(CStore, RemoteHistoryComesInTheAskedOrder) {
  serve_history();
  vmsp.on_query("qryPMsg", [](const ReceivedFrame&) {
    pb::PbPullMessageResponse page;
    *page.add_message_list() = kept_message("h2", 2'000);
    *page.add_message_list() = kept_message("h1", 1'000);
    *page.add_message_list() = kept_message("h3", 3'000);
    page.set_recv_time(kFixtureNow);
    page.set_is_finished(1);
    return Answer{.body = body_of(page)};
  });
  VlimEngine* engine = connected_engine();

  auto& ascending = outliving<CCallRecorder>();
  vlim_engine_get_remote_history_messages(engine, 1, "bob", nullptr, 5'000, 3, 1, 0, &ascending,
                                          on_messages);
  const CCall up = one_call(ascending);
  EXPECT_EQ(up.code, 0);
  EXPECT_EQ(up.values, "pool h1@1000,h2@2000,h3@3000,");

  // Any byte but 0 is ascending, 0 descending. Stored already, the
  // messages are left out, unless the flag asks for their stored copies.
  auto& left_out = outliving<CCallRecorder>();
  vlim_engine_get_remote_history_messages(engine, 1, "bob", "", 0, 3, 0, 0, &left_out, on_messages);
  EXPECT_EQ(one_call(left_out).values, "pool null");
  auto& copies = outliving<CCallRecorder>();
  vlim_engine_get_remote_history_messages(engine, 1, "bob", "", 0, 3, 0, 9, &copies, on_messages);
  EXPECT_EQ(one_call(copies).values, "pool h3@3000,h2@2000,h1@1000,");
  auto& flag_byte = outliving<CCallRecorder>();
  vlim_engine_get_remote_history_messages(engine, 1, "bob", "", 0, 3, 7, 1, &flag_byte,
                                          on_messages);
  EXPECT_EQ(one_call(flag_byte).values, "pool h1@1000,h2@2000,h3@3000,");

  const auto pulls = queries("qryPMsg");
  ASSERT_EQ(pulls.size(), 4u);
  pb::PbPullHistoryMessageRequest first;
  ASSERT_TRUE(first.ParseFromArray(pulls[0].body.data(), static_cast<int>(pulls[0].body.size())));
  EXPECT_EQ(first.target_id(), "bob");
  EXPECT_EQ(first.record_time(), 5'000);
  EXPECT_EQ(first.count(), 3);
  EXPECT_EQ(first.order(), 1);
  EXPECT_EQ(first.channel_id(), "");
  pb::PbPullHistoryMessageRequest second;
  ASSERT_TRUE(second.ParseFromArray(pulls[1].body.data(), static_cast<int>(pulls[1].body.size())));
  EXPECT_EQ(second.order(), 0);
}

// One message record of a callback, copied before it returned.
struct Row {
  std::int64_t id = 0;
  std::int32_t conv_type = 0;
  std::string target;
  std::string uid;
  std::string object;
  std::string content;
  std::string extra;
  std::string ext;
  std::int32_t sent_status = 0;
  std::string received;  // the five flags as digits
};

Row row_of(const VlimMessageBox& m) {
  Row r;
  r.id = m.message_id;
  r.conv_type = m.conv_type;
  r.target = str(m.target_id);
  r.uid = str(m.message_uid);
  r.object = str(m.object_name);
  r.content = str(m.content);
  r.extra = str(m.extra);
  r.ext = str(m.ext_content);
  r.sent_status = m.sent_status;
  if (m.received_status != nullptr) {
    const VlimReceivedStatus& s = *m.received_status;
    for (std::uint8_t flag :
         {s.is_read, s.is_listened, s.is_download, s.is_retrieved, s.is_multiple_received}) {
      r.received += std::to_string(flag);
    }
  }
  return r;
}

// What the message and list callbacks handed over: the code with the
// thread, and the records.
struct Rows {
  CCallRecorder calls;
  std::mutex mutex;
  std::vector<Row> rows;
  bool null = false;
};
void on_rows(void* c, std::int32_t code, const VlimMessageBox* list, std::int32_t n) {
  auto& got = *static_cast<Rows*>(c);
  {
    std::lock_guard lock(got.mutex);
    got.null = list == nullptr;
    for (std::int32_t i = 0; i < n; ++i) got.rows.push_back(row_of(list[i]));
  }
  got.calls.add(c, code, where());
}
void on_row(void* c, std::int32_t code, const VlimMessageBox* m) {
  on_rows(c, code, m, m == nullptr ? 0 : 1);
}
void on_code(void* c, std::int32_t code) {
  recorder_of(c).add(c, code, where());
}
void on_message(void* c, std::int32_t code, const VlimMessageBox* m) {
  recorder_of(c).add(c, code, where() + (m == nullptr ? " null" : " message"));
}

// A received message of the conversation with bob, as a host fills it.
VlimMessageBox host_message(const char* object, const char* content, const char* uid,
                            std::int64_t sent_time, const char* sender = "bob") {
  VlimMessageBox m{};
  m.conv_type = 1;
  m.target_id = const_cast<char*>("bob");
  m.direction = 2;
  m.sender_id = const_cast<char*>(sender);
  m.sent_status = VlimSentStatus_Sent;
  m.received_time = sent_time;
  m.sent_time = sent_time;
  m.object_name = const_cast<char*>(object);
  m.content = const_cast<char*>(content);
  m.message_uid = const_cast<char*>(uid);
  return m;
}

struct ListGot {
  std::int32_t code = -1;
  std::string where;
  bool null = false;
  std::vector<Row> rows;
  [[nodiscard]] std::vector<std::string> uids() const {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.uid);
    return out;
  }
};
using Uids = std::vector<std::string>;

class CStoreLocal : public CStore {
 protected:
  // Starts a call with a fresh recording context and gives its one result.
  template <class Start>
  ListGot rows_of(Start start) {
    auto& got = outliving<Rows>();
    start(&got);
    const CCall call = one_call(got.calls);
    std::lock_guard lock(got.mutex);
    return {call.code, call.values, got.null, got.rows};
  }
  template <class Start>
  CCall code_of(Start start) {
    auto& got = outliving<CCallRecorder>();
    start(&got);
    return one_call(got);
  }

  ListGot by_uid(VlimEngine* engine, const char* uid) {
    return rows_of([&](Rows* c) { vlim_engine_get_local_message_by_uid(engine, uid, c, on_row); });
  }
  ListGot by_id(VlimEngine* engine, std::int64_t id) {
    return rows_of([&](Rows* c) { vlim_engine_get_local_message_by_id(engine, id, c, on_row); });
  }
  std::int64_t id_of(VlimEngine* engine, const char* uid) {
    const auto got = by_uid(engine, uid);
    return got.rows.empty() ? 0 : got.rows[0].id;
  }

  // Stores s1 (text "apple pie", bob, 1000), s2 (an
  // unregistered kind, carol, 2000) and s3 (text "apple tart", bob, 3000),
  // every received flag set.
  VlimEngine* engine_with_three() {
    VlimEngine* engine = connected_engine();
    VlimReceivedStatus all{1, 1, 1, 1, 1};
    VlimMessageBox messages[3] = {
        host_message("VL:TxtMsg", R"({"content":"apple pie"})", "s1", 1'000),
        host_message("X:Unknown", R"({"a":1})", "s2", 2'000, "carol"),
        host_message("VL:TxtMsg", R"({"content":"apple tart"})", "s3", 3'000),
    };
    // Read, though the engine's stored copy keeps no expansion.
    messages[0].ext_content = const_cast<char*>(R"({"k0":"v0"})");
    for (auto& m : messages) m.received_status = &all;
    const CCall inserted = code_of([&](CCallRecorder* c) {
      vlim_engine_insert_local_messages(engine, messages, 3, c, on_code);
    });
    EXPECT_EQ(inserted.code, 0);
    EXPECT_EQ(inserted.values, "pool");
    return engine;
  }
};

// A null engine is refused by every function, once, on the process-wide
// pool, in the callback's own form.
TEST_F(CStoreLocal, ANullEngineIsRefusedOnceEverywhere) {
  auto& dev = DevLogRecorder::install();
  const char* texts[] = {"x"};
  const std::int32_t types[] = {1};
  const std::int64_t ids[] = {1};
  VlimMessageBox message = host_message("VL:TxtMsg", "{}", "u", 1);
  VlimMessageExpansionKvInfo entry{const_cast<char*>("k"), const_cast<char*>("v")};
  VlimReceivedStatus flags{};
  auto& lists = outliving<std::array<Rows, 12>>();
  auto& codes = outliving<std::array<CCallRecorder, 13>>();
  int l = 0;
  int k = 0;
  vlim_engine_get_local_message_by_uid(nullptr, "u", &lists[l++], on_row);
  vlim_engine_get_local_message_by_id(nullptr, 1, &lists[l++], on_row);
  vlim_engine_get_local_history_messages_by_time(nullptr, 1, "bob", nullptr, texts, 1, 0, 1, 1,
                                                 &lists[l++], on_rows);
  vlim_engine_get_local_history_messages_by_senders(nullptr, 1, "bob", nullptr, texts, 1, texts, 1,
                                                    1, 0, 1, &lists[l++], on_rows);
  vlim_engine_get_local_history_messages_by_id(nullptr, 1, "bob", nullptr, texts, 1, 1, 1, 1,
                                               &lists[l++], on_rows);
  vlim_engine_get_remote_history_messages(nullptr, 1, "bob", nullptr, 0, 1, 1, 0, &lists[l++],
                                          on_rows);
  vlim_engine_insert_local_message(nullptr, &message, &lists[l++], on_row);
  vlim_engine_search_local_messages(nullptr, 1, "bob", nullptr, "k", 1, 0, &lists[l++], on_rows);
  vlim_engine_search_local_messages_by_object_name(nullptr, 1, "bob", nullptr, "k", texts, 1, 1, 0,
                                                   &lists[l++], on_rows);
  vlim_engine_search_local_messages_by_time(nullptr, 1, "bob", nullptr, "k", 1, 0, 1, 0,
                                            &lists[l++], on_rows);
  vlim_engine_search_local_messages_by_user_id(nullptr, 1, "bob", nullptr, "u", 1, 0, &lists[l++],
                                               on_rows);
  vlim_engine_search_local_messages_by_multiple_conversations(
      nullptr, types, 1, texts, 1, texts, 1, texts, 1, "k", 1, 0, 1, &lists[l++], on_rows);
  vlim_engine_clean_local_history_messages(nullptr, 1, "bob", nullptr, 0, &codes[k++], on_code);
  vlim_engine_clean_remote_history_messages(nullptr, 1, "bob", nullptr, 0, &codes[k++], on_code);
  vlim_engine_insert_local_messages(nullptr, &message, 1, &codes[k++], on_code);
  vlim_engine_delete_local_messages(nullptr, 1, "bob", nullptr, &codes[k++], on_code);
  vlim_engine_delete_local_messages_by_ids(nullptr, ids, 1, &codes[k++], on_code);
  vlim_engine_delete_remote_messages(nullptr, 1, "bob", nullptr, &message, 1, 1, &codes[k++],
                                     on_code);
  vlim_engine_update_message_expansion(nullptr, &entry, 1, "u", &codes[k++], on_code);
  vlim_engine_remove_message_expansion(nullptr, texts, 1, "u", &codes[k++], on_code);
  vlim_engine_set_message_sent_status(nullptr, 1, 30, &codes[k++], on_code);
  vlim_engine_set_message_received_status(nullptr, 1, &flags, &codes[k++], on_code);
  vlim_engine_set_message_content(nullptr, 1, "{}", "VL:TxtMsg", nullptr, &codes[k++], on_code);
  vlim_engine_set_message_extra(nullptr, 1, "e", &codes[k++], on_code);
  ASSERT_EQ(l, 12);
  ASSERT_EQ(k, 12);
  for (int i = 0; i < l; ++i) {
    const CCall call = one_call(lists[i].calls);
    EXPECT_EQ(call.code, VlimEngineError_InvalidArgumentEngineSync) << i;
    EXPECT_EQ(call.values, "cb") << i;
    EXPECT_TRUE(lists[i].null) << i;
    EXPECT_TRUE(lists[i].rows.empty()) << i;
  }
  for (int i = 0; i < k; ++i) {
    const CCall call = one_call(codes[i]);
    EXPECT_EQ(call.code, VlimEngineError_InvalidArgumentEngineSync) << i;
    EXPECT_EQ(call.values, "cb") << i;
  }

  // The expansion update writes this refusal's record before it returns;
  // without a callback nothing else happens.
  dev.take();
  vlim_engine_update_message_expansion(nullptr, &entry, 1, "u", nullptr, nullptr);
  bool written = false;
  for (const auto& r : dev.take())
    written |= r.text.starts_with("Error: InvalidArgumentEngineSync");
  EXPECT_TRUE(written);
}

// Each refusal of the boundary, in table order: the first failed check
// decides, on the process-wide pool, and nothing reaches the engine.
TEST_F(CStoreLocal, RefusalsComeInTableOrder) {
  VlimEngine* e = c_engine();
  const char* texts[] = {"x"};
  const std::int32_t types[] = {1};
  VlimMessageBox good = host_message("VL:TxtMsg", R"({"content":"c"})", "u", 1);
  VlimMessageBox no_target = good;
  no_target.target_id = nullptr;
  VlimMessageBox no_object = good;
  no_object.object_name = nullptr;
  VlimMessageBox unknown_kind = host_message("X:Unknown", "{}", "u", 1);
  VlimMessageBox bad_ext = good;
  bad_ext.ext_content = const_cast<char*>("{");
  VlimMessageExpansionKvInfo entry{const_cast<char*>("k"), const_cast<char*>("v")};
  using Call = std::function<void(CCallRecorder*)>;
  struct Case {
    const char* name;
    Call call;
    std::int32_t code;
  };
  const Case cases[] = {
      {"uid null", [&](auto c) { vlim_engine_get_local_message_by_uid(e, nullptr, c, on_message); },
       VlimEngineError_InvalidArgumentMessageUid},
      {"by time: target",
       [&](auto c) {
         vlim_engine_get_local_history_messages_by_time(e, 1, nullptr, nullptr, nullptr, 0, -1, -1,
                                                        0, c, on_messages);
       },
       VlimEngineError_InvalidArgumentTargetId},
      {"by time: before -1",
       [&](auto c) {
         vlim_engine_get_local_history_messages_by_time(e, 1, "bob", nullptr, nullptr, 0, 0, -1, 0,
                                                        c, on_messages);
       },
       VlimEngineError_InvalidArgumentCount},
      {"by time: after -1",
       [&](auto c) {
         vlim_engine_get_local_history_messages_by_time(e, 1, "bob", nullptr, texts, 1, 0, 0, -1, c,
                                                        on_messages);
       },
       VlimEngineError_InvalidArgumentCount},
      {"by senders: target",
       [&](auto c) {
         vlim_engine_get_local_history_messages_by_senders(e, 1, nullptr, nullptr, nullptr, 0,
                                                           nullptr, 0, -1, -1, 1, c, on_messages);
       },
       VlimEngineError_InvalidArgumentTargetId},
      {"by senders: no senders",
       [&](auto c) {
         vlim_engine_get_local_history_messages_by_senders(e, 1, "bob", nullptr, nullptr, 1,
                                                           nullptr, 0, -1, -1, 1, c, on_messages);
       },
       VlimEngineError_InvalidArgumentSenderId},
      {"by senders: count 0 senders",
       [&](auto c) {
         vlim_engine_get_local_history_messages_by_senders(e, 1, "bob", nullptr, texts, 0, nullptr,
                                                           0, -1, -1, 1, c, on_messages);
       },
       VlimEngineError_InvalidArgumentSenderId},
      {"by senders: count -1",
       [&](auto c) {
         vlim_engine_get_local_history_messages_by_senders(e, 1, "bob", nullptr, texts, 1, nullptr,
                                                           0, -1, -1, 1, c, on_messages);
       },
       VlimEngineError_InvalidArgumentCount},
      {"by senders: start -1",
       [&](auto c) {
         vlim_engine_get_local_history_messages_by_senders(e, 1, "bob", nullptr, texts, 1, nullptr,
                                                           0, 0, -1, 1, c, on_messages);
       },
       VlimEngineError_InvalidArgumentTimestamp},
      {"by id: target",
       [&](auto c) {
         vlim_engine_get_local_history_messages_by_id(e, 1, nullptr, nullptr, nullptr, 0, 0, -1, 0,
                                                      c, on_messages);
       },
       VlimEngineError_InvalidArgumentTargetId},
      {"by id: id 0 before the counts",
       [&](auto c) {
         vlim_engine_get_local_history_messages_by_id(e, 1, "bob", nullptr, nullptr, 0, 0, -1, -1,
                                                      c, on_messages);
       },
       VlimEngineError_InvalidArgumentMessageId},
      {"by id: after -1",
       [&](auto c) {
         vlim_engine_get_local_history_messages_by_id(e, 1, "bob", nullptr, nullptr, 0, 1, 0, -1, c,
                                                      on_messages);
       },
       VlimEngineError_InvalidArgumentCount},
      {"clean local: target",
       [&](auto c) {
         vlim_engine_clean_local_history_messages(e, 1, nullptr, nullptr, -1, c, on_code);
       },
       VlimEngineError_InvalidArgumentTargetId},
      {"clean local: time -1",
       [&](auto c) {
         vlim_engine_clean_local_history_messages(e, 1, "bob", nullptr, -1, c, on_code);
       },
       VlimEngineError_InvalidArgumentTimestamp},
      {"clean remote: target",
       [&](auto c) {
         vlim_engine_clean_remote_history_messages(e, 1, nullptr, nullptr, -1, c, on_code);
       },
       VlimEngineError_InvalidArgumentTargetId},
      {"insert: null array",
       [&](auto c) { vlim_engine_insert_local_messages(e, nullptr, 1, c, on_code); },
       VlimEngineError_InvalidArgumentMessageVec},
      {"insert: count 0",
       [&](auto c) { vlim_engine_insert_local_messages(e, &good, 0, c, on_code); },
       VlimEngineError_InvalidArgumentMessageVec},
      {"insert one: null",
       [&](auto c) { vlim_engine_insert_local_message(e, nullptr, c, on_message); },
       VlimEngineError_InvalidArgumentMessage},
      {"insert one: target",
       [&](auto c) { vlim_engine_insert_local_message(e, &no_target, c, on_message); },
       VlimEngineError_InvalidArgumentTargetId},
      {"insert one: object name",
       [&](auto c) { vlim_engine_insert_local_message(e, &no_object, c, on_message); },
       VlimEngineError_InvalidArgumentObjectName},
      {"insert one: unregistered",
       [&](auto c) { vlim_engine_insert_local_message(e, &unknown_kind, c, on_message); },
       VlimEngineError_MessageNotRegistered},
      {"insert one: expansion not JSON",
       [&](auto c) { vlim_engine_insert_local_message(e, &bad_ext, c, on_message); },
       VlimEngineError_JsonParserFailed},
      {"delete local: target",
       [&](auto c) { vlim_engine_delete_local_messages(e, 1, nullptr, nullptr, c, on_code); },
       VlimEngineError_InvalidArgumentTargetId},
      {"delete remote: array before target",
       [&](auto c) {
         vlim_engine_delete_remote_messages(e, 1, nullptr, nullptr, nullptr, 1, 1, c, on_code);
       },
       VlimEngineError_InvalidArgumentMessageVec},
      {"delete remote: target",
       [&](auto c) {
         vlim_engine_delete_remote_messages(e, 1, nullptr, nullptr, &good, 1, 1, c, on_code);
       },
       VlimEngineError_InvalidArgumentTargetId},
      {"search: target",
       [&](auto c) {
         vlim_engine_search_local_messages(e, 1, nullptr, nullptr, nullptr, -1, -1, c, on_messages);
       },
       VlimEngineError_InvalidArgumentTargetId},
      {"search: keyword",
       [&](auto c) {
         vlim_engine_search_local_messages(e, 1, "bob", nullptr, nullptr, -1, -1, c, on_messages);
       },
       VlimEngineError_InvalidArgumentKeyword},
      {"search: count -1",
       [&](auto c) {
         vlim_engine_search_local_messages(e, 1, "bob", nullptr, "k", -1, -1, c, on_messages);
       },
       VlimEngineError_InvalidArgumentCount},
      {"by object name: start -1",
       [&](auto c) {
         vlim_engine_search_local_messages_by_object_name(e, 1, "bob", nullptr, "k", nullptr, 0, 0,
                                                          -1, c, on_messages);
       },
       VlimEngineError_InvalidArgumentTimestamp},
      {"by time: end -1",
       [&](auto c) {
         vlim_engine_search_local_messages_by_time(e, 1, "bob", nullptr, "k", 0, 0, -1, -1, c,
                                                   on_messages);
       },
       VlimEngineError_InvalidArgumentTimestamp},
      {"by time: offset -1",
       [&](auto c) {
         vlim_engine_search_local_messages_by_time(e, 1, "bob", nullptr, "k", 0, 0, 0, -1, c,
                                                   on_messages);
       },
       VlimEngineError_InvalidArgumentOffset},
      {"by user: user",
       [&](auto c) {
         vlim_engine_search_local_messages_by_user_id(e, 1, "bob", nullptr, nullptr, -1, -1, c,
                                                      on_messages);
       },
       VlimEngineError_InvalidArgumentUserIdEmpty},
      {"by user: start -1",
       [&](auto c) {
         vlim_engine_search_local_messages_by_user_id(e, 1, "bob", nullptr, "u", 0, -1, c,
                                                      on_messages);
       },
       VlimEngineError_InvalidArgumentTimestamp},
      {"multi: no types",
       [&](auto c) {
         vlim_engine_search_local_messages_by_multiple_conversations(
             e, nullptr, 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, -1, -1, 1, c, on_messages);
       },
       VlimEngineError_InvalidArgumentConversationTypeVec},
      {"multi: type count 0",
       [&](auto c) {
         vlim_engine_search_local_messages_by_multiple_conversations(
             e, types, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, -1, -1, 1, c, on_messages);
       },
       VlimEngineError_InvalidArgumentConversationTypeVec},
      {"multi: count -1",
       [&](auto c) {
         vlim_engine_search_local_messages_by_multiple_conversations(
             e, types, 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, -1, -1, 1, c, on_messages);
       },
       VlimEngineError_InvalidArgumentCount},
      {"multi: start -1",
       [&](auto c) {
         vlim_engine_search_local_messages_by_multiple_conversations(
             e, types, 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, -1, 1, c, on_messages);
       },
       VlimEngineError_InvalidArgumentTimestamp},
      {"update expansion: count 0 (not 34206)",
       [&](auto c) { vlim_engine_update_message_expansion(e, &entry, 0, nullptr, c, on_code); },
       VlimEngineError_InvalidArgumentCount},
      {"update expansion: uid",
       [&](auto c) { vlim_engine_update_message_expansion(e, &entry, 1, nullptr, c, on_code); },
       VlimEngineError_InvalidArgumentMessageUid},
      {"remove expansion: null keys",
       [&](auto c) { vlim_engine_remove_message_expansion(e, nullptr, 1, nullptr, c, on_code); },
       VlimEngineError_InvalidArgumentCount},
      {"remove expansion: uid",
       [&](auto c) { vlim_engine_remove_message_expansion(e, texts, 1, nullptr, c, on_code); },
       VlimEngineError_InvalidArgumentMessageUid},
      {"sent status: id 0",
       [&](auto c) { vlim_engine_set_message_sent_status(e, 0, 15, c, on_code); },
       VlimEngineError_InvalidArgumentMessageId},
      {"sent status: 15",
       [&](auto c) { vlim_engine_set_message_sent_status(e, 1, 15, c, on_code); },
       VlimEngineError_InvalidArgumentSentStatus},
      {"sent status: 0", [&](auto c) { vlim_engine_set_message_sent_status(e, 1, 0, c, on_code); },
       VlimEngineError_InvalidArgumentSentStatus},
      {"received: id 0",
       [&](auto c) { vlim_engine_set_message_received_status(e, 0, nullptr, c, on_code); },
       VlimEngineError_InvalidArgumentMessageId},
      {"received: null record",
       [&](auto c) { vlim_engine_set_message_received_status(e, 1, nullptr, c, on_code); },
       VlimEngineError_InvalidParameterReceivedStatus},
      {"content: id 0",
       [&](auto c) {
         vlim_engine_set_message_content(e, 0, nullptr, nullptr, nullptr, c, on_code);
       },
       VlimEngineError_InvalidArgumentMessageId},
      {"content: content",
       [&](auto c) {
         vlim_engine_set_message_content(e, 1, nullptr, nullptr, nullptr, c, on_code);
       },
       VlimEngineError_InvalidArgumentMessageContent},
      {"content: object name",
       [&](auto c) { vlim_engine_set_message_content(e, 1, "{}", nullptr, nullptr, c, on_code); },
       VlimEngineError_InvalidArgumentObjectName},
      {"extra: id 0", [&](auto c) { vlim_engine_set_message_extra(e, 0, nullptr, c, on_code); },
       VlimEngineError_InvalidArgumentMessageId},
      {"extra: null", [&](auto c) { vlim_engine_set_message_extra(e, 1, nullptr, c, on_code); },
       VlimEngineError_InvalidArgumentExtra},
  };
  for (const auto& c : cases) {
    auto& got = outliving<CCallRecorder>();
    c.call(&got);
    const CCall call = one_call(got);
    EXPECT_EQ(call.code, c.code) << c.name;
    EXPECT_TRUE(call.values.starts_with("cb")) << c.name << ": " << call.values;
    EXPECT_EQ(call.context, &got) << c.name;
  }
  // The expansion functions write the count's refusal record on the
  // calling thread.
  auto& dev = DevLogRecorder::install();
  dev.take();
  vlim_engine_remove_message_expansion(e, texts, 0, "u", nullptr, nullptr);
  bool written = false;
  for (const auto& r : dev.take()) written |= r.text.starts_with("Error: InvalidArgumentCount");
  EXPECT_TRUE(written);
}

// Inserted messages, one of a kind the engine does not know, are read back
// by uid and id, paged three ways and found by all five searches, each on
// the thread the header names.
TEST_F(CStoreLocal, InsertedMessagesAreReadEveryWay) {
  VlimEngine* engine = engine_with_three();
  const char* text_kind[] = {"VL:TxtMsg"};
  const char* other_kind[] = {"X:Other"};
  const char* bob[] = {"bob"};
  const char* carol[] = {"carol", nullptr};

  const auto unknown = by_uid(engine, "s2");
  EXPECT_EQ(unknown.code, 0);
  EXPECT_EQ(unknown.where, "job");
  ASSERT_EQ(unknown.rows.size(), 1u);
  EXPECT_EQ(unknown.rows[0].object, "X:Unknown");
  EXPECT_EQ(unknown.rows[0].content, R"({"a":1})");
  EXPECT_EQ(unknown.rows[0].received, "11111");
  const auto same = by_id(engine, unknown.rows[0].id);
  EXPECT_EQ(same.where, "job");
  ASSERT_EQ(same.rows.size(), 1u);
  EXPECT_EQ(same.rows[0].uid, "s2");
  const auto zero = by_id(engine, 0);
  EXPECT_EQ(zero.code, VlimEngineError_InvalidArgumentMessageId);
  EXPECT_EQ(zero.where, "job");
  EXPECT_TRUE(zero.null);
  const auto none = by_uid(engine, "no-such-uid");
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.where, "job");
  EXPECT_TRUE(none.null);

  const auto around_time = rows_of([&](Rows* c) {
    vlim_engine_get_local_history_messages_by_time(engine, 1, "bob", nullptr, text_kind, 1, 2'000,
                                                   5, 5, c, on_rows);
  });
  EXPECT_EQ(around_time.where, "job");
  EXPECT_EQ(around_time.uids(), (Uids{"s1", "s3"}));
  // Both counts 0 reach the engine, which judges them.
  EXPECT_EQ(rows_of([&](Rows* c) {
              vlim_engine_get_local_history_messages_by_time(engine, 1, "bob", nullptr, nullptr, 0,
                                                             2'000, 0, 0, c, on_rows);
            }).where,
            "job");
  const auto by_senders = rows_of([&](Rows* c) {
    vlim_engine_get_local_history_messages_by_senders(engine, 1, "bob", "", bob, 1, nullptr, 0, 0,
                                                      0, 0, c, on_rows);
  });
  EXPECT_EQ(by_senders.where, "job");
  EXPECT_EQ(by_senders.uids(), (Uids{"s3", "s1"}));
  EXPECT_EQ(rows_of([&](Rows* c) {
              vlim_engine_get_local_history_messages_by_senders(engine, 1, "bob", "", carol, 2,
                                                                nullptr, -4, 0, 0, 1, c, on_rows);
            }).uids(),
            (Uids{"s2"}));
  const auto around_id = rows_of([&](Rows* c) {
    vlim_engine_get_local_history_messages_by_id(engine, 1, "bob", nullptr, nullptr, 0,
                                                 unknown.rows[0].id, 1, 1, c, on_rows);
  });
  EXPECT_EQ(around_id.where, "job");
  EXPECT_EQ(around_id.uids(), (Uids{"s1", "s2", "s3"}));
  const auto both_zero = rows_of([&](Rows* c) {
    vlim_engine_get_local_history_messages_by_id(engine, 1, "bob", nullptr, nullptr, 0,
                                                 unknown.rows[0].id, 0, 0, c, on_rows);
  });
  EXPECT_EQ(both_zero.code, VlimEngineError_InvalidArgumentCount);
  EXPECT_EQ(both_zero.where, "job");

  const auto keyword = rows_of([&](Rows* c) {
    vlim_engine_search_local_messages(engine, 1, "bob", nullptr, "apple", 0, 0, c, on_rows);
  });
  EXPECT_EQ(keyword.where, "pool");
  EXPECT_EQ(keyword.uids(), (Uids{"s3", "s1"}));
  EXPECT_EQ(rows_of([&](Rows* c) {
              vlim_engine_search_local_messages_by_object_name(engine, 1, "bob", nullptr, "apple",
                                                               text_kind, 1, 0, 0, c, on_rows);
            }).uids(),
            (Uids{"s3", "s1"}));
  const auto other = rows_of([&](Rows* c) {
    vlim_engine_search_local_messages_by_object_name(engine, 1, "bob", nullptr, "apple", other_kind,
                                                     1, 0, 0, c, on_rows);
  });
  EXPECT_EQ(other.code, 0);
  EXPECT_TRUE(other.null);
  EXPECT_EQ(rows_of([&](Rows* c) {
              vlim_engine_search_local_messages_by_time(engine, 1, "bob", nullptr, "apple", 0,
                                                        2'000, 3'500, 0, c, on_rows);
            }).uids(),
            (Uids{"s3"}));
  EXPECT_EQ(rows_of([&](Rows* c) {
              vlim_engine_search_local_messages_by_user_id(engine, 1, "bob", nullptr, "carol", 0, 0,
                                                           c, on_rows);
            }).uids(),
            (Uids{"s2"}));
  // A null keyword is the empty keyword: every message of the listed
  // conversations.
  const std::int32_t types[] = {1};
  const auto across = rows_of([&](Rows* c) {
    vlim_engine_search_local_messages_by_multiple_conversations(
        engine, types, 1, bob, 1, nullptr, 0, nullptr, -1, nullptr, 0, 0, 1, c, on_rows);
  });
  EXPECT_EQ(across.code, 0);
  EXPECT_EQ(across.where, "pool");
  EXPECT_EQ(across.uids(), (Uids{"s1", "s2", "s3"}));
  // The engine's own check of the type list.
  const std::int32_t unknown_type[] = {99};
  EXPECT_EQ(rows_of([&](Rows* c) {
              vlim_engine_search_local_messages_by_multiple_conversations(
                  engine, unknown_type, 1, nullptr, 0, nullptr, 0, nullptr, 0, "a", 0, 0, 1, c,
                  on_rows);
            }).code,
            VlimEngineError_InvalidArgumentConversationTypeVec);
}

// An array with one element that cannot be read is refused whole: its
// code names the element in the record, and nothing is stored or sent.
TEST_F(CStoreLocal, AnArrayWithABadElementIsRefusedWhole) {
  auto& dev = DevLogRecorder::install();
  VlimEngine* engine = connected_engine();
  VlimMessageBox three[3] = {
      host_message("VL:TxtMsg", R"({"content":"one"})", "b0", 1'000),
      host_message("VL:TxtMsg", R"({"content":"two"})", "b1", 2'000),
      host_message("VL:TxtMsg", R"({"content":"three"})", "b2", 3'000),
  };
  three[1].ext_content = const_cast<char*>("{");
  dev.take();
  const CCall refused = code_of(
      [&](CCallRecorder* c) { vlim_engine_insert_local_messages(engine, three, 3, c, on_code); });
  EXPECT_EQ(refused.code, VlimEngineError_JsonParserFailed);
  EXPECT_EQ(refused.values, "cb");
  bool named = false;
  for (const auto& r : dev.take()) {
    named |= r.text.starts_with("Error: JsonParserFailed in message 1 of the array");
  }
  EXPECT_TRUE(named);
  for (const char* uid : {"b0", "b1", "b2"}) EXPECT_TRUE(by_uid(engine, uid).null) << uid;

  three[1].ext_content = nullptr;
  three[2].object_name = nullptr;
  const CCall remote = code_of([&](CCallRecorder* c) {
    vlim_engine_delete_remote_messages(engine, 1, "bob", nullptr, three, 3, 1, c, on_code);
  });
  EXPECT_EQ(remote.code, VlimEngineError_InvalidArgumentObjectName);
  EXPECT_EQ(remote.values, "cb");
  EXPECT_TRUE(queries("delMsg").empty());
}

// Called from a listener, which runs on the engine's runtime, a single
// insert is refused at once and nothing is stored.
struct FromListener {
  VlimEngine* engine;
  VlimMessageBox message;
  CCallRecorder inserted;
  std::atomic<bool> tried{false};
};
void insert_from_listener(void* c, std::int32_t) {
  auto& from = *static_cast<FromListener*>(c);
  if (from.tried.exchange(true)) return;
  vlim_engine_insert_local_message(from.engine, &from.message, &from.inserted, on_message);
}

// One message: its stored copy comes on the process-wide pool; on an
// engine thread the call is refused at once; a destroy waits for a result
// still on its way.
TEST_F(CStoreLocal, OneInsertedMessage) {
  auto& from = outliving<FromListener>(
      c_engine(), host_message("VL:TxtMsg", R"({"content":"listener"})", "listener-1", 4'000));
  ASSERT_EQ(vlim_engine_set_connection_status_listener(c_engine(), &from, insert_from_listener), 0);
  VlimEngine* engine = connected_engine();
  const CCall from_listener = one_call(from.inserted);
  EXPECT_EQ(from_listener.code, VlimEngineError_NotSupportedYet);
  EXPECT_EQ(from_listener.values, "cb null");
  ASSERT_EQ(vlim_engine_set_connection_status_listener(engine, nullptr, nullptr), 0);
  EXPECT_TRUE(by_uid(engine, "listener-1").null);

  VlimMessageBox one = host_message("VL:TxtMsg", R"({"content":"single"})", "one-1", 5'000);
  const auto stored =
      rows_of([&](Rows* c) { vlim_engine_insert_local_message(engine, &one, c, on_row); });
  EXPECT_EQ(stored.code, 0);
  EXPECT_EQ(stored.where, "cb");
  ASSERT_EQ(stored.rows.size(), 1u);
  EXPECT_GT(stored.rows[0].id, 0);
  EXPECT_EQ(by_id(engine, stored.rows[0].id).rows.at(0).uid, "one-1");

  // From a callback on the job thread.
  struct Nested {
    VlimEngine* engine;
    VlimMessageBox message;
    CCallRecorder inserted;
  };
  auto& nested = outliving<Nested>(
      engine, host_message("VL:TxtMsg", R"({"content":"nested"})", "nested-1", 6'000));
  auto& lookup = outliving<CCallRecorder>();
  struct Both {
    Nested* nested;
    CCallRecorder* lookup;
  };
  auto& both = outliving<Both>(&nested, &lookup);
  vlim_engine_get_local_message_by_uid(
      engine, "one-1", &both, [](void* c, std::int32_t code, const VlimMessageBox*) {
        auto& b = *static_cast<Both*>(c);
        vlim_engine_insert_local_message(b.nested->engine, &b.nested->message, &b.nested->inserted,
                                         on_message);
        b.lookup->add(c, code, where());
      });
  EXPECT_EQ(one_call(lookup).values, "job");
  const CCall nested_call = one_call(nested.inserted);
  EXPECT_EQ(nested_call.code, VlimEngineError_NotSupportedYet);
  EXPECT_EQ(nested_call.values, "cb null");
  EXPECT_TRUE(by_uid(engine, "nested-1").null);

  // The destroy returns only after the result has reached the host.
  VlimEngine* own = take_engine();
  VlimMessageBox last = host_message("VL:TxtMsg", R"({"content":"last"})", "last-1", 7'000);
  auto& before_destroy = outliving<CCallRecorder>();
  vlim_engine_insert_local_message(own, &last, &before_destroy, on_message);
  ASSERT_EQ(vlim_destroy_engine(own), 0);
  EXPECT_EQ(before_destroy.calls().size(), 1u);
}

// The edits change the stored message as asked, and only as asked.
TEST_F(CStoreLocal, EditsChangeTheStoredMessage) {
  vmsp.on_publish("ppMsgP", Answer{});
  VlimEngine* engine = engine_with_three();
  const std::int64_t s1 = id_of(engine, "s1");
  const std::int64_t s2 = id_of(engine, "s2");
  ASSERT_GT(s1, 0);

  EXPECT_EQ(code_of([&](CCallRecorder* c) {
              vlim_engine_set_message_sent_status(engine, s1, 15, c, on_code);
            }).code,
            VlimEngineError_InvalidArgumentSentStatus);
  EXPECT_EQ(by_id(engine, s1).rows.at(0).sent_status, VlimSentStatus_Sent);
  const CCall canceled = code_of([&](CCallRecorder* c) {
    vlim_engine_set_message_sent_status(engine, s1, VlimSentStatus_Canceled, c, on_code);
  });
  EXPECT_EQ(canceled.code, 0);
  EXPECT_EQ(canceled.values, "pool");
  EXPECT_EQ(by_id(engine, s1).rows.at(0).sent_status, 70);

  // Any byte but 0 sets its flag; a 0 clears it.
  VlimReceivedStatus flags{2, 0, 1, 0, 0};
  EXPECT_EQ(code_of([&](CCallRecorder* c) {
              vlim_engine_set_message_received_status(engine, s1, &flags, c, on_code);
            }).code,
            0);
  EXPECT_EQ(by_id(engine, s1).rows.at(0).received, "10100");

  EXPECT_EQ(code_of([&](CCallRecorder* c) {
              vlim_engine_set_message_content(engine, s2, R"({"content":"pear"})", "VL:TxtMsg",
                                              nullptr, c, on_code);
            }).code,
            0);
  const auto edited = by_id(engine, s2).rows.at(0);
  EXPECT_EQ(edited.object, "VL:TxtMsg");
  EXPECT_NE(edited.content.find("pear"), std::string::npos) << edited.content;
  EXPECT_EQ(code_of([&](CCallRecorder* c) {
              vlim_engine_set_message_extra(engine, s2, "a note", c, on_code);
            }).code,
            0);
  EXPECT_EQ(by_id(engine, s2).rows.at(0).extra, "a note");

  // Expansion: through the server for an expandable message (a host's
  // insert keeps none, so it is stored as received), refused by the engine
  // for one that is not.
  auto expandable = uid_message(*engine->sync.context(), ConversationType::Private, "bob", "x1",
                                MessageDirection::Receive, "bob");
  expandable.is_ext_supported = true;
  expandable.ext_content["k0"] = "v0";
  const std::int64_t x1 = store(*engine->sync.context(), std::move(expandable)).message_id;
  VlimMessageExpansionKvInfo entry{const_cast<char*>("k1"), const_cast<char*>("v1")};
  const CCall updated = code_of([&](CCallRecorder* c) {
    vlim_engine_update_message_expansion(engine, &entry, 1, "x1", c, on_code);
  });
  EXPECT_EQ(updated.code, 0);
  EXPECT_EQ(updated.values, "pool");
  EXPECT_EQ(by_id(engine, x1).rows.at(0).ext, R"({"k0":"v0","k1":"v1"})");
  const char* keys[] = {"k0"};
  EXPECT_EQ(code_of([&](CCallRecorder* c) {
              vlim_engine_remove_message_expansion(engine, keys, 1, "x1", c, on_code);
            }).code,
            0);
  EXPECT_EQ(by_id(engine, x1).rows.at(0).ext, R"({"k1":"v1"})");
  EXPECT_EQ(code_of([&](CCallRecorder* c) {
              vlim_engine_update_message_expansion(engine, &entry, 1, "s1", c, on_code);
            }).code,
            VlimEngineError_MessageCantExpand);
}

// Local deletes: a null id list is the engine's to refuse; the others
// remove what they name, the history clean on the job thread.
// The encrypted and the plain store are two files in the user's folder: an
// engine built with encryption on starts from an empty store beside the
// plain one, which it leaves as it was (nothing is converted), and an
// engine built with it off again finds the plain store's messages.
TEST_F(CStoreLocal, EncryptedAndPlainStoresAreTwoFiles) {
  const auto connected = [&](bool encrypted) {
    VlimEngineBuilder* b = builder_for_servers(true, "two-stores");
    EXPECT_EQ(vlim_engine_builder_set_db_encrypted(b, encrypted), 0);
    VlimEngine* engine = build(b);
    auto& connect = outliving<CCallRecorder>();
    vlim_engine_connect(engine, kFixtureToken, 0, &connect, on_connect);
    EXPECT_EQ(one_call(connect).code, 0);
    return engine;
  };
  const auto insert = [&](VlimEngine* engine, const char* uid) {
    VlimMessageBox m = host_message("VL:TxtMsg", R"({"content":"kept"})", uid, 1'000);
    EXPECT_EQ(
        rows_of([&](Rows* c) { vlim_engine_insert_local_message(engine, &m, c, on_row); }).code, 0);
  };
  const std::filesystem::path user =
      dir.path() / "two-stores" / "Velaro" / CHostRecord{}.app_key / kFixtureUser;

  VlimEngine* plain = connected(false);
  insert(plain, "plain-1");
  ASSERT_EQ(vlim_destroy_engine(plain), 0);
  EXPECT_TRUE(std::filesystem::is_regular_file(user / "storage"));
  EXPECT_FALSE(std::filesystem::exists(user / "storage.db"));
  const auto plain_size = std::filesystem::file_size(user / "storage");

  VlimEngine* encrypted = connected(true);
  EXPECT_TRUE(by_uid(encrypted, "plain-1").null);
  insert(encrypted, "encrypted-1");
  ASSERT_EQ(vlim_destroy_engine(encrypted), 0);
  EXPECT_TRUE(std::filesystem::is_regular_file(user / "storage.db"));
  EXPECT_EQ(std::filesystem::file_size(user / "storage"), plain_size);

  VlimEngine* again = connected(false);
  EXPECT_EQ(by_uid(again, "plain-1").uids(), Uids{"plain-1"});
  EXPECT_TRUE(by_uid(again, "encrypted-1").null);
  ASSERT_EQ(vlim_destroy_engine(again), 0);
}

TEST_F(CStoreLocal, LocalDeletes) {
  VlimEngine* engine = engine_with_three();
  const CCall empty = code_of([&](CCallRecorder* c) {
    vlim_engine_delete_local_messages_by_ids(engine, nullptr, 3, c, on_code);
  });
  EXPECT_EQ(empty.code, VlimEngineError_InvalidArgumentMessageIdVec);
  EXPECT_EQ(empty.values, "pool");
  const std::int64_t s2[] = {id_of(engine, "s2")};
  EXPECT_EQ(code_of([&](CCallRecorder* c) {
              vlim_engine_delete_local_messages_by_ids(engine, s2, 1, c, on_code);
            }).code,
            0);
  EXPECT_TRUE(by_uid(engine, "s2").null);

  const CCall cleaned = code_of([&](CCallRecorder* c) {
    vlim_engine_clean_local_history_messages(engine, 1, "bob", nullptr, 1'500, c, on_code);
  });
  EXPECT_EQ(cleaned.code, 0);
  EXPECT_EQ(cleaned.values, "job");
  EXPECT_TRUE(by_uid(engine, "s1").null);
  EXPECT_FALSE(by_uid(engine, "s3").null);

  const CCall all = code_of([&](CCallRecorder* c) {
    vlim_engine_delete_local_messages(engine, 1, "bob", nullptr, c, on_code);
  });
  EXPECT_EQ(all.code, 0);
  EXPECT_EQ(all.values, "pool");
  EXPECT_TRUE(by_uid(engine, "s3").null);
}

// The kept history: a clean reaches the server only; a delete removes the
// local copy once the server confirmed.
TEST_F(CStoreLocal, RemoteCleanAndDelete) {
  serve_history();
  VlimEngine* engine = engine_with_three();
  const CCall cleaned = code_of([&](CCallRecorder* c) {
    vlim_engine_clean_remote_history_messages(engine, 1, "bob", nullptr, 2'500, c, on_code);
  });
  EXPECT_EQ(cleaned.code, 0);
  EXPECT_EQ(cleaned.values, "pool");
  const auto cleans = queries("cleanPMsg");
  ASSERT_EQ(cleans.size(), 1u);
  pb::PbCleanHistoryMessageRequest clean;
  ASSERT_TRUE(clean.ParseFromArray(cleans[0].body.data(), static_cast<int>(cleans[0].body.size())));
  EXPECT_EQ(clean.target_id(), "bob");
  EXPECT_EQ(clean.le_send_time(), 2'500);
  EXPECT_FALSE(by_uid(engine, "s1").null);

  VlimMessageBox first = host_message("VL:TxtMsg", R"({"content":"apple pie"})", "s1", 1'000);
  const CCall deleted = code_of([&](CCallRecorder* c) {
    vlim_engine_delete_remote_messages(engine, 1, "bob", nullptr, &first, 1, 1, c, on_code);
  });
  EXPECT_EQ(deleted.code, 0);
  EXPECT_EQ(deleted.values, "pool");
  const auto deletes = queries("delMsg");
  ASSERT_EQ(deletes.size(), 1u);
  pb::PbDeleteMessageRequest body;
  ASSERT_TRUE(
      body.ParseFromArray(deletes[0].body.data(), static_cast<int>(deletes[0].body.size())));
  ASSERT_EQ(body.delete_msg_list_size(), 1);
  EXPECT_EQ(body.delete_msg_list(0).msg_uid(), "s1");
  EXPECT_EQ(body.delete_msg_list(0).send_time(), 1'000);
  EXPECT_TRUE(by_uid(engine, "s1").null);
  EXPECT_FALSE(by_uid(engine, "s3").null);
}

// A message row as the user's store holds it, read beside the engine by a
// connection of the test's own.
struct MessageRow {
  std::int64_t id = 0;
  std::int32_t conv_type = 0;
  std::string target;
  std::string sender;
  bool received = false;
  std::string uid;
  std::string content;
  bool operator==(const MessageRow&) const = default;
};
std::ostream& operator<<(std::ostream& out, const MessageRow& r) {
  return out << r.id << " " << r.conv_type << "/" << r.target << " " << r.sender
             << (r.received ? " in " : " out ") << "uid '" << r.uid << "' " << r.content;
}
using MessageRows = std::vector<MessageRow>;

void on_int64(void* c, std::int32_t code, std::int64_t value) {
  recorder_of(c).add(c, code, std::to_string(value));
}

class CStoreOwnRows : public CStoreLocal {
 protected:
  void TearDown() override {
    store_.reset();
    CStoreLocal::TearDown();
  }

  // The plain store of the fixture's user (the test engine is built
  // without encryption), opened once the engine made it.
  common::sql::Connection& store() {
    if (!store_) {
      const auto file =
          dir.path() / "c-store" / "Velaro" / kFixtureAppKey / kFixtureUser / "storage";
      common::sql::OpenOptions options;
      options.create = false;
      auto opened = common::sql::Connection::open(file.string(), options);
      EXPECT_TRUE(opened) << file;
      if (opened) store_.emplace(std::move(*opened));
    }
    return *store_;
  }
  MessageRows rows(const std::string& where = "1") {
    auto read = store()
                    .query_all<std::int64_t, std::int32_t, std::string, std::string, bool,
                               std::string, std::string>(
                        "SELECT id, category_id, target_id, sender_id, message_direction, "
                        "extra_column5, content "
                        "FROM vlt_message WHERE " +
                        where + " ORDER BY id");
    EXPECT_TRUE(read) << read.error().message;
    MessageRows out;
    if (!read) return out;
    for (auto& [id, type, target, sender, received, uid, content] : *read) {
      out.push_back({id, type, target, sender, received, uid, content});
    }
    return out;
  }
  // The received texts of `target` whose read flag is clear: what its
  // unread count stands for.
  std::int64_t recount(const std::string& target) {
    return store()
        .query_one<std::int64_t>(
            "SELECT count(*) FROM vlt_message WHERE target_id = ? AND message_direction = 1 AND "
            "(read_status & 1) = 0 AND clazz_name = 'VL:TxtMsg'",
            target)
        .value_or(-1);
  }
  std::int64_t unread_count(VlimEngine* engine, const std::string& target) {
    const CCall got = code_of([&](CCallRecorder* c) {
      vlim_engine_get_unread_count(engine, 1, target.c_str(), nullptr, c, on_int64);
    });
    EXPECT_EQ(got.code, 0);
    return std::stoll(got.values);
  }
  std::string first_unread_uid(VlimEngine* engine, const std::string& target) {
    const auto got = rows_of([&](Rows* c) {
      vlim_engine_get_first_unread_message(engine, 1, target.c_str(), nullptr, c, on_row);
    });
    EXPECT_EQ(got.code, 0);
    return got.rows.empty() ? "<none>" : got.rows[0].uid;
  }

  ListGot insert_one(VlimEngine* engine, VlimMessageBox message) {
    return rows_of([&](Rows* c) { vlim_engine_insert_local_message(engine, &message, c, on_row); });
  }
  std::int32_t insert_list(VlimEngine* engine, std::vector<VlimMessageBox> messages) {
    return code_of([&](CCallRecorder* c) {
             vlim_engine_insert_local_messages(
                 engine, messages.data(), static_cast<std::int32_t>(messages.size()), c, on_code);
           })
        .code;
  }

 private:
  std::optional<common::sql::Connection> store_;
};

// A message as a host fills it for an insert: of the conversation of type
// `type` with `target`, from `sender`, received (direction 2) or the user's
// own (1).
VlimMessageBox message_in(std::int32_t type, const char* target, const char* sender,
                          std::int32_t direction, const char* uid, const char* content) {
  VlimMessageBox m = host_message("VL:TxtMsg", content, uid, 1'000, sender);
  m.conv_type = type;
  m.target_id = const_cast<char*>(target);
  m.direction = direction;
  return m;
}

// A local insert is told the row it wrote, in the conversation it names. A
// uid that a stored message of the same conversation, direction and sender
// holds is that message again: told its row as stored, nothing written. A
// uid that another message holds stays that message's: the host's message
// is stored in a row of its own without it, which the same message inserted
// again then is. The single and the list insert alike.
TEST_F(CStoreOwnRows, ALocalInsertIsToldTheRowItWrote) {
  VlimEngine* engine = connected_engine();
  const auto first =
      insert_one(engine, message_in(1, "conv-a", "alice", 2, "DUP-1", R"({"content":"a"})"));
  ASSERT_EQ(first.code, 0);
  ASSERT_EQ(first.rows.size(), 1u);
  const MessageRow a{first.rows[0].id, 1, "conv-a", "alice", true, "DUP-1", R"({"content":"a"})"};
  ASSERT_EQ(rows(), MessageRows{a});

  struct Case {
    const char* name;
    VlimMessageBox message;
    bool is_a;  // the same message as A
  };
  const Case cases[] = {
      {"B: another conversation, sender and content",
       message_in(3, "group-b", "bob", 2, "DUP-1", R"({"content":"b"})"), false},
      {"another sender of A's conversation",
       message_in(1, "conv-a", "carol", 2, "DUP-1", R"({"content":"c"})"), false},
      {"A's sender, the other direction",
       message_in(1, "conv-a", "alice", 1, "DUP-1", R"({"content":"d"})"), false},
      {"A again, with another content",
       message_in(1, "conv-a", "alice", 2, "DUP-1", R"({"content":"a again"})"), true},
  };
  for (const auto& c : cases) {
    for (const bool list : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (list ? ", list" : ", single"));
      const MessageRows before = rows();
      std::int64_t told_id = 0;
      if (list) {
        EXPECT_EQ(insert_list(engine, {c.message}), 0);
      } else {
        const auto told = insert_one(engine, c.message);
        EXPECT_EQ(told.code, 0);
        ASSERT_EQ(told.rows.size(), 1u);
        const Row& r = told.rows[0];
        told_id = r.id;
        // What the host is told is the row of that id, as stored.
        const MessageRows row = rows("id = " + std::to_string(r.id));
        ASSERT_EQ(row.size(), 1u);
        EXPECT_EQ(std::tuple(r.conv_type, r.target, r.uid, r.content),
                  std::tuple(row[0].conv_type, row[0].target, row[0].uid, row[0].content));
      }
      const MessageRows after = rows();
      // The list comes second: its message is the one the single insert
      // stored, again.
      if (c.is_a || list) {
        EXPECT_EQ(after, before);
        if (!list) EXPECT_EQ(told_id, a.id);
        continue;
      }
      ASSERT_EQ(after.size(), before.size() + 1);
      const MessageRow& own = after.back();
      const MessageRow expected{own.id,
                                c.message.conv_type,
                                c.message.target_id,
                                c.message.sender_id,
                                c.message.direction == 2,
                                "",
                                c.message.content};
      EXPECT_EQ(own, expected);
      if (!list) EXPECT_EQ(told_id, own.id);
    }
  }
  // A's row is as it was, and the only one with its uid.
  EXPECT_EQ(rows("extra_column5 = 'DUP-1'"), MessageRows{a});
}

// A host re-importing its history: the same message inserted again is
// stored once and told its row, also when its uid is another message's and
// was left off (the row remembers the uid the host gave), one call after
// another and within one list. Only a message without a uid is stored each
// time. The store is read after each round.
TEST_F(CStoreOwnRows, AMessageInsertedAgainIsStoredOnce) {
  VlimEngine* engine = connected_engine();
  ASSERT_EQ(insert_one(engine, message_in(1, "holder", "alice", 2, "U", R"({"content":"a"})")).code,
            0);
  const MessageRows holder = rows("target_id = 'holder'");
  ASSERT_EQ(holder.size(), 1u);
  struct Case {
    const char* name;
    const char* target;
    const char* uid;
    bool list;
    std::size_t rows_per_round;  // a message without a uid: each time
    const char* stored_uid;
  };
  const Case cases[] = {
      {"a borrowed uid, single", "again-c", "U", false, 0, ""},
      {"a borrowed uid, a list holding it twice", "again-d", "U", true, 0, ""},
      {"its own uid, single", "again-e", "E-1", false, 0, "E-1"},
      {"its own uid, a list holding it twice", "again-f", "F-1", true, 0, "F-1"},
      {"no uid, single", "again-g", "", false, 1, ""},
      {"no uid, a list holding it twice", "again-h", "", true, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VlimReceivedStatus unread{};
    VlimMessageBox m = message_in(1, c.target, "bob", 2, c.uid, R"({"content":"c"})");
    m.received_status = &unread;
    std::optional<std::int64_t> told_id;
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      if (c.list) {
        EXPECT_EQ(insert_list(engine, {m, m}), 0);
      } else {
        const auto told = insert_one(engine, m);
        ASSERT_EQ(told.code, 0);
        ASSERT_EQ(told.rows.size(), 1u);
        const MessageRows row = rows("id = " + std::to_string(told.rows[0].id));
        ASSERT_EQ(row.size(), 1u);
        EXPECT_EQ(row[0].target, c.target);
        EXPECT_EQ(told.rows[0].uid, row[0].uid);
        if (c.rows_per_round == 0 && told_id) EXPECT_EQ(told.rows[0].id, *told_id);
        told_id = told.rows[0].id;
      }
      const std::size_t expected = c.rows_per_round == 0 ? 1 : (round + 1) * c.rows_per_round;
      const MessageRows stored = rows("target_id = '" + std::string(c.target) + "'");
      EXPECT_EQ(stored.size(), expected);
      for (const auto& r : stored) EXPECT_EQ(r.uid, c.stored_uid);
      EXPECT_EQ(recount(c.target), static_cast<std::int64_t>(expected));
      EXPECT_EQ(unread_count(engine, c.target), static_cast<std::int64_t>(expected));
    }
  }
  // The uid stays its holder's, whose row is as it was.
  EXPECT_EQ(rows("extra_column5 = 'U'"), holder);
}

// A list is stored message by message in one call: the same message twice
// is one row, and of two messages with one uid only the first keeps it.
TEST_F(CStoreOwnRows, AListIsStoredMessageByMessage) {
  VlimEngine* engine = connected_engine();
  EXPECT_EQ(insert_list(engine,
                        {
                            message_in(1, "conv-x", "alice", 2, "N1", R"({"content":"one"})"),
                            message_in(1, "conv-x", "alice", 2, "N1", R"({"content":"one"})"),
                            message_in(1, "conv-x", "alice", 2, "N2", R"({"content":"two"})"),
                            message_in(1, "conv-y", "bob", 2, "N2", R"({"content":"three"})"),
                        }),
            0);
  const MessageRows stored = rows();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0],
            (MessageRow{stored[0].id, 1, "conv-x", "alice", true, "N1", R"({"content":"one"})"}));
  EXPECT_EQ(stored[1],
            (MessageRow{stored[1].id, 1, "conv-x", "alice", true, "N2", R"({"content":"two"})"}));
  EXPECT_EQ(stored[2],
            (MessageRow{stored[2].id, 1, "conv-y", "bob", true, "", R"({"content":"three"})"}));
}

// An inserted message counts as unread (in its conversation's count, and
// as its first unread message) only when it is received, of a kind that
// counts and not read; the count is a recount of the rows.
TEST_F(CStoreOwnRows, AnInsertedMessageCountsOnlyWhenUnread) {
  VlimEngine* engine = connected_engine();
  struct Message {
    const char* object;
    const char* content;
    std::int32_t direction;
    bool read;
    const char* uid;
    std::int64_t sent_time;
  };
  constexpr const char* kText = "VL:TxtMsg";
  constexpr const char* kTextContent = R"({"content":"t"})";
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::int64_t unread;
    const char* first_unread;
  };
  const std::vector<Case> cases = {
      {"a received text, read", {{kText, kTextContent, 2, true, "read-1", 1'000}}, 0, nullptr},
      {"a received text, unread",
       {{kText, kTextContent, 2, false, "unread-1", 1'000}},
       1,
       "unread-1"},
      {"one read and one unread",
       {{kText, kTextContent, 2, true, "read-2", 1'000},
        {kText, kTextContent, 2, false, "unread-2", 2'000}},
       1,
       "unread-2"},
      {"the user's own text, unread",
       {{kText, kTextContent, 1, false, "own-1", 1'000}},
       0,
       nullptr},
      {"a notice, unread",
       {{"VL:InfoNtf", R"({"message":"n"})", 2, false, "notice-1", 1'000}},
       0,
       nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const bool list : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (list ? ", list" : ", single"));
      const std::string target = "unread-" + std::to_string(n++);
      // Uids of the conversation's own: one another message holds would be
      // left off.
      const auto uid_of = [&](const char* name) { return target + "/" + name; };
      std::vector<VlimReceivedStatus> flags(c.messages.size());
      std::vector<std::string> uids;
      for (const auto& m : c.messages) uids.push_back(uid_of(m.uid));
      std::vector<VlimMessageBox> boxes;
      for (std::size_t i = 0; i < c.messages.size(); ++i) {
        const Message& m = c.messages[i];
        flags[i].is_read = m.read ? 1 : 0;
        VlimMessageBox box = host_message(m.object, m.content, uids[i].c_str(), m.sent_time, "bob");
        box.target_id = const_cast<char*>(target.c_str());
        box.direction = m.direction;
        box.received_status = &flags[i];
        boxes.push_back(box);
      }
      if (list) {
        EXPECT_EQ(insert_list(engine, boxes), 0);
      } else {
        for (const auto& box : boxes) EXPECT_EQ(insert_one(engine, box).code, 0);
      }
      EXPECT_EQ(rows("target_id = '" + target + "'").size(), boxes.size());
      EXPECT_EQ(recount(target), c.unread);
      EXPECT_EQ(unread_count(engine, target), c.unread);
      EXPECT_EQ(first_unread_uid(engine, target),
                c.first_unread ? uid_of(c.first_unread) : "<none>");
    }
  }
}

// A received status set later moves the count by the same rule: the read
// flag alone decides for a message of a kind that counts, and a notice
// never counts.
TEST_F(CStoreOwnRows, AReceivedStatusSetLaterCountsByTheSameRule) {
  VlimEngine* engine = connected_engine();
  VlimMessageBox text = host_message("VL:TxtMsg", R"({"content":"t"})", "later-t", 1'000);
  text.target_id = const_cast<char*>("later-text");
  VlimMessageBox notice = host_message("VL:InfoNtf", R"({"message":"n"})", "later-n", 1'000);
  notice.target_id = const_cast<char*>("later-notice");
  const auto stored_text = insert_one(engine, text);
  const auto stored_notice = insert_one(engine, notice);
  ASSERT_EQ(stored_text.rows.size(), 1u);
  ASSERT_EQ(stored_notice.rows.size(), 1u);
  struct Step {
    const char* name;
    std::int64_t id;
    const char* target;
    VlimReceivedStatus flags;
    std::int64_t unread;
  };
  const Step steps[] = {
      {"a text listened to, not read", stored_text.rows[0].id, "later-text", {0, 1, 0, 0, 0}, 1},
      {"the text read", stored_text.rows[0].id, "later-text", {1, 1, 0, 0, 0}, 0},
      {"the text unread again", stored_text.rows[0].id, "later-text", {0, 0, 0, 0, 0}, 1},
      {"a notice read", stored_notice.rows[0].id, "later-notice", {1, 0, 0, 0, 0}, 0},
      {"the notice unread", stored_notice.rows[0].id, "later-notice", {0, 0, 0, 0, 0}, 0},
  };
  EXPECT_EQ(unread_count(engine, "later-text"), 1);
  EXPECT_EQ(unread_count(engine, "later-notice"), 0);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(code_of([&](CCallRecorder* c) {
                vlim_engine_set_message_received_status(engine, s.id, &s.flags, c, on_code);
              }).code,
              0);
    EXPECT_EQ(recount(s.target), s.unread);
    EXPECT_EQ(unread_count(engine, s.target), s.unread);
  }
}

}  // namespace
}  // namespace vlim::test::c_store
