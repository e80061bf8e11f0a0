#include "logger/src/log/shared_log_info.h"

#include <mutex>
#include <vector>

namespace vlim::logging {

namespace {

// Most records the pool keeps for reuse: enough for the writer's largest
// batch and the dispatch queue behind it.
constexpr std::size_t kPooledRecords = 8192;
// A text whose storage is larger than this is released with its record, so
// that one huge record does not stay in the pool.
constexpr std::size_t kPooledTextCapacity = 16 * 1024;

// Never destroyed: records may be released by threads still running while
// the process exits.
struct Pool {
  std::mutex mutex;
  std::vector<void*> free;
};

Pool& pool() {
  static auto* instance = [] {
    auto* p = new Pool;
    p->free.reserve(kPooledRecords);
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
  {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    if (!p.free.empty()) {
      slot = static_cast<Slot*>(p.free.back());
      p.free.pop_back();
    }
  }
  if (slot == nullptr) slot = new Slot;
  slot->holders.store(1, std::memory_order_relaxed);
  return slot;
}

void SharedLogInfo::give_back(Slot* slot) noexcept {
  LogInfo& info = slot->info;
  trim(info.session_id);
  trim(info.tag);
  trim(info.content);
  trim(info.location);
  {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    if (p.free.size() < kPooledRecords) {
      p.free.push_back(slot);
      return;
    }
  }
  delete slot;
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
