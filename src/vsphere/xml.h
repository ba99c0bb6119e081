#pragma once
// Small XML helpers for SOAP: an escaping element writer for requests, and local-name lookups
// over pugixml nodes for responses (namespace prefixes in responses do not matter).
#include <pugixml.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/time.h"

namespace vmwp::vsphere::xml {

// Appends `text` with &, <, >, " and ' escaped; control characters that XML 1.0 cannot carry
// are dropped.
void AppendEscaped(std::string& out, std::string_view text);
std::string Escape(std::string_view text);

// Builds request bodies element by element; every text and attribute value is escaped.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  Writer& Open(std::string_view name);
  Writer& OpenTyped(std::string_view name, std::string_view xsi_type);
  Writer& Close(std::string_view name);
  Writer& Element(std::string_view name, std::string_view text);
  Writer& Element(std::string_view name, const char* text) {
    return Element(name, std::string_view(text));
  }
  Writer& Element(std::string_view name, std::int64_t value);
  Writer& Element(std::string_view name, bool value);
  // <name type="TYPE">VALUE</name>: a managed-object reference.
  Writer& Ref(std::string_view name, std::string_view type, std::string_view value);

 private:
  std::string& out_;
};

// The local part of a qualified name ("xsd:string" -> "string").
std::string_view LocalName(std::string_view qname);
// The first child element with the given local name, or an empty node.
pugi::xml_node Child(pugi::xml_node n, std::string_view local);
// The next sibling element with the same local name as `n`.
pugi::xml_node NextSame(pugi::xml_node n, std::string_view local);
// The value of the XML Schema instance type attribute (any prefix bound to the XSI namespace),
// as a local name; empty when there is none.
std::string_view XsiType(pugi::xml_node n);
std::string_view Text(pugi::xml_node n);

std::optional<std::int64_t> ParseInt(std::string_view text);
std::optional<bool> ParseBool(std::string_view text);
std::optional<Time> ParseTime(std::string_view text);

}  // namespace vmwp::vsphere::xml
