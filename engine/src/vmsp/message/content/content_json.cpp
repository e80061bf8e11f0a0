/*
 * Gives the message kinds their common JSON tools. To read, a kind parses the text, builds Fields,
 * checks ok(), reads its values and takes base_info; to write, it starts from a tree holding the
 * base part, adds its own keys and calls dump. The readers here take a null pointer as success and
 * leave the output alone, so demanding a key is up to the caller.
 */
#include "engine/src/vmsp/message/content/content_json.h"

#include "common/json/json_reader.h"
#include "common/json/json_writer.h"

namespace vlim::content_json {

namespace {
// A member named neither here nor among the own keys is silently ignored, so a new base key must
// be added here to reach the base part.
constexpr std::string_view kBaseKeys[] = {"user", "mentionedInfo", "extra", "burnDuration"};
}  // namespace

std::unexpected<JsonError> refused(std::string_view kind) {
  return std::unexpected(JsonError{"invalid JSON for " + std::string(kind)});
}

std::optional<Object> parse_object(std::string_view text) {
  auto object = common::json::parse_object(text);
  if (!object) return std::nullopt;
  return std::move(*object);
}

std::optional<Value> parse_value(std::string_view text) {
  auto value = common::json::parse(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Own keys win over base keys of the same name. Own values are kept as pointers into `object`,
// which must therefore outlive their use, while base members are copied.
Fields::Fields(const Object& object, std::initializer_list<std::string_view> own_keys) {
  own_.reserve(own_keys.size());
  for (std::string_view key : own_keys) own_.emplace_back(key, nullptr);
  for (const Member& member : object.members) {
    bool own = false;
    for (auto& [key, value] : own_) {
      if (member.key != key) continue;
      // A repeated own key clears ok_; a repeated base key does not.
      if (value) ok_ = false;
      value = &member.value;
      own = true;
      break;
    }
    if (own) continue;
    for (std::string_view base_key : kBaseKeys) {
      if (member.key == base_key) {
        base_members_.members.push_back(member);
        break;
      }
    }
  }
}

// Null means the key was absent or not listed as own. A JSON null still gives a valid pointer.
const Value* Fields::get(std::string_view key) const noexcept {
  for (const auto& [k, value] : own_) {
    if (k == key) return value;
  }
  return nullptr;
}

std::optional<BaseInfo> Fields::base_info() const {
  return BaseInfo::read_flattened(base_members_, {});
}

bool read(const Value* value, std::string& out) {
  if (!value) return true;
  const std::string* text = value->as_string();
  if (!text) return false;
  out = *text;
  return true;
}

bool read(const Value* value, bool& out) {
  if (!value) return true;
  const auto b = value->as_bool();
  if (!b) return false;
  out = *b;
  return true;
}

bool read(const Value* value, double& out) {
  if (!value) return true;
  const auto d = value->as_double();
  if (!d) return false;
  out = *d;
  return true;
}

bool read(const Value* value, std::vector<std::string>& out) {
  if (!value) return true;
  const Array* array = value->as_array();
  if (!array) return false;
  // Collected in a local list, so a bad element leaves `out` as it was.
  std::vector<std::string> texts;
  texts.reserve(array->size());
  for (const Value& element : *array) {
    const std::string* text = element.as_string();
    if (!text) return false;
    texts.push_back(*text);
  }
  out = std::move(texts);
  return true;
}

// Keeps the low 16 bits instead of refusing a large number: 65537 gives 1 and -1 gives 65535.
bool read_low16(const Value* value, std::uint16_t& out) {
  if (!value) return true;
  if (const auto u = value->as_integer<std::uint64_t>()) {
    out = static_cast<std::uint16_t>(*u & 0xFFFF);
  } else if (const auto i = value->as_integer<std::int64_t>()) {
    out = static_cast<std::uint16_t>(static_cast<std::uint64_t>(*i) & 0xFFFF);
  } else {
    return false;
  }
  return true;
}

// Both bounds are inclusive, so 2 and 2 accept only a pair.
const Array* positional(const Value& value, std::size_t min, std::size_t max) {
  const Array* array = value.as_array();
  if (!array || array->size() < min || array->size() > max) return nullptr;
  return array;
}

OrderedJson ordered_with_base(const std::optional<BaseInfo>& base) {
  OrderedJson out = OrderedJson::object();
  if (base) base->write_into(out);
  return out;
}

SortedJson sorted_with_base(const std::optional<BaseInfo>& base) {
  SortedJson out = SortedJson::object();
  if (base) base->write_into(out);
  return out;
}

namespace {
// Any failure to dump is reported as JsonParserFailed, although nothing is parsed here.
template <class Tree>
Result<std::string> dump_tree(const Tree& tree) {
  auto text = common::json::dump_exact(tree);
  if (!text) return std::unexpected(EngineError::JsonParserFailed);
  return std::move(*text);
}
}  // namespace

Result<std::string> dump(const OrderedJson& tree) {
  return dump_tree(tree);
}
Result<std::string> dump(const SortedJson& tree) {
  return dump_tree(tree);
}

}  // namespace vlim::content_json
