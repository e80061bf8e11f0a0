/*
 * Turns log records into rows of the `vllog` ring table, either as a Vllog value that can be
 * written out as CSV or by binding the record straight to the upsert, and finds the id from which
 * the ring continues after a restart.
 */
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

void Vllog::append_csv(std::string& out) const {
  append_log_csv_line(out, session_id, create_time, log_type, level, tag, content);
}

common::sql::SqlResult<void> upsert_vllog(common::sql::Statement& upsert, std::int32_t id,
                                          const LogInfo& record) {
  // The record outlives the statement's run, so its texts are bound in place.
  common::sql::SqlResult<void> r = upsert.bind(1, id);
  if (r) r = upsert.bind_static(2, record.session_id);
  // Bound in place too, so the name's text must stay valid until the run below.
  if (r) r = upsert.bind_static(3, log_type_name(record.log_type));
  if (r) r = upsert.bind_static(4, log_source_name(record.source));
  if (r) r = upsert.bind(5, static_cast<std::int16_t>(record.level));
  if (r) r = upsert.bind_static(6, record.tag);
  if (r) r = upsert.bind_static(7, record.content);
  if (r) r = upsert.bind(8, record.trace_id);
  if (r) r = upsert.bind(9, record.create_time);
  // The first failed bind skips the later binds and the run, and its error is returned.
  if (r) {
    if (auto ran = upsert.run(); !ran) r = std::unexpected(std::move(ran.error()));
  }
  // Reached after a failure too, so the next record can reuse the statement.
  upsert.reset();
  return r;
}

std::int32_t read_ring_seed(common::sql::Connection& conn) {
  // Ordered by time because the highest id is not the newest once the ring has wrapped: with slot
  // 5 written last, slot 199999 is older, and next_ring_id(5) continues at 6.
  auto newest = conn.query_one<std::int32_t>(
      "SELECT id FROM vllog ORDER BY create_time DESC, id DESC LIMIT 1");
  return newest ? *newest : -1;
}

}  // namespace vlim::logging
