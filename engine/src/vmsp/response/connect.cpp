/*
 * Decodes a connect answer in wire order: a 16-bit code, then, on success, the fields that a set
 * of flags announces. Each read moves the reader on, so an announced field must be read in its
 * place even when its value is not needed, and a failed read gives up the whole answer.
 */
#include "engine/src/vmsp/response/connect.h"

#include "engine/src/engine_context/engine_log.h"
#include "engine/src/vmsp/vmsp_stream.h"

namespace vlim {

namespace {

constexpr std::uint8_t kUserIdFlag = 0x01;
constexpr std::uint8_t kSecondTextFlag = 0x02;
constexpr std::uint8_t kConnectTimeFlag = 0x04;
constexpr std::uint8_t kLastMessageIdFlag = 0x08;

}  // namespace

std::optional<ConnectResponse> ConnectResponse::from_pb_data(
    const EngineContext& engine, std::uint8_t protocol_version,
    std::span<const std::uint8_t> payload) {
  VmspStreamReader reader(payload);
  const auto code = reader.read_u16();
  if (!code) return std::nullopt;
  ConnectResponse out;
  out.code = connect_ack_code_from_wire(*code);
  log_fields(engine, LogLevel::Debug, "P-connect_from_server_code-S", "code", {to_text(out.code)});
  if (out.code != ConnectAckCode::Success) return out;

  // Without version 4 no flag byte is read, and these three fields are required.
  std::uint8_t flags = kUserIdFlag | kSecondTextFlag | kConnectTimeFlag;
  if (protocol_version == 4) {
    const auto read = reader.read_u8();
    if (!read) return std::nullopt;
    flags = *read;
  }
  // For example, version 4 with flags 0x05 reads the user id, then directly the connect time;
  // second_text stays unset.
  if (flags & kUserIdFlag) {
    out.user_id = reader.read_string();
    if (!out.user_id) return std::nullopt;
  }
  if (flags & kSecondTextFlag) {
    out.second_text = reader.read_string();
    if (!out.second_text) return std::nullopt;
  }
  if (flags & kConnectTimeFlag) {
    const auto time = reader.read_u64();
    if (!time) return std::nullopt;
    out.connect_time = static_cast<std::int64_t>(*time);
  }
  if (protocol_version == 4 && (flags & kLastMessageIdFlag)) {
    const auto id = reader.read_u16();
    if (!id) return std::nullopt;
    out.last_message_id = *id;
  }
  return out;
}

}  // namespace vlim
