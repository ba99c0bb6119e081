// The connection layer against tools/vcsim: version detection, login, host and VM reads, the
// health probe, a session ended by the server, and the host inventory and licence reads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "json/writer.h"
#include "model/host_model.h"
#include "support/process.h"
#include "vsphere/client.h"
#include "vsphere/license.h"
#include "vsphere/mapping.h"
#include "vsphere/metrics.h"

namespace vmwp::vsphere {
namespace {

namespace ts = testsupport;

// One simulator process for the lifetime of a test fixture.
class Vcsim {
 public:
  // The directory is made first because the simulator is started inside it. A failed start is
  // recorded with ADD_FAILURE, which does not stop the program, so the object lives on with a null
  // sim_. Address() and CAFile() then return empty strings and Control() reports a fatal failure.
  explicit Vcsim(std::vector<std::string> args) : dir_(ts::MakeTempDir("vcsim-client")) {
    sim_ = ts::Simulator::Start(std::move(args), dir_);
    if (!sim_) ADD_FAILURE() << "simulator did not start (run bash tools/vcsim/build.sh)";
  }
  ~Vcsim() {
    // The simulator has to go before its directory is removed. Leaving this to the member
    // destructors would be too late, since they run after this body.
    sim_.reset();
    ts::RemoveTree(dir_);
  }
  // "127.0.0.1:PORT"
  std::string Address() const {
    if (!sim_) return {};
    const std::string& url = sim_->url();
    auto at = url.rfind('@');
    return url.substr(at + 1, url.rfind("/sdk") - at - 1);
  }
  std::string CAFile() const { return sim_ ? sim_->ca_file() : std::string(); }
  void Control(const std::string& path) const {
    // A fatal assertion returns from this helper alone; the calling test carries on after a failed
    // control request. The function must return void for ASSERT macros to compile in it.
    ASSERT_NE(sim_, nullptr);
    ASSERT_EQ(sim_->Control(Address(), path).status, 200) << path;
  }

 private:
  std::string dir_;
  std::unique_ptr<ts::Simulator> sim_;
};

// Describes the simulator as a direct target: VCenterIP stays unset, and tests of managed hosts
// fill it in themselves. The user name and default password hold '@', ':' and '/', characters with
// a meaning of their own in a URL, so each login with them also exercises their escaping. The UUID
// given here is the name that ResetSignal::Take() later returns.
model::Host Target(const Vcsim& sim, std::string password = "pa:ss@/w") {
  model::Host h;
  h.Address = sim.Address();
  h.Username = "us@er";
  h.Password = std::move(password);
  h.UUID = "uuid-1";
  h.GUID = "guid-1";
  return h;
}

// The process id in the name keeps test programs running at the same time from overwriting each
// other's bundle.
std::string TempPath(const std::string& name) {
  return std::filesystem::temp_directory_path() /
         ("vcsim-" + name + "-" + std::to_string(getpid()) + ".pem");
}

// Both simulators run for the whole test program: the shared HTTP client is created once per
// process, so it verifies against one bundle holding both simulators' certificates.
class Simulators : public ::testing::Environment {
 public:
  // Starts both simulators, joins their certificates into one file and then sets the transport.
  // The order matters: a certificate file can be read once its simulator is up, and the settings
  // must be in place before a test makes the first call through the shared client.
  void SetUp() override {
    esx = std::make_unique<Vcsim>(
        std::vector<std::string>{"-esx", "-user", "us@er", "-pass", "pa:ss@/w"});
    vpx = std::make_unique<Vcsim>(std::vector<std::string>{
        "-dc", "1", "-cluster", "1", "-cluster-host", "2", "-standalone-host", "1", "-vm", "2",
        "-user", "us@er", "-pass", "pa:ss@/w"});
    bundle_ = TempPath("bundle");
    std::ofstream out(bundle_, std::ios::binary);
    for (const Vcsim* sim : {esx.get(), vpx.get()}) {
      std::ifstream in(sim->CAFile(), std::ios::binary);
      // The extra newline keeps the last line of one certificate file from running into the first
      // line of the next.
      out << in.rdbuf() << "\n";
    }
    // Closing flushes the bundle, so it is complete on disk before its path is handed to the
    // transport settings.
    out.close();
    SetTransportSettings({{false, bundle_}});
  }
  void TearDown() override {
    esx.reset();
    vpx.reset();
    std::error_code ec;
    // The error_code overload does not throw, so a bundle that cannot be removed does not break
    // the teardown.
    std::filesystem::remove(bundle_, ec);
  }
  std::unique_ptr<Vcsim> esx, vpx;

