#pragma once
// The description of a vCenter (or host) taken from its login session.
#include <memory>
#include <string_view>

#include "model/host_model.h"
#include "vsphere/client.h"

namespace vmwp::hosts {

class VCenterManager {
 public:
  virtual ~VCenterManager() = default;
  // Copies the about information of the client's session; makes no request.
  virtual model::VCenterInfo GetVCenterInfo(std::string_view transactionID,
                                            const vsphere::Client& client) = 0;
};
using VCenterManagerPtr = std::shared_ptr<VCenterManager>;
VCenterManagerPtr NewVCenterService();

}  // namespace vmwp::hosts
