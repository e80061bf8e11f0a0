#include "engine/src/storage/sqldb/db_migrate.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <optional>
#include <source_location>
#include <string_view>
#include <utility>
#include <vector>

#include "common/sql/connection.h"
#include "common/sql/migration.h"
#include "common/sql/pool.h"
#include "engine/src/storage/sqldb/db_mapper.h"
#include "logger/src/log/logger.h"

namespace vlim {

namespace {

namespace sql = common::sql;
using logging::Logger;

constexpr std::string_view kMigrationTag = "P-db_migration-S";
constexpr std::string_view kLegacyTag = "P-db_migration_legacy_db-S";
// The legacy set's last migration leaves this user_version.
constexpr std::int32_t kLastLegacyUserVersion = 9998;
// Legacy versions are the older generation's user_version plus this.
constexpr std::int32_t kLegacyVersionBase = 200000;
// Older than version 12, a file still lacks what this migration adds,
// although its version sorts below theirs.
constexpr std::string_view kLegacyLateVersion = "200008.1";
constexpr std::int32_t kLegacyLateBefore = 12;
// The last migration of the current set whose tables the legacy set makes.
constexpr std::string_view kLegacyCoversUpTo = "241224";

void log_line(Logger& logger, bool error, std::string_view tag, std::string_view key,
              std::string_view text, std::source_location where = std::source_location::current()) {
  auto content = Logger::create_log_content(key, {nlohmann::json(text)});
  if (error) {
    logger.error(tag, std::move(content), 0, logging::log_location(where));
  } else {
    logger.debug(tag, std::move(content), 0, logging::log_location(where));
  }
}

std::vector<sql::Migration> pending_or_none(sql::Connection& conn,
                                            const std::vector<sql::Migration>& set) {
  auto pending = sql::pending_migrations(conn, set);
  return pending ? std::move(*pending) : std::vector<sql::Migration>();
}

void record_all(sql::Connection& conn, const std::vector<sql::Migration>& migrations) {
  // A version that cannot be recorded stays pending and is dealt with at the
  // next open.
  for (const auto& m : migrations) (void)sql::record_migration(conn, m.version);
}

bool is_identifier_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Reads the next word of a statement: a keyword or name, bare or quoted
// ('x', "x", `x` or [x]; a doubled closing quote stands for itself).
std::optional<std::string> next_word(std::string_view& text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) {
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  const char open = text.front();
  if (open == '\'' || open == '"' || open == '`' || open == '[') {
    const char close = open == '[' ? ']' : open;
    std::string word;
    for (std::size_t i = 1; i < text.size(); ++i) {
      if (text[i] != close) {
        word += text[i];
        continue;
      }
      if (close != ']' && i + 1 < text.size() && text[i + 1] == close) {
        word += close;
        ++i;
        continue;
      }
      text.remove_prefix(i + 1);
      return word;
    }
    return std::nullopt;
  }
  std::size_t n = 0;
  while (n < text.size() && is_identifier_char(text[n])) ++n;
  if (n == 0) return std::nullopt;
  std::string word(text.substr(0, n));
  text.remove_prefix(n);
  return word;
}

bool is_keyword(const std::optional<std::string>& word, std::string_view keyword) {
  return word && word->size() == keyword.size() &&
         std::equal(word->begin(), word->end(), keyword.begin(), [](char a, char b) {
           return std::toupper(static_cast<unsigned char>(a)) == b;
         });
}

// The table and column of "ALTER TABLE t ADD [COLUMN] c ...", or none for
// any other statement.
std::optional<std::pair<std::string, std::string>> added_column(std::string_view statement) {
  if (!is_keyword(next_word(statement), "ALTER") || !is_keyword(next_word(statement), "TABLE")) {
    return std::nullopt;
  }
  auto table = next_word(statement);
  if (!table || !is_keyword(next_word(statement), "ADD")) return std::nullopt;
  auto column = next_word(statement);
  if (is_keyword(column, "COLUMN")) column = next_word(statement);
  if (!column) return std::nullopt;
  return std::pair{std::move(*table), std::move(*column)};
}

// A legacy script, statement by statement, as written, except that a column
// it adds which the table already has is left alone. The older generation's
// own scripts add some columns twice ("200007" creates VLT_COMMAND with
// channel_id, "200012" adds it again), so as written they cannot upgrade a
// file that went through both.
sql::SqlResult<void> run_legacy_script(sql::Connection& conn, std::string_view script) {
  for (const std::string_view statement : sql::split_statements(script)) {
    if (const auto added = added_column(statement)) {
      auto has = conn.query_one<std::int64_t>(
          "SELECT count(*) FROM pragma_table_info(?1) WHERE name = ?2 COLLATE NOCASE", added->first,
          added->second);
      if (!has) return std::unexpected(std::move(has.error()));
      if (*has > 0) continue;
    }
    if (auto ran = conn.execute_batch(statement); !ran) return ran;
  }
  return {};
}

void set_foreign_keys(sql::Connection& conn, bool on) {
  (void)conn.execute_batch(on ? "PRAGMA foreign_keys = ON;" : "PRAGMA foreign_keys = OFF;");
}

// The legacy step, for a file whose user_version is above 0; whether it
// upgraded the file.
DbResult<bool> migrate_legacy(sql::Connection& conn, std::int32_t user_version, Logger& logger,
                              const UserDbMigrations& migrations, const DbStatusNotifier& notify) {
  const auto pending = pending_or_none(conn, migrations.legacy);
  const bool older_generation = user_version <= kLastLegacyUserVersion;
  std::vector<sql::Migration> to_run;
  if (older_generation) {
    set_foreign_keys(conn, false);
    // The file's own version counts as applied.
    const std::string reached = std::to_string(user_version + kLegacyVersionBase);
    std::vector<sql::Migration> done;
    for (const auto& m : pending) {
      const bool late = user_version < kLegacyLateBefore && m.version == kLegacyLateVersion;
      (m.version > reached || late ? to_run : done).push_back(m);
    }
    record_all(conn, done);
  } else {
    // Upgraded already, but its bookkeeping lost legacy versions: running
    // them again would fail on the tables they create.
    record_all(conn, pending);
  }

  if (!to_run.empty()) {
    log_line(logger, false, kLegacyTag, "description", "database execution upgrade!");
    notify(DatabaseStatus::UpgradeStarted);
    auto ran = sql::run_pending_migrations(conn, to_run, run_legacy_script);
    if (!ran) {
      log_line(logger, true, kLegacyTag, "error", ran.error().message);
      notify(DatabaseStatus::UpgradeFailed);
      if (older_generation) set_foreign_keys(conn, true);
      return std::unexpected(raise_db_error(DbError::open_failed(ran.error().message)));
    }
    notify(DatabaseStatus::UpgradeFinished);
  }
  // Back on whatever the split left to run: the directed-users cascade
  // depends on it for the life of the connection.
  if (older_generation) set_foreign_keys(conn, true);
  // The legacy set ends with the tables of the current set up to this
  // version; later ones run as they do on any file.
  auto covered = pending_or_none(conn, migrations.current);
  std::erase_if(covered, [](const sql::Migration& m) { return m.version > kLegacyCoversUpTo; });
  record_all(conn, covered);
  return !to_run.empty();
}

}  // namespace

DbResult<void> migrate_user_db(sql::Connection& conn, Logger& logger,
                               const UserDbMigrations& migrations, const DbStatusNotifier& notify) {
  // An unreadable version skips the legacy step: the current set decides.
  bool legacy_upgraded = false;
  if (auto version = conn.query_one<std::int32_t>("PRAGMA user_version"); version && *version > 0) {
    auto legacy = migrate_legacy(conn, *version, logger, migrations, notify);
    if (!legacy) return std::unexpected(std::move(legacy.error()));
    legacy_upgraded = *legacy;
  }

  auto pending = sql::pending_migrations(conn, migrations.current);
  if (!pending) return {};
  if (pending->empty()) {
    log_line(logger, false, kMigrationTag, "description", "database no need to upgrade!");
    return {};
  }
  log_line(logger, false, kMigrationTag, "description", "database execution upgrade!");
  // After the legacy step's upgrade the host has heard of one already: the
  // rest of it is told only if it fails.
  if (!legacy_upgraded) notify(DatabaseStatus::UpgradeStarted);
  auto ran = sql::run_pending_migrations(conn, *pending);
  if (!ran) {
    log_line(logger, true, kMigrationTag, "description", "database upgrade failed!");
    notify(DatabaseStatus::UpgradeFailed);
    return std::unexpected(raise_db_error(DbError::open_failed(ran.error().message)));
  }
  if (!legacy_upgraded) notify(DatabaseStatus::UpgradeFinished);
  return {};
}

DbResult<std::shared_ptr<sql::ConnectionPool>> open_user_db_pool(const UserDbFile& file,
                                                                 Logger& logger,
                                                                 const UserDbMigrations& migrations,
                                                                 const DbStatusNotifier& notify) {
  auto factory = [file]() -> sql::SqlResult<sql::Connection> {
    sql::OpenOptions options;
    if (file.encrypted) options.key = user_db_key(file.app_key, file.user_id);
    return sql::Connection::open(file.path, options);
  };
  auto validate = [](sql::Connection& conn) -> sql::SqlResult<void> {
    auto one = conn.query_one<std::int64_t>("SELECT 1");
    if (!one) return std::unexpected(std::move(one.error()));
    return {};
  };
  auto pool = sql::ConnectionPool::open(
      std::move(factory),
      std::chrono::duration_cast<std::chrono::milliseconds>(kUserDbCheckoutTimeout),
      std::move(validate));
  if (!pool) return std::unexpected(raise_db_error(DbError::open_failed(pool.error().message)));
  {
    auto conn = (*pool)->get();
    if (!conn) return std::unexpected(raise_db_error(DbError::open_failed(conn.error().message)));
    if (auto wal = (*conn)->execute_batch("PRAGMA journal_mode=WAL;"); !wal) {
      return std::unexpected(raise_db_error(DbError::open_failed(wal.error().message)));
    }
    if (auto migrated = migrate_user_db(**conn, logger, migrations, notify); !migrated) {
      return std::unexpected(std::move(migrated.error()));
    }
  }
  return std::move(*pool);
}

}  // namespace vlim
