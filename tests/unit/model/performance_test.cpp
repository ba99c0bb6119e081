/*
 * Pins the exact JSON of two performance models: a collection with processor, memory, storage and
 * paging records, and a generic one that nests counters and instances under objects. Each test
 * fills a record in memory, marshals it alone or inside the parentData envelope, and compares the
 * full string, so a changed order, default or omission fails.
 */
#include "model/performance.h"

#include <gtest/gtest.h>

#include <string>

#include "json/writer.h"
#include "model/parent_data.h"

namespace vmwp::model::performance {
namespace {

// Expected text of a paging record that was never filled. It closes its own object, so the brace
// added after it in the test ends the envelope.
constexpr const char* kEmptyPaging =
    R"({"endpointID":"","partnerID":"","clientID":"","siteID":"","name":"",)"
    R"("createTimeUTC":"0001-01-01T00:00:00Z","createdBy":"","metric":{"percentUsage":0,)"
    R"("percentPeakUsage":0},"pagingFiles":null})";

// A failed processor query leaves an empty list, a failed storage query none: [] versus null.
// Network and processes are always null and the paging record is always written empty.
TEST(PerformanceCollectionJsonTest, FailedQueriesAndUnfilledMembers) {
  parentData<PerformanceCollection> env;
  env.IsVCenter = true;
  PerformanceCollection& c = env.Data;
  // The second argument counts nanoseconds: 5000000 is 5 ms and is written as .005, without
  // trailing zeros.
  c.CreateTimeUTC = Time::FromUnix(1700000000, 5000000);
  c.CreatedBy = "/agent/plugin/vmware";
  c.Name = "performanceCollection";
  c.Type = "performanceCollection";
  // emplace makes the optional list present but empty, which marshals as []; a list that is never
  // emplaced comes out as null.
  c.Processors.emplace();
  c.Memory.emplace();
  EXPECT_EQ(json::Marshal(env),
            R"({"isVCenter":true,"createTimeUTC":"2023-11-14T22:13:20.005Z",)"
            R"("createdBy":"/agent/plugin/vmware","name":"performanceCollection",)"
            R"("type":"performanceCollection","endpointID":"","partnerID":"","clientID":"",)"
            R"("siteID":"","processors":[],"memory":[],"storages":null,"network":null,)"
            R"("processes":null,"pagingfile":)" +
                std::string(kEmptyPaging) + "}");
}

// Only a few texts, the index and the three space figures are set, so the other metric members
// must appear as 0 and the unset texts as empty strings.
TEST(PerformanceCollectionJsonTest, StorageRecordsWriteEveryMetricMember) {
  PerformanceStoragePartition p;
  p.CreatedBy = "c";
  p.Index = 1;
  p.Name = "ds";
  p.Type = "performanceStoragePartition";
  // Three different values, so that mixing up total, free and used would change the text.
  p.Metric.TotalSpaceBytes = 100;
  p.Metric.FreeSpaceBytes = 40;
  p.Metric.UsedSpaceBytes = 60;
  EXPECT_EQ(json::Marshal(p),
            R"({"createTimeUTC":"0001-01-01T00:00:00Z","createdBy":"c","index":1,"name":"ds",)"
            R"("type":"performanceStoragePartition","fileSystem":"","mounted":false,)"
            R"("mountPoint":"","driveType":0,"metric":{"idleTime":0,"writeCompleted":0,)"
            R"("writeTimeMs":0,"avgDiskWriteQueueLength":0,"avgDiskSecPerWrite":0,)"
            R"("readCompleted":0,"readTimeMs":0,"avgDiskReadQueueLength":0,)"
            R"("avgDiskSecPerRead":0,"freeSpaceBytes":40,"usedSpaceBytes":60,)"
            R"("totalSpaceBytes":100,"diskTimeTotal":0}})");
}

}  // namespace
}  // namespace vmwp::model::performance

namespace vmwp::model::performance::generic {
namespace {

// The aggregate instance has no name but keeps its value; a type-1 value still carries its
// float and text members; unfilled members are left out.
TEST(GenericPerformanceJsonTest, ObjectsCountersAndInstances) {
  parentData<Performance> env;
  env.Data.CreateTimeUTC = Time::FromUnix(1700000000, 0);
  Counter c{"usage.average", {}, std::nullopt};
  c.Instances.push_back({"", {kValTypeInt64, 2575, 0, ""}});
  c.Instances.push_back({"0", {kValTypeInt64, 12, 0, ""}});
  // The counter is copied into the object here, so its instances have to be added before this
  // line.
  env.Data.Object.push_back({"cpu", {c}});
  EXPECT_EQ(json::Marshal(env),
            R"({"isVCenter":false,"createTimeUTC":"2023-11-14T22:13:20Z","object":[{"name":"cpu",)"
            R"("counters":[{"name":"usage.average","instances":[{"value":{"type":1,)"
            R"("valueInt64":2575,"valueFloat64":0,"valueString":""}},{"name":"0","value":{)"
            R"("type":1,"valueInt64":12,"valueFloat64":0,"valueString":""}}]}]}]})");
}

// An empty object list drops its key instead of writing [], unlike the lists of the collection
// above, and a wholly unset record becomes {}.
TEST(GenericPerformanceJsonTest, NoMatchedCounterKeepsOnlyTheTime) {
  parentData<Performance> env;
  env.Data.CreateTimeUTC = Time::FromUnix(1700000000, 0);
  EXPECT_EQ(json::Marshal(env), R"({"isVCenter":false,"createTimeUTC":"2023-11-14T22:13:20Z"})");
  EXPECT_EQ(json::Marshal(Performance{}), "{}");
}

}  // namespace
}  // namespace vmwp::model::performance::generic
