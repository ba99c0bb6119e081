// The events window through the per-host dispatch: each collection queries from where the
// previous one ended up to one reading of the clock and stores exactly that end, so no event is
// lost or sent twice, even while the clock moves or two collections of a host overlap in time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "collect/event_window.h"
#include "collect/monitoring.h"
#include "unit/collect/fakes.h"

namespace vmwp::collect {
namespace {

namespace sm = model::serverMonitoring;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::ConfiguredHost;
using testing::FakeChecksum;
using testing::FakeVSphere;
using testing::LogCapture;
using testing::SteppingClock;
using testing::System;

const Time kStart = Time::FromUnix(1700000000);

// One event every 20 seconds from 30 minutes before kStart to 30 minutes after it.
std::vector<sm::Event> Timeline() {
  std::vector<sm::Event> out;
  for (int i = 0; i < 180; ++i) {
    sm::Event e;
    e.CreatedTimeUTC = kStart.Add(seconds(20 * i + 10) - minutes(30));
    e.Message = "event-" + std::to_string(i);
    out.push_back(e);
  }
  return out;
}

std::string Show(const Time& t) { return t.FormatRFC3339Nano(); }

// The filter windows in the order of their start.
std::vector<std::pair<Time, Time>> Windows(const FakeVSphere& vm) {
  std::vector<std::pair<Time, Time>> out;
  for (const auto& f : vm.filters) out.emplace_back(*f.begin_time, *f.end_time);
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.first.Before(b.first); });
  return out;
}

// Each window starts where the one before it ended and ends after it starts; the first covers
// the last 20 minutes.
void ExpectContiguous(const std::vector<std::pair<Time, Time>>& windows) {
  ASSERT_FALSE(windows.empty());
  EXPECT_EQ(windows[0].second.Sub(windows[0].first), minutes(20));
  for (std::size_t i = 0; i < windows.size(); ++i) {
    EXPECT_TRUE(windows[i].first.Before(windows[i].second)) << "window " << i;
    if (i == 0) continue;
    EXPECT_TRUE(windows[i].first.Equal(windows[i - 1].second))
        << "window " << i << " starts at " << Show(windows[i].first) << ", the one before ended at "
        << Show(windows[i - 1].second);
  }
}

// Every event of the timeline within the windows, each delivered exactly once.
void ExpectEachEventOnce(const std::vector<sm::Event>& timeline,
                         const std::vector<std::pair<Time, Time>>& windows,
                         const std::vector<std::shared_ptr<sm::HostData>>& records) {
  std::map<std::string, int> delivered;
  for (const auto& rec : records) {
    for (const sm::Event& e : rec->Events) ++delivered[e.Message];
  }
  std::size_t expected = 0;
  for (const sm::Event& e : timeline) {
    if (!e.CreatedTimeUTC.After(windows.front().first)) continue;
    if (e.CreatedTimeUTC.After(windows.back().second)) continue;
    ++expected;
    EXPECT_EQ(delivered[e.Message], 1) << e.Message << " at " << Show(e.CreatedTimeUTC);
  }
  EXPECT_GT(expected, 0u);
  std::size_t total = 0;
  for (const auto& [message, n] : delivered) total += n;
  EXPECT_EQ(total, expected);
}

class EventWindowTest : public ::testing::Test {
 protected:
  std::vector<model::Host> hosts = {ConfiguredHost("10.0.0.1")};
  std::shared_ptr<FakeChecksum> checksum = std::make_shared<FakeChecksum>();
  // Time passes between any two readings of the clock.
  std::shared_ptr<SteppingClock> clock = std::make_shared<SteppingClock>(kStart, minutes(1));
  LogCapture logs{"event-window-test"};

  MonitoringDispatchPtr Make(std::shared_ptr<FakeVSphere> vm) {
    vm->systems["10.0.0.1"] = {System("host-1", {"10.0.0.1"})};
    vm->timeline = Timeline();
    DispatchDeps deps{std::move(vm), checksum, clock, {}, [](const vsphere::GovClient&) {}};
    deps.hostList = [this] { return std::make_shared<const std::vector<model::Host>>(hosts); };
    return NewMonitoringDispatch(std::move(deps));
  }
};

