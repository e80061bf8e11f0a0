#pragma once
// Client message ids: 42 bits of milliseconds since 2021-01-01, 6 bits of
// node id (always 1), 16 bits of a process-wide wrapping counter. Ids grow
// with creation time and are unique in the process while fewer than 65,536
// are made in one millisecond.

#include <atomic>
#include <cstdint>

namespace vlim {

// 2021-01-01T00:00:00Z in Unix milliseconds.
inline constexpr std::uint64_t kSnowflakeEpochMs = 1609459200000;
inline constexpr std::uint64_t kSnowflakeNodeId = 1;

// Shared by every generator; wraps from 65535 to 0.
extern std::atomic<std::uint16_t> snow_flake_seq;

// Milliseconds since the Unix epoch of the wall clock, truncated; 0 for a
// clock set before 1970.
[[nodiscard]] std::uint64_t snowflake_wall_clock_ms() noexcept;

// A generator; callers make a new one for every id they need.
struct Snowflake {
  std::uint64_t epoch = kSnowflakeEpochMs;
  std::uint64_t node_id = kSnowflakeNodeId;
  std::uint64_t last_timestamp = 0;  // ms of the last id made here

  [[nodiscard]] std::uint64_t next_id() { return next_id_with(&snowflake_wall_clock_ms); }

  // `clock` gives Unix milliseconds; read again while it is not past the
  // time of this generator's last id. A new generator never waits, even on a
  // clock that reads 0. A clock before `epoch` gives a time part of 0.
  template <class Clock>
  [[nodiscard]] std::uint64_t next_id_with(Clock&& clock) {
    std::uint64_t now = clock();
    if (last_timestamp != 0) {
      while (now <= last_timestamp) now = clock();
    }
    const std::uint16_t seq = snow_flake_seq.fetch_add(1, std::memory_order_relaxed);
    last_timestamp = now;
    const std::uint64_t elapsed = now > epoch ? now - epoch : 0;
    return (elapsed << 22) | (node_id << 16) | seq;
  }
};

}  // namespace vlim
