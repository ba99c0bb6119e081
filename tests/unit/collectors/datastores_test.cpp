// The datastore service against canned SOAP answers: exact records in reference order from one
// retrieval naming each datastore (over a list view when the server refuses that one), and every
// failed read failing the call.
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

// Feeds the datastore service canned SOAP objects and checks both the records it builds and the
// calls it makes for them. The builder turns an id and two property bodies into one object; its
// info argument has the form "type|body" and is split at the first bar, so the type can't contain
// one. The sample objects and kStores are shared by the tests, and the Datastores helper runs one
// collection with a new service. Each test sets an answer script, runs the collection and compares
// JSON, error text or the order of methods called.
std::string Datastore(const std::string& id, const std::string& summary, const std::string& info) {
  return Obj("Datastore", id,
             Val("summary", "DatastoreSummary", summary) +
                 Val("info", info.substr(0, info.find('|')), info.substr(info.find('|') + 1)));
}

// Each extent becomes one entry in luns, in the order given here, with partition 1 and 3 read back
// as noOfPartition.
const std::string kVmfsTwoExtents =
    Datastore("ds-1",
              "<name>vmfs-01</name><capacity>2000</capacity><uncommitted>300</uncommitted>"
              "<type>VMFS</type><multipleHostAccess>true</multipleHostAccess>",
              "VmfsDatastoreInfo|<vmfs><uuid>5f1c-aa</uuid>"
              "<extent><diskName>naa.600a01</diskName><partition>1</partition></extent>"
              "<extent><diskName>naa.600a02</diskName><partition>3</partition></extent></vmfs>");
// It has no uuid, extents, uncommitted or multipleHostAccess; the expected record leaves those
// keys out instead of showing zeros.
const std::string kNfs =
    Datastore("ds-2", "<name>nfs-01</name><capacity>5000</capacity><type>NFS</type>",
              "NasDatastoreInfo|<nas><remoteHost>filer</remoteHost></nas>");
// Here multipleHostAccess is sent as false. The expected JSON drops the key, so false reads the
// same as not sent.
const std::string kVmfsUnshared =
    Datastore("ds-3",
              "<name>vmfs-02</name><capacity>1000</capacity><type>VMFS</type>"
              "<multipleHostAccess>false</multipleHostAccess>",
              "VmfsDatastoreInfo|<vmfs><uuid>5f1c-bb</uuid>"
              "<extent><diskName>naa.600b01</diskName><partition>1</partition></extent></vmfs>");

// Records must come back in this order, whatever the order of the objects in the answer.
const std::vector<Ref> kStores = {
    {"Datastore", "ds-1"}, {"Datastore", "ds-2"}, {"Datastore", "ds-3"}};

Result<std::vector<mi::Datastore>> Datastores(const CannedSoapServer& server,
                                              const std::vector<Ref>& refs) {
  const vsphere::GovClient conn = server.Client();
  return NewDatastoreService()->CollectDatastoreInfo(Context::Background(), conn, refs);
}

