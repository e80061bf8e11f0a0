#include "engine/src/vmsp/protobuf/pb_codec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <google/protobuf/descriptor.h>

#include "common/debug_string.h"
#include "common/utf8.h"

namespace vlim {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

constexpr std::uint32_t kVarint = 0;
constexpr std::uint32_t kFixed64 = 1;
constexpr std::uint32_t kLen = 2;
constexpr std::uint32_t kStartGroup = 3;
constexpr std::uint32_t kEndGroup = 4;
constexpr std::uint32_t kFixed32 = 5;

constexpr int kMaxVarintBytes = 10;
// Longest detail of a decode error taken from the runtime.
constexpr std::size_t kMaxDetail = 400;
// Tags below this value take one byte.
constexpr std::size_t kOneByteTags = 0x80;
// The runtime reads tags and lengths as 32-bit values of at most 5 bytes.
constexpr int kMaxTagBytes = 5;
constexpr int kMaxLenBytes = 5;

enum class SlotKind : std::uint8_t { Unknown, Scalar, String, Message };

struct MessageTable;

struct FieldSlot {
  SlotKind kind = SlotKind::Unknown;
  bool singular_message = false;
  std::uint64_t seen_bit = 0;      // bit of a singular message field in the duplicate mask
  std::uint64_t required_bit = 0;  // bit of a required field in the presence mask
  int index = 0;                   // field index within its message
  const FieldDescriptor* field = nullptr;
  const MessageTable* sub = nullptr;
};

struct MessageTable {
  const Descriptor* descriptor = nullptr;
  std::vector<FieldSlot> by_number;  // indexed by field number
  // The required fields: their bits together, and each by its bit's position.
  std::uint64_t required_mask = 0;
  std::vector<const FieldDescriptor*> required;
  // Known fields by their whole tag value with the declared wire type; other
  // tags of known fields (wrong wire type) stay empty. At least every
  // one-byte tag has an entry, so that those need no bounds check.
  std::vector<const FieldSlot*> by_tag;

  [[nodiscard]] const FieldSlot* slot_for_one_byte_tag(std::uint8_t tag) const noexcept {
    return by_tag.data()[tag];
  }
  [[nodiscard]] const FieldSlot* slot_for_tag(std::uint32_t tag) const noexcept {
    return tag < by_tag.size() ? by_tag[tag] : nullptr;
  }

  [[nodiscard]] const FieldSlot* slot(std::uint32_t number) const noexcept {
    if (number < by_number.size() && by_number[number].kind != SlotKind::Unknown)
      return &by_number[number];
    return nullptr;
  }
};

// Tables for every message reachable from a root descriptor, built once per
// root and kept for the life of the process (descriptors live that long).
class TableCache {
 public:
  const MessageTable& get(const Descriptor* root) {
    std::lock_guard lock(mutex_);
    return *build(root);
  }

 private:
  MessageTable* build(const Descriptor* d) {
    if (auto it = tables_.find(d); it != tables_.end()) return it->second.get();
    auto owned = std::make_unique<MessageTable>();
    MessageTable* table = owned.get();
    tables_.emplace(d, std::move(owned));
    table->descriptor = d;
    int max_number = 0;
    for (int i = 0; i < d->field_count(); ++i)
      max_number = std::max(max_number, d->field(i)->number());
    table->by_number.resize(static_cast<std::size_t>(max_number) + 1);
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      FieldSlot& slot = table->by_number[static_cast<std::size_t>(f->number())];
      slot.field = f;
      slot.index = i;
      // The schema's largest message has a dozen required fields.
      if (f->is_required() && table->required.size() < 64) {
        slot.required_bit = std::uint64_t{1} << table->required.size();
        table->required_mask |= slot.required_bit;
        table->required.push_back(f);
      }
      switch (f->type()) {
        case FieldDescriptor::TYPE_STRING: slot.kind = SlotKind::String; break;
        case FieldDescriptor::TYPE_MESSAGE:
          slot.kind = SlotKind::Message;
          slot.singular_message = !f->is_repeated();
          slot.seen_bit = slot.singular_message && i < 64 ? std::uint64_t{1} << i : 0;
          slot.sub = build(f->message_type());
          break;
        default:
          // The schema holds only int32, int64, uint32, bool, string and messages.
          slot.kind = SlotKind::Scalar;
          break;
      }
    }
    table->by_tag.resize(std::max<std::size_t>(table->by_number.size() << 3, kOneByteTags));
    for (const FieldSlot& slot : table->by_number) {
      if (slot.kind == SlotKind::Unknown) continue;
      const std::uint32_t tag = static_cast<std::uint32_t>(slot.field->number()) << 3 |
                                (slot.kind == SlotKind::Scalar ? kVarint : kLen);
      table->by_tag[tag] = &slot;
    }
    return table;
  }

