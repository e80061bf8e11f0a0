#pragma once
// One-pass strict decoding of the bodies that arrive in bulk (offline-pull
// pages, pushed messages), in front of pb_decode_into's checked path.
//
// The checked path walks a body once to check it and lets the runtime parse
// it a second time. For the few types that carry most of the bytes, this
// decoder checks each field as it fills the message through its generated
// accessors, so the bytes are read once. It only ever accepts or gives up:
// it accepts exactly the bodies the checked path accepts and that hold
// nothing unusual (no unknown field, no singular message twice, no missing
// required field under PbRequired::Refuse), and then fills the same message
// the checked path would. On anything else it gives up and the checked path
// decodes the same bytes from the start, so every refusal, with its kind and
// text, is the checked path's own.

#include <cstdint>
#include <expected>
#include <span>

#include <google/protobuf/message.h>

#include "engine/src/vmsp/protobuf/pb_codec.h"

namespace vlim {

namespace pb_fast {

// Clears `out` and decodes `bytes` into it when `out` is one of the types
// this decoder knows and the bytes are plainly well formed: true when it
// accepted them. False when it gave up: `out` then holds nothing that may be
// used and the caller decodes the bytes by the checked path.
[[nodiscard]] bool decode(std::span<const std::uint8_t> bytes, google::protobuf::Message& out,
                          PbRequired required);

}  // namespace pb_fast

// pb_decode_into without the one-pass decoder in front: the checked pre-scan
// and the runtime's parse, for every type. Tests compare the two.
[[nodiscard]] std::expected<void, PbDecodeError> pb_decode_into_checked(
    std::span<const std::uint8_t> bytes, google::protobuf::Message& out,
    PbRequired required = PbRequired::Refuse);

}  // namespace vlim
