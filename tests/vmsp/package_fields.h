/*
 * Flattens a decoded package into one string: its own text first, then the fields of whichever
 * alternative its variant holds, with the branch for each type chosen at compile time.
 */
#pragma once
// Every received field of an inbound package as one text, so that two ways
// of decoding the same frame can be compared whole.

#include <string>
#include <variant>
#include <vector>

#include "engine/src/vmsp/vmsp_package.h"

namespace vlim::test {

inline std::string package_fields(const VmspPackage& package) {
  std::string out(package.text());
  // Puts a '|' before each part, in argument order: add("a", "b") appends "|a|b".
  const auto add = [&out](const auto&... parts) {
    ((out += '|', out += parts), ...);
  };
  // Copies by range, so zero bytes inside a payload are kept.
  const auto bytes = [](const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); };
  const auto number = [](auto n) { return std::to_string(n); };
  // An alternative without a branch below adds nothing, leaving just text() to tell two such
  // packages apart.
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, VmspConnectAck>) {
          add(p.header.debug(), bytes(p.payload));
        } else if constexpr (std::is_same_v<P, VmspQueryAck>) {
          add(p.header.debug(), number(p.time), number(p.status), number(p.message_id),
              bytes(p.body));
        } else if constexpr (std::is_same_v<P, VmspPublish>) {
          // The prefix keeps an empty body ("body ") distinct from an absent one ("no body").
          add(p.header.debug(), p.topic, p.target_id, number(p.message_id),
              p.body ? "body " + bytes(*p.body) : std::string("no body"));
        } else if constexpr (std::is_same_v<P, VmspPublishAck>) {
          add(p.header.debug(), p.msg_uid, number(p.time), number(p.status),
              number(p.message_id));
        } else if constexpr (std::is_same_v<P, VmspDisconnectAck>) {
          add(number(static_cast<int>(p.code)));
        }
      },
      package.value);
  return out;
}

}  // namespace vlim::test
