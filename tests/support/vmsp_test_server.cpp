// The test server's protocol rules: what a real server refuses, how it
// answers, and what the test thread sees. The socket work is in
// vmsp_test_server_io.cpp.
#include "tests/support/vmsp_test_server.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tests/support/vmsp_test_server_impl.h"

namespace vlim::test {

namespace asio = boost::asio;

namespace {

// Gives two upper-case digits, high nibble first, so 0x0E becomes "0x0E" and refusal texts line up
// with the header constants used below.
std::string hex(std::uint8_t byte) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  return std::string("0x") + kDigits[byte >> 4] + kDigits[byte & 0x0F];
}

// Indexed by the package type, the high nibble of a header. The table has 16 entries and the mask
// keeps the index within 0 to 15, so an unassigned type still gets a name for its refusal text.
std::string frame_type_name(std::uint8_t type) {
  constexpr const char* kNames[16] = {"Symmetric",  "Connect",  "ConnectAck",  "Publish",
                                      "PublishAck", "Query",    "QueryAck",    "QueryConfirm",
                                      "Subscribe",  "SubAck",   "Unsubscribe", "UnsubAck",
                                      "PingReq",    "PingResp", "Disconnect",  "Reserve"};
  return kNames[type & 0x0F];
}

// Builds the ConnectAck payload from a scripted answer. A raw payload replaces everything,
// including the code, so a test can send bytes that the two layouts could not produce.
Bytes connect_ack_payload(const ConnectAnswer& a, std::uint8_t connect_version) {
  if (a.raw_payload) return *a.raw_payload;
  wire::Writer w;
  w.u16(a.code);
  // A refusing answer carries its two-byte code and nothing else, whatever other fields the script
  // filled in.
  if (a.code != 0) return w.out;
  // An explicit version lets a test answer a version 4 Connect in layout 3, or the reverse.
  const std::uint8_t version = a.version.value_or(connect_version);
  if (version == 4) {
    // The flag byte comes before the fields, so it is worked out first, and the fields then follow
    // in the order of their bits. A default ConnectAnswer has a user id, a second text and a
    // connect time but no last message id: 0x01 | 0x02 | 0x04 gives 0x07.
    std::uint8_t flags = 0;
    if (a.user_id) flags |= 0x01;
    if (a.second_text) flags |= 0x02;
    if (a.connect_time) flags |= 0x04;
    if (a.last_message_id) flags |= 0x08;
    w.u8(flags);
    if (a.user_id) w.str(*a.user_id);
    if (a.second_text) w.str(*a.second_text);
    if (a.connect_time) w.u64(static_cast<std::uint64_t>(*a.connect_time));
    if (a.last_message_id) w.u16(*a.last_message_id);
  } else {
    // This layout has no flag byte to announce an absent field, so all three are written, and
    // last_message_id is dropped even when it is set.
    w.str(a.user_id.value_or(""));
    w.str(a.second_text.value_or(""));
    w.u64(static_cast<std::uint64_t>(a.connect_time.value_or(0)));
  }
  return w.out;
}

}  // namespace

Bytes publish_ack_payload(std::uint16_t message_id, const Answer& answer) {
  return wire::Writer{}
      .u16(message_id)
      .u32(answer.seconds)
      .u16(answer.status)
      .u16(answer.millis)
      .str(answer.msg_uid)
      .out;
}

