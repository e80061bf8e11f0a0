#pragma once
// The process-wide registry of shared key/value clients: one client per store
// folder for its "global.kv", shared by every engine built with that folder
// and kept until the process ends. Per-user files are not registered here.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "engine/src/platform/async_rwlock.h"
#include "engine/src/storage/kvdb/kv_pickle.h"

namespace vlim {

using SharedKvPickle = std::shared_ptr<AsyncRwLock<KvPickle>>;

struct KvClientMap {
  // Held only while looking up or inserting an entry (including the opening
  // of a missing file); never across an await.
  std::mutex mutex;
  // Keyed by the absolute, lexically normal folder path, so that two
  // spellings of one folder share one client.
  std::map<std::filesystem::path, SharedKvPickle> clients;

  [[nodiscard]] static std::filesystem::path key_of(const std::filesystem::path& folder);
};

[[nodiscard]] KvClientMap& kv_client_map();

}  // namespace vlim
