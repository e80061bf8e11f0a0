#pragma once
// Read receipts, group read-receipt requests and responses and burn notices
// whose send failed are kept in the connected user's "resend_msg.kv" and sent
// again after every successful connect, until a send of theirs succeeds.
//
// One record per failed message, under the lower-case hex MD5 of its record
// text: a compact JSON object with sorted keys holding only the conversation
// (type, target, channel), the object name and the content's JSON text. A
// resent message is rebuilt from these alone, as a new message.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/platform/unique_function.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim {

namespace asio = boost::asio;

class EngineContext;
class UserLogin;

class ResendMessageContext {
 public:
  // The engine's message-sending operation; completes with the send's final
  // result (success once the server has acknowledged the message).
  using Send = UniqueFunction<asio::awaitable<Result<void>>(MessageBox)>;

  // Where a send failed. A message refused by the parameter checks is never
  // kept: it would be refused again after every connect, forever.
  enum class FailedIn : std::uint8_t { ParameterChecks, Sending };

  // True exactly for "VL:ReadNtf", "VL:RRReqMsg", "VL:RRRspMsg" and
  // "VL:BurnNoticeMsg".
  [[nodiscard]] static bool can_resend(std::string_view object_name) noexcept;

  // The record text of a message; empty only when it cannot be written.
  [[nodiscard]] static std::string message_box_to_json(const MessageBox& message);

  // The message a record text describes, as a new message (no local id,
  // server uid or client uid); none when the text does not parse, names an
  // object that is not resendable, or holds a content that cannot be built.
  // A "convType" that is missing or not a 64-bit integer means Private.
  [[nodiscard]] static std::optional<MessageBox> message_box_from_json(const EngineContext& engine,
                                                                       std::string_view text);

  // Keeps the record of a resendable message whose send failed after its
  // parameter checks, in the file of the send's login only (none: the file
  // of no login); anything else is ignored.
  static asio::awaitable<void> add_failed_message_box_if_need(EngineContext& engine,
                                                              std::shared_ptr<UserLogin> login,
                                                              const MessageBox& message,
                                                              FailedIn failed_in);

  // Writes one record to the file of `login`; an empty key or text writes
  // nothing. Failures are only logged.
  static asio::awaitable<void> save_to_disk_if_need(EngineContext& engine,
                                                    std::shared_ptr<UserLogin> login,
                                                    std::string key, std::string text);

  // Starts the resend of the records whose keys the caller took from the
  // store (or its KvStoreNotOpened error, which resends nothing) in a task
  // of its own, and returns. The task resends each record in turn, pausing
  // `Timeouts::resend_pause` after every key.
  static asio::awaitable<void> send_all_failed_message(std::shared_ptr<EngineContext> engine,
                                                       Result<std::vector<std::string>> keys,
                                                       Send send);

  // Rebuilds the record of `key` and starts its send in a task of its own,
  // which removes the record once the send has succeeded; a record that
  // cannot be rebuilt stays in the file. Returns once the send is started.
  static asio::awaitable<void> send_one_failed_message(std::shared_ptr<EngineContext> engine,
                                                       std::string key, std::shared_ptr<Send> send);

  // Drops the open file; records stay on disk for the user's next connect.
  static asio::awaitable<void> close(EngineContext& engine);
};

}  // namespace vlim
