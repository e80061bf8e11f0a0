#include "engine/src/vmsp/request/message/read_receipt_v2.h"

#include <map>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/user_login.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/protobuf/message_bodies.h"
#include "engine/src/vmsp/protobuf/pb_codec.h"
#include "engine/src/vmsp/request/answer_body.h"

namespace vlim {

SendReadV2Request::SendReadV2Request(std::string_view channel_id, std::vector<std::string> msg_uids,
                                     Callback callback)
    : body_(
          std::make_unique<pb::PbSendReadV2Request>(make_send_read_v2_body(channel_id, msg_uids))),
      msg_uids_(std::move(msg_uids)),
      callback_(std::move(callback)) {}

SendReadV2Request::~SendReadV2Request() = default;

std::vector<std::uint8_t> SendReadV2Request::get_pb_data() const {
  // No field of the body is required: encoding cannot fail.
  return pb_encode(*body_).value_or(PbBytes{});
}

boost::asio::awaitable<void> SendReadV2Request::deal_with_response(
    std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t,
    std::vector<std::uint8_t>, std::optional<std::vector<std::uint8_t>>) {
  auto callback = std::move(callback_);
  if (engine) {
    log_fields(*engine, LogLevel::Debug, "P-send_read_v2_request-S", "ret", {status.name()});
  }
  if (const auto error = answer_error(status, engine)) {
    callback(std::unexpected(*error));
    co_return;
  }
  // Whatever a message held before, readers and counts included.
  const std::string answered = ReadReceiptInfoV2{.has_respond = true}.to_json_string();
  std::map<std::string, std::string> receipts;
  for (const auto& uid : msg_uids_) receipts.insert_or_assign(uid, answered);
  if (auto written =
          co_await engine->db_agent().of(login()).update_message_read_receipt_info_map(std::move(receipts));
      !written) {
    callback(std::unexpected(written.error()));
    co_return;
  }
  callback(co_await engine->db_agent().of(login()).get_message_by_uid_vec(msg_uids_));
}

GetReadV2ReadersRequest::GetReadV2ReadersRequest(std::string msg_uid, std::string_view channel_id,
                                                 Callback callback)
    : body_(std::make_unique<pb::PbGetReadV2ReadersRequest>(
          make_get_readers_body(msg_uid, channel_id))),
      msg_uid_(std::move(msg_uid)),
      callback_(std::move(callback)) {}

GetReadV2ReadersRequest::~GetReadV2ReadersRequest() = default;

std::vector<std::uint8_t> GetReadV2ReadersRequest::get_pb_data() const {
  // The builder sets both required fields: encoding cannot fail.
  return pb_encode(*body_).value_or(PbBytes{});
}

boost::asio::awaitable<void> GetReadV2ReadersRequest::deal_with_response(
    std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t,
    std::vector<std::uint8_t>, std::optional<std::vector<std::uint8_t>> body) {
  auto callback = std::move(callback_);
  if (engine) {
    log_fields(*engine, LogLevel::Debug, "P-get_read_receipt_v2_readers-S", "deal_with_response",
               {status.name()});
  }
  if (const auto error = answer_error(status, engine)) {
    callback(std::unexpected(*error));
    co_return;
  }
  // A reader's absent user or time reads as empty or 0.
  auto answer = read_answer<pb::PbGetReadV2ReadersResponse>(status, body, PbRequired::Allow);
  if (!answer) {
    callback(std::unexpected(answer.error()));
    co_return;
  }
  ReadReceiptV2Readers got = read_readers(*answer);
  if (got.total_count < 0) {
    // A count of members is never negative: stored as unsigned it would be
    // read back as some four billion.
    log_fields(*engine, LogLevel::Warn, "P-get_read_receipt_v2_readers-S",
               "negative_total_count|msg_uid", {got.total_count, msg_uid_});
    got.total_count = 0;
  }

  if (!got.readers.empty()) {
    // A user listed twice keeps the later time, but is counted twice.
    ReadReceiptInfoV2 info{.has_respond = false,
                           .read_count = static_cast<std::uint32_t>(got.readers.size()),
                           .total_count = static_cast<std::uint32_t>(got.total_count)};
    for (const auto& reader : got.readers) {
      info.respond_user_map.insert_or_assign(reader.user_id,
                                             static_cast<std::uint64_t>(reader.read_time));
    }
    // The readers reach the caller even when they cannot be kept; the
    // agent records why. Once the login that asked has ended, they are its
    // no more: nothing is kept and the caller hears so.
    auto kept = co_await engine->db_agent().of(login()).update_message_read_receipt_info(
        msg_uid_, info.to_json_string());
    if (!kept && kept.error() == EngineError::ConnectionClosed) {
      callback(std::unexpected(kept.error()));
      co_return;
    }
    callback(std::move(got));
    co_return;
  }

  auto stored = co_await engine->db_agent().of(login()).get_message_by_uid(msg_uid_);
  if (!stored && stored.error() == EngineError::ConnectionClosed) {
    callback(std::unexpected(stored.error()));
    co_return;
  }
  if (!stored || !*stored) {
    callback(std::move(got));
    co_return;
  }
  ReadReceiptV2Readers kept;
  if (const auto& info = (*stored)->read_receipt_info_v2) {
    kept.total_count = static_cast<std::int32_t>(info->total_count);
    kept.readers.reserve(info->respond_user_map.size());
    for (const auto& [user_id, read_time] : info->respond_user_map) {
      kept.readers.push_back({user_id, static_cast<std::int64_t>(read_time)});
    }
  }
  callback(std::move(kept));
}

}  // namespace vlim
