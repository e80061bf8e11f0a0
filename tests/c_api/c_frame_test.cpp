// The frame of the exported functions through its internal entry points:
// texts both ways, argument errors delivered on CB_POOL in every callback
// shape, result deliveries with their conversions and releases, the barrier
// against exceptions, and blocking calls refused on the engine's threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/dev_log.h"
#include "engine/src/ffi/ffi_c_context.h"
#include "engine/src/ffi/ffi_c_frame.h"
#include "engine/src/ffi/ffi_c_helper.h"
#include "engine/src/platform/one_shot.h"
#include "tests/c_api/c_host_recorder.h"
#include "tests/engine_sync/engine_sync_support.h"
#include "tests/support/child_process.h"
#include "tests/support/dev_log_recorder.h"
#include "vlim.h"

namespace vlim::ffi {
namespace {

using test::CCallRecorder;
using test::recorder_of;

// Keeps a null text apart from an empty one in the recorded values: a failed text result reads
// "34401:null", an empty text that succeeded reads "0:". It also keeps null away from std::string,
// which may not be built from it.
std::string text_or_null(const char* text) {
  return text == nullptr ? "null" : text;
}
// Addresses differ from run to run, so only whether the pointer was set goes into the record and
// the expected texts can be fixed.
std::string ptr(const void* p) {
  return p == nullptr ? "null" : "set";
}

// One recording function per callback shape.
void on_code(void* c, std::int32_t code) {
  recorder_of(c).add(c, code, "");
}
void on_bool(void* c, std::int32_t code, std::uint8_t v) {
  // The promotion to int makes std::to_string write the byte as a number, so true is recorded as
  // "1" and not as a character.
  recorder_of(c).add(c, code, std::to_string(v));
}
void on_int32(void* c, std::int32_t code, std::int32_t v) {
  recorder_of(c).add(c, code, std::to_string(v));
}
void on_message(void* c, std::int32_t code, const VlimMessageBox* m) {
  recorder_of(c).add(c, code, ptr(m));
}
void on_messages(void* c, std::int32_t code, const VlimMessageBox* m, std::int32_t n) {
  recorder_of(c).add(c, code, ptr(m) + "," + std::to_string(n));
}
void on_conversations(void* c, std::int32_t code, const VlimConversation* v, std::int32_t n) {
  recorder_of(c).add(c, code, ptr(v) + "," + std::to_string(n));
}
void on_text(void* c, std::int32_t code, const char* t) {
  recorder_of(c).add(c, code, text_or_null(t));
}
void on_connect(void* c, std::int32_t code, const char* user) {
  recorder_of(c).add(c, code, text_or_null(user));
}
void on_key_value(void* c, std::int32_t code, const char* k, const char* v) {
  recorder_of(c).add(c, code, text_or_null(k) + "=" + text_or_null(v));
}
void on_readers(void* c, std::int32_t code, std::int32_t total,
                const VlimReadReceiptV2ReaderInfo* r, std::int32_t n) {
  // Values are joined in parameter order, so an argument error, with total 0, no readers and count
  // 0, reads "0,null,0".
  recorder_of(c).add(c, code, std::to_string(total) + "," + ptr(r) + "," + std::to_string(n));
}
void on_quiet_hours(void* c, std::int32_t code, const char* start, std::int32_t span,
                    std::int32_t level) {
  recorder_of(c).add(
      c, code, text_or_null(start) + "," + std::to_string(span) + "," + std::to_string(level));
}
void on_kvs(void* c, std::int32_t code, const VlimChatroomKvInfo* entries, std::int32_t n) {
  // The texts are copied during the call because the array is released once the host returns. Two
  // entries a=1 and b=2 read "set,2,a:1,b:2"; with n = 0 the loop reads nothing, so a null array
  // is fine.
  std::string seen = ptr(entries) + "," + std::to_string(n);
  for (std::int32_t i = 0; i < n; ++i)
    seen += std::string(",") + entries[i].key + ":" + entries[i].value;
  recorder_of(c).add(c, code, seen);
}
void on_kv(void* c, std::int32_t code, const VlimChatroomKvInfo* entry) {
  recorder_of(c).add(c, code, entry == nullptr ? "null" : std::string(entry->key));
}

TEST(CStrings, HostTextsAreReadUpToTheirNulWithInvalidBytesReplaced) {
  EXPECT_EQ(to_cow(nullptr), std::nullopt);
  EXPECT_EQ(to_cow(""), std::string());
  EXPECT_EQ(to_cow("user-1"), "user-1");
  EXPECT_EQ(to_cow("\xe4\xbd\xa0\xe5\xa5\xbd"), "\xe4\xbd\xa0\xe5\xa5\xbd");
  // The literal is split because a hex escape takes every hex digit that follows: "\xffb" would be
  // one escape too large for a char. The byte 0xff occurs nowhere in valid UTF-8 and becomes
  // U+FFFD, the bytes ef bf bd.
  EXPECT_EQ(to_cow("a\xff"
                   "b"),
            "a\xef\xbf\xbd"
            "b");
  // 0xc3 opens a two-byte sequence that the end of the text cuts off; the lone lead byte becomes
  // one replacement character.
  EXPECT_EQ(to_cow("tar\xc3"), "tar\xef\xbf\xbd");
  EXPECT_EQ(to_string_or_empty(nullptr), "");
}

TEST(CStrings, HostTextArraysKeepTheirCountAndReadNullElementsAsEmpty) {
  // The null stands in the middle so that the test sees it keep its place: dropping it would shift
  // "c" to index 1 and break the match with the host's count.
  const char* three[] = {"a", nullptr, "c\xfe"};
  EXPECT_EQ(to_string_vec(three, 3), (std::vector<std::string>{"a", "", "c\xef\xbf\xbd"}));
  EXPECT_EQ(to_string_vec(three, 1), (std::vector<std::string>{"a"}));
  // A null array and a count of zero or less all give no value at all, which callers can tell from
  // an array that was read.
  EXPECT_EQ(to_string_vec(nullptr, 3), std::nullopt);
  EXPECT_EQ(to_string_vec(three, 0), std::nullopt);
  EXPECT_EQ(to_string_vec(three, -1), std::nullopt);
}

TEST(CStrings, TextsForTheHostAreNewCopiesAndAnInteriorNulGivesEmpty) {
  auto& log = test::DevLogRecorder::install();
  char* copy = to_cstring("user-1");
  EXPECT_STREQ(copy, "user-1");
  // The caller owns every text from to_cstring and must release it with vlim_free_char. That
  // includes the empty one below, which is a real string and not null.
  vlim_free_char(copy);
  char* empty = to_cstring("");
  EXPECT_STREQ(empty, "");
  vlim_free_char(empty);
  EXPECT_TRUE(log.take().empty());

  // The explicit length of 3 is needed: built from the literal alone, the view would end at the
  // NUL and hold just "a". The result is "" and not the part before the NUL.
  char* cut = to_cstring(std::string_view("a\0b", 3));
  EXPECT_STREQ(cut, "");
  vlim_free_char(cut);
  const auto records = log.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, 1);
  // rfind with position 0 tests for a prefix. The position named in the record counts from zero,
  // so the NUL in "a\0b" is at 1.
  EXPECT_EQ(records[0].text.rfind("str_to_c error: ", 0), 0u) << records[0].text;
  EXPECT_NE(records[0].text.find("position 1"), std::string::npos) << records[0].text;
}

// An argument error in each callback shape: the code, then an empty value
// for every further parameter, once, on a CB_POOL thread.
TEST(CArgumentErrors, EveryShapeGetsTheCodeAndEmptyValuesOnThePool) {
  test::DevLogRecorder::install();
  CCallRecorder calls;
  void* context = &calls;
  deliver_error(context, &on_code, 34401);
  deliver_error(context, &on_bool, 34401);
  deliver_error(context, &on_int32, 34401);
  deliver_error(context, &on_message, 34243);
  deliver_error(context, &on_messages, 34401);
  deliver_error(context, &on_conversations, 34401);
  deliver_error(context, &on_text, 34401);
  deliver_error(context, &on_connect, 34407);
  deliver_error(context, &on_key_value, 36003);
  deliver_error(context, &on_readers, 34401);
  deliver_error(context, &on_quiet_hours, 34401);
  ASSERT_TRUE(calls.wait_for(11));
  // A multiset leaves the order of arrival open yet still counts equal entries: bool and int32
  // both give "34401:0", and messages and conversations both give "34401:null,0".
  std::multiset<std::string> seen;
  for (const auto& call : calls.calls()) {
    EXPECT_EQ(call.context, context);
    EXPECT_EQ(call.role, ThreadRole::CallbackPool);
    EXPECT_NE(call.thread, std::this_thread::get_id());
    seen.insert(std::to_string(call.code) + ":" + call.values);
  }
  EXPECT_EQ(seen,
            (std::multiset<std::string>{"34401:", "34401:0", "34401:0", "34243:null",
                                        "34401:null,0", "34401:null,0", "34401:null", "34407:null",
                                        "36003:null=null", "34401:0,null,0", "34401:null,0,0"}));
  // Gives a second delivery of the same error time to show up before the count is checked again.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls.calls().size(), 11u);
}

// The records the developer log held when a callback ran.
test::DevLogRecorder* g_log = nullptr;
std::vector<test::DevLogRecord> g_records_at_call;
void on_connect_taking_records(void* c, std::int32_t code, const char* user) {
  // The log must be taken before on_connect adds the call: that addition is what lets the waiting
  // test go on and read g_records_at_call.
  g_records_at_call = g_log->take();
  on_connect(c, code, user);
}

TEST(CArgumentErrors, TheRecordComesBeforeTheCallbackAndAlsoWithoutOne) {
  auto& log = test::DevLogRecorder::install();
  // Must be set before the delivery, since the callback uses the pointer on another thread.
  g_log = &log;
  CCallRecorder calls;
  deliver_error(&calls, &on_connect_taking_records, 34401);
  ASSERT_TRUE(calls.wait_for(1));
  ASSERT_EQ(g_records_at_call.size(), 1u);
  EXPECT_EQ(g_records_at_call[0].level, 1);
  EXPECT_EQ(g_records_at_call[0].text.rfind("Error: InvalidArgumentEngineSync, ", 0), 0u)
      << g_records_at_call[0].text;
  EXPECT_GT(g_records_at_call[0].text.size(), std::strlen("Error: InvalidArgumentEngineSync, "));

  // A null callback calls nothing; the record is still written.
  deliver_error(nullptr, static_cast<VlimConnectCallback>(nullptr), 34401);
  // With no callback there is nothing to wait for, so the log is polled. Each take empties the
  // recorder, hence the records are gathered across the polls.
  std::vector<test::DevLogRecord> records;
  ASSERT_TRUE(testing::wait_until([&] {
    auto more = log.take();
    records.insert(records.end(), more.begin(), more.end());
    return !records.empty();
  }));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text.rfind("Error: InvalidArgumentEngineSync, ", 0), 0u);

