/*
 * Serialises the Connect payload from the stored login and device fields. Fields are appended to
 * one writer in wire order, and the first string that cannot be written ends the attempt with its
 * error. The header, server list and request are held for other code and add no bytes here.
 */
#include "engine/src/vmsp/package/connect.h"

#include "engine/src/vmsp/package/digest.h"
#include "engine/src/vmsp/vmsp_stream.h"

namespace vlim {

namespace {
constexpr std::string_view kProtocolName = "Velnet";
constexpr std::uint8_t kConnectFlags = 0xC4;
constexpr std::uint8_t kReconnectKickFlag = 0x02;
constexpr std::uint8_t kNoDeviceIdFlag = 0x01;
constexpr std::uint8_t kSecondFlags = 0x80;
constexpr std::uint16_t kKeepAlive = 10;
}  // namespace

VmspConnect::VmspConnect(std::string package_name, std::string app_key, std::string token,
                         std::string device_id, std::string device_info, std::string sdk_version,
                         std::vector<ServerAddr> server_list, std::uint8_t reconnect_kick,
                         std::unique_ptr<Request> request, std::uint8_t protocol_version)
    : package_name(std::move(package_name)),
      device_id(std::move(device_id)),
      app_key(std::move(app_key)),
      token(std::move(token)),
      device_info(std::move(device_info)),
      sdk_version(std::move(sdk_version)),
      server_list(std::move(server_list)),
      request(std::move(request)),
      protocol_version(protocol_version),
      reconnect_kick(reconnect_kick) {}

VmspResult<std::vector<std::uint8_t>> VmspConnect::payload() const {
  // Only version 4 gets the second flags and digest; any other number is written out with the
  // plain layout.
  const bool v4 = protocol_version == kProtocolVersionWithDigest;
  VmpsStreamWriter w;
  if (auto r = w.write_string(kProtocolName); !r) return std::unexpected(r.error());
  w.write_u8(protocol_version);
  std::uint8_t flags = kConnectFlags;
  if (reconnect_kick != 0) flags |= kReconnectKickFlag;
  // With a reconnect kick and no device id, the flags are 0xC4 | 0x02 | 0x01 = 0xC7. The empty
  // device id is still written below, so the field order stays fixed.
  if (device_id.empty()) flags |= kNoDeviceIdFlag;
  w.write_u8(flags);
  if (v4) w.write_u8(kSecondFlags);
  w.write_u16(kKeepAlive);
  const std::string info = device_info + "-" + sdk_version;
  for (const std::string* s : {&device_id, &package_name, &info, &app_key, &token}) {
    if (auto r = w.write_string(*s); !r) return std::unexpected(r.error());
  }
  if (v4) {
    // The digest covers all bytes written so far, so any new field must be written before this
    // point.
    const auto digest = vmsp_digest(w.bytes());
    if (!digest) return std::unexpected(digest.error());
    w.write_bytes(*digest);
  }
  return w.take();
}

}  // namespace vlim
