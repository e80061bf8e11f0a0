// Strict decoding of arbitrary bytes into any body type: never crashes, never
// ends in a runtime refusal the pre-scan should have caught, answers as the
// checked path alone does (the one-pass decoder of the bulk types in front of
// it changes no answer, no error and no decoded message, whether the object
// is fresh, reused or on an arena), and what it accepts encodes and decodes
// again to the same bytes.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <unordered_map>

#include <google/protobuf/arena.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/vmsp/protobuf/pb_codec.h"
#include "engine/src/vmsp/protobuf/pb_fast_decode.h"

namespace {

// pb_decode_into into `out` against the checked path into a fresh object.
void expect_same_as_checked(std::span<const std::uint8_t> body, google::protobuf::Message& out,
                            const google::protobuf::Message& prototype, vlim::PbRequired required) {
  std::unique_ptr<google::protobuf::Message> reference(prototype.New());
  const auto decoded = vlim::pb_decode_into(body, out, required);
  const auto checked = vlim::pb_decode_into_checked(body, *reference, required);
  if (decoded.has_value() != checked.has_value()) std::abort();
  if (!decoded) {
    if (!(decoded.error() == checked.error())) std::abort();
    return;
  }
  if (out.SerializePartialAsString() != reference->SerializePartialAsString()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto* file = vlim::pb::PbMessage::descriptor()->file();
  const auto* descriptor = file->message_type(data[0] % file->message_type_count());
  const auto* prototype =
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor);
  const std::span<const std::uint8_t> body(data + 1, size - 1);

  // One object per type, reused across inputs as the engine's callers may.
  static std::unordered_map<const google::protobuf::Descriptor*,
                            std::unique_ptr<google::protobuf::Message>>
      reused;
  auto& kept = reused[descriptor];
  if (!kept) kept.reset(prototype->New());
  expect_same_as_checked(body, *kept, *prototype, vlim::PbRequired::Refuse);
  {
    google::protobuf::Arena arena;
    expect_same_as_checked(body, *prototype->New(&arena), *prototype, vlim::PbRequired::Allow);
  }

  std::unique_ptr<google::protobuf::Message> message(prototype->New());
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