 private:
  std::string bundle_;
};
// A borrowed pointer for the fixtures. GoogleTest takes ownership of the environment registered
// below and deletes it, so nothing here may delete it.
Simulators* g_sims = nullptr;
// Registration happens during static initialisation, before the tests are run. g_sims has a
// constant initialiser, which is applied earlier still, so the value assigned here is not
// overwritten with null.
[[maybe_unused]] ::testing::Environment* const kSimsEnv =
    ::testing::AddGlobalTestEnvironment(g_sims = new Simulators);

class VcsimEsx : public ::testing::Test {
 protected:
  // GoogleTest sets up the global environments before the first suite, so the simulator already
  // exists here. The pointer is borrowed; the environment keeps ownership, and tests that change
  // the simulator's state change it for the tests after them too.
  static void SetUpTestSuite() { sim_ = g_sims->esx.get(); }
  static Vcsim* sim_;
};
Vcsim* VcsimEsx::sim_ = nullptr;

TEST_F(VcsimEsx, VersionDetectionAndProbe) {
  auto v = getHostVersion(sim_->Address());
  ASSERT_TRUE(v.ok()) << ErrorText(v.error());
  EXPECT_FLOAT_EQ(*v, 6.5F);
  auto api = APIVersion(Target(*sim_, "wrong"));  // the probe needs no credentials
  ASSERT_TRUE(api.ok()) << ErrorText(api.error());
  EXPECT_EQ(*api, "6.5");

  // No simulator listens on port 1, so the call fails at the transport. Just the start of the text
  // is compared, because the rest depends on the cause the transport reports.
  auto bad = getHostVersion("127.0.0.1:1");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(
      ErrorText(bad.error())
          .starts_with("failed to call URL 'https://127.0.0.1:1/sdk/vimServiceVersions.xml' - "));
}

TEST_F(VcsimEsx, LoginReadsAndLogout) {
  Newclient factory;
  auto reset = std::make_shared<ResetSignal>();
  auto c = factory.NewClient(Context::Background(), Target(*sim_), reset);
  ASSERT_TRUE(c.ok()) << ErrorText(c.error());
  ClientPtr client = *c;
  EXPECT_FALSE(client->IsVC());
  EXPECT_EQ(client->Host(), sim_->Address());

  auto hosts = client->GetHostInfo({"HostSystem"}, {"config", "summary", "vm"});
  ASSERT_TRUE(hosts.ok()) << ErrorText(hosts.error());
  ASSERT_EQ(hosts->size(), 1u);
  // These are references to the virtual machines, read as a property of the host; the full records
  // come from GetVirtualMachines() below and must agree in number.
  EXPECT_EQ((*hosts)[0].vm.size(), 2u);
  ASSERT_TRUE((*hosts)[0].config.has_value());
  ASSERT_TRUE((*hosts)[0].config->services.has_value());
  EXPECT_FALSE((*hosts)[0].config->services->empty());

  auto vms = client->GetVirtualMachines();
  ASSERT_TRUE(vms.ok()) << ErrorText(vms.error());
  ASSERT_EQ(vms->size(), 2u);
  ASSERT_TRUE((*vms)[0].Details.has_value());
  EXPECT_FALSE((*vms)[0].Details->Network.empty());

  // Logging out ends the session but leaves the client object usable. The next read therefore
  // reaches the server, comes back as not authenticated and is reported to the reset signal under
  // the target's UUID.
  EXPECT_EQ(client->Logout(Context::Background()), nullptr);
  auto after = client->GetHostInfo({"HostSystem"}, {"summary"});
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(IsNotAuthenticated(after.error()));
  EXPECT_TRUE(reset->Ready().Receive(Context::Background()).has_value());
  EXPECT_EQ(reset->Take(), std::vector<std::string>{"uuid-1"});
}

TEST_F(VcsimEsx, WrongPasswordFailsWithLoginText) {
  Newclient factory;
  auto c = factory.NewClient(Context::Background(), Target(*sim_, "wrong"), nullptr);
  ASSERT_FALSE(c.ok());
  std::string text = ErrorText(c.error());
  // The two spaces after "vcenterIP" are intended: the target has no VCenterIP, and the expected
  // text shows an empty value there.
  EXPECT_TRUE(text.starts_with("failed to create vmware client for host with IP : " +
                               sim_->Address() + " vcenterIP  and the error is "))
      << text;
  // The rejected password was "wrong", so this checks that the error text does not reveal it. Any
  // use of that word in the message would fail the test as well.
  EXPECT_EQ(text.find("wrong"), std::string::npos);
}

TEST_F(VcsimEsx, HealthProbeUpAndDown) {
  auto [up, err] = ProbeHealth(sim_->Address(), sim_->Address());
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(up.State, "poweredOn");
  sim_->Control("/control/health?fail=1");
  auto [down, derr] = ProbeHealth(sim_->Address(), sim_->Address());
  // Health is restored before the first fatal assertion. ASSERT_NE leaves the test on failure, and
  // the shared simulator would otherwise stay unhealthy for the tests that follow.
  sim_->Control("/control/health?fail=0");
  ASSERT_NE(derr, nullptr);
  EXPECT_EQ(down.State, "poweredOff");
  EXPECT_EQ(down.Error, "unexpected response code 503");
}

TEST_F(VcsimEsx, SessionEndedByServerSignalsReset) {
  Newclient factory;
  auto reset = std::make_shared<ResetSignal>();
  auto c = factory.NewClient(Context::Background(), Target(*sim_), reset);
  ASSERT_TRUE(c.ok()) << ErrorText(c.error());
  // The sessions end on the server alone; the client still believes it is logged in and finds out
  // with its next read.
  sim_->Control("/control/end-sessions");
  // Reports while nobody reads return at once and count once per target.
  for (int i = 0; i < 3; ++i) {
    auto hosts = (*c)->GetHostInfo({"HostSystem"}, {"summary"});
    ASSERT_FALSE(hosts.ok());
    EXPECT_NE(ErrorText(hosts.error()).find("The session is not authenticated"), std::string::npos);
  }
  EXPECT_TRUE(reset->Ready().Receive(Context::Background()).has_value());
  // Three failed reads leave one entry, because the signal keeps a target once however often it is
  // reported. Take() also empties the list, which the next line checks.
  EXPECT_EQ(reset->Take(), std::vector<std::string>{"uuid-1"});
  EXPECT_TRUE(reset->Take().empty());
}

TEST_F(VcsimEsx, VerificationRejectsUntrustedCertificate) {
  HttpSettings s;  // verification on, system store only
  // A client of its own is needed here. The shared one was set up with the bundle holding this
  // simulator's certificate and would accept the connection.
  HttpClient strict(s);
  auto r = strict.Do({"GET", "https://" + sim_->Address() + "/sdk/vimServiceVersions.xml", {}, {}});
  EXPECT_FALSE(r.ok());
}

// The inventory tools/vcsim gives host number n (its address ends in .n).
void ExpectSimulatedAsset(const HostSystem& h, int n) {
  const std::string num = std::to_string(n);
  // The optional parts are dereferenced below, so a missing one has to stop the helper. That ends
  // this function and not the calling test; the host's reference in the message tells which host
  // was incomplete.
  ASSERT_TRUE(h.summary && h.config && h.hardware) << h.self.value;
  EXPECT_EQ(h.summary->vendor, "Example Server Co.");
  EXPECT_EQ(h.summary->num_cpu_pkgs, 1);
  EXPECT_EQ(h.summary->num_cpu_cores, 2);
  EXPECT_EQ(h.summary->num_cpu_threads, 4);
  EXPECT_EQ(h.summary->cpu_mhz, 2294);
  // The value is above 2147483647, the largest signed 32-bit number, so the memory size must be
  // carried in 64 bits.
  EXPECT_EQ(h.summary->memory_size, 4294430720LL);
  EXPECT_FALSE(h.summary->hardware_uuid.value_or("").empty());
  EXPECT_EQ(h.config->product_vendor, "VMware, Inc.");
  EXPECT_EQ(h.config->product_build, "5969303");
  // The offset is in seconds: 19800 / 3600 = 5.5 hours, matching the zone named on the next line.
  EXPECT_EQ(h.config->time_zone_gmt_offset, 19800);
  EXPECT_EQ(h.config->time_zone_description, "Asia/Kolkata");

  ASSERT_TRUE(h.config->network.has_value());
  ASSERT_FALSE(h.config->network->vnic.empty());
  const HostVirtualNic& vmk0 = h.config->network->vnic[0];
  EXPECT_EQ(vmk0.key, "key-vim.host.VirtualNic-vmk0");
  EXPECT_EQ(vmk0.ip_address, "127.0.20." + num);
  EXPECT_EQ(vmk0.subnet_mask, "255.255.255.0");
  EXPECT_TRUE(vmk0.dhcp);
  EXPECT_EQ(vmk0.ipv6_addresses, std::vector<std::string>{"fd00::20:" + num});
  EXPECT_EQ(vmk0.default_gateway, "127.0.20.1");

  const HostSystemIdentity& id = h.hardware->system_info;
  EXPECT_EQ(id.vendor, "Example Server Co.");
  EXPECT_EQ(id.model, "ES-2400");
  EXPECT_EQ(id.serial_number, "");
  // The pairs are flattened into a list so that order and duplicates count. ServiceTag occurs
  // twice, and a map by key would lose one of them. The space before "No Asset Tag" must survive
  // too, so values are expected untrimmed.
  std::vector<std::string> other;
  for (const auto& o : id.other_identifying_info) other.push_back(o.type_key + "=" + o.value);
  EXPECT_EQ(other,
            (std::vector<std::string>{"AssetTag= No Asset Tag", "ServiceTag=To be filled by O.E.M.",
                                      "ServiceTag=SVCTAG-" + num}));
  ASSERT_TRUE(h.hardware->bios_info.has_value());
  EXPECT_EQ(h.hardware->bios_info->vendor, "Example Firmware Inc.");
  EXPECT_EQ(h.hardware->bios_info->bios_version, "2.14.1");
  // Device ids are signed 16-bit numbers in the vSphere API, so an id above 32767 appears
  // negative: 41203 - 65536 = -24333. The list covers both a negative id and 32767, the largest
  // positive one.
  std::vector<std::string> pci;
  for (const auto& d : h.hardware->pci_devices) {
    pci.push_back(d.id + " " + std::to_string(d.device_id) + " " + d.device_name + " / " +
                  d.vendor_name);
  }
  EXPECT_EQ(pci, (std::vector<std::string>{
                     "0000:00:00.0 3072 Host Bridge / Example Chipset Co.",
                     "0000:00:1f.2 10530 SATA AHCI Controller / Example Chipset Co.",
                     "0000:03:00.0 -24333 Ethernet Controller 10G / Example Networks Inc.",
                     "0000:0b:00.0 32767 SAS Controller / Example Storage Ltd.",
                 }));
}

TEST_F(VcsimEsx, HostInventoryAndLicenceList) {
  metrics m;
  auto gov = m.NewClient(Context::Background(), Target(*sim_));
  ASSERT_TRUE(gov.ok()) << ErrorText(gov.error());
  auto hosts = m.HostSystems(Context::Background(), **gov, {}, {"summary", "config", "hardware"});
  ASSERT_TRUE(hosts.ok()) << ErrorText(hosts.error());
  ASSERT_EQ(hosts->size(), 1u);
  ExpectSimulatedAsset((*hosts)[0], 11);

  const Vim& vim = (*gov)->GetVim();
  auto licenses = ReadLicenses(Context::Background(), vim, (*gov)->Content());
  ASSERT_TRUE(licenses.ok()) << ErrorText(licenses.error());
  ASSERT_EQ(licenses->size(), 2u);
  EXPECT_EQ((*licenses)[0].name, "Evaluation Mode");
  EXPECT_EQ((*licenses)[1].license_key, "10000-20000-30000-40000-50011");
  EXPECT_EQ((*licenses)[1].name, "Hypervisor Enterprise Plus");

  // A stand-alone host has no assignment manager.
  auto assigned = QueryAllAssignedLicenses(Context::Background(), vim, (*gov)->Content());
  ASSERT_FALSE(assigned.ok());
  EXPECT_EQ(ErrorText(assigned.error()), "the server has no license assignment manager");

  EXPECT_EQ((*gov)->Logout(Context::Background()), nullptr);
  // The service content is still held by the client after logout, so the arguments stay usable and
  // the failure comes from the ended session.
  auto after = ReadLicenses(Context::Background(), vim, (*gov)->Content());
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(IsNotAuthenticated(after.error()));
}

// A vCenter with one cluster of two hosts and one stand-alone host, two VMs per pool or host.
class VcsimVpx : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = g_sims->vpx.get(); }
  static Vcsim* sim_;
  // Returns the first IP address of each host, in the order the server lists them, through a
  // session of its own that is closed again. A host without addresses yields an empty string
  // instead of being skipped, so the size still equals the number of hosts. EXPECT is used because
  // ASSERT cannot appear in a function that returns a value.
  static std::vector<std::string> ManagementAddresses() {
    auto gov = MetricsNewClient(Context::Background(), Target(*sim_));
    EXPECT_TRUE(gov.ok()) << ErrorText(gov.error());
    if (!gov.ok()) return {};
    metrics m;
    auto hosts = m.HostSystems(Context::Background(), **gov, {}, {"config"});
    EXPECT_TRUE(hosts.ok()) << ErrorText(hosts.error());
    std::vector<std::string> out;
    for (const HostSystem& h : *hosts) {
      auto ips = GetHostIPs(h.config ? h.config->network : std::nullopt);
      out.push_back(ips.empty() ? "" : ips.front());
    }
    EXPECT_EQ((*gov)->Logout(Context::Background()), nullptr);
    return out;
  }
};
Vcsim* VcsimVpx::sim_ = nullptr;

