#pragma once
// The state behind VmspTestServer, shared by its two source files: the
// socket work (vmsp_test_server_io.cpp: accepting, TLS, reading and writing,
// all coroutines on the server thread) and the protocol rules
// (vmsp_test_server.cpp: what a real server refuses, how it answers, and the
// test thread's view). They are apart so that neither file costs the compile
// time of both.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/vmsp_test_server.h"

namespace vlim::test {

struct VmspTestServer::Impl {
  using tcp = boost::asio::ip::tcp;

  struct Conn {
    int id = 0;
    Behavior behavior = Behavior::Accept;
    std::optional<tcp::socket> plain;
    std::optional<boost::asio::ssl::stream<tcp::socket>> tls;
    wire::FrameReader reader;
    std::deque<std::vector<Bytes>> queue;  // writes, each one or more chunks
    bool writing = false;
    bool closed = false;
    bool connect_seen = false;  // a Connect arrived
    bool session = false;       // a successful ConnectAck was sent

    Conn(int id, Behavior behavior, std::uint8_t mode) : id(id), behavior(behavior), reader(mode) {}
    tcp::socket& lowest() { return tls ? tls->next_layer() : *plain; }
  };

  std::uint8_t mode;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::optional<boost::asio::ssl::context> tls_context;
  std::optional<TestCertificates> certificates;  // test_certificates() when unset
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::unique_ptr<tcp::socket>> held;  // refusing sockets and stall fillers
  std::map<int, std::shared_ptr<Conn>> conns;      // server thread only
  std::thread thread;

  // Shared with the test thread.
  mutable std::mutex m;
  std::condition_variable cv;
  ConnectScript connect_answer = [](const ReceivedFrame&) { return ConnectAnswer{}; };
  std::map<std::string, AnswerScript> query_answers;
  std::map<std::string, AnswerScript> publish_answers;
  // QueryAcks of QoS above 0 sent and not confirmed: (connection, id) → count.
  std::map<std::pair<int, std::uint16_t>, int> awaiting_confirm;
  bool pings = true;
  std::optional<std::uint16_t> disconnect_answer = 4;
  int accepted = 0;
  std::set<int> closed_by_peer;
  std::deque<ReceivedFrame> frames;
  std::vector<bool> taken;
  bool keep_frames = true;
  std::vector<std::string> errors;

  // Socket work (vmsp_test_server_io.cpp).
  explicit Impl(std::uint8_t mode);
  ~Impl();
  boost::asio::ssl::context& ssl_context();
  // Queues a write of one or more chunks; the connection's write loop sends
  // the queue in order.
  void enqueue(const std::shared_ptr<Conn>& c, std::vector<Bytes> chunks);
  boost::asio::awaitable<void> write_loop(std::shared_ptr<Conn> c);
  boost::asio::awaitable<void> serve(std::shared_ptr<Conn> c);
  boost::asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Behavior behavior);

  // Protocol rules (vmsp_test_server.cpp).
  void note_error(std::string text);
  // Records a refusal and ends the connection, as a real server would.
  void refuse(const std::shared_ptr<Conn>& c, const std::string& why);
  void send(const std::shared_ptr<Conn>& c, std::uint8_t header, const Bytes& payload);
  // Runs `fn` on the server thread after `delay` (at once when zero).
  void later(Millis delay, std::function<void()> fn);
  // Runs `fn` with connection `id` (0: the latest) on the server thread.
  void with_conn(int id, std::function<void(const std::shared_ptr<Conn>&)> fn);
  // Records a frame a client sent, then checks and answers it. False when
  // the frame was refused (the connection is then closed).
  bool take(const std::shared_ptr<Conn>& c, const wire::Frame& frame);
  // Why a client's frame must be refused, or nothing when a real server
  // takes it. Changes the connection's state for the frames it takes.
  std::optional<std::string> check(Conn& c, const ReceivedFrame& f);
  void answer(const std::shared_ptr<Conn>& c, const ReceivedFrame& f);
};

}  // namespace vlim::test
