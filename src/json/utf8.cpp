/*
 * Validates UTF-8 and rebuilds text with U+FFFD in place of bad bytes. CoerceUtf8 copies ASCII
 * itself and hands other bytes to DecodeUtf8, whose returned length decides how far to advance.
 */
#include "json/utf8.h"

namespace vmwp::json::detail {

// i must be below s.size(). cp is written only on success.
std::size_t DecodeUtf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const std::size_t n = s.size() - i;
  auto cont = [&](std::size_t k, unsigned lo, unsigned hi) {
    if (k >= n) return false;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return b >= lo && b <= hi;
  };
  // The mask also removes the sign extension of a negative char. Call it only after cont has
  // checked the index.
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(s[i + k]) & 0x3Fu; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1, 0x80, 0xBF)) return 0;
    cp = ((b0 & 0x1Fu) << 6) | byte(1);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // After E0 a lower second byte would be overlong; after ED a higher one would encode a
    // surrogate.
    unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF)) return 0;
    cp = ((b0 & 0x0Fu) << 12) | (byte(1) << 6) | byte(2);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF) || !cont(3, 0x80, 0xBF)) return 0;
    cp = ((b0 & 0x07u) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
    return 4;
  }
  return 0;
}

std::string CoerceUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t len = DecodeUtf8(s, i, cp);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      // Advancing one byte retries the next: E2 82 41 gives two replacements, then "A".
      ++i;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
  return out;
}

}  // namespace vmwp::json::detail
