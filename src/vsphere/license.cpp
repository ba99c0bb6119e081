/*
 * Fetches licence data from the server's license manager and turns the XML into plain records.
 * Each property read hands RetrieveProperties a callback that fills a local variable, and that
 * variable is returned only if the call reports no error. QueryAllAssignedLicenses works in two
 * steps, because its call is made on an assignment manager whose reference must be read first.
 */
#include "vsphere/license.h"

#include "vsphere/xml.h"

namespace vmwp::vsphere {
namespace {

using xml::Child;

LicenseInfo DecodeLicense(pugi::xml_node n) {
  // In pugixml, child_value() of an empty node handle is "", so an absent element leaves an empty
  // field instead of failing the decode.
  return {Child(n, "licenseKey").child_value(), Child(n, "name").child_value()};
}

}  // namespace

std::vector<LicenseInfo> DecodeLicenses(pugi::xml_node array) {
  std::vector<LicenseInfo> out;
  ForEachElement(array, {}, [&](pugi::xml_node n) { out.push_back(DecodeLicense(n)); });
  return out;
}

std::vector<LicenseAssignment> DecodeLicenseAssignments(pugi::xml_node response) {
  std::vector<LicenseAssignment> out;
  ForEachElement(response, "returnval", [&](pugi::xml_node rv) {
    out.push_back({Child(rv, "entityId").child_value(),
                   Child(rv, "entityDisplayName").child_value(),
                   DecodeLicense(Child(rv, "assignedLicense"))});
  });
  return out;
}

Result<std::vector<LicenseInfo>> ReadLicenses(const Context& ctx, const Vim& vim,
                                              const ServiceContent& sc) {
  std::vector<LicenseInfo> out;
  PropertyQuery q{sc.license_manager, "LicenseManager", {"licenses"}};
  if (Error err = vim.RetrieveProperties(ctx, sc, q, [&](const ObjectContent& oc) {
        if (pugi::xml_node v = oc.Find("licenses")) out = DecodeLicenses(v);
      })) {
    return err;
  }
  return out;
}

Result<ManagedObjectReference> ReadLicenseAssignmentManager(const Context& ctx, const Vim& vim,
                                                            const ServiceContent& sc) {
  ManagedObjectReference ref;
  PropertyQuery q{sc.license_manager, "LicenseManager", {"licenseAssignmentManager"}};
  if (Error err = vim.RetrieveProperties(ctx, sc, q, [&](const ObjectContent& oc) {
        if (pugi::xml_node v = oc.Find("licenseAssignmentManager")) ref = DecodeRef(v);
      })) {
    return err;
  }
  // A read can succeed without the callback ever setting ref, so this is checked separately, after
  // the read's own error.
  if (ref.empty()) return MakeError("the server has no license assignment manager");
  return ref;
}

Result<std::vector<LicenseAssignment>> QueryAllAssignedLicenses(const Context& ctx, const Vim& vim,
                                                                const ServiceContent& sc) {
  auto manager = ReadLicenseAssignmentManager(ctx, vim, sc);
  if (!manager) return manager.error();
  auto doc = vim.Conn().Call(ctx, "QueryAssignedLicenses", *manager, "");
  if (!doc) return doc.error();
  // The nodes are handles into the document that doc keeps alive; decoding copies their text into
  // strings before doc goes away.
  return DecodeLicenseAssignments((*doc)->Response());
}

}  // namespace vmwp::vsphere
