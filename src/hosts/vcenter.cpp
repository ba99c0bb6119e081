/*
 * Copies the about data of a client's login session into the model's own type, through one
 * stateless class handed out by a factory function.
 */
#include "hosts/vcenter.h"

namespace vmwp::hosts {
namespace {

class vcenterService final : public VCenterManager {
 public:
  model::VCenterInfo GetVCenterInfo(std::string_view, const vsphere::Client& client) override {
    model::VCenterInfo info;
    vsphere::GovClientPtr session = client.GOVClient();
    // Without a session the caller gets a default-built info instead of an error, so empty fields
    // can mean that nobody is logged in.
    if (!session) return info;
    const vsphere::AboutInfo& a = session->Content().about;
    info.Name = a.name;
    info.FullName = a.full_name;
    info.Vendor = a.vendor;
    info.Version = a.version;
    info.Build = a.build;
    info.OsType = a.os_type;
    info.ProductLineID = a.product_line_id;
    info.APIType = a.api_type;
    info.UUID = a.instance_uuid;
    info.LicenseProductName = a.license_product_name;
    info.LicenseProductVersion = a.license_product_version;
    return info;
  }
};

}  // namespace

VCenterManagerPtr NewVCenterService() { return std::make_shared<vcenterService>(); }

}  // namespace vmwp::hosts