TEST(DatastoreService, RecordsInReferenceOrderFromOneRetrievalNamingEachDatastore) {
  // The server answers in an order of its own.
  CannedSoapServer server(
      Script({{"RetrievePropertiesEx", "", Objects(kNfs + kVmfsUnshared + kVmfsTwoExtents)}}));
  auto got = Datastores(server, kStores);
  ASSERT_TRUE(got.ok()) << ErrorText(got.error());
  // The answer held ds-2, ds-3, ds-1; the records run ds-1, ds-2, ds-3. The comparison is on the
  // whole text, so a change in key order or in which empty values are left out fails it too.
  EXPECT_EQ(json::Marshal(*got),
            R"([{"guid":"5f1c-aa","name":"vmfs-01","capacityInBytes":2000,"uncommittedBytes":300,)"
            R"("type":"VMFS","multipleHostAccess":true,"luns":[{"diskName":"naa.600a01",)"
            R"("noOfPartition":1},{"diskName":"naa.600a02","noOfPartition":3}]},)"
            R"({"name":"nfs-01","capacityInBytes":5000,"type":"NFS"},)"
            R"({"guid":"5f1c-bb","name":"vmfs-02","capacityInBytes":1000,"type":"VMFS",)"
            R"("luns":[{"diskName":"naa.600b01","noOfPartition":1}]}])");
  // No view is made on the server.
  EXPECT_THAT(server.Methods(), ElementsAre("RetrievePropertiesEx"));
  const auto calls = server.Calls();
  // The match is on adjacent elements: summary and info must directly follow the type, in this
  // order.
  EXPECT_THAT(calls[0].body,
              HasSubstr("<type>Datastore</type><pathSet>summary</pathSet><pathSet>info</pathSet>"));
  for (const char* id : {"ds-1", "ds-2", "ds-3"}) {
    EXPECT_THAT(calls[0].body, HasSubstr(std::string(R"(<obj type="Datastore">)") + id + "</obj>"));
  }
}

TEST(DatastoreService, RefusedRetrievalIsReadOverAListView) {
  // The server refuses a retrieval naming a datastore that no longer exists; over a list view
  // (which leaves such objects out) the read goes on as reads over a list view always did.
  CannedSoapServer server(
      Script({kCreateView,
              kDestroyView,
              {"RetrievePropertiesEx", "ListView", Objects(kNfs + kVmfsUnshared + kVmfsTwoExtents)},
              {"RetrievePropertiesEx", "", SoapFaultAnswer("ManagedObjectNotFound", "gone")}}));
  // The first request names the datastores and gets the fault. The second names the list view, so
  // the narrower "ListView" rule answers it.
  auto got = Datastores(server, kStores);
  ASSERT_TRUE(got.ok()) << ErrorText(got.error());
  ASSERT_EQ(got->size(), 3u);
  // ds-2 stands first in the answer but second in kStores, so finding it at index 1 shows that the
  // reference order is restored on this path as well.
  EXPECT_EQ((*got)[1].Name, "nfs-01");
  // DestroyView at the end matters as much as the second read: without it the view would be left
  // behind on the server.
  EXPECT_THAT(server.Methods(), ElementsAre("RetrievePropertiesEx", "CreateListView",
                                            "RetrievePropertiesEx", "DestroyView"));
  // Call 2, counted from 0, is the retrieval after CreateListView; it must name the view that call
  // returned.
  EXPECT_THAT(server.Calls().at(2).body,
              HasSubstr(R"(<obj type="ListView">session[test]list-view-1</obj>)"));
}

TEST(DatastoreService, ManyReferencesKeepTheirOrderInOneCall) {
  std::vector<Ref> refs;
  std::string answer;
  for (int i = 0; i < 400; ++i) {
    refs.push_back({"Datastore", "ds-" + std::to_string(i)});
    // Each object is put in front of the earlier ones, so the answer runs from ds-399 down to
    // ds-0, the reverse of refs. The objects have no info property and no missingSet entry for it,
    // and that still gives a record with its name.
    answer = Obj("Datastore", "ds-" + std::to_string(i),
                 Val("summary", "DatastoreSummary", "<name>n" + std::to_string(i) + "</name>")) +
             answer;
  }
  CannedSoapServer server(Script({{"RetrievePropertiesEx", "", Objects(answer)}}));
  auto got = Datastores(server, refs);
  ASSERT_TRUE(got.ok()) << ErrorText(got.error());
  ASSERT_EQ(got->size(), 400u);
  for (int i = 0; i < 400; ++i) EXPECT_EQ((*got)[i].Name, "n" + std::to_string(i));
  // 400 references must not be split into batches.
  EXPECT_EQ(server.Calls().size(), 1u);
}

