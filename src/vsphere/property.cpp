/*
 * Turns a property-collector response into ObjectContent entries and resolves dotted paths through
 * them. DecodeObjects stores names as views and values as node handles into the parsed document,
 * so nothing found later by Find or Text outlives that document. The scalar helpers accept the
 * empty node a failed lookup yields: the optional ones give nullopt, while Int and Bool fall back
 * to 0 and false.
 */
#include "vsphere/property.h"

#include "vsphere/xml.h"

namespace vmwp::vsphere {

pugi::xml_node ObjectContent::Find(std::string_view path) const {
  const PropertyValue* best = nullptr;
  for (const PropertyValue& p : props) {
    if (path.starts_with(p.path) && (path.size() == p.path.size() || path[p.path.size()] == '.')) {
      // With "config" and "config.network" both returned, "config.network.vnic" starts from the
      // latter; on equal paths the first stays.
      if (!best || p.path.size() > best->path.size()) best = &p;
    }
  }
  if (!best) return {};
  pugi::xml_node n = best->val;
  std::string_view rest = path.substr(best->path.size());
  // rest is empty or starts with a dot: ".config.name" looks up "config", leaves ".name", looks up
  // "name" and ends. A missing child ends the walk with an empty node.
  while (!rest.empty() && n) {
    rest.remove_prefix(1);  // the dot
    auto dot = rest.find('.');
    n = xml::Child(n, rest.substr(0, dot));
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot);
  }
  return n;
}

std::optional<std::string_view> ObjectContent::Text(std::string_view path) const {
  pugi::xml_node n = Find(path);
  if (!n) return std::nullopt;
  return std::string_view(n.child_value());
}

ManagedObjectReference DecodeRef(pugi::xml_node n) {
  return {n.attribute("type").value(), n.child_value()};
}

std::string DecodeObjects(pugi::xml_node returnval, std::vector<ObjectContent>& out) {
  std::string token;
  for (pugi::xml_node c = returnval.first_child(); c; c = c.next_sibling()) {
    std::string_view name = xml::LocalName(c.name());
    if (name == "token") {
      token = c.child_value();
      continue;
    }
    if (name != "objects") continue;
    // Entries are appended, so successive pages can collect in one vector.
    ObjectContent& oc = out.emplace_back();
    for (pugi::xml_node f = c.first_child(); f; f = f.next_sibling()) {
      std::string_view fn = xml::LocalName(f.name());
      if (fn == "obj") {
        oc.obj = DecodeRef(f);
      } else if (fn == "propSet") {
        oc.props.push_back({xml::Child(f, "name").child_value(), xml::Child(f, "val")});
      } else if (fn == "missingSet") {
        // The outer fault element wraps an inner one, whose xsi:type names the fault.
        pugi::xml_node fault = xml::Child(xml::Child(f, "fault"), "fault");
        oc.missing.push_back({xml::Child(f, "path").child_value(), xml::XsiType(fault)});
      }
    }
  }
  return token;
}

void ForEachElement(pugi::xml_node parent, std::string_view local,
                    const std::function<void(pugi::xml_node)>& fn) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && (local.empty() || xml::LocalName(c.name()) == local)) {
      fn(c);
    }
  }
}

std::optional<std::string> OptText(pugi::xml_node n) {
  if (!n) return std::nullopt;
  return std::string(n.child_value());
}

std::int64_t Int(pugi::xml_node n) { return xml::ParseInt(n.child_value()).value_or(0); }

bool Bool(pugi::xml_node n) { return xml::ParseBool(n.child_value()).value_or(false); }

std::optional<Time> OptTime(pugi::xml_node n) {
  if (!n) return std::nullopt;
  return xml::ParseTime(n.child_value());
}

}  // namespace vmwp::vsphere
