#include "logger/src/log/vllog.h"

namespace vlim::logging {

Vllog Vllog::make(std::int32_t id, LogInfo info) {
  Vllog row;
  row.id = id;
  row.session_id = std::move(info.session_id);
  row.log_type = std::string(log_type_name(info.log_type));
  row.source = std::string(log_source_name(info.source));
  row.level = info.level;
  row.tag = std::move(info.tag);
  row.content = std::move(info.content);
  row.trace_id = info.trace_id;
  row.create_time = info.create_time;
  return row;
}

std::string Vllog::to_csv() const {
  return log_csv_line(session_id, create_time, log_type, level, tag, content);
}

common::sql::SqlResult<void> upsert_vllog(common::sql::Connection& conn, const Vllog& row) {
  static constexpr std::string_view kSql =
      "INSERT INTO vllog (id, session_id, log_type, source, level, tag, content, trace_id, "
      "create_time) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT (id) DO UPDATE SET "
      "session_id = excluded.session_id, log_type = excluded.log_type, source = excluded.source, "
      "level = excluded.level, tag = excluded.tag, content = excluded.content, "
      "trace_id = excluded.trace_id, create_time = excluded.create_time";
  auto r = conn.execute(kSql, row.id, row.session_id, row.log_type, row.source, row.level, row.tag,
                        row.content, row.trace_id, row.create_time);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::int32_t read_ring_seed(common::sql::Connection& conn) {
  auto newest = conn.query_one<std::int32_t>(
      "SELECT id FROM vllog ORDER BY create_time DESC, id DESC LIMIT 1");
  return newest ? *newest : -1;
}

}  // namespace vlim::logging
