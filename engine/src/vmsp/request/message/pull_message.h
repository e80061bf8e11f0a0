#pragma once
// The offline pull: one "pullMsg" query asks for the messages after the three
// stored pull times, and its answer is one page. The page's messages are
// de-duplicated (within the page, then against the database by server uid
// and client uid), stored with their conversations in one transaction,
// command messages handed to the command handling, the pull times advanced,
// the next page asked for while the server holds more, and the page reported
// to the host. Pages of one chain are stored and reported in chain order. A
// command whose handling failed for a cause that may pass
// (DbOps::failure_may_pass) is held as a message that could not be stored
// is, and ends the chain: the store's retry brings it again.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/vmsp/request/request.h"

namespace vlim {

namespace pb {
class PbPullMessageRequest;
}

struct Conversation;
struct MessageBox;
class UserLogin;

class PullMessageRequest final : public Request {
 public:
  // Asked in `login`, on the link its pull is of now (UserLogin::Pull::link):
  // its page finishes the offline pull only while that is still the
  // login's link. One asked without a login (bound when it is handed over)
  // is taken as of the login's link when its answer comes.
  explicit PullMessageRequest(pb::PbPullMessageRequest body,
                              std::shared_ptr<UserLogin> login = nullptr);
  ~PullMessageRequest() override;

  [[nodiscard]] std::string_view get_method() const override { return "pullMsg"; }
  [[nodiscard]] std::uint8_t get_qos() const override { return 1; }
  [[nodiscard]] std::vector<std::uint8_t> get_pb_data() const override;

  // One page (the server time and the data are not used).
  boost::asio::awaitable<void> deal_with_response(
      std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t time,
      std::vector<std::uint8_t> data, std::optional<std::vector<std::uint8_t>> body) override;

  [[nodiscard]] const pb::PbPullMessageRequest& body() const noexcept { return *body_; }

 private:
  std::unique_ptr<pb::PbPullMessageRequest> body_;
  std::optional<std::uint64_t> link_;
};

namespace pull_message {

// Whether the in-page repeat check and the check against unsent local
// messages run; no engine turns them off.
inline constexpr bool kRepeatCheck = true;

using MessagePair = std::pair<MessageBox, Conversation>;

// Starts one pull of `login` unless one is in progress (`reset` first
// forgets a pull in progress): marks the pull as in progress, reads the
// three stored pull times of the login's file and hands the query, bound to
// the login, to the link (not waiting for its answer). A pull time that
// cannot be read (the login ended) sends nothing and clears the mark again;
// no login pulls nothing. Its pages are stored and move cursors only in the
// login's files, and only while it lasts.
boost::asio::awaitable<void> pull_message(std::shared_ptr<EngineContext> engine,
                                          std::shared_ptr<UserLogin> login, bool reset);

// A message the server delivered (the user's own when `own`), sent at
// `time`, that the store could not take for now (a full disk, an I/O error,
// a busy or closed database): no cursor passes it until a pull has brought
// it, and while the user's files are open and the link is up a pull is
// tried until no message is held: after Timeouts::store_retry, then after
// twice as long each time, up to Timeouts::store_retry_max. Held in the
// file of `login` only while it lasts (an ended login's cursors no longer
// move: its next pull brings the message without a hold).
boost::asio::awaitable<void> hold_for_pull(std::shared_ptr<EngineContext> engine,
                                           std::shared_ptr<UserLogin> login, bool own,
                                           std::int64_t time);

// Starts that retry for `login`, once a hold claimed it for the caller
// (the UserStore operations that hold a message say when); without a
// runtime it ends the claim instead.
boost::asio::awaitable<void> start_held_retry(std::shared_ptr<EngineContext> engine,
                                              std::shared_ptr<UserLogin> login);

// The records of the pull answer ("P-pull_message_result-S").
void pull_message_log(const EngineContext& engine, std::string_view text);
void pull_message_log_e(const EngineContext& engine, std::string_view text);

// Whether `list` already holds a message of the same conversation, sender
// and object name with the same client uid above 0.
[[nodiscard]] bool check_repeat_in_memory(std::span<const MessagePair> list,
                                          const MessageBox& message);

}  // namespace pull_message

}  // namespace vlim