  std::mutex mutex_;
  std::unordered_map<const Descriptor*, std::unique_ptr<MessageTable>> tables_;
};

const MessageTable& table_for(const Descriptor* d) {
  // Most lookups hit one of a handful of root types; a per-thread memo of the
  // last root keeps the mutex off the hot path.
  static TableCache cache;
  thread_local const Descriptor* last_root = nullptr;
  thread_local const MessageTable* last_table = nullptr;
  if (d != last_root) {
    last_table = &cache.get(d);
    last_root = d;
  }
  return *last_table;
}

struct Failure {
  PbDecodeFailure kind;
  const FieldDescriptor* field = nullptr;
};

// Reads a varint of at most `max_bytes` bytes.
inline std::optional<Failure> read_varint(const std::uint8_t*& p, const std::uint8_t* end,
                                          std::uint64_t& value,
                                          int max_bytes = kMaxVarintBytes) noexcept {
  if (p != end && *p < 0x80) {
    value = *p++;
    return std::nullopt;
  }
  std::uint64_t result = 0;
  for (int i = 0; i < max_bytes; ++i) {
    if (p == end) return Failure{PbDecodeFailure::Truncated};
    const std::uint8_t byte = *p++;
    result |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if (byte < 0x80) {
      value = result;
      return std::nullopt;
    }
  }
  return Failure{PbDecodeFailure::MalformedVarint};
}

// Steps over a varint whose value is not needed: up to eight bytes at once
// when that many remain, otherwise (or for a longer one) as read_varint.
inline std::optional<Failure> skip_varint(const std::uint8_t*& p, const std::uint8_t* end) noexcept {
  if (p != end && *p < 0x80) {
    ++p;
    return std::nullopt;
  }
  if (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    // A set bit 7 for each byte that ends a varint; little-endian order.
    if (const std::uint64_t last = ~word & 0x8080808080808080ULL;
        last != 0 && std::endian::native == std::endian::little) {
      p += (std::countr_zero(last) >> 3) + 1;
      return std::nullopt;
    }
  }
  std::uint64_t ignored = 0;
  return read_varint(p, end, ignored);
}

inline std::optional<Failure> read_len(const std::uint8_t*& p, const std::uint8_t* end,
                                       std::size_t& length) noexcept {
  std::uint64_t value = 0;
  if (auto failure = read_varint(p, end, value, kMaxLenBytes)) return failure;
  if (value > static_cast<std::uint64_t>(end - p)) return Failure{PbDecodeFailure::Truncated};
  length = static_cast<std::size_t>(value);
  return std::nullopt;
}

// Reads a tag and checks its shape: a number above 0 and a defined wire type.
inline std::optional<Failure> read_tag(const std::uint8_t*& p, const std::uint8_t* end,
                                       std::uint32_t& number, std::uint32_t& wire_type) noexcept {
  std::uint64_t tag = 0;
  if (auto failure = read_varint(p, end, tag, kMaxTagBytes)) return failure;
  if (tag > UINT32_MAX) return Failure{PbDecodeFailure::MalformedTag};
  number = static_cast<std::uint32_t>(tag >> 3);
  wire_type = static_cast<std::uint32_t>(tag & 7);
  if (number == 0 || wire_type > kFixed32) return Failure{PbDecodeFailure::MalformedTag};
  return std::nullopt;
}

