#include "engine/src/network/http/answer_text.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <span>

#include "common/http_text.h"
#include "common/utf8.h"

namespace vlim {

namespace {

// How a known encoding is decoded.
enum class Decoder : std::uint8_t {
  Utf8,
  Utf16Le,
  Utf16Be,
  Iconv,          // glibc's converter, which keeps no state between characters
  IconvStateful,  // glibc's converter with shift states (ISO-2022-JP)
  Replacement,
  UserDefined,
};

// A single byte, met at a character boundary, that glibc's converter reads
// unlike the WHATWG decoder of its encoding.
struct ByteRule {
  std::uint8_t byte;
  std::uint32_t code_point;  // U+FFFD where the WHATWG decoder refuses the byte
  // glibc decodes the byte on its own although the WHATWG decoder refuses it;
  // such a byte is never part of a longer character of its encoding, so the
  // input is cut before it. Otherwise glibc refuses the byte.
  bool glibc_decodes = false;
};

struct Encoding {
  Decoder decoder;
  const char* iconv_name = nullptr;  // for the iconv decoders
  std::span<const ByteRule> byte_rules = {};
};

constexpr Encoding kUtf8{Decoder::Utf8};
constexpr Encoding kUtf16Le{Decoder::Utf16Le};
constexpr Encoding kUtf16Be{Decoder::Utf16Be};

struct Label {
  std::string_view label;
  Encoding encoding;
};

constexpr Encoding by_iconv(const char* name) {
  return {Decoder::Iconv, name};
}

// The WHATWG gb18030 decoder reads a lone 0x80 as the euro sign.
constexpr ByteRule kGb18030Rules[] = {{0x80, 0x20AC}};
// The WHATWG windows-1252 index fills the five bytes that Windows leaves
// unassigned with the C1 controls of the same value.
constexpr ByteRule kWindows1252Rules[] = {
    {0x81, 0x81}, {0x8D, 0x8D}, {0x8F, 0x8F}, {0x90, 0x90}, {0x9D, 0x9D}};
// The WHATWG Shift_JIS decoder passes 0x80 through like an ASCII byte.
constexpr ByteRule kShiftJisRules[] = {{0x80, 0x80}};
// 0x80 is neither a lead nor a trail byte of Big5: the WHATWG decoder
// refuses it where glibc passes it through.
constexpr ByteRule kBig5Rules[] = {{0x80, 0xFFFD, true}};

constexpr Encoding kGb18030{Decoder::Iconv, "GB18030", kGb18030Rules};
constexpr Encoding kWindows1252{Decoder::Iconv, "CP1252", kWindows1252Rules};
constexpr Encoding kShiftJis{Decoder::Iconv, "CP932", kShiftJisRules};
constexpr Encoding kBig5{Decoder::Iconv, "BIG5-HKSCS", kBig5Rules};
constexpr Encoding kIso2022Jp{Decoder::IconvStateful, "ISO-2022-JP"};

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
    {"ansi_x3.4-1968", kWindows1252},
    {"ascii", kWindows1252},
    {"cp1252", kWindows1252},
    {"cp819", kWindows1252},
    {"csisolatin1", kWindows1252},
    {"ibm819", kWindows1252},
    {"iso-8859-1", kWindows1252},
    {"iso-ir-100", kWindows1252},
    {"iso8859-1", kWindows1252},
    {"iso88591", kWindows1252},
    {"iso_8859-1", kWindows1252},
    {"iso_8859-1:1987", kWindows1252},
    {"l1", kWindows1252},
    {"latin1", kWindows1252},
    {"us-ascii", kWindows1252},
    {"windows-1252", kWindows1252},
    {"x-cp1252", kWindows1252},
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
    {"chinese", kGb18030},
    {"csgb2312", kGb18030},
    {"csiso58gb231280", kGb18030},
    {"gb2312", kGb18030},
    {"gb_2312", kGb18030},
    {"gb_2312-80", kGb18030},
    {"gbk", kGb18030},
    {"iso-ir-58", kGb18030},
    {"x-gbk", kGb18030},
    {"gb18030", kGb18030},
    {"big5", kBig5},
    {"big5-hkscs", kBig5},
    {"cn-big5", kBig5},
    {"csbig5", kBig5},
    {"x-x-big5", kBig5},
    {"cseucpkdfmtjapanese", by_iconv("EUC-JP")},
    {"euc-jp", by_iconv("EUC-JP")},
    {"x-euc-jp", by_iconv("EUC-JP")},
    {"csiso2022jp", kIso2022Jp},
    {"iso-2022-jp", kIso2022Jp},
    {"csshiftjis", kShiftJis},
    {"ms932", kShiftJis},
    {"ms_kanji", kShiftJis},
    {"shift-jis", kShiftJis},
    {"shift_jis", kShiftJis},
    {"sjis", kShiftJis},
    {"windows-31j", kShiftJis},
    {"x-sjis", kShiftJis},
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
    {"csiso2022kr", {Decoder::Replacement}},
    {"hz-gb-2312", {Decoder::Replacement}},
    {"iso-2022-cn", {Decoder::Replacement}},
    {"iso-2022-cn-ext", {Decoder::Replacement}},
    {"iso-2022-kr", {Decoder::Replacement}},
    {"replacement", {Decoder::Replacement}},
    {"unicodefffe", kUtf16Be},
    {"utf-16be", kUtf16Be},
    {"csunicode", kUtf16Le},
    {"iso-10646-ucs-2", kUtf16Le},
    {"ucs-2", kUtf16Le},
    {"unicode", kUtf16Le},
    {"unicodefeff", kUtf16Le},
    {"utf-16", kUtf16Le},
    {"utf-16le", kUtf16Le},
    {"x-user-defined", {Decoder::UserDefined}},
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

// Writes `cp` as UTF-8 at `at` (room for 4 bytes) and gives its length.
std::size_t put_code_point(char* at, std::uint32_t cp) noexcept {
  if (cp < 0x80) {
    at[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    at[0] = static_cast<char>(0xC0 | (cp >> 6));
    at[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    at[0] = static_cast<char>(0xE0 | (cp >> 12));
    at[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    at[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  at[0] = static_cast<char>(0xF0 | (cp >> 18));
  at[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  at[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  at[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

void append_code_point(std::string& out, std::uint32_t cp) {
  char buf[4];
  out.append(buf, put_code_point(buf, cp));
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

constexpr std::uint32_t kReplacementCodePoint = 0xFFFD;

// Decoding through glibc's converter. An undecodable or truncated sequence
// becomes U+FFFD and one byte is skipped; the bytes of `byte_rules` read as
// the WHATWG decoders read them.
//
// Linear in the input: the output grows geometrically and every replacement
// is written in place. A run of bytes that the converter refuses on their
// own costs no call of the converter per byte: after the first refusal, the
// next bytes are looked up in what each byte alone gave (tried once per
// byte value), which holds wherever a character may start as long as the
// converter keeps no state between characters.
class IconvDecoder {
 public:
  IconvDecoder(iconv_t cd, std::string_view body, const Encoding& encoding)
      : cd_(cd),
        in_(const_cast<char*>(body.data())),
        end_(body.data() + body.size()),
        stateless_(encoding.decoder == Decoder::Iconv) {
    for (const auto& rule : encoding.byte_rules) {
      rule_[rule.byte] = &rule;
      if (rule.glibc_decodes) cut_[rule.byte] = true;
    }
    out_.resize(body.size() + 16);
  }

  std::string run() && {
    cut_at_ = next_cut(in_);
    for (;;) {
      if (in_ == cut_at_) {
        if (in_ == end_) break;
        put(rule_[byte_at(in_)]->code_point);
        ++in_;
        cut_at_ = next_cut(in_);
        continue;
      }
      std::size_t in_left = static_cast<std::size_t>(cut_at_ - in_);
      char* dst = out_.data() + used_;
      std::size_t out_left = out_.size() - used_;
      const std::size_t r = ::iconv(cd_, &in_, &in_left, &dst, &out_left);
      const int err = errno;
      used_ = out_.size() - out_left;
      if (r != static_cast<std::size_t>(-1)) continue;  // up to the cut
      if (err == E2BIG) {
        out_.resize(out_.size() * 2);
      } else if (err == EILSEQ || err == EINVAL) {
        // EILSEQ: refused where a character starts; EINVAL: a character
        // that the end (or a cut) leaves unfinished.
        skip_byte(err == EILSEQ);
        while (stateless_ && in_ != cut_at_ && refused_alone(byte_at(in_))) skip_byte(true);
      } else {
        break;
      }
    }
    flush();
    out_.resize(used_);
    return std::move(out_);
  }

 private:
  static std::uint8_t byte_at(const char* p) noexcept { return static_cast<std::uint8_t>(*p); }

  const char* next_cut(const char* from) const noexcept {
    while (from != end_ && !cut_[byte_at(from)]) ++from;
    return from;
  }

  void put(std::uint32_t cp) {
    if (out_.size() - used_ < 4) out_.resize(out_.size() * 2);
    used_ += put_code_point(out_.data() + used_, cp);
  }

  // The byte at in_ as the WHATWG decoder reads it where the converter
  // stopped (a byte refused on its own), else U+FFFD.
  void skip_byte(bool refused) {
    const ByteRule* rule = rule_[byte_at(in_)];
    put(refused && rule != nullptr ? rule->code_point : kReplacementCodePoint);
    ++in_;
  }

  // Whether the converter refuses `b` on its own, where a character starts.
  bool refused_alone(std::uint8_t b) {
    if (alone_[b] == Alone::Unknown) {
      char one = static_cast<char>(b);
      char* in = &one;
      std::size_t in_left = 1;
      char scratch[16];
      char* dst = scratch;
      std::size_t out_left = sizeof scratch;
      const std::size_t r = ::iconv(cd_, &in, &in_left, &dst, &out_left);
      alone_[b] =
          r == static_cast<std::size_t>(-1) && errno == EILSEQ ? Alone::Refused : Alone::Other;
    }
    return alone_[b] == Alone::Refused;
  }

  // Whatever a shift state still holds back.
  void flush() {
    for (;;) {
      char* dst = out_.data() + used_;
      std::size_t out_left = out_.size() - used_;
      const std::size_t r = ::iconv(cd_, nullptr, nullptr, &dst, &out_left);
      const int err = errno;
      used_ = out_.size() - out_left;
      if (r != static_cast<std::size_t>(-1) || err != E2BIG) return;
      out_.resize(out_.size() * 2);
    }
  }

  enum class Alone : std::uint8_t { Unknown, Refused, Other };

  iconv_t cd_;
  char* in_;
  const char* end_;
  const char* cut_at_ = nullptr;  // the next byte the input is cut before, or end_
  bool stateless_;
  std::array<const ByteRule*, 256> rule_{};
  std::array<bool, 256> cut_{};
  std::array<Alone, 256> alone_{};
  std::string out_;
  std::size_t used_ = 0;
};

std::string decode_iconv(std::string_view body, const Encoding& encoding) {
  const iconv_t raw = ::iconv_open("UTF-8", encoding.iconv_name);
  if (raw == reinterpret_cast<iconv_t>(-1)) return common::utf8::to_valid_lossy(body);
  const std::unique_ptr<void, IconvClose> cd(raw);
  return IconvDecoder(raw, body, encoding).run();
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
    case Decoder::Iconv:
    case Decoder::IconvStateful: return decode_iconv(body, encoding);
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
