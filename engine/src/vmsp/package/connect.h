#pragma once
// The client's Connect: the first package on a new link.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/src/navi/navi_data.h"
#include "engine/src/vmsp/request/request.h"
#include "engine/src/vmsp/vmsp_error.h"
#include "engine/src/vmsp/vmsp_header.h"

namespace vlim {

struct VmspConnect {
  // The protocol version whose layout carries second flags and a digest.
  static constexpr std::uint8_t kProtocolVersionWithDigest = 4;

  std::string package_name;
  std::string device_id;
  std::string app_key;
  std::string token;
  std::string device_info;
  std::string sdk_version;
  std::vector<ServerAddr> server_list;  // the servers the connect walks, in order
  std::unique_ptr<Request> request;     // receives the ConnectAck
  VmspHeader header = VmspHeader::of(VmspType::Connect, 2);
  std::uint8_t protocol_version = 3;  // 4 when the anti-hijack switch is on
  std::uint8_t reconnect_kick = 0;    // 1 on automatic reconnects that may kick

  VmspConnect(std::string package_name, std::string app_key, std::string token,
              std::string device_id, std::string device_info, std::string sdk_version,
              std::vector<ServerAddr> server_list, std::uint8_t reconnect_kick,
              std::unique_ptr<Request> request, std::uint8_t protocol_version);

  // "Velnet", version, flags (0xC4, +0x02 reconnect kick, +0x01 no device
  // id), version 4: 0x80; u16 10; device id, package name,
  // "<device info>-<SDK version>", app key, token; version 4: the digest of
  // everything before it.
  [[nodiscard]] VmspResult<std::vector<std::uint8_t>> payload() const;
};

}  // namespace vlim
