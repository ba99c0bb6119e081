// The host performance and generic counter collectors: exact messages for a host, and the rules
// of processors, memory, storage and counter selection.
#include "collectors/performance/performance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/writer.h"
#include "unit/collect/fakes.h"

namespace vmwp::collectors::performance {
namespace {

using collect::testing::OfflineConnection;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The UTC form of Unix time 1700000000, which Fixture gives its clock. The two must change
// together.
constexpr const char* kT = "2023-11-14T22:13:20Z";

// Splits a full counter name at its first and last dot. For cpu.usage.none these are at 3 and 9,
// giving group cpu, name usage and rollup none. The name must have at least two dots for the three
// parts to come out right.
vsphere::PerfCounterInfo Counter(std::int32_t key, std::string full) {
  vsphere::PerfCounterInfo c;
  c.key = key;
  const auto a = full.find('.');
  const auto b = full.rfind('.');
  c.group = full.substr(0, a);
  c.name = full.substr(a + 1, b - a - 1);
  c.rollup = full.substr(b + 1);
  return c;
}

// Builds one canned series. An empty instance stands for the aggregate over all instances, and the
// unit is percent for every series, including those whose counter is not a percentage.
vsphere::MetricSeries Series(std::string name, std::string instance,
                             std::vector<std::int64_t> values) {
  return {std::move(name), "percent", std::move(instance), std::move(values)};
}

// A server with a counter catalogue and canned series; answers a query with the canned series of
// the names asked for, as the server does, and records each query.
class FakeQueries : public PerfQueries {
 public:
  // The names this server knows. LatestSeries fails for a name outside this list, so a test can
  // make a counter unknown by replacing the list before the run.
  std::vector<vsphere::PerfCounterInfo> catalogue = {
      Counter(2, "cpu.usage.none"), Counter(6, "cpu.usage.average"),
      Counter(24, "mem.usage.average"), Counter(90, "net.usage.average")};
  std::vector<vsphere::MetricSeries> series;
  std::vector<vsphere::Datastore> stores;
  // An error set here makes the matching call fail; left empty, the call answers normally.
  Error catalogueErr, seriesErr, storesErr;
  std::vector<vsphere::SeriesQuery> asked;

  // Builds the catalogue from the list on each call, so changes a test makes to the list before
  // collecting take effect.
  Result<vsphere::PerfCataloguePtr> Catalogue(const Context&, const vsphere::GovClient&) override {
    if (catalogueErr) return catalogueErr;
    return std::make_shared<const vsphere::PerfCatalogue>(catalogue);
  }
  Result<std::vector<vsphere::EntityMetric>> LatestSeries(const Context&, const vsphere::GovClient&,
                                                          const vsphere::PerfCatalogue& cat,
                                                          const vsphere::SeriesQuery& q) override {
    // Recorded before any failure is returned, so a refused query is still counted in asked.
    asked.push_back(q);
    if (seriesErr) return seriesErr;
    for (const std::string& n : q.names) {
      // One unknown name fails the whole query, not just that counter. A collector that wants the
      // remaining series must therefore drop unknown names before it asks.
      if (cat.Find(n) == nullptr) return MakeError("counter \"" + n + "\" not found");
    }
    vsphere::EntityMetric m;
    // The query has to name at least one entity, since at() throws on an empty list. Only the
    // first entity is answered.
    m.Entity = q.entities.at(0);
    for (const auto& s : series) {
      // Matching series keep their canned order, not the order of the names asked for. If none
      // matches, the answer is still one entity, with an empty value list.
      if (std::find(q.names.begin(), q.names.end(), s.Name) != q.names.end()) m.Value.push_back(s);
    }
    return std::vector<vsphere::EntityMetric>{m};
  }
  Result<std::vector<vsphere::Datastore>> Datastores(const Context&, const vsphere::GovClient&,
                                                     const vsphere::HostSystem&) override {
    if (storesErr) return storesErr;
    return stores;
  }
};

// The two arguments differ in unit, as the fields do: total memory is in bytes and memory in use
// is in MiB. The collector has to convert before it can subtract.
vsphere::HostSystem Host(std::int64_t memoryBytes, std::int64_t inUseMiB) {
  vsphere::HostSystem h;
  h.self = {"HostSystem", "host-21"};
  h.summary.emplace().overall_memory_usage = inUseMiB;
  h.hardware.emplace().memory_size = memoryBytes;
  return h;
}

vsphere::Datastore Store(std::string name, std::int64_t capacity, std::int64_t free) {
  vsphere::Datastore d;
  d.name = std::move(name);
  d.capacity = capacity;
  d.free_space = free;
  return d;
}

// Holds what one collection needs. Tests adjust queries or conn first and then call Host or
// Generic, each of which makes a new collector. Within this struct the name Host means the member
// function, not the free builder above.
struct Fixture {
  std::shared_ptr<FakeQueries> queries = std::make_shared<FakeQueries>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Time::FromUnix(1700000000, 0));
  Context ctx = Context::Background();
  vsphere::GovClient conn = OfflineConnection("HostAgent");
  model::Host configured = collect::testing::ConfiguredHost("10.0.0.5");

