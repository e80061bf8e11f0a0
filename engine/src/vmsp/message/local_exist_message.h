#pragma once
// One stored message as the duplicate tests of pulled batches see it.

#include <cstdint>
#include <string>

namespace vlim {

struct LocalExistMessage {
  std::string msg_uid;         // the server uid; empty when none is stored
  std::int64_t id = 0;         // local id
  std::int64_t msg_cuid = 0;   // client uid
  bool content_empty = false;  // the stored content has length 0

  bool operator==(const LocalExistMessage&) const = default;
};

}  // namespace vlim