  // Written on the calling thread already: the delivery writes none.
  deliver_error(&calls, &on_connect, 34401, ErrorRecord::None);
  // The recorder counts from its creation: the first delivery and this one make two, as the null
  // callback added nothing.
  ASSERT_TRUE(calls.wait_for(2));
  EXPECT_TRUE(log.take().empty());
}

// Before the developer log is set up (a child process that never sets it
// up) nothing is recorded and no stack captured; the callback still runs.
TEST(CArgumentErrors, BeforeTheDeveloperLogIsSetUpOnlyTheCallbackRuns) {
  // The test runs itself again: without the variable it is the parent, which starts the child and
  // checks its exit code; with it, it is the child and goes on to the checks below.
  if (std::getenv("VLIM_C_FRAME_CHILD") == nullptr) {
    const auto child =
        test::run_self("CArgumentErrors.BeforeTheDeveloperLogIsSetUpOnlyTheCallbackRuns",
                       {"VLIM_C_FRAME_CHILD=1"});
    EXPECT_EQ(child.exit_code, 0) << child.out;
    return;
  }
  ASSERT_FALSE(common::dev_log::enabled());
  CCallRecorder calls;
  deliver_error(&calls, &on_connect, 34407);
  ASSERT_TRUE(calls.wait_for(1));
  EXPECT_EQ(calls.calls()[0].code, 34407);
}

