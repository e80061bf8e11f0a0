#pragma once
// Connection-status reports waiting for the host's listener: told in the
// order of the changes, one at a time, outside the status lock.

#include "engine/src/platform/report_queue.h"

namespace vlim {

struct ConnectionStatusReports : ReportQueue {};

}  // namespace vlim