  std::string Host(const vsphere::HostSystem& hs) {
    auto c = NewHostPerformanceCollector(queries, clock);
    c->SetAttribute(ctx, conn, configured, hs, {});
    return c->GetData("tx-1").text();
  }
  // Same path as Host, but the counter configuration is passed along as the last argument of
  // SetAttribute, where the host collector gets an empty one.
  std::string Generic(const vsphere::HostSystem& hs, const model::PerformanceCounterConfig& cfg) {
    auto c = NewGenericPerformanceCollector(queries, clock);
    c->SetAttribute(ctx, conn, configured, hs, cfg);
    return c->GetData("tx-1").text();
  }
};

// The expected metric text for a processor, where utilisation is the only figure filled in. It is
// shared by the group, the processor and the cores because all three print the same fields.
std::string ProcessorMetric(const std::string& util) {
  return R"({"numOfProcesses":0,"percentIOTime":0,"percentIdleTime":0,"percentInterruptTime":0,)"
         R"("percentSystemTime":0,"percentUserTime":0,"percentUtil":)" +
         util + R"(,"interruptsPerSec":0,"processorQueueLength":0})";
}

// Fits cores whose instance is a number, where name and index agree: instance 1 gives index 1 and
// name core1.
std::string Core(int i, const std::string& util) {
  return std::string(R"({"createTimeUTC":")") + kT +
         R"(","createdBy":"/agent/plugin/vmware","index":)" + std::to_string(i) +
         R"(,"name":"core)" + std::to_string(i) + R"(","metric":)" + ProcessorMetric(util) +
         R"(,"type":"performanceProcessorCore"})";
}

// The caller passes the three space fields as ready JSON, since they are the only ones that differ
// between the storage record and its partitions.
std::string StorageMetric(const std::string& freeUsedTotal) {
  return R"({"idleTime":0,"writeCompleted":0,"writeTimeMs":0,"avgDiskWriteQueueLength":0,)"
         R"("avgDiskSecPerWrite":0,"readCompleted":0,"readTimeMs":0,"avgDiskReadQueueLength":0,)"
         R"("avgDiskSecPerRead":0,)" +
         freeUsedTotal + R"(,"diskTimeTotal":0})";
}

std::string Partition(int i, const std::string& name, const std::string& freeUsedTotal) {
  return std::string(R"({"createTimeUTC":")") + kT +
         R"(","createdBy":"/agent/plugin/vmware","index":)" + std::to_string(i) + R"(,"name":")" +
         name +
         R"(","type":"performanceStoragePartition","fileSystem":"","mounted":false,)"
         R"("mountPoint":"","driveType":0,"metric":)" +
         StorageMetric(freeUsedTotal) + "}";
}