TEST_F(VcsimVpx, VCenterTargetMapsEveryHostWithAllVmsOnTheFirst) {
  Newclient factory;
  auto c = factory.NewClient(Context::Background(), Target(*sim_), nullptr);
  ASSERT_TRUE(c.ok()) << ErrorText(c.error());
  auto server = (*c)->BuildHostGuestMapping();
  ASSERT_TRUE(server.ok()) << ErrorText(server.error());
  EXPECT_TRUE(server->IsVCenter);
  EXPECT_EQ(server->Address, sim_->Address());
  EXPECT_EQ(server->UUID, "uuid-1");
  EXPECT_EQ(server->GUID, "guid-1");
  ASSERT_EQ(server->Hosts.size(), 3u);
  // For a vCenter target the server's product type is that of its first host, "ESXi" here, unlike
  // the managed-host mapping, which reports "vCenter".
  EXPECT_EQ(server->ProductInfo.Type, server->Hosts[0].ProductInfo.Type);
  EXPECT_EQ(server->Hosts[0].ProductInfo.Type, "ESXi");
  auto vms = (*c)->GetVirtualMachines();
  ASSERT_TRUE(vms.ok()) << ErrorText(vms.error());
  EXPECT_EQ(server->Hosts[0].VirtualMachines.size(), vms->size());
  // The cluster's pool and the stand-alone host have two virtual machines each, so 2 * 2 = 4.
  EXPECT_GE(vms->size(), 4u);
  for (std::size_t i = 1; i < server->Hosts.size(); ++i) {
    EXPECT_TRUE(server->Hosts[i].VirtualMachines.empty());
  }
  for (const auto& h : server->Hosts) {
    ASSERT_TRUE(h.Details.has_value());
    EXPECT_FALSE(h.Details->Hostname.empty());
    EXPECT_FALSE(h.Details->Network.empty());
  }
  EXPECT_EQ((*c)->GOVClient()->Logout(Context::Background()), nullptr);
}

