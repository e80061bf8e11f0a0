// Strict reading of a typical text-message content (member list, duplicate
// check, the text and the flattened base part) against nlohmann's own DOM
// parse of the same bytes.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string_view>

#include "bench/support/ratio.h"
#include "common/json/json_fields.h"
#include "common/json/json_reader.h"
#include "engine/src/vmsp/message/message_content_info.h"

namespace {

namespace json = vlim::common::json;

// Adjacent raw literals join into one JSON object. The emoji stays an escaped surrogate pair and
// "extra" inside "user" is a string of escaped JSON, so both parsers have escapes to decode.
constexpr std::string_view kTextContent =
    R"({"content":"Hello, are we still on for lunch tomorrow? 明天中午见 \ud83d\ude00",)"
    R"("user":{"id":"user_1234567","name":"Alice Example","portrait":"https://cdn.example.com/)"
    R"(avatars/alice.png","extra":"{\"level\":3}"},"mentionedInfo":{"type":2,"userIdList":)"
    R"(["user_7654321","user_1111111"],"mentionedContent":"@Bob @Carol"},"extra":"custom",)"
    R"("burnDuration":0})";

void BM_StrictTextContent(benchmark::State& state) {
  for (auto _ : state) {
    auto object = json::parse_object(kTextContent);
    // The results are dereferenced without a check, so kTextContent must stay a valid object with
    // exactly one "content" member.
    auto content = json::unique_member(*object, "content");
    auto text = json::expect_string(**content, "content");
    auto base = vlim::BaseInfo::read_flattened(*object, {"content"});
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(base);
  }
  state.SetItemsProcessed(state.iterations());
  // Both benchmarks count the literal's size once per iteration, so their byte rates compare
  // directly.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kTextContent.size()));
}
BENCHMARK(BM_StrictTextContent);

void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    auto value = nlohmann::json::parse(kTextContent);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kTextContent.size()));
}
BENCHMARK(BM_NlohmannParse);

}  // namespace

int main(int argc, char** argv) {
  // The two names must match the registered benchmarks exactly: the strict reader is the measured
  // side, nlohmann's parse the baseline. Neither sets a time or iteration option, so the names
  // carry no suffix.
  return vlim::bench::run_with_ratios(
      argc, argv, {{"strict text content read", "BM_StrictTextContent", "BM_NlohmannParse"}});
}