// The series arrive as the server orders them: the aggregate among the logical processors.
TEST(HostPerformanceTest, HostWithProcessorsMemoryAndTwoDatastores) {
  Fixture f;
  // The aggregate, 2575, sits second on purpose. It must be found by its empty instance and not by
  // position, and must not be counted as a core, which leaves three cores.
  f.queries->series = {Series("cpu.usage.none", "0", {1200}), Series("cpu.usage.none", "", {2575}),
                       Series("cpu.usage.none", "1", {3950}), Series("cpu.usage.none", "2", {0})};
  // Used space is capacity minus free: 1000 - 400 = 600 for the first store and 2048 - 2048 = 0
  // for the second, which is entirely free.
  f.queries->stores = {Store("datastore1", 1000, 400), Store("nfs-02", 2048, 2048)};
  // 40960 MiB in use is 40960 * 1048576 = 42949672960 bytes, and 68719476736 minus that leaves
  // 25769803776 available. These are the figures in the memory text below.
  auto hs = Host(68719476736, 40960);
  hs.datastore = {{"Datastore", "ds-1"}, {"Datastore", "ds-2"}};

  const std::string t = kT;
  // The aggregate appears twice, in the group's metric and in that of cpu0, while the cores carry
  // their own samples. Values go through unscaled: a sample of 2575 is printed as 2575.
  const std::string processors =
      R"([{"createTimeUTC":")" + t +
      R"(","createdBy":"/agent/plugin/vmware","index":0,"name":"processors",)"
      R"("type":"performanceProcessors","endpointID":"","partnerID":"","clientID":"",)"
      R"("siteID":"","metric":)" +
      ProcessorMetric("2575") + R"(,"cpus":[{"cores":[)" + Core(0, "1200") + "," + Core(1, "3950") +
      "," + Core(2, "0") + R"(],"createTimeUTC":")" + t +
      R"(","createdBy":"/agent/plugin/vmware","index":0,"name":"cpu0","numOfCores":3,"metric":)" +
      ProcessorMetric("2575") + R"(,"processorQueueLength":0,"type":"performanceProcessor"}]}])";
  const std::string memory =
      R"([{"createTimeUTC":")" + t +
      R"(","createdBy":"/agent/plugin/vmware","index":0,"name":"memory","type":"performanceMemory",)"
      R"("endpointID":"","partnerID":"","clientID":"","siteID":"","physicalTotalBytes":68719476736,)"
      R"("physicalInUseBytes":42949672960,"physicalAvailableBytes":25769803776,)"
      R"("virtualTotalBytes":0,"virtualInUseBytes":0,"virtualAvailableBytes":0,)"
      R"("percentCommittedInUseBytes":0,"committedBytes":0,"freeSystemPageTableEntriesBytes":0,)"
      R"("poolNonPagedBytes":0,"pagesPerSecondBytes":0,"swapinPerSecondBytes":0,)"
      R"("swapoutPerSecondBytes":0,"pagesOutputPerSec":0,"memoryBuffersInBytes":0,)"
      R"("memoryCachedInBytes":0,"memorySharedInBytes":0}])";
  // The space figures stand only on the partitions, one for each datastore; the storage record
  // above them stays at zero and is not their sum.
  const std::string storages =
      R"([{"createTimeUTC":")" + t +
      R"(","createdBy":"/agent/plugin/vmware","name":"storage","type":"","endpointID":"",)"
      R"("partnerID":"","clientID":"","siteID":"","storages":[{"createTimeUTC":")" +
      t +
      R"(","createdBy":"/agent/plugin/vmware","index":0,"name":"",)"
      R"("type":"performanceStorage","metric":)" +
      StorageMetric(R"("freeSpaceBytes":0,"usedSpaceBytes":0,"totalSpaceBytes":0)") +
      R"(,"partitions":[)" +
      Partition(0, "datastore1",
                R"("freeSpaceBytes":400,"usedSpaceBytes":600,"totalSpaceBytes":1000)") +
      "," +
      Partition(1, "nfs-02", R"("freeSpaceBytes":2048,"usedSpaceBytes":0,"totalSpaceBytes":2048)") +
      "]}]}]";
  // Comparing the whole message also pins key order and the sections that are not collected:
  // network and processes are null, while pagingfile is an object with default values and the zero
  // time.
  EXPECT_EQ(f.Host(hs),
            R"({"isVCenter":false,"createTimeUTC":")" + t +
                R"(","createdBy":"/agent/plugin/vmware","name":"performanceCollection",)"
                R"("type":"performanceCollection","endpointID":"","partnerID":"","clientID":"",)"
                R"("siteID":"","processors":)" +
                processors + R"(,"memory":)" + memory + R"(,"storages":)" + storages +
                R"(,"network":null,"processes":null,"pagingfile":{"endpointID":"",)"
                R"("partnerID":"","clientID":"","siteID":"","name":"",)"
                R"("createTimeUTC":"0001-01-01T00:00:00Z","createdBy":"","metric":{)"
                R"("percentUsage":0,"percentPeakUsage":0},"pagingFiles":null}})");

  // One real-time query of the latest sample, every instance, on the host itself.
  ASSERT_EQ(f.queries->asked.size(), 1u);
  // A reference into the recorded list, valid here because no further query is made that could
  // move its elements.
  const vsphere::SeriesQuery& q = f.queries->asked[0];
  EXPECT_THAT(q.names, ElementsAre("cpu.usage.none"));
  EXPECT_EQ(q.interval_id, 20);
  EXPECT_EQ(q.max_sample, 1);
  ASSERT_EQ(q.entities.size(), 1u);
  EXPECT_EQ(q.entities[0].value, "host-21");
}

