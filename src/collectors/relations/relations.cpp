/*
 * Builds two messages about one host and returns each as a JSON body. One names the host and lists
 * its guests, which are read through a machine service, each with the endpoint ID found among its
 * extra options. The other gives the creation time and, when known, the last boot time. Both work
 * on the connection and host record they inherit, and the relations collector also needs Attached
 * to run before GetData, since that creates its machine service. Gaps in the host record or a
 * failed guest query shorten the message but do not stop it.
 */
#include "collectors/relations/relations.h"

#include <utility>

#include "log/shared_log.h"
#include "model/parent_data.h"
#include "model/relation.h"
#include "model/system_state.h"
#include "vsphere/mapping.h"

namespace vmwp::collectors::relations {
namespace {

std::string Trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(kBlank) - first + 1));
}

class relationsCollector final : public HostCollector {
 public:
  explicit relationsCollector(MOServiceFactory machines) : make_(std::move(machines)) {}

  // Replaces the service of the previous host, so no state it may hold is carried over to the next
  // one.
  void Attached() override { vm_ = make_(); }

  agent::JsonBody GetData(std::string_view tx) override {
    model::parentData<model::Relation> out;
    out.IsVCenter = IsVCenter(conn_);
    model::Relation& h = out.Data;
    // Name and unique ID come from separate optional records, so either can be left unset while
    // the other is sent.
    if (host_.summary) h.Name = host_.summary->name.value_or("");
    if (host_.hardware) h.UniqueID = host_.hardware->system_info.uuid;
    h.RelationshipType = model::kRelationshipHost;
    h.RelatedTo = getGuestsMapping(tx);
    return agent::JsonBody(out);
  }

 private:
  // Returns an empty list both when there is nothing to ask and when the query fails; only the
  // failure is logged.
  std::vector<model::Relation> getGuestsMapping(std::string_view tx) {
    std::vector<model::Relation> guests;
    // Checked before the pointers are dereferenced below; a host without machines also ends here
    // and costs no request.
    if (ctx_ == nullptr || conn_ == nullptr || vm_ == nullptr || host_.vm.empty()) return guests;
    auto machines = vm_->VirtualMachines(*ctx_, *conn_, host_.vm);
    if (!machines) {
      log::SharedLog().Error(tx, "DataNotRetrivedErr",
                             "Error in getting guests info %v for host %s", machines.error(), ip_);
      return guests;
    }
    for (const vsphere::VmInventory& vm : *machines) {
      model::Relation& g = guests.emplace_back();
      g.RelationshipType = model::kRelationshipGuest;
      // A machine without its configuration is listed with what is known: its relationship.
      if (!vm.config) continue;
      g.Name = vm.config->name;
      g.UniqueID = vm.config->instance_uuid;
      g.EndpointID = getEndpointID(vm.config->extra_config);
    }
    return guests;
  }

  MOServiceFactory make_;
  inventory::MOServicePtr vm_;
};

class systemStateCollector final : public HostCollector {
 public:
  explicit systemStateCollector(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  agent::JsonBody GetData(std::string_view tx) override {
    model::parentData<model::SystemStateCollection> out;
    out.IsVCenter = IsVCenter(conn_);
    clock_->Now();
    out.Data.CreateTimeUTC = clock_->UTC();
    out.Data.CreatedBy = "/agent/plugin/vmware";
    // No boot time known (e.g. the empty host-system record of a vCenter target): the start-up
    // status is left out rather than sent as the zero time.
    if (host_.boot_time) {
      // Creates the optional status and fills it in one step, so it is present only together with
      // a boot time.
      out.Data.StartupStatus.emplace().LastBootUpTimeUTC = vsphere::GetLastBootUpTime(tx, host_);
    }
    return agent::JsonBody(out);
  }

 private:
  std::shared_ptr<Clock> clock_;
};

}  // namespace

std::string getEndpointID(const std::vector<vsphere::VmOptionValue>& extraConfig) {
  for (const vsphere::VmOptionValue& option : extraConfig) {
    // The first matching key ends the search even when it has no text, so a later option with the
    // same key is never looked at.
    if (option.key == kEndpointOption) return option.value ? Trim(*option.value) : std::string();
  }
  return {};
}

NonVirtualizationMetricsPtr NewRelationsCollector(MOServiceFactory machines) {
  return std::make_unique<relationsCollector>(std::move(machines));
}

NonVirtualizationMetricsPtr NewSystemStateCollector(std::shared_ptr<Clock> clock) {
  return std::make_unique<systemStateCollector>(std::move(clock));
}

}  // namespace vmwp::collectors::relations
