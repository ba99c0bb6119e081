/*
 * Stores header values as lists under their names, turns errors into responses for the agent core,
 * and supplies the text encodings this needs. SetError builds on the header setters and on
 * Base64Encode, which preserves a body that was already set. CanonicalHeaderKey gives names read
 * from the wire one spelling.
 */
#include "agent/protocol.h"

#include <array>

namespace vmwp::agent {

void Headers::SetKeyValue(std::string_view key, std::string value) {
  auto& list = map_[HeaderKey(key)];
  list.clear();
  list.push_back(std::move(value));
}

void Headers::SetKeyValues(std::string_view key, std::vector<std::string> values) {
  map_[HeaderKey(key)] = std::move(values);
}

std::string Headers::GetKeyValue(std::string_view key) const {
  auto it = map_.find(key);
  // SetKeyValues with an empty list leaves a name without values, so front() needs this check.
  // Callers cannot tell a missing header from an empty value.
  if (it == map_.end() || it->second.empty()) return {};
  return it->second.front();
}

std::vector<std::string> Headers::GetKeyValues(std::string_view key) const {
  auto it = map_.find(key);
  if (it == map_.end()) return {};
  return it->second;
}

void Headers::AddKeyValue(std::string_view key, std::string value) {
  map_[HeaderKey(key)].push_back(std::move(value));
}

void Response::SetError(ResponseStatus status, const Error& error) {
  Status = status;
  if (!error) {
    // No error to report: the header names itself so the agent core still sees an error code.
    Headers.SetKeyValue(header::kPluginErrorCode, std::string(header::kPluginErrorCode));
    return;
  }
  std::string text = ErrorText(error);
  Headers.SetKeyValue(header::kPluginErrorCode, text);
  Headers.SetKeyValue(header::kContentType, "text/plain");
  // The header above holds only the error text; an earlier body follows it here in Base64, so
  // binary content fits into plain text.
  if (!Body.empty()) {
    text += "\nContent (Base64 Encoded):\n";
    text += Base64Encode(Body);
  }
  Body = std::move(text);
}

std::string Base64Encode(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // "Man" is 0x4D616E, in six-bit groups 19, 22, 5 and 46, hence "TWFu". The casts keep bytes
    // from 0x80 up from sign-extending over their neighbours.
    unsigned n = (static_cast<unsigned char>(data[i]) << 16) |
                 (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits and show as '=': "M" gives "TQ==" and "Ma" gives "TWE=".
    unsigned n = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 maps upper-case letters onto lower case, so one range test covers both.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}
}  // namespace

// "x-REQUEST-id" becomes "X-Request-Id". A name with a character outside the token set, such as
// "my key", comes back unchanged.
std::string CanonicalHeaderKey(std::string_view key) {
  for (unsigned char c : key) {
    if (!IsTokenChar(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

}  // namespace vmwp::agent