// Skips the value of an unknown field whose tag has just been read. A group
// is skipped up to its matching end, nested groups included.
std::optional<Failure> skip_value(const std::uint8_t*& p, const std::uint8_t* end,
                                  std::uint32_t number, std::uint32_t wire_type) noexcept {
  switch (wire_type) {
    case kVarint: {
      std::uint64_t ignored = 0;
      return read_varint(p, end, ignored);
    }
    case kFixed64:
      if (end - p < 8) return Failure{PbDecodeFailure::Truncated};
      p += 8;
      return std::nullopt;
    case kFixed32:
      if (end - p < 4) return Failure{PbDecodeFailure::Truncated};
      p += 4;
      return std::nullopt;
    case kLen: {
      std::size_t length = 0;
      if (auto failure = read_len(p, end, length)) return failure;
      p += length;
      return std::nullopt;
    }
    case kStartGroup: {
      std::vector<std::uint32_t> open{number};
      while (!open.empty()) {
        std::uint32_t inner_number = 0, inner_type = 0;
        if (auto failure = read_tag(p, end, inner_number, inner_type)) return failure;
        if (inner_type == kEndGroup) {
          if (inner_number != open.back()) return Failure{PbDecodeFailure::MalformedTag};
          open.pop_back();
        } else if (inner_type == kStartGroup) {
          open.push_back(inner_number);
        } else if (auto failure = skip_value(p, end, inner_number, inner_type)) {
          return failure;
        }
      }
      return std::nullopt;
    }
    default:  // a stray group end
      return Failure{PbDecodeFailure::MalformedTag};
  }
}

inline std::uint32_t expected_wire_type(SlotKind kind) noexcept {
  return kind == SlotKind::Scalar ? kVarint : kLen;
}

// How the scan reached the message it is in: the field that holds it, where
// that field's tag stands and where the holding message's bytes begin. None
// for the outermost message.
struct PathStep {
  const PathStep* outer = nullptr;
  const FieldSlot* slot = nullptr;
  const std::uint8_t* holder_begin = nullptr;
  const std::uint8_t* field_at = nullptr;
};

// Most missing required fields named in a decode error; the rest are counted.
constexpr std::size_t kNamedMissing = 3;

// The required fields a body lacks: how many, and the first few by path
// ("message_list[3].send_time"), as the runtime names them.
struct MissingFields {
  std::uint64_t count = 0;
  std::vector<std::string> named;

  void note(const MessageTable& table, std::uint64_t missing, const PathStep* where) {
    for (std::size_t bit = 0; missing != 0; ++bit, missing >>= 1) {
      if ((missing & 1) == 0) continue;
      ++count;
      if (named.size() < kNamedMissing)
        named.push_back(path_of(where) + table.required[bit]->name());
    }
  }

  [[nodiscard]] std::string text() const {
    std::string out;
    for (const std::string& path : named) {
      if (!out.empty()) out += ", ";
      out += path;
    }
    if (count > named.size()) out += " and " + std::to_string(count - named.size()) + " more";
    return out;
  }

 private:
  // "field." or "field[i]." for each step from the outermost message in.
  static std::string path_of(const PathStep* step);
};

struct ScanState {
  // The runtime must not see the bytes as they are when a singular message
  // field occurs more than once or an unknown group is present.
  bool repeated_singular = false;
  bool unknown_group = false;
  MissingFields missing;

  [[nodiscard]] bool rewrite() const noexcept { return repeated_singular || unknown_group; }
};

// Checks one message's bytes against its table and notes the required fields
// it lacks; every occurrence of a nested message is checked, so that a body
// whose occurrences are all complete is complete whichever one is kept.
std::optional<Failure> scan(const MessageTable& table, const std::uint8_t* p,
                            const std::uint8_t* end, ScanState& state, const PathStep* where) {
  const std::uint8_t* const begin = p;
  std::uint64_t seen = 0;
  std::uint64_t present = 0;
  while (p != end) {
    const std::uint8_t* const field_at = p;
    // Fast path: a one- or two-byte tag of a known field with its declared
    // wire type. Anything else takes the checked path, which names the fault.
    const FieldSlot* slot = nullptr;
    if (p[0] < 0x80) {
      if ((slot = table.slot_for_one_byte_tag(p[0])) != nullptr) p += 1;
    } else if (end - p >= 2 && p[1] < 0x80) {
      if ((slot = table.slot_for_tag((p[0] & 0x7Fu) | std::uint32_t{p[1]} << 7)) != nullptr) p += 2;
    }
    // The helpers move a copy of the cursor, so that `p` itself can stay in
    // a register on the hot path.
    const std::uint8_t* cursor = p;
    if (slot == nullptr) [[unlikely]] {
      std::uint32_t number = 0, wire_type = 0;
      if (auto failure = read_tag(cursor, end, number, wire_type)) return failure;
      slot = table.slot(number);
      if (slot == nullptr) {
        if (wire_type == kStartGroup) state.unknown_group = true;
        if (auto failure = skip_value(cursor, end, number, wire_type)) return failure;
        p = cursor;
        continue;
      }
      if (wire_type != expected_wire_type(slot->kind))
        return Failure{PbDecodeFailure::WrongWireType, slot->field};
    }
    present |= slot->required_bit;
    if (slot->kind == SlotKind::Scalar) {
      if (auto failure = skip_varint(cursor, end)) return Failure{failure->kind, slot->field};
      p = cursor;
      continue;
    }
    std::size_t length = 0;
    if (cursor != end && *cursor < 0x80) {
      length = *cursor++;
      if (length > static_cast<std::size_t>(end - cursor)) [[unlikely]]
        return Failure{PbDecodeFailure::Truncated, slot->field};
    } else if (auto failure = read_len(cursor, end, length)) {
      return Failure{failure->kind, slot->field};
    }
    p = cursor;
    if (slot->kind == SlotKind::String) {
      const std::string_view text(reinterpret_cast<const char*>(p), length);
      if (!common::utf8::is_valid(text)) return Failure{PbDecodeFailure::InvalidUtf8, slot->field};
    } else {
      if (slot->singular_message) {
        if (seen & slot->seen_bit) state.repeated_singular = true;
        seen |= slot->seen_bit;
      }
      const PathStep step{where, slot, begin, field_at};
      if (auto failure = scan(*slot->sub, p, p + length, state, &step)) return failure;
    }
    p += length;
  }
  if (const std::uint64_t missing = table.required_mask & ~present; missing != 0) [[unlikely]] {
    state.missing.note(table, missing, where);
  }
  return std::nullopt;
}

