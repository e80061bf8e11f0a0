// The decoders' UTF-8 check of string fields against the byte-by-byte
// validator (valid_prefix), which shares no code with them: the checked
// path's and the one-pass decoder's of the bulk types.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/utf8.h"
#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/vmsp/protobuf/pb_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1000) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  // PbRtcSetKVRequest: key (field 1) holds the text, value (field 2) is empty.
  std::string body = "\x0a";
  for (std::size_t n = size;; n >>= 7) {
    body.push_back(static_cast<char>(n >= 0x80 ? (n & 0x7F) | 0x80 : n));
    if (n < 0x80) break;
  }
  body += text;
  body += std::string("\x12\x00", 2);
  const bool accepted = vlim::pb_decode<vlim::pb::PbRtcSetKVRequest>(body).has_value();
  const bool valid = vlim::common::utf8::valid_prefix(text) == size;
  if (accepted != valid) std::abort();
  // PbPushConfig, decoded in one pass: push_title (field 1) holds the text,
  // between two other texts, so that bytes lie on both sides of it.
  std::string push = "\x2a\x03tpl" + body.substr(0, body.size() - 2) + "\x22\x02{}";
  if (vlim::pb_decode<vlim::pb::PbPushConfig>(push).has_value() != valid) std::abort();
  return 0;
}
