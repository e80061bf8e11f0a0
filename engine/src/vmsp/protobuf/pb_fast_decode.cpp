#include "engine/src/vmsp/protobuf/pb_fast_decode.h"

#include <climits>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>

#include "common/utf8.h"
#include "engine/proto/vmsp_msg.pb.h"

namespace vlim::pb_fast {
namespace {

using Bytes = const std::uint8_t*;

constexpr std::uint32_t kVarintWire = 0;
constexpr std::uint32_t kLenWire = 2;
// The longest varint, and the longest length the checked path reads.
constexpr int kVarintBits = 70;
constexpr int kLengthBits = 35;

// The required fields of a message, one bit per field number, taken from its
// descriptor so that a field the schema makes required is never missed. A
// message with a required field numbered 64 or above is not decoded here.
struct Required {
  std::uint64_t mask = 0;
  bool usable = true;
};

Required required_of(const google::protobuf::Descriptor* d) {
  Required required;
  for (int i = 0; i < d->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* field = d->field(i);
    if (!field->is_required()) continue;
    if (field->number() >= 64)
      required.usable = false;
    else
      required.mask |= std::uint64_t{1} << field->number();
  }
  return required;
}

struct Schema {
  Required page = required_of(pb::PbPullMessageResponse::descriptor());
  Required message = required_of(pb::PbMessage::descriptor());
  Required push = required_of(pb::PbPushConfig::descriptor());
  bool usable = page.usable && message.usable && push.usable;
};

const Schema& schema() {
  static const Schema tables;
  return tables;
}

// What every message of one body shares: how far bytes may be loaded (the
// body's end) and whether a missing required field gives up.
struct Body {
  Bytes limit;
  bool refuse_missing;
  const Schema* schema;

