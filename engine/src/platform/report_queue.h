#pragma once
// Reports to a host listener, made under an engine lock and run after it:
// the producer queues a report while it still holds its lock, so reports
// keep the order in which they were made, and goes on; one task at a time
// runs the queued reports in that order, outside every lock. A report that
// takes long (host code) delays only the reports queued behind it.

#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "engine/src/platform/unique_function.h"

namespace vlim {

namespace asio = boost::asio;

class ReportQueue {
 public:
  using Report = UniqueFunction<void()>;

  ReportQueue();

  // Queues `report`; starts a task on `ex` to run the queue unless one runs.
  // Reports still queued when the runtime ends are released unrun.
  void post(const asio::any_io_executor& ex, Report report) const;

 private:
  struct State {
    std::mutex mutex;
    std::deque<Report> waiting;
    bool running = false;  // a task runs the queue
  };
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace vlim