TEST_F(VcsimVpx, ManagedHostKeepsOnlyTheHostWithItsAddress) {
  auto addresses = ManagementAddresses();
  ASSERT_EQ(addresses.size(), 3u);
  std::size_t total = 0;
  for (const std::string& address : addresses) {
    ASSERT_FALSE(address.empty());
    model::Host target = Target(*sim_);
    // With VCenterIP set, the login goes to the vCenter and Address serves to pick one host from
    // its inventory. The mapping accordingly carries the vCenter's address, not the host's.
    target.VCenterIP = sim_->Address();
    target.Address = address;
    Newclient factory;
    auto c = factory.NewClient(Context::Background(), target, nullptr);
    ASSERT_TRUE(c.ok()) << ErrorText(c.error());
    auto server = (*c)->BuildHostGuestMapping();
    ASSERT_TRUE(server.ok()) << ErrorText(server.error());
    EXPECT_TRUE(server->IsVCenter);
    EXPECT_EQ(server->ProductInfo.Type, "vCenter");
    EXPECT_FALSE(server->ProductInfo.Version.empty());
    EXPECT_EQ(server->Address, sim_->Address());
    ASSERT_EQ(server->Hosts.size(), 1u) << address;
    const auto& names = server->Hosts[0].VirtualMachineSelfNames;
    // The two lists run in parallel: entry i of one belongs to entry i of the other. The equal
    // sizes are asserted first because the loop indexes both.
    ASSERT_EQ(server->Hosts[0].VirtualMachines.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(server->Hosts[0].VirtualMachines[i].SelfName, names[i]);
    }
    total += names.size();
    EXPECT_EQ((*c)->GOVClient()->Logout(Context::Background()), nullptr);
  }
  EXPECT_GE(total, 4u);  // every VM sits on exactly one of the hosts

  model::Host stranger = Target(*sim_);
  stranger.VCenterIP = sim_->Address();
  // This address lies in a block reserved for documentation, so no simulated host has it. The
  // login still succeeds, since it goes to the vCenter, and the missing match shows up when the
  // mapping is built.
  stranger.Address = "192.0.2.1";
  auto c = Newclient().NewClient(Context::Background(), stranger, nullptr);
  ASSERT_TRUE(c.ok()) << ErrorText(c.error());
  auto none = (*c)->BuildHostGuestMapping();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(ErrorText(none.error()), "no host information available");
  EXPECT_EQ((*c)->GOVClient()->Logout(Context::Background()), nullptr);
}

