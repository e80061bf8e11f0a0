#pragma once
// KeyedAsyncMutex: one FIFO AsyncMutex per key (a message uid, say), made
// when a key is first asked for and dropped once its last holder and waiter
// are gone, so a table of keys seen once does not grow for the engine's
// life. Holders of different keys never wait for each other.

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/src/platform/async_mutex.h"

namespace vlim {

class KeyedAsyncMutex {
  struct Table;

 public:
  // Counts one user (holder or waiter) of a key while it lives.
  class Ticket {
   public:
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

   private:
    friend class KeyedAsyncMutex;
    Ticket(std::shared_ptr<Table> table, std::string key) noexcept
        : table_(std::move(table)), key_(std::move(key)) {}
    std::shared_ptr<Table> table_;
    std::string key_;
  };

  // The lock of one key; releasing it (or destroying it) hands the key to
  // its next waiter.
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    // Not assignable: the old key's count would drop while its lock is held.
    Guard& operator=(Guard&&) = delete;

   private:
    friend class KeyedAsyncMutex;
    Guard(Ticket ticket, AsyncMutexGuard<> held) noexcept
        : ticket_(std::move(ticket)), held_(std::move(held)) {}
    // Destroyed in reverse: the lock goes before the key's count.
    Ticket ticket_;
    AsyncMutexGuard<> held_;
  };

  KeyedAsyncMutex();
  KeyedAsyncMutex(const KeyedAsyncMutex&) = delete;
  KeyedAsyncMutex& operator=(const KeyedAsyncMutex&) = delete;

  // The lock of `key`, after those who asked for it before.
  asio::awaitable<Guard> lock(std::string key);

  // Keys with a holder or a waiter (diagnostics and tests).
  std::size_t size() const;

 private:
  std::shared_ptr<Table> table_;
};

}  // namespace vlim
