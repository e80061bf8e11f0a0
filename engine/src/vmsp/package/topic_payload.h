#pragma once
// The payload shared by outbound queries and publishes.

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/src/vmsp/request/request.h"
#include "engine/src/vmsp/vmsp_error.h"

namespace vlim {

// 8 digest bytes, then topic and target id (wire strings), message id (u16)
// and the request's Protocol Buffers bytes; the digest covers the rest.
[[nodiscard]] VmspResult<std::vector<std::uint8_t>> topic_payload(std::string_view topic,
                                                                  std::string_view target_id,
                                                                  std::uint16_t message_id,
                                                                  const Request* request);

}  // namespace vlim