// Calls the grouping function directly with series that are out of order, empty, oddly named or
// too long, to show how each becomes a core.
TEST(HostPerformanceTest, ProcessorGroupsPerInstance) {
  ManualClock clock(Time::FromUnix(1700000000, 0));
  vsphere::EntityMetric host;
  // Pushed from 7 down to 0, with each sample equal to its instance number, so a reordering or a
  // mixed-up value would show in the checks below.
  for (int i = 7; i >= 0; --i)
    host.Value.push_back(Series("cpu.usage.none", std::to_string(i), {i}));
  host.Value.push_back(Series("cpu.usage.none", "", {}));        // no sample: 0
  host.Value.push_back(Series("cpu.usage.none", "vmnic", {5}));  // not a number: index 0
  host.Value.push_back(Series("cpu.usage.none", "9", {4, 5}));   // two samples: 0

  auto groups = calculateProcessorsPerformance({host}, clock);
  ASSERT_EQ(groups.size(), 1u);
  ASSERT_EQ(groups[0].Cpus->size(), 1u);
  const mp::PerformanceProcessor& cpu = (*groups[0].Cpus)[0];
  EXPECT_EQ(cpu.Name, "cpu0");
  // Ten cores come from the eight numbered series plus vmnic and 9. The aggregate series is not
  // one of them.
  EXPECT_EQ(cpu.NumOfCores, 10);
  // Cores keep the order of the series: position 0 holds core7 with index 7 and utilisation 7, and
  // position 7 holds core0.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ((*cpu.Cores)[i].Name, "core" + std::to_string(7 - i));
    EXPECT_EQ((*cpu.Cores)[i].Index, 7 - i);
    EXPECT_EQ((*cpu.Cores)[i].Metric.PercentUtil, 7 - i);
  }
  EXPECT_EQ((*cpu.Cores)[8].Name, "corevmnic");
  EXPECT_EQ((*cpu.Cores)[8].Index, 0);
  EXPECT_EQ((*cpu.Cores)[9].Metric.PercentUtil, 0);
  // The aggregate has no sample, so the processor's utilisation is 0; it is not worked out from
  // the cores, some of which are above zero.
  EXPECT_EQ(cpu.Metric.PercentUtil, 0);

  // No entity in the answer: no group, but a list.
  EXPECT_TRUE(calculateProcessorsPerformance({}, clock).empty());
}

TEST(HostPerformanceTest, MemoryFromTheSummary) {
  ManualClock clock;
  struct Case {
    std::int64_t total, inUseMiB, wantInUse, wantAvailable;
  };
  // The first case is a full host: 65536 MiB equals the total, so nothing is available. In the
  // second, 1073741824 - 2147483648 gives a negative figure, which is reported as it is and not
  // clamped to zero.
  const Case cases[] = {
      {68719476736, 65536, 68719476736, 0},
      {1073741824, 2048, 2147483648, -1073741824},  // more in use than the total
      {1073741824, 0, 0, 1073741824},
  };
  for (const Case& c : cases) {
    auto m = GetMemory(Host(c.total, c.inUseMiB), clock);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].PhysicalTotalBytes, c.total);
    EXPECT_EQ(m[0].PhysicalInUseBytes, c.wantInUse);
    EXPECT_EQ(m[0].PhysicalAvailableBytes, c.wantAvailable);
  }
  vsphere::HostSystem noHardware = Host(1, 1);
  // Without hardware the total is unknown, and the result is an empty list instead of a record
  // with zeros.
  noHardware.hardware.reset();
  EXPECT_TRUE(GetMemory(noHardware, clock).empty());
}

