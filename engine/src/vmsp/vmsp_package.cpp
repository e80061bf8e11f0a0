#include "engine/src/vmsp/vmsp_package.h"

#include <algorithm>
#include <cstring>

#include "engine/src/vmsp/vmsp_codec.h"

namespace vlim {

namespace {

template <class P>
std::optional<VmspPackage> wrap(std::optional<P> package) {
  if (!package) return std::nullopt;
  return VmspPackage{std::move(*package)};
}

// A scrambled payload whose leading bytes are descrambled in place as the
// decoder needs them.
class ScrambledPayload {
 public:
  ScrambledPayload(std::span<std::uint8_t> bytes, const Scrambler& scramble) noexcept
      : bytes_(bytes), scramble_(scramble) {}

  // Descrambles the bytes up to `end` (at most the payload's size).
  void clear_to(std::size_t end) noexcept {
    end = std::min(end, bytes_.size());
    if (end <= clear_) return;
    scramble_.copy_at(bytes_.subspan(clear_, end - clear_), bytes_.data() + clear_, clear_);
    clear_ = end;
  }

  // Big-endian u16 at `at`, descrambled first; nothing past the end.
  [[nodiscard]] std::optional<std::size_t> u16_at(std::size_t at) noexcept {
    if (at > bytes_.size() || bytes_.size() - at < 2) return std::nullopt;
    clear_to(at + 2);
    return std::size_t{bytes_[at]} << 8 | bytes_[at + 1];
  }

  // The descrambled leading bytes.
  [[nodiscard]] std::span<const std::uint8_t> head() const noexcept {
    return bytes_.first(clear_);
  }

  // Everything from the end of the head, descrambled into `out`.
  void copy_rest(std::vector<std::uint8_t>& out) const {
    const auto rest = bytes_.subspan(clear_);
    // Only bytes beyond the storage's current size are cleared by the resize;
    // storage that has the size already is not resized at all (the call is
    // not inlined).
    if (out.size() != rest.size()) out.resize(rest.size());
    scramble_.copy_at(rest, out.data(), clear_);
  }

  // Everything from the end of the head, descrambled to the front of
  // `storage`, which the payload lies in, at its end; `storage` then holds
  // just those bytes.
  void move_rest_to_front(std::vector<std::uint8_t>& storage) const noexcept {
    const auto rest = bytes_.subspan(clear_);
    scramble_.copy_at(rest, storage.data(), clear_);
    storage.resize(rest.size());
  }

  void clear_all() noexcept { clear_to(bytes_.size()); }

