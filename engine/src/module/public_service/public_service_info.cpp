/*
 * Turns stored account rows into API records, parsing the JSON text in a row's settings with one
 * table-driven reader for both the account and its menu entries. Each `from_json` pairs a table of
 * field names with a callback that takes a field's position and value; `read_record` picks the
 * object or array form and drives that callback. Menu entries recurse through `read_entries`, and
 * the first error at any depth is passed up and ends the whole read. Only
 * `PublicServiceInfo::from` swallows that error, keeping defaults instead.
 */
#include "engine/src/module/public_service/public_service_info.h"

#include <array>
#include <utility>

#include "common/json/json_fields.h"
#include "common/json/json_reader.h"
#include "engine/src/storage/sqldb/models.h"

namespace vlim {

namespace {

namespace json = common::json;

// What a document member must be. The object form names them by key; the
// array form gives them by position, in the order listed.
struct Field {
  std::string_view key;
  // Set only in the copy of the table that `read_members` takes by value, so the shared constexpr
  // tables start every read with false.
  bool seen = false;
};

// The object's members handed to `read(index, value)` by the position of
// their key in `fields`; unknown members are skipped. A key given twice
// (any key) or a field missing fails.
template <std::size_t N, class Read>
json::JsonResult<void> read_members(const json::Object& object, std::array<Field, N> fields,
                                    Read&& read) {
  // Checked before any value is read, so below each field is read at most once and no later value
  // can overwrite an earlier one.
  if (const json::Member* dup = object.first_duplicate()) {
    return std::unexpected(json::JsonError{"duplicate field `" + dup->key + "`"});
  }
  for (const json::Member& m : object.members) {
    for (std::size_t i = 0; i < N; ++i) {
      if (m.key != fields[i].key) continue;
      if (auto ok = read(i, m.value); !ok) return ok;
      fields[i].seen = true;
      break;
    }
  }
  // Reports the first gap in table order, not document order: a menu entry holding just "id" and
  // "url" fails with missing field `name`.
  for (const Field& f : fields) {
    if (!f.seen) {
      return std::unexpected(json::JsonError{"missing field `" + std::string(f.key) + "`"});
    }
  }
  return {};
}

// The same for the array form: exactly N values, in field order.
template <std::size_t N, class Read>
json::JsonResult<void> read_positions(const json::Array& array, Read&& read) {
  // The length must be settled first: it keeps `array[i]` in range and leaves no field unread.
  if (array.size() != N) {
    return std::unexpected(json::JsonError{"invalid length " + std::to_string(array.size()) +
                                           ", expected " + std::to_string(N) + " values"});
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (auto ok = read(i, array[i]); !ok) return ok;
  }
  return {};
}

// Both forms go through the same callback, so a field's type check and destination are written
// once. A value that is neither object nor array is a type error naming `what`.
template <std::size_t N, class Read>
json::JsonResult<void> read_record(const json::Value& value, const std::array<Field, N>& fields,
                                   std::string_view what, Read&& read) {
  if (const json::Object* object = value.as_object()) return read_members(*object, fields, read);
  if (const json::Array* array = value.as_array()) return read_positions<N>(*array, read);
  return std::unexpected(json::type_error(value, what, "an object or an array"));
}

// Moves a read value into its field, or passes the error on and leaves the field as it was.
template <class T>
json::JsonResult<void> assign(json::JsonResult<T> read, T& into) {
  if (!read) return std::unexpected(std::move(read.error()));
  into = std::move(*read);
  return {};
}

// Entries of a "menu" or "children" array. The recursion is as deep as the
// document, which the reader's depth limit bounds.
json::JsonResult<std::vector<PublicServiceMenuItem>> read_entries(const json::Value& value,
                                                                  std::string_view key) {
  auto array = json::expect_array(value, key);
  if (!array) return std::unexpected(std::move(array.error()));
  std::vector<PublicServiceMenuItem> out;
  out.reserve((*array)->size());
  for (const json::Value& entry : **array) {
    // Calls back into the reader that called this one for "children"; one bad entry discards the
    // entire list.
    auto item = PublicServiceMenuItem::from_json(entry);
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

json::JsonResult<PublicServiceMenuItemType> read_type(const json::Value& value) {
  auto n = json::expect_integer<std::uint64_t>(value, "type");
  if (!n) return std::unexpected(std::move(n.error()));
  // The range check sees the full 64-bit number, before it is narrowed to 16 bits: 65536 is
  // refused rather than wrapping to 0.
  if (auto type = PublicServiceMenuItemType::from_number(*n)) return *type;
  return std::unexpected(
      json::JsonError{"invalid value " + std::to_string(*n) + " for `type`, expected 0, 1 or 2"});
}

}  // namespace

json::JsonResult<PublicServiceMenuItem> PublicServiceMenuItem::from_json(const json::Value& value) {
  static constexpr std::array<Field, 5> kFields{Field{"id"}, Field{"name"}, Field{"url"},
                                                Field{"type"}, Field{"children"}};
  PublicServiceMenuItem item;
  auto read = [&item](std::size_t i, const json::Value& v) -> json::JsonResult<void> {
    // The case numbers are positions in `kFields`, so the two must be changed together; `default`
    // is reached only for index 4, "children".
    switch (i) {
      case 0: return assign(json::expect_string(v, "id"), item.id);
      case 1: return assign(json::expect_string(v, "name"), item.name);
      case 2: return assign(json::expect_string(v, "url"), item.url);
      case 3: return assign(read_type(v), item.type);
      default: return assign(read_entries(v, "children"), item.children);
    }
  };
  if (auto ok = read_record(value, kFields, "menu entry", read); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return item;
}

json::JsonResult<PublicServiceInfo> PublicServiceInfo::from_json(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  static constexpr std::array<Field, 4> kFields{Field{"introduction"}, Field{"follow"},
                                                Field{"menu"}, Field{"isGlobal"}};
  PublicServiceInfo info;
  auto read = [&info](std::size_t i, const json::Value& v) -> json::JsonResult<void> {
    switch (i) {
      case 0: return assign(json::expect_string(v, "introduction"), info.introduction);
      case 1: return assign(json::expect_bool(v, "follow"), info.follow);
      case 2: return assign(read_entries(v, "menu"), info.menu);
      default: return assign(json::expect_bool(v, "isGlobal"), info.is_global);
    }
  };
  if (auto ok = read_record(*value, kFields, "account", read); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return info;
}

PublicServiceInfo PublicServiceInfo::from(TableUser row) {
  PublicServiceInfo info;
  // The document must be applied before the columns: the assignment replaces the whole record, and
  // would reset id, name and the rest to defaults if it came after them.
  if (row.user_settings) {
    if (auto read = from_json(*row.user_settings)) info = std::move(*read);
  }
  info.id = std::move(row.target_id);
  info.conv_type = ConversationType::from_i32(row.conv_type);
  info.name = std::move(row.user_name).value_or(std::string());
  info.portrait = std::move(row.portrait_url).value_or(std::string());
  info.update_time = row.update_time.value_or(0);
  return info;
}

}  // namespace vlim
