// The cluster service against canned SOAP answers: the cluster record, the data centre above
// nested folders, the member hosts, and what a failure at each step leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collectors/inventory/services.h"
#include "json/writer.h"
#include "unit/collectors/soap_script.h"

namespace vmwp::collectors::inventory {
namespace {

using namespace soap_script;  // NOLINT: the canned-answer builders
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The ids of these two references are repeated as plain text in the canned answers and request
// fragments below, so a changed id has to be changed there as well.
const Ref kHost{"HostSystem", "host-34"};
const Ref kCluster{"ClusterComputeResource", "domain-c7"};

std::string ParentOf(const Ref& obj, const Ref& parent) {
  return Obj(obj.type, obj.value, RefVal("parent", parent));
}
// Matches a property request by the object it names, so each step of the walk from host to data
// centre gets its own answer although all steps call the same SOAP method.
Rule ParentRule(const Ref& obj, const Ref& parent) {
  return {"RetrievePropertiesEx", "<obj type=\"" + obj.type + "\">" + obj.value + "</obj>",
          Objects(ParentOf(obj, parent))};
}

// The HA values stand only in `configuration` and the DRS and DPM values only in
// `configurationEx`; the matching block on the other side is empty. A record with all of them
// filled therefore shows that each was read from the right property. `summary` is the caller's,
// for the EVC mode and the vMotion count.
std::string ClusterObject(const std::string& summary) {
  return Obj(
      "ClusterComputeResource", "domain-c7",
      RefVal("parent", {"Folder", "group-h5"}) + Val("name", "xsd:string", "DC0_C0") +
          Val("summary", "ClusterComputeResourceSummary", summary) +
          Val("configuration", "ClusterConfigInfo",
              "<dasConfig><enabled>true</enabled><vmMonitoring>vmMonitoringDisabled</vmMonitoring>"
              "<hostMonitoring>enabled</hostMonitoring><failoverLevel>1</failoverLevel></dasConfig>"
              "<drsConfig></drsConfig>") +
          Val("configurationEx", "ClusterConfigInfoEx",
              "<dasConfig></dasConfig><drsConfig><enabled>true</enabled>"
              "<defaultVmBehavior>fullyAutomated</defaultVmBehavior><vmotionRate>3</vmotionRate></"
              "drsConfig>"
              "<dpmConfigInfo><enabled>false</enabled></dpmConfigInfo>") +
          Val("host", "ArrayOfManagedObjectReference",
              R"(<ManagedObjectReference type="HostSystem">host-34</ManagedObjectReference>)"
              R"(<ManagedObjectReference type="HostSystem">host-42</ManagedObjectReference>)"));
}

std::string ClusterHost(const std::string& id, const std::string& name, const std::string& state) {
  return Obj("HostSystem", id,
             Val("summary.config.name", "xsd:string", name) +
                 Val("runtime.connectionState", "HostSystemConnectionState", state));
}

// The cluster of host-34 two folders below its data centre; `over` rules come first.
std::vector<Rule> ClusterScript(const std::string& summary, std::vector<Rule> over = {}) {
  // The caller's rules go ahead of the base script, so a fault placed there answers a request that
  // a base rule would also match.
  std::vector<Rule> rules = std::move(over);
  // The rule for the member hosts must stay before the parent rule of host-34: the request for
  // both members also names host-34, so the parent rule would match it as well. Its answer lists
  // host-42 first on purpose, while the expected nodes follow the cluster's own host list with
  // esx-01 in front.
  const std::vector<Rule> base = {
      {"RetrievePropertiesEx", "<pathSet>runtime.connectionState</pathSet>",
       Objects(ClusterHost("host-42", "esx-02", "notResponding") +
               ClusterHost("host-34", "esx-01", "connected"))},
      ParentRule(kHost, kCluster),
      {"RetrievePropertiesEx", "<type>ClusterComputeResource</type>",
       Objects(ClusterObject(summary))},
      ParentRule({"Folder", "group-h5"}, {"Folder", "group-f9"}),
      ParentRule({"Folder", "group-f9"}, {"Datacenter", "datacenter-2"}),
      {"RetrievePropertiesEx", R"(<obj type="Datacenter">datacenter-2</obj>)",
       Objects(Obj("Datacenter", "datacenter-2", Val("name", "xsd:string", "DC0")))},
  };
  rules.insert(rules.end(), base.begin(), base.end());
  return rules;
}

// The host carries nothing but its reference, so everything in the result has to come from the
// canned server.
ClusterInfo ClusterOf(const CannedSoapServer& server) {
  const vsphere::GovClient conn = server.Client();
  vsphere::HostSystem host;
  host.self = kHost;
  return NewClustersDataService()->CollectClusterInfo(Context::Background(), conn, host);
}

// The part of the record that comes from the cluster object, without braces, so that tests can put
// dataCenterName before it and nodes after it. It holds only for a summary with 7 vMotions and the
// EVC key intel-sandybridge.
const char* kClusterSettings =
    R"("name":"DC0_C0","haEnabled":true,"failOverLevel":1,"hostMonitoring":"enabled",)"
    R"("vmMonitoring":"vmMonitoringDisabled","dpmEnabled":false,"drsEnabled":true,)"
    R"("drsBehaviour":"fullyAutomated","vMotionRate":3,"totalVmotions":7,"evcMode":"intel-sandybridge")";

TEST(ClustersDataService, ClusterWithDataCentreAboveNestedFoldersAndNodesInOrder) {
  // The blank and the tab around the EVC key must not reach the record.
  CannedSoapServer server(Script(ClusterScript(
      "<currentEVCModeKey> intel-sandybridge\t</currentEVCModeKey><numVmotions>7</numVmotions>")));
  ClusterInfo got = ClusterOf(server);
  EXPECT_EQ(got.Err, nullptr) << ErrorText(got.Err);
  EXPECT_EQ(json::Marshal(got.Cluster), std::string(R"({"dataCenterName":"DC0",)") +
                                            kClusterSettings +
                                            R"(,"nodes":[{"name":"esx-01","state":"connected"},)"
                                            R"({"name":"esx-02","state":"notResponding"}]})");
  const auto calls = server.Calls();
  // In order: the host's parent, the cluster, the parents of group-h5 and group-f9, the data
  // centre's name, the member hosts. The cluster's own parent arrives with its other properties
  // and costs no request.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_THAT(calls[1].body,
              HasSubstr("<pathSet>parent</pathSet><pathSet>name</pathSet><pathSet>summary</pathSet>"
                        "<pathSet>configuration</pathSet><pathSet>configurationEx</pathSet>"
                        "<pathSet>host</pathSet>"));
  // Both members in one request.
  EXPECT_THAT(calls[5].body,
              HasSubstr(R"(<obj type="HostSystem">host-34</obj><skip>false</skip></objectSet>)"
                        R"(<objectSet><obj type="HostSystem">host-42</obj>)"));
}

TEST(ClustersDataService, EvcModeDisabledOrTrimmed) {
  // A missing key and a key of blanks both mean "Disabled"; otherwise the trimmed key is reported.
  // These summaries carry no vMotion count either, and that is no error.
  const std::pair<const char*, const char*> cases[] = {
      {"", R"("evcMode":"Disabled")"},
      {"<currentEVCModeKey>  </currentEVCModeKey>", R"("evcMode":"Disabled")"},
      {"<currentEVCModeKey>\n amd-rev-e </currentEVCModeKey>", R"("evcMode":"amd-rev-e")"},
  };
  for (const auto& [summary, want] : cases) {
    CannedSoapServer server(Script(ClusterScript(summary)));
    ClusterInfo got = ClusterOf(server);
    EXPECT_EQ(got.Err, nullptr) << summary;
    EXPECT_THAT(json::Marshal(got.Cluster), HasSubstr(want)) << summary;
  }
}

TEST(ClustersDataService, HostOutsideAClusterGetsTheEmptyRecordAndTheError) {
  CannedSoapServer server(Script({ParentRule(kHost, {"ComputeResource", "domain-s1"})}));
  ClusterInfo got = ClusterOf(server);
  // The three switches are null rather than false, so a reader can tell settings that were not
  // read from settings that are off.
  EXPECT_EQ(json::Marshal(got.Cluster),
            R"({"haEnabled":null,"dpmEnabled":null,"drsEnabled":null,"totalVmotions":0})");
  EXPECT_EQ(ErrorText(got.Err),
            "host host-34 is not in a cluster: its parent is ComputeResource domain-s1");
  // The type of the parent is enough to decide, so nothing is asked after the first request.
  EXPECT_EQ(server.Calls().size(), 1u);
}

// Each case breaks one step of an otherwise complete script. A failure up to the cluster read
// leaves the empty record. A later one keeps the cluster settings, and the error is returned
// beside them.
TEST(ClustersDataService, FailuresKeepWhatWasRead) {
  const std::string summary =
      "<currentEVCModeKey>intel-sandybridge</currentEVCModeKey><numVmotions>7</numVmotions>";
  const std::string empty =
      R"({"haEnabled":null,"dpmEnabled":null,"drsEnabled":null,"totalVmotions":0})";
  struct Case {
    const char* name;
    Rule fault;
    std::string error, json;
  };
  // The cases follow the order of the requests. In the first, the fragment runs on to the end of
  // the specSet, so it matches a request whose last object is host-34 and not the one for both
  // members. A failure on the way to the data centre also leaves out the nodes. In the last case
  // one of two members is missing from the answer, and the whole list is dropped, esx-01 included,
  // while the data centre name stays.
  const Case cases[] = {
      {"host parent",
       {"RetrievePropertiesEx",
        R"(<obj type="HostSystem">host-34</obj><skip>false</skip></objectSet></specSet>)",
        SoapFaultAnswer("NotAuthenticated")},
       "not authenticated",
       empty},
      {"cluster",
       {"RetrievePropertiesEx", "<type>ClusterComputeResource</type>",
        Objects(Obj("ClusterComputeResource", "domain-c7",
                    Missing("configurationEx", "NoPermission")))},
       "cannot read configurationEx of ClusterComputeResource domain-c7",
       empty},
      {"folder",
       {"RetrievePropertiesEx", R"(<obj type="Folder">group-f9</obj>)",
        SoapFaultAnswer("ManagedObjectNotFound", "no folder")},
       "no folder",
       std::string("{") + kClusterSettings + "}"},
      {"folder without parent",
       {"RetrievePropertiesEx", R"(<obj type="Folder">group-f9</obj>)",
        Objects(Obj("Folder", "group-f9", ""))},
       "Folder group-f9 has no parent",
       std::string("{") + kClusterSettings + "}"},
      {"data centre name",
       {"RetrievePropertiesEx", R"(<obj type="Datacenter">datacenter-2</obj>)", Objects("")},
       "Datacenter datacenter-2 was not returned by the server",
       std::string("{") + kClusterSettings + "}"},
      {"nodes",
       {"RetrievePropertiesEx", "<pathSet>runtime.connectionState</pathSet>",
        Objects(ClusterHost("host-34", "esx-01", "connected"))},
       "HostSystem host-42 was not returned by the server",
       std::string(R"({"dataCenterName":"DC0",)") + kClusterSettings + "}"},
  };
  for (const Case& c : cases) {
    // A new server for each case keeps its fault rule from reaching the others.
    CannedSoapServer server(Script(ClusterScript(summary, {c.fault})));
    ClusterInfo got = ClusterOf(server);
    // The error only has to contain the text, but the record is compared in full, so a half-filled
    // section would fail the case.
    EXPECT_THAT(ErrorText(got.Err), HasSubstr(c.error)) << c.name;
    EXPECT_EQ(json::Marshal(got.Cluster), c.json) << c.name;
  }
}

}  // namespace
}  // namespace vmwp::collectors::inventory
