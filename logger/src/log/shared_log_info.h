#pragma once
// A stamped record shared by the log writer and the dispatch thread. Records
// come from a process-wide pool and go back to it when the last holder lets
// go, so that their texts keep their storage: logging a record of a usual
// size allocates nothing, and no thread frees what another allocated.

#include <atomic>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "logger/src/log/log_info.h"

namespace vlim::logging {

// Most records the pool keeps once logging has calmed down: enough for the
// writer's largest batch and the dispatch queue behind it. During a burst it
// keeps every record that comes back, so that the records of the backlog are
// reused rather than freed by the writer and allocated again by the loggers.
inline constexpr std::size_t kPooledLogRecords = 8192;

class SharedLogInfo {
 public:
  // What `SharedLogInfo::make` fills in.
  struct Fields {
    std::string_view session_id;
    std::string_view tag;
    std::string_view content;
    std::string_view location;
    std::int64_t trace_id = 0;
    std::int64_t create_time = 0;
    std::uint8_t log_type = 0;
    std::uint8_t level = kLevelInfo;
    LogSource source = LogSource::Nucore;
  };

  SharedLogInfo() noexcept = default;
  SharedLogInfo(const SharedLogInfo& other) noexcept : slot_(other.slot_) { retain(); }
  SharedLogInfo(SharedLogInfo&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
  SharedLogInfo& operator=(SharedLogInfo other) noexcept {
    std::swap(slot_, other.slot_);
    return *this;
  }
  ~SharedLogInfo() { release(); }

  // A pooled record with copies of `fields`.
  [[nodiscard]] static SharedLogInfo make(const Fields& fields);
  // A pooled record holding `info`.
  [[nodiscard]] static SharedLogInfo make(LogInfo info);

  [[nodiscard]] const LogInfo& operator*() const noexcept { return slot_->info; }
  [[nodiscard]] const LogInfo* operator->() const noexcept { return &slot_->info; }
  explicit operator bool() const noexcept { return slot_ != nullptr; }

  // Lets go of every record of `records` and empties it; the records whose
  // last holder this was go back to the pool together, under one lock.
  static void release_all(std::vector<SharedLogInfo>& records) noexcept;

  // Releases the records the pool keeps beyond its usual number, left from a
  // burst; for a consumer that has had nothing to do for a while. Nothing is
  // released while more records are out than the pool keeps: another
  // consumer is still storing a burst.
  static void trim_pool() noexcept;
  // How many records the pool keeps now.
  [[nodiscard]] static std::size_t pooled() noexcept;

  // LogInfo::csv_size of the record, counted when it was made.
  [[nodiscard]] std::size_t csv_size() const noexcept { return slot_->csv_size; }

 private:
  struct Slot {
    LogInfo info;
    std::size_t csv_size = 0;
    std::atomic<std::uint32_t> holders{0};
  };

  explicit SharedLogInfo(Slot* slot) noexcept : slot_(slot) {}
  static Slot* take_slot();
  static void give_back(Slot* slot) noexcept;
  static void give_back(Slot* const* slots, std::size_t count) noexcept;

  void retain() const noexcept {
    if (slot_) slot_->holders.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (slot_ && slot_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) give_back(slot_);
    slot_ = nullptr;
  }

  Slot* slot_ = nullptr;
};

}  // namespace vlim::logging