TEST_F(EventWindowTest, StoresTheEndItQueriedWhileTheClockMoves) {
  auto vm = std::make_shared<FakeVSphere>();
  auto dispatch = Make(vm);
  std::vector<std::shared_ptr<sm::HostData>> records;
  for (int cycle = 0; cycle < 4; ++cycle) {
    auto r = dispatch->Collect(Context::Background(), MonitoringKindOf("events"),
                               "tx-" + std::to_string(cycle), EventWindowUse::kAdvance);
    ASSERT_TRUE(r.ok()) << ErrorText(r.error());
    ASSERT_EQ(r->Data.size(), 1u);
    records.push_back(r->Data[0]);
  }

  ASSERT_EQ(vm->filters.size(), 4u);
  ASSERT_EQ(checksum->stores.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(checksum->stores[i].at.Equal(*vm->filters[i].end_time))
        << "stored " << Show(checksum->stores[i].at) << ", queried up to "
        << Show(*vm->filters[i].end_time);
  }
  const auto windows = Windows(*vm);
  ExpectContiguous(windows);
  ExpectEachEventOnce(vm->timeline, windows, records);
}

// Holds the first query of events until a second one arrives, or for a short while when none
// can: two collections of one host that could both read the same start then do so.
class GatedVSphere : public FakeVSphere {
 public:
  Result<std::vector<sm::Event>> CollectEvents(const Context& ctx, const vsphere::GovClient& conn,
                                               const vsphere::EventFilterSpec& f) override {
    {
      std::unique_lock lock(mu_);
      ++inside_;
      arrived_.notify_all();
      arrived_.wait_for(lock, std::chrono::milliseconds(300), [this] { return inside_ >= 2; });
    }
    return FakeVSphere::CollectEvents(ctx, conn, f);
  }

 private:
  std::mutex mu_;
  std::condition_variable arrived_;
  int inside_ = 0;
};

TEST_F(EventWindowTest, ConcurrentCollectionsOfOneHostDoNotOverlap) {
  auto vm = std::make_shared<GatedVSphere>();
  auto dispatch = Make(vm);
  std::vector<std::shared_ptr<sm::HostData>> records[2];
  {
    std::jthread a([&] {
      records[0] = dispatch
                       ->Collect(Context::Background(), MonitoringKindOf("events"), "tx-a",
                                 EventWindowUse::kAdvance)
                       ->Data;
    });
    std::jthread b([&] {
      records[1] = dispatch
                       ->Collect(Context::Background(), MonitoringKindOf("events"), "tx-b",
                                 EventWindowUse::kAdvance)
                       ->Data;
    });
  }
  ASSERT_EQ(records[0].size(), 1u);
  ASSERT_EQ(records[1].size(), 1u);

  const auto windows = Windows(*vm);
  ASSERT_EQ(windows.size(), 2u);
  ExpectContiguous(windows);
  ExpectEachEventOnce(vm->timeline, windows, {records[0][0], records[1][0]});
  // The stored end is the later window's.
  const auto stored = checksum->GetChecksumData("tx", "VMWareEvent", "10.0.0.1");
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(stored->LastSnapshotSentAt.Equal(windows[1].second))
      << Show(stored->LastSnapshotSentAt);
}

