#pragma once
// One engine's worth of what the media preparations use, for their tests: a
// runtime and a blocking pool, a file folder in a temporary folder,
// navigation data in the engine environment, the listener registry, and a
// logger whose records are kept.

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/platform/run_blocking.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/vmsp/message/content/media_prepare.h"
#include "logger/src/log/logger.h"
#include "tests/platform/async_test_util.h"
#include "tests/support/temp_dir.h"

namespace vlim::test {

class MediaEngine {
 public:
  MediaEngine() {
    config_.file_path = (dir_.path() / "files").string();
    logger_->set_log_listener([this](logging::LogInfo info) {
      std::lock_guard lock(mutex_);
      records_.push_back(std::move(info));
    });
  }

  // The runtime's threads stop first: a coroutine still running could hand
  // work to the pool while the pool is being torn down. The pool then finishes
  // its jobs, whose results go to the stopped (but living) runtime.
  ~MediaEngine() { rt_.stop(); }
  MediaEngine(const MediaEngine&) = delete;
  MediaEngine& operator=(const MediaEngine&) = delete;

  MediaContext ctx(Millis sight_wait = Millis{2000}) {
    return MediaContext{config_, env_, status_, logger_, pool_, sight_wait};
  }

  template <class Kind>
  Result<void> prepare(Kind& content) {
    return rt_.run(handle_msg_before_send(ctx(), content));
  }

  void set_navi(std::optional<std::int64_t> gif_kb, std::uint32_t video_seconds) {
    NaviData navi;
    navi.gif_max_size = gif_kb;
    navi.upload_video_time_limit = video_seconds;
    rt_.run(env_.set_navi_data(status_, navi));
  }

  // The structured records written so far, once `count` have arrived.
  std::vector<std::pair<std::string, std::string>> records(std::size_t count) {
    testing::wait_until([&] {
      std::lock_guard lock(mutex_);
      return records_.size() >= count;
    });
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : records_) out.emplace_back(r.tag, r.content);
    records_.clear();
    return out;
  }

  std::string file(const std::string& name) const { return dir_.file(name); }
  std::string image_folder() const { return config_.file_path + "/image"; }
  std::size_t files_in_image_folder() const {
    std::error_code ec;
    if (!std::filesystem::exists(image_folder(), ec)) return 0;
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(image_folder()),
                      std::filesystem::directory_iterator()));
  }

  testing::Runtime& rt() { return rt_; }
  StatusManager& status() { return status_; }
  EngineConfig& config() { return config_; }

 private:
  TempDir dir_;
  EngineConfig config_;
  EngineEnv env_;
  StatusManager status_;
  // Before the logger, which delivers its last records while it goes away.
  std::mutex mutex_;
  std::vector<logging::LogInfo> records_;
  std::shared_ptr<logging::Logger> logger_ = std::make_shared<logging::Logger>("session", nullptr);
  // The pool goes first: a pool thread ends its job by handing the result to
  // the runtime, which must still be there (stopped by the destructor).
  testing::Runtime rt_{2};
  BlockingPool pool_{2};
};

}  // namespace vlim::test
