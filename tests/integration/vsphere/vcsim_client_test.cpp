// The connection layer against tools/vcsim: version detection, login, host and VM reads, the
// health probe and a session ended by the server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "vsphere/client.h"

namespace vmwp::vsphere {
namespace {

// One simulator process for the lifetime of a test fixture.
class Vcsim {
 public:
  explicit Vcsim(std::vector<std::string> args) {
    std::string bin = std::string(VMWP_SOURCE_DIR) + "/tools/vcsim/bin/vcsim";
    if (!std::filesystem::exists(bin)) {
      ADD_FAILURE() << "simulator not built: " << bin << " (run bash tools/vcsim/build.sh)";
      return;
    }
    ca_file_ =
        std::filesystem::temp_directory_path() / ("vcsim-ca-" + std::to_string(getpid()) + ".pem");
    args.insert(args.begin(), bin);
    args.push_back("-ca-file");
    args.push_back(ca_file_);
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
    char line[512];
    while (out_ != nullptr && fgets(line, sizeof line, out_) != nullptr) {
      std::string l(line);
      if (l.starts_with("VCSIM_URL=")) {
        url_ = l.substr(10, l.find_last_not_of("\r\n") - 9);
        break;
      }
    }
    if (url_.empty()) ADD_FAILURE() << "simulator printed no VCSIM_URL line";
  }
  ~Vcsim() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ != nullptr) fclose(out_);
    std::error_code ec;
    std::filesystem::remove(ca_file_, ec);
  }
  // "127.0.0.1:PORT"
  std::string Address() const {
    auto at = url_.rfind('@');
    return url_.substr(at + 1, url_.rfind("/sdk") - at - 1);
  }
  std::string CAFile() const { return ca_file_; }
  void Control(const std::string& path) const {
    auto r = SharedHttpClient({}).Do({"POST", "https://" + Address() + path, {}, "x"});
    ASSERT_TRUE(r.ok()) << ErrorText(r.error());
    ASSERT_EQ(r->status, 200);
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string url_;
  std::string ca_file_;
};

model::Host Target(const Vcsim& sim, std::string password = "pa:ss@/w") {
  model::Host h;
  h.Address = sim.Address();
  h.Username = "us@er";
  h.Password = std::move(password);
  h.UUID = "uuid-1";
  h.GUID = "guid-1";
  return h;
}

class VcsimEsx : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new Vcsim({"-esx", "-user", "us@er", "-pass", "pa:ss@/w"});
    // The shared client is created once per process: verify against the simulator's own CA.
    SetTlsSettings({false, sim_->CAFile()});
  }
  static void TearDownTestSuite() { delete sim_; }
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

  auto bad = getHostVersion("127.0.0.1:1");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(
      ErrorText(bad.error())
          .starts_with("failed to call URL 'https://127.0.0.1:1/sdk/vimServiceVersions.xml' - "));
}

TEST_F(VcsimEsx, LoginReadsAndLogout) {
  Newclient factory;
  ResetChannel reset(1);
  auto c = factory.NewClient(Context::Background(), Target(*sim_), &reset);
  ASSERT_TRUE(c.ok()) << ErrorText(c.error());
  ClientPtr client = *c;
  EXPECT_FALSE(client->IsVC());
  EXPECT_EQ(client->Host(), sim_->Address());

  auto hosts = client->GetHostInfo({"HostSystem"}, {"config", "summary", "vm"});
  ASSERT_TRUE(hosts.ok()) << ErrorText(hosts.error());
  ASSERT_EQ(hosts->size(), 1u);
  EXPECT_EQ((*hosts)[0].vm.size(), 2u);
  ASSERT_TRUE((*hosts)[0].config.has_value());
  ASSERT_TRUE((*hosts)[0].config->services.has_value());
  EXPECT_FALSE((*hosts)[0].config->services->empty());

  auto vms = client->GetVirtualMachines();
  ASSERT_TRUE(vms.ok()) << ErrorText(vms.error());
  ASSERT_EQ(vms->size(), 2u);
  ASSERT_TRUE((*vms)[0].Details.has_value());
  EXPECT_FALSE((*vms)[0].Details->Network.empty());

  EXPECT_EQ(client->GOVClient()->Logout(Context::Background()), nullptr);
  auto after = client->GetHostInfo({"HostSystem"}, {"summary"});
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(IsNotAuthenticated(after.error()));
  auto uuid = reset.Receive(Context::Background());
  ASSERT_TRUE(uuid.has_value());
  EXPECT_EQ(*uuid, "uuid-1");
}

TEST_F(VcsimEsx, WrongPasswordFailsWithLoginText) {
  Newclient factory;
  auto c = factory.NewClient(Context::Background(), Target(*sim_, "wrong"), nullptr);
  ASSERT_FALSE(c.ok());
  std::string text = ErrorText(c.error());
  EXPECT_TRUE(text.starts_with("failed to create vmware client for host with IP : " +
                               sim_->Address() + " vcenterIP  and the error is "))
      << text;
  EXPECT_EQ(text.find("wrong"), std::string::npos);
}

TEST_F(VcsimEsx, HealthProbeUpAndDown) {
  auto [up, err] = ProbeHealth(sim_->Address(), sim_->Address());
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(up.State, "poweredOn");
  sim_->Control("/control/health?fail=1");
  auto [down, derr] = ProbeHealth(sim_->Address(), sim_->Address());
  sim_->Control("/control/health?fail=0");
  ASSERT_NE(derr, nullptr);
  EXPECT_EQ(down.State, "poweredOff");
  EXPECT_EQ(down.Error, "unexpected response code 503");
}

TEST_F(VcsimEsx, SessionEndedByServerSignalsReset) {
  Newclient factory;
  ResetChannel reset(1);
  auto c = factory.NewClient(Context::Background(), Target(*sim_), &reset);
  ASSERT_TRUE(c.ok()) << ErrorText(c.error());
  sim_->Control("/control/end-sessions");
  auto hosts = (*c)->GetHostInfo({"HostSystem"}, {"summary"});
  ASSERT_FALSE(hosts.ok());
  EXPECT_NE(ErrorText(hosts.error()).find("The session is not authenticated"), std::string::npos);
  auto uuid = reset.Receive(Context::Background());
  ASSERT_TRUE(uuid.has_value());
  EXPECT_EQ(*uuid, "uuid-1");
}

TEST_F(VcsimEsx, VerificationRejectsUntrustedCertificate) {
  HttpSettings s;  // verification on, system store only
  HttpClient strict(s);
  auto r = strict.Do({"GET", "https://" + sim_->Address() + "/sdk/vimServiceVersions.xml", {}, {}});
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace vmwp::vsphere