TEST_F(EventWindowTest, TargetsOfOneVCenterKeepTheirOwnWindowsWhileSharingReads) {
  auto vm = std::make_shared<FakeVSphere>();
  auto dispatch = Make(vm);
  vm->apiType = "VirtualCenter";
  const std::vector<vsphere::HostSystem> inventory = {System("host-1", {"10.0.0.1"}),
                                                      System("host-2", {"10.0.0.2"}),
                                                      System("host-3", {"10.0.0.3"})};
  hosts = {ConfiguredHost("10.0.0.1"), ConfiguredHost("10.0.0.2")};
  for (auto& h : hosts) h.VCenterIP = "10.0.0.100";
  for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) vm->systems[ip] = inventory;

  // The agent core refuses 10.0.0.2's events once; 10.0.0.3 joins in the third cycle.
  std::map<std::string, std::vector<std::shared_ptr<sm::HostData>>> taken;
  int cycle = 0;
  const Deliver deliver = [&](const Records& records) {
    if (cycle == 1 && records.front()->IPAddress == "10.0.0.2") return false;
    for (const auto& rec : records) taken[rec->IPAddress].push_back(rec);
    return true;
  };
  for (; cycle < 5; ++cycle) {
    if (cycle == 2) {
      hosts.push_back(ConfiguredHost("10.0.0.3"));
      hosts.back().VCenterIP = "10.0.0.100";
    }
    auto r = dispatch->Collect(Context::Background(), MonitoringKindOf("events"),
                               "tx-" + std::to_string(cycle), EventWindowUse::kAdvance, deliver);
    ASSERT_TRUE(r.ok()) << ErrorText(r.error());
  }

  // Fewer reads than windows: alike windows shared one.
  EXPECT_LT(vm->filters.size(), checksum->stores.size());
  // 10.0.0.2 stores no window for the refused cycle; 10.0.0.3 none before it joined.
  const std::map<std::string, std::size_t> expected = {
      {"10.0.0.1", 5}, {"10.0.0.2", 4}, {"10.0.0.3", 3}};
  for (const auto& [ip, count] : expected) {
    SCOPED_TRACE(ip);
    // The host's windows, from the ends stored for it: each starts where the one before ended.
    std::vector<std::pair<Time, Time>> windows;
    for (const auto& stored : checksum->stores) {
      if (stored.address != ip) continue;
      const Time start = windows.empty() ? stored.at.Add(-minutes(20)) : windows.back().second;
      windows.emplace_back(start, stored.at);
    }
    ASSERT_EQ(windows.size(), count);
    ExpectContiguous(windows);
    ExpectEachEventOnce(vm->timeline, windows, taken[ip]);
  }
}

TEST(EventWindows, OpenWindowHoldsBackNeitherOtherHostsNorReaders) {
  auto checksum = std::make_shared<FakeChecksum>();
  EventWindows windows(checksum, std::make_shared<SteppingClock>(kStart, minutes(1)));
  ASSERT_EQ(windows.Collect("tx", "10.0.0.1", EventWindowUse::kAdvance,
                            [](const EventWindow&) -> Error { return nullptr; }),
            nullptr);
  const Time stored = checksum->stores.at(0).at;

  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int others = 0;
  bool othersRan = false;
  std::jthread holder([&] {
    (void)windows.Collect("tx", "10.0.0.1", EventWindowUse::kAdvance, [&](const EventWindow&) {
      std::unique_lock lock(mu);
      open = true;
      cv.notify_all();
      // Bounded, so that a store that did hold them back fails here instead of hanging.
      othersRan = cv.wait_for(lock, seconds(10), [&] { return others == 2; });
      return Error();
    });
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }

  EventWindow read;
  EXPECT_EQ(windows.Collect("tx", "10.0.0.1", EventWindowUse::kReadOnly,
                            [&](const EventWindow& w) -> Error {
                              read = w;
                              return nullptr;
                            }),
            nullptr);
  EXPECT_EQ(windows.Collect("tx", "10.0.0.2", EventWindowUse::kAdvance,
                            [](const EventWindow&) -> Error { return nullptr; }),
            nullptr);
  {
    std::lock_guard lock(mu);
    others = 2;
    cv.notify_all();
  }
  holder.join();
  EXPECT_TRUE(othersRan);
  // The reader saw the stored window and left it; the other host got its first window.
  EXPECT_TRUE(read.start.Equal(stored)) << Show(read.start);
  ASSERT_EQ(checksum->stores.size(), 3u);
  EXPECT_EQ(checksum->stores[1].address, "10.0.0.2");
  EXPECT_EQ(checksum->stores[2].address, "10.0.0.1");
}

}  // namespace
}  // namespace vmwp::collect
