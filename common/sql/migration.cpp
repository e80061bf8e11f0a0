/*
 * Brings a database up to a set of versioned scripts and keeps the record of which ones ran. The
 * set is checked first, then compared with the recorded versions, and what remains is sorted and
 * run one transaction at a time. Each transaction looks at the record again before running its
 * script, so two connections migrating the same file do not apply a version twice. A script can
 * also be split into single statements, and a version can be recorded without running anything.
 */
#include "common/sql/migration.h"

#include <sqlite3.h>

#include <algorithm>
#include <set>

#include "common/forever.h"
#include "common/sql/transaction.h"
#include "common/utf8.h"

namespace vlim::common::sql {

namespace {

SqlResult<void> check_set(std::span<const Migration> set) {
  std::set<std::string_view> seen;
  for (const auto& m : set) {
    // The order matters: scalar_count only sees text that is_valid has accepted. The limit counts
    // characters, not bytes, so 50 two-byte characters still pass.
    const bool bad_length = m.version.empty() || !utf8::is_valid(m.version) ||
                            utf8::scalar_count(m.version) > kMaxMigrationVersion;
    // An unusable version short-circuits before the insert, so bad_length alone decides which
    // message is built.
    if (bad_length || !seen.insert(m.version).second) {
      return std::unexpected(SqlError::of(
          SqlError::Kind::InvalidMigration,
          (bad_length ? "unusable migration version: " : "repeated migration version: ") +
              m.version));
    }
  }
  return {};
}

const std::string& insert_sql() {
  static const std::string& sql = common::forever<std::string>(
      "INSERT INTO " + std::string(kMigrationTable) + " (version) VALUES (?1)");
  return sql;
}

}  // namespace

SqlResult<void> ensure_migration_table(Connection& conn) {
  return conn.execute_batch("CREATE TABLE IF NOT EXISTS " + std::string(kMigrationTable) +
                            " (version VARCHAR(50) PRIMARY KEY NOT NULL,"
                            " run_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP);");
}

SqlResult<std::vector<std::string>> applied_migrations(Connection& conn) {
  // Creating the table first lets a new file read as an empty list instead of failing on a missing
  // table.
  if (auto r = ensure_migration_table(conn); !r) return std::unexpected(std::move(r.error()));
  // BINARY collation orders byte by byte, as std::string does.
  return conn.query_all<std::string>("SELECT version FROM " + std::string(kMigrationTable) +
                                     " ORDER BY version ASC");
}

SqlResult<std::vector<Migration>> pending_migrations(Connection& conn,
                                                     std::span<const Migration> set) {
  // Runs before the database is touched, so a bad set fails without even creating the bookkeeping
  // table.
  if (auto r = check_set(set); !r) return std::unexpected(std::move(r.error()));
  auto applied = applied_migrations(conn);
  if (!applied) return std::unexpected(std::move(applied.error()));
  const std::set<std::string> done(applied->begin(), applied->end());
  std::vector<Migration> pending;
  for (const auto& m : set) {
    if (!done.contains(m.version)) pending.push_back(m);
  }
  // The set may come in any order; sorting by the same byte order as the table makes "200008.1"
  // run after "200008" and before "200009".
  std::sort(pending.begin(), pending.end(),
            [](const Migration& a, const Migration& b) { return a.version < b.version; });
  return pending;
}

SqlResult<std::vector<std::string>> run_pending_migrations(Connection& conn,
                                                           std::span<const Migration> set,
                                                           const ScriptRunner& run_script) {
  auto pending = pending_migrations(conn, set);
  if (!pending) return std::unexpected(std::move(pending.error()));
  std::vector<std::string> applied;
  for (const auto& m : *pending) {
    bool ran_here = true;
    auto r = in_transaction(conn, TransactionMode::Immediate, [&]() -> SqlResult<void> {
      // Another connection to the file (a second opener) may have applied it
      // since the list was read; under the write lock the record is final.
      auto recorded_before = conn.query_optional<std::string>(
          "SELECT version FROM " + std::string(kMigrationTable) + " WHERE version = ?1", m.version);
      if (!recorded_before) return std::unexpected(std::move(recorded_before.error()));
      if (*recorded_before) {
        // Leaves the transaction with success but without script or insert, and keeps the version
        // out of the returned list.
        ran_here = false;
        return {};
      }
      auto run = run_script ? run_script(conn, m.up_sql) : conn.execute_batch(m.up_sql);
      if (!run) return run;
      // Shares the script's transaction, so a failed insert undoes the schema change too.
      auto recorded = conn.execute(insert_sql(), m.version);
      if (!recorded) return std::unexpected(std::move(recorded.error()));
      return {};
    });
    // Migrations committed by earlier rounds stay in place; only the error is returned, not their
    // versions.
    if (!r) return std::unexpected(std::move(r.error()));
    if (ran_here) applied.push_back(m.version);
  }
  return applied;
}

// Tries each ";" as a possible end and lets SQLite decide. For "SELECT ';'; x" the ";" at 8 is
// inside a literal, so the candidate grows to the one at 10; the first piece is [0, 11) and the
// rest, " x", becomes the second. The returned views point into `script`, which must outlive them.
std::vector<std::string_view> split_statements(std::string_view script) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::string candidate;
  for (std::size_t semi = script.find(';'); semi != std::string_view::npos;
       semi = script.find(';', semi + 1)) {
    // sqlite3_complete needs a terminated string, which a view into the script is not; one buffer
    // is reused for all candidates.
    candidate.assign(script.substr(start, semi + 1 - start));
    if (sqlite3_complete(candidate.c_str()) == 0) continue;
    out.push_back(script.substr(start, semi + 1 - start));
    start = semi + 1;
  }
  const std::string_view rest = script.substr(start);
  if (rest.find_first_not_of(" \t\r\n") != std::string_view::npos) out.push_back(rest);
  return out;
}

SqlResult<void> record_migration(Connection& conn, std::string_view version) {
  if (auto r = ensure_migration_table(conn); !r) return r;
  // OR IGNORE makes a repeated call harmless: an existing row keeps its run_on time.
  auto r = conn.execute(
      "INSERT OR IGNORE INTO " + std::string(kMigrationTable) + " (version) VALUES (?1)", version);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace vlim::common::sql
