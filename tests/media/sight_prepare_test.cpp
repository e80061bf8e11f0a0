// The short-video preparation: its duration limit from the navigation data
// and the host's compression callback, answered from any thread, late, never,
// or dropped.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "engine/src/vmsp/message/content/sight_message.h"
#include "tests/media/media_engine.h"
#include "tests/media/media_test_util.h"
#include "tests/support/dev_log_recorder.h"

namespace vlim {
namespace {

using namespace std::chrono_literals;
using test::MediaEngine;
using testing::wait_until;

// How the host answers the compression callback, and what the send sees.
TEST(SightPrepareTest, HostCompression) {
  auto& log = test::DevLogRecorder::install();
  MediaEngine engine;
  const std::string host = engine.file("clip.mp4");
  const std::string small = engine.file("clip-small.mp4");
  test::write_file(host, std::string(1000, 'v'));
  test::write_file(small, std::string(7, 'v'));

  std::optional<TextReply> kept;
  std::thread answerer;
  struct Call {
    std::uint32_t width;
    std::uint32_t height;
    std::string path;
  };
  std::vector<Call> calls;
  struct Case {
    std::string_view name;
    std::function<void(TextReply)> host;
    Result<void> result;
    std::string path_after;
    std::uint64_t size_after;
  };
  const Case cases[] = {
      {"answers at once", [&](TextReply r) { r(small); }, {}, small, 7},
      {"answers from another thread",
       [&](TextReply r) {
         answerer = std::thread([r = std::move(r), &small]() mutable {
           std::this_thread::sleep_for(20ms);
           r(small);
         });
       },
       {},
       small,
       7},
      {"answers with nothing", [&](TextReply r) { r(""); },
       std::unexpected(EngineError::InvalidArgumentMediaLocalPath), "", 0},
      {"drops the answer", [](TextReply) {},
       std::unexpected(EngineError::SightMessageCompressError), host, 0},
      {"never answers", [&](TextReply r) { kept.emplace(std::move(r)); },
       std::unexpected(EngineError::SightMessageCompressError), host, 0},
  };
  for (const auto& c : cases) {
    engine.rt().run(engine.status().set_sight_compress_callback_listener(
        [&](std::uint32_t w, std::uint32_t h, std::string path, TextReply reply) {
          calls.push_back({w, h, path});
          c.host(std::move(reply));
        }));
    SightMessage sight;
    sight.local_path = host;
    sight.duration = 10;
    // Only a host that never answers waits; a dropped answer function ends
    // the wait at once: its wait is an hour, which a run that waited for it
    // would not see the end of.
    const Millis wait = c.name == "never answers" ? 100ms : Millis{3'600'000};
    EXPECT_EQ(engine.rt().run(handle_msg_before_send(engine.ctx(wait), sight)), c.result) << c.name;
    EXPECT_EQ(sight.local_path, c.path_after) << c.name;
    EXPECT_EQ(sight.size, c.size_after) << c.name;
    EXPECT_EQ(sight.media_name, "clip.mp4") << c.name;
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].width, 544u);
    EXPECT_EQ(calls[0].height, 960u);
    EXPECT_EQ(calls[0].path, host);
    calls.clear();
    if (answerer.joinable()) answerer.join();
    const auto records = log.take();
    EXPECT_EQ(records.size(), c.result ? 0u : 1u) << c.name;
  }

  // The late answer is dropped with a warn record.
  EXPECT_TRUE(engine.records(0).empty());
  (*kept)(small);
  EXPECT_EQ(engine.records(1),
            (std::vector<std::pair<std::string, std::string>>{{"P-sight_compress-S", "{}"}}));
  EXPECT_TRUE(log.take().empty());
}

TEST(SightPrepareTest, DurationLimitComesFirst) {
  auto& log = test::DevLogRecorder::install();
  MediaEngine engine;
  const std::string host = engine.file("clip.mp4");
  test::write_file(host, std::string(1000, 'v'));
  struct Case {
    std::optional<std::uint32_t> video_seconds;  // navigation data only when set
    std::uint32_t duration;
    std::string remote_url;
    Result<void> result;
  };
  const Case cases[] = {
      {std::nullopt, 300, "", {}},
      {std::nullopt, 301, "", std::unexpected(EngineError::SightMsgDurationLimit)},
      {60, 60, "", {}},
      {60, 61, "https://s", std::unexpected(EngineError::SightMsgDurationLimit)},
  };
  for (const auto& c : cases) {
    if (c.video_seconds) engine.set_navi(std::nullopt, *c.video_seconds);
    SightMessage sight;
    sight.local_path = host;
    sight.remote_url = c.remote_url;
    sight.duration = c.duration;
    sight.is_original = true;  // no callback is set: none may be asked
    sight.size = 5;
    EXPECT_EQ(engine.prepare(sight), c.result) << c.duration;
    const auto records = log.take();
    if (c.result) {
      EXPECT_EQ(sight.size, 1000u);  // measured, replacing the given size
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_EQ(records.size(), 2u);
      EXPECT_EQ(records[0].text, "invalid 'message.duration': " + std::to_string(c.duration));
      EXPECT_TRUE(records[1].text.starts_with("Error: SightMsgDurationLimit, "));
    }
  }

  // Without a callback a video that is to be compressed cannot be sent.
  SightMessage compressed;
  compressed.local_path = host;
  EXPECT_EQ(engine.prepare(compressed), std::unexpected(EngineError::SightMessageCompressError));
  EXPECT_EQ(log.take().size(), 1u);
}

// The callback slot stays read-locked while the host compresses: replacing the
// callback waits until the pending answer is in.
TEST(SightPrepareTest, ReplacingTheCallbackWaitsForThePendingAnswer) {
  MediaEngine engine;
  const std::string host = engine.file("clip.mp4");
  test::write_file(host, "v");
  std::optional<TextReply> kept;
  std::atomic<bool> asked{false};
  engine.rt().run(engine.status().set_sight_compress_callback_listener(
      [&](std::uint32_t, std::uint32_t, std::string, TextReply reply) {
        kept.emplace(std::move(reply));
        asked = true;
      }));
  SightMessage sight;
  sight.local_path = host;
  auto prepared = engine.rt().start(handle_msg_before_send(engine.ctx(30s), sight));
  wait_until([&] { return asked.load(); });
  auto replacing = engine.status().set_sight_compress_callback_listener(
      [](std::uint32_t, std::uint32_t, std::string, TextReply) {});
  auto replaced = engine.rt().start(std::move(replacing));
  EXPECT_EQ(replaced.wait_for(50ms), std::future_status::timeout);
  (*kept)(host);
  EXPECT_EQ(prepared.get(), Result<void>{});
  replaced.get();
  EXPECT_EQ(sight.size, 1u);
}

}  // namespace
}  // namespace vlim
