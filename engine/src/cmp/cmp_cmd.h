#pragma once
// One command to a link's command loop: each becomes at most one frame.

#include <cstdint>
#include <memory>
#include <variant>

#include "engine/src/vmsp/package/connect.h"
#include "engine/src/vmsp/package/disconnect.h"
#include "engine/src/vmsp/package/publish.h"
#include "engine/src/vmsp/package/query.h"
#include "engine/src/vmsp/vmsp_header.h"

namespace vlim {

// The acknowledgement of a server's publish (header 0x40).
struct CmpPublishAck {
  std::uint16_t message_id = 0;
};

// The confirmation a QueryAck of QoS above 0 asks for (header 0x70).
struct CmpQueryConfirm {
  std::uint16_t message_id = 0;
};

// A ping request (header 0xC0, no payload).
struct CmpPing {};

struct CmpCmd {
  std::variant<VmspConnect, VmspDisconnect, VmspPublish, CmpPublishAck, VmspQuery, CmpQueryConfirm,
               CmpPing>
      value;

  // The request the command carries, taken out; null for the small frames.
  [[nodiscard]] std::unique_ptr<Request> take_request() {
    return std::visit(
        [](auto& v) -> std::unique_ptr<Request> {
          if constexpr (requires { v.request; }) {
            return std::move(v.request);
          } else {
            return nullptr;
          }
        },
        value);
  }
};

}  // namespace vlim
