#include "engine/src/network/http/answer_text.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "common/http_text.h"
#include "common/utf8.h"

namespace vlim {

namespace {

// How a known encoding is decoded.
enum class Decoder : std::uint8_t { Utf8, Utf16Le, Utf16Be, Iconv, Replacement, UserDefined };

struct Encoding {
  Decoder decoder;
  const char* iconv_name;  // for Decoder::Iconv
};

constexpr Encoding kUtf8{Decoder::Utf8, nullptr};
constexpr Encoding kUtf16Le{Decoder::Utf16Le, nullptr};
constexpr Encoding kUtf16Be{Decoder::Utf16Be, nullptr};

struct Label {
  std::string_view label;
  Encoding encoding;
};

constexpr Encoding by_iconv(const char* name) {
  return {Decoder::Iconv, name};
}

// The labels of the WHATWG Encoding Standard with the iconv name of the
// encoding each one names (gbk decodes as gb18030 and big5 with the HKSCS
// additions, as the standard's decoders do).
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", kUtf8},
    {"unicode11utf8", kUtf8},
    {"unicode20utf8", kUtf8},
    {"utf-8", kUtf8},
    {"utf8", kUtf8},
    {"x-unicode20utf8", kUtf8},
    {"866", by_iconv("IBM866")},
    {"cp866", by_iconv("IBM866")},
    {"csibm866", by_iconv("IBM866")},
    {"ibm866", by_iconv("IBM866")},
    {"csisolatin2", by_iconv("ISO-8859-2")},
    {"iso-8859-2", by_iconv("ISO-8859-2")},
    {"iso-ir-101", by_iconv("ISO-8859-2")},
    {"iso8859-2", by_iconv("ISO-8859-2")},
    {"iso88592", by_iconv("ISO-8859-2")},
    {"iso_8859-2", by_iconv("ISO-8859-2")},
    {"iso_8859-2:1987", by_iconv("ISO-8859-2")},
    {"l2", by_iconv("ISO-8859-2")},
    {"latin2", by_iconv("ISO-8859-2")},
    {"csisolatin3", by_iconv("ISO-8859-3")},
    {"iso-8859-3", by_iconv("ISO-8859-3")},
    {"iso-ir-109", by_iconv("ISO-8859-3")},
    {"iso8859-3", by_iconv("ISO-8859-3")},
    {"iso88593", by_iconv("ISO-8859-3")},
    {"iso_8859-3", by_iconv("ISO-8859-3")},
    {"iso_8859-3:1988", by_iconv("ISO-8859-3")},
    {"l3", by_iconv("ISO-8859-3")},
    {"latin3", by_iconv("ISO-8859-3")},
    {"csisolatin4", by_iconv("ISO-8859-4")},
    {"iso-8859-4", by_iconv("ISO-8859-4")},
    {"iso-ir-110", by_iconv("ISO-8859-4")},
    {"iso8859-4", by_iconv("ISO-8859-4")},
    {"iso88594", by_iconv("ISO-8859-4")},
    {"iso_8859-4", by_iconv("ISO-8859-4")},
    {"iso_8859-4:1988", by_iconv("ISO-8859-4")},
    {"l4", by_iconv("ISO-8859-4")},
    {"latin4", by_iconv("ISO-8859-4")},
    {"csisolatincyrillic", by_iconv("ISO-8859-5")},
    {"cyrillic", by_iconv("ISO-8859-5")},
    {"iso-8859-5", by_iconv("ISO-8859-5")},
    {"iso-ir-144", by_iconv("ISO-8859-5")},
    {"iso8859-5", by_iconv("ISO-8859-5")},
    {"iso88595", by_iconv("ISO-8859-5")},
    {"iso_8859-5", by_iconv("ISO-8859-5")},
    {"iso_8859-5:1988", by_iconv("ISO-8859-5")},
    {"arabic", by_iconv("ISO-8859-6")},
    {"asmo-708", by_iconv("ISO-8859-6")},
    {"csiso88596e", by_iconv("ISO-8859-6")},
    {"csiso88596i", by_iconv("ISO-8859-6")},
    {"csisolatinarabic", by_iconv("ISO-8859-6")},
    {"ecma-114", by_iconv("ISO-8859-6")},
    {"iso-8859-6", by_iconv("ISO-8859-6")},
    {"iso-8859-6-e", by_iconv("ISO-8859-6")},
    {"iso-8859-6-i", by_iconv("ISO-8859-6")},
    {"iso-ir-127", by_iconv("ISO-8859-6")},
    {"iso8859-6", by_iconv("ISO-8859-6")},
    {"iso88596", by_iconv("ISO-8859-6")},
    {"iso_8859-6", by_iconv("ISO-8859-6")},
    {"iso_8859-6:1987", by_iconv("ISO-8859-6")},
    {"csisolatingreek", by_iconv("ISO-8859-7")},
    {"ecma-118", by_iconv("ISO-8859-7")},
    {"elot_928", by_iconv("ISO-8859-7")},
    {"greek", by_iconv("ISO-8859-7")},
    {"greek8", by_iconv("ISO-8859-7")},
    {"iso-8859-7", by_iconv("ISO-8859-7")},
    {"iso-ir-126", by_iconv("ISO-8859-7")},
    {"iso8859-7", by_iconv("ISO-8859-7")},
    {"iso88597", by_iconv("ISO-8859-7")},
    {"iso_8859-7", by_iconv("ISO-8859-7")},
    {"iso_8859-7:1987", by_iconv("ISO-8859-7")},
    {"sun_eu_greek", by_iconv("ISO-8859-7")},
    {"csiso88598e", by_iconv("ISO-8859-8")},
    {"csisolatinhebrew", by_iconv("ISO-8859-8")},
    {"hebrew", by_iconv("ISO-8859-8")},
    {"iso-8859-8", by_iconv("ISO-8859-8")},
    {"iso-8859-8-e", by_iconv("ISO-8859-8")},
    {"iso-ir-138", by_iconv("ISO-8859-8")},
    {"iso8859-8", by_iconv("ISO-8859-8")},
    {"iso88598", by_iconv("ISO-8859-8")},
    {"iso_8859-8", by_iconv("ISO-8859-8")},
    {"iso_8859-8:1988", by_iconv("ISO-8859-8")},
    {"visual", by_iconv("ISO-8859-8")},
    {"csiso88598i", by_iconv("ISO-8859-8")},
    {"iso-8859-8-i", by_iconv("ISO-8859-8")},
    {"logical", by_iconv("ISO-8859-8")},
    {"csisolatin6", by_iconv("ISO-8859-10")},
    {"iso-8859-10", by_iconv("ISO-8859-10")},
    {"iso-ir-157", by_iconv("ISO-8859-10")},
    {"iso8859-10", by_iconv("ISO-8859-10")},
    {"iso885910", by_iconv("ISO-8859-10")},
    {"l6", by_iconv("ISO-8859-10")},
    {"latin6", by_iconv("ISO-8859-10")},
    {"iso-8859-13", by_iconv("ISO-8859-13")},
    {"iso8859-13", by_iconv("ISO-8859-13")},
    {"iso885913", by_iconv("ISO-8859-13")},
    {"iso-8859-14", by_iconv("ISO-8859-14")},
    {"iso8859-14", by_iconv("ISO-8859-14")},
    {"iso885914", by_iconv("ISO-8859-14")},
    {"csisolatin9", by_iconv("ISO-8859-15")},
    {"iso-8859-15", by_iconv("ISO-8859-15")},
    {"iso8859-15", by_iconv("ISO-8859-15")},
    {"iso885915", by_iconv("ISO-8859-15")},
    {"iso_8859-15", by_iconv("ISO-8859-15")},
    {"l9", by_iconv("ISO-8859-15")},
    {"iso-8859-16", by_iconv("ISO-8859-16")},
    {"cskoi8r", by_iconv("KOI8-R")},
    {"koi", by_iconv("KOI8-R")},
    {"koi8", by_iconv("KOI8-R")},
    {"koi8-r", by_iconv("KOI8-R")},
    {"koi8_r", by_iconv("KOI8-R")},
    {"koi8-ru", by_iconv("KOI8-RU")},
    {"koi8-u", by_iconv("KOI8-RU")},
    {"csmacintosh", by_iconv("MACINTOSH")},
    {"mac", by_iconv("MACINTOSH")},
    {"macintosh", by_iconv("MACINTOSH")},
    {"x-mac-roman", by_iconv("MACINTOSH")},
    {"dos-874", by_iconv("CP874")},
    {"iso-8859-11", by_iconv("CP874")},
    {"iso8859-11", by_iconv("CP874")},
    {"iso885911", by_iconv("CP874")},
    {"tis-620", by_iconv("CP874")},
    {"windows-874", by_iconv("CP874")},
    {"cp1250", by_iconv("CP1250")},
    {"windows-1250", by_iconv("CP1250")},
    {"x-cp1250", by_iconv("CP1250")},
    {"cp1251", by_iconv("CP1251")},
    {"windows-1251", by_iconv("CP1251")},
    {"x-cp1251", by_iconv("CP1251")},
    {"ansi_x3.4-1968", by_iconv("CP1252")},
    {"ascii", by_iconv("CP1252")},
    {"cp1252", by_iconv("CP1252")},
    {"cp819", by_iconv("CP1252")},
    {"csisolatin1", by_iconv("CP1252")},
    {"ibm819", by_iconv("CP1252")},
    {"iso-8859-1", by_iconv("CP1252")},
    {"iso-ir-100", by_iconv("CP1252")},
    {"iso8859-1", by_iconv("CP1252")},
    {"iso88591", by_iconv("CP1252")},
    {"iso_8859-1", by_iconv("CP1252")},
    {"iso_8859-1:1987", by_iconv("CP1252")},
    {"l1", by_iconv("CP1252")},
    {"latin1", by_iconv("CP1252")},
    {"us-ascii", by_iconv("CP1252")},
    {"windows-1252", by_iconv("CP1252")},
    {"x-cp1252", by_iconv("CP1252")},
    {"cp1253", by_iconv("CP1253")},
    {"windows-1253", by_iconv("CP1253")},
    {"x-cp1253", by_iconv("CP1253")},
    {"cp1254", by_iconv("CP1254")},
    {"csisolatin5", by_iconv("CP1254")},
    {"iso-8859-9", by_iconv("CP1254")},
    {"iso-ir-148", by_iconv("CP1254")},
    {"iso8859-9", by_iconv("CP1254")},
    {"iso88599", by_iconv("CP1254")},
    {"iso_8859-9", by_iconv("CP1254")},
    {"iso_8859-9:1989", by_iconv("CP1254")},
    {"l5", by_iconv("CP1254")},
    {"latin5", by_iconv("CP1254")},
    {"windows-1254", by_iconv("CP1254")},
    {"x-cp1254", by_iconv("CP1254")},
    {"cp1255", by_iconv("CP1255")},
    {"windows-1255", by_iconv("CP1255")},
    {"x-cp1255", by_iconv("CP1255")},
    {"cp1256", by_iconv("CP1256")},
    {"windows-1256", by_iconv("CP1256")},
    {"x-cp1256", by_iconv("CP1256")},
    {"cp1257", by_iconv("CP1257")},
    {"windows-1257", by_iconv("CP1257")},
    {"x-cp1257", by_iconv("CP1257")},
    {"cp1258", by_iconv("CP1258")},
    {"windows-1258", by_iconv("CP1258")},
    {"x-cp1258", by_iconv("CP1258")},
    {"x-mac-cyrillic", by_iconv("MAC-CYRILLIC")},
    {"x-mac-ukrainian", by_iconv("MAC-CYRILLIC")},
    {"chinese", by_iconv("GB18030")},
    {"csgb2312", by_iconv("GB18030")},
    {"csiso58gb231280", by_iconv("GB18030")},
    {"gb2312", by_iconv("GB18030")},
    {"gb_2312", by_iconv("GB18030")},
    {"gb_2312-80", by_iconv("GB18030")},
    {"gbk", by_iconv("GB18030")},
    {"iso-ir-58", by_iconv("GB18030")},
    {"x-gbk", by_iconv("GB18030")},
    {"gb18030", by_iconv("GB18030")},
    {"big5", by_iconv("BIG5-HKSCS")},
    {"big5-hkscs", by_iconv("BIG5-HKSCS")},
    {"cn-big5", by_iconv("BIG5-HKSCS")},
    {"csbig5", by_iconv("BIG5-HKSCS")},
    {"x-x-big5", by_iconv("BIG5-HKSCS")},
    {"cseucpkdfmtjapanese", by_iconv("EUC-JP")},
    {"euc-jp", by_iconv("EUC-JP")},
    {"x-euc-jp", by_iconv("EUC-JP")},
    {"csiso2022jp", by_iconv("ISO-2022-JP")},
    {"iso-2022-jp", by_iconv("ISO-2022-JP")},
    {"csshiftjis", by_iconv("CP932")},
    {"ms932", by_iconv("CP932")},
    {"ms_kanji", by_iconv("CP932")},
    {"shift-jis", by_iconv("CP932")},
    {"shift_jis", by_iconv("CP932")},
    {"sjis", by_iconv("CP932")},
    {"windows-31j", by_iconv("CP932")},
    {"x-sjis", by_iconv("CP932")},
    {"cseuckr", by_iconv("CP949")},
    {"csksc56011987", by_iconv("CP949")},
    {"euc-kr", by_iconv("CP949")},
    {"iso-ir-149", by_iconv("CP949")},
    {"korean", by_iconv("CP949")},
    {"ks_c_5601-1987", by_iconv("CP949")},
    {"ks_c_5601-1989", by_iconv("CP949")},
    {"ksc5601", by_iconv("CP949")},
    {"ksc_5601", by_iconv("CP949")},
    {"windows-949", by_iconv("CP949")},
    {"csiso2022kr", {Decoder::Replacement, nullptr}},
    {"hz-gb-2312", {Decoder::Replacement, nullptr}},
    {"iso-2022-cn", {Decoder::Replacement, nullptr}},
    {"iso-2022-cn-ext", {Decoder::Replacement, nullptr}},
    {"iso-2022-kr", {Decoder::Replacement, nullptr}},
    {"replacement", {Decoder::Replacement, nullptr}},
    {"unicodefffe", kUtf16Be},
    {"utf-16be", kUtf16Be},
    {"csunicode", kUtf16Le},
    {"iso-10646-ucs-2", kUtf16Le},
    {"ucs-2", kUtf16Le},
    {"unicode", kUtf16Le},
    {"unicodefeff", kUtf16Le},
    {"utf-16", kUtf16Le},
    {"utf-16le", kUtf16Le},
    {"x-user-defined", {Decoder::UserDefined, nullptr}},
};

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_ascii_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The encoding a label names; UTF-8 for a label the standard does not know.
Encoding encoding_of(std::string_view label) noexcept {
  while (!label.empty() && is_ascii_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_space(label.back())) label.remove_suffix(1);
  for (const auto& entry : kLabels) {
    if (common::http_text::names_equal(entry.label, label)) return entry.encoding;
  }
  return kUtf8;
}

void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A lone surrogate, or an odd last byte, becomes U+FFFD.
std::string decode_utf16(std::string_view body, bool little_endian) {
  std::string out;
  out.reserve(body.size());
  const auto unit_at = [&](std::size_t i) -> std::uint32_t {
    const auto a = static_cast<std::uint8_t>(body[i]);
    const auto b = static_cast<std::uint8_t>(body[i + 1]);
    return little_endian ? (a | (b << 8)) : ((a << 8) | b);
  };
  std::size_t i = 0;
  while (i + 1 < body.size()) {
    const std::uint32_t unit = unit_at(i);
    i += 2;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 < body.size()) {
        const std::uint32_t next = unit_at(i);
        if (next >= 0xDC00 && next <= 0xDFFF) {
          i += 2;
          append_code_point(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
          continue;
        }
      }
      out.append(kReplacement);
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out.append(kReplacement);
    } else {
      append_code_point(out, unit);
    }
  }
  if (i < body.size()) out.append(kReplacement);
  return out;
}

