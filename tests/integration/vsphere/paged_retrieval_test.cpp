// Paged property retrieval against tools/vcsim: a session opened with a small page size reads
// a vCenter's machines over several pages, each machine once and in the order of one unpaged
// read.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/process.h"
#include "vsphere/client.h"
#include "vsphere/http_client.h"
#include "vsphere/mapping.h"
#include "vsphere/metrics.h"

namespace vmwp::vsphere {
namespace {

namespace ts = testsupport;

class PagedVcsim : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = ts::MakeTempDir("vcsim-paged");
    // Two cluster hosts and a stand-alone one; 11 machines in the cluster and 11 on the host.
    sim_ =
        ts::Simulator::Start({"-dc", "1", "-cluster", "1", "-cluster-host", "2", "-standalone-host",
                              "1", "-vm", "11", "-user", "pager", "-pass", "secret"},
                             dir_)
            .release();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
    ts::RemoveTree(dir_);
  }
  void SetUp() override {
    ASSERT_NE(sim_, nullptr) << "simulator did not start (run bash tools/vcsim/build.sh)";
    saved_ = GetTransportSettings();
  }
  void TearDown() override { SetTransportSettings(saved_); }

  static std::string Address() {
    const std::string& url = sim_->url();
    const auto at = url.rfind('@');
    return url.substr(at + 1, url.rfind("/sdk") - at - 1);
  }

  // Sessions opened from now on read in pages of `page_size`; the vCenter as a target.
  static model::Host VCenterUnder(std::int32_t page_size) {
    TransportSettings t;
    t.tls = {false, sim_->ca_file()};
    t.retrieve_page_size = page_size;
    SetTransportSettings(t);
    model::Host target;
    target.Address = Address();
    target.Username = "pager";
    target.Password = "secret";
    return target;
  }

  // "moref name" of every machine, read by a session opened under `page_size`.
  static std::vector<std::string> Machines(std::int32_t page_size) {
    const model::Host target = VCenterUnder(page_size);
    const Context ctx = Context::Background();
    auto gov = MetricsNewClient(ctx, target);
    if (!gov) {
      ADD_FAILURE() << ErrorText(gov.error());
      return {};
    }
    const Vim& vim = (*gov)->GetVim();
    const ServiceContent& sc = (*gov)->Content();
    auto view = vim.CreateContainerView(ctx, sc, sc.root_folder, {"VirtualMachine"}, true);
    EXPECT_TRUE(view.ok());
    if (!view) return {};
    auto vms = vim.RetrieveVirtualMachines(
        ctx, sc, {*view, "VirtualMachine", {"summary", "config", "guest"}});
    EXPECT_EQ(vim.DestroyView(ctx, *view), nullptr);
    EXPECT_EQ((*gov)->Logout(ctx), nullptr);
    EXPECT_TRUE(vms.ok()) << ErrorText(vms.error());
    std::vector<std::string> out;
    if (!vms) return out;
    for (const VirtualMachine& vm : *vms) {
      out.push_back(vm.self.value + " " + vm.name.value_or("?"));
    }
    return out;
  }

  // "host: machine ..." of the mapping of the vCenter as a target of its own, read by a session
  // opened under `page_size`.
  static std::vector<std::string> Mapping(std::int32_t page_size) {
    const model::Host target = VCenterUnder(page_size);
    Newclient factory;
    auto c = factory.NewClient(Context::Background(), target, nullptr);
    if (!c) {
      ADD_FAILURE() << ErrorText(c.error());
      return {};
    }
    auto server = (*c)->BuildHostGuestMapping();
    EXPECT_EQ((*c)->GOVClient()->Logout(Context::Background()), nullptr);
    EXPECT_TRUE(server.ok()) << ErrorText(server.error());
    std::vector<std::string> out;
    if (!server) return out;
    for (const model::HostSystem& h : server->Hosts) {
      std::string line = (h.Details ? h.Details->Hostname : "?") + ":";
      for (const model::VirtualMachine& vm : h.VirtualMachines) {
        line += " " + vm.SelfName + "/" + vm.Name + "/" + vm.State + "/" + vm.UUID;
      }
      out.push_back(line);
    }
    return out;
  }

  // The management address of every host of the simulated vCenter.
  static std::vector<std::string> HostAddresses() {
    const model::Host vc = VCenterUnder(kDefaultRetrievePageSize);
    auto gov = MetricsNewClient(Context::Background(), vc);
    if (!gov) return {};
    metrics m;
    auto hosts = m.HostSystems(Context::Background(), **gov, {}, {"config"});
    EXPECT_EQ((*gov)->Logout(Context::Background()), nullptr);
    std::vector<std::string> out;
    if (!hosts) return out;
    for (const HostSystem& h : *hosts) {
      auto ips = GetHostIPs(h.config ? h.config->network : std::nullopt);
      if (!ips.empty()) out.push_back(ips.front());
    }
    return out;
  }

