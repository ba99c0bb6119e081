#include "json/writer.h"

#include "json/utf8.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace vmwp::json {
namespace {

// 0: copy as-is; 1: needs escaping (control, quote, backslash, or HTML when enabled);
// 2: first byte of a non-ASCII sequence (validated separately).
constexpr std::array<std::uint8_t, 256> MakeTable(bool html) {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  if (html) {
    t['<'] = 1;
    t['>'] = 1;
    t['&'] = 1;
  }
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}
constexpr auto kHtmlTable = MakeTable(true);
constexpr auto kPlainTable = MakeTable(false);
constexpr char kHex[] = "0123456789abcdef";

// Nonzero when any of 8 bytes needs a look: non-ASCII, a control character, '"', '\\' or (html)
// one of "<>&". Exact for "any" (borrows only disturb lanes above a hit).
template <bool kHtml>
inline std::uint64_t Needs8Mask(std::uint64_t x) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  std::uint64_t r =
      x | ((x - kOnes * 0x20) & ~x) | zero(x ^ (kOnes * '"')) | zero(x ^ (kOnes * '\\'));
  if constexpr (kHtml) {
    r |= zero(x ^ (kOnes * '<')) | zero(x ^ (kOnes * '>')) | zero(x ^ (kOnes * '&'));
  }
  return r & kHigh;
}

inline std::uint64_t Load8(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

// Copies s to dst and returns whether it can be written between quotes as-is (on false, the
// bytes at dst are unspecified). Fixed-size loads and stores only (overlapping at the end), so
// short texts cost a few instructions instead of a variable-length copy. dst must have room for
// s.size() bytes.
template <bool kHtml>
inline bool CopyPlain(char* dst, std::string_view s) {
  const char* src = s.data();
  const std::size_t n = s.size();
  if (n >= 8) {
    std::size_t i = 0;
    for (; i + 8 < n; i += 8) {
      const std::uint64_t x = Load8(src + i);
      if (Needs8Mask<kHtml>(x) != 0) return false;
      std::memcpy(dst + i, &x, 8);
    }
    const std::uint64_t x = Load8(src + n - 8);
    std::memcpy(dst + n - 8, &x, 8);
    return Needs8Mask<kHtml>(x) == 0;
  }
  if (n >= 4) {
    std::uint32_t a;
    std::uint32_t b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
    return Needs8Mask<kHtml>(a | (static_cast<std::uint64_t>(b) << 32)) == 0;
  }
  if (n == 0) return true;
  // 1 to 3 bytes: positions 0, n/2 and n-1 cover them all.
  const auto& table = kHtml ? kHtmlTable : kPlainTable;
  const auto a = static_cast<unsigned char>(src[0]);
  const auto b = static_cast<unsigned char>(src[n / 2]);
  const auto c = static_cast<unsigned char>(src[n - 1]);
  dst[0] = static_cast<char>(a);
  dst[n / 2] = static_cast<char>(b);
  dst[n - 1] = static_cast<char>(c);
  return (table[a] | table[b] | table[c]) == 0;
}

inline bool CopyPlain(char* dst, std::string_view s, bool html) {
  return html ? CopyPlain<true>(dst, s) : CopyPlain<false>(dst, s);
}

// Tokens are written straight into the output: Emit makes room for kMax bytes, `write` puts the
// token there and returns its end (or null to leave the output as it was), and the unused rest is
// dropped. Where the library has resize_and_overwrite the room is not zero-filled first, which
// is most of the cost of a short token. Building a token in a stack buffer and appending it costs
// a variable-size copy and stalled loads of just-stored bytes.
template <std::size_t kMax, class F>
inline void Emit(std::string& out, F&& write) {
  const std::size_t old = out.size();
#if defined(__cpp_lib_string_resize_and_overwrite)
  out.resize_and_overwrite(old + kMax, [&](char* buf, std::size_t) {
    const char* end = write(buf + old);
    return end != nullptr ? static_cast<std::size_t>(end - buf) : old;
  });
#else
  out.resize(old + kMax);
  const char* end = write(out.data() + old);
  out.resize(end != nullptr ? static_cast<std::size_t>(end - out.data()) : old);
#endif
}

}  // namespace

