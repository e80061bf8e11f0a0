#pragma once
// The mark of what a connection has seen of its database's content (taken
// by Connection::write_mark), in a header of its own for the code that
// keeps marks without running statements.

#include <cstdint>

namespace vlim::common::sql {

// Two equal marks taken on one connection mean that nothing was written
// between them, neither through it (rows or schema) nor by another
// connection to the file. A connection opened anew never gives a mark equal
// to an earlier one's.
struct WriteMark {
  std::uint64_t connection = 0;
  std::int64_t changes = 0;
  std::int64_t data_version = 0;
  std::int64_t schema_version = 0;

  bool operator==(const WriteMark&) const = default;
};

}  // namespace vlim::common::sql
