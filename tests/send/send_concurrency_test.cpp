// Many sends from several host threads at once, media uploads cancelled at
// random, and the engine stopped in the middle: every send reports exactly
// once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/module/message/send_message.h"
#include "engine/src/network/http/uploader/upload_utils.h"
#include "engine/src/vmsp/message/inner_message_content_register.h"
#include "engine/src/vmsp/message/message_box.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transport_fixture.h"

namespace vlim {
namespace {

using namespace std::chrono_literals;

// Results per send, counted.
struct Tally {
  // Both vectors get their full size here and never grow, since atomics can be neither copied nor
  // moved.
  explicit Tally(std::size_t sends) : started(sends), results(sends) {}
  // Marks the sends that were begun. Those the stop prevented are left out of the final check.
  std::vector<std::atomic<bool>> started;
  std::vector<std::atomic<int>> results;
  std::atomic<std::size_t> done{0};
  // Uploads still running on detached threads, which cannot be joined and so are counted.
  std::atomic<int> host_threads{0};
};

TEST(SendConcurrency, EverySendReportsOnceThroughAStop) {
  constexpr int kThreads = 4;
  // Media are the indexes 10, 31, and so on up to 241, which makes 12 of 262. With four threads
  // that gives 1048 sends.
  constexpr int kPerThread = 262;  // 250 texts and 12 media
  constexpr std::size_t kSends = kThreads * kPerThread;
  auto tally = std::make_shared<Tally>(kSends);
  test::TempDir files;
  const auto path = files.path() / "clip.pdf";
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // an upload reads it.
  std::ofstream(path) << "media bytes";

  auto fx =
      std::make_unique<test::TransportFixture>(test::test_timeouts(), std::string{}, 4, true,
                                               InnerMessageContentRegister::support_message_type());
  fx->server.keep_frames(false);
  fx->server.on_publish("ppMsgP", test::Answer{});
  ASSERT_TRUE(fx->connect_user());
  auto engine = fx->engine;

  // The host answers its uploads from a thread of its own, a little later.
  auto handler = std::make_shared<const MediaUploadHandler::element_type>(
      [tally](MessageBox, MediaHandlerProgress progress, MediaHandlerResult result) {
        // Counted before the thread starts, so the wait at the end cannot see zero while one is
        // about to run.
        tally->host_threads.fetch_add(1);
        std::thread([tally, progress, result = std::move(result)]() mutable {
          progress(50);
          std::this_thread::sleep_for(2ms);
          result(std::string("https://host.example/clip.pdf"));
          tally->host_threads.fetch_sub(1);
        }).detach();
      });

  std::atomic<bool> stop_now{false};
  std::vector<std::thread> hosts;
  for (int t = 0; t < kThreads; ++t) {
    hosts.emplace_back([&, t] {
      // Seeded by thread number, so each thread draws the same cancel choices in every run, though
      // the timing still varies.
      std::mt19937 random(static_cast<unsigned>(t));
      for (int i = 0; i < kPerThread && !stop_now; ++i) {
        // Gives each thread its own range: thread 1 at i = 10 uses index 272.
        const auto index = static_cast<std::size_t>(t * kPerThread + i);
        const bool media = i % 21 == 10;
        MessageBox message =
            media ? MessageBox::new_(ConversationType::Private, "peer", "",
                                     engine->message_context
                                         .get_support_message_content(
                                             "VL:FileMsg", R"({"name":"clip.pdf","localPath":")" +
                                                               path.string() + R"("})")
                                         .value()
                                         .value())
                  : test::text_message("peer", std::to_string(index));
        // Shared with the callback, which may run after this pass of the loop is over. Zero means
        // not stored yet.
        auto stored_id = std::make_shared<std::atomic<std::int64_t>>(0);
        SendCallbacks callbacks;
        callbacks.saved = [stored_id](MessageBox saved, UniqueFunction<void(bool)>) {
          *stored_id = saved.message_id;
        };
        callbacks.result = [tally, index](EngineError, MessageBox) {
          tally->results[index].fetch_add(1);
          tally->done.fetch_add(1);
        };
        if (media) callbacks.upload_handler = handler;
        // Set before the send begins, so a send that the stop overtakes is still checked for its
        // result.
        tally->started[index] = true;
        fx->runtime.run(
            message::send_message(engine, std::move(message), std::nullopt, std::move(callbacks)));
        // A third of the media sends are cancelled once stored.
        if (media && random() % 3 == 0) {
          // Bounded, so a send whose saved callback never comes cannot hang the thread.
          const auto until = std::chrono::steady_clock::now() + 5s;
          while (*stored_id == 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
          }
          fx->runtime.run(engine->message_context.remove_media_message_upload_handler(
              get_unique_id_from_message_id(*stored_id)));
        }
      }
    });
  }
  // The engine stops while sends are under way.
  const auto until = std::chrono::steady_clock::now() + 120s;
  // Waits for 524 results, so that about half of the sends are still to come or under way.
  while (tally->done < kSends / 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  stop_now = true;
  // The threads use this function's locals by reference and have to end before any of them goes.
  for (auto& h : hosts) h.join();
  // The host's own threads end before what they call into goes.
  while (tally->host_threads > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  // This extra reference goes first, so that it does not keep the engine alive past the fixture's
  // teardown.
  engine.reset();
  EXPECT_TRUE(fx->server.no_errors());
  fx.reset();

  std::size_t started = 0;
  for (std::size_t i = 0; i < kSends; ++i) {
    if (!tally->started[i]) continue;
    ++started;
    // Read after the teardown, so results delivered during the stop count too. 0 is a lost result,
    // 2 a repeated one.
    EXPECT_EQ(tally->results[i].load(), 1) << "send " << i;
  }
  // Without this a run that stalled early would pass after checking only a few sends.
  EXPECT_GT(started, kSends / 2);
}

}  // namespace
}  // namespace vlim
