#include "tests/support/vmsp_test_server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <deque>
#include <functional>
#include <set>

#include "tests/support/test_cert.h"

namespace vlim::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

constexpr auto kTuple = asio::as_tuple(use_awaitable);
// Receive buffer of StopReading listeners: small, so that a client's writes
// soon block.
constexpr int kSmallReceiveBuffer = 4096;

std::string hex(std::uint8_t byte) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  return std::string("0x") + kDigits[byte >> 4] + kDigits[byte & 0x0F];
}

std::string frame_type_name(std::uint8_t type) {
  constexpr const char* kNames[16] = {"Symmetric",  "Connect",  "ConnectAck",  "Publish",
                                      "PublishAck", "Query",    "QueryAck",    "QueryConfirm",
                                      "Subscribe",  "SubAck",   "Unsubscribe", "UnsubAck",
                                      "PingReq",    "PingResp", "Disconnect",  "Reserve"};
  return kNames[type & 0x0F];
}

Bytes connect_ack_payload(const ConnectAnswer& a, std::uint8_t connect_version) {
  if (a.raw_payload) return *a.raw_payload;
  wire::Writer w;
  w.u16(a.code);
  if (a.code != 0) return w.out;
  const std::uint8_t version = a.version.value_or(connect_version);
  if (version == 4) {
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
    w.str(a.user_id.value_or(""));
    w.str(a.second_text.value_or(""));
    w.u64(static_cast<std::uint64_t>(a.connect_time.value_or(0)));
  }
  return w.out;
}

}  // namespace

ReceivedFrame VmspTestServer::decode(const wire::Frame& frame) {
  ReceivedFrame f;
  f.header = frame.header;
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
      if (*version == 4) {
        auto second = r.u8();
        if (!second) break;
        f.second_flags = *second;
      }
      auto keep_alive = r.u16();
      if (!keep_alive) break;
      f.keep_alive = *keep_alive;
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
        const std::size_t signed_size = r.pos;
        auto digest = r.take(8);
        if (!digest) break;
        f.digest_ok = *digest == wire::digest({f.payload.data(), signed_size});
      }
      f.well_formed = r.pos == f.payload.size();
      break;
    }
    case frame_type::kQuery:
    case frame_type::kPublish: {
      auto digest = r.take(8);
      if (!digest) break;
      f.digest_ok = *digest == wire::digest(std::span<const std::uint8_t>(f.payload).subspan(8));
      auto topic = r.str();
      auto target = r.str();
      auto id = r.u16();
      if (!topic || !target || !id) break;
      f.topic = *topic;
      f.target_id = *target;
      f.message_id = *id;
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
    default: break;
  }
  return f;
}

struct VmspTestServer::Impl {
  struct Conn {
    int id = 0;
    Behavior behavior = Behavior::Accept;
    std::optional<tcp::socket> plain;
    std::optional<asio::ssl::stream<tcp::socket>> tls;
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
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::optional<asio::ssl::context> tls_context;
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
  std::vector<std::string> errors;

  explicit Impl(std::uint8_t mode) : mode(mode) {
    thread = std::thread([this] { io.run(); });
  }

  ~Impl() {
    asio::post(io, [this] {
      for (auto& a : acceptors) a->close();
      for (auto& s : held) s->close();
      for (auto& [id, c] : conns) {
        boost::system::error_code ec;
        c->lowest().close(ec);
      }
      io.stop();
    });
    thread.join();
    conns.clear();
    acceptors.clear();
    held.clear();
  }

  void note_error(std::string text) {
    std::lock_guard lock(m);
    errors.push_back(std::move(text));
    cv.notify_all();
  }

  // Records a refusal and ends the connection, as a real server would.
  void refuse(const std::shared_ptr<Conn>& c, const std::string& why) {
    note_error("connection " + std::to_string(c->id) + ": " + why);
    boost::system::error_code ignored;
    c->lowest().close(ignored);
    c->closed = true;
  }

  asio::ssl::context& ssl_context() {
    if (!tls_context) {
      const auto& certs = test_certificates();
      tls_context.emplace(asio::ssl::context::tls_server);
      tls_context->use_certificate_chain(asio::buffer(certs.server_cert_pem));
      tls_context->use_private_key(asio::buffer(certs.server_key_pem), asio::ssl::context::pem);
    }
    return *tls_context;
  }

  // --- writing -------------------------------------------------------------

