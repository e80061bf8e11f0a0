#include "common/sql/cut.h"

#include <sqlite3.h>

#include "common/sql/connection.h"

namespace vlim::common::sql {

namespace {

// SQLite's hooks take a plain pointer; both look at the same cut. Non-zero
// interrupts the statement (the progress handler) or turns the commit into
// a rollback (the commit hook).
int look_at_cut(void* cut) {
  return static_cast<const Cut*>(cut)->is_cut() ? 1 : 0;
}

}  // namespace

CutScope::CutScope(Connection& conn, const Cut& cut) noexcept : conn_(conn) {
  conn_.cut_ = &cut;
  void* arg = const_cast<Cut*>(&cut);
  sqlite3_progress_handler(conn_.handle(), kStepsBetweenLooks, &look_at_cut, arg);
  (void)sqlite3_commit_hook(conn_.handle(), &look_at_cut, arg);
}

CutScope::~CutScope() {
  conn_.cut_ = nullptr;
  sqlite3_progress_handler(conn_.handle(), 0, nullptr, nullptr);
  (void)sqlite3_commit_hook(conn_.handle(), nullptr, nullptr);
}

bool Connection::is_cut() const noexcept {
  return cut_ != nullptr && cut_->is_cut();
}

SqlError Connection::cut_error() {
  return SqlError::sqlite(SQLITE_INTERRUPT, "the work was cut short");
}

}  // namespace vlim::common::sql