// Works from the frame alone, without server state or a lock. A field that cannot be read ends its
// case early: the fields read so far stay filled and well_formed stays false, which check() turns
// into a refusal. A bad digest does not clear well_formed, so check() can report the two faults
// apart.
ReceivedFrame VmspTestServer::decode(const wire::Frame& frame) {
  ReceivedFrame f;
  f.header = frame.header;
  // The high nibble is the type and the low one holds dup, two QoS bits and retain. Header 0x32 is
  // binary 0011 0010: type 3 (Publish), dup clear, QoS 1, retain clear.
  f.type = frame.header >> 4;
  f.dup = (frame.header & 0x08) != 0;
  f.qos = (frame.header >> 1) & 0x03;
  f.retain = (frame.header & 0x01) != 0;
  f.payload = frame.payload;
  wire::Reader r{f.payload};
  switch (f.type) {
    case frame_type::kConnect: {
      auto name = r.str();
      auto version = r.u8();
      auto flags = r.u8();
      if (!name || !version || !flags) break;
      f.protocol_name = *name;
      f.protocol_version = *version;
      f.flags = *flags;
      // The second flag byte exists in version 4 only. Reading it for version 3 would shift the
      // keep-alive and each string after it.
      if (*version == 4) {
        auto second = r.u8();
        if (!second) break;
        f.second_flags = *second;
      }
      auto keep_alive = r.u16();
      if (!keep_alive) break;
      f.keep_alive = *keep_alive;
      // The strings come in this fixed order on the wire, so the order of the pointers must not
      // change.
      std::string* fields[] = {&f.device_id, &f.package_name, &f.device_info, &f.app_key, &f.token};
      bool ok = true;
      for (auto* field : fields) {
        auto s = r.str();
        if (!s) {
          ok = false;
          break;
        }
        *field = *s;
      }
      if (!ok) break;
      if (*version == 4) {
        // The position is taken before the digest is read, because the digest covers exactly the
        // bytes in front of it, from the protocol name to the end of the token.
        const std::size_t signed_size = r.pos;
        auto digest = r.take(8);
        if (!digest) break;
        f.digest_ok = *digest == wire::digest({f.payload.data(), signed_size});
      }
      // Bytes left over after the last field make the Connect malformed. For version 4 the digest
      // counts as the last field.
      f.well_formed = r.pos == f.payload.size();
      break;
    }
    case frame_type::kQuery:
    case frame_type::kPublish: {
      auto digest = r.take(8);
      if (!digest) break;
      // Here the digest comes first and covers all that follows it. The subspan is in range
      // because take(8) has just succeeded.
      f.digest_ok = *digest == wire::digest(std::span<const std::uint8_t>(f.payload).subspan(8));
      auto topic = r.str();
      auto target = r.str();
      auto id = r.u16();
      if (!topic || !target || !id) break;
      f.topic = *topic;
      f.target_id = *target;
      f.message_id = *id;
      // The body has no end of its own: it is whatever remains after the message id, possibly
      // nothing, so these two types cannot have trailing bytes.
      f.body = r.rest();
      f.well_formed = true;
      break;
    }
    case frame_type::kPublishAck:
    case frame_type::kQueryConfirm: {
      auto id = r.u16();
      if (!id) break;
      f.message_id = *id;
      f.well_formed = f.payload.size() == 2;
      break;
    }
    case frame_type::kDisconnect: {
      auto mode = r.u16();
      if (!mode) break;
      f.disconnect_mode = *mode;
      f.well_formed = f.payload.size() == 2;
      break;
    }
    case frame_type::kPingReq: f.well_formed = f.payload.empty(); break;
    // Other types keep well_formed false. check() refuses them by type before it looks at that
    // flag.
    default: break;
  }
  return f;
}

// Takes the lock itself, so it is called without holding m. That is one reason check() returns its
// text instead of recording it. The notification wakes wait_errors().
void VmspTestServer::Impl::note_error(std::string text) {
  std::lock_guard lock(m);
  errors.push_back(std::move(text));
  cv.notify_all();
}

// Records a refusal and ends the connection, as a real server would.
void VmspTestServer::Impl::refuse(const std::shared_ptr<Conn>& c, const std::string& why) {
  note_error("connection " + std::to_string(c->id) + ": " + why);
  boost::system::error_code ignored;
  c->lowest().close(ignored);
  // Delayed answers still waiting on a timer test this flag and then send nothing.
  c->closed = true;
}

void VmspTestServer::Impl::send(const std::shared_ptr<Conn>& c, std::uint8_t header,
                                const Bytes& payload) {
  enqueue(c, {wire::frame(header, payload, mode)});
}

// Runs `fn` on the server thread after `delay` (at once when zero).
void VmspTestServer::Impl::later(Millis delay, std::function<void()> fn) {
  // Without a delay, fn runs inside this call, on the caller's stack. answer() therefore releases
  // m before calling later(), since its functions may take the lock themselves.
  if (delay.count() <= 0) {
    fn();
    return;
  }
  auto timer = std::make_shared<asio::steady_timer>(io, delay);
  // The handler holds the timer it belongs to. Without that reference the timer would be destroyed
  // on return, which cancels the wait. A cancelled wait arrives with an error and skips fn.
  timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
    if (!ec) fn();
  });
}

