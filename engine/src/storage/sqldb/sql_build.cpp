#include "engine/src/storage/sqldb/sql_build.h"

#include "common/sql/connection.h"
#include "common/sql/statement.h"

namespace vlim::sqldb {

namespace {

void append_name(std::string& out, std::string_view name) {
  out += '`';
  out += name;
  out += '`';
}

}  // namespace

std::string qualified(std::string_view table, std::string_view column) {
  std::string out;
  out.reserve(table.size() + column.size() + 5);
  append_name(out, table);
  out += '.';
  append_name(out, column);
  return out;
}

std::string select_list(std::string_view table, std::span<const std::string_view> columns) {
  std::string out;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ", ";
    out += qualified(table, columns[i]);
  }
  return out;
}

std::string in_list(std::string_view table, std::string_view column, std::size_t count) {
  if (count == 0) return "1=0";
  std::string out = qualified(table, column) + " IN (";
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ", ?";
  out += ')';
  return out;
}

std::string like_contains_pattern(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '%';
  for (char c : text) {
    if (c == '/' || c == '%' || c == '_') out += '/';
    out += c;
  }
  out += '%';
  return out;
}

std::string insert_sql(std::string_view table, const ColumnValues& values, std::string_view verb) {
  std::string out(verb);
  out += ' ';
  append_name(out, table);
  if (values.empty()) return out + " DEFAULT VALUES";
  out += " (";
  std::string params;
  for (std::size_t i = 0; i < values.items().size(); ++i) {
    if (i > 0) {
      out += ", ";
      params += ", ";
    }
    append_name(out, values.items()[i].column);
    params += '?';
  }
  out += ") VALUES (";
  out += params;
  out += ')';
  return out;
}

std::string upsert_sql(std::string_view table, const ColumnValues& values,
                       std::initializer_list<std::string_view> conflict,
                       std::initializer_list<std::string_view> update) {
  std::string out = insert_sql(table, values) + " ON CONFLICT (";
  bool first = true;
  for (auto column : conflict) {
    if (!first) out += ", ";
    append_name(out, column);
    first = false;
  }
  out += ") DO UPDATE SET ";
  first = true;
  for (auto column : update) {
    if (!first) out += ", ";
    append_name(out, column);
    out += " = excluded.";
    append_name(out, column);
    first = false;
  }
  return out;
}

std::string set_sql(const ColumnValues& values) {
  std::string out;
  for (std::size_t i = 0; i < values.items().size(); ++i) {
    if (i > 0) out += ", ";
    append_name(out, values.items()[i].column);
    out += " = ?";
  }
  return out;
}

common::sql::SqlResult<int> bind_values(common::sql::Statement& stmt, const ColumnValues& values,
                                        int first) {
  int index = first;
  for (const auto& item : values.items()) {
    auto bound = std::visit([&](const auto& v) { return stmt.bind(index, v); }, item.value);
    if (!bound) return std::unexpected(std::move(bound.error()));
    ++index;
  }
  return index;
}

}  // namespace vlim::sqldb
