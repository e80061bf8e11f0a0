#include "engine/src/vmsp/vmsp_package.h"

namespace vlim {

namespace {

template <class P>
std::optional<VmspPackage> wrap(std::optional<P> package) {
  if (!package) return std::nullopt;
  return VmspPackage{std::move(*package)};
}

}  // namespace

std::optional<VmspPackage> VmspPackage::decode(VmspHeader header,
                                               std::span<const std::uint8_t> payload) {
  switch (header.vmsp_type) {
    case VmspType::ConnectAck:
      return VmspPackage{VmspConnectAck{{payload.begin(), payload.end()}, header}};
    case VmspType::Publish: return wrap(VmspPublish::decode(header, payload));
    case VmspType::PublishAck: return wrap(VmspPublishAck::decode(header, payload));
    case VmspType::QueryAck: return wrap(VmspQueryAck::decode(header, payload));
    case VmspType::PingResp: return VmspPackage{VmspPingResp{}};
    case VmspType::Disconnect: return wrap(VmspDisconnectAck::decode(header, payload));
    default: return std::nullopt;
  }
}

std::string_view VmspPackage::text() const noexcept {
  static constexpr std::string_view kNames[] = {"ConnectAck", "Publish",  "PublishAck",
                                                "QueryAck",   "PingResp", "DisconnectAck"};
  return kNames[value.index()];
}

}  // namespace vlim
