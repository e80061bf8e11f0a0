#pragma once
// Who has read one group message, as the readers query reports it to the host.

#include <cstdint>
#include <string>
#include <vector>

namespace vlim {

// One reader: the user and when they read the message (ms).
struct ReadReceiptV2ReaderInfo {
  std::string user_id;
  std::int64_t read_time = 0;
  bool operator==(const ReadReceiptV2ReaderInfo&) const = default;
};

struct ReadReceiptV2Readers {
  std::vector<ReadReceiptV2ReaderInfo> readers;
  std::int32_t total_count = 0;
  bool operator==(const ReadReceiptV2Readers&) const = default;
};

}  // namespace vlim
