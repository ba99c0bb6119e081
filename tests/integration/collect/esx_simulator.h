#pragma once
// tools/vcsim as a stand-alone ESXi host (user "root", password "esx-pass") for the lifetime of
// one test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "vsphere/http_client.h"

namespace vmwp::collect::testing {

namespace ts = testsupport;

class EsxSimulator {
 public:
  // Extra simulator flags (e.g. {"-vm", "30"}) follow the stand-alone ESXi ones.
  explicit EsxSimulator(const std::vector<std::string>& extra = {})
      : dir_(ts::MakeTempDir("collect-vcsim")) {
    std::vector<std::string> args = {"-esx", "-user", "root", "-pass", "esx-pass"};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_ = ts::Simulator::Start(args, dir_);
    if (!sim_) {
      ADD_FAILURE() << "simulator did not start (run bash tools/vcsim/build.sh)";
      return;
    }
    const std::string& url = sim_->url();
    const auto at = url.rfind('@');
    address_ = url.substr(at + 1, url.rfind("/sdk") - at - 1);
  }
  ~EsxSimulator() {
    sim_.reset();
    ts::RemoveTree(dir_);
  }
  EsxSimulator(const EsxSimulator&) = delete;
  EsxSimulator& operator=(const EsxSimulator&) = delete;

  // "127.0.0.1:PORT"
  [[nodiscard]] const std::string& Address() const { return address_; }
  [[nodiscard]] std::string CAFile() const { return sim_ ? sim_->ca_file() : std::string(); }

  // SOAP calls served since the last ResetCalls (or the start); -1 when they cannot be read.
  int CallsServed() const {
    vsphere::HttpClient http(vsphere::HttpSettings{{false, CAFile()}});
    auto r = http.Do({"GET", "https://" + address_ + "/control/calls", {}, {}});
    if (!r.ok() || r->status != 200) return -1;
    const auto at = r->body.find("\"total\":");
    return at == std::string::npos ? -1 : std::atoi(r->body.c_str() + at + 8);
  }
  void ResetCalls() const {
    EXPECT_EQ(sim_->Control(address_, "/control/calls/reset").status, 200);
  }

  // Sessions handed out and not yet ended.
  int OpenSessions() const {
    auto r = sim_->Control(address_, "/control/sessions");
    EXPECT_EQ(r.status, 200);
    return r.status == 200 ? std::stoi(r.body) : -1;
  }

 private:
  std::string dir_;
  std::unique_ptr<ts::Simulator> sim_;
  std::string address_;
};

}  // namespace vmwp::collect::testing
