#pragma once
// Embedded, versioned schema migrations with a bookkeeping table in the same
// database: one row per applied version.
//
// Versions compare as text, byte by byte ("200008" < "200008.1" < "200009").
// Pending = every version of the set without a row, in ascending order. Each
// migration runs together with its bookkeeping insert in one transaction, so
// a failing migration leaves the earlier ones recorded and itself not.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/sql/connection.h"

namespace vlim::common::sql {

// Bookkeeping table: version (≤ 50 characters, primary key) and the time it
// ran, defaulting to the current time.
inline constexpr std::string_view kMigrationTable = "__vlim_migrations";
inline constexpr std::size_t kMaxMigrationVersion = 50;

struct Migration {
  std::string version;
  std::string up_sql;  // one or more statements
};

// Creates the bookkeeping table when missing.
SqlResult<void> ensure_migration_table(Connection& conn);

// Recorded versions, ascending.
SqlResult<std::vector<std::string>> applied_migrations(Connection& conn);

// The migrations of `set` not recorded yet, ascending by version. Fails with
// InvalidMigration on an empty, overlong or repeated version.
SqlResult<std::vector<Migration>> pending_migrations(Connection& conn,
                                                     std::span<const Migration> set);

// Runs one migration's script inside its transaction.
using ScriptRunner = std::function<SqlResult<void>(Connection&, std::string_view script)>;

// Runs every pending migration in order; returns the versions applied. Stops
// at the first failure, which is returned. Each script runs as one batch, or
// through `run_script` when given. A version that another connection has
// recorded by the time its transaction starts is skipped (not returned).
SqlResult<std::vector<std::string>> run_pending_migrations(Connection& conn,
                                                           std::span<const Migration> set,
                                                           const ScriptRunner& run_script = {});

// The statements of a script in order, each with its ";" and the text before
// it, as SQLite tells where one ends (a ";" inside a literal, identifier or
// comment ends nothing). Text after the last complete statement is a
// statement of its own when it holds more than spaces.
[[nodiscard]] std::vector<std::string_view> split_statements(std::string_view script);

// Records `version` as applied without running anything: for a file whose
// schema is known to be in place but was made without bookkeeping.
SqlResult<void> record_migration(Connection& conn, std::string_view version);

}  // namespace vlim::common::sql
