#include "common/json/json_reader.h"

#include <cmath>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "common/debug_string.h"

namespace vlim::common::json {
namespace {

// Longest quotation of the input's own text in an error message.
constexpr std::size_t kMaxErrorDetail = 400;

// Builds a Value from nlohmann's SAX events. Open containers are always the
// last element of their parent, so the pointers on the stack stay valid while
// children are appended.
class Builder {
 public:
  explicit Builder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return scalar(nullptr); }
  bool boolean(bool b) { return scalar(b); }
  bool number_integer(std::int64_t n) { return scalar(n); }
  bool number_unsigned(std::uint64_t n) { return scalar(n); }
  bool number_float(double d, const std::string&) {
    // 1e400 overflows to infinity, which JSON cannot write back.
    if (!std::isfinite(d)) return fail("number out of range");
    return scalar(d);
  }
  bool string(std::string& s) { return scalar(std::move(s)); }
  bool binary(std::vector<std::uint8_t>&) { return fail("binary value"); }

  bool start_object(std::size_t) { return open(Object{}); }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Array{}); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& e) {
    // nlohmann's message starts with "[json.exception.parse_error.101] ";
    // keep the readable part and our own byte offset. It quotes the whole
    // token it stopped in, which can be as long as the input.
    std::string_view what = e.what();
    if (auto pos = what.find("] "); pos != std::string_view::npos) what.remove_prefix(pos + 2);
    return fail(common::bounded_text(what, kMaxErrorDetail) + " (byte " + std::to_string(position) +
                ")");
  }

  JsonResult<Value> finish(bool ok) && {
    if (error_) return std::unexpected(JsonError{std::move(*error_)});
    if (!ok || !root_) return std::unexpected(JsonError{"invalid JSON"});
    return std::move(*root_);
  }

 private:
  bool fail(std::string message) {
    if (!error_) error_ = std::move(message);
    return false;
  }

  template <class T>
  bool scalar(T&& v) {
    put(std::forward<T>(v));
    return true;
  }

  // Constructs the value in place, where it will stay.
  template <class T>
  Value* put(T&& v) {
    if (stack_.empty()) {
      root_.emplace(std::forward<T>(v));
      return &*root_;
    }
    Value* top = stack_.back();
    if (Array* a = top->as_array()) return &a->emplace_back(std::forward<T>(v));
    Object* o = top->as_object();
    Member& m = o->members.emplace_back();
    m.key = std::move(key_);
    key_.clear();
    m.value = Value(std::forward<T>(v));
    return &m.value;
  }

  template <class T>
  bool open(T&& container) {
    if (stack_.size() >= max_depth_) {
      return fail("nesting deeper than " + std::to_string(max_depth_) + " levels");
    }
    stack_.push_back(put(std::forward<T>(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  std::size_t max_depth_;
  std::vector<Value*> stack_;
  std::string key_;
  std::optional<Value> root_;
  std::optional<std::string> error_;
};

}  // namespace

JsonResult<Value> parse(std::string_view text, ParseOptions options) {
  // nlohmann skips a byte order mark; JSON text on our links never has one.
  if (text.starts_with("\xef\xbb\xbf")) return std::unexpected(JsonError{"byte order mark"});
  Builder builder(options.max_depth);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                   nlohmann::json::input_format_t::json, /*strict=*/true,
                                   /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(JsonError{common::bounded_text(e.what(), kMaxErrorDetail)});
  }
  return std::move(builder).finish(ok);
}

JsonResult<Object> parse_object(std::string_view text, ParseOptions options) {
  auto value = parse(text, options);
  if (!value) return std::unexpected(std::move(value.error()));
  Object* object = value->as_object();
  if (object == nullptr) {
    return std::unexpected(
        JsonError{"expected an object, found " + std::string(type_name(value->type()))});
  }
  return std::move(*object);
}

}  // namespace vlim::common::json
