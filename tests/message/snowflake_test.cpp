/*
 * Checks how a 64-bit id is put together from milliseconds since kSnowflakeEpochMs, a node field
 * and a 16-bit counter. The tests hand next_id_with a clock lambda, so the time part is exact,
 * while the counter lives in the global snow_flake_seq and carries on across generators and tests.
 * Counters are therefore compared with each other or with a value loaded just before, not with
 * fixed numbers.
 */
#include "engine/src/vmsp/message/snowflake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace vlim {
namespace {

constexpr std::uint64_t kTimeShift = 22;

std::uint64_t time_part(std::uint64_t id) {
  return id >> kTimeShift;
}
std::uint16_t counter_part(std::uint64_t id) {
  return static_cast<std::uint16_t>(id & 0xffff);
}

TEST(Snowflake, BitLayout) {
  const std::uint64_t now = kSnowflakeEpochMs + 123'456'789;
  Snowflake gen;
  // Loaded before the id is made: the id carries the value the counter had before the call.
  const std::uint16_t seq = snow_flake_seq.load();
  const std::uint64_t id = gen.next_id_with([&] { return now; });
  EXPECT_EQ(time_part(id), 123'456'789u);
  EXPECT_EQ((id >> 16) & 0x3f, 1u);  // node 1: bit 16 set, bits 21..17 clear
  EXPECT_EQ(counter_part(id), seq);
  EXPECT_EQ(gen.last_timestamp, now);
  EXPECT_EQ(id, (std::uint64_t{123'456'789} << 22) | (1u << 16) | seq);

  const std::uint64_t real = Snowflake{}.next_id();
  EXPECT_EQ((real >> 16) & 0x3f, 1u);
  EXPECT_LT(static_cast<std::int64_t>(real), INT64_MAX);
  EXPECT_GT(static_cast<std::int64_t>(real), 0);
}

TEST(Snowflake, SameMillisecondIdsDifferInTheCounterAndWrap) {
  const std::uint64_t now = kSnowflakeEpochMs + 5000;
  std::vector<std::uint64_t> ids;
  // A new generator for each id has no last timestamp to pass, so all 65,537 ids can share one
  // millisecond. A reused one would wait for a clock that stands still.
  for (int i = 0; i < 65'537; ++i) ids.push_back(Snowflake{}.next_id_with([&] { return now; }));
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(time_part(ids[i]), time_part(ids[0]));
    // The cast wraps the expected value as the counter does: a start at 65,535 is followed by 0
    // and then 1.
    EXPECT_EQ(counter_part(ids[i]), static_cast<std::uint16_t>(counter_part(ids[0]) + i));
  }
  // 65,536 ids later the counter is back where it started.
  EXPECT_EQ(ids[65'536], ids[0]);
  EXPECT_NE(ids[65'535], ids[0]);
  // A later millisecond is larger whatever the counter.
  const std::uint64_t later = Snowflake{}.next_id_with([&] { return now + 1; });
  // One millisecond adds 1 << 22 = 4,194,304, more than the 22 node and counter bits below it can
  // hold.
  for (std::uint64_t id : ids) ASSERT_GT(later, id);
}

TEST(Snowflake, WaitsUntilTheClockPassesTheLastTimestamp) {
  Snowflake gen;
  gen.last_timestamp = kSnowflakeEpochMs + 100;
  std::uint64_t clock = kSnowflakeEpochMs + 90;
  int reads = 0;
  // Equal is not enough: the readings 90 to 100 are all turned down, which makes 11, and the
  // twelfth, 101, is used.
  const std::uint64_t id = gen.next_id_with([&] {
    ++reads;
    return clock++;
  });
  EXPECT_EQ(time_part(id), 101u);
  EXPECT_EQ(reads, 12);  // 90 … 101
  EXPECT_EQ(gen.last_timestamp, kSnowflakeEpochMs + 101);
  const std::uint64_t next = gen.next_id_with([&] { return clock++; });
  EXPECT_GT(time_part(next), time_part(id));
}

TEST(Snowflake, ClockBeforeEpochOrSetBack) {
  const std::uint64_t before = Snowflake{}.next_id_with([] { return std::uint64_t{1000}; });
  EXPECT_EQ(time_part(before), 0u);
  EXPECT_EQ((before >> 16) & 0x3f, 1u);
  const std::uint64_t a = Snowflake{}.next_id_with([] { return kSnowflakeEpochMs + 10'000; });
  const std::uint64_t b = Snowflake{}.next_id_with([] { return kSnowflakeEpochMs + 9'000; });
  EXPECT_LT(b, a);  // new generators follow the wall clock, even backwards

  // A clock that reads 0 (set before 1970): a new generator takes one
  // reading and does not wait for it to pass 0.
  int reads = 0;
  const std::uint64_t at_zero = Snowflake{}.next_id_with([&] {
    ++reads;
    // A second reading would give time part 0 as well, so only the number of readings shows
    // whether the generator waited.
    return static_cast<std::uint64_t>(reads > 1 ? 5 : 0);
  });
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(time_part(at_zero), 0u);
}

TEST(Snowflake, ConcurrentGeneratorsShareOneCounter) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  // 4 * 5000 = 20,000 ids in one millisecond stay below the counter's 65,536 values, so a
  // duplicate means that two generators took the same value.
  const std::uint64_t now = kSnowflakeEpochMs + 77;
  std::vector<std::vector<std::uint64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        ids[t].push_back(Snowflake{}.next_id_with([&] { return now; }));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::uint64_t> all;
  for (auto& v : ids) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

}  // namespace
}  // namespace vlim
