#pragma once
// The value handed to the host's database-status listener, passed through
// unchanged (the C interface gives the host the same number).

#include <cstdint>

namespace vlim {

enum class DatabaseStatus : std::uint8_t {
  Opened = 1,           // the connecting user's database was opened
  OtherUserClosed = 2,  // the database of another user was closed
  UpgradeStarted = 3,   // a run of pending schema migrations starts
  UpgradeFinished = 4,  // that run has finished
  UpgradeFailed = 5,    // that run failed
};

}  // namespace vlim
