#pragma once
// The shapes of the user database's statements. Identifiers are backquoted
// and, outside SET lists, qualified by their table; every value is a bound
// parameter, so no value ever becomes statement text.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/sql/sql_error.h"

namespace vlim::common::sql {
class Connection;
class Statement;
}  // namespace vlim::common::sql

namespace vlim::sqldb {

// "`table`.`column`".
[[nodiscard]] std::string qualified(std::string_view table, std::string_view column);

// "`t`.`a`, `t`.`b`, …": a whole-row select list in the given column order.
[[nodiscard]] std::string select_list(std::string_view table,
                                      std::span<const std::string_view> columns);

// "`t`.`c` IN (?, ?, ?)" with one parameter per element; "1=0" (matches no
// row) for an empty list.
[[nodiscard]] std::string in_list(std::string_view table, std::string_view column,
                                  std::size_t count);

// The bound pattern of a substring match, "%text%", for a condition written
// "<column> LIKE ? ESCAPE '/'" (kLikeEscape): "/", "%" and "_" in `text` are
// escaped with "/", so every character of `text` matches only itself.
[[nodiscard]] std::string like_contains_pattern(std::string_view text);
inline constexpr std::string_view kLikeEscape = " ESCAPE '/'";

// The columns a record writes and their values, in record order. A value
// absent from the record is not added, so an INSERT leaves its column to the
// default and a SET leaves it unchanged. Texts are views: the record must
// outlive the statement that binds them.
class ColumnValues {
 public:
  using Value = std::variant<std::int64_t, std::string_view>;
  struct Item {
    std::string_view column;
    Value value;
  };

  // Integers of every width; bool as 0 or 1.
  template <class T>
  requires std::integral<T>
  void add(std::string_view column, T value) {
    items_.push_back({column, static_cast<std::int64_t>(value)});
  }
  void add(std::string_view column, std::string_view value) { items_.push_back({column, value}); }
  void add(std::string_view column, const std::string& value) {
    add(column, std::string_view(value));
  }
  void add(std::string_view column, const std::optional<std::string>& value) {
    if (value) add(column, std::string_view(*value));
  }
  template <class T>
  requires std::integral<T>
  void add(std::string_view column, const std::optional<T>& value) {
    if (value) add(column, *value);
  }

  // Leaves `column` out: a SET then keeps what the row holds.
  void drop(std::string_view column) {
    std::erase_if(items_, [column](const Item& item) { return item.column == column; });
  }

  void reserve(std::size_t n) { items_.reserve(n); }
  [[nodiscard]] const std::vector<Item>& items() const noexcept { return items_; }
  [[nodiscard]] bool empty() const noexcept { return items_.empty(); }

 private:
  std::vector<Item> items_;
};

// "INSERT INTO `t` (`a`, `b`) VALUES (?, ?)", or "INSERT INTO `t` DEFAULT
// VALUES" when nothing is set. `verb` may be "REPLACE INTO".
[[nodiscard]] std::string insert_sql(std::string_view table, const ColumnValues& values,
                                     std::string_view verb = "INSERT INTO");

// insert_sql(table, values) followed by " ON CONFLICT (`k`, …) DO UPDATE SET
// `c` = excluded.`c`, …": a row whose `conflict` columns match a stored one
// updates that row's `update` columns instead (a column left out of `values`
// takes its default there too).
[[nodiscard]] std::string upsert_sql(std::string_view table, const ColumnValues& values,
                                     std::initializer_list<std::string_view> conflict,
                                     std::initializer_list<std::string_view> update);

// "`a` = ?, `b` = ?"; empty when nothing is set (the caller then has
// nothing to update).
[[nodiscard]] std::string set_sql(const ColumnValues& values);

// Binds the values in order from parameter `first`; returns the next free
// parameter index.
common::sql::SqlResult<int> bind_values(common::sql::Statement& stmt, const ColumnValues& values,
                                        int first = 1);

}  // namespace vlim::sqldb
