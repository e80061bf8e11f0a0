/*
 * Checks that a server address gets the wss prefix for protocol 6 and ws for 5, and comes back
 * bare for 1, 2 and 9.
 */
#include "engine/src/navi/navi_data.h"

#include <gtest/gtest.h>

namespace vlim {
namespace {

TEST(ServerAddr, ConnectableAddrPrefixesWebSockets) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {6, "wss://h:443"}, {5, "ws://h:443"}, {1, "h:443"}, {2, "h:443"}, {9, "h:443"},
  };
  for (const auto& [protocol, expected] : cases) {
    EXPECT_EQ((ServerAddr{"h:443", protocol, 1}.connectable_addr()), expected) << protocol;
  }
}

}  // namespace
}  // namespace vlim
