/*
 * Holds a query together with the request that receives its answer, and encodes it on demand in
 * the layout shared with publishes.
 */
#include "engine/src/vmsp/package/query.h"

#include "engine/src/vmsp/package/topic_payload.h"

namespace vlim {

VmspQuery::VmspQuery(std::string topic, std::string target_id, std::unique_ptr<Request> request,
                     std::uint8_t qos)
    : topic(std::move(topic)),
      target_id(std::move(target_id)),
      request(std::move(request)),
      header(VmspHeader::of(VmspType::Query, qos)) {}

// Encodes `message_id` as it stands at the call, so the id must be assigned first.
VmspResult<std::vector<std::uint8_t>> VmspQuery::payload() const {
  return topic_payload(topic, target_id, message_id, request.get());
}

}  // namespace vlim
