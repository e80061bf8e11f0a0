#pragma once
// RAII connection to one SQLite/SQLCipher database file, with a cache of
// prepared statements. A connection is used by one thread at a time (the pool
// hands it out exclusively).

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/sql/sql_error.h"
#include "common/sql/statement.h"
#include "common/sql/write_mark.h"

namespace vlim::common::sql {

struct OpenOptions {
  bool create = true;  // create the file when missing
  // SQLCipher key. Applied before anything else touches the file and checked
  // at once; absent opens a plain SQLite file.
  std::optional<std::string> key;
  std::chrono::milliseconds busy_timeout{5000};
};

class Cut;

namespace detail {
struct StatementCache;
}

// A statement borrowed from a connection's cache; returned (reset, bindings
// cleared) when it goes out of scope. Must not outlive its connection.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept = default;
  CachedStatement& operator=(CachedStatement&&) = delete;
  ~CachedStatement();

  Statement* operator->() noexcept { return &stmt_; }
  Statement& operator*() noexcept { return stmt_; }

 private:
  friend class Connection;
  CachedStatement(detail::StatementCache* cache, std::string sql, Statement stmt)
      : cache_(cache), sql_(std::move(sql)), stmt_(std::move(stmt)) {}

  detail::StatementCache* cache_;
  std::string sql_;
  Statement stmt_;
};

template <class... Cols>
using RowOf = std::conditional_t<sizeof...(Cols) == 1, std::tuple_element_t<0, std::tuple<Cols...>>,
                                 std::tuple<Cols...>>;

class Connection {
 public:
  [[nodiscard]] static SqlResult<Connection> open(const std::string& path,
                                                  const OpenOptions& options = {});

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  [[nodiscard]] sqlite3* handle() const noexcept { return db_; }

  // Runs a script of one or more statements without parameters.
  SqlResult<void> execute_batch(std::string_view script);

  // A statement from the cache, prepared on first use of `sql`.
  SqlResult<CachedStatement> prepare(std::string_view sql);

  // Runs `sql` with `args` bound; returns the number of rows changed.
  template <class... Args>
  SqlResult<std::int64_t> execute(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto bound = (*stmt)->bind_all(args...); !bound) return std::unexpected(bound.error());
    return (*stmt)->run();
  }

  // The first row; NotFound when there is none.
  template <class... Cols, class... Args>
  SqlResult<RowOf<Cols...>> query_one(std::string_view sql, const Args&... args) {
    auto row = query_optional<Cols...>(sql, args...);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(SqlError::not_found());
    return std::move(**row);
  }

  // The first row, or nullopt when there is none.
  template <class... Cols, class... Args>
  SqlResult<std::optional<RowOf<Cols...>>> query_optional(std::string_view sql,
                                                          const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto bound = (*stmt)->bind_all(args...); !bound) return std::unexpected(bound.error());
    auto more = (*stmt)->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::optional<RowOf<Cols...>>();
    auto row = read_row<Cols...>(**stmt);
    if (!row) return std::unexpected(std::move(row.error()));
    return std::optional<RowOf<Cols...>>(std::move(*row));
  }

  // Every row, in the order the statement yields them.
  template <class... Cols, class... Args>
  SqlResult<std::vector<RowOf<Cols...>>> query_all(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto bound = (*stmt)->bind_all(args...); !bound) return std::unexpected(bound.error());
    std::vector<RowOf<Cols...>> rows;
    while (true) {
      auto more = (*stmt)->step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto row = read_row<Cols...>(**stmt);
      if (!row) return std::unexpected(std::move(row.error()));
      rows.push_back(std::move(*row));
    }
    return rows;
  }

  [[nodiscard]] std::int64_t last_insert_rowid() const noexcept {
    return sqlite3_last_insert_rowid(db_);
  }
  // The mark of what the connection has seen so far (see WriteMark).
  SqlResult<WriteMark> write_mark();

  // True outside an explicit transaction (SQLite's autocommit mode).
  [[nodiscard]] bool autocommit() const noexcept { return sqlite3_get_autocommit(db_) != 0; }

  // Whether the work on the connection has been cut (CutScope): long loops
  // of work that are not statements (converting rows) look at it between
  // rows and give up with cut_error().
  [[nodiscard]] bool is_cut() const noexcept;
  [[nodiscard]] static SqlError cut_error();

  // The error SQLite holds for the last failed call on this connection.
  [[nodiscard]] SqlError last_error(int rc) const;

 private:
  explicit Connection(sqlite3* db);

  template <class... Cols>
  static SqlResult<RowOf<Cols...>> read_row(const Statement& stmt) {
    if constexpr (sizeof...(Cols) == 1) {
      return stmt.get<Cols...>(0);
    } else {
      return stmt.row<Cols...>();
    }
  }

  friend class CutScope;
  sqlite3* db_ = nullptr;
  // The cut of the work under way (CutScope), if any.
  const Cut* cut_ = nullptr;
  std::unique_ptr<detail::StatementCache> cache_;
  // Unique among the connections of the process, for write marks.
  std::uint64_t serial_ = 0;
};

}  // namespace vlim::common::sql
