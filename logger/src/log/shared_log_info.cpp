#include "logger/src/log/shared_log_info.h"

#include <mutex>
#include <new>
#include <vector>

namespace vlim::logging {

namespace {

// A text whose storage is larger than this is released with its record, so
// that one huge record does not stay in the pool.
constexpr std::size_t kPooledTextCapacity = 16 * 1024;

// Never destroyed: records may be released by threads still running while
// the process exits.
struct Pool {
  std::mutex mutex;
  std::vector<void*> free;
  // Records made and not yet given back: more than the pool keeps means a
  // burst is still being stored, and trimming would only free what it needs.
  std::size_t lent = 0;
};

Pool& pool() {
  static auto* instance = [] {
    auto* p = new Pool;
    p->free.reserve(kPooledLogRecords);
    return p;
  }();
  return *instance;
}

void trim(std::string& text) {
  if (text.capacity() > kPooledTextCapacity) {
    std::string().swap(text);
  }
}

}  // namespace

SharedLogInfo::Slot* SharedLogInfo::take_slot() {
  Slot* slot = nullptr;
  Pool& p = pool();
  {
    std::lock_guard lock(p.mutex);
    ++p.lent;
    if (!p.free.empty()) {
      slot = static_cast<Slot*>(p.free.back());
      p.free.pop_back();
    }
  }
  if (slot == nullptr) {
    try {
      slot = new Slot;
    } catch (...) {
      std::lock_guard lock(p.mutex);
      --p.lent;
      throw;
    }
  }
  slot->holders.store(1, std::memory_order_relaxed);
  return slot;
}

void SharedLogInfo::give_back(Slot* slot) noexcept {
  give_back(&slot, 1);
}

void SharedLogInfo::give_back(Slot* const* slots, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    LogInfo& info = slots[i]->info;
    trim(info.session_id);
    trim(info.tag);
    trim(info.content);
    trim(info.location);
  }
  {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    p.lent -= count;
    try {
      p.free.insert(p.free.end(), slots, slots + count);
      return;
    } catch (const std::bad_alloc&) {
      // No room to keep them: they are freed instead.
    }
  }
  for (std::size_t i = 0; i < count; ++i) delete slots[i];
}

void SharedLogInfo::trim_pool() noexcept {
  // Freed a group at a time outside the lock, so loggers never wait long.
  constexpr std::size_t kGroup = 256;
  Pool& p = pool();
  while (true) {
    void* excess[kGroup];
    std::size_t count = 0;
    {
      std::lock_guard lock(p.mutex);
      if (p.lent > kPooledLogRecords) return;
      while (count < kGroup && p.free.size() > kPooledLogRecords) {
        excess[count++] = p.free.back();
        p.free.pop_back();
      }
      if (count == 0) {
        if (p.free.capacity() > kPooledLogRecords) {
          // The storage of the burst goes too; without memory for the
          // smaller copy it stays.
          try {
            std::vector<void*> kept;
            kept.reserve(kPooledLogRecords);
            kept.assign(p.free.begin(), p.free.end());
            p.free.swap(kept);
          } catch (const std::bad_alloc&) {
          }
        }
        return;
      }
    }
    for (std::size_t i = 0; i < count; ++i) delete static_cast<Slot*>(excess[i]);
  }
}

std::size_t SharedLogInfo::pooled() noexcept {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  return p.free.size();
}

void SharedLogInfo::release_all(std::vector<SharedLogInfo>& records) noexcept {
  // Slots are handed back in groups: one lock per group, not per record.
  constexpr std::size_t kGroup = 256;
  Slot* done[kGroup];
  std::size_t count = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    // The counts are cold by now, and the dispatch thread may hold their lines.
    if (i + 8 < records.size() && records[i + 8].slot_ != nullptr) {
      __builtin_prefetch(&records[i + 8].slot_->holders, 1);
    }
    Slot* slot = std::exchange(records[i].slot_, nullptr);
    if (slot == nullptr || slot->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) continue;
    done[count++] = slot;
    if (count == kGroup) {
      give_back(done, count);
      count = 0;
    }
  }
  give_back(done, count);
  records.clear();
}

SharedLogInfo SharedLogInfo::make(const Fields& fields) {
  Slot* slot = take_slot();
  LogInfo& info = slot->info;
  // Assigned, not replaced: the texts keep the storage of earlier records.
  info.session_id.assign(fields.session_id);
  info.tag.assign(fields.tag);
  info.content.assign(fields.content);
  info.location.assign(fields.location);
  info.trace_id = fields.trace_id;
  info.create_time = fields.create_time;
  info.log_type = fields.log_type;
  info.level = fields.level;
  info.source = fields.source;
  slot->csv_size = info.csv_size();
  return SharedLogInfo(slot);
}

SharedLogInfo SharedLogInfo::make(LogInfo info) {
  Slot* slot = take_slot();
  slot->info = std::move(info);
  slot->csv_size = slot->info.csv_size();
  return SharedLogInfo(slot);
}

}  // namespace vlim::logging