  void enqueue(const std::shared_ptr<Conn>& c, std::vector<Bytes> chunks) {
    if (c->closed) return;
    c->queue.push_back(std::move(chunks));
    if (c->writing) return;
    c->writing = true;
    asio::co_spawn(io, write_loop(c), asio::detached);
  }

  awaitable<void> write_loop(std::shared_ptr<Conn> c) {
    while (!c->queue.empty()) {
      auto item = std::move(c->queue.front());
      c->queue.pop_front();
      for (const auto& chunk : item) {
        boost::system::error_code ec;
        if (c->tls) {
          std::tie(ec, std::ignore) =
              co_await asio::async_write(*c->tls, asio::buffer(chunk), kTuple);
        } else {
          std::tie(ec, std::ignore) =
              co_await asio::async_write(*c->plain, asio::buffer(chunk), kTuple);
        }
        if (ec) {
          c->queue.clear();
          c->writing = false;
          co_return;
        }
      }
    }
    c->writing = false;
  }

  void send(const std::shared_ptr<Conn>& c, std::uint8_t header, const Bytes& payload) {
    enqueue(c, {wire::frame(header, payload, mode)});
  }

  // Runs `fn` on the server thread after `delay` (at once when zero).
  void later(Millis delay, std::function<void()> fn) {
    if (delay.count() <= 0) {
      fn();
      return;
    }
    auto timer = std::make_shared<asio::steady_timer>(io, delay);
    timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
      if (!ec) fn();
    });
  }

  // Runs `fn` with connection `id` (0: the latest) on the server thread.
  void with_conn(int id, std::function<void(const std::shared_ptr<Conn>&)> fn) {
    asio::post(io, [this, id, fn = std::move(fn)] {
      if (conns.empty()) return;
      auto it = id == 0 ? std::prev(conns.end()) : conns.find(id);
      if (it != conns.end()) fn(it->second);
    });
  }

  // --- reading -------------------------------------------------------------

  // Why a client's frame must be refused, or nothing when a real server
  // takes it. Changes the connection's state for the frames it takes.
  std::optional<std::string> check(Conn& c, const ReceivedFrame& f) {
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
        if (c.connect_seen) return std::string("a second Connect");
        c.connect_seen = true;
        if (f.header != 0x14) return "Connect with header " + hex(f.header);
        if (f.protocol_name != "Velnet") return "Connect of protocol " + f.protocol_name;
        if (f.protocol_version != 3 && f.protocol_version != 4) {
          return "Connect of version " + std::to_string(f.protocol_version);
        }
        // 0xC4, the reconnect-kick bit, and the empty-device-id bit.
        if ((f.flags & 0xFC) != 0xC4 || ((f.flags & 0x01) != 0) != f.device_id.empty()) {
          return "Connect with flags " + hex(f.flags);
        }
        if (f.protocol_version == 4 && f.second_flags != 0x80) {
          return "Connect with second flags " + hex(f.second_flags);
        }
        if (f.keep_alive != 10) return "Connect with keep-alive " + std::to_string(f.keep_alive);
        if (f.protocol_version == 4 && !f.digest_ok)
          return std::string("Connect with a bad digest");
        return std::nullopt;
      }
      case frame_type::kQuery:
      case frame_type::kPublish:
        if (!f.digest_ok) return type + " with a bad digest";
        if (f.dup || f.retain || f.qos == 3) return type + " with header " + hex(f.header);
        if (f.message_id == 0) return type + " with message id 0";
        if (!c.session) return type + " before Connect";
        return std::nullopt;
      case frame_type::kQueryConfirm: {
        if (f.header != 0x70) return "QueryConfirm with header " + hex(f.header);
        std::lock_guard lock(m);
        auto it = awaiting_confirm.find({c.id, f.message_id});
        if (it == awaiting_confirm.end()) {
          return "QueryConfirm of message id " + std::to_string(f.message_id) +
                 " that no QueryAck asked for";
        }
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

  void answer(const std::shared_ptr<Conn>& c, const ReceivedFrame& f) {
    std::unique_lock lock(m);
    switch (f.type) {
      case frame_type::kConnect: {
        const ConnectScript script = connect_answer;
        lock.unlock();
        const ConnectAnswer a = script(f);
        if (a.silent) return;
        const auto payload = connect_ack_payload(a, f.protocol_version);
        later(a.delay, [this, c, payload, accepted = a.code == 0] {
          if (c->closed) return;
          send(c, 0x20, payload);
          if (accepted) c->session = true;
        });
        return;
      }
      case frame_type::kQuery:
      case frame_type::kPublish: {
        const bool query = f.type == frame_type::kQuery;
        if (!query && f.qos == 0) return;
        const auto& table = query ? query_answers : publish_answers;
        auto it = table.find(f.topic);
        if (it == table.end()) it = table.find("");
        const AnswerScript script = it != table.end() ? it->second : AnswerScript{};
        lock.unlock();
        const Answer a = script ? script(f) : Answer{};
        if (a.silent) return;
        const std::uint16_t id = a.message_id.value_or(f.message_id);
        wire::Writer w;
        w.u16(id).u32(a.seconds).u16(a.status);
        std::uint8_t header = 0x40;
        if (query) {
          w.raw(a.body);
          header = static_cast<std::uint8_t>(0x60 | ((a.qos & 0x03) << 1));
        } else {
          w.u16(a.millis).str(a.msg_uid);
        }
        const Bytes payload = w.out;
        const bool confirm = query && (a.qos & 0x03) != 0;
        later(a.delay, [this, c, header, payload, id, confirm, times = a.times] {
          if (c->closed) return;
          for (int i = 0; i < times; ++i) {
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
          const auto code = *disconnect_answer;
          lock.unlock();
          send(c, 0xE0, wire::Writer{}.u16(code).out);
        }
        return;
      default: return;
    }
  }

  awaitable<void> serve(std::shared_ptr<Conn> c) {
    if (c->tls) {
      auto [ec] = co_await c->tls->async_handshake(asio::ssl::stream_base::server, kTuple);
      if (ec) {
        note_error("connection " + std::to_string(c->id) + ": TLS handshake: " + ec.message());
        co_return;
      }
    }
    std::vector<std::uint8_t> buf(65536);
    while (true) {
      boost::system::error_code ec;
      std::size_t n = 0;
      if (c->tls) {
        std::tie(ec, n) = co_await c->tls->async_read_some(asio::buffer(buf), kTuple);
      } else {
        std::tie(ec, n) = co_await c->plain->async_read_some(asio::buffer(buf), kTuple);
      }
      if (ec) {
        if (ec != asio::error::operation_aborted) {
          // Answers still scripted for this connection have nobody to reach.
          c->closed = true;
          std::lock_guard lock(m);
          closed_by_peer.insert(c->id);
          cv.notify_all();
        }
        co_return;
      }
      c->reader.feed({buf.data(), n});
      bool stop = false;
      while (auto frame = c->reader.next()) {
        // Recorded first, then checked and answered from the record: a
        // deque keeps the element in place as later frames are added, and
        // other threads only read it.
        const ReceivedFrame* recorded = nullptr;
        {
          std::lock_guard lock(m);
          frames.push_back(decode(*frame));
          frames.back().connection = c->id;
          recorded = &frames.back();
          taken.push_back(false);
          cv.notify_all();
        }
        const ReceivedFrame& f = *recorded;
        if (auto why = check(*c, f)) {
          refuse(c, *why);
          co_return;
        }
        answer(c, f);
        if (c->behavior == Behavior::StopReading && f.type == frame_type::kConnect) stop = true;
      }
      if (const auto& e = c->reader.error()) {
        refuse(c, *e);
        co_return;
      }
      if (stop) co_return;  // the socket stays open and unread
    }
  }

  awaitable<void> accept_loop(tcp::acceptor& acceptor, Behavior behavior) {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      int id = 0;
      {
        std::lock_guard lock(m);
        id = ++accepted;
        cv.notify_all();
      }
      auto c = std::make_shared<Conn>(id, behavior, mode);
      if (behavior == Behavior::Tls) {
        c->tls.emplace(std::move(socket), ssl_context());
      } else {
        c->plain.emplace(std::move(socket));
      }
      conns[id] = c;
      switch (behavior) {
        case Behavior::CloseAfterAccept: {
          boost::system::error_code ignored;
          c->lowest().close(ignored);
          c->closed = true;
          break;
        }
        case Behavior::TlsNoHandshake: break;  // held open, never read nor answered
        default: asio::co_spawn(io, serve(c), asio::detached);
      }
    }
  }
};

VmspTestServer::VmspTestServer(std::uint8_t mode)
    : mode_(mode), impl_(std::make_unique<Impl>(mode)) {}

VmspTestServer::~VmspTestServer() = default;

std::uint16_t VmspTestServer::listen(Behavior behavior, const std::string& address) {
  auto& io = impl_->io;
  const tcp::endpoint any_port(asio::ip::make_address_v4(address), 0);
  if (behavior == Behavior::Refuse) {
    // A bound socket that does not listen: connection attempts are reset.
    auto s = std::make_unique<tcp::socket>(io);
    s->open(tcp::v4());
    s->bind(any_port);
    const auto port = s->local_endpoint().port();
    asio::post(io, [impl = impl_.get(), s = std::move(s)]() mutable {
      impl->held.push_back(std::move(s));
    });
    return port;
  }
  auto acceptor = std::make_unique<tcp::acceptor>(io);
  acceptor->open(tcp::v4());
  acceptor->set_option(tcp::acceptor::reuse_address(true));
  if (behavior == Behavior::StopReading) {
    acceptor->set_option(asio::socket_base::receive_buffer_size(kSmallReceiveBuffer));
  }
  acceptor->bind(any_port);
  const auto port = acceptor->local_endpoint().port();
  if (behavior == Behavior::Stall) {
    // A backlog of 0 that one never-accepted connection fills: the kernel
    // then drops every further connection request.
    acceptor->listen(0);
    auto filler = std::make_unique<tcp::socket>(io);
    filler->connect(acceptor->local_endpoint());
    asio::post(io, [impl = impl_.get(), a = std::move(acceptor), f = std::move(filler)]() mutable {
      impl->acceptors.push_back(std::move(a));
      impl->held.push_back(std::move(f));
    });
    return port;
  }
  acceptor->listen();
  if (behavior == Behavior::Tls) impl_->ssl_context();
  asio::post(io, [impl = impl_.get(), a = std::move(acceptor), behavior]() mutable {
    auto& ref = *a;
    impl->acceptors.push_back(std::move(a));
    asio::co_spawn(impl->io, impl->accept_loop(ref, behavior), asio::detached);
  });
  return port;
}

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
  impl_->query_answers[topic] = std::move(script);
}

void VmspTestServer::on_publish(const std::string& topic, Answer answer) {
  on_publish(topic, [answer = std::move(answer)](const ReceivedFrame&) { return answer; });
}

void VmspTestServer::on_publish(const std::string& topic, AnswerScript script) {
  std::lock_guard lock(impl_->m);
  impl_->publish_answers[topic] = std::move(script);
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
    const int id = connection == 0 ? impl_->accepted : connection;
    return impl_->closed_by_peer.contains(id);
  });
}