namespace {

template <bool kHtml>
void AppendQuotedImpl(std::string& out, std::string_view s) {
  const auto& table = kHtml ? kHtmlTable : kPlainTable;
  out.push_back('"');
  std::size_t start = 0;  // start of the pending plain run
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t x;
      std::memcpy(&x, s.data() + i, 8);
      const std::uint64_t m = Needs8Mask<kHtml>(x);
      if (m == 0) {
        i += 8;
        continue;
      }
      // The lowest flagged lane is exact (borrows only reach lanes above it): skip to it.
      if constexpr (std::endian::native == std::endian::little) {
        i += static_cast<std::size_t>(std::countr_zero(m)) / 8;
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    const std::uint8_t kind = table[c];
    if (kind == 0) {
      ++i;
      continue;
    }
    if (kind == 2) {
      std::uint32_t cp = 0;
      const std::size_t len = detail::DecodeUtf8(s, i, cp);
      if (len != 0 && cp != 0x2028 && cp != 0x2029) {
        i += len;
        continue;
      }
      out.append(s.data() + start, i - start);
      if (len == 0) {
        out.append("\\ufffd");
        i += 1;
      } else {
        out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
        i += len;
      }
      start = i;
      continue;
    }
    out.append(s.data() + start, i - start);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    ++i;
    start = i;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  if (escape_html) {
    AppendQuotedImpl<true>(out, s);
  } else {
    AppendQuotedImpl<false>(out, s);
  }
}

void AppendDouble(std::string& out, double v) {
  // Go: shortest round-trip digits in 'f' format, except 'e' when |v| < 1e-6 or |v| >= 1e21,
  // where an exponent "e-0d" is shortened to "e-d". The 'f' text is built from the shortest
  // scientific digits: std::to_chars in fixed format would print the exact binary value of
  // large numbers (123456789012345683968 instead of Go's 123456789012345680000).
  char buf[64];
  const double a = std::fabs(v);
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::size_t len = static_cast<std::size_t>(res.ptr - buf);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    if (len >= 4 && buf[len - 4] == 'e' && buf[len - 3] == '-' && buf[len - 2] == '0') {
      buf[len - 2] = buf[len - 1];
      --len;
    }
    out.append(buf, len);
    return;
  }
  // buf: [-]d[.ddd]e(+|-)xx
  std::size_t i = 0;
  if (buf[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  char digits[32];
  std::size_t nd = 0;
  std::size_t e = i;
  for (; buf[e] != 'e'; ++e) {
    if (buf[e] != '.') digits[nd++] = buf[e];
  }
  int exp = 0;
  std::from_chars(buf + e + (buf[e + 1] == '+' ? 2 : 1), buf + len, exp);
  if (exp >= 0) {
    const auto int_digits = static_cast<std::size_t>(exp) + 1;
    if (nd <= int_digits) {
      out.append(digits, nd);
      out.append(int_digits - nd, '0');
    } else {
      out.append(digits, int_digits);
      out.push_back('.');
      out.append(digits + int_digits, nd - int_digits);
    }
  } else {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, nd);
  }
}

Writer::Writer(std::string& out, WriterOptions options)
    : out_(out),
      indent_(std::move(options.indent)),
      prefix_(std::move(options.prefix)),
      escape_html_(options.escape_html),
      pretty_(!indent_.empty() || !prefix_.empty()) {}

void Writer::Newline(std::size_t depth) {
  out_.push_back('\n');
  out_.append(prefix_);
  for (std::size_t i = 0; i < depth; ++i) out_.append(indent_);
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (need_comma_) out_.push_back(',');
  if (pretty_ && depth_ > 0) Newline(depth_);
}

std::size_t Writer::Sep(char* buf) {
  if (after_key_) {
    after_key_ = false;
    return 0;
  }
  if (pretty_) {
    BeforeValue();
    return 0;
  }
  if (need_comma_) {
    buf[0] = ',';
    return 1;
  }
  return 0;
}

void Writer::BeginObject() {
  char sep = ',';
  const std::size_t n = Sep(&sep);
  Emit<2>(out_, [&](char* p) {
    p[0] = sep;
    p[n] = '{';
    return p + n + 1;
  });
  ++depth_;
  need_comma_ = false;
}

void Writer::EndObject() {
  --depth_;
  if (pretty_ && need_comma_) Newline(depth_);
  out_.push_back('}');
  need_comma_ = true;
}

void Writer::BeginArray() {
  char sep = ',';
  const std::size_t n = Sep(&sep);
  Emit<2>(out_, [&](char* p) {
    p[0] = sep;
    p[n] = '[';
    return p + n + 1;
  });
  ++depth_;
  need_comma_ = false;
}

void Writer::EndArray() {
  --depth_;
  if (pretty_ && need_comma_) Newline(depth_);
  out_.push_back(']');
  need_comma_ = true;
}

namespace {

// Writes [,]"s" at p when s needs no escaping; returns the end, or null (nothing decided).
inline char* PlainString(char* p, bool comma, std::string_view s, bool html) {
  p[0] = ',';
  p += comma ? 1 : 0;
  *p++ = '"';
  if (!CopyPlain(p, s, html)) return nullptr;
  p += s.size();
  *p++ = '"';
  return p;
}

}  // namespace

void Writer::Key(std::string_view key) {
  if (!pretty_ && key.size() <= 64) {
    // ,"key": written at once
    bool done = false;
    auto write = [&](char* p) -> char* {
      p = PlainString(p, need_comma_, key, escape_html_);
      if (p == nullptr) return nullptr;
      *p++ = ':';
      done = true;
      return p;
    };
    // Most keys are short: a smaller slot is cheaper.
    if (key.size() <= 12) {
      Emit<16>(out_, write);
    } else {
      Emit<68>(out_, write);
    }
    if (done) {
      after_key_ = true;
      need_comma_ = false;
      return;
    }
  }
  BeforeValue();
  AppendQuoted(out_, key, escape_html_);
  out_.push_back(':');
  if (pretty_) out_.push_back(' ');
  after_key_ = true;
  need_comma_ = false;
}

void Writer::String(std::string_view s) {
  if (!pretty_ && s.size() <= 240) {
    const bool comma = need_comma_ && !after_key_;
    bool done = false;
    auto write = [&](char* p) {
      char* end = PlainString(p, comma, s, escape_html_);
      done = end != nullptr;
      return end;
    };
    if (s.size() <= 13) {
      Emit<16>(out_, write);
    } else if (s.size() <= 61) {
      Emit<64>(out_, write);
    } else {
      Emit<243>(out_, write);
    }
    if (done) {
      after_key_ = false;
      need_comma_ = true;
      return;
    }
  }
  BeforeValue();
  AppendQuoted(out_, s, escape_html_);
  need_comma_ = true;
}

void Writer::Bool(bool b) {
  char sep = ',';
  const std::size_t n = Sep(&sep);
  Emit<8>(out_, [&](char* p) {
    p[0] = sep;
    std::memcpy(p + n, b ? "true" : "false", 5);  // "true" copies its terminator, dropped
    return p + n + (b ? 4 : 5);
  });
  need_comma_ = true;
}

void Writer::Int(std::int64_t v) {
  char sep = ',';
  const std::size_t n = Sep(&sep);
  Emit<24>(out_, [&](char* p) {
    p[0] = sep;
    return std::to_chars(p + n, p + 24, v).ptr;
  });
  need_comma_ = true;
}

void Writer::Uint(std::uint64_t v) {
  char sep = ',';
  const std::size_t n = Sep(&sep);
  Emit<24>(out_, [&](char* p) {
    p[0] = sep;
    return std::to_chars(p + n, p + 24, v).ptr;
  });
  need_comma_ = true;
}

void Writer::Double(double v) {
  BeforeValue();
  if (!std::isfinite(v)) {
    if (!error_) {
      std::string text = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
      error_ = MakeError("json: unsupported value: " + text);
    }
    out_.append("null");
  } else {
    AppendDouble(out_, v);
  }
  need_comma_ = true;
}

void Writer::Null() {
  char sep = ',';
  const std::size_t n = Sep(&sep);
  Emit<8>(out_, [&](char* p) {
    p[0] = sep;
    std::memcpy(p + n, "null", 4);
    return p + n + 4;
  });
  need_comma_ = true;
}

void Writer::Time(const vmwp::Time& t) {
  BeforeValue();
  out_.push_back('"');
  out_.append(t.FormatRFC3339Nano());
  out_.push_back('"');
  need_comma_ = true;
}

void Writer::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
  need_comma_ = true;
}

}  // namespace vmwp::json
