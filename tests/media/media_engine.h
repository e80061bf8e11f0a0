#pragma once
// One engine's worth of what the media preparations use, for their tests: a
// runtime and a blocking pool, and an engine context with its file folder
// in a temporary folder and a logger whose records are kept.

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/platform/run_blocking.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/store/global_store.h"
#include "engine/src/vmsp/message/content/media_prepare.h"
#include "logger/src/log/logger.h"
#include "tests/platform/async_test_util.h"
#include "tests/support/temp_dir.h"

namespace vlim::test {

class MediaEngine {
 public:
  MediaEngine() { build((dir_.path() / "files").string()); }

  // The runtime's threads stop first: a coroutine still running could hand
  // work to the pool while the pool is being torn down. The pool then finishes
  // its jobs, whose results go to the stopped (but living) runtime.
  ~MediaEngine() { rt_.stop(); }
  MediaEngine(const MediaEngine&) = delete;
  MediaEngine& operator=(const MediaEngine&) = delete;

  // The engine context with the given wait for the host's compression answer.
  const EngineContext& ctx(Millis sight_wait = Millis{2000}) {
    engine_->timeouts.sight_compress_answer = sight_wait;
    return *engine_;
  }

  template <class Kind>
  Result<void> prepare(Kind& content) {
    return rt_.run(handle_msg_before_send(ctx(), content));
  }

  void set_navi(std::optional<std::int64_t> gif_kb, std::uint32_t video_seconds) {
    NaviData navi;
    navi.gif_max_size = gif_kb;
    navi.upload_video_time_limit = video_seconds;
    rt_.run(engine_->env().set_navi_data(engine_->status_manager(), navi));
  }

  // The structured records written so far, once `count` have arrived.
  std::vector<std::pair<std::string, std::string>> records(std::size_t count) {
    testing::wait_until([&] {
      std::lock_guard lock(records_->mutex);
      return records_->items.size() >= count;
    });
    std::lock_guard lock(records_->mutex);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : records_->items) out.emplace_back(r.tag, r.content);
    records_->items.clear();
    return out;
  }

  std::string file(const std::string& name) const { return dir_.file(name); }
  std::string image_folder() const { return engine_->engine_config().file_path + "/image"; }
  std::size_t files_in_image_folder() const {
    std::error_code ec;
    if (!std::filesystem::exists(image_folder(), ec)) return 0;
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(image_folder()),
                      std::filesystem::directory_iterator()));
  }

  // The same engine as a shared owner, for the entries that keep it alive.
  std::shared_ptr<EngineContext> shared(Millis sight_wait = Millis{2000}) {
    engine_->timeouts.sight_compress_answer = sight_wait;
    return engine_;
  }

  testing::Runtime& rt() { return rt_; }
  BlockingPool& pool() { return *pool_; }
  StatusManager& status() { return engine_->status_manager(); }
  // A fresh engine whose file folder is `path`.
  void set_file_path(std::string path) { build(std::move(path)); }

 private:
  struct Records {
    std::mutex mutex;
    std::vector<logging::LogInfo> items;
  };

  void build(std::string file_path) {
    EngineConfig config;
    config.file_path = std::move(file_path);
    config.store_path = (dir_.path() / "store").string();
    auto logger = std::make_shared<logging::Logger>("session", nullptr);
    logger->set_log_listener([records = records_](logging::LogInfo info) {
      std::lock_guard lock(records->mutex);
      records->items.push_back(std::move(info));
    });
    auto global_store = GlobalStore::try_new(config.store_path).value();
    engine_ =
        std::make_shared<EngineContext>(std::move(logger),
                                        InnerMessageContentRegister::support_message_type(),
                                        std::move(config), Timeouts{}, nullptr, pool_,
                                        std::make_unique<GlobalStore>(std::move(global_store)));
  }

  TempDir dir_;
  std::shared_ptr<Records> records_ = std::make_shared<Records>();
  // The pool goes first: a pool thread ends its job by handing the result to
  // the runtime, which must still be there (stopped by the destructor).
  testing::Runtime rt_{2};
  std::shared_ptr<BlockingPool> pool_ = std::make_shared<BlockingPool>(2);
  std::shared_ptr<EngineContext> engine_;
};

}  // namespace vlim::test
