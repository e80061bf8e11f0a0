#pragma once
// The raw baseline of the storage benchmarks: message rows stored through one
// prepared INSERT per row in one transaction, on a connection of the
// database itself.

#include <string>
#include <vector>

#include "common/sql/statement.h"
#include "common/sql/transaction.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/storage/sqldb/sql_build.h"

namespace vlim::bench {

// Stores `rows` with the INSERT `text` (all rows have its columns) in one
// transaction; throws on any failure.
inline void insert_rows_raw(common::sql::Connection& conn, const std::string& text,
                            const std::vector<TableMessageInsert>& rows) {
  auto tx = common::sql::Transaction::begin(conn).value();
  for (const auto& row : rows) {
    sqldb::ColumnValues values;
    row.values(values);
    auto stmt = conn.prepare(text).value();
    sqldb::bind_values(*stmt, values).value();
    stmt->run().value();
  }
  tx.commit().value();
}

}  // namespace vlim::bench
