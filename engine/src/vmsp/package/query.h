#pragma once
// An outbound query: an operation whose answer is a QueryAck.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/src/vmsp/request/request.h"
#include "engine/src/vmsp/vmsp_error.h"
#include "engine/src/vmsp/vmsp_header.h"

namespace vlim {

// How long the command loop waits for the answer of a query or publish made
// by hand; the request builder sets the engine's own request time-out.
inline constexpr std::chrono::milliseconds kVmspRequestTimeout = std::chrono::seconds(30);

struct VmspQuery {
  std::string topic;      // operation name, e.g. "pullMsg"
  std::string target_id;  // conversation target or room id; may be empty
  std::chrono::milliseconds timeout = kVmspRequestTimeout;
  std::unique_ptr<Request> request;  // receives the answer
  std::uint64_t cancel_id = 0;       // 0: cannot be cancelled before it is sent
  VmspHeader header = VmspHeader::of(VmspType::Query);
  std::uint16_t message_id = 0;  // assigned when the query is sent

  VmspQuery(std::string topic, std::string target_id, std::unique_ptr<Request> request,
            std::uint8_t qos);

  // Digest, then topic, target id, message id and the request's body.
  // MissingRequest once the request has been taken out.
  [[nodiscard]] VmspResult<std::vector<std::uint8_t>> payload() const;
};

}  // namespace vlim
