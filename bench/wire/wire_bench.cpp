// Strict decoding of a realistic offline-pull page against the runtime's
// plain parse of the same bytes.

#include <benchmark/benchmark.h>

#include <cstring>
#include <span>
#include <string>

#include "bench/support/ratio.h"
#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/vmsp/protobuf/pb_codec.h"

namespace {

// Builds the page from the loop index alone, so every run decodes identical bytes. The remainders
// mix the values: of the 100 messages, 34 get conversation type 3 (i = 0, 3 … 99) and 25 get
// direction 1, over seven targets.
std::string pull_page() {
  vlim::pb::PbPullMessageResponse page;
  page.set_recv_time(1'700'000'000'000);
  page.set_is_finished(0);
  page.set_broadcast_time(1'699'999'000'000);
  for (int i = 0; i < 100; ++i) {
    vlim::pb::PbMessage& m = *page.add_message_list();
    m.set_sender_id("user_" + std::to_string(1000 + i));
    m.set_conversation_type(i % 3 == 0 ? 3 : 1);
    m.set_target_id("group_" + std::to_string(i % 7));
    m.set_object_name("VL:TxtMsg");
    // The dash and the accented letters take several bytes each in UTF-8, so the text is not plain
    // ASCII.
    m.set_content(
        R"({"content":"Meeting moved to 15:30, room 4 — bring the quarterly numbers please","extra":"","user":{"id":"user_)" +
        std::to_string(i) + R"(","name":"Zoë Müller"}})");
    m.set_send_time(1'700'000'000'000 + i * 1000);
    m.set_attr_status(i % 2 ? 1536 : 16);
    m.set_msg_uid("C3OA-" + std::to_string(100000 + i) + "-8RT5-QV21");
    m.set_direction(i % 4 == 0 ? 1 : 2);
    m.set_sender_platform("Android");
    m.set_msg_client_uid(987654321000 + i);
    m.set_push_content("Zoë: Meeting moved to 15:30");
    m.set_config_flag(0);
    vlim::pb::PbPushConfig& push = *m.mutable_push_ext();
    push.set_push_title("Team chat");
    push.set_push_id("notif-" + std::to_string(i));
    push.set_platform_config(
        R"({"android":{"channelId":"im","importance":"high"},"ios":{"thread-id":"t1"}})");
    push.set_template_id("tpl-default");
    m.set_channel_id("");
    m.set_ext_status(0);
  }
  // Serialization fails on a message that lacks a required field, so one added to the schema has
  // to be filled in above as well.
  return page.SerializeAsString();
}

// Built on first use and then shared, so both decoders read the same bytes. The benchmarks fetch
// it before their loops, which keeps the building out of the measured time.
const std::string& page_bytes() {
  static const std::string bytes = pull_page();
  return bytes;
}

void BM_StrictDecode(benchmark::State& state) {
  const std::string& bytes = page_bytes();
  const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           bytes.size());
  // Kept across iterations, as in `BM_PlainParse`, so that neither side is charged for
  // constructing a new page object each time.
  vlim::pb::PbPullMessageResponse page;
  for (auto _ : state) {
    auto ok = vlim::pb_decode_into(view, page);
    if (!ok) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_StrictDecode);

void BM_PlainParse(benchmark::State& state) {
  const std::string& bytes = page_bytes();
  vlim::pb::PbPullMessageResponse page;
  for (auto _ : state) {
    if (!page.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
      state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_PlainParse);

// A hostile offline-pull answer of 2 MB: a million empty messages, each
// lacking every required field. Refusing it must cost one pass over its bytes
// and a short error, not a million parsed messages and their listing.
const std::string& hostile_page() {
  static const std::string bytes = [] {
    std::string out;
    out.reserve(2'000'000);
    // Each message takes two bytes, a tag and a zero length, so 1,000,000 of them fill exactly the
    // 2,000,000 bytes reserved.
    for (int i = 0; i < 1'000'000; ++i) {
      out.push_back('\x0a');
      out.push_back('\x00');
    }
    return out;
  }();
  return bytes;
}

// 2 MB of empty messages that each carry their push settings twice: only
// the second occurrence counts, so the decoder must rewrite the body before
// it can judge it.
const std::string& hostile_page_rewritten() {
  static const std::string bytes = [] {
    // The explicit length is needed because the literal contains zero bytes: without it the string
    // would end before the first one, after 4 of the 8 bytes. With it, 250,000 elements make
    // exactly 2,000,000 bytes.
    const std::string element("\x0a\x06\x92\x01\x00\x92\x01\x00", 8);
    std::string out;
    out.reserve(2'000'000);
    while (out.size() < 2'000'000) out += element;
    return out;
  }();
  return bytes;
}

// Shared by both refusal benchmarks: here an error is the expected outcome and an accepted body is
// the failure. Throughput is given over the whole input size, however early the decoder stops.
void refuse(benchmark::State& state, const std::string& bytes) {
  const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           bytes.size());
  vlim::pb::PbPullMessageResponse page;
  std::size_t error_bytes = 0;
  for (auto _ : state) {
    auto refused = vlim::pb_decode_into(view, page);
    if (refused) state.SkipWithError("accepted");
    // Turning the error into text happens inside the timed loop, so an error that listed every bad
    // message would show up in the time as well as in the size.
    error_bytes = refused.error().to_string().size();
    benchmark::DoNotOptimize(refused);
  }
  // A plain counter rather than a rate: it reports the text length of the last iteration's error.
  state.counters["error_bytes"] = static_cast<double>(error_bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes.size()));
}

void BM_RefusedBody(benchmark::State& state) {
  refuse(state, hostile_page());
}
BENCHMARK(BM_RefusedBody)->Unit(benchmark::kMillisecond);

// Reported on its own; `main` sets up no ratio for it.
void BM_RefusedBodyRewritten(benchmark::State& state) {
  refuse(state, hostile_page_rewritten());
}
BENCHMARK(BM_RefusedBodyRewritten)->Unit(benchmark::kMillisecond);

// The raw floor of any pass over those bytes: copying them once.
void BM_CopyBody(benchmark::State& state) {
  const std::string& bytes = hostile_page();
  // Allocated and filled before the loop, so the timed part is the copy alone and not the first
  // touch of fresh memory.
  std::string copy(bytes.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(copy.data());
    // Makes the compiler treat the copied bytes as read, so it cannot drop the repeated, identical
    // copies.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_CopyBody)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // In each entry the measured benchmark comes first and its baseline second. Both sides of an
  // entry process the same bytes, the pull page in the first and the 2,000,000-byte body in the
  // second, so their times can be divided directly.
  return vlim::bench::run_with_ratios(
      argc, argv,
      {{"strict decode vs plain parse", "BM_StrictDecode", "BM_PlainParse"},
       {"refused 2 MB body vs copying it", "BM_RefusedBody", "BM_CopyBody"}});
}