// Runs `fn` with connection `id` (0: the latest) on the server thread.
void VmspTestServer::Impl::with_conn(int id, std::function<void(const std::shared_ptr<Conn>&)> fn) {
  asio::post(io, [this, id, fn = std::move(fn)] {
    // Needed before std::prev, which must not be applied to the end of an empty map. An action on
    // a connection that is not in the map is dropped without an error.
    if (conns.empty()) return;
    auto it = id == 0 ? std::prev(conns.end()) : conns.find(id);
    if (it != conns.end()) fn(it->second);
  });
}

// Gives the reason to refuse a frame, or nothing when it is acceptable. The type is judged first,
// then the shape, then the rules of the type, so the text names the most basic fault. It also
// changes state: it marks the Connect as seen and settles awaited confirmations, so it must run
// once per frame.
std::optional<std::string> VmspTestServer::Impl::check(Conn& c, const ReceivedFrame& f) {
  const std::string type = frame_type_name(f.type);
  switch (f.type) {
    case frame_type::kConnect:
    case frame_type::kQuery:
    case frame_type::kPublish:
    case frame_type::kQueryConfirm:
    case frame_type::kPublishAck:
    case frame_type::kPingReq:
    case frame_type::kDisconnect: break;
    default: return type + " from a client";
  }
  if (!f.well_formed) return "malformed " + type;
  switch (f.type) {
    case frame_type::kConnect: {
      // The flag belongs to the connection, so a client that wants to connect again has to open a
      // new one.
      if (c.connect_seen) return std::string("a second Connect");
      c.connect_seen = true;
      if (f.header != 0x14) return "Connect with header " + hex(f.header);
      if (f.protocol_name != "Velnet") return "Connect of protocol " + f.protocol_name;
      if (f.protocol_version != 3 && f.protocol_version != 4) {
        return "Connect of version " + std::to_string(f.protocol_version);
      }
      // 0xC4, the reconnect-kick bit, and the empty-device-id bit.
      if ((f.flags & 0xFC) != 0xC4 || ((f.flags & 0x01) != 0) != f.device_id.empty()) {
        // Bit 0x01 must be set exactly when the device id is empty, and bit 0x02 may have either
        // value. With an empty id 0xC5 and 0xC7 pass and 0xC4 is refused; with an id present it is
        // the other way round.
        return "Connect with flags " + hex(f.flags);
      }
      if (f.protocol_version == 4 && f.second_flags != 0x80) {
        return "Connect with second flags " + hex(f.second_flags);
      }
      if (f.keep_alive != 10) return "Connect with keep-alive " + std::to_string(f.keep_alive);
      // Version 3 carries no digest, so decode() leaves digest_ok false there and it must not be
      // tested.
      if (f.protocol_version == 4 && !f.digest_ok) return std::string("Connect with a bad digest");
      return std::nullopt;
    }
    case frame_type::kQuery:
    case frame_type::kPublish:
      if (!f.digest_ok) return type + " with a bad digest";
      if (f.dup || f.retain || f.qos == 3) return type + " with header " + hex(f.header);
      if (f.message_id == 0) return type + " with message id 0";
      // The session starts when answer() has sent an accepting ConnectAck. A Query that arrives
      // while that answer is delayed, or after a silent or refusing one, ends up here.
      if (!c.session) return type + " before Connect";
      return std::nullopt;
    case frame_type::kQueryConfirm: {
      if (f.header != 0x70) return "QueryConfirm with header " + hex(f.header);
      // The test thread reads this map through unconfirmed() and no_errors(), so it is locked even
      // though the frame itself needs no lock.
      std::lock_guard lock(m);
      auto it = awaiting_confirm.find({c.id, f.message_id});
      if (it == awaiting_confirm.end()) {
        return "QueryConfirm of message id " + std::to_string(f.message_id) +
               " that no QueryAck asked for";
      }
      // The count is the number of QueryAcks sent with this id and not confirmed yet. An answer
      // with times = 2 needs two QueryConfirms. The entry goes away at zero because no_errors()
      // waits for the map to be empty.
      if (--it->second == 0) awaiting_confirm.erase(it);
      cv.notify_all();
      return std::nullopt;
    }
    case frame_type::kPublishAck:
      if (f.header != 0x40) return "PublishAck with header " + hex(f.header);
      return std::nullopt;
    case frame_type::kPingReq:
      if (f.header != 0xC0) return "PingReq with header " + hex(f.header);
      return std::nullopt;
    case frame_type::kDisconnect:
      if (f.header != 0xE0) return "Disconnect with header " + hex(f.header);
      if (f.disconnect_mode != 2 && f.disconnect_mode != 4) {
        return "Disconnect of mode " + std::to_string(f.disconnect_mode);
      }
      return std::nullopt;
    default: return std::nullopt;
  }
}