std::string MissingFields::path_of(const PathStep* step) {
  if (step == nullptr) return {};
  std::string out = path_of(step->outer) + step->slot->field->name();
  if (step->slot->field->is_repeated()) {
    // The element's index: the occurrences of its field before it. Counted
    // only for the few fields named, over bytes the scan has checked.
    const auto number = static_cast<std::uint32_t>(step->slot->field->number());
    std::size_t index = 0;
    for (const std::uint8_t* p = step->holder_begin; p < step->field_at;) {
      std::uint32_t n = 0, wire_type = 0;
      if (read_tag(p, step->field_at, n, wire_type) ||
          skip_value(p, step->field_at, n, wire_type)) {
        break;
      }
      index += n == number ? 1 : 0;
    }
    // Appended piece by piece: g++ 12 reports a false overlap for
    // "[" + std::to_string(…) in release builds.
    out += '[';
    out += std::to_string(index);
    out += ']';
  }
  out += '.';
  return out;
}

void append_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// Re-emits bytes that passed `scan`, keeping only the last occurrence of each
// singular message field and dropping unknown groups, at every nesting level.
void rewrite_message(const MessageTable& table, const std::uint8_t* begin, const std::uint8_t* end,
                     std::string& out) {
  // Where the last occurrence of each singular message field starts, by
  // field index; on the stack for every message of the schema, since a body
  // can hold a million of them.
  const auto fields = static_cast<std::size_t>(table.descriptor->field_count());
  std::array<const std::uint8_t*, 32> last_inline{};
  std::vector<const std::uint8_t*> last_heap;
  if (fields > last_inline.size()) last_heap.assign(fields, nullptr);
  const std::span<const std::uint8_t*> last = fields > last_inline.size()
                                                  ? std::span<const std::uint8_t*>(last_heap)
                                                  : std::span<const std::uint8_t*>(last_inline);
  for (const std::uint8_t* p = begin; p != end;) {
    const std::uint8_t* field_start = p;
    std::uint32_t number = 0, wire_type = 0;
    (void)read_tag(p, end, number, wire_type);
    const FieldSlot* slot = table.slot(number);
    if (slot != nullptr && slot->singular_message)
      last[static_cast<std::size_t>(slot->index)] = field_start;
    (void)skip_value(p, end, number, wire_type);
  }
  for (const std::uint8_t* p = begin; p != end;) {
    const std::uint8_t* field_start = p;
    std::uint32_t number = 0, wire_type = 0;
    (void)read_tag(p, end, number, wire_type);
    const std::uint8_t* value_start = p;
    (void)skip_value(p, end, number, wire_type);
    const FieldSlot* slot = table.slot(number);
    if (slot == nullptr && wire_type == kStartGroup) continue;
    if (slot == nullptr || slot->kind != SlotKind::Message) {
      out.append(reinterpret_cast<const char*>(field_start),
                 static_cast<std::size_t>(p - field_start));
      continue;
    }
    if (slot->singular_message && last[static_cast<std::size_t>(slot->index)] != field_start)
      continue;
    const std::uint8_t* body = value_start;
    std::size_t length = 0;
    (void)read_len(body, end, length);
    std::string nested;
    rewrite_message(*slot->sub, body, body + length, nested);
    out.append(reinterpret_cast<const char*>(field_start),
               static_cast<std::size_t>(value_start - field_start));
    append_varint(out, nested.size());
    out += nested;
  }
}