  // Per managed host of the vCenter, "host: machine ..." of its mapping, all made in one pass by
  // sessions opened under `page_size`.
  static std::vector<std::string> ManagedMappings(std::int32_t page_size,
                                                  const std::vector<std::string>& addresses) {
    const model::Host vc = VCenterUnder(page_size);
    MappingPass pass;
    std::vector<std::string> out;
    for (const std::string& address : addresses) {
      model::Host target = vc;
      target.Address = address;
      target.VCenterIP = vc.Address;
      auto c = Newclient().NewClient(Context::Background(), target, nullptr);
      if (!c) {
        ADD_FAILURE() << ErrorText(c.error());
        return {};
      }
      auto server = (*c)->BuildHostGuestMapping(pass);
      EXPECT_EQ((*c)->GOVClient()->Logout(Context::Background()), nullptr);
      EXPECT_TRUE(server.ok()) << ErrorText(server.error());
      if (!server) continue;
      for (const model::HostSystem& h : server->Hosts) {
        std::string line = (h.Details ? h.Details->Hostname : "?") + ":";
        for (const model::VirtualMachine& vm : h.VirtualMachines) {
          line += " " + vm.SelfName + "/" + vm.Name + "/" + vm.State;
        }
        out.push_back(line);
      }
    }
    return out;
  }

  // How often each method was served since the last reset.
  static boost::json::object CallsByMethod() {
    HttpClient http(HttpSettings{{false, sim_->ca_file()}});
    auto r = http.Do({"GET", "https://" + Address() + "/control/calls", {}, {}});
    if (!r.ok() || r->status != 200) return {};
    return boost::json::parse(r->body).as_object().at("methods").as_object();
  }
  static void ResetCalls() {
    EXPECT_EQ(sim_->Control(Address(), "/control/calls/reset").status, 200);
  }

  static inline std::string dir_;
  static inline ts::Simulator* sim_ = nullptr;
  TransportSettings saved_;
};

TEST_F(PagedVcsim, SmallPagesReadEveryMachineOnceInTheUnpagedOrder) {
  ResetCalls();
  const std::vector<std::string> whole = Machines(1000000);
  ASSERT_GE(whole.size(), 22u);
  EXPECT_FALSE(CallsByMethod().contains("ContinueRetrievePropertiesEx"));

  ResetCalls();
  constexpr int kPageSize = 7;
  const std::vector<std::string> paged = Machines(kPageSize);
  const boost::json::object calls = CallsByMethod();
  EXPECT_EQ(calls.at("RetrievePropertiesEx").as_int64(), 1);
  const std::int64_t pages = (static_cast<std::int64_t>(whole.size()) + kPageSize - 1) / kPageSize;
  ASSERT_TRUE(calls.contains("ContinueRetrievePropertiesEx"));
  EXPECT_EQ(calls.at("ContinueRetrievePropertiesEx").as_int64(), pages - 1);

  EXPECT_EQ(paged, whole);
  EXPECT_EQ(std::set<std::string>(paged.begin(), paged.end()).size(), paged.size())
      << "a machine came twice";
  for (const std::string& m : paged) EXPECT_EQ(m.find('?'), std::string::npos) << m;
}

TEST_F(PagedVcsim, MachinesOfAMappingReadInSlicesAreThoseOfOneRead) {
  ResetCalls();
  const std::vector<std::string> whole = Mapping(1000000);
  ASSERT_EQ(whole.size(), 3U);  // the three hosts, every machine on the first
  EXPECT_EQ(CallsByMethod().at("RetrievePropertiesEx").as_int64(), 2);
  const auto machines = static_cast<std::int64_t>(Machines(1000000).size());
  ASSERT_GE(machines, 22);

  ResetCalls();
  constexpr int kPageSize = 7;
  EXPECT_EQ(Mapping(kPageSize), whole);
  const boost::json::object calls = CallsByMethod();
  // The host systems, the view's list, then one read per slice; no page after a first.
  EXPECT_EQ(calls.at("RetrievePropertiesEx").as_int64(),
            2 + (machines + kPageSize - 1) / kPageSize);
  EXPECT_FALSE(calls.contains("ContinueRetrievePropertiesEx"));
}

// Managed hosts read the host systems and the machines side by side: a first page over the view,
// and only when more follow, the rest in slices; every host's machines are those of one read.
TEST_F(PagedVcsim, ManagedHostsTakeTheirMachinesFromAFirstPageAndSlices) {
  const std::vector<std::string> addresses = HostAddresses();
  ASSERT_EQ(addresses.size(), 3U);
  const auto machines = static_cast<std::int64_t>(Machines(1000000).size());
  ASSERT_GE(machines, 22);

  ResetCalls();
  const std::vector<std::string> whole = ManagedMappings(1000000, addresses);
  ASSERT_EQ(whole.size(), 3U);
  EXPECT_EQ(std::count_if(whole.begin(), whole.end(),
                          [](const std::string& l) { return l.find(" vm-") != std::string::npos; }),
            3);
  // One page of each: nothing read twice, nothing cancelled.
  boost::json::object calls = CallsByMethod();
  EXPECT_EQ(calls.at("RetrievePropertiesEx").as_int64(), 2);
  EXPECT_FALSE(calls.contains("CancelRetrievePropertiesEx"));

  ResetCalls();
  constexpr int kPageSize = 7;
  EXPECT_EQ(ManagedMappings(kPageSize, addresses), whole);
  calls = CallsByMethod();
  // The host systems, the first page, the view's list and a slice per page of the rest; the
  // first page's retrieval is cancelled on the server.
  EXPECT_EQ(calls.at("RetrievePropertiesEx").as_int64(),
            3 + (machines - kPageSize + kPageSize - 1) / kPageSize);
  EXPECT_EQ(calls.at("CancelRetrievePropertiesEx").as_int64(), 1);
  EXPECT_FALSE(calls.contains("ContinueRetrievePropertiesEx"));
}

}  // namespace
}  // namespace vmwp::vsphere