TEST(HostPerformanceTest, FailuresStillSendTheMessage) {
  collect::testing::LogCapture logs("perf-test");
  Fixture f;
  // The host collector asks for cpu.usage.none, so this catalogue makes the fake refuse the query
  // with the error text expected in the log below.
  f.queries->catalogue = {Counter(6, "cpu.usage.average")};  // no cpu.usage.none
  f.queries->storesErr = MakeError("view gone");
  auto hs = Host(1024, 0);
  hs.hardware.reset();
  const std::string body = f.Host(hs);
  // The failed sections differ in form: processors and memory become empty lists, while storages
  // is null after a failed datastore read. A reader of the message has to accept both.
  EXPECT_THAT(body, HasSubstr(R"("processors":[],"memory":[],"storages":null,)"));
  const std::string text = logs.Text();
  EXPECT_THAT(text, HasSubstr("Error in getting performance metrics counter \"cpu.usage.none\" "
                              "not found for host 10.0.0.5"));
  EXPECT_THAT(text, HasSubstr("Error in getting Datastore storage metrics view gone for host "
                              "10.0.0.5"));

  // No datastores: one storage group whose record has no partitions.
  Fixture g;
  // Here the read succeeds but finds nothing, so the storage group is present with an empty
  // partition list, in contrast to the null above.
  EXPECT_THAT(g.Host(Host(1, 0)), HasSubstr(R"("partitions":[]}]}])"));
}

// Turns pairs of object and counter into configured paths of four parts. The last two parts and
// the type are fixed filler, the same for every entry.
model::PerformanceCounterConfig Config(std::vector<std::pair<std::string, std::string>> paths) {
  model::PerformanceCounterConfig c;
  for (auto& [object, counter] : paths) {
    model::PerformancePaths p;
    p.Type = "ignored";
    p.Path = {std::move(object), std::move(counter), "vmnic0", "int"};
    c.PerformancePaths.push_back(std::move(p));
  }
  return c;
}

