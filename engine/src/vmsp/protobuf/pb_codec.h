#pragma once
// Encoding and strict decoding of VMSP bodies.
//
// The protobuf runtime alone is too lenient for bodies that come from a peer:
// it merges a repeated singular message field instead of replacing it, treats
// a known field with the wrong wire type as unknown, keeps invalid UTF-8 in
// proto2 strings and keeps unknown groups. Every peer body is therefore
// checked by a descriptor-driven pre-scan before the runtime parses it;
// the types that come in bulk are first tried by a decoder that checks and
// fills in one pass and leaves anything unusual to that path
// (pb_fast_decode.h).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

namespace vlim {

enum class PbDecodeFailure : std::uint8_t {
  Truncated,        // input ends inside a tag, a value or a length-delimited field
  MalformedVarint,  // a varint longer than 10 bytes (a length or tag longer than 5)
  MalformedTag,     // field number 0, an undefined wire type, a stray or mismatched group end
  WrongWireType,    // a known field arrived with a wire type other than its declared one
  InvalidUtf8,      // a known string field that is not valid UTF-8
  MissingRequired,  // the decoded body lacks a required field, at any nesting level
  TooLarge,         // the body does not fit the runtime's 2 GiB limit
  Rejected,         // the runtime refused bytes that passed the pre-scan
};

[[nodiscard]] std::string_view to_string(PbDecodeFailure kind) noexcept;

struct PbDecodeError {
  PbDecodeFailure kind;
  std::string message;  // name of the outermost message being decoded
  std::string detail;   // the offending field, or the missing required fields
  [[nodiscard]] std::string to_string() const;
  bool operator==(const PbDecodeError&) const = default;
};

struct PbEncodeError {
  std::string message;  // name of the message that could not be encoded
  std::string detail;   // the missing required fields, or "too large"
  [[nodiscard]] std::string to_string() const;
  bool operator==(const PbEncodeError&) const = default;
};

using PbBytes = std::vector<std::uint8_t>;

// Whether a body that lacks required fields decodes: Refuse for bodies read
// as the schema declares them, Allow for answers that read an absent field as
// 0 or empty (every other check stays).
enum class PbRequired : std::uint8_t { Refuse, Allow };

// Clears `out`, checks `bytes` strictly and decodes them into it. On failure
// `out` holds nothing that may be used.
[[nodiscard]] std::expected<void, PbDecodeError> pb_decode_into(
    std::span<const std::uint8_t> bytes, google::protobuf::Message& out,
    PbRequired required = PbRequired::Refuse);

template <class M>
[[nodiscard]] std::expected<M, PbDecodeError> pb_decode(std::span<const std::uint8_t> bytes) {
  M message;
  if (auto ok = pb_decode_into(bytes, message); !ok) return std::unexpected(std::move(ok.error()));
  return message;
}

template <class M>
[[nodiscard]] std::expected<M, PbDecodeError> pb_decode(std::string_view bytes) {
  return pb_decode<M>(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// pb_decode without the required-field check: a missing field stays unset.
template <class M>
[[nodiscard]] std::expected<M, PbDecodeError> pb_decode_lenient(
    std::span<const std::uint8_t> bytes) {
  M message;
  if (auto ok = pb_decode_into(bytes, message, PbRequired::Allow); !ok)
    return std::unexpected(std::move(ok.error()));
  return message;
}

template <class M>
[[nodiscard]] std::expected<M, PbDecodeError> pb_decode_lenient(std::string_view bytes) {
  return pb_decode_lenient<M>(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Checks the required fields, then encodes into a buffer of exactly the
// computed size (sizes are computed once).
[[nodiscard]] std::expected<PbBytes, PbEncodeError> pb_encode(
    const google::protobuf::Message& message);

}  // namespace vlim
