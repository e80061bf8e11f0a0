/*
 * Checks how a log record is stamped, written as a CSV line and recycled through a pool. An insert
 * request gains a session id and a creation time in from_insert, and to_csv turns the result into
 * the exported text. The pool test works on counters shared by the whole process, so it compares
 * against counts taken during the run, and its steps depend on their order.
 */
#include "logger/src/log/log_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logger/src/log/shared_log_info.h"

using vlim::logging::InsertLogInfo;
using vlim::logging::LogInfo;
using vlim::logging::LogSource;

TEST(LogInfo, CsvLineTable) {
  struct Case {
    std::string tag;
    std::string content;
    std::uint8_t log_type;
    std::string expected;
  };
  // Content is wrapped in quotes and each quote inside is doubled, so a lone quote becomes four.
  // Commas and line breaks stay raw within the quotes.
  const Case cases[] = {
      {"P-connect-T", R"({"a":1})", 0, "s1,1700000000123,IM,3,P-connect-T,\"{\"\"a\"\":1}\"\n"},
      {"t", "x,y", 1, "s1,1700000000123,RTC,3,t,\"x,y\"\n"},
      {"t", "line1\nline2", 255, "s1,1700000000123,RTC,3,t,\"line1\nline2\"\n"},
      {"a,b", "", 0, "s1,1700000000123,IM,3,a,b,\"\"\n"},  // tag written as is
      {"q", "\"", 0, "s1,1700000000123,IM,3,q,\"\"\"\"\n"},
  };
  for (const auto& c : cases) {
    InsertLogInfo in;
    in.tag = c.tag;
    in.content = c.content;
    in.log_type = c.log_type;
    in.level = 3;
    in.trace_id = 77;  // never written
    // Location and source are set to show that they leave no trace in the expected line either.
    in.location = "f.cpp:1:2";
    in.source = LogSource::Wavelib;
    const auto info = LogInfo::from_insert(in, "s1", 1700000000123);
    EXPECT_EQ(info.to_csv(), c.expected) << c.tag;
  }
}

TEST(LogInfo, StampingKeepsFieldsAndEmptiesMissingLocation) {
  // Positional initialization: 9 lands in trace_id and 2 in level, so reordering the struct's
  // fields breaks this test.
  InsertLogInfo in{"tag", "{}", std::nullopt, 9, 0, 2, LogSource::FFI};
  const auto info = LogInfo::from_insert(in, "sess", 5);
  EXPECT_EQ(info.location, "");
  EXPECT_EQ(info.session_id, "sess");
  EXPECT_EQ(info.create_time, 5);
  EXPECT_EQ(info.trace_id, 9);
  EXPECT_EQ(info.level, 2);
  EXPECT_EQ(info.source, LogSource::FFI);
}

TEST(LogInfo, SourceAndTypeNames) {
  // Values past 6 fall back to the same name as 6.
  const std::pair<int, const char*> sources[] = {{0, "Nucore"},  {1, "FFI"},     {2, "Parllib"},
                                                 {3, "Parlkit"}, {4, "Wavelib"}, {5, "Ringlib"},
                                                 {6, "Zephon"},  {7, "Zephon"},  {255, "Zephon"}};
  for (const auto& [v, name] : sources) {
    EXPECT_EQ(vlim::logging::log_source_name(static_cast<LogSource>(v)), name) << v;
  }
  EXPECT_EQ(vlim::logging::log_type_name(0), "IM");
  EXPECT_EQ(vlim::logging::log_type_name(1), "RTC");
  // Any nonzero type tried here reads as RTC, not just 1.
  EXPECT_EQ(vlim::logging::log_type_name(255), "RTC");
}

TEST(SharedLogInfo, PoolKeepsABurstUntilTrimmed) {
  using vlim::logging::kPooledLogRecords;
  using vlim::logging::SharedLogInfo;
  const auto make = [](std::size_t count) {
    std::vector<SharedLogInfo> records;
    for (std::size_t i = 0; i < count; ++i) {
      records.push_back(SharedLogInfo::make(
          SharedLogInfo::Fields{.session_id = "s", .tag = "t", .content = std::to_string(i)}));
    }
    return records;
  };
  SharedLogInfo::trim_pool();
  constexpr std::size_t kBurst = kPooledLogRecords + 3000;
  auto burst = make(kBurst);
  // A record another holder still has stays out of the pool, untouched.
  const SharedLogInfo held = burst[5];
  // Read after the burst is made, since making records can draw from the pool.
  const std::size_t before = SharedLogInfo::pooled();
  SharedLogInfo::release_all(burst);
  EXPECT_TRUE(burst.empty());
  EXPECT_EQ(SharedLogInfo::pooled(), before + kBurst - 1);
  EXPECT_EQ(held->content, "5");
  // While more records are out than the pool keeps, as when another writer
  // is still storing a burst, trimming leaves the pool alone.
  auto second = make(kPooledLogRecords);
  // The second batch plus the held record makes kPooledLogRecords + 1 records out, just over the
  // limit; without the held one the count would only equal it.
  const std::size_t during = SharedLogInfo::pooled();
  SharedLogInfo::trim_pool();
  EXPECT_EQ(SharedLogInfo::pooled(), during);
  SharedLogInfo::release_all(second);
  SharedLogInfo::trim_pool();
  EXPECT_EQ(SharedLogInfo::pooled(), kPooledLogRecords);
  // Pooled records are filled anew.
  const auto reused =
      SharedLogInfo::make(SharedLogInfo::Fields{.session_id = "s2", .tag = "u", .content = "{}"});
  EXPECT_EQ(reused->session_id, "s2");
  EXPECT_EQ(reused->content, "{}");
  // The size must follow the new fields, not those of the record's earlier use.
  EXPECT_EQ(reused.csv_size(), reused->to_csv().size());
}