// Within one pass the managed hosts of a vCenter and user read the host systems and the virtual
// machines once; each mapping is the one it builds on its own.
TEST_F(VcsimVpx, ManagedHostsOfOneUserShareTheReadsOfAPass) {
  std::vector<ClientPtr> clients;
  for (const std::string& address : ManagementAddresses()) {
    model::Host target = Target(*sim_);
    target.VCenterIP = sim_->Address();
    target.Address = address;
    // All logins happen before the counters are reset, so that just the reads of the mappings are
    // counted.
    auto c = Newclient().NewClient(Context::Background(), target, nullptr);
    ASSERT_TRUE(c.ok()) << ErrorText(c.error());
    clients.push_back(*c);
  }
  ASSERT_EQ(clients.size(), 3u);
  // Mappings are compared as JSON text, which covers every field the writer puts out without
  // naming them one by one.
  const auto text = [](const model::Server& s) {
    std::string out;
    json::Writer w(out);
    model::WriteJson(w, s);
    return out;
  };
  // Asks the simulator how often RetrievePropertiesEx was called since the last reset. A failed
  // request gives -1, which matches no expected count, and a missing entry means zero calls.
  const auto retrievals = [&] {
    HttpClient http(HttpSettings{{false, sim_->CAFile()}});
    auto r = http.Do({"GET", "https://" + sim_->Address() + "/control/calls", {}, {}});
    EXPECT_TRUE(r.ok() && r->status == 200);
    if (!r.ok()) return -1;
    const auto at = r->body.find("\"RetrievePropertiesEx\":");
    // The searched key is 23 characters long with its quotes and colon, so the number starts at +
    // 23. atoi stops at the first character that is not a digit.
    return at == std::string::npos ? 0 : std::atoi(r->body.c_str() + at + 23);
  };

  std::vector<std::string> alone;
  sim_->Control("/control/calls/reset");
  for (const ClientPtr& c : clients) {
    auto s = c->BuildHostGuestMapping();
    ASSERT_TRUE(s.ok()) << ErrorText(s.error());
    alone.push_back(text(*s));
  }
  // Without a shared pass, each of the three clients reads host systems and virtual machines for
  // itself: 3 * 2 = 6.
  EXPECT_EQ(retrievals(), 6);

  sim_->Control("/control/calls/reset");
  // One pass is handed to all three clients, so the first mapping fills it and the later ones
  // reuse its reads. Each result must still equal the one built alone.
  MappingPass pass;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    auto s = clients[i]->BuildHostGuestMapping(pass);
    ASSERT_TRUE(s.ok()) << ErrorText(s.error());
    EXPECT_EQ(text(*s), alone[i]);
  }
  EXPECT_EQ(retrievals(), 2) << "host systems and virtual machines once each";
  for (const ClientPtr& c : clients) EXPECT_EQ(c->Logout(Context::Background()), nullptr);
}