// Answers a frame that check() has accepted. The script is looked up and copied under the lock,
// then run without it: scripts may call the server's methods, which lock m, and the test thread
// may replace a script while it runs.
void VmspTestServer::Impl::answer(const std::shared_ptr<Conn>& c, const ReceivedFrame& f) {
  std::unique_lock lock(m);
  switch (f.type) {
    case frame_type::kConnect: {
      const ConnectScript script = connect_answer;
      lock.unlock();
      const ConnectAnswer a = script(f);
      // A silent answer leaves the session unset too, so later Queries on this connection are
      // refused.
      if (a.silent) return;
      const auto payload = connect_ack_payload(a, f.protocol_version);
      later(a.delay, [this, c, payload, accepted = a.code == 0] {
        // The client may have gone, or the connection been refused, during the delay.
        if (c->closed) return;
        send(c, 0x20, payload);
        if (accepted) c->session = true;
      });
      return;
    }
    case frame_type::kQuery:
    case frame_type::kPublish: {
      const bool query = f.type == frame_type::kQuery;
      // A Publish of QoS 0 returns before the lookup, so its script does not run either.
      if (!query && f.qos == 0) return;
      const auto& table = query ? query_answers : publish_answers;
      auto it = table.find(f.topic);
      if (it == table.end()) it = table.find("");
      // With neither an entry for the topic nor one for the empty topic, the script is empty and a
      // default Answer is sent: status 0 under the received message id.
      const AnswerScript script = it != table.end() ? it->second : AnswerScript{};
      lock.unlock();
      const Answer a = script ? script(f) : Answer{};
      if (a.silent) return;
      // An id set by the script lets a test acknowledge a message other than the one received.
      const std::uint16_t id = a.message_id.value_or(f.message_id);
      std::uint8_t header = 0x40;
      Bytes payload;
      // A QueryAck carries its QoS in the header: QoS 1 gives 0x60 | 0x02 = 0x62. A PublishAck
      // keeps 0x40 and ignores the QoS.
      if (query) {
        payload = wire::Writer{}.u16(id).u32(a.seconds).u16(a.status).raw(a.body).out;
        header = static_cast<std::uint8_t>(0x60 | ((a.qos & 0x03) << 1));
      } else {
        payload = publish_ack_payload(id, a);
      }
      const bool confirm = query && (a.qos & 0x03) != 0;
      later(a.delay, [this, c, header, payload, id, confirm, times = a.times] {
        if (c->closed) return;
        for (int i = 0; i < times; ++i) {
          // The confirmation is registered before the QueryAck is sent, so a fast QueryConfirm
          // cannot arrive unexpected. It is counted under the id actually sent, once per copy, and
          // the lock is released again before send().
          if (confirm) {
            std::lock_guard guard(m);
            ++awaiting_confirm[{c->id, id}];
          }
          send(c, header, payload);
        }
      });
      return;
    }
    case frame_type::kPingReq:
      if (pings) {
        lock.unlock();
        send(c, 0xD0, {});
      }
      return;
    case frame_type::kDisconnect:
      if (disconnect_answer) {
        // Copied while the lock is held, as answer_disconnects() may change it once the lock is
        // released.
        const auto code = *disconnect_answer;
        lock.unlock();
        send(c, 0xE0, wire::Writer{}.u16(code).out);
      }
      return;
    default: return;
  }
}

// Handles one received frame from record to answer, and gives false when the frame was refused and
// the connection closed.
bool VmspTestServer::Impl::take(const std::shared_ptr<Conn>& c, const wire::Frame& frame) {
  // Recorded first, then checked and answered from the record: a deque keeps
  // the element in place as later frames are added, and other threads only
  // read it.
  const ReceivedFrame* recorded = nullptr;
  // Holds the frame when frames are not kept. It is declared outside the locked block so that the
  // pointer to it stays valid through check() and answer().
  std::optional<ReceivedFrame> unrecorded;
  {
    std::lock_guard lock(m);
    if (keep_frames) {
      frames.push_back(decode(frame));
      frames.back().connection = c->id;
      frames.back().received_at = std::chrono::steady_clock::now();
      recorded = &frames.back();
      // One flag per frame, added under the same lock, because expect() uses one index for both
      // containers.
      taken.push_back(false);
      cv.notify_all();
    } else {
      unrecorded.emplace(decode(frame));
      unrecorded->connection = c->id;
      unrecorded->received_at = std::chrono::steady_clock::now();
      recorded = &*unrecorded;
    }
  }
  const ReceivedFrame& f = *recorded;
  // Runs after the block above has released m, which check(), refuse() and answer() take
  // themselves.
  if (auto why = check(*c, f)) {
    refuse(c, *why);
    return false;
  }
  answer(c, f);
  return true;
}

