// The asset collector's licence lookup against tools/vcsim: on a vCenter the assignment whose
// display name is the host's address, on a stand-alone host the last licence of its list; the
// licence key is reported as the product name.
#include <gtest/gtest.h>

#include "collectors/asset/asset.h"
#include "support/process.h"
#include "vsphere/client.h"

namespace vmwp::collectors::asset {
namespace {

namespace ts = testsupport;

// A logged-in session on the simulator started with `flags` (its user "user", password "pass").
struct Session {
  std::string dir;
  std::unique_ptr<ts::Simulator> sim;
  vsphere::GovClientPtr conn;

  explicit Session(std::vector<std::string> flags) {
    dir = ts::MakeTempDir("license-vcsim");
    flags.insert(flags.end(), {"-user", "user", "-pass", "pass"});
    sim = ts::Simulator::Start(flags, dir);
    if (!sim) return;
    vsphere::SetTransportSettings({{false, sim->ca_file()}});
    const std::string& url = sim->url();
    const auto at = url.rfind('@');
    model::Host target;
    target.Address = url.substr(at + 1, url.rfind("/sdk") - at - 1);
    target.Username = "user";
    target.Password = "pass";
    auto c = vsphere::MetricsNewClient(Context::Background(), target);
    if (c.ok()) conn = *c;
  }
  ~Session() {
    if (conn) (void)conn->Logout(Context::Background());
    sim.reset();
    ts::RemoveTree(dir);
  }
};

TEST(LicenceLookup, VCenterByTheHostsDisplayName) {
  Session s({"-dc", "1", "-cluster", "1", "-cluster-host", "2", "-standalone-host", "1"});
  ASSERT_NE(s.sim, nullptr) << "simulator did not start (run bash tools/vcsim/build.sh)";
  ASSERT_NE(s.conn, nullptr);
  ASSERT_EQ(s.sim->hosts().size(), 3U);
  const LicenseServicePtr lic = NewLicenseService();
  for (const auto& h : s.sim->hosts()) {
    SCOPED_TRACE(h.address);
    auto got = lic->CollectLicenseInfo(Context::Background(), *s.conn, h.address);
    ASSERT_TRUE(got.ok()) << ErrorText(got.error());
    // Host N (its address ends in N) holds key ...-500N.
    const std::string n = h.address.substr(h.address.rfind('.') + 1);
    EXPECT_EQ(got->ProductName, "10000-20000-30000-40000-500" + n);
    EXPECT_EQ(got->ProductKey, "Hypervisor Enterprise Plus");
  }
  // The vCenter's own assignment by its display name; an address nothing was added with: none.
  auto vc = lic->CollectLicenseInfo(Context::Background(), *s.conn, "vcsim.example.test");
  ASSERT_TRUE(vc.ok()) << ErrorText(vc.error());
  EXPECT_EQ(vc->ProductName, "00000-00000-00000-00000-00000");
  EXPECT_EQ(vc->ProductKey, "Evaluation Mode");
  auto none = lic->CollectLicenseInfo(Context::Background(), *s.conn, "192.0.2.1");
  ASSERT_TRUE(none.ok()) << ErrorText(none.error());
  EXPECT_TRUE(none->ProductName.empty());
  EXPECT_TRUE(none->ProductKey.empty());
}

TEST(LicenceLookup, StandAloneHostTakesTheLastLicenceOfItsList) {
  Session s({"-esx"});
  ASSERT_NE(s.sim, nullptr);
  ASSERT_NE(s.conn, nullptr);
  // The list holds the evaluation licence first, then the host's own.
  auto got = NewLicenseService()->CollectLicenseInfo(Context::Background(), *s.conn, "ignored");
  ASSERT_TRUE(got.ok()) << ErrorText(got.error());
  EXPECT_EQ(got->ProductName, "10000-20000-30000-40000-50011");
  EXPECT_EQ(got->ProductKey, "Hypervisor Enterprise Plus");
}

}  // namespace
}  // namespace vmwp::collectors::asset
