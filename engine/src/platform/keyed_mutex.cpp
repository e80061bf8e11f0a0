/*
 * Keeps a count of users beside each key's mutex, so an entry lives from the first request for a
 * key until the last Ticket for it is destroyed.
 */
#include "engine/src/platform/keyed_mutex.h"

#include <map>
#include <mutex>
#include <utility>

namespace vlim {

struct KeyedAsyncMutex::Table {
  struct Entry {
    std::shared_ptr<AsyncMutex<>> mutex = std::make_shared<AsyncMutex<>>();
    std::size_t users = 0;
  };
  // Guards the map and its counts; held for map work only, not across the co_await.
  mutable std::mutex mu;
  std::map<std::string, Entry, std::less<>> entries;
};

KeyedAsyncMutex::Ticket::~Ticket() {
  if (!table_) return;  // moved from
  std::lock_guard lock(table_->mu);
  auto it = table_->entries.find(key_);
  // With two users, the first ticket to go takes the count to 1 and the entry stays; the second
  // takes it to 0 and erases it.
  if (it != table_->entries.end() && --it->second.users == 0) table_->entries.erase(it);
}

KeyedAsyncMutex::KeyedAsyncMutex() : table_(std::make_shared<Table>()) {}

asio::awaitable<KeyedAsyncMutex::Guard> KeyedAsyncMutex::lock(std::string key) {
  std::shared_ptr<AsyncMutex<>> mutex;
  {
    std::lock_guard lock(table_->mu);
    auto& entry = table_->entries[key];
    ++entry.users;
    mutex = entry.mutex;
  }
  // Counted before the wait: a waiter torn down while queued still leaves
  // its key's count right.
  Ticket ticket(table_, std::move(key));
  auto held = co_await mutex->lock();
  co_return Guard(std::move(ticket), std::move(held));
}

std::size_t KeyedAsyncMutex::size() const {
  std::lock_guard lock(table_->mu);
  return table_->entries.size();
}

}  // namespace vlim
