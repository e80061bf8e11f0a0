#pragma once
// Group read receipts: telling the server that the user has read messages
// of a conversation ("rrMsg"), which marks them locally as answered, and
// asking who has read one message ("rrList"), whose answer is kept in that
// message's read-receipt state.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/src/engine_def/read_receipt_v2.h"
#include "engine/src/platform/unique_function.h"
#include "engine/src/vmsp/request/request.h"

namespace vlim {

namespace pb {
class PbSendReadV2Request;
class PbGetReadV2ReadersRequest;
}  // namespace pb

struct MessageBox;

class SendReadV2Request final : public Request {
 public:
  // The stored messages of the uids, read back after the write (a uid that
  // is not stored is missing).
  using Callback = UniqueFunction<void(Result<std::vector<MessageBox>>)>;

  SendReadV2Request(std::string_view channel_id, std::vector<std::string> msg_uids,
                    Callback callback);
  ~SendReadV2Request() override;

  [[nodiscard]] std::string_view get_method() const override { return "rrMsg"; }
  [[nodiscard]] std::uint8_t get_qos() const override { return 1; }
  [[nodiscard]] std::vector<std::uint8_t> get_pb_data() const override;

  // A refusal, a time-out or a lost link gives its status and stores
  // nothing. An accepted one replaces the read-receipt state of every listed
  // message with "answered, no readers" in one transaction.
  boost::asio::awaitable<void> deal_with_response(
      std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t time,
      std::vector<std::uint8_t> data, std::optional<std::vector<std::uint8_t>> body) override;

 private:
  std::unique_ptr<pb::PbSendReadV2Request> body_;
  std::vector<std::string> msg_uids_;
  Callback callback_;
};

class GetReadV2ReadersRequest final : public Request {
 public:
  using Callback = UniqueFunction<void(Result<ReadReceiptV2Readers>)>;

  GetReadV2ReadersRequest(std::string msg_uid, std::string_view channel_id, Callback callback);
  ~GetReadV2ReadersRequest() override;

  [[nodiscard]] std::string_view get_method() const override { return "rrList"; }
  [[nodiscard]] std::uint8_t get_qos() const override { return 1; }
  [[nodiscard]] std::vector<std::uint8_t> get_pb_data() const override;

  // A refusal, a time-out or a lost link gives its status; a successful
  // answer without a body that decodes gives NetDataParserFailed. Readers in
  // the answer are stored (a database failure is only recorded) and handed
  // on; an answer without readers hands on the stored state, or the
  // answer's total when nothing is stored.
  boost::asio::awaitable<void> deal_with_response(
      std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t time,
      std::vector<std::uint8_t> data, std::optional<std::vector<std::uint8_t>> body) override;

 private:
  std::unique_ptr<pb::PbGetReadV2ReadersRequest> body_;
  std::string msg_uid_;
  Callback callback_;
};

}  // namespace vlim