TEST(MappingPass, ReadsAreKeptPerServerAndUser) {
  MappingPass pass;
  const auto url = [](const char* text) { return boost::urls::url(text); };
  MappingPass::Reads& first = pass.For(url("https://u:p@vc.example.test/sdk"));
  // Filling hosts marks this entry. The lookups below can then tell a reused entry from a fresh
  // one, whose hosts is still empty.
  first.hosts.emplace();
  // Comparing addresses shows that the same entry comes back, not an equal copy.
  EXPECT_EQ(&pass.For(url("https://u:p@vc.example.test/sdk")), &first);
  EXPECT_FALSE(pass.For(url("https://other:p@vc.example.test/sdk")).hosts);
  EXPECT_FALSE(pass.For(url("https://u:p@vc2.example.test/sdk")).hosts);
  // The port is part of the key as well, so two servers on one host name do not share reads.
  EXPECT_FALSE(pass.For(url("https://u:p@vc.example.test:8443/sdk")).hosts);
}

TEST_F(VcsimVpx, PerformanceSeriesOfTheThirteenCounters) {
  metrics m;
  auto gov = m.NewClient(Context::Background(), Target(*sim_));
  ASSERT_TRUE(gov.ok()) << ErrorText(gov.error());
  auto hosts = m.HostSystems(Context::Background(), **gov, {}, {"summary"});
  ASSERT_TRUE(hosts.ok()) << ErrorText(hosts.error());
  ASSERT_EQ(hosts->size(), 3u);
  auto result = m.EntitiesMetrics(Context::Background(), **gov, *hosts);
  ASSERT_TRUE(result.ok()) << ErrorText(result.error());
  ASSERT_EQ(result->size(), hosts->size());
  auto setters = m.PerformanceMetricsMap(6.5);
  std::set<std::string> seen;
  for (std::size_t i = 0; i < result->size(); ++i) {
    const EntityMetric& em = (*result)[i];
    EXPECT_EQ(em.Entity.type, "HostSystem");
    EXPECT_FALSE(em.SampleInfo.empty());
    model::serverMonitoring::HostData record;
    for (const MetricSeries& s : em.Value) {
      // A series without a setter must stop the test here, because the lookup with at() below
      // would throw.
      ASSERT_TRUE(setters.count(s.Name)) << s.Name;
      seen.insert(s.Name);
      // The newest sample is the last one. A series may be empty, and back() must not be called on
      // an empty vector.
      if (!s.Value.empty()) setters.at(s.Name)(record, s.Value.back());
    }
    ASSERT_TRUE(record.PerformanceMetrics.has_value());
  }
  // The names are gathered over all hosts, so each counter has to turn up for at least one of
  // them, not for every host.
  EXPECT_EQ(seen.size(), kPerformanceCounters.size());
  EXPECT_EQ((*gov)->Logout(Context::Background()), nullptr);
}

