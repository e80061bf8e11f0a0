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
  ScrambledPayload(std::span<std::uint8_t> bytes, std::uint8_t mode) noexcept
      : bytes_(bytes), mode_(mode) {}

  // Descrambles the bytes up to `end` (at most the payload's size).
  void clear_to(std::size_t end) noexcept {
    end = std::min(end, bytes_.size());
    if (end <= clear_) return;
    scramble_copy_at(bytes_.subspan(clear_, end - clear_), bytes_.data() + clear_, mode_, clear_);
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
    // Only bytes beyond the storage's current size are cleared by the resize.
    out.resize(rest.size());
    scramble_copy_at(rest, out.data(), mode_, clear_);
  }

  void clear_all() noexcept { clear_to(bytes_.size()); }

 private:
  std::span<std::uint8_t> bytes_;
  std::uint8_t mode_;
  std::size_t clear_ = 0;  // bytes descrambled so far
};

// The body storage `into` holds for packages of type P, taken out of it.
template <class P, class Member>
std::vector<std::uint8_t> storage_of(VmspPackage& into, Member member) {
  if (auto* held = std::get_if<P>(&into.value)) {
    if constexpr (std::is_same_v<decltype(held->*member), std::vector<std::uint8_t>&>) {
      return std::move(held->*member);
    } else if ((held->*member).has_value()) {
      return std::move(*(held->*member));
    }
  }
  return {};
}

}  // namespace

bool VmspPackage::decode_scrambled(VmspHeader header, std::span<std::uint8_t> payload,
                                   std::uint8_t mode, VmspPackage& into) {
  ScrambledPayload bytes(payload, mode);
  switch (header.vmsp_type) {
    case VmspType::ConnectAck: {
      auto storage = storage_of<VmspConnectAck>(into, &VmspConnectAck::payload);
      bytes.copy_rest(storage);
      into.value.emplace<VmspConnectAck>(VmspConnectAck{std::move(storage), header});
      return true;
    }
    case VmspType::QueryAck: {
      // Message id, seconds and status in front of the body.
      bytes.clear_to(8);
      auto ack = VmspQueryAck::decode(header, bytes.head());
      if (!ack) return false;
      ack->body = storage_of<VmspQueryAck>(into, &VmspQueryAck::body);
      bytes.copy_rest(ack->body);
      into.value.emplace<VmspQueryAck>(std::move(*ack));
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
      publish->body = storage_of<VmspPublish>(into, &VmspPublish::body);
      bytes.copy_rest(*publish->body);
      into.value.emplace<VmspPublish>(std::move(*publish));
      return true;
    }
    default: {
      // Short packages, or none: descrambled whole and decoded as usual.
      bytes.clear_all();
      auto package = decode(header, bytes.head());
      if (!package) return false;
      into = std::move(*package);
      return true;
    }
  }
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
