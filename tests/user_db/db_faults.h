#pragma once
// Fault injection for the user-database tests: a trigger that makes chosen
// writes fail the way a failing statement does.

#include <string>
#include <string_view>

#include "tests/support/user_db_fixture.h"

namespace vlim::test {

// Every `event` ("INSERT", "UPDATE" or "DELETE") on `table` for which
// `condition` holds (over NEW or OLD) fails with the message "refused".
// Returns the trigger's name, for dropping it.
inline std::string refuse_writes(TestUserDb& t, std::string_view table, std::string_view event,
                                 std::string_view condition) {
  static int made = 0;
  const std::string name = "refuse_" + std::to_string(++made);
  t.connect()
      .execute_batch("CREATE TRIGGER " + name + " BEFORE " + std::string(event) + " ON " +
                     std::string(table) + " WHEN " + std::string(condition) +
                     " BEGIN SELECT RAISE(ABORT, 'refused'); END;")
      .value();
  return name;
}

}  // namespace vlim::test