  [[nodiscard]] bool complete(std::uint64_t present, const Required& required) const noexcept {
    return !refuse_missing || (present & required.mask) == required.mask;
  }
};

// A varint of more than one byte, of at most `bits` / 7 bytes.
bool read_long_varint(Bytes& p, Bytes end, std::uint64_t& value, int bits) noexcept {
  std::uint64_t result = 0;
  for (int shift = 0; shift < bits; shift += 7) {
    if (p == end) return false;
    const std::uint64_t byte = *p++;
    // Bits beyond 64 in a tenth byte are dropped, as the runtime drops them.
    result |= (byte & 0x7F) << shift;
    if (byte < 0x80) {
      value = result;
      return true;
    }
  }
  return false;
}

[[gnu::always_inline]] inline bool read_varint(Bytes& p, Bytes end, std::uint64_t& value) noexcept {
  if (p < end && p[0] < 0x80) [[likely]] {
    value = p[0];
    ++p;
    return true;
  }
  return read_long_varint(p, end, value, kVarintBits);
}

// A tag of one or two bytes; `p` is inside the message. Longer tags are
// left to the checked path (no field of these messages needs one).
[[gnu::always_inline]] inline bool read_tag(Bytes& p, Bytes end, std::uint32_t& tag) noexcept {
  if (p[0] < 0x80) [[likely]] {
    tag = p[0];
    ++p;
    return true;
  }
  if (end - p >= 2 && p[1] < 0x80) {
    tag = (p[0] & 0x7Fu) | std::uint32_t{p[1]} << 7;
    p += 2;
    return true;
  }
  return false;
}

// The length of a string or message field, which must lie inside the message.
[[gnu::always_inline]] inline bool read_length(Bytes& p, Bytes end, std::size_t& length) noexcept {
  std::uint64_t value;
  if (p < end && p[0] < 0x80) [[likely]] {
    value = p[0];
    ++p;
  } else if (end - p >= 2 && p[1] < 0x80) {
    value = (p[0] & 0x7Fu) | std::uint64_t{p[1]} << 7;
    p += 2;
  } else if (!read_long_varint(p, end, value, kLengthBits)) {
    return false;
  }
  if (value > static_cast<std::uint64_t>(end - p)) return false;
  length = static_cast<std::size_t>(value);
  return true;
}

// A string field's value: stored into `out` when it is well-formed UTF-8.
[[gnu::always_inline]] inline bool read_text(Bytes& p, Bytes end, Bytes limit,
                                             std::string& out) noexcept {
  std::size_t length;
  if (!read_length(p, end, length)) return false;
  const std::string_view text(reinterpret_cast<const char*>(p), length);
  const auto* readable_end = reinterpret_cast<const char*>(limit);
  if (!common::utf8::is_short_ascii_in(text, readable_end) &&
      !common::utf8::is_valid_in(text, readable_end)) {
    return false;
  }
  out.assign(text.data(), text.size());
  p += length;
  return true;
}

// The walk over one message's fields, shared by every message: `varint`
// takes a varint field's number and value, `length` a length-delimited
// field's number and value (from `p` to `value_end`, moving `p` past it);
// each answers false for a number it does not know with that wire type (an
// unknown field, a known one with another wire type, or a field added to
// the schema and not handled here yet: a test pins that every field of these
// messages is), which gives up.
template <class Varint, class Length>
[[gnu::always_inline]] inline bool walk(Bytes p, Bytes end, const Body& body,
                                        const Required& required, Varint varint, Length length) {
  std::uint64_t present = 0;
  while (p < end) {
    std::uint32_t tag;
    if (!read_tag(p, end, tag)) return false;
    const std::uint32_t number = tag >> 3;
    if ((tag & 7) == kVarintWire) {
      std::uint64_t value;
      if (!read_varint(p, end, value) || !varint(number, value)) return false;
    } else if ((tag & 7) == kLenWire) {
      if (!length(number, p, end)) return false;
    } else {
      return false;
    }
    present |= std::uint64_t{1} << number;
  }
  return body.complete(present, required);
}

// Each message's fields, filled through the generated accessors. Varints
// keep the bits their field's type holds, as the runtime's parse does (an
// int32 its low 32 bits).
bool fill(pb::PbPushConfig& m, Bytes p, Bytes end, const Body& body);
bool fill(pb::PbMessage& m, Bytes p, Bytes end, const Body& body);

// A message field's value from `at` into `sub`, moving `at` past it.
template <class M>
[[gnu::always_inline]] inline bool fill_nested(M& sub, Bytes& at, Bytes end, const Body& body) {
  std::size_t size;
  if (!read_length(at, end, size) || !fill(sub, at, at + size, body)) return false;
  at += size;
  return true;
}

bool fill(pb::PbPushConfig& m, Bytes p, Bytes end, const Body& body) {
  const auto varint = [&](std::uint32_t number, std::uint64_t v) {
    switch (number) {
      case 2: m.set_i2(static_cast<std::int32_t>(v)); return true;
      default: return false;
    }
  };
  const auto length = [&](std::uint32_t number, Bytes& at, Bytes in_end) {
    std::string* text;
    switch (number) {
      case 1: text = m.mutable_push_title(); break;
      case 3: text = m.mutable_push_id(); break;
      case 4: text = m.mutable_platform_config(); break;
      case 5: text = m.mutable_template_id(); break;
      default: return false;
    }
    return read_text(at, in_end, body.limit, *text);
  };
  return walk(p, end, body, body.schema->push, varint, length);
}

bool fill(pb::PbMessage& m, Bytes p, Bytes end, const Body& body) {
  const auto varint = [&](std::uint32_t number, std::uint64_t v) {
    switch (number) {
      case 2: m.set_conversation_type(static_cast<std::int32_t>(v)); return true;
      case 6: m.set_send_time(static_cast<std::int64_t>(v)); return true;
      case 7: m.set_attr_status(static_cast<std::int64_t>(v)); return true;
      case 8: m.set_extra(static_cast<std::int64_t>(v)); return true;
      case 10: m.set_direction(static_cast<std::int32_t>(v)); return true;
      case 11: m.set_platform(static_cast<std::int32_t>(v)); return true;
      case 12: m.set_is_removed(static_cast<std::int32_t>(v)); return true;
      case 14: m.set_msg_client_uid(static_cast<std::int64_t>(v)); return true;
      case 17: m.set_config_flag(static_cast<std::int32_t>(v)); return true;
      case 20: m.set_ext_status(static_cast<std::int64_t>(v)); return true;
      case 22: m.set_group_notify_level(static_cast<std::int32_t>(v)); return true;
      default: return false;
    }
  };
  const auto length = [&](std::uint32_t number, Bytes& at, Bytes in_end) {
    std::string* text;
    switch (number) {
      case 1: text = m.mutable_sender_id(); break;
      case 3: text = m.mutable_target_id(); break;
      case 4: text = m.mutable_object_name(); break;
      case 5: text = m.mutable_content(); break;
      case 9: text = m.mutable_msg_uid(); break;
      case 13: text = m.mutable_sender_platform(); break;
      case 15: text = m.mutable_ext_content(); break;
      case 16: text = m.mutable_push_content(); break;
      case 19: text = m.mutable_channel_id(); break;
      case 21: text = m.add_to_user_id(); break;
      case 18: {
        // A second occurrence replaces the first whole on the checked path;
        // rare enough to leave to it.
        return !m.has_push_ext() && fill_nested(*m.mutable_push_ext(), at, in_end, body);
      }
      default: return false;
    }
    return read_text(at, in_end, body.limit, *text);
  };
  return walk(p, end, body, body.schema->message, varint, length);
}

bool fill(pb::PbPullMessageResponse& m, Bytes p, Bytes end, const Body& body) {
  const auto varint = [&](std::uint32_t number, std::uint64_t v) {
    switch (number) {
      case 2: m.set_recv_time(static_cast<std::int64_t>(v)); return true;
      case 3: m.set_is_finished(static_cast<std::int32_t>(v)); return true;
      case 4: m.set_broadcast_time(static_cast<std::int64_t>(v)); return true;
      case 5: m.set_online_time(static_cast<std::int64_t>(v)); return true;
      default: return false;
    }
  };
  const auto length = [&](std::uint32_t number, Bytes& at, Bytes in_end) {
    return number == 1 && fill_nested(*m.add_message_list(), at, in_end, body);
  };
  return walk(p, end, body, body.schema->page, varint, length);
}

template <class M>
bool decode_as(M& m, std::span<const std::uint8_t> bytes, PbRequired required) {
  const Schema& tables = schema();
  if (!tables.usable) return false;
  // As the runtime's parse does before it reads.
  m.Clear();
  const Bytes begin = bytes.data();
  const Bytes end = begin + bytes.size();
  return fill(m, begin, end, Body{end, required == PbRequired::Refuse, &tables});
}

}  // namespace

bool decode(std::span<const std::uint8_t> bytes, google::protobuf::Message& out,
            PbRequired required) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return false;
  // By the object's own class, not its descriptor: a dynamic message of the
  // same type has no generated accessors.
  if (auto* page = dynamic_cast<pb::PbPullMessageResponse*>(&out))
    return decode_as(*page, bytes, required);
  if (auto* message = dynamic_cast<pb::PbMessage*>(&out))
    return decode_as(*message, bytes, required);
  if (auto* push = dynamic_cast<pb::PbPushConfig*>(&out)) return decode_as(*push, bytes, required);
  return false;
}

}  // namespace vlim::pb_fast
