#pragma once
// A prepared statement with typed binding and reading.
//
// Bindable: every integer width, bool, double, text (std::string,
// std::string_view, const char*), blobs (Blob, std::vector<std::uint8_t>),
// std::optional of any of these (nullopt binds NULL) and std::nullptr_t.
// Readable: the same types; a NULL reads only into std::optional, an integer
// only into a type that holds it.

#include <sqlite3.h>

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/sql/sql_error.h"

namespace vlim::common::sql {

// Bytes bound or read as a BLOB.
struct Blob {
  std::span<const std::uint8_t> bytes;
};

template <class T>
concept SqlInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3_stmt* stmt) noexcept : stmt_(stmt) {}  // takes ownership
  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept {
    if (this != &other) {
      finalize();
      stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { finalize(); }

  [[nodiscard]] sqlite3_stmt* handle() const noexcept { return stmt_; }
  [[nodiscard]] std::string_view sql() const noexcept { return sqlite3_sql(stmt_); }

  // Binds parameter `index` (1-based).
  SqlResult<void> bind(int index, std::nullptr_t) { return check(sqlite3_bind_null(stmt_, index)); }
  SqlResult<void> bind(int index, bool value) {
    return check(sqlite3_bind_int(stmt_, index, value ? 1 : 0));
  }
  template <SqlInteger T>
  SqlResult<void> bind(int index, T value) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (value > static_cast<T>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(SqlError::of(SqlError::Kind::Conversion,
                                            "unsigned value does not fit a 64-bit integer"));
      }
    }
    return check(sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value)));
  }
  SqlResult<void> bind(int index, double value) {
    return check(sqlite3_bind_double(stmt_, index, value));
  }
  SqlResult<void> bind(int index, std::string_view text) {
    return check(
        sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  // Binds text without copying it: it must stay unchanged until reset().
  SqlResult<void> bind_static(int index, std::string_view text) {
    return check(
        sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
  }
  SqlResult<void> bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  SqlResult<void> bind(int index, const char* text) {
    return text == nullptr ? bind(index, nullptr) : bind(index, std::string_view(text));
  }
  SqlResult<void> bind(int index, Blob blob) {
    // A zero-length blob stays a blob, never NULL.
    if (blob.bytes.empty()) return check(sqlite3_bind_zeroblob(stmt_, index, 0));
    return check(
        sqlite3_bind_blob64(stmt_, index, blob.bytes.data(), blob.bytes.size(), SQLITE_TRANSIENT));
  }
  SqlResult<void> bind(int index, const std::vector<std::uint8_t>& bytes) {
    return bind(index, Blob{bytes});
  }
  template <class T>
  SqlResult<void> bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }
  SqlResult<void> bind(int index, std::nullopt_t) { return bind(index, nullptr); }

  // Binds `args` to parameters 1..n.
  template <class... Args>
  SqlResult<void> bind_all(const Args&... args) {
    SqlResult<void> result;
    int index = 0;
    ((result = result ? bind(++index, args) : result), ...);
    return result;
  }

  // Runs one step: true when a row is ready to read, false when done.
  SqlResult<bool> step();

  // Runs the statement to its end; returns the number of rows changed.
  SqlResult<std::int64_t> run();

  // Makes the statement ready to run again and drops its bindings.
  void reset() noexcept {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  [[nodiscard]] int column_count() const noexcept { return sqlite3_column_count(stmt_); }
  [[nodiscard]] bool is_null(int column) const noexcept {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
  }

  // Reads column `column` (0-based) of the current row as T.
  template <class T>
  SqlResult<T> get(int column) const;

  // Reads the first sizeof...(T) columns of the current row.
  template <class... T>
  SqlResult<std::tuple<T...>> row() const {
    return row_impl<T...>(std::index_sequence_for<T...>{});
  }

 private:
  SqlResult<void> check(int rc) const;
  SqlError column_error(int column, const char* wanted) const;
  static SqlError no_column(int column);
  SqlResult<std::int64_t> get_int64(int column) const;

  template <class... T, std::size_t... I>
  SqlResult<std::tuple<T...>> row_impl(std::index_sequence<I...>) const {
    std::tuple<SqlResult<T>...> parts{get<T>(static_cast<int>(I))...};
    SqlError error;
    bool failed = false;
    ((!failed && !std::get<I>(parts) ? (error = std::get<I>(parts).error(), failed = true) : false),
     ...);
    if (failed) return std::unexpected(std::move(error));
    return std::tuple<T...>{std::move(*std::get<I>(parts))...};
  }

  void finalize() noexcept {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }

  sqlite3_stmt* stmt_ = nullptr;
};

template <class T>
SqlResult<T> Statement::get(int column) const {
  // SQLite leaves reads of a column outside the row undefined.
  if (column < 0 || column >= column_count()) return std::unexpected(no_column(column));
  if constexpr (IsOptional<T>::value) {
    if (is_null(column)) return T{};
    auto inner = get<typename T::value_type>(column);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return T{std::move(*inner)};
  } else if constexpr (std::same_as<T, bool>) {
    auto v = get_int64(column);
    if (!v) return std::unexpected(std::move(v.error()));
    return *v != 0;
  } else if constexpr (SqlInteger<T>) {
    auto v = get_int64(column);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!std::in_range<T>(*v)) return std::unexpected(column_error(column, "a narrower integer"));
    return static_cast<T>(*v);
  } else if constexpr (std::same_as<T, double>) {
    const int type = sqlite3_column_type(stmt_, column);
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) {
      return std::unexpected(column_error(column, "a number"));
    }
    return sqlite3_column_double(stmt_, column);
  } else if constexpr (std::same_as<T, std::string>) {
    const int type = sqlite3_column_type(stmt_, column);
    if (type != SQLITE_TEXT && type != SQLITE_BLOB) {
      return std::unexpected(column_error(column, "text"));
    }
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
    return data == nullptr ? std::string() : std::string(data, size);
  } else if constexpr (std::same_as<T, std::vector<std::uint8_t>>) {
    const int type = sqlite3_column_type(stmt_, column);
    if (type != SQLITE_TEXT && type != SQLITE_BLOB) {
      return std::unexpected(column_error(column, "a blob"));
    }
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
    return data == nullptr ? T{} : T(data, data + size);
  } else {
    static_assert(sizeof(T) == 0, "type not readable from a column");
  }
}

}  // namespace vlim::common::sql