struct IconvClose {
  void operator()(void* cd) const { ::iconv_close(static_cast<iconv_t>(cd)); }
};

// An undecodable or truncated sequence becomes U+FFFD and one byte is skipped.
std::string decode_iconv(std::string_view body, const char* name) {
  const iconv_t raw = ::iconv_open("UTF-8", name);
  if (raw == reinterpret_cast<iconv_t>(-1)) return common::utf8::to_valid_lossy(body);
  const std::unique_ptr<void, IconvClose> cd(raw);
  std::string out;
  out.resize(body.size() * 2 + 16);
  std::size_t used = 0;
  char* in = const_cast<char*>(body.data());
  std::size_t in_left = body.size();
  bool flushing = false;
  for (;;) {
    char* dst = out.data() + used;
    std::size_t out_left = out.size() - used;
    const std::size_t r = flushing ? ::iconv(raw, nullptr, nullptr, &dst, &out_left)
                                   : ::iconv(raw, &in, &in_left, &dst, &out_left);
    const int err = errno;
    used = out.size() - out_left;
    if (r != static_cast<std::size_t>(-1)) {
      if (flushing) break;
      flushing = true;
      continue;
    }
    if (err == E2BIG) {
      out.resize(out.size() * 2);
    } else if (!flushing && (err == EILSEQ || err == EINVAL) && in_left > 0) {
      out.resize(used);
      out.append(kReplacement);
      used = out.size();
      out.resize(used + in_left * 2 + 16);
      ++in;
      --in_left;
    } else {
      break;
    }
  }
  out.resize(used);
  return out;
}