// Engine results: the code through to_c_error, the values converted, the
// host called once, and what was converted released after the call.
TEST(CResults, CodesNumbersAndTexts) {
  test::DevLogRecorder::install();
  CCallRecorder calls;
  // The callbacks made from this context are called directly on the test's thread, so the calls
  // can be read without waiting and in a fixed order. The one made from a null function leaves no
  // entry: eleven results give ten records.
  const ContextPtr context(&calls);
  context.code_callback (&on_code)(EngineError::Success);
  context.code_callback (&on_code)(EngineError::InternalError);
  context.code_callback(nullptr)(EngineError::ConnectionClosed);
  context.value_callback<bool> (&on_bool)(true);
  context.value_callback<bool> (&on_bool)(std::unexpected(EngineError::DatabaseNotOpened));
  // The int8 must be widened with its sign: the host has to see -1, not 255.
  context.value_callback<std::int8_t> (&on_int32)(std::int8_t{-1});
  context.connect_callback (&on_connect)(std::string("user-1"));
  context.connect_callback (&on_connect)(std::unexpected(EngineError::ConnectTokenIncorrect));
  // The interior NUL turns the text into "" while the code stays 0, so the entry is "0:" and not
  // "0:null".
  context.download_callback (&on_text)(std::string("a\0b", 3));
  context.key_value_callback (&on_key_value)(std::pair<std::string, std::string>("k", "v"));
  context.key_value_callback (&on_key_value)(std::unexpected(EngineError::ConnectionClosed));
  std::vector<std::string> seen;
  for (const auto& call : calls.calls()) {
    EXPECT_EQ(call.context, &calls);
    seen.push_back(std::to_string(call.code) + ":" + call.values);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"0:", "99999:", "0:1", "34301:0", "0:-1", "0:user-1",
                                            "31004:null", "0:", "0:k=v", "30001:null=null"}));
}

