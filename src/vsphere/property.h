#pragma once
// Property-collector results: one ObjectContent per object, with its property values as XML
// nodes of the response, and lookups of dotted property paths through them.
#include <pugixml.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"
#include "vsphere/soap.h"

namespace vmwp::vsphere {

struct PropertyValue {
  std::string_view path;  // e.g. "summary" or "config.network"
  pugi::xml_node val;     // the <val> element
};

struct MissingProperty {
  std::string_view path;
  std::string_view fault_type;  // e.g. "NotAuthenticated", "InvalidProperty"
};

// Views into one response document; valid while the document lives.
struct ObjectContent {
  ManagedObjectReference obj;
  std::vector<PropertyValue> props;
  std::vector<MissingProperty> missing;

  // The node of a dotted path: the value of the property whose path is the longest prefix of
  // `path` (on a dot boundary), then the remaining segments by child element local name. Empty
  // when the path is absent.
  [[nodiscard]] pugi::xml_node Find(std::string_view path) const;
  [[nodiscard]] std::optional<std::string_view> Text(std::string_view path) const;
};

// Decodes the <returnval> of RetrievePropertiesEx / ContinueRetrievePropertiesEx. Returns the
// paging token (empty when it was the last page).
std::string DecodeObjects(pugi::xml_node returnval, std::vector<ObjectContent>& out);

ManagedObjectReference DecodeRef(pugi::xml_node n);

// Calls fn for every element child of an array value (<val type="ArrayOfX"> or the repeated
// elements named `local` starting at `first`).
void ForEachElement(pugi::xml_node parent, std::string_view local,
                    const std::function<void(pugi::xml_node)>& fn);

std::optional<std::string> OptText(pugi::xml_node n);
std::int64_t Int(pugi::xml_node n);
bool Bool(pugi::xml_node n);
std::optional<Time> OptTime(pugi::xml_node n);

}  // namespace vmwp::vsphere
