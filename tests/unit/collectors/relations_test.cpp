// The relations collector (guests with their published endpoint ID, hosts without guests, failed
// machine reads) and the system-state collector (boot time in the host's zone).
#include "collectors/relations/relations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "unit/collect/fakes.h"
#include "unit/collectors/inventory_fakes.h"

namespace vmwp::collectors::relations {
namespace {

using collect::testing::LogCapture;
using collect::testing::OfflineConnection;
using ::testing::HasSubstr;

// The config is engaged here even with an empty option list, which is what separates this machine
// from a default VmInventory that has no config.
vsphere::VmInventory Machine(std::string name, std::string uuid,
                             std::vector<vsphere::VmOptionValue> extra) {
  vsphere::VmInventory vm;
  auto& c = vm.config.emplace();
  c.name = std::move(name);
  c.instance_uuid = std::move(uuid);
  c.extra_config = std::move(extra);
  return vm;
}

// Builds a host whose name and hardware uuid come back in the expected JSON as name and uniqueId.
// The given ids become its guest references and must match the keys put into FakeMachines::vms.
// The config stays unset, so a test that needs a time zone has to emplace it.
vsphere::HostSystem Host(std::vector<std::string> vms) {
  vsphere::HostSystem h;
  h.self = {"HostSystem", "host-10"};
  h.summary.emplace().name = "esx-01.lab";
  h.hardware.emplace().system_info.uuid = "4c4c4544-0042";
  for (const auto& v : vms) h.vm.push_back({"VirtualMachine", v});
  return h;
}

// The collector's factory lambda holds the address of this struct, so a run must stay where it was
// built; a copy's collector would still count and read through the original. The machines and the
// counter are declared before the collector, so they exist before the lambda could be called and
// outlive the collector.
struct RelationsRun {
  std::shared_ptr<inventory::testing::FakeMachines> machines =
      std::make_shared<inventory::testing::FakeMachines>();
  int made = 0;
  NonVirtualizationMetricsPtr collector = NewRelationsCollector([this] {
    ++made;
    return machines;
  });

