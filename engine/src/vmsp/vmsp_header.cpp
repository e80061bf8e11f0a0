/*
 * Renders a frame's header byte, once split into its fields, as text for people to read. The names
 * of type and QoS are string literals, while the forms that carry numbers or several fields are
 * built with fmt into new strings.
 */
#include "engine/src/vmsp/vmsp_header.h"

#include <fmt/format.h>

namespace vlim {

std::string_view to_text(VmspType type) noexcept {
  switch (type) {
    case VmspType::Symmetric: return "Symmetric";
    case VmspType::Connect: return "Connect";
    case VmspType::ConnectAck: return "ConnectAck";
    case VmspType::Publish: return "Publish";
    case VmspType::PublishAck: return "PublishAck";
    case VmspType::Query: return "Query";
    case VmspType::QueryAck: return "QueryAck";
    case VmspType::QueryConfirm: return "QueryConfirm";
    case VmspType::Subscribe: return "Subscribe";
    case VmspType::SubAck: return "SubAck";
    case VmspType::Unsubscribe: return "Unsubscribe";
    case VmspType::UnsubAck: return "UnsubAck";
    case VmspType::PingReq: return "PingReq";
    case VmspType::PingResp: return "PingResp";
    case VmspType::Disconnect: return "Disconnect";
    case VmspType::Reserve: return "Reserve";
  }
  // A type taken from a header byte is four bits wide, 0 to 15, and each of these has a name
  // above.
  return "Reserve";
}

// The cast is needed because fmt does not print a scoped enum by itself.
std::string to_debug(VmspType type) {
  return fmt::format("{}({})", to_text(type), static_cast<unsigned>(type));
}

std::string_view to_debug(VmspQos qos) noexcept {
  switch (qos) {
    case VmspQos::QosAtMostOnce: return "QosAtMostOnce";
    case VmspQos::QosAtLastOnce: return "QosAtLastOnce";
    case VmspQos::QosExactlyOnce: return "QosExactlyOnce";
    case VmspQos::QosDefault: return "QosDefault";
  }
  return "QosDefault";
}

// Doubled braces print as single ones. Byte 0x32 reads as Publish(3), dup false, QosAtLastOnce,
// retain false.
std::string VmspHeader::debug() const {
  return fmt::format("VmspHeader {{ vmsp_type: {}, dup: {}, qos: {}, retain: {} }}",
                     to_debug(vmsp_type), dup, to_debug(qos), retain);
}

}  // namespace vlim
