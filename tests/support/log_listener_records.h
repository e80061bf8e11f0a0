#pragma once
// A Logger whose records a test reads: every record the host's listener
// would get is kept, and a test waits for them in dispatch order.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logger/src/log/logger.h"

namespace vlim::test {

class LogListenerRecords {
 public:
  LogListenerRecords()
      : LogListenerRecords(std::make_shared<logging::Logger>("session", nullptr)) {}
  // Over an existing logger (an engine's own), whose log listener it takes.
  explicit LogListenerRecords(std::shared_ptr<logging::Logger> logger)
      : seen_(std::make_shared<Seen>()), logger_(std::move(logger)) {
    logger_->set_log_listener([seen = seen_](logging::LogInfo info) {
      std::lock_guard lock(seen->mu);
      seen->records.push_back(std::move(info));
      seen->changed.notify_all();
    });
  }

  [[nodiscard]] const std::shared_ptr<logging::Logger>& logger() const { return logger_; }

  // The records written so far, and takes them. A marker record is written
  // and waited for (records are dispatched in order); it is not returned.
  std::vector<logging::LogInfo> settle() {
    logger_->warn(kMarker, "{}", 0, "");
    std::unique_lock lock(seen_->mu);
    // Records that tasks still running write after the marker may follow
    // it; they are returned too.
    seen_->changed.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::any_of(seen_->records.begin(), seen_->records.end(),
                         [](const logging::LogInfo& r) { return r.tag == kMarker; });
    });
    std::vector<logging::LogInfo> out;
    for (auto& r : seen_->records) {
      if (r.tag != kMarker) out.push_back(std::move(r));
    }
    seen_->records.clear();
    return out;
  }

  // Waits (up to `within`) until a record that `match` accepts has been
  // dispatched, without writing one; whether it came. What came stays for
  // settle() and kept().
  bool wait_for(const std::function<bool(const logging::LogInfo&)>& match,
                std::chrono::milliseconds within = std::chrono::seconds(60)) {
    if (std::any_of(kept_.begin(), kept_.end(), match)) return true;
    std::unique_lock lock(seen_->mu);
    return seen_->changed.wait_for(lock, within, [&] {
      return std::any_of(seen_->records.begin(), seen_->records.end(), match);
    });
  }

  // Every record so far, kept across calls (what settle() takes from now on
  // is added here first).
  const std::vector<logging::LogInfo>& kept() {
    for (auto& r : settle()) kept_.push_back(std::move(r));
    return kept_;
  }
  // The kept records with `tag`, and their contents, in dispatch order.
  std::vector<logging::LogInfo> tagged(std::string_view tag) {
    std::vector<logging::LogInfo> out;
    for (const auto& r : kept()) {
      if (r.tag == tag) out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> contents(std::string_view tag) {
    std::vector<std::string> out;
    for (const auto& r : tagged(tag)) out.push_back(r.content);
    return out;
  }

 private:
  static constexpr const char* kMarker = "test-marker";
  struct Seen {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<logging::LogInfo> records;
  };
  std::shared_ptr<Seen> seen_;
  std::shared_ptr<logging::Logger> logger_;
  std::vector<logging::LogInfo> kept_;
};

}  // namespace vlim::test