struct Entry {
  std::string key;
  std::string value;
};

// Released records are counted so that every release can be checked.
std::atomic<int> g_released{0};
void fill_kv(Entry&& entry, VlimChatroomKvInfo& out) {
  // The key is stored before the throw, so the record is left half filled. Releasing it works only
  // if value was null before the fill, since release_kv frees both members.
  out.key = to_cstring(entry.key);
  if (entry.key == "throw") throw std::runtime_error("conversion failed");
  out.value = to_cstring(entry.value);
}
void release_kv(VlimChatroomKvInfo& record) {
  // free accepts null, so a half-filled record can be released too. The counter goes up once per
  // record, not once per text.
  std::free(record.key);
  std::free(record.value);
  ++g_released;
}

TEST(CResults, ArraysHoldExactlyTheirElementsAndAreReleasedAfterTheCall) {
  test::DevLogRecorder::install();
  CCallRecorder calls;
  const ContextPtr context(&calls);
  // The counter is global, so it is reset here; the counts expected below add up over the whole
  // test.
  g_released = 0;
  auto deliver = [&] {
    return context.array_callback<VlimChatroomKvInfo, Entry>(&on_kvs, &fill_kv, &release_kv);
  };
  deliver()(std::vector<Entry>{{"a", "1"}, {"b", "2"}});
  EXPECT_EQ(g_released, 2);
  // An empty list is a success with a null array and count 0. An error passes the same empty
  // values, so only the code tells the two apart.
  deliver()(std::vector<Entry>{});
  deliver()(std::unexpected(EngineError::DatabaseNotOpened));
  // A conversion that throws: the partly filled records are released, and
  // the host still hears once, with 99999 and empty values.
  deliver()(std::vector<Entry>{{"a", "1"}, {"throw", "x"}, {"c", "3"}});
  // Two from the first delivery, plus "a" and the half-filled "throw". "c" was never reached, so
  // it is not released.
  EXPECT_EQ(g_released, 4);
  // Without a callback nothing is converted.
  context.array_callback<VlimChatroomKvInfo, Entry>(nullptr, &fill_kv,
                                                    &release_kv)(std::vector<Entry>{{"a", "1"}});
  EXPECT_EQ(g_released, 4);

  auto one = [&] {
    return context.record_callback<VlimChatroomKvInfo, Entry>(&on_kv, &fill_kv, &release_kv);
  };
  one()(std::optional<Entry>(Entry{"solo", "1"}));
  one()(std::optional<Entry>());
  one()(std::unexpected(EngineError::ChatroomNotExist));
  // Only "solo" was converted and released; the empty optional and the error passed null and had
  // nothing to release.
  EXPECT_EQ(g_released, 5);

  std::vector<std::string> seen;
  for (const auto& call : calls.calls())
    seen.push_back(std::to_string(call.code) + ":" + call.values);
  EXPECT_EQ(seen, (std::vector<std::string>{"0:set,2,a:1,b:2", "0:null,0", "34301:null,0",
                                            "99999:null,0", "0:solo", "0:null", "23410:null"}));
}

// The answer bytes of a signalling request are handed over: the host
// releases them with vlim_free_bytes, or with free.
struct Handed {
  std::uint8_t* bytes = nullptr;
  // Starts at -1 so that a length of 0 set by the callback differs from a callback that never ran.
  std::int32_t length = -1;
  std::int32_t code = -1;
};
void keep_bytes(void* c, std::int32_t code, std::uint8_t* bytes, std::int32_t length) {
  *static_cast<Handed*>(c) = {bytes, length, code};
}

