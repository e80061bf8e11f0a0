#pragma once
// One row of the log database's ring table `vllog`.

#include <cstdint>
#include <string>

#include "common/sql/connection.h"
#include "logger/src/log/log_info.h"

namespace vlim::logging {

// Ring ids run 0..kVllogRingSize-1; the writer overwrites the oldest row.
inline constexpr std::int32_t kVllogRingSize = 200'000;

// The ring id after `last`; -1 (an empty ring) and the last slot give 0.
[[nodiscard]] constexpr std::int32_t next_ring_id(std::int32_t last) noexcept {
  return last + 1 >= kVllogRingSize || last < 0 ? 0 : last + 1;
}

struct Vllog {
  std::int32_t id = 0;
  std::string session_id;
  std::string log_type;  // "IM" or "RTC"
  std::string source;    // LogSource text form
  std::int16_t level = 0;
  std::string tag;
  std::string content;
  std::int64_t trace_id = 0;
  std::int64_t create_time = 0;

  // The row for ring slot `id`; the record's location is not stored.
  [[nodiscard]] static Vllog make(std::int32_t id, LogInfo info);

  // The row's CSV line, in the form of a record's (LogInfo::to_csv).
  [[nodiscard]] std::string to_csv() const;
  // The same line appended to `out`.
  void append_csv(std::string& out) const;

  bool operator==(const Vllog&) const = default;
};

// Inserts a row, or overwrites the row holding the same id: ?1..?9 are the
// row's fields in column order.
inline constexpr std::string_view kUpsertVllogSql =
    "INSERT INTO vllog (id, session_id, log_type, source, level, tag, content, trace_id, "
    "create_time) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT (id) DO UPDATE SET "
    "session_id = excluded.session_id, log_type = excluded.log_type, source = excluded.source, "
    "level = excluded.level, tag = excluded.tag, content = excluded.content, "
    "trace_id = excluded.trace_id, create_time = excluded.create_time";

// Runs `upsert` (prepared from kUpsertVllogSql) for `record` at ring slot
// `id`, the row Vllog::make(id, record) would give, without building it.
common::sql::SqlResult<void> upsert_vllog(common::sql::Statement& upsert, std::int32_t id,
                                          const LogInfo& record);

// The id of the newest row (by create_time, then id), or -1 when the table is
// empty or cannot be read: where the writer continues the ring.
[[nodiscard]] std::int32_t read_ring_seed(common::sql::Connection& conn);

}  // namespace vlim::logging