// The counter catalogue is read once per session; a real-time query of a counter without
// simulator data gets the simulator's fixed values: the aggregate, then each logical processor.
TEST_F(VcsimVpx, CatalogueOncePerSessionAndFixedProcessorSeries) {
  metrics m;
  auto gov = m.NewClient(Context::Background(), Target(*sim_));
  ASSERT_TRUE(gov.ok()) << ErrorText(gov.error());
  auto first = (*gov)->PerfCounters(Context::Background());
  ASSERT_TRUE(first.ok()) << ErrorText(first.error());
  auto again = (*gov)->PerfCounters(Context::Background());
  ASSERT_TRUE(again.ok());
  // Equal pointers prove that the second call returned the catalogue already held instead of
  // reading a new one.
  EXPECT_EQ(first->get(), again->get());
  ASSERT_NE((*first)->Find("cpu.usage.none"), nullptr);
  EXPECT_EQ((*first)->Find("cpu.nothing.none"), nullptr);

  auto hosts = m.HostSystems(Context::Background(), **gov, {}, {"summary"});
  ASSERT_TRUE(hosts.ok()) << ErrorText(hosts.error());
  ASSERT_FALSE(hosts->empty());
  SeriesQuery q;
  q.names = {"cpu.usage.none"};
  q.entities = {hosts->front().self};
  // vSphere keeps real-time statistics at an interval of 20 seconds, so this value selects them.
  q.interval_id = 20;
  auto result = QueryLatestSeries(Context::Background(), **gov, **first, q);
  ASSERT_TRUE(result.ok()) << ErrorText(result.error());
  ASSERT_EQ(result->size(), 1u);
  const auto& series = result->front().Value;
  // One series per logical processor plus the aggregate: a host with 4 threads gives 5.
  ASSERT_EQ(series.size(), static_cast<std::size_t>(hosts->front().summary->num_cpu_threads) + 1);
  EXPECT_EQ(series[0].Instance, "");
  EXPECT_EQ(series[0].Value, std::vector<std::int64_t>{2575});
  for (std::size_t i = 1; i < series.size(); ++i) {
    EXPECT_EQ(series[i].Name, "cpu.usage.none");
    EXPECT_EQ(series[i].Instance, std::to_string(i - 1));
    // Series 0 is the aggregate, so processor numbers lag the index by one: i = 1 is processor 0
    // with 1000, and i = 4 is processor 3 with 1300. The aggregate is a fixed number of its own,
    // not their sum or mean.
    EXPECT_EQ(series[i].Value, std::vector<std::int64_t>{1000 + 100 * static_cast<int>(i - 1)});
  }

  q.names = {"cpu.nothing.none"};
  auto unknown = QueryLatestSeries(Context::Background(), **gov, **first, q);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(ErrorText(unknown.error()), "counter \"cpu.nothing.none\" not found");
  EXPECT_EQ((*gov)->Logout(Context::Background()), nullptr);
}