void VmspTestServer::push(Push p, int connection) {
  wire::Writer w;
  w.raw(p.leading).str(p.topic).str(p.target_id).u16(p.message_id).raw(p.body);
  const auto header = static_cast<std::uint8_t>((frame_type::kPublish << 4) | (p.dup ? 0x08 : 0) |
                                                ((p.qos & 0x03) << 1) | (p.retain ? 0x01 : 0));
  send_frame(header, std::move(w.out), connection);
}

void VmspTestServer::send_disconnect(std::uint16_t code, int connection) {
  send_frame(0xE0, wire::Writer{}.u16(code).out, connection);
}

void VmspTestServer::send_frame(std::uint8_t header, Bytes payload, int connection) {
  impl_->with_conn(connection, [impl = impl_.get(), header, payload = std::move(payload)](
                                   const auto& c) { impl->send(c, header, payload); });
}

void VmspTestServer::send_raw(Bytes bytes, int connection, bool byte_per_write) {
  std::vector<Bytes> chunks;
  if (byte_per_write) {
    for (auto b : bytes) chunks.push_back({b});
  } else {
    chunks.push_back(std::move(bytes));
  }
  impl_->with_conn(connection, [impl = impl_.get(), chunks = std::move(chunks)](const auto& c) {
    impl->enqueue(c, chunks);
  });
}

void VmspTestServer::close(int connection) {
  impl_->with_conn(connection, [](const auto& c) {
    boost::system::error_code ignored;
    c->lowest().close(ignored);
    c->closed = true;
  });
}

void VmspTestServer::half_close(int connection) {
  impl_->with_conn(connection, [](const auto& c) {
    boost::system::error_code ignored;
    c->lowest().shutdown(tcp::socket::shutdown_send, ignored);
  });
}

std::vector<ReceivedFrame> VmspTestServer::frames() const {
  std::lock_guard lock(impl_->m);
  return {impl_->frames.begin(), impl_->frames.end()};
}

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
    for (int i = 0; i < count; ++i) out.push_back(key);
  }
  return out;
}

::testing::AssertionResult VmspTestServer::no_errors(Millis within) const {
  std::unique_lock lock(impl_->m);
  impl_->cv.wait_for(lock, within, [&] { return impl_->awaiting_confirm.empty(); });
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