std::string decode_user_defined(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (const char c : body) {
    const auto b = static_cast<std::uint8_t>(c);
    append_code_point(out, b < 0x80 ? b : 0xF780u + (b - 0x80u));
  }
  return out;
}

std::string decode_with(std::string_view body, const Encoding& encoding) {
  switch (encoding.decoder) {
    case Decoder::Utf8: return common::utf8::to_valid_lossy(body);
    case Decoder::Utf16Le: return decode_utf16(body, true);
    case Decoder::Utf16Be: return decode_utf16(body, false);
    case Decoder::Iconv: return decode_iconv(body, encoding.iconv_name);
    case Decoder::Replacement: return body.empty() ? std::string() : std::string(kReplacement);
    case Decoder::UserDefined: return decode_user_defined(body);
  }
  return common::utf8::to_valid_lossy(body);
}

class MediaTypeReader {
 public:
  explicit MediaTypeReader(std::string_view text) : s_(text) {}

  bool at_end() const noexcept { return i_ == s_.size(); }
  bool take(char c) noexcept {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  void skip_ows() noexcept {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  std::optional<std::string_view> token() noexcept {
    const std::size_t start = i_;
    while (i_ < s_.size() && common::http_text::is_token_char(s_[i_])) ++i_;
    if (i_ == start) return std::nullopt;
    return s_.substr(start, i_ - start);
  }
  std::optional<std::string> quoted() {
    if (!take('"')) return std::nullopt;
    std::string value;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return value;
      if (c == '\\') {
        if (i_ == s_.size()) return std::nullopt;
        value.push_back(s_[i_++]);
      } else {
        value.push_back(c);
      }
    }
    return std::nullopt;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<std::string> charset_parameter(std::string_view content_type) {
  MediaTypeReader r(content_type);
  r.skip_ows();
  if (!r.token() || !r.take('/') || !r.token()) return std::nullopt;
  std::optional<std::string> charset;
  for (;;) {
    r.skip_ows();
    if (r.at_end()) return charset;
    if (!r.take(';')) return std::nullopt;
    r.skip_ows();
    if (r.at_end()) return charset;  // a trailing ";"
    const auto name = r.token();
    if (!name || !r.take('=')) return std::nullopt;
    std::optional<std::string> value;
    if (auto q = r.quoted()) {
      value = std::move(q);
    } else if (auto t = r.token()) {
      value.emplace(*t);
    } else {
      return std::nullopt;
    }
    if (!charset && common::http_text::names_equal(*name, "charset")) charset = std::move(value);
  }
}

std::string decode_answer_text(std::string_view body, std::string_view content_type) {
  if (body.starts_with("\xEF\xBB\xBF")) return decode_with(body.substr(3), kUtf8);
  if (body.starts_with("\xFF\xFE")) return decode_with(body.substr(2), kUtf16Le);
  if (body.starts_with("\xFE\xFF")) return decode_with(body.substr(2), kUtf16Be);
  if (const auto label = charset_parameter(content_type)) {
    return decode_with(body, encoding_of(*label));
  }
  return decode_with(body, kUtf8);
}

}  // namespace vlim