VmspTestServer::VmspTestServer(std::uint8_t mode)
    : mode_(mode), impl_(std::make_unique<Impl>(mode)) {}

VmspTestServer::~VmspTestServer() = default;

void VmspTestServer::keep_frames(bool on) {
  std::lock_guard lock(impl_->m);
  impl_->keep_frames = on;
}

// A fixed answer becomes a script that ignores its frame, so answer() has a single path for both
// kinds.
void VmspTestServer::on_connect(ConnectAnswer answer) {
  on_connect([answer = std::move(answer)](const ReceivedFrame&) { return answer; });
}

void VmspTestServer::on_connect(ConnectScript script) {
  std::lock_guard lock(impl_->m);
  impl_->connect_answer = std::move(script);
}

void VmspTestServer::on_query(const std::string& topic, Answer answer) {
  on_query(topic, [answer = std::move(answer)](const ReceivedFrame&) { return answer; });
}

void VmspTestServer::on_query(const std::string& topic, AnswerScript script) {
  std::lock_guard lock(impl_->m);
  // Setting a topic again replaces its earlier script; a call already running goes on with its own
  // copy.
  impl_->query_answers[topic] = std::move(script);
}

void VmspTestServer::on_publish(const std::string& topic, Answer answer) {
  on_publish(topic, [answer = std::move(answer)](const ReceivedFrame&) { return answer; });
}

void VmspTestServer::on_publish(const std::string& topic, AnswerScript script) {
  std::lock_guard lock(impl_->m);
  impl_->publish_answers[topic] = std::move(script);
}

void VmspTestServer::use_certificates(TestCertificates certs) {
  std::lock_guard lock(impl_->m);
  impl_->certificates = std::move(certs);
}

void VmspTestServer::answer_pings(bool on) {
  std::lock_guard lock(impl_->m);
  impl_->pings = on;
}

void VmspTestServer::answer_disconnects(std::optional<std::uint16_t> code) {
  std::lock_guard lock(impl_->m);
  impl_->disconnect_answer = code;
}

int VmspTestServer::connection_count() const {
  std::lock_guard lock(impl_->m);
  return impl_->accepted;
}

bool VmspTestServer::wait_connections(int count, Millis within) {
  std::unique_lock lock(impl_->m);
  return impl_->cv.wait_for(lock, within, [&] { return impl_->accepted >= count; });
}

bool VmspTestServer::wait_closed(int connection, Millis within) {
  std::unique_lock lock(impl_->m);
  return impl_->cv.wait_for(lock, within, [&] {
    // Worked out again on each wake-up, so 0 follows the latest connection even if another one is
    // accepted during the wait.
    const int id = connection == 0 ? impl_->accepted : connection;
    return impl_->closed_by_peer.contains(id);
  });
}

namespace {

// The header and payload of the Publish frame of `p`.
std::pair<std::uint8_t, Bytes> publish_frame(const Push& p) {
  wire::Writer w;
  w.raw(p.leading).str(p.topic).str(p.target_id).u16(p.message_id).raw(p.body);
  // A default Push has QoS 1 and no other bits, so its header is 0x30 | 0x02 = 0x32; with dup set
  // it is 0x3A.
  const auto header = static_cast<std::uint8_t>((frame_type::kPublish << 4) | (p.dup ? 0x08 : 0) |
                                                ((p.qos & 0x03) << 1) | (p.retain ? 0x01 : 0));
  return {header, std::move(w.out)};
}

}  // namespace

void VmspTestServer::push(Push p, int connection) {
  auto [header, payload] = publish_frame(p);
  send_frame(header, std::move(payload), connection);
}