std::string field_name(const FieldDescriptor* field) {
  if (field == nullptr) return {};
  return field->containing_type()->name() + "." + field->name();
}

}  // namespace

std::string_view to_string(PbDecodeFailure kind) noexcept {
  switch (kind) {
    case PbDecodeFailure::Truncated: return "truncated";
    case PbDecodeFailure::MalformedVarint: return "malformed varint";
    case PbDecodeFailure::MalformedTag: return "malformed tag";
    case PbDecodeFailure::WrongWireType: return "wrong wire type";
    case PbDecodeFailure::InvalidUtf8: return "invalid UTF-8";
    case PbDecodeFailure::MissingRequired: return "missing required field";
    case PbDecodeFailure::TooLarge: return "too large";
    case PbDecodeFailure::Rejected: return "rejected";
  }
  return "unknown";
}

std::string PbDecodeError::to_string() const {
  std::string text = message + ": " + std::string(vlim::to_string(kind));
  if (!detail.empty()) text += " (" + detail + ")";
  return text;
}

std::string PbEncodeError::to_string() const {
  return message + ": cannot encode" + (detail.empty() ? std::string() : " (" + detail + ")");
}

std::expected<void, PbDecodeError> pb_decode_into(std::span<const std::uint8_t> bytes,
                                                  google::protobuf::Message& out,
                                                  PbRequired required) {
  const Descriptor* descriptor = out.GetDescriptor();
  const auto fail = [&](PbDecodeFailure kind, std::string detail) {
    out.Clear();
    return std::unexpected(PbDecodeError{kind, descriptor->name(), std::move(detail)});
  };
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return fail(PbDecodeFailure::TooLarge, {});

  const MessageTable& table = table_for(descriptor);
  ScanState state;
  const std::uint8_t* begin = bytes.data();
  if (auto failure = scan(table, begin, begin + bytes.size(), state, nullptr)) {
    return fail(failure->kind, field_name(failure->field));
  }
  // Refused before the runtime builds anything: a body of a million empty
  // nested messages costs one pass over its bytes, and its error names a few.
  // Only an occurrence that the rewrite drops can hold a missing field that
  // does not count.
  const bool check_required = required == PbRequired::Refuse;
  if (check_required && state.missing.count != 0 && !state.repeated_singular) {
    return fail(PbDecodeFailure::MissingRequired, state.missing.text());
  }
  std::string cleaned;
  if (state.rewrite()) {
    cleaned.reserve(bytes.size());
    rewrite_message(table, begin, begin + bytes.size(), cleaned);
    if (check_required && state.missing.count != 0) {
      ScanState kept;
      const auto* clean = reinterpret_cast<const std::uint8_t*>(cleaned.data());
      (void)scan(table, clean, clean + cleaned.size(), kept, nullptr);
      if (kept.missing.count != 0) {
        return fail(PbDecodeFailure::MissingRequired, kept.missing.text());
      }
    }
  }

  // The runtime clears `out` before parsing.
  const bool parsed =
      state.rewrite() ? out.ParsePartialFromArray(cleaned.data(), static_cast<int>(cleaned.size()))
                      : out.ParsePartialFromArray(begin, static_cast<int>(bytes.size()));
  if (!parsed) return fail(PbDecodeFailure::Rejected, {});
  if (check_required && !out.IsInitialized()) {
    // The scan has seen every required field; kept as a bounded safety net.
    return fail(PbDecodeFailure::MissingRequired,
                common::bounded_text(out.InitializationErrorString(), kMaxDetail));
  }
  return {};
}

std::expected<PbBytes, PbEncodeError> pb_encode(const google::protobuf::Message& message) {
  if (!message.IsInitialized()) {
    return std::unexpected(
        PbEncodeError{message.GetDescriptor()->name(), message.InitializationErrorString()});
  }
  const std::size_t size = message.ByteSizeLong();
  if (size > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(PbEncodeError{message.GetDescriptor()->name(), "too large"});
  }
  PbBytes out(size);
  message.SerializeWithCachedSizesToArray(out.data());
  return out;
}

}  // namespace vlim
