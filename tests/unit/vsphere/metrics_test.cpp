// Performance setters and the memory-state table, event paging, datastore sizes and the
// server-monitoring JSON forms.
#include <gtest/gtest.h>

#include "json/writer.h"
#include "vsphere/metrics.h"

namespace vmwp::vsphere {
namespace {

namespace sm = model::serverMonitoring;

// Runs the metric, event and datastore conversions on values in memory and checks the records or
// JSON they produce. PerformanceMetricsMap hands out setters by counter name; a setter writes into
// the HostData passed to it, and the memory-state one also depends on the version the map was made
// for. FakeHistory plays the event collector, so ReadEventHistory can be driven through full,
// short, empty and failing pages. The JSON test compares whole texts, so member order and left-out
// members matter as well as values.
TEST(MemoryState, TableByApiVersion) {
  struct Case {
    std::int64_t v;
    double version;
    const char* want;
  };
  // The same number changes meaning with the version: 1 is "soft" at 5.0 but "clear" at 6.0, where
  // the extra state moves the later ones up by one. Versions 5.6 and 5.9 fit neither table and
  // give "unknown" even for 0 and 1.
  const Case cases[] = {
      {0, 5.0, "high"},    {1, 5.0, "soft"},     {2, 5.5, "hard"},     {3, 5.5, "low"},
      {4, 5.0, "unknown"}, {-1, 5.0, "unknown"}, {1, 5.6, "unknown"},  {0, 5.9, "unknown"},
      {0, 6.0, "high"},    {1, 6.0, "clear"},    {2, 6.5, "soft"},     {3, 6.7, "hard"},
      {4, 7.0, "low"},     {5, 7.0, "unknown"},  {-3, 8.0, "unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MemoryStateText(c.v, c.version), c.want) << c.v << " @ " << c.version;
  }
}

TEST(PerformanceMetricsMap, SettersConvertKilobytesAndHoldTheVersion) {
  metrics m;
  auto v5 = m.PerformanceMetricsMap(5);
  EXPECT_EQ(v5.size(), 13u);
  for (const std::string& name : kPerformanceCounters) EXPECT_TRUE(v5.count(name)) << name;
  EXPECT_FALSE(v5.count("cpu.usage.average"));

  sm::HostData d;
  // The record starts without PerformanceMetrics, so the first setter has to create it. 2049 KB
  // divided by 1024 leaves 2 whole MB.
  v5.at("mem.active.average")(d, 2049);
  ASSERT_TRUE(d.PerformanceMetrics.has_value());
  EXPECT_EQ(d.PerformanceMetrics->MemoryActiveAverageMB, 2);
  // Division rounds toward zero, so -1 KB becomes 0; an arithmetic right shift would give -1.
  v5.at("mem.swapused.average")(d, -1);
  EXPECT_EQ(d.PerformanceMetrics->MemorySwapUsedAverageMB, 0);
  // Network and CPU-ready values are stored as they come, without the division used for memory.
  v5.at("net.received.average")(d, 2049);
  EXPECT_EQ(d.PerformanceMetrics->NetBytesRx, 2049);
  v5.at("cpu.ready.summation")(d, 77);
  EXPECT_EQ(d.PerformanceMetrics->CPUReadySummation, 77);
  v5.at("mem.state.latest")(d, 1);
  EXPECT_EQ(d.PerformanceMetrics->MemoryState, "soft");
  m.PerformanceMetricsMap(6).at("mem.state.latest")(d, 1);
  EXPECT_EQ(d.PerformanceMetrics->MemoryState, "clear");
  m.PerformanceMetricsMap(7).at("mem.state.latest")(d, 4);
  EXPECT_EQ(d.PerformanceMetrics->MemoryState, "low");
  // Maps for versions 6 and 7 have been made since, yet v5 still answers by version 5, where 4 has
  // no meaning.
  v5.at("mem.state.latest")(d, 4);
  EXPECT_EQ(d.PerformanceMetrics->MemoryState, "unknown");
}

// An event history of `total` events served in pages, recording the page sizes handed out.
class FakeHistory : public EventHistorySource {
 public:
  explicit FakeHistory(int total) : total_(total) {}
  Error Create(const EventFilterSpec&) override { return create_err; }
  // Only the position goes back to the first event; the recorded page sizes are kept.
  Error Rewind() override {
    next_ = 0;
    return nullptr;
  }
  Result<std::vector<EventRecord>> ReadNext(std::int32_t max_count) override {
    // The number of pages already served is the index of the one being asked for, so fail_at_page
    // = 1 lets the first read succeed and fails the second. A failed read is not recorded in
    // pages.
    if (fail_at_page >= 0 && static_cast<int>(pages.size()) == fail_at_page) {
      return MakeError("read failed");
    }
    std::vector<EventRecord> page;
    while (next_ < total_ && static_cast<int>(page.size()) < max_count) {
      EventRecord e;
      // Events are one second apart, so event 249 is stamped 1700000249.
      e.created_time = Time::FromUnix(1700000000 + next_);
      e.full_formatted_message = "event " + std::to_string(next_);
      page.push_back(std::move(e));
      ++next_;
    }
    pages.push_back(static_cast<int>(page.size()));
    return page;
  }
  std::vector<int> pages;
  // Null means success, so Create succeeds unless a test sets an error.
  Error create_err;
  int fail_at_page = -1;

 private:
  int total_;
  int next_ = 0;
};

TEST(ReadEventHistory, ReadsPagesOfHundredUntilEmpty) {
  FakeHistory h(250);
  auto events = ReadEventHistory(h, {});
  ASSERT_TRUE(events.ok()) << ErrorText(events.error());
  // The short page of 50 does not end the reading; only the empty page does, which takes a fourth
  // read.
  EXPECT_EQ(h.pages, (std::vector<int>{100, 100, 50, 0}));
  ASSERT_EQ(events->size(), 250u);
  EXPECT_EQ((*events)[0].Message, "event 0");
  EXPECT_EQ((*events)[249].Message, "event 249");
  EXPECT_EQ((*events)[249].CreatedTimeUTC.Unix(), 1700000249);
  EXPECT_EQ((*events)[0].Category, "");
}

TEST(ReadEventHistory, AnyFailureGivesNoEvents) {
  FakeHistory created(10);
  created.create_err = MakeError("no collector");
  auto a = ReadEventHistory(created, {});
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(ErrorText(a.error()), "no collector");
  FakeHistory second_page(250);
  // The first 100 events have been read when the second page fails, and the result is still only
  // the error, not a partial list.
  second_page.fail_at_page = 1;
  auto b = ReadEventHistory(second_page, {});
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(ErrorText(b.error()), "read failed");
}

TEST(ToDataStore, TruncatesToWholeMebibytes) {
  Datastore ds;
  ds.name = "LocalDS_0";
  // One byte short of 2 MiB, so the capacity comes out as 1.
  ds.capacity = 2 * 1048576 - 1;
  ds.free_space = 1048576;
  ds.type = "VMFS";
  ds.maintenance_mode = "normal";
  sm::DataStore r = ToDataStore(ds);
  EXPECT_EQ(r.CapacityMB, 1);
  EXPECT_EQ(r.FreeSpaceMB, 1);
  EXPECT_EQ(r.Name, "LocalDS_0");
  EXPECT_EQ(r.Type, "VMFS");
  EXPECT_EQ(r.MaintenanceMode, "normal");
  EXPECT_EQ(r.NumberOfPartitions, 0);
  ds.capacity = 1048575;
  EXPECT_EQ(ToDataStore(ds).CapacityMB, 0);
}

std::string Json(const sm::HostData& d) {
  std::string out;
  json::Writer w(out);
  WriteJson(w, d);
  return out;
}

TEST(ServerMonitoringJson, MessageForms) {
  sm::HostData services;
  // isVCenter is written even when false, while the parts left unset here do not appear at all.
  services.MonitoringGroupType = sm::kGroupServices;
  services.HostName = "esx1";
  services.IPAddress = "10.0.0.1";
  services.UUID = "u";
  services.RegID = "r";
  EXPECT_EQ(Json(services),
            R"({"isVCenter":false,"monitoringGroupType":"VMWareServices","hostName":"esx1",)"
            R"("ipAddress":"10.0.0.1","uuid":"u","regID":"r"})");

  sm::HostData perf;
  // Once the metrics exist, their members are all written, zeros and the empty memoryState
  // included.
  perf.PerformanceMetrics.emplace();
  EXPECT_EQ(Json(perf),
            R"({"isVCenter":false,"performanceMetrics":{"netBytesRx":0,"netBytesTx":0,)"
            R"("cpuCoresNum":0,"cpuUtilization":0,"cpuTotalCapacity":0,"cpuReadySummation":0,)"
            R"("memoryUtilizationMB":0,"memoryActiveAverageMB":0,"memoryCompressedAverageMB":0,)"
            R"("memoryConsumedAverageMB":0,"memoryOverheadAverageMB":0,)"
            R"("memorySharedAverageMB":0,"memorySwapInAverageMB":0,)"
            R"("memorySwapOutAverageMB":0,"memorySwapUsedAverageMB":0,)"
            R"("memoryVmmemctlAverageMB":0,"memoryTotalCapacityMB":0,"memoryState":""}})");

  sm::HostData parts;
  parts.IsVCenter = true;
  // An event with a zero time still writes that time, but its empty category and message are left
  // out.
  parts.Events = {{Time(), "", ""},
                  {*Time::ParseRFC3339("2019-03-01T10:20:30.123456789Z"), "", "VM on"}};
  parts.Sensors = {{"fan", "", "", "", ""}};
  parts.Services = {{"ntpd", "NTP Daemon", "stopped"}};
  // A free space of 0 and a partition count of 0 are left out, so a reader cannot tell zero from
  // absent.
  parts.DataStores = {{"ds", 10, 0, "VMFS", 0, ""}};
  EXPECT_EQ(Json(parts),
            R"({"isVCenter":true,"dataStores":[{"name":"ds","capacityMB":10,"type":"VMFS"}],)"
            R"("services":[{"name":"ntpd","description":"NTP Daemon","state":"stopped"}],)"
            R"("sensors":[{"name":"fan","baseUnit":""}],)"
            R"("events":[{"createdTimeUTC":"0001-01-01T00:00:00Z"},)"
            R"({"createdTimeUTC":"2019-03-01T10:20:30.123456789Z","message":"VM on"}]})");

  sm::HostData unfilled;
  unfilled.GuestInstances = {{"g1", "", {}, "", false, "", {{"d", 5, 0}}}};
  // A Bios that is present but empty is written as {}, as is the guest's os.
  unfilled.Bios = sm::BiosInfo{};
  EXPECT_EQ(Json(unfilled), R"({"isVCenter":false,"bios":{},"guestInstances":[{"id":"g1","os":{},)"
                            R"("drives":[{"id":"d","capacity":5}]}]})");
}

}  // namespace
}  // namespace vmwp::vsphere