TEST_F(VcsimVpx, EventsOfAPowerOperation) {
  metrics m;
  auto gov = m.NewClient(Context::Background(), Target(*sim_));
  ASSERT_TRUE(gov.ok()) << ErrorText(gov.error());
  auto vms = Newclient().NewClient(Context::Background(), Target(*sim_), nullptr);
  ASSERT_TRUE(vms.ok());
  auto list = (*vms)->GetVirtualMachines();
  ASSERT_TRUE(list.ok() && !list->empty());
  ManagedObjectReference vm{"VirtualMachine", list->front().SelfName};
  // The call returns once the task exists, not when the machine is off. The simulator is shared
  // and nothing turns the machine on again, so later tests must not expect it to be running.
  auto task = (*gov)->GetVim().Conn().Call(Context::Background(), "PowerOffVM_Task", vm, "");
  ASSERT_TRUE(task.ok()) << ErrorText(task.error());
  EventFilterSpec filter;
  filter.entity = vm;
  // Limits the events to the machine itself, leaving out those of objects below it.
  filter.recursion = "self";
  // The task finishes in the simulator's own time: read until the event is there.
  bool found = false;
  // Gives the task about five seconds, 50 attempts with a pause of 100 ms, plus the time of the
  // reads. A missing event ends in the check after the loop rather than in an endless wait.
  for (int attempt = 0; attempt < 50 && !found; ++attempt) {
    auto events = m.CollectEvents(Context::Background(), **gov, filter);
    ASSERT_TRUE(events.ok()) << ErrorText(events.error());
    for (const auto& e : *events) {
      if (e.Message.find("powered off") != std::string::npos) {
        found = true;
        EXPECT_FALSE(e.CreatedTimeUTC.IsZero());
      }
    }
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(found);
  EXPECT_EQ((*gov)->Logout(Context::Background()), nullptr);
  EXPECT_EQ((*vms)->GOVClient()->Logout(Context::Background()), nullptr);
}

TEST_F(VcsimVpx, DatastoresOfEachHost) {
  metrics m;
  auto gov = m.NewClient(Context::Background(), Target(*sim_));
  ASSERT_TRUE(gov.ok()) << ErrorText(gov.error());
  auto hosts = m.HostSystems(Context::Background(), **gov, {}, {"datastore"});
  ASSERT_TRUE(hosts.ok()) << ErrorText(hosts.error());
  for (const HostSystem& h : *hosts) {
    auto ds = m.CollectDatastores(Context::Background(), **gov, h);
    ASSERT_TRUE(ds.ok()) << ErrorText(ds.error());
    // Each datastore reference of the host must yield one record.
    ASSERT_EQ(ds->size(), h.datastore.size());
    ASSERT_FALSE(ds->empty());
    for (const Datastore& d : *ds) {
      EXPECT_FALSE(d.name.empty());
      EXPECT_GT(ToDataStore(d).CapacityMB, 0);
    }
  }
  // With no references the result is an empty list and not an error.
  HostSystem without;  // no datastore references
  auto none = m.CollectDatastores(Context::Background(), **gov, without);
  ASSERT_TRUE(none.ok()) << ErrorText(none.error());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ((*gov)->Logout(Context::Background()), nullptr);
}

TEST_F(VcsimVpx, HostInventoryAndAssignedLicences) {
  metrics m;
  auto gov = m.NewClient(Context::Background(), Target(*sim_));
  ASSERT_TRUE(gov.ok()) << ErrorText(gov.error());
  auto hosts = m.HostSystems(Context::Background(), **gov, {}, {"summary", "config", "hardware"});
  ASSERT_TRUE(hosts.ok()) << ErrorText(hosts.error());
  ASSERT_EQ(hosts->size(), 3u);
  const Vim& vim = (*gov)->GetVim();
  auto assigned = QueryAllAssignedLicenses(Context::Background(), vim, (*gov)->Content());
  ASSERT_TRUE(assigned.ok()) << ErrorText(assigned.error());
  ASSERT_EQ(assigned->size(), 4u);  // the vCenter and each host
  // The vCenter's own entry comes first and is identified by its instance UUID, while the host
  // entries further down carry the host's managed object reference.
  EXPECT_EQ((*assigned)[0].entity_id, (*gov)->Content().about.instance_uuid);
  EXPECT_EQ((*assigned)[0].assigned.name, "Evaluation Mode");

  std::set<std::string> numbers;
  for (const HostSystem& h : *hosts) {
    auto ips = GetHostIPs(h.config ? h.config->network : std::nullopt);
    ASSERT_FALSE(ips.empty());
    const std::string n = ips.front().substr(ips.front().rfind('.') + 1);
    numbers.insert(n);
    // The helper's assertions are the same for each host, so the trace adds which host and address
    // a failure belongs to.
    SCOPED_TRACE(h.self.value + " at " + ips.front());
    ExpectSimulatedAsset(h, std::stoi(n));
    auto match = std::find_if(assigned->begin(), assigned->end(), [&](const LicenseAssignment& a) {
      return a.entity_display_name == ips.front();
    });
    ASSERT_NE(match, assigned->end());
    EXPECT_EQ(match->entity_id, h.self.value);
    EXPECT_EQ(match->assigned.license_key, "10000-20000-30000-40000-500" + n);
    EXPECT_EQ(match->assigned.name, "Hypervisor Enterprise Plus");
  }
  // Comparing the whole set also shows that the three hosts have different addresses.
  EXPECT_EQ(numbers, (std::set<std::string>{"11", "12", "13"}));

  auto licenses = ReadLicenses(Context::Background(), vim, (*gov)->Content());
  ASSERT_TRUE(licenses.ok()) << ErrorText(licenses.error());
  // The evaluation licence and the three host keys checked above make four.
  EXPECT_EQ(licenses->size(), 4u);
  EXPECT_EQ((*gov)->Logout(Context::Background()), nullptr);
}

TEST_F(VcsimVpx, ValidateCredential) {
  metrics m;
  Credential good{443, "https", sim_->Address(), "us@er", "pa:ss@/w"};
  auto names = m.ValidateCredential(good);
  ASSERT_TRUE(names.ok()) << ErrorText(names.error());
  ASSERT_EQ(names->size(), 3u);
  auto addresses = ManagementAddresses();
  // Each entry pairs a host name with one address, which must be among those read independently
  // through the host inventory.
  for (const auto& [name, ips] : *names) {
    EXPECT_FALSE(name.empty());
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), ips), addresses.end()) << ips;
  }
  Credential bad = good;
  // The password is a word that would not occur in the error text by itself, so finding it below
  // would mean it had leaked.
  bad.Password = "wrong-secret";
  auto denied = m.ValidateCredential(bad);
  ASSERT_FALSE(denied.ok());
  std::string text = ErrorText(denied.error());
  EXPECT_TRUE(text.starts_with("failed to create vmware client for host with IP : " +
                               sim_->Address() + " vcenterIP , error is "))
      << text;
  EXPECT_EQ(text.find("wrong-secret"), std::string::npos);
}

}  // namespace
}  // namespace vmwp::vsphere

namespace vmwp::vsphere {
namespace {

// Many threads on a few logged-in sessions and the shared probe client at once, over TLS: every
// call succeeds and reads the session's own data.
TEST_F(VcsimVpx, ConcurrentCallsOverSharedSessions) {
  std::vector<GovClientPtr> sessions;
  for (int i = 0; i < 3; ++i) {
    auto gov = MetricsNewClient(Context::Background(), Target(*sim_));
    ASSERT_TRUE(gov.ok()) << ErrorText(gov.error());
    sessions.push_back(*gov);
  }
  // Failures are counted in the threads and checked once after they have all joined, since a fatal
  // assertion inside a thread would leave just that thread's function.
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 9; ++t) {
    // t is copied because the loop goes on changing it while the threads run. Everything else is
    // taken by reference and outlives the threads, which are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        // Threads 0, 3 and 6 use the probe client, 1, 4 and 7 share session 1, and 2, 5 and 8
        // share session 2. That makes 45 probes and 90 content reads overlapping.
        if (t % 3 == 0) {
          auto v = getHostVersion(sim_->Address());
          if (!v.ok() || *v != 6.5F) ++failed;
          continue;
        }
        const Vim& vim = sessions[t % sessions.size()]->GetVim();
        auto sc = vim.RetrieveServiceContent(Context::Background());
        if (!sc.ok() || sc->about.api_version.empty()) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace vmwp::vsphere
