// Deleting a conversation of 20,000 stored messages through the engine
// handle (a queued call whose job deletes the rows on the blocking pool,
// then ends the downloads of the media rows it took, and calls back), until
// its callback: 2,000 of them image messages that were never downloaded,
// against the same delete of 20,000 texts. The image folder is there, as
// after any download of an image: its lock file and the saved files of
// 2,000 earlier downloads. The ratio is the time with the image rows over
// the time without (the rate of the text-only delete over that of the
// other), on a plain and on an encrypted store.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/support/countdown.h"
#include "bench/support/engine_with_store.h"
#include "bench/support/ratio.h"
#include "bench/support/temp_files.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/network/http/download/download_utils.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/message_box.h"
#include "tests/support/user_db_fixture.h"

namespace {

using namespace vlim;
namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr int kMessages = 20'000;
constexpr int kImageEvery = 10;  // 2,000 image rows
constexpr int kSavedImages = 2'000;
constexpr std::int64_t kT0 = 1'700'000'000'000;
constexpr const char* kPeer = "peer";
constexpr std::string_view kImageUrl = "https://files.example/p.jpg";

// An engine with an open user database, plain or encrypted, and the image
// folder as downloads leave it.
class Store {
 public:
  explicit Store(bool encrypted)
      : folder_(encrypted ? "bench-delete-encrypted" : "bench-delete-plain", "",
                bench::RunTempPath::Kind::Folder) {
    EngineConfig config;
    config.builder_param.app_key = "bench-delete";
    config.builder_param.platform = Platform::Linux;
    config.store_path = (folder_.path() / "store").string();
    config.file_path = (folder_.path() / "files").string();
    config.db_encrypted = encrypted;
    const fs::path images = DownloadUtils::get_download_dir_from_msg(config, "VL:ImgMsg");
    engine_.emplace(bench::engine_with_store(std::move(config), "bench-user"));
    fs::create_directories(images);
    std::ofstream(images / ".vlim-downloads.lock");
    for (int i = 0; i < kSavedImages; ++i) {
      std::ofstream(images / ("saved-" + std::to_string(i) + ".jpg")) << "jpeg";
    }
    auto image = engine_->get_support_message_content(
        "VL:ImgMsg", R"({"content":"","imageUri":")" + std::string(kImageUrl) + R"("})");
    if (!image || !*image || !**image) throw std::runtime_error("no image content");
    image_.emplace(std::move(***image));
    // The database's first fills make its files grow: both kinds of delete
    // are measured on files at their working size.
    for (int round = 0; round < 3; ++round) {
      for (const bool images : {true, false}) {
        fill(images);
        (void)delete_conversation();
      }
    }
  }
  ~Store() { (void)engine_->shutdown(); }

  // Stores the conversation with the peer: 20,000 received messages, every
  // kImageEvery-th of them an image when `images`, else a text of its URL
  // (rows of about the same size), the others texts.
  void fill(bool images) {
    std::vector<MessageBox> messages;
    messages.reserve(kMessages);
    for (int i = 0; i < kMessages; ++i) {
      const bool every = i % kImageEvery == 0;
      MessageBox m = images && every
                         ? MessageBox::new_(ConversationType::Private, kPeer, "", *image_)
                         : test::text_message(kPeer, every ? std::string(kImageUrl)
                                                           : "a line of ordinary length, number " +
                                                                 std::to_string(i));
      m.direction = MessageDirection::Receive;
      m.sent_status = SentStatus::RECEIVED;
      m.sender_id = kPeer;
      m.sent_time = kT0 + i;
      m.message_uid = "UID-" + std::to_string(serial_++);
      messages.push_back(std::move(m));
    }
    auto ctx = engine_->context();
    auto stored = engine_->invoke(
        "store", [ctx, messages = std::move(messages)]() mutable -> asio::awaitable<Result<void>> {
          auto db = ctx->db_agent().for_host_call();
          auto rows = co_await db.insert_messages(std::move(messages), false, false);
          if (!rows) co_return std::unexpected(rows.error());
          co_return co_await db.insert_conversation(ConversationType::Private, kPeer, "",
                                                    kT0 + kMessages, rows->back().message_id, "", 0,
                                                    0, 0, 0, 0);
        });
    if (!stored) throw std::runtime_error("the conversation could not be stored");
  }

  // Deletes the conversation through the handle; the time until its
  // callback.
  double delete_conversation() {
    bench::Countdown done;
    done.arm(1);
    EngineError told = EngineError::Success;
    const auto start = std::chrono::steady_clock::now();
    engine_->delete_local_messages(ConversationType::Private, kPeer, "", [&](EngineError code) {
      told = code;
      done.hit();
    });
    done.wait();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (told != EngineError::Success) throw std::runtime_error("the delete failed");
    return took.count();
  }

 private:
  bench::RunTempPath folder_;
  std::optional<EngineSync> engine_;
  std::optional<MessageContent> image_;
  std::int64_t serial_ = 0;
};

Store& store(bool encrypted) {
  static Store plain(false);
  static Store cipher(true);
  return encrypted ? cipher : plain;
}

// Arguments: image rows (1) or none (0); an encrypted (1) or plain (0)
// store.
void BM_DeleteConversation(benchmark::State& state) {
  Store& s = store(state.range(1) != 0);
  for (auto _ : state) {
    s.fill(state.range(0) != 0);
    state.SetIterationTime(s.delete_conversation());
  }
}

BENCHMARK(BM_DeleteConversation)
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({0, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  vlim::bench::keep_temp_files_in_memory();
  constexpr const char* kRuns = "/iterations:5/repeats:3/manual_time";
  const auto name = [&](const char* args) {
    return std::string("BM_DeleteConversation/") + args + kRuns;
  };
  return vlim::bench::run_with_ratios(
      argc, argv,
      {{"deleting 20,000 messages, plain store: the time with 2,000 image rows over the time with "
        "none",
        name("0/0"), name("1/0")},
       {"deleting 20,000 messages, encrypted store: the time with 2,000 image rows over the time "
        "with none",
        name("0/1"), name("1/1")}});
}
