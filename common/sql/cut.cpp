/*
 * Ties a cut flag to one connection through three SQLite hooks that receive the scope as their
 * context. The trace hook clears committed_ when a statement begins, the commit hook refuses the
 * commit or sets committed_, and the progress handler interrupts only while committed_ is false.
 * Connection::is_cut() reads the same flag for loops that run no statement.
 */
#include "common/sql/cut.h"

#include <sqlite3.h>

#include "common/sql/connection.h"

namespace vlim::common::sql {

// SQLite's hooks take a plain pointer, the scope. Non-zero interrupts the
// statement (the progress handler) or turns the commit into a rollback (the
// commit hook).
int CutScope::on_progress(void* scope) noexcept {
  const auto* self = static_cast<const CutScope*>(scope);
  return !self->committed_ && self->cut_.is_cut() ? 1 : 0;
}

int CutScope::on_commit(void* scope) noexcept {
  auto* self = static_cast<CutScope*>(scope);
  if (self->cut_.is_cut()) return 1;
  self->committed_ = true;
  return 0;
}

int CutScope::on_statement(unsigned, void* scope, void*, void*) noexcept {
  static_cast<CutScope*>(scope)->committed_ = false;
  return 0;
}

CutScope::CutScope(Connection& conn, const Cut& cut) noexcept : conn_(conn), cut_(cut) {
  conn_.cut_ = &cut;
  // The hooks keep the raw `this`, so the destructor must clear them before the scope's memory
  // goes away.
  sqlite3_progress_handler(conn_.handle(), kStepsBetweenLooks, &on_progress, this);
  (void)sqlite3_commit_hook(conn_.handle(), &on_commit, this);
  (void)sqlite3_trace_v2(conn_.handle(), SQLITE_TRACE_STMT, &on_statement, this);
}

CutScope::~CutScope() {
  conn_.cut_ = nullptr;
  sqlite3_progress_handler(conn_.handle(), 0, nullptr, nullptr);
  (void)sqlite3_commit_hook(conn_.handle(), nullptr, nullptr);
  (void)sqlite3_trace_v2(conn_.handle(), 0, nullptr, nullptr);
}

bool Connection::is_cut() const noexcept {
  return cut_ != nullptr && cut_->is_cut();
}

SqlError Connection::cut_error() {
  // Carries the code an interrupted statement reports, so callers can handle both alike.
  return SqlError::sqlite(SQLITE_INTERRUPT, "the work was cut short");
}

}  // namespace vlim::common::sql