 private:
  std::span<std::uint8_t> bytes_;
  const Scrambler& scramble_;
  std::size_t clear_ = 0;  // bytes descrambled so far
};

// Puts `fresh`, whose body is still empty, into `into` with the rest of the
// payload as its body. A package of the same type that `into` already holds
// lends its body's storage and is assigned over rather than replaced, so a
// receiver that keeps its package allocates nothing and does not rebuild
// the variant per frame.
template <class P, class Body>
void settle(VmspPackage& into, P&& fresh, Body P::*member, const ScrambledPayload& bytes) {
  auto* held = std::get_if<P>(&into.value);
  Body& body = fresh.*member;
  if (held) body = std::move(held->*member);
  if constexpr (std::is_same_v<Body, std::vector<std::uint8_t>>) {
    bytes.copy_rest(body);
  } else {
    bytes.copy_rest(body ? *body : body.emplace());
  }
  if (held) {
    *held = std::move(fresh);
  } else {
    into.value.template emplace<P>(std::move(fresh));
  }
}

// Where a body's bytes go: copied into the body's storage, or, with
// `storage` set, descrambled to the front of the storage the payload was
// received in, which the body then takes over.
struct BodySink {
  std::vector<std::uint8_t>* storage = nullptr;
};

// The body's storage `into` holds for a package of type P, taken out.
template <class P, class Body>
std::vector<std::uint8_t> lent_storage(VmspPackage& into, Body P::*member) {
  auto* held = std::get_if<P>(&into.value);
  if (!held) return {};
  if constexpr (std::is_same_v<Body, std::vector<std::uint8_t>>) {
    return std::move(held->*member);
  } else {
    auto& body = held->*member;
    return body ? std::move(*body) : std::vector<std::uint8_t>{};
  }
}

// As `settle`, the body taking over the received bytes' storage, which gets
// the storage the held package lends.
template <class P, class Body>
void settle_taking(VmspPackage& into, P&& fresh, Body P::*member, const ScrambledPayload& bytes,
                   const BodySink& sink) {
  std::vector<std::uint8_t> lent = lent_storage(into, member);
  bytes.move_rest_to_front(*sink.storage);
  if constexpr (std::is_same_v<Body, std::vector<std::uint8_t>>) {
    fresh.*member = std::move(*sink.storage);
  } else {
    (fresh.*member).emplace(std::move(*sink.storage));
  }
  *sink.storage = std::move(lent);
  if (auto* held = std::get_if<P>(&into.value)) {
    *held = std::move(fresh);
  } else {
    into.value.template emplace<P>(std::move(fresh));
  }
}

template <class P, class Body>
void settle_into(VmspPackage& into, P&& fresh, Body P::*member, const ScrambledPayload& bytes,
                 const BodySink& sink) {
  if (sink.storage) {
    settle_taking(into, std::move(fresh), member, bytes, sink);
  } else {
    settle(into, std::move(fresh), member, bytes);
  }
}

// The package of a scrambled payload, into `into`, its body going to `sink`.
// Inlined into both callers: a body copied out is the path of every frame.
__attribute__((always_inline)) inline bool decode_into(VmspHeader header, std::span<std::uint8_t> payload,
                 const Scrambler& scramble, VmspPackage& into, const BodySink& sink) {
  ScrambledPayload bytes(payload, scramble);
  switch (header.vmsp_type) {
    case VmspType::ConnectAck: {
      // The whole payload is the body: a kept ConnectAck only changes its
      // header.
      if (sink.storage) {
        settle_taking(into, VmspConnectAck{{}, header}, &VmspConnectAck::payload, bytes, sink);
        return true;
      }
      if (auto* held = std::get_if<VmspConnectAck>(&into.value)) {
        bytes.copy_rest(held->payload);
        held->header = header;
        return true;
      }
      settle(into, VmspConnectAck{{}, header}, &VmspConnectAck::payload, bytes);
      return true;
    }
    case VmspType::QueryAck: {
      // Message id, seconds and status in front of the body.
      bytes.clear_to(8);
      auto ack = VmspQueryAck::decode(header, bytes.head());
      if (!ack) return false;
      settle_into(into, std::move(*ack), &VmspQueryAck::body, bytes, sink);
      return true;
    }
    case VmspType::Publish: {
      // Skipped bytes, topic and target id (each a length and its bytes),
      // then the message id in front of the body.
      std::size_t at = VmspPublish::kSkippedPrefix;
      for (int text = 0; text < 2; ++text) {
        const auto length = bytes.u16_at(at);
        if (!length) return false;
        at += 2 + *length;
      }
      bytes.clear_to(at + 2);
      auto publish = VmspPublish::decode(header, bytes.head());
      if (!publish) return false;
      settle_into(into, std::move(*publish), &VmspPublish::body, bytes, sink);
      return true;
    }
    default: {
      // Short packages, or none: descrambled whole and decoded as usual.
      bytes.clear_all();
      auto package = VmspPackage::decode(header, bytes.head());
      if (!package) return false;
      into = std::move(*package);
      return true;
    }
  }
}

}  // namespace

bool VmspPackage::decode_scrambled(VmspHeader header, std::span<std::uint8_t> payload,
                                   const Scrambler& scramble, VmspPackage& into) {
  return decode_into(header, payload, scramble, into, {});
}

bool VmspPackage::decode_scrambled_taking(VmspHeader header, std::vector<std::uint8_t>& storage,
                                          std::size_t offset, const Scrambler& scramble,
                                          VmspPackage& into) {
  const std::span<std::uint8_t> payload{storage.data() + offset, storage.size() - offset};
  return decode_into(header, payload, scramble, into, {&storage});
}

std::optional<VmspPackage> VmspPackage::decode(VmspHeader header,
                                               std::span<const std::uint8_t> payload) {
  switch (header.vmsp_type) {
    case VmspType::ConnectAck:
      return VmspPackage{VmspConnectAck{{payload.begin(), payload.end()}, header}};
    case VmspType::Publish: return wrap(VmspPublish::decode(header, payload));
    case VmspType::PublishAck: return wrap(VmspPublishAck::decode(header, payload));
    case VmspType::QueryAck: return wrap(VmspQueryAck::decode(header, payload));
    case VmspType::PingResp: return VmspPackage{VmspPingResp{}};
    case VmspType::Disconnect: return wrap(VmspDisconnectAck::decode(header, payload));
    default: return std::nullopt;
  }
}

std::string_view VmspPackage::text() const noexcept {
  static constexpr std::string_view kNames[] = {"ConnectAck", "Publish",  "PublishAck",
                                                "QueryAck",   "PingResp", "DisconnectAck"};
  return kNames[value.index()];
}

}  // namespace vlim
