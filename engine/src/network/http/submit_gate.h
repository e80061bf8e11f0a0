#pragma once
// A request held back until a preparation that runs beside it (a download's
// file job on the blocking pool) says whether it may go. Whichever of the
// two comes last sends it, from its own thread: a download's first request
// then leaves from the pool thread that readied its files, with no hand-over
// back to the runtime in between, and the request is built while that job
// runs. One request per gate. Every member may be called from any thread.

#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/src/network/http/curl_driver.h"

namespace vlim {

class SubmitGate {
 public:
  // From the preparation, once. With `go` false the request is never sent:
  // a transfer offered before or after is dropped, and its caller hears
  // that it was not sent.
  void open(bool go);

  // From the request, once: `transfer` is sent at once when the gate is open
  // to it, dropped when it is closed to it, else kept until open is called.
  void offer(std::unique_ptr<http_detail::CurlTransfer> transfer);

  // The request's caller no longer waits for it (cancelled, its frame
  // destroyed): a transfer not yet sent is dropped and never sent; a sent one
  // is abandoned on the libcurl thread.
  void withdraw(std::uint64_t id);

  // Whether the transfer was dropped unsent; read once its end has come.
  [[nodiscard]] bool dropped() const;

 private:
  enum class State : std::uint8_t { Waiting, Go, NoGo };
  mutable std::mutex mu_;
  State state_ = State::Waiting;                     // under mu_
  std::unique_ptr<http_detail::CurlTransfer> held_;  // under mu_: offered, not yet sent
  bool sent_ = false;                                // under mu_
  bool withdrawn_ = false;                           // under mu_
  bool dropped_ = false;                             // under mu_
};

}  // namespace vlim