TEST(CResults, SignallingAnswerBytesBelongToTheHost) {
  // One round for each way of releasing. Plain free is valid only for memory from the malloc
  // family, so the bytes must keep coming from there.
  for (const bool with_free : {false, true}) {
    Handed handed;
    const ContextPtr context(&handed);
    context.bytes_callback (&keep_bytes)(std::vector<std::uint8_t>(10, 0x5a));
    ASSERT_EQ(handed.length, 10);
    ASSERT_NE(handed.bytes, nullptr);
    EXPECT_EQ(handed.bytes[9], 0x5a);
    if (with_free) {
      std::free(handed.bytes);
    } else {
      vlim_free_bytes(handed.bytes);
    }
  }
  Handed empty;
  ContextPtr(&empty).bytes_callback (&keep_bytes)(std::vector<std::uint8_t>{});
  EXPECT_EQ(empty.bytes, nullptr);
  EXPECT_EQ(empty.length, 0);
  Handed failed;
  ContextPtr(&failed).bytes_callback (&keep_bytes)(std::unexpected(EngineError::ConnectionClosed));
  EXPECT_EQ(failed.code, 30001);
  EXPECT_EQ(failed.bytes, nullptr);
  vlim_free_bytes(nullptr);
  // Without a callback nothing is handed over (ASan reports a leak else).
  ContextPtr(nullptr).bytes_callback(nullptr)(std::vector<std::uint8_t>(10, 1));
}

// Nothing thrown inside an export reaches the host: a synchronous function
// returns 99999, a queued one delivers it once through CB_POOL.
TEST(CBarrier, AnEscapedExceptionBecomes99999) {
  auto& log = test::DevLogRecorder::install();
  // The return type is written out because a lambda that only throws would otherwise be deduced to
  // return void.
  EXPECT_EQ(sync_call("vlim_test_sync", []() -> std::int32_t { throw std::runtime_error("boom"); }),
            99999);
  EXPECT_EQ(sync_call("vlim_test_sync", [] { return 0; }), 0);
  auto records = log.take();
  // One record for the two calls above: the one that returned normally wrote none.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].text.find("vlim_test_sync"), std::string::npos);

  CCallRecorder calls;
  queued_call("vlim_test_queued", &calls, &on_messages, [] { throw std::logic_error("boom"); });
  ASSERT_TRUE(calls.wait_for(1));
  EXPECT_EQ(calls.calls()[0].code, 99999);
  EXPECT_EQ(calls.calls()[0].values, "null,0");
  EXPECT_EQ(calls.calls()[0].role, ThreadRole::CallbackPool);
  // Read once the callback has run, so this holds only if the record is written before the
  // delivery.
  records = log.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].text.find("vlim_test_queued"), std::string::npos);
}

// A blocking function called from a callback that runs on the engine's job
// thread is refused at once, with its record, instead of waiting for itself.
TEST(CBlockingCalls, RefusedOnTheJobThreadAndRunElsewhere) {
  auto& log = test::DevLogRecorder::install();
  test::TempDir dir;
  auto engine = test::make_handle(dir, "c-frame-blocking");
  // Carries the outcome from the job thread back to the test's thread, which blocks on rx until
  // the posted job has sent it.
  auto [tx, rx] = make_one_shot<std::pair<std::int32_t, bool>>();
  engine.post([tx = std::move(tx)]() mutable -> boost::asio::awaitable<void> {
    // Tells a refusal from a body that ran: the code alone would not show whether the function was
    // entered.
    bool ran = false;
    const auto code = blocking_call("vlim_test_blocking", [&] {
      ran = true;
      return 0;
    });
    (void)tx.send({code, ran});
    co_return;
  });
  const auto got = rx.receive_blocking();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, 99999);
  EXPECT_FALSE(got->second);
  std::size_t refusals = 0;
  // Only records with this prefix are counted, so other records written while the engine runs do
  // not disturb the check.
  for (const auto& record : log.take()) {
    if (record.text.rfind("Error: NotSupportedYet, ", 0) == 0) ++refusals;
  }
  EXPECT_EQ(refusals, 1u);

  CCallRecorder calls;
  // The job holds calls by reference, so the wait below must succeed before the recorder leaves
  // scope. The refusal itself arrives on the callback pool, not on the job thread that made the
  // call.
  engine.post([&calls]() -> boost::asio::awaitable<void> {
    blocking_queued_call("vlim_test_blocking_queued", &calls, &on_message,
                         [] { ADD_FAILURE() << "ran on the job thread"; });
    co_return;
  });
  ASSERT_TRUE(calls.wait_for(1));
  EXPECT_EQ(calls.calls()[0].code, 99999);
  EXPECT_EQ(calls.calls()[0].role, ThreadRole::CallbackPool);

  // The test's own thread is not one of the engine's, so here the body runs and its 0 comes back.
  bool ran = false;
  EXPECT_EQ(blocking_call("vlim_test_blocking",
                          [&] {
                            ran = true;
                            return 0;
                          }),
            0);
  EXPECT_TRUE(ran);
  ASSERT_TRUE(engine.shutdown().has_value());
}

}  // namespace
}  // namespace vlim::ffi
