#pragma once
// The operation an outbound query or publish carries: it supplies the body of
// the package and receives the answer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"

namespace vlim {

class EngineContext;
class UserLogin;

class Request {
 public:
  Request() = default;
  // `login`: the login the request is asked in (see bind_login).
  explicit Request(std::shared_ptr<UserLogin> login) : login_(std::move(login)) {}
  virtual ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // The topic of the operation and its quality of service (0 or 1). The
  // builders copy both into the package, so they are fixed once it is built.
  [[nodiscard]] virtual std::string_view get_method() const = 0;
  [[nodiscard]] virtual std::uint8_t get_qos() const = 0;

  // The Protocol Buffers bytes of the request body, appended to the payload
  // when the package is written.
  [[nodiscard]] virtual std::vector<std::uint8_t> get_pb_data() const = 0;

  // The request's one answer: the status, the server time in milliseconds (0
  // when none), the data (a PublishAck's message UID) and the body (a
  // QueryAck's, or a ConnectAck's payload). A completion the link makes itself
  // (time-out, lost link, cancel) is (status, 0, empty, none). The link calls
  // it exactly once and keeps the request alive until it returns.
  virtual boost::asio::awaitable<void> deal_with_response(
      std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t time,
      std::vector<std::uint8_t> data, std::optional<std::vector<std::uint8_t>> body) = 0;

  // True when `deal_with_response` waits for nothing but room for commands
  // it queues on the link (as the push acknowledgement does): no storage, no
  // host, no answer of another request. The link's package loop then answers
  // it in place, in the order the answers arrive, without a task of its own;
  // every other request is answered by a task, so that its waits never hold
  // up reading.
  [[nodiscard]] virtual bool answers_in_place() const { return false; }

  // The login the request was asked in; its answer writes only to that
  // login's files, and only while it lasts. A request handed to the link
  // unbound is bound to the login open then (EngineContext::send_query); one
  // asked on the way of an earlier answer (the next page of a pull) carries
  // that answer's login from its making. Only a request answered without a
  // link (a test's) stays unbound: it writes to the files open then.
  void bind_login(std::shared_ptr<UserLogin> login);
  [[nodiscard]] const std::shared_ptr<UserLogin>& login() const noexcept { return login_; }

  // True for the request of a login that a logout has ended: it goes out on
  // no link any more (the live one is the logout's last, or a later
  // login's), and the link answers it ConnectionClosed; an answer that comes
  // once it has ended reaches the handler as ConnectionClosed too
  // (answer_request), unless answered_after_its_login.
  [[nodiscard]] bool of_ended_login() const;

  // True for a request whose answer still counts once its login has ended:
  // a send the server took is told so and written to its login's database
  // while the logout leaves it open.
  [[nodiscard]] virtual bool answered_after_its_login() const { return false; }

 private:
  std::shared_ptr<UserLogin> login_;
};

}  // namespace vlim
