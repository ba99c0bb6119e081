#pragma once
// Licence reads on the server's license manager: the licences it holds and, on a vCenter, the
// licence assigned to each entity.
#include <pugixml.hpp>

#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "vsphere/vim.h"

namespace vmwp::vsphere {

// LicenseManagerLicenseInfo (the members the plug-in reads).
struct LicenseInfo {
  std::string license_key;
  std::string name;
};

// LicenseAssignmentManagerLicenseAssignment.
struct LicenseAssignment {
  std::string entity_id;            // host moref value, vCenter instance UUID, ...
  std::string entity_display_name;  // for a host: the name it was added with
  LicenseInfo assigned;             // assignedLicense
};

// The items of a licence list: the <val> of the "licenses" property, in order.
std::vector<LicenseInfo> DecodeLicenses(pugi::xml_node array);
// Every <returnval> of a QueryAssignedLicenses response, in order.
std::vector<LicenseAssignment> DecodeLicenseAssignments(pugi::xml_node response);

// The license manager's "licenses" property; an unset property gives an empty list.
Result<std::vector<LicenseInfo>> ReadLicenses(const Context& ctx, const Vim& vim,
                                              const ServiceContent& sc);

// The license manager's "licenseAssignmentManager" property; an error when the server has none
// (stand-alone hosts).
Result<ManagedObjectReference> ReadLicenseAssignmentManager(const Context& ctx, const Vim& vim,
                                                            const ServiceContent& sc);

// QueryAssignedLicenses without an entity ID: the assignments of every entity.
Result<std::vector<LicenseAssignment>> QueryAllAssignedLicenses(const Context& ctx, const Vim& vim,
                                                                const ServiceContent& sc);

}  // namespace vmwp::vsphere
