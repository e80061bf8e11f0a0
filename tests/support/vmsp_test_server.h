#pragma once
// An in-process link-protocol server for tests: its own thread and
// io_context, several loopback listeners with a behaviour each, scripted
// answers, pushes and fault injection, and a record of every frame it
// received. It speaks bytes through tests/support/vmsp_wire.h and never calls
// the engine's codec.
//
// It is as strict as a real server: a frame it cannot read, a package that
// is malformed (cut short, bytes after its fields, a type only servers send,
// a wrong header, message id 0, a Disconnect mode other than 2 or 4) or
// carries a bad digest, a Query or Publish before a successful Connect, a
// Connect with a wrong header or fields (or a second one), and a QueryConfirm
// that no QueryAck asked for are each recorded as an error and end the
// connection. A QueryAck of QoS above 0 must be confirmed. A test that
// injects no such fault ends with
//   EXPECT_TRUE(server.no_errors());
//
// Every method may be called from the test thread while the server runs.
// Methods that act on a connection take its number (1 for the first accepted
// connection, in accept order; 0 for the latest) and are carried out on the
// server's thread in call order.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/test_cert.h"
#include "tests/support/vmsp_wire.h"

namespace vlim::test {

using wire::Bytes;
using Millis = std::chrono::milliseconds;

// Package types by their number on the wire.
namespace frame_type {
inline constexpr std::uint8_t kConnect = 1;
inline constexpr std::uint8_t kConnectAck = 2;
inline constexpr std::uint8_t kPublish = 3;
inline constexpr std::uint8_t kPublishAck = 4;
inline constexpr std::uint8_t kQuery = 5;
inline constexpr std::uint8_t kQueryAck = 6;
inline constexpr std::uint8_t kQueryConfirm = 7;
inline constexpr std::uint8_t kPingReq = 12;
inline constexpr std::uint8_t kPingResp = 13;
inline constexpr std::uint8_t kDisconnect = 14;
}  // namespace frame_type

// One frame the server received, with the fields its type carries.
struct ReceivedFrame {
  int connection = 0;
  std::chrono::steady_clock::time_point received_at;  // when the server read it
  std::uint8_t header = 0;
  std::uint8_t type = 0;
  bool dup = false;
  std::uint8_t qos = 0;
  bool retain = false;
  Bytes payload;             // descrambled
  bool well_formed = false;  // every field of the type was present, nothing after them
  // Query and Publish (message id also PublishAck and QueryConfirm)
  bool digest_ok = false;  // Connect of version 4 too
  std::string topic;
  std::string target_id;
  std::uint16_t message_id = 0;
  Bytes body;
  // Connect
  std::string protocol_name;
  std::uint8_t protocol_version = 0;
  std::uint8_t flags = 0;
  std::uint8_t second_flags = 0;
  std::uint16_t keep_alive = 0;
  std::string device_id;
  std::string package_name;
  std::string device_info;
  std::string app_key;
  std::string token;
  // Disconnect
  std::uint16_t disconnect_mode = 0;
};

// The answer to a Connect.
struct ConnectAnswer {
  bool silent = false;
  std::uint16_t code = 0;
  // Layout 3 or 4; the Connect's own protocol version when unset.
  std::optional<std::uint8_t> version;
  // Fields of a Success answer. Layout 3 always writes the first three (an
  // absent one as empty / 0); layout 4 writes the present ones and flags them.
  std::optional<std::string> user_id = "test-user";
  std::optional<std::string> second_text = "";
  std::optional<std::int64_t> connect_time = 1'700'000'000'000;
  std::optional<std::uint16_t> last_message_id;
  std::optional<Bytes> raw_payload;  // replaces the payload built from the fields
  Millis delay{0};
};

// The answer to a Query (QueryAck) or a Publish (PublishAck).
struct Answer {
  bool silent = false;
  std::uint16_t status = 0;
  std::uint32_t seconds = 1'700'000'000;
  std::uint16_t millis = 0;                 // PublishAck only
  Bytes body;                               // QueryAck only
  std::string msg_uid = "test-uid";         // PublishAck only
  std::uint8_t qos = 0;                     // QueryAck header QoS; above 0 asks for a QueryConfirm
  std::optional<std::uint16_t> message_id;  // the received one when unset
  Millis delay{0};
  int times = 1;  // 2 answers twice
};

// The payload of a PublishAck for `message_id` with `answer`'s seconds,
// status, milliseconds and UID. A test sends one of its own (one with the
// dup flag acknowledges a repost) through send_frame().
[[nodiscard]] Bytes publish_ack_payload(std::uint16_t message_id, const Answer& answer);

// A Publish the server pushes.
struct Push {
  std::string topic;
  std::string target_id;
  std::uint16_t message_id = 1;
  Bytes body;
  bool dup = false;
  std::uint8_t qos = 1;
  bool retain = false;
  Bytes leading = Bytes(12, 0);  // the 12 bytes clients skip
};

// Scripted answers computed from the frame they answer; they run on the
// server's thread and may call the server's methods.
using ConnectScript = std::function<ConnectAnswer(const ReceivedFrame&)>;
using AnswerScript = std::function<Answer(const ReceivedFrame&)>;

class VmspTestServer {
 public:
  enum class Behavior : std::uint8_t {
    Accept,            // plain TCP, scripted answers
    Refuse,            // connections are refused
    Stall,             // connection attempts never complete
    CloseAfterAccept,  // accepted, then closed at once
    Tls,               // TLS with a certificate of test_certificates()
    TlsNoHandshake,    // accepted, the TLS handshake never answered
    StopReading,       // small receive buffer; answers the Connect, then never reads again
  };