  // Runs one collection: SetAttribute hands over the host, then GetData renders what was gathered,
  // so the order matters. The API type decides isVCenter, and the configured address is the one a
  // failure is logged under.
  std::string Body(const vsphere::HostSystem& host, const std::string& apiType = "HostAgent") {
    const vsphere::GovClient conn = OfflineConnection(apiType);
    const Context ctx = Context::Background();
    model::Host configured;
    configured.Address = "10.0.0.11";
    collector->SetAttribute(ctx, conn, configured, host, {});
    return collector->GetData("tx").text();
  }
};

TEST(Relations, GuestsWithAndWithoutTheEndpointOption) {
  RelationsRun run;
  // The value is padded with spaces, a tab and a newline, while the expected endpointId is the
  // bare ep-123. An unrelated option stands first, so the lookup has to go past it.
  run.machines->vms["vm-1"] =
      Machine("web", "uuid-1", {{"govcsim", "TRUE"}, {kEndpointOption, " \t ep-123\n"}});
  run.machines->vms["vm-2"] = Machine("db", "uuid-2", {{"guestinfo.other", "x"}});
  // The option named with other case, and then one whose value is no text: neither counts.
  run.machines->vms["vm-3"] = Machine("cache", "uuid-3",
                                      {{"guestinfo.quennelgridid", "wrong"},
                                       {kEndpointOption, std::nullopt},
                                       {kEndpointOption, "second"}});
  // The guest cache gets no endpointId although a later entry of the right name holds "second":
  // the first exact match decides, even when it has no value. A guest without an ID drops the key
  // instead of sending an empty one.
  EXPECT_EQ(
      run.Body(Host({"vm-1", "vm-2", "vm-3"}), "VirtualCenter"),
      R"({"isVCenter":true,"name":"esx-01.lab","uniqueId":"4c4c4544-0042",)"
      R"("relationshipType":"Host","relatedTo":[)"
      R"({"name":"web","endpointId":"ep-123","uniqueId":"uuid-1","relationshipType":"Guest"},)"
      R"({"name":"db","uniqueId":"uuid-2","relationshipType":"Guest"},)"
      R"({"name":"cache","uniqueId":"uuid-3","relationshipType":"Guest"}]})");
  // Three guests are read through a single machine service, not one per guest.
  EXPECT_EQ(run.made, 1);
}

TEST(Relations, HostWithoutGuestsHasNoRelatedTo) {
  RelationsRun run;
  // With no guests the relatedTo key is absent, not an empty array.
  EXPECT_EQ(run.Body(Host({})),
            R"({"isVCenter":false,"name":"esx-01.lab","uniqueId":"4c4c4544-0042",)"
            R"("relationshipType":"Host"})");
}

TEST(Relations, FailedMachineReadIsLoggedAndTheHostGoesOutAlone) {
  RelationsRun run;
  run.machines->err = MakeError("view gone");
  // The capture has to exist before Body runs, since the log line is written during the
  // collection.
  LogCapture logs("relations-test");
  EXPECT_EQ(run.Body(Host({"vm-1"})),
            R"({"isVCenter":false,"name":"esx-01.lab","uniqueId":"4c4c4544-0042",)"
            R"("relationshipType":"Host"})");
  EXPECT_THAT(logs.Text(), HasSubstr("DataNotRetrivedErr Error in getting guests info view gone "
                                     "for host 10.0.0.11"));
}

TEST(Relations, MachineWithoutConfigDoesNotStopTheOthers) {
  RelationsRun run;
  // A machine without config still yields an entry, reduced to its relationshipType, and the guest
  // after it is reported in full.
  run.machines->vms["vm-1"] = vsphere::VmInventory{};
  run.machines->vms["vm-2"] = Machine("db", "uuid-2", {});
  EXPECT_EQ(run.Body(Host({"vm-1", "vm-2"})),
            R"({"isVCenter":false,"name":"esx-01.lab","uniqueId":"4c4c4544-0042",)"
            R"("relationshipType":"Host","relatedTo":[{"relationshipType":"Guest"},)"
            R"({"name":"db","uniqueId":"uuid-2","relationshipType":"Guest"}]})");
}

// New York is five hours behind UTC in January, so a wall clock of 10:00:00.5 becomes 15:00:00.5Z.
// The collection time lies in May, when the offset is four hours; using that day's offset would
// give 14:00:00.5Z, so the case also pins that the offset belongs to the boot date.
TEST(SystemState, BootTimeInTheHostsZone) {
  struct Case {
    std::optional<std::string> zone;
    std::string boot;
  };
  // The host reports its boot wall clock as if it were UTC; the zone says where it was taken.
  const Case cases[] = {
      {"UTC", "2024-01-15T10:00:00.5Z"},
      {"America/New_York", "2024-01-15T15:00:00.5Z"},
  };
  for (const Case& c : cases) {
    // A clock set by hand makes createTimeUTC an exact value that can be compared as text.
    auto clock = std::make_shared<ManualClock>(*Time::ParseRFC3339("2024-05-01T10:20:30Z"));
    NonVirtualizationMetricsPtr collector = NewSystemStateCollector(clock);
    vsphere::HostSystem host = Host({});
    host.boot_time = *Time::ParseRFC3339("2024-01-15T10:00:00.5Z");
    host.config.emplace().time_zone_description = c.zone;
    const vsphere::GovClient conn = OfflineConnection("VirtualCenter");
    collector->SetAttribute(Context::Background(), conn, model::Host{}, host, {});
    EXPECT_EQ(collector->GetData("tx").text(),
              R"({"isVCenter":true,"createTimeUTC":"2024-05-01T10:20:30Z",)"
              R"("createdBy":"/agent/plugin/vmware","startupStatus":{"lastBootUpTimeUTC":")" +
                  c.boot + R"("}})")
        << c.zone.value_or("");
  }
}

TEST(SystemState, NoBootTimeLeavesTheStartupStatusOut) {
  // The empty host-system record of a vCenter target has no boot time: no year-1 time is sent.
  auto clock = std::make_shared<ManualClock>(*Time::ParseRFC3339("2024-05-01T10:20:30Z"));
  NonVirtualizationMetricsPtr collector = NewSystemStateCollector(clock);
  const vsphere::GovClient conn = OfflineConnection("VirtualCenter");
  collector->SetAttribute(Context::Background(), conn, model::Host{}, vsphere::HostSystem{}, {});
  // The whole startupStatus object is missing here, not just the time within it.
  EXPECT_EQ(collector->GetData("tx").text(),
            R"({"isVCenter":true,"createTimeUTC":"2024-05-01T10:20:30Z",)"
            R"("createdBy":"/agent/plugin/vmware"})");
}

}  // namespace
}  // namespace vmwp::collectors::relations