void VmspTestServer::push_together(const std::vector<Push>& pushes, int connection) {
  // The frames are built here and joined in one buffer, because send_raw() takes finished bytes,
  // whereas send_frame() leaves the framing to Impl::send().
  Bytes bytes;
  for (const auto& p : pushes) {
    const auto [header, payload] = publish_frame(p);
    const Bytes frame = wire::frame(header, payload, mode_);
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
  send_raw(std::move(bytes), connection);
}

void VmspTestServer::send_disconnect(std::uint16_t code, int connection) {
  send_frame(0xE0, wire::Writer{}.u16(code).out, connection);
}

void VmspTestServer::send_frame(std::uint8_t header, Bytes payload, int connection) {
  impl_->with_conn(connection, [impl = impl_.get(), header, payload = std::move(payload)](
                                   const auto& c) { impl->send(c, header, payload); });
}

std::vector<ReceivedFrame> VmspTestServer::frames() const {
  std::lock_guard lock(impl_->m);
  // A copy made under the lock, so the caller can go through it while the server keeps recording.
  return {impl_->frames.begin(), impl_->frames.end()};
}

// Each frame is handed out once and frames of other types stay available. With Query, PingReq,
// Query recorded, two calls for kQuery give the first and the third, and the PingReq can still be
// asked for afterwards. After a timeout the result is empty.
std::optional<ReceivedFrame> VmspTestServer::expect(std::uint8_t type, Millis within) {
  std::unique_lock lock(impl_->m);
  std::optional<ReceivedFrame> found;
  impl_->cv.wait_for(lock, within, [&] {
    for (std::size_t i = 0; i < impl_->frames.size(); ++i) {
      if (!impl_->taken[i] && impl_->frames[i].type == type) {
        impl_->taken[i] = true;
        found = impl_->frames[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

::testing::AssertionResult VmspTestServer::wait_query_topics(const std::vector<std::string>& topics,
                                                             Millis within, int connection) {
  std::unique_lock lock(impl_->m);
  std::vector<std::string> got;
  // Rebuilds the list from the whole record on each wake-up and stops adding at the number wanted,
  // so later Queries cannot spoil the comparison. With no topics given it is satisfied at once.
  const auto collect = [&] {
    got.clear();
    const int wanted = connection != 0 ? connection : impl_->accepted;
    for (const auto& f : impl_->frames) {
      if (f.type == frame_type::kQuery && f.connection == wanted && got.size() < topics.size()) {
        got.push_back(f.topic);
      }
    }
    return got.size() >= topics.size();
  };
  impl_->cv.wait_for(lock, within, collect);
  // The result of the wait is not needed: after a timeout the list is shorter than the topics, so
  // it compares unequal and the failure shows what did arrive.
  if (got == topics) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "queries received:";
  for (const auto& topic : got) failure << " " << topic;
  return failure;
}

bool VmspTestServer::wait_errors(std::size_t count, Millis within) {
  std::unique_lock lock(impl_->m);
  return impl_->cv.wait_for(lock, within, [&] { return impl_->errors.size() >= count; });
}

std::vector<std::string> VmspTestServer::errors() const {
  std::lock_guard lock(impl_->m);
  return impl_->errors;
}

std::vector<std::pair<int, std::uint16_t>> VmspTestServer::unconfirmed() const {
  std::lock_guard lock(impl_->m);
  std::vector<std::pair<int, std::uint16_t>> out;
  for (const auto& [key, count] : impl_->awaiting_confirm) {
    // A key is repeated for each confirmation still due: a count of 2 gives the same pair twice.
    for (int i = 0; i < count; ++i) out.push_back(key);
  }
  return out;
}

::testing::AssertionResult VmspTestServer::no_errors(Millis within) const {
  std::unique_lock lock(impl_->m);
  // Waits for confirmations only. A recorded error does not cut the wait short, and with nothing
  // awaited it returns at once, so an error that comes later is not seen by this call.
  impl_->cv.wait_for(lock, within, [&] { return impl_->awaiting_confirm.empty(); });
  // Tested under the same lock as the wait, so the verdict and the failure text below describe one
  // state.
  if (impl_->errors.empty() && impl_->awaiting_confirm.empty()) {
    return testing::AssertionSuccess();
  }
  auto failure = testing::AssertionFailure() << "the test server recorded:";
  for (const auto& e : impl_->errors) failure << "\n  " << e;
  for (const auto& [key, count] : impl_->awaiting_confirm) {
    failure << "\n  connection " << key.first << ": QueryAck of message id " << key.second
            << " never confirmed";
  }
  return failure;
}

}  // namespace vlim::test