  explicit VmspTestServer(std::uint8_t mode = 0);
  ~VmspTestServer();
  VmspTestServer(const VmspTestServer&) = delete;
  VmspTestServer& operator=(const VmspTestServer&) = delete;

  // Opens a listener on `address` (a loopback address: 127.0.0.1, or
  // another of 127.0.0.0/8 where a test needs a second host) and gives its
  // port.
  std::uint16_t listen(Behavior behavior, const std::string& address = "127.0.0.1");
  [[nodiscard]] std::uint8_t mode() const { return mode_; }
  // The certificate TLS listeners present, in place of test_certificates();
  // set before the first TLS listener opens.
  void use_certificates(TestCertificates certs);

  // Whether received frames are kept for frames() and expect() (they are
  // unless switched off); a long run switches it off to keep its memory flat.
  // Refusals are recorded either way.
  void keep_frames(bool on);

  // Scripts, applied to frames received from then on: a fixed answer, or
  // one computed for each frame.
  void on_connect(ConnectAnswer answer);
  void on_connect(ConnectScript script);
  // Per topic; the empty topic is the answer to every topic without its own.
  void on_query(const std::string& topic, Answer answer);
  void on_query(const std::string& topic, AnswerScript script);
  // Publishes of QoS 0 are never answered.
  void on_publish(const std::string& topic, Answer answer);
  void on_publish(const std::string& topic, AnswerScript script);
  void answer_pings(bool on);
  // The code of the Disconnect sent back to a client's Disconnect (4, user
  // logout, by default); nothing is sent back when unset.
  void answer_disconnects(std::optional<std::uint16_t> code);

  // Connections.
  [[nodiscard]] int connection_count() const;
  bool wait_connections(int count, Millis within);
  // True once the client closed (or reset) the connection.
  bool wait_closed(int connection, Millis within);

  // Actions.
  void push(Push push, int connection = 0);
  // The pushes as one write: the client has them all before it can answer
  // the first, however slowly the test goes on meanwhile.
  void push_together(const std::vector<Push>& pushes, int connection = 0);
  void send_disconnect(std::uint16_t code, int connection = 0);
  void send_frame(std::uint8_t header, Bytes payload, int connection = 0);
  // Raw bytes, as one write or one write per byte.
  void send_raw(Bytes bytes, int connection = 0, bool byte_per_write = false);
  void close(int connection = 0);
  void half_close(int connection = 0);  // no more bytes from the server

  // Records.
  [[nodiscard]] std::vector<ReceivedFrame> frames() const;
  // The oldest received frame of `type` that no earlier call returned,
  // waiting up to `within` for it.
  std::optional<ReceivedFrame> expect(std::uint8_t type, Millis within);
  // Waits until as many Queries as `topics` names have arrived on
  // `connection` and compares their topics, in arrival order, with it; a
  // failure lists what arrived. Later Queries are not looked at: a test that
  // must see nothing more waits for a last query of its own after them.
  ::testing::AssertionResult wait_query_topics(const std::vector<std::string>& topics,
                                               Millis within, int connection = 0);
  // What the server refused, one line each ("connection 2: Query before
  // Connect"): frames it could not read, failed handshakes, and the package
  // faults listed above.
  [[nodiscard]] std::vector<std::string> errors() const;
  bool wait_errors(std::size_t count, Millis within);
  // QueryAcks of QoS above 0 not confirmed yet: (connection, message id).
  [[nodiscard]] std::vector<std::pair<int, std::uint16_t>> unconfirmed() const;
  // Success when nothing was refused and every QueryAck that asked for a
  // confirmation got it, waiting up to `within` for confirmations on their
  // way; otherwise a failure listing what is wrong.
  [[nodiscard]] ::testing::AssertionResult no_errors(Millis within = Millis(5000)) const;

  // Decodes a frame as the server does.
  [[nodiscard]] static ReceivedFrame decode(const wire::Frame& frame);

 private:
  struct Impl;
  std::uint8_t mode_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vlim::test
