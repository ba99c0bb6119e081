/*
 * Turns values into escaped XML text for requests and reads names, types and scalars back out of
 * parsed responses. The writer appends straight to the caller's string and keeps no stack of open
 * elements, so callers must pair each Open with a Close themselves. The lookups compare names
 * without their prefix, and the type lookup also resolves its prefix through the enclosing
 * declarations.
 */
#include "vsphere/xml.h"

#include <charconv>
#include <cstring>

namespace vmwp::vsphere::xml {

void AppendEscaped(std::string& out, std::string_view text) {
  for (char ch : text) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\t':
      case '\n':
        out += ch;
        break;
      case '\r':
        // Written as a character reference because a parser turns a raw carriage return into a
        // line feed.
        out += "&#xD;";
        break;
      default:
        // The cast keeps bytes from 0x80 up, which a signed char would make negative, so UTF-8
        // sequences pass through whole.
        if (static_cast<unsigned char>(ch) >= 0x20) out += ch;
    }
  }
}

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

Writer& Writer::Open(std::string_view name) {
  out_ += '<';
  out_ += name;
  out_ += '>';
  return *this;
}

Writer& Writer::OpenTyped(std::string_view name, std::string_view xsi_type) {
  out_ += '<';
  out_ += name;
  // The prefix is declared on the element itself, so the fragment is valid wherever it is placed.
  out_ += R"( xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:type=")";
  AppendEscaped(out_, xsi_type);
  out_ += "\">";
  return *this;
}

Writer& Writer::Close(std::string_view name) {
  out_ += "</";
  out_ += name;
  out_ += '>';
  return *this;
}

Writer& Writer::Element(std::string_view name, std::string_view text) {
  Open(name);
  AppendEscaped(out_, text);
  return Close(name);
}

Writer& Writer::Element(std::string_view name, std::int64_t value) {
  return Element(name, std::string_view(std::to_string(value)));
}

Writer& Writer::Element(std::string_view name, bool value) {
  return Element(name, std::string_view(value ? "true" : "false"));
}

Writer& Writer::Ref(std::string_view name, std::string_view type, std::string_view value) {
  out_ += '<';
  out_ += name;
  out_ += " type=\"";
  AppendEscaped(out_, type);
  out_ += "\">";
  AppendEscaped(out_, value);
  return Close(name);
}

std::string_view LocalName(std::string_view qname) {
  auto colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

pugi::xml_node Child(pugi::xml_node n, std::string_view local) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalName(c.name()) == local) return c;
  }
  return {};
}

// The name to match is `local`; the name of `n` is not consulted.
pugi::xml_node NextSame(pugi::xml_node n, std::string_view local) {
  for (pugi::xml_node c = n.next_sibling(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalName(c.name()) == local) return c;
  }
  return {};
}

namespace {
constexpr std::string_view kXsiNamespace = "http://www.w3.org/2001/XMLSchema-instance";

// Whether `prefix` is bound to the XSI namespace on `n` or one of its ancestors.
bool PrefixIsXsi(pugi::xml_node n, std::string_view prefix) {
  std::string attr = "xmlns:";
  attr += prefix;
  for (; n; n = n.parent()) {
    // The nearest declaration decides: a prefix rebound on an inner element hides an outer
    // binding, even one to the XSI namespace.
    if (pugi::xml_attribute a = n.attribute(attr.c_str())) return a.value() == kXsiNamespace;
  }
  return false;
}
}  // namespace

std::string_view XsiType(pugi::xml_node n) {
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    std::string_view name = a.name();
    auto colon = name.find(':');
    // An attribute named plain "type", as Ref writes for managed-object references, is not a
    // schema type and is skipped.
    if (colon == std::string_view::npos || name.substr(colon + 1) != "type") continue;
    if (PrefixIsXsi(n, name.substr(0, colon))) return LocalName(a.value());
  }
  return {};
}

std::string_view Text(pugi::xml_node n) { return n.child_value(); }

std::optional<std::int64_t> ParseInt(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  std::int64_t v = 0;
  const char* end = text.data() + text.size();
  if (text.empty()) return std::nullopt;
  // The whole text must be consumed: " 42 " gives 42, while "42a", "+42" and a value beyond 64
  // bits give nullopt.
  auto r = std::from_chars(text.data(), end, v);
  if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
  return v;
}

// Matches exactly, without the trimming ParseInt does, so " true" gives nullopt.
std::optional<bool> ParseBool(std::string_view text) {
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return std::nullopt;
}

std::optional<Time> ParseTime(std::string_view text) { return Time::ParseRFC3339(text); }

}  // namespace vmwp::vsphere::xml
