#include "json/writer.h"

#include "json/utf8.h"

#include <array>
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

// Whether any of 8 bytes needs a look: non-ASCII, a control character, '"', '\\' or (html)
// one of "<>&". Exact for "any" (borrows only disturb lanes above a hit).
inline bool Needs8(std::uint64_t x, bool html) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  std::uint64_t r = (x & kHigh) | ((x - kOnes * 0x20) & ~x & kHigh) | zero(x ^ (kOnes * '"')) |
                    zero(x ^ (kOnes * '\\'));
  if (html) r |= zero(x ^ (kOnes * '<')) | zero(x ^ (kOnes * '>')) | zero(x ^ (kOnes * '&'));
  return r != 0;
}

// Whether s can be written between quotes as-is.
bool IsPlain(std::string_view s, bool html) {
  const auto& table = html ? kHtmlTable : kPlainTable;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    if (Needs8(x, html)) return false;
  }
  for (; i < s.size(); ++i) {
    if (table[static_cast<unsigned char>(s[i])] != 0) return false;
  }
  return true;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  const auto& table = escape_html ? kHtmlTable : kPlainTable;
  out.push_back('"');
  std::size_t start = 0;  // start of the pending plain run
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t x;
      std::memcpy(&x, s.data() + i, 8);
      if (!Needs8(x, escape_html)) {
        i += 8;
        continue;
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
  char buf[2];
  std::size_t n = Sep(buf);
  buf[n++] = '{';
  out_.append(buf, n);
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
  char buf[2];
  std::size_t n = Sep(buf);
  buf[n++] = '[';
  out_.append(buf, n);
  ++depth_;
  need_comma_ = false;
}

void Writer::EndArray() {
  --depth_;
  if (pretty_ && need_comma_) Newline(depth_);
  out_.push_back(']');
  need_comma_ = true;
}

void Writer::Key(std::string_view key) {
  if (!pretty_ && key.size() <= 64) {
    if (IsPlain(key, escape_html_)) {
      // ,"key": in one append
      char buf[68];
      std::size_t n = 0;
      if (need_comma_) buf[n++] = ',';
      buf[n++] = '"';
      std::memcpy(buf + n, key.data(), key.size());
      n += key.size();
      buf[n++] = '"';
      buf[n++] = ':';
      out_.append(buf, n);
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
  if (s.size() <= 240 && IsPlain(s, escape_html_)) {
    char buf[256];
    std::size_t n = Sep(buf);
    buf[n++] = '"';
    std::memcpy(buf + n, s.data(), s.size());
    n += s.size();
    buf[n++] = '"';
    out_.append(buf, n);
  } else {
    BeforeValue();
    AppendQuoted(out_, s, escape_html_);
  }
  need_comma_ = true;
}

void Writer::Bool(bool b) {
  char buf[8];
  std::size_t n = Sep(buf);
  std::memcpy(buf + n, b ? "true" : "false", b ? 4 : 5);
  out_.append(buf, n + (b ? 4 : 5));
  need_comma_ = true;
}

void Writer::Int(std::int64_t v) {
  char buf[24];
  std::size_t n = Sep(buf);
  auto res = std::to_chars(buf + n, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(res.ptr - buf));
  need_comma_ = true;
}

void Writer::Uint(std::uint64_t v) {
  char buf[24];
  std::size_t n = Sep(buf);
  auto res = std::to_chars(buf + n, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(res.ptr - buf));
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
  char buf[8];
  std::size_t n = Sep(buf);
  std::memcpy(buf + n, "null", 4);
  out_.append(buf, n + 4);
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
