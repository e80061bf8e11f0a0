#pragma once
// A value that can be set once. The first assignment wins; later ones are
// refused and their value discarded. Readers on other threads see either
// nothing or the complete value: the value is published with release order
// only after it has been fully constructed, and it never changes afterwards
// (moving a cell away, which needs the cell to itself, takes its value).

#include <atomic>
#include <cstdint>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace vlim::common {

template <class T>
class WriteOnce {
 public:
  WriteOnce() noexcept = default;
  WriteOnce(const WriteOnce& other) { copy_from(other); }
  WriteOnce& operator=(const WriteOnce& other) {
    if (this != &other) {
      reset();
      copy_from(other);
    }
    return *this;
  }
  // A move takes the value and leaves the moved-from cell holding what its
  // type leaves behind; like a copy, it needs the source to itself (no
  // set() racing with it).
  WriteOnce(WriteOnce&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
    move_from(other);
  }
  WriteOnce& operator=(WriteOnce&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (this != &other) {
      reset();
      move_from(other);
    }
    return *this;
  }
  ~WriteOnce() { reset(); }

  // Stores `value` when the cell is empty and returns true; otherwise drops
  // `value` and returns false. Safe to call from several threads at once:
  // exactly one of racing assignments is kept.
  bool set(T value) {
    std::uint8_t expected = kEmpty;
    if (!state_.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) {
      return false;
    }
    ::new (static_cast<void*>(storage_)) T(std::move(value));
    state_.store(kReady, std::memory_order_release);
    return true;
  }

  // The value, or nullptr while none has been completely stored.
  [[nodiscard]] const T* get() const noexcept {
    if (state_.load(std::memory_order_acquire) != kReady) return nullptr;
    return std::launder(reinterpret_cast<const T*>(storage_));
  }
  [[nodiscard]] bool is_set() const noexcept { return get() != nullptr; }
  [[nodiscard]] std::optional<T> value() const {
    const T* v = get();
    return v ? std::optional<T>(*v) : std::nullopt;
  }

  friend bool operator==(const WriteOnce& a, const WriteOnce& b) {
    const T* x = a.get();
    const T* y = b.get();
    if (!x || !y) return x == y;
    return *x == *y;
  }

 private:
  static constexpr std::uint8_t kEmpty = 0;
  static constexpr std::uint8_t kWriting = 1;
  static constexpr std::uint8_t kReady = 2;

  void copy_from(const WriteOnce& other) {
    if (const T* v = other.get()) set(*v);
  }
  void move_from(WriteOnce& other) {
    if (other.get() != nullptr) set(std::move(*std::launder(reinterpret_cast<T*>(other.storage_))));
  }
  // Not thread-safe: only copy assignment and destruction call it, and those
  // own the cell exclusively.
  void reset() noexcept {
    if (state_.load(std::memory_order_acquire) == kReady) {
      std::launder(reinterpret_cast<T*>(storage_))->~T();
    }
    state_.store(kEmpty, std::memory_order_relaxed);
  }

  std::atomic<std::uint8_t> state_{kEmpty};
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace vlim::common
