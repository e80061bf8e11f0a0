#pragma once
// Connection-status reports waiting for the host's listener: one task tells
// them in order, one at a time, while any wait.

#include <deque>
#include <mutex>

#include "engine/src/engine_def/connection_status.h"

namespace vlim {

struct ConnectionStatusReports {
  std::mutex mutex;
  std::deque<ConnectionStatus> waiting;
  bool telling = false;  // a task is telling the listener
};

}  // namespace vlim
