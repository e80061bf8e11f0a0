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
#include <utility>

#include <google/protobuf/descriptor.h>

#include "common/debug_string.h"
#include "common/forever.h"
#include "common/utf8.h"
#include "engine/src/vmsp/protobuf/pb_fast_decode.h"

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

// What the scan does with a field, told by its whole tag.
enum class Action : std::uint8_t {
  Checked,  // not a known field with its declared wire type: read the tag in full
  Varint,
  String,
  Message,
};

// One per tag value: all the scan needs of a field with its declared wire
// type in one word, its action in the low byte and its required bit (if
// any) above, so that the walk tests the action against memory and adds the
// entry to the presence mask whole. Presence bits start above the action.
using TagEntry = std::uint64_t;
constexpr int kFirstRequiredBit = 8;
constexpr std::size_t kMostRequired = 64 - kFirstRequiredBit;

constexpr TagEntry tag_entry(Action action, std::uint64_t required_bit) noexcept {
  return static_cast<TagEntry>(action) | required_bit;
}
constexpr Action action_of(TagEntry entry) noexcept {
  return static_cast<Action>(entry & 0xFF);
}

struct MessageTable {
  const Descriptor* descriptor = nullptr;
  std::vector<FieldSlot> by_number;  // indexed by field number
  // The required fields: their bits together, and each by its bit's position
  // from kFirstRequiredBit.
  std::uint64_t required_mask = 0;
  std::vector<const FieldDescriptor*> required;
  // By whole tag value; tags of known fields with another wire type and of
  // unknown fields are Checked. At least every one-byte tag has an entry, so
  // that those need no bounds check; the last entry (Checked) stands for
  // every tag from its own value up.
  std::vector<TagEntry> by_tag;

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
      if (f->is_required() && table->required.size() < kMostRequired) {
        slot.required_bit = std::uint64_t{1} << (kFirstRequiredBit + table->required.size());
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
    // One more entry, Checked, stands for every larger tag.
    table->by_tag.resize(std::max<std::size_t>(table->by_number.size() << 3, kOneByteTags) + 1,
                         tag_entry(Action::Checked, 0));
    for (const FieldSlot& slot : table->by_number) {
      if (slot.kind == SlotKind::Unknown) continue;
      const auto number = static_cast<std::uint32_t>(slot.field->number());
      const std::uint32_t tag = number << 3 | (slot.kind == SlotKind::Scalar ? kVarint : kLen);
      table->by_tag[tag] = tag_entry(slot.kind == SlotKind::Scalar   ? Action::Varint
                                     : slot.kind == SlotKind::String ? Action::String
                                                                     : Action::Message,
                                     slot.required_bit);
    }
    return table;
  }

  std::mutex mutex_;
  std::unordered_map<const Descriptor*, std::unique_ptr<MessageTable>> tables_;
};