TEST(DatastoreService, RecordedLocalDatastore) {
  CannedSoapServer server(Script(
      {kCreateView,
       kDestroyView,
       {"RetrievePropertiesEx",
        "",
        {200, testsupport::ReadFixture("vsphere/vpx/061-datastore-summary-info.response.xml")}}}));
  // The reference has to equal the id in the recorded answer, since a datastore that isn't found
  // in the answer fails the read.
  auto got = Datastores(server, {{"Datastore", "/tmp/govcsim-DC0-LocalDS_0-4172434409@folder-5"}});
  ASSERT_TRUE(got.ok()) << ErrorText(got.error());
  EXPECT_EQ(json::Marshal(*got),
            R"([{"name":"LocalDS_0","capacityInBytes":270553174016,"type":"OTHER"}])");
}

TEST(DatastoreService, AnyFailedReadFailsTheCall) {
  const Rule retrieve{"RetrievePropertiesEx", "", Objects(kVmfsTwoExtents + kNfs + kVmfsUnshared)};
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    std::string error;
    std::vector<std::string> methods;
  };
  // The list of methods tells the two paths apart: one retrieval when the first answer settles the
  // matter, four calls when the read falls back to a view.
  const std::vector<std::string> direct = {"RetrievePropertiesEx"};
  const std::vector<std::string> overView = {"RetrievePropertiesEx", "CreateListView",
                                             "RetrievePropertiesEx", "DestroyView"};
  // It matches requests that name a datastore object. The later retrieval names the view instead
  // and so falls through to the general rule, which succeeds.
  const Rule refusedDirect{"RetrievePropertiesEx", "<obj type=\"Datastore\">",
                           SoapFaultAnswer("ManagedObjectNotFound", "gone")};
  // In "retrieval" both reads are refused, and the view must still be destroyed. In "destroy" the
  // second read delivers all three datastores, yet the failed clean-up fails the call. "missing
  // property" and "not returned" are faults found in an answer that did arrive, so no view is
  // tried for them.
  const Case cases[] = {
      // A lost session is not asked again over a view.
      {"lost session",
       {{"RetrievePropertiesEx", "", SoapFaultAnswer("NotAuthenticated")}, kCreateView},
       "not authenticated",
       direct},
      {"retrieval",
       {kCreateView,
        kDestroyView,
        {"RetrievePropertiesEx", "", SoapFaultAnswer("InvalidArgument", "bad spec")}},
       "bad spec",
       overView},
      {"missing property",
       {{"RetrievePropertiesEx", "",
         Objects(kVmfsTwoExtents + Obj("Datastore", "ds-2", Missing("info", "NoPermission")) +
                 kVmfsUnshared)}},
       "cannot read info of Datastore ds-2: NoPermission",
       direct},
      {"not returned",
       {{"RetrievePropertiesEx", "", Objects(kVmfsTwoExtents + kVmfsUnshared)}},
       "Datastore ds-2 was not returned by the server",
       direct},
      {"destroy",
       {kCreateView,
        refusedDirect,
        retrieve,
        {"DestroyView", "", SoapFaultAnswer("ManagedObjectNotFound", "view gone")}},
       "view gone",
       overView},
  };
  // A new server for each case starts the list of methods empty, which the exact comparison below
  // relies on.
  for (const Case& c : cases) {
    CannedSoapServer server(Script(c.rules));
    auto got = Datastores(server, kStores);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_THAT(ErrorText(got.error()), HasSubstr(c.error)) << c.name;
    EXPECT_EQ(server.Methods(), c.methods) << c.name;
  }
}

TEST(DatastoreService, NoReferencesNoCalls) {
  // The script has no rules, so an empty reference list has to be settled before anything is sent.
  CannedSoapServer server(Script({}));
  auto got = Datastores(server, {});
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
  EXPECT_TRUE(server.Calls().empty());
}

}  // namespace
}  // namespace vmwp::collectors::inventory
