#pragma once
// UTF-8 validation shared by the writer and the reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vmwp::json::detail {

// Length (2..4) of the well-formed multi-byte UTF-8 sequence at s[i], or 0 when it is invalid;
// cp gets the code point. Same accept ranges as Go's utf8.DecodeRune.
std::size_t DecodeUtf8(std::string_view s, std::size_t i, std::uint32_t& cp);

// s with every invalid byte replaced by U+FFFD, as Go's decoder does for JSON strings.
std::string CoerceUtf8(std::string_view s);

}  // namespace vmwp::json::detail