const MessageTable& table_for(const Descriptor* d) {
  // Most lookups hit one of a handful of root types; a per-thread memo of the
  // last root keeps the mutex off the hot path.
  static TableCache& cache = common::forever<TableCache>();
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

inline std::uint64_t load64(const std::uint8_t* p) noexcept {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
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

// A message the scan has entered and not yet left, while it is inside one
// of that message's fields: where the message lies, what it has seen so far,
// and the field being read (for naming a missing field inside it).
struct Frame {
  const MessageTable* table;
  const std::uint8_t* begin;
  const std::uint8_t* end;
  std::uint64_t seen;
  std::uint64_t present;
  const FieldSlot* open;
  const std::uint8_t* open_at;  // where the open field's tag stands
};

// The messages the scan is inside, outermost first. The schema nests a few
// levels deep; the storage grows if a body ever goes deeper.
class Frames {
 public:
  Frames() = default;
  Frames(const Frames&) = delete;
  Frames& operator=(const Frames&) = delete;

  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::span<const Frame> all() const noexcept { return {data_, size_}; }
  void push(const Frame& frame) {
    if (size_ == capacity_) grow();
    data_[size_++] = frame;
  }
  const Frame& pop() noexcept { return data_[--size_]; }

 private:
  void grow() {
    std::vector<Frame> bigger(capacity_ * 2);
    std::copy(data_, data_ + size_, bigger.begin());
    heap_.swap(bigger);
    data_ = heap_.data();
    capacity_ = heap_.size();
  }

  std::array<Frame, 8> inline_;
  std::vector<Frame> heap_;
  Frame* data_ = inline_.data();
  std::size_t size_ = 0;
  std::size_t capacity_ = inline_.size();
};

// Most missing required fields named in a decode error; the rest are counted.
constexpr std::size_t kNamedMissing = 3;

// The required fields a body lacks: how many, and the first few by path
// ("message_list[3].send_time"), as the runtime names them.
struct MissingFields {
  std::uint64_t count = 0;
  std::vector<std::string> named;

  // `missing` of the message inside the fields open in `outer`.
  void note(const MessageTable& table, std::uint64_t missing, std::span<const Frame> outer) {
    missing >>= kFirstRequiredBit;
    for (std::size_t bit = 0; missing != 0; ++bit, missing >>= 1) {
      if ((missing & 1) == 0) continue;
      ++count;
      if (named.size() < kNamedMissing)
        named.push_back(path_of(outer) + table.required[bit]->name());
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
  // "field." or "field[i]." for each open field from the outermost message in.
  static std::string path_of(std::span<const Frame> outer);
};

struct ScanState {
  // The runtime must not see the bytes as they are when a singular message
  // field occurs more than once or an unknown group is present.
  bool repeated_singular = false;
  bool unknown_group = false;
  MissingFields missing;

  [[nodiscard]] bool rewrite() const noexcept { return repeated_singular || unknown_group; }
};

// A field whose tag the fast path did not resolve: a tag of three or more
// bytes, an unknown field (skipped) or a known field with another wire type
// (a failure). Out of line, away from the walk's loop.
struct CheckedTag {
  std::optional<Failure> failure;
  const TagEntry* entry = nullptr;     // null: an unknown field, skipped
  const std::uint8_t* next = nullptr;  // after the tag, or after the skipped field
};

[[gnu::noinline]] CheckedTag read_checked_tag(const MessageTable& table, const std::uint8_t* p,
                                              const std::uint8_t* end, ScanState& state) noexcept {
  std::uint32_t number = 0, wire_type = 0;
  if (auto failure = read_tag(p, end, number, wire_type)) return {failure};
  const FieldSlot* slot = table.slot(number);
  if (slot == nullptr) {
    if (wire_type == kStartGroup) state.unknown_group = true;
    if (auto failure = skip_value(p, end, number, wire_type)) return {failure};
    return {std::nullopt, nullptr, p};
  }
  if (wire_type != expected_wire_type(slot->kind))
    return {Failure{PbDecodeFailure::WrongWireType, slot->field}};
  return {std::nullopt, &table.by_tag[number << 3 | wire_type], p};
}

// Strings that a first test could not pass (long, or not all ASCII), checked
// together by one pass of the vector loop, so that the walk over the tags
// makes no call per string. They all lie before the point the walk has
// reached, so a fault among them comes first in the body.
class PendingTexts {
 public:
  [[nodiscard]] bool full() const noexcept { return size_ == kCapacity; }
  void add(const std::uint8_t* p, std::size_t n, const FieldDescriptor* field) noexcept {
    texts_[size_] = std::string_view(reinterpret_cast<const char*>(p), n);
    fields_[size_] = field;
    ++size_;
  }
  // Checks and forgets the texts: InvalidUtf8 naming the first one that fails.
  [[nodiscard]] std::optional<Failure> check(const std::uint8_t* readable_end) noexcept {
    if (size_ == 0) return std::nullopt;
    const std::size_t count = std::exchange(size_, 0);
    const std::size_t bad = common::utf8::first_invalid(
        std::span(texts_.data(), count), reinterpret_cast<const char*>(readable_end));
    if (bad == count) return std::nullopt;
    return Failure{PbDecodeFailure::InvalidUtf8, fields_[bad]};
  }

 private:
  static constexpr std::size_t kCapacity = 32;
  std::array<std::string_view, kCapacity> texts_;
  std::array<const FieldDescriptor*, kCapacity> fields_;
  std::size_t size_ = 0;
};

// The walk of `scan` over the tags, with strings that need more than a first
// test left in `pending`.
std::optional<Failure> walk(const MessageTable& root, const std::uint8_t* const body,
                            const std::uint8_t* const limit, ScanState& state,
                            PendingTexts& pending) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  // Below `safe`, a field's tag, length and first 32 bytes of value (at
  // most 2 + 2 + 32) lie inside the body whatever they say: the loop for the
  // common fields loads them without counting and checks only where the
  // field ends.
  constexpr std::ptrdiff_t kReadAhead = 36;
  const std::uint8_t* const safe = limit - body > kReadAhead ? limit - kReadAhead : body;
  Frames outer;
  const MessageTable* table = &root;
  const TagEntry* tags = root.by_tag.data();
  std::uint32_t last_tag = static_cast<std::uint32_t>(root.by_tag.size() - 1);
  const std::uint8_t* begin = body;
  const std::uint8_t* end = limit;
  const std::uint8_t* stop = std::min(end, safe);
  std::uint64_t seen = 0;
  std::uint64_t present = 0;
  const std::uint8_t* p = body;
  // Enters the message field whose value of `length` bytes starts at `value`.
  const auto enter = [&](const FieldSlot& slot, const std::uint8_t* field_at,
                         const std::uint8_t* value, std::size_t length)
      __attribute__((always_inline)) {
    if (slot.singular_message) {
      if (seen & slot.seen_bit) state.repeated_singular = true;
      seen |= slot.seen_bit;
    }
    outer.push({table, begin, end, seen, present, &slot, field_at});
    table = slot.sub;
    tags = table->by_tag.data();
    last_tag = static_cast<std::uint32_t>(table->by_tag.size() - 1);
    begin = value;
    end = value + length;
    stop = std::min(end, safe);
    p = value;
    seen = 0;
    present = 0;
  };
  // The length of a string or message field from `value`, leaving `value`
  // at its first byte. One- and two-byte lengths by branches the processor
  // predicts, so that the next field's position waits only for their load.
  const auto read_length = [&end](const std::uint8_t*& value,
                                  std::size_t& length) noexcept -> std::optional<Failure> {
    if (value != end && value[0] < 0x80) [[likely]] {
      length = value[0];
      value += 1;
    } else if (end - value >= 2 && value[1] < 0x80) {
      length = (value[0] & 0x7Fu) | std::size_t{value[1]} << 7;
      value += 2;
    } else {
      const std::uint8_t* cursor = value;
      if (auto failure = read_len(cursor, end, length)) return failure;
      value = cursor;
    }
    if (length > static_cast<std::size_t>(end - value)) [[unlikely]]
      return Failure{PbDecodeFailure::Truncated};
    return std::nullopt;
  };
  // A string's first test: ASCII of up to 32 bytes passes; anything else
  // waits in `pending`. False when `pending` is full.
  const auto first_test = [&](const std::uint8_t* text, std::size_t length, std::uint32_t tag)
      __attribute__((always_inline)) {
    if (common::utf8::is_short_ascii_unchecked(reinterpret_cast<const char*>(text), length))
      return true;
    if (pending.full()) return false;
    pending.add(text, length, table->by_number[tag >> 3].field);
    return true;
  };
  for (;;) {
    // The common fields in a loop of their own: a one- or two-byte tag of a
    // varint, a string with a one- or two-byte length or a message, lying
    // inside the message and, with some bytes after, inside the body.
    // Anything else, including every fault, leaves it for the general path
    // below, which reads the field again from its start.
    while (p < stop) {
      std::uint32_t tag = p[0];
      std::uint16_t head;
      std::memcpy(&head, p, 2);
      if ((head & 0x8080) == 0) [[likely]] {
        // One-byte tag, then a one-byte varint or length: one test for both.
        const TagEntry entry = tags[tag];
        const std::size_t byte = p[1];
        if (action_of(entry) == Action::Varint) {
          if (p + 2 > end) break;
          present |= entry;
          p += 2;
          continue;
        }
        if (action_of(entry) == Action::String) {
          const std::uint8_t* const text = p + 2;
          if (static_cast<std::ptrdiff_t>(byte) > end - text) break;
          if (!first_test(text, byte, tag)) break;
          present |= entry;
          p = text + byte;
          continue;
        }
      }
      const std::uint8_t* value = p + 1;
      if (tag >= 0x80) {
        if (p[1] >= 0x80) break;
        tag = std::min((tag & 0x7Fu) | std::uint32_t{p[1]} << 7, last_tag);
        value = p + 2;
      }
      const TagEntry entry = tags[tag];
      if (action_of(entry) == Action::Varint) {
        // A one-byte varint by a branch the processor predicts; a longer one
        // by the byte that ends it, found in one word.
        if (value[0] < 0x80) {
          value += 1;
        } else {
          if constexpr (std::endian::native != std::endian::little) break;
          const std::uint64_t last = ~load64(value) & kHighBits;
          if (last == 0) break;
          value += static_cast<std::size_t>(std::countr_zero(last) >> 3) + 1;
        }
        if (value > end) break;
        present |= entry;
        p = value;
        continue;
      }
      if (action_of(entry) < Action::String) break;
      std::size_t length = value[0];
      if (length < 0x80) {
        value += 1;
      } else {
        if (value[1] >= 0x80) break;
        length = (length & 0x7F) | std::size_t{value[1]} << 7;
        value += 2;
      }
      if (static_cast<std::ptrdiff_t>(length) > end - value) break;
      if (action_of(entry) == Action::String) {
        if (!first_test(value, length, tag)) break;
        present |= entry;
        p = value + length;
        continue;
      }
      present |= entry;
      enter(table->by_number[tag >> 3], p, value, length);
    }
    if (p == end) {
      if (const std::uint64_t missing = table->required_mask & ~present; missing != 0) [[unlikely]]
        state.missing.note(*table, missing, outer.all());
      if (outer.empty()) return std::nullopt;
      const Frame& frame = outer.pop();
      table = frame.table;
      tags = table->by_tag.data();
      last_tag = static_cast<std::uint32_t>(table->by_tag.size() - 1);
      begin = frame.begin;
      end = frame.end;
      stop = std::min(end, safe);
      seen = frame.seen;
      present = frame.present;
      continue;
    }
    const std::uint8_t* const field_at = p;
    // A one- or two-byte tag goes straight to its entry; anything else, and
    // a tag whose entry says so, takes the checked path, which names the
    // fault. `value` is where the field's value starts.
    const TagEntry* entry;
    const std::uint8_t* value;
    if (p[0] < 0x80) [[likely]] {
      entry = &tags[p[0]];
      value = p + 1;
    } else if (end - p >= 2 && p[1] < 0x80) {
      entry = &tags[std::min((p[0] & 0x7Fu) | std::uint32_t{p[1]} << 7, last_tag)];
      value = p + 2;
    } else {
      entry = &tags[last_tag];
      value = p;
    }
    if (action_of(*entry) == Action::Checked) [[unlikely]] {
      const CheckedTag checked = read_checked_tag(*table, field_at, end, state);
      if (checked.failure) return checked.failure;
      if (checked.entry == nullptr) {  // an unknown field, skipped
        p = checked.next;
        continue;
      }
      entry = checked.entry;
      value = checked.next;
    }
    // The entry's index is the tag, whose number names the field.
    const auto tag = static_cast<std::uint32_t>(entry - tags);
    const FieldSlot& slot = table->by_number[tag >> 3];
    present |= *entry;
    std::uint64_t ignored_varint = 0;
    switch (action_of(*entry)) {
      case Action::Varint: {
        if (auto failure = read_varint(value, end, ignored_varint))
          return Failure{failure->kind, slot.field};
        p = value;
        continue;
      }
      case Action::String: {
        std::size_t length = 0;
        if (auto failure = read_length(value, length)) return Failure{failure->kind, slot.field};
        if (!common::utf8::is_short_ascii_in(
                std::string_view(reinterpret_cast<const char*>(value), length),
                reinterpret_cast<const char*>(limit))) {
          if (pending.full()) {
            if (auto failure = pending.check(limit)) return failure;
          }
          pending.add(value, length, slot.field);
        }
        p = value + length;
        continue;
      }
      case Action::Checked:  // resolved above
      case Action::Message: {
        std::size_t length = 0;
        if (auto failure = read_length(value, length)) return Failure{failure->kind, slot.field};
        enter(slot, field_at, value, length);
        continue;
      }
    }
  }
}

// Checks a body's bytes against the tables from the outermost message's and
// notes the required fields each message lacks; every occurrence of a nested
// message is checked, so that a body whose occurrences are all complete is
// complete whichever one is kept. Nested messages are entered in the same
// loop, not by a call each. Bytes may be loaded up to `limit` (the body's
// end) without counting. The first fault in the body is the one reported.
std::optional<Failure> scan(const MessageTable& root, const std::uint8_t* body,
                            const std::uint8_t* limit, ScanState& state) {
  PendingTexts pending;
  const auto failure = walk(root, body, limit, state, pending);
  if (auto text = pending.check(limit)) return text;
  return failure;
}

std::string MissingFields::path_of(std::span<const Frame> outer) {
  std::string out;
  for (const Frame& frame : outer) {
    const FieldDescriptor* field = frame.open->field;
    out += field->name();
    if (field->is_repeated()) {
      // The element's index: the occurrences of its field before it. Counted
      // only for the few fields named, over bytes the scan has checked.
      const auto number = static_cast<std::uint32_t>(field->number());
      std::size_t index = 0;
      for (const std::uint8_t* p = frame.begin; p < frame.open_at;) {
        std::uint32_t n = 0, wire_type = 0;
        if (read_tag(p, frame.open_at, n, wire_type) ||
            skip_value(p, frame.open_at, n, wire_type)) {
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
  }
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
  // The bulk types in one pass when nothing in them is unusual; everything
  // else, every refusal included, by the checked path from the start.
  if (pb_fast::decode(bytes, out, required)) return {};
  return pb_decode_into_checked(bytes, out, required);
}

std::expected<void, PbDecodeError> pb_decode_into_checked(std::span<const std::uint8_t> bytes,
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
  if (auto failure = scan(table, begin, begin + bytes.size(), state)) {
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
      (void)scan(table, clean, clean + cleaned.size(), kept);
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
