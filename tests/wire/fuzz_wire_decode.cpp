// Strict decoding of arbitrary bytes into any body type: never crashes, never
// ends in a runtime refusal the pre-scan should have caught, and what it
// accepts encodes and decodes again to the same bytes.

#include <cstdint>
#include <cstdlib>
#include <memory>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/vmsp/protobuf/pb_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto* file = vlim::pb::PbMessage::descriptor()->file();
  const auto* descriptor = file->message_type(data[0] % file->message_type_count());
  const auto* prototype =
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor);
  std::unique_ptr<google::protobuf::Message> message(prototype->New());
  const std::span<const std::uint8_t> body(data + 1, size - 1);

  auto decoded = vlim::pb_decode_into(body, *message);
  if (!decoded) {
    if (decoded.error().kind == vlim::PbDecodeFailure::Rejected) std::abort();
    return 0;
  }
  auto encoded = vlim::pb_encode(*message);
  if (!encoded) std::abort();
  std::unique_ptr<google::protobuf::Message> again(prototype->New());
  if (!vlim::pb_decode_into(*encoded, *again)) std::abort();
  auto reencoded = vlim::pb_encode(*again);
  if (!reencoded || *reencoded != *encoded) std::abort();
  return 0;
}
