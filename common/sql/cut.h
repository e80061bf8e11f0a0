#pragma once
// A stop for the work its owner runs on connections: once cut, a statement
// of that work stops within a few hundred of SQLite's virtual machine steps
// (SQLITE_INTERRUPT) and no commit of it succeeds any more (SQLite turns the
// commit into a rollback), so the work either committed whole before the
// cut or left nothing; a statement whose commit went through before the cut
// is told it succeeded. A cut is for good. The owner cuts from any thread;
// the connection's thread reads it while the work runs.

#include <atomic>

namespace vlim::common::sql {

class Connection;

class Cut {
 public:
  Cut() = default;
  Cut(const Cut&) = delete;
  Cut& operator=(const Cut&) = delete;

  void cut() noexcept { cut_.store(true, std::memory_order_release); }
  [[nodiscard]] bool is_cut() const noexcept { return cut_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> cut_{false};
};

// While it lives, the work on `conn` is cut short by `cut` as described
// above; its hooks go with it, before the connection serves other work.
// One at a time per connection, on the connection's thread; `cut` outlives
// it.
class CutScope {
 public:
  CutScope(Connection& conn, const Cut& cut) noexcept;
  ~CutScope();
  CutScope(const CutScope&) = delete;
  CutScope& operator=(const CutScope&) = delete;

  // How many virtual machine steps a statement takes between two looks at
  // the cut: often enough that a cut stops a long statement at once, seldom
  // enough to cost nothing measurable.
  static constexpr int kStepsBetweenLooks = 256;

 private:
  static int on_progress(void* scope) noexcept;
  static int on_commit(void* scope) noexcept;
  static int on_statement(unsigned event, void* scope, void* statement, void* sql) noexcept;

  Connection& conn_;
  const Cut& cut_;
  // The statement under way has committed: SQLite looks at the progress
  // handler once more before the statement returns, and an interrupt then
  // would report the committed write as cut. Cleared as each statement
  // begins.
  bool committed_ = false;
};

}  // namespace vlim::common::sql
