#pragma once
// The bytes of a protobuf body as a peer sends them.

#include <string>

#include <google/protobuf/message.h>

#include "tests/support/vmsp_wire.h"

namespace vlim::test {

// Required fields may be left out: a peer may send a body a client refuses.
inline wire::Bytes body_of(const google::protobuf::Message& message) {
  const std::string bytes = message.SerializePartialAsString();
  return wire::Bytes(bytes.begin(), bytes.end());
}

}  // namespace vlim::test