TEST(GenericPerformanceTest, ConfiguredCounterOnFourProcessors) {
  collect::testing::LogCapture logs("generic-test");
  Fixture f;
  // These series cover an aggregate, normal samples, no sample and two samples. The mem series is
  // not configured, so the fake leaves it out of its answer.
  f.queries->series = {
      Series("cpu.usage.average", "", {2575}),    Series("cpu.usage.average", "0", {100}),
      Series("cpu.usage.average", "1", {200}),    Series("cpu.usage.average", "2", {}),
      Series("cpu.usage.average", "3", {400, 1}), Series("mem.usage.average", "", {5000})};
  // The instance named in the file has no effect; the unknown counter is left out.
  const std::string body =
      f.Generic(Host(1, 0), Config({{"cpu", "usage.average"}, {"disk", "bogus.latest"}}));
  // Expected text of one counter value. Samples travel as type 1 in the 64-bit integer field, and
  // the other value fields are printed with their defaults.
  auto value = [](int v) {
    return R"({"type":1,"valueInt64":)" + std::to_string(v) +
           R"(,"valueFloat64":0,"valueString":""})";
  };
  // The aggregate instance has no name key, because its name is empty. Instance 2 has no sample
  // and reports 0; instance 3 has two and reports the first, 400, where the processor grouping
  // above would give 0.
  EXPECT_EQ(body, std::string(R"({"isVCenter":false,"createTimeUTC":")") + kT +
                      R"(","object":[{"name":"cpu","counters":[{"name":"usage.average",)"
                      R"("instances":[{"value":)" +
                      value(2575) + R"(},{"name":"0","value":)" + value(100) +
                      R"(},{"name":"1","value":)" + value(200) + R"(},{"name":"2","value":)" +
                      value(0) + R"(},{"name":"3","value":)" + value(400) + "}]}]}]}");
  ASSERT_EQ(f.queries->asked.size(), 1u);
  // disk.bogus.latest must be gone before the query is sent: the fake would refuse the whole query
  // over it, and the cpu figures would be lost too.
  EXPECT_THAT(f.queries->asked[0].names, ElementsAre("cpu.usage.average"));
  EXPECT_EQ(f.queries->asked[0].interval_id, 20);
  EXPECT_THAT(logs.Text(), HasSubstr("counter disk.bogus.latest not a valid"));
  EXPECT_THAT(logs.Text(), Not(HasSubstr("Error in getting generic performance metrics")));
}

TEST(GenericPerformanceTest, CounterNamesAndGrouping) {
  // Entries without an object or counter are ignored; names are trimmed for the query.
  EXPECT_THAT(
      GenericCounterNames(Config(
          {{"cpu", ""}, {"", "usage.average"}, {" cpu", "usage.none "}, {"mem", "usage.average"}})),
      ElementsAre("cpu.usage.none", "mem.usage.average"));

  // A blank-surrounded entry is queried under the trimmed name but its series are not reported:
  // the grouping key keeps the blanks. Two counters of one object share the object.
  vsphere::EntityMetric host;
  // Two mem series share both counter and instance. They are not merged: the values 2 and 4 both
  // appear as instances under one usage.average counter.
  host.Value = {Series("cpu.usage.none", "", {1}), Series("mem.usage.average", "", {2}),
                Series("cpu.ready.summation", "0", {3}), Series("mem.usage.average", "", {4})};
  mg::Performance p = populateGenericMetrics(
      Config({{" cpu", "usage.none"}, {"mem", "usage.average"}, {"cpu", "ready.summation"}}),
      {host});
  EXPECT_EQ(json::Marshal(p),
            R"({"object":[{"name":"mem","counters":[{"name":"usage.average","instances":[)"
            R"({"value":{"type":1,"valueInt64":2,"valueFloat64":0,"valueString":""}},)"
            R"({"value":{"type":1,"valueInt64":4,"valueFloat64":0,"valueString":""}}]}]},)"
            R"({"name":"cpu","counters":[{"name":"ready.summation","instances":[{"name":"0",)"
            R"("value":{"type":1,"valueInt64":3,"valueFloat64":0,"valueString":""}}]}]}]})");
}

// Each way of ending up without series must give the same short message and one logged reason, so
// a failed read cannot be taken for counters at zero.
TEST(GenericPerformanceTest, FailuresLeaveOnlyTheTime) {
  struct Case {
    const char* name;
    std::function<void(FakeQueries&)> setUp;
    model::PerformanceCounterConfig cfg;
    const char* logged;
  };
  // The last two rows involve no failing call, so the logged reason ends in <nil> where an error
  // text would stand. One asks for a known counter without canned series; the other has its only
  // counter missing from the catalogue.
  const Case cases[] = {
      {"catalogue", [](FakeQueries& q) { q.catalogueErr = MakeError("no catalogue"); },
       Config({{"cpu", "usage.none"}}), "no catalogue"},
      {"query", [](FakeQueries& q) { q.seriesErr = MakeError("query refused"); },
       Config({{"cpu", "usage.none"}}), "query refused"},
      {"no series", [](FakeQueries&) {}, Config({{"cpu", "usage.none"}}),
       "error in fetching performance metrics series <nil>"},
      {"nothing known", [](FakeQueries&) {}, Config({{"cpu", "nope.none"}}),
       "error in fetching performance metrics series <nil>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Log capture and fixture are new for each case, so a line logged by one case cannot satisfy
    // the check of the next.
    collect::testing::LogCapture logs("generic-test");
    Fixture f;
    // Replaced before Generic runs, since the connection is read at that point. The expected true
    // shows that isVCenter is filled in even when the read fails.
    f.conn = OfflineConnection("VirtualCenter");
    c.setUp(*f.queries);
    // The object key is absent altogether here, not an empty list or null.
    EXPECT_EQ(f.Generic(Host(1, 0), c.cfg),
              std::string(R"({"isVCenter":true,"createTimeUTC":")") + kT + R"("})");
    EXPECT_THAT(logs.Text(),
                HasSubstr(std::string("Error in getting generic performance metrics ") + c.logged +
                          " for host 10.0.0.5"));
  }
}

}  // namespace
}  // namespace vmwp::collectors::performance
