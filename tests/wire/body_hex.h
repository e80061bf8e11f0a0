#pragma once
// Encodes a body and returns its bytes as hex; also checks that the bytes
// decode strictly back into the same type and encode again to the same bytes.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/src/vmsp/protobuf/pb_codec.h"
#include "tests/wire/wire_bytes.h"

namespace vlim::test {

inline std::string hex(const google::protobuf::Message& m) {
  auto bytes = pb_encode(m);
  EXPECT_TRUE(bytes) << bytes.error().to_string();
  if (!bytes) return {};
  std::unique_ptr<google::protobuf::Message> back(m.New());
  auto decoded = pb_decode_into(*bytes, *back);
  EXPECT_TRUE(decoded) << m.GetDescriptor()->name() << ": " << decoded.error().to_string();
  if (decoded) {
    EXPECT_EQ(*pb_encode(*back), *bytes) << m.GetDescriptor()->name();
  }
  return to_hex(*bytes);
}

}  // namespace vlim::test
