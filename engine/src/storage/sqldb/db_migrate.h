#pragma once
// The blocking part of opening a user database: the pool with its key and
// WAL journal, and the schema migrations with their split between the
// legacy and the current set. Runs on a blocking-pool thread.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "engine/src/engine_def/database_status.h"
#include "engine/src/storage/sqldb/db_error.h"
#include "engine/src/storage/sqldb/schema.h"

namespace vlim {

namespace common::sql {
class Connection;
class ConnectionPool;
}  // namespace common::sql

namespace logging {
class Logger;
}

// How long an operation waits for the connection.
inline constexpr std::chrono::seconds kUserDbCheckoutTimeout{300};

// Where a user's database lives and how it is keyed.
struct UserDbFile {
  std::string path;
  bool encrypted = false;
  // Only for the key, which is derived again for every connection made.
  std::string app_key;
  std::string user_id;
};

// Hands a status code to the host's listener without waiting for it.
using DbStatusNotifier = std::function<void(DatabaseStatus)>;

// Builds the one-connection pool (the key applied in connection set-up,
// before anything reads the file), switches the file to WAL and brings the
// schema up to date. OpenFailed with the error's text when the file cannot
// be opened or read with the key, or a migration fails; the pool is closed
// then.
[[nodiscard]] DbResult<std::shared_ptr<common::sql::ConnectionPool>> open_user_db_pool(
    const UserDbFile& file, logging::Logger& logger, const UserDbMigrations& migrations,
    const DbStatusNotifier& notify);

// The migration step of the open on `conn`. A file of the older generation
// (user_version 1 to 9998) gets the legacy migrations above its version
// (and "200008.1" below version 12) with foreign keys off, the others
// recorded as applied; after the legacy step the current set is recorded
// without running. Then the current set's pending migrations run. Codes 3,
// 4 and 5 go to `notify` around each run.
[[nodiscard]] DbResult<void> migrate_user_db(common::sql::Connection& conn, logging::Logger& logger,
                                             const UserDbMigrations& migrations,
                                             const DbStatusNotifier& notify);

}  // namespace vlim
