// The machines of a container view read in slices side by side: the view's order, one list read
// and one read per slice; a slice the server refuses makes the whole read give way to the paged
// read of the view.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/soap_server.h"
#include "vsphere/client.h"

namespace vmwp::vsphere {
namespace {

using testsupport::CannedSoapServer;
using testsupport::SoapFaultAnswer;
using testsupport::SoapResult;

const ServiceContent kSlicesContent = [] {
  ServiceContent sc;
  sc.property_collector = {"PropertyCollector", "propertyCollector"};
  return sc;
}();
const ManagedObjectReference kSlicesView{"ContainerView", "session[1]view-1"};
const std::vector<std::string> kSlicesProps = {"summary.config.name"};

// A view listing vm-<n> for every n of `listed`; a read naming machines answers each one's name
// "machine-<n>", leaves out those of `gone` and is refused when it names one of `refused`.
CannedSoapServer::Handler SlicedInventory(std::vector<int> listed, std::set<std::string> gone,
                                          std::set<std::string> refused) {
  return [=](const CannedSoapServer::Call& c) {
    if (c.method != "RetrievePropertiesEx") return SoapFaultAnswer("NotImplemented", c.method);
    if (c.body.find("<pathSet>view</pathSet>") != std::string::npos) {
      std::string refs;
      for (int n : listed) {
        refs += "<ManagedObjectReference type=\"VirtualMachine\">vm-" + std::to_string(n) +
                "</ManagedObjectReference>";
      }
      return SoapResult(c.method, "<returnval><objects><obj type=\"ContainerView\">" +
                                      kSlicesView.value +
                                      "</obj><propSet><name>view</name><val "
                                      "xsi:type=\"ArrayOfManagedObjectReference\">" +
                                      refs + "</val></propSet></objects></returnval>");
    }
    std::string objects;
    const std::string open = R"(<obj type="VirtualMachine">)";
    for (auto at = c.body.find(open); at != std::string::npos; at = c.body.find(open, at + 1)) {
      const auto start = at + open.size();
      const std::string id = c.body.substr(start, c.body.find('<', start) - start);
      if (refused.contains(id)) return SoapFaultAnswer("ManagedObjectNotFound", id);
      if (gone.contains(id)) continue;
      objects += "<objects><obj type=\"VirtualMachine\">" + id +
                 "</obj><propSet><name>summary.config.name</name><val>machine-" + id.substr(3) +
                 "</val></propSet></objects>";
    }
    return SoapResult(c.method, "<returnval>" + objects + "</returnval>");
  };
}

Vim SlicesVimOn(const CannedSoapServer& server, std::int32_t page_size) {
  return Vim(std::make_shared<Connection>(server.URL(), "8.0", HttpSettings{}), page_size);
}

std::vector<std::string> SliceNames(const std::optional<std::vector<model::VirtualMachine>>& vms) {
  std::vector<std::string> out;
  if (vms) {
    for (const auto& vm : *vms) out.push_back(vm.SelfName + " " + vm.Name);
  }
  return out;
}

TEST(MachineSlices, ReadInTheViewsOrderOneRequestPerSliceAndWhatIsGoneLeftOut) {
  // Not in number order: the view's order is kept, not the order answers come in.
  std::vector<int> listed;
  for (int n = 0; n < 23; ++n) listed.push_back((n * 7) % 23);
  CannedSoapServer server(SlicedInventory(listed, {"vm-14"}, {}));
  const Vim vim = SlicesVimOn(server, 5);
  auto got = RetrieveMachinesInSlices(Context::Background(), vim, kSlicesContent, kSlicesView,
                                      kSlicesProps);
  ASSERT_TRUE(got.has_value());
  std::vector<std::string> want;
  for (int n : listed) {
    if (n != 14) want.push_back("vm-" + std::to_string(n) + " machine-" + std::to_string(n));
  }
  EXPECT_EQ(SliceNames(got), want);
  // The list, then five slices of at most five machines.
  const auto calls = server.Calls();
  ASSERT_EQ(calls.size(), 6U);
  for (std::size_t i = 1; i < calls.size(); ++i) {
    std::size_t named = 0;
    for (auto at = calls[i].body.find("<obj type=\"VirtualMachine\">"); at != std::string::npos;
         at = calls[i].body.find("<obj type=\"VirtualMachine\">", at + 1)) {
      ++named;
    }
    EXPECT_LE(named, 5U);
    EXPECT_EQ(calls[i].body.find("traverseView"), std::string::npos);
  }
}

TEST(MachineSlices, ARefusedSliceOrAnEndedContextGivesWay) {
  std::vector<int> listed;
  for (int n = 0; n < 12; ++n) listed.push_back(n);
  CannedSoapServer refusing(SlicedInventory(listed, {}, {"vm-7"}));
  EXPECT_FALSE(RetrieveMachinesInSlices(Context::Background(), SlicesVimOn(refusing, 4),
                                        kSlicesContent, kSlicesView, kSlicesProps)
                   .has_value());

  CannedSoapServer fine(SlicedInventory(listed, {}, {}));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(
      RetrieveMachinesInSlices(ctx, SlicesVimOn(fine, 4), kSlicesContent, kSlicesView, kSlicesProps)
          .has_value());
}

}  // namespace
}  // namespace vmwp::vsphere
