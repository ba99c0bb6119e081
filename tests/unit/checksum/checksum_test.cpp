/*
 * Checks where the checksum file lies, how a body is judged changed, and how records reach the
 * disk and survive damage to it. Handlers set and read records in memory; the store that StoreOf
 * returns for the same file writes them out on Flush. Handlers made separately for one path share
 * these records, so a test may store through one and flush through another. Behaviour on disk is
 * checked by reading the file afresh, behaviour in memory by asking a handler.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <thread>

#include "checksum/store.h"
#include "core/clock.h"
#include "core/exception.h"
#include "json/json_file.h"
#include "unit/broadcast/fakes.h"

namespace vmwp::checksum {
namespace {

// The stored record (zero on failure) with the read's error.
std::pair<ChecksumConfig, Error> Get(ChecksumServ& h, std::string_view group, std::string_view ip) {
  // Gives record and error side by side, so a test can check that a read reports no error and yet
  // yields an empty record.
  auto r = h.GetChecksumData("tx", group, ip);
  return {r ? *r : ChecksumConfig{}, r.error()};
}

using broadcast::testing::LogCapture;
using broadcast::testing::ReadText;
using broadcast::testing::TempDir;
using broadcast::testing::WriteText;

// Dereferences the parse result unchecked, so the text must be a valid RFC 3339 time.
Time At(std::string_view rfc3339) { return *Time::ParseRFC3339(rfc3339); }

struct Store {
  explicit Store(std::int64_t servicesInterval = 60) {
    auto cfg = std::make_shared<config::Config>();
    cfg->SnapshotInterval.Service = servicesInterval;
    // Differs from the services interval of 60 s on purpose of comparison: a group judged by the
    // wrong interval gives a wrong answer in the expiry test.
    cfg->SnapshotInterval.HostInfo = 30;
    clock = std::make_shared<ManualClock>(At("2024-03-01T12:00:00Z"));
    path = dir.File(kChecksumFileName);
    handler = NewChecksumHandler({NewChecksumFileService(path), cfg, clock});
    // Made from a second file service for the same path, yet it yields the records the handler
    // works on: the store goes with the path, not with the service object.
    store = StoreOf(NewChecksumFileService(path));
  }
  TempDir dir;
  std::string path;
  std::shared_ptr<ManualClock> clock;
  ChecksumServPtr handler;
  StorePtr store;  // the handler's records
};

TEST(ChecksumFilePath, BesideTheConfigurationFile) {
  const std::pair<std::string, std::string> cases[] = {
      {"/etc/plugin/vmware_agent_plugin_cfg.json", "/etc/plugin/platform_vmware_checksum_cfg.json"},
      {"vmware_agent_plugin_cfg.json", "platform_vmware_checksum_cfg.json"},
      // Only the first occurrence is replaced.
      {"/a/vmware_agent_plugin_cfg.json/vmware_agent_plugin_cfg.json",
       "/a/platform_vmware_checksum_cfg.json/vmware_agent_plugin_cfg.json"},
      // Another file name never maps onto the configuration file itself.
      {"/etc/plugin/custom.json", "/etc/plugin/platform_vmware_checksum_cfg.json"},
      {"custom.json", "./platform_vmware_checksum_cfg.json"},
      {"", ""},
  };
  // A configuration name other than the usual one is replaced as a whole, keeping its directory:
  // /etc/plugin/custom.json leads to a file in /etc/plugin, a bare custom.json to one in "./". An
  // empty path stays empty.
  for (const auto& [in, want] : cases) EXPECT_EQ(ChecksumFilePath(in), want) << in;
}

TEST(ChecksumMD5, LowercaseHexOfTheJsonText) {
  Store s;
  EXPECT_EQ(*s.handler->GetMD5OnData(agent::JsonBody::Raw("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(*s.handler->GetMD5OnData(agent::JsonBody::Raw("abc")),
            "900150983cd24fb0d6963f7d28e17f72");
  const std::vector<std::string> list{"a"};
  // The checksum covers the encoded text, so a typed value and raw text with the same JSON must
  // agree. A change in how values are encoded would make unchanged bodies look changed.
  EXPECT_EQ(*s.handler->GetMD5OnData(agent::JsonBody(list)),
            *s.handler->GetMD5OnData(agent::JsonBody::Raw(R"(["a"])")));
  // An encoding failure is returned and gives no checksum.
  EXPECT_FALSE(s.handler->GetMD5OnData(agent::JsonBody(std::nan(""))).ok());
}

TEST(ChecksumStore, FirstStoreWritesOneHostWithOneMember) {
  LogCapture logs;
  Store s;
  // No file yet: every body counts as changed, and reads report the missing file.
  EXPECT_TRUE(s.handler->ValidateChange("tx", "abc", "VMWareServices", "10.0.0.1"));
  EXPECT_EQ(logs.Count("ERROR  FileParseError Got error from GetCheckSumConfig method, while "
                       "calling ValidateChange method, the error is JSONFileNotFound"),
            1u)
      << logs.Text();
  auto [zero, err] = Get(*s.handler, "VMWareServices", "10.0.0.1");
  // A missing file is no error for the caller: the read gives a zero record, and only the log
  // tells of the file.
  EXPECT_EQ(err, nullptr);
  EXPECT_TRUE(zero.LastSnapshotSentAt.IsZero());

  // The half second is there to show that fractions survive the way to disk and back.
  ASSERT_EQ(s.handler->SetChecksumData("tx", "0123abcd", At("2024-03-01T12:00:00.5Z"),
                                       "VMWareServices", "10.0.0.1"),
            nullptr);
  // Kept in memory until the store is flushed.
  EXPECT_FALSE(std::filesystem::exists(s.path));
  ASSERT_EQ(s.store->Flush("tx"), nullptr);
  // Compared byte for byte: an indent of three spaces, a final line feed, and only the member that
  // was stored, with no empty entries for other groups.
  EXPECT_EQ(ReadText(s.path), R"({
   "EsxiHostIP": {
      "10.0.0.1": {
         "VMWareServices": {
            "LastSnapshotSentAt": "2024-03-01T12:00:00.5Z",
            "Value": "0123abcd"
         }
      }
   }
}
)");
  auto [got, gerr] = Get(*s.handler, "VMWareServices", "10.0.0.1");
  EXPECT_EQ(gerr, nullptr);
  EXPECT_EQ(got.Value, "0123abcd");
  EXPECT_TRUE(got.LastSnapshotSentAt.Equal(At("2024-03-01T12:00:00.5Z")));
  // Nothing but the temporary file's rename: no leftovers in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(s.dir.Path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(ChecksumStore, SnapshotExpiresOnlyAfterTheIntervalHasPassed) {
  LogCapture logs;
  Store s(60);
  const Time stored = At("2024-03-01T12:00:00.9Z");
  ASSERT_EQ(s.handler->SetChecksumData("tx", "sum", stored, "VMWareServices", "h1"), nullptr);
  ASSERT_EQ(s.handler->SetChecksumData("tx", "info", stored, "VMWareHostInfo", "h1"), nullptr);

  struct Case {
    std::string name;
    // Set from the stored time for each case, not added to the previous one, and no case stores
    // anything, so the order of the cases does not matter.
    std::int64_t after;  // seconds after the stored second
    std::string checksum, group;
    bool want;
  };
  const Case cases[] = {
      {"same body, fresh", 30, "sum", "VMWareServices", false},
      {"same body, expiry second", 60, "sum", "VMWareServices", false},
      {"same body, one second after expiry", 61, "sum", "VMWareServices", true},
      {"other body, fresh", 1, "other", "VMWareServices", true},
      {"host info uses its own interval", 30, "info", "VMWareHostInfo", false},
      {"host info expired", 31, "info", "VMWareHostInfo", true},
      // No member: compared with the empty text; an empty checksum then expires at once.
      {"absent member, empty checksum", 0, "", "VMWareDatastore", true},
      {"unknown group, empty checksum", 0, "", "VMWareSensor", true},
      {"unknown group, a checksum", 0, "sum", "Whatever", true},
  };
  for (const Case& c : cases) {
    // Works on the whole second of the stored time, 12:00:00. For services, 60 gives 12:01:00 and
    // is still fresh, while 61 gives 12:01:01 and has expired.
    s.clock->Set(Time::FromUnix(stored.Unix() + c.after, 100));
    EXPECT_EQ(s.handler->ValidateChange("tx", c.checksum, c.group, "h1"), c.want) << c.name;
  }
  EXPECT_TRUE(s.handler->ValidateChange("tx", "sum", "VMWareServices", "unknown-host"));
  // One line for all the cases: only the one at 61 s expires for this group. A body that differs
  // is logged as a change instead.
  EXPECT_EQ(logs.Count("DEBUG  Snapshot Expired detected true for monitoring group type: "
                       "VMWareServices and ipAddress: h1"),
            1u);
  EXPECT_EQ(logs.Count("DEBUG  Change detected true for monitoring group type: VMWareServices "
                       "and ipAddress: unknown-host"),
            1u);
}

// An interval too large to add to the stored time keeps an unchanged body suppressed; it does
// not wrap into an expiry long past.
TEST(ChecksumStore, HugeSnapshotIntervalNeverExpires) {
  Store s(std::numeric_limits<std::int64_t>::max());
  ASSERT_EQ(
      s.handler->SetChecksumData("tx", "sum", At("2024-03-01T12:00:00Z"), "VMWareServices", "h1"),
      nullptr);
  // Some 75 years later; a sum that wrapped round would lie in the past and report the snapshot as
  // expired.
  s.clock->Set(At("2099-01-01T00:00:00Z"));
  EXPECT_FALSE(s.handler->ValidateChange("tx", "sum", "VMWareServices", "h1"));
  // The huge interval holds back only equal bodies; a different one still counts as changed.
  EXPECT_TRUE(s.handler->ValidateChange("tx", "other", "VMWareServices", "h1"));
}

TEST(ChecksumStore, AddingAMemberKeepsTheOthers) {
  Store s;
  // Written after the handler was made and still seen by it: the file is read on first use, not at
  // construction.
  WriteText(s.path, R"({"EsxiHostIP": {"h1": {"VMWareEvent": {"LastSnapshotSentAt":
      "2024-03-01T11:00:00Z", "Value": ""}}, "h2": {"VMWarePerformance": {"LastSnapshotSentAt":
      "2024-03-01T10:00:00Z", "Value": "p"}}}})");
  // h1 is known, but only with an event record, so the services body has nothing to match and
  // counts as changed.
  EXPECT_TRUE(s.handler->ValidateChange("tx", "sum", "VMWareServices", "h1"));
  ASSERT_EQ(
      s.handler->SetChecksumData("tx", "sum", At("2024-03-01T12:00:00Z"), "VMWareServices", "h1"),
      nullptr);
  // A second store for the same group and host replaces the first, and the checks below expect
  // only "new".
  ASSERT_EQ(
      s.handler->SetChecksumData("tx", "new", At("2024-03-01T12:00:01Z"), "VMWareServices", "h1"),
      nullptr);
  ASSERT_EQ(s.store->Flush("tx"), nullptr);

  auto [event, err] = Get(*s.handler, "VMWareEvent", "h1");
  EXPECT_EQ(err, nullptr);
  EXPECT_TRUE(event.LastSnapshotSentAt.Equal(At("2024-03-01T11:00:00Z")));
  auto [service, err2] = Get(*s.handler, "VMWareServices", "h1");
  EXPECT_EQ(service.Value, "new");
  EXPECT_TRUE(service.LastSnapshotSentAt.Equal(At("2024-03-01T12:00:01Z")));
  const std::string text = ReadText(s.path);
  // h2 was never touched through the handler, but a flush writes the whole set, so its entry must
  // have been loaded and carried over.
  EXPECT_NE(text.find("\"VMWarePerformance\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"h2\""), std::string::npos) << text;
}

// A damaged file is moved aside, byte for byte, and never overwritten; the store carries on from
// memory and the next write holds what it knows.
TEST(ChecksumStore, UnreadableFileIsKeptAsideNotReplaced) {
  LogCapture logs;
  Store s;
  const std::string damaged = R"({"EsxiHostIP": {"h1": {"VMWareServices": )";
  WriteText(s.path, damaged);
  // This first read finds the damage and moves the file aside. The caller sees only an empty
  // record without an error.
  auto [zero, err] = Get(*s.handler, "VMWareServices", "h1");
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(zero.Value, "");
  EXPECT_TRUE(s.handler->ValidateChange("tx", "sum", "VMWareServices", "h1"));
  // Expected once, naming the read that met the damage. The ValidateChange call after it already
  // works from memory.
  EXPECT_EQ(logs.Count("FileParseError Got error from GetCheckSumConfig method, while calling "
                       "GetChecksumData method, the error is JSONFailedToDeserialize"),
            1u)
      << logs.Text();

  std::vector<std::filesystem::path> aside;
  for (const auto& e : std::filesystem::directory_iterator(s.dir.Path())) {
    aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  // Only the start of the name is fixed; what follows differs from case to case, so the real path
  // is taken from the directory listing.
  EXPECT_THAT(aside[0].filename().string(),
              ::testing::StartsWith(std::string(kChecksumFileName) + ".unreadable-"));
  EXPECT_EQ(ReadText(aside[0].string()), damaged);
  EXPECT_EQ(logs.Count("checksum file could not be read and was kept as " + aside[0].string()), 1u)
      << logs.Text();

  ASSERT_EQ(
      s.handler->SetChecksumData("tx", "sum", At("2024-03-01T12:00:00Z"), "VMWareDatastore", "h9"),
      nullptr);
  ASSERT_EQ(s.store->Flush("tx"), nullptr);
  // The new file holds h9 alone. Nothing is salvaged from the damaged text, which mentioned h1,
  // and the copy kept aside stays as it was.
  EXPECT_EQ(ReadText(s.path), R"({
   "EsxiHostIP": {
      "h9": {
         "VMWareDatastore": {
            "LastSnapshotSentAt": "2024-03-01T12:00:00Z",
            "Value": "sum"
         }
      }
   }
}
)");
  EXPECT_EQ(ReadText(aside[0].string()), damaged);
}

// The file damaged on disk while the plug-in runs: a store for one host keeps every other host's
// change-detection state and events window.
TEST(ChecksumStore, AStoreKeepsEveryOtherHostWhenTheFileWasDamaged) {
  Store s;
  for (const char* ip : {"h1", "h2", "h3"}) {
    ASSERT_EQ(s.handler->SetChecksumData("tx", std::string("sum-") + ip, At("2024-03-01T11:00:00Z"),
                                         "VMWareServices", ip),
              nullptr);
    ASSERT_EQ(s.handler->SetChecksumData("tx", "", At("2024-03-01T11:30:00Z"), "VMWareEvent", ip),
              nullptr);
  }
  ASSERT_EQ(s.store->Flush("tx"), nullptr);
  // Cuts the file off after a flush, when memory already holds all three hosts.
  WriteText(s.path, "{\"EsxiHostIP\": {\"h1\"");

  ASSERT_EQ(s.handler->SetChecksumData("tx", "sum-h4", At("2024-03-01T12:00:00Z"), "VMWareServices",
                                       "h4"),
            nullptr);
  ASSERT_EQ(s.store->Flush("tx"), nullptr);
  // Reads the disk through a new file service, so the result shows what was written and not what
  // memory holds. Four entries are the three earlier hosts and h4.
  auto file = NewChecksumFileService(s.path)->GetCheckSumConfig();
  ASSERT_TRUE(file.ok()) << ErrorText(file.error());
  ASSERT_EQ(file->size(), 4u);
  for (const char* ip : {"h1", "h2", "h3"}) {
    const HostChecksums& entry = file->at(ip);
    ASSERT_TRUE(entry.Service && entry.Event) << ip;
    EXPECT_EQ(entry.Service->Value, std::string("sum-") + ip);
    EXPECT_TRUE(entry.Event->LastSnapshotSentAt.Equal(At("2024-03-01T11:30:00Z"))) << ip;
  }
  // The services records were stored at 11:00:00 with an interval of 60 s, so 30 s later an equal
  // checksum must be held back. This shows that the state for h2 still works, not just that it is
  // in the file.
  s.clock->Set(At("2024-03-01T11:00:30Z"));  // within the services snapshot interval
  EXPECT_FALSE(s.handler->ValidateChange("tx", "sum-h2", "VMWareServices", "h2"));
}

// Records of one file; reads fail as a damaged file does, and moving it aside fails too.
class StuckFile final : public CfgService {
 public:
  Result<EsxiHostDetailsMap> GetCheckSumConfig() override {
    // Carries the code for unparsable content, which makes the store try SetAside. A missing file
    // has another code and needs no moving.
    return exception::New(std::string(json::kJSONFailedToDeserialize), MakeError("damaged"));
  }
  Error SetChecksumConfig(const EsxiHostDetailsMap&) override {
    ++writes;
    return nullptr;
  }
  std::mutex& UpdateMutex() override { return mu; }
  Result<std::string> SetAside() override {
    // Fails until the test clears `stuck`, which plays a directory that becomes writable again.
    if (stuck) return MakeError("read-only directory");
    return std::string("aside");
  }
  std::mutex mu;
  bool stuck = true;
  int writes = 0;
};

TEST(ChecksumStore, AFileThatCannotBeMovedAsideIsNeverOverwritten) {
  LogCapture logs;
  const auto file = std::make_shared<StuckFile>();
  // No configuration and no clock: storing, flushing and reading records need neither.
  const auto h = NewChecksumHandler({file, nullptr, nullptr});
  const StorePtr store = StoreOf(file);
  // Succeeds although the file is unusable, because it only changes memory.
  ASSERT_EQ(h->SetChecksumData("tx", "sum", Time::Now(), "VMWareServices", "h1"), nullptr);
  EXPECT_NE(store->Flush("tx"), nullptr);
  // The second attempt must fail as well and log again: a failed flush neither drops the pending
  // change nor lets the next one write over the file.
  EXPECT_NE(store->Flush("tx"), nullptr);
  EXPECT_EQ(file->writes, 0);
  EXPECT_EQ(logs.Count("checksum file not written: it could not be read nor moved aside: "
                       "read-only directory"),
            2u)
      << logs.Text();
  // Once it could be moved, what memory holds is written.
  file->stuck = false;
  EXPECT_EQ(store->Flush("tx"), nullptr);
  EXPECT_EQ(file->writes, 1);
  EXPECT_EQ(Get(*h, "VMWareServices", "h1").first.Value, "sum");
}

// At most one write per flush, none when nothing changed; hosts no longer configured are dropped,
// and an empty host list (not yet delivered) drops nothing.
TEST(ChecksumStore, FlushWritesOnlyChangesAndPrunesRemovedHosts) {
  Store s;
  for (const char* ip : {"h1", "h2", "h3"}) {
    ASSERT_EQ(
        s.handler->SetChecksumData("tx", "sum", At("2024-03-01T11:00:00Z"), "VMWareEvent", ip),
        nullptr);
  }
  ASSERT_EQ(s.store->Flush("tx"), nullptr);
  const auto written = std::filesystem::last_write_time(s.path);
  // Sets the file's time back an hour, so that any rewrite shows up even where timestamps are
  // coarse.
  std::filesystem::last_write_time(s.path, written - std::chrono::hours(1));
  s.store->Retain({});
  // h4 has no records. Naming it must neither create an entry nor count as a change to be written.
  s.store->Retain({"h1", "h2", "h3", "h4"});
  ASSERT_EQ(s.store->Flush("tx"), nullptr);
  EXPECT_EQ(std::filesystem::last_write_time(s.path), written - std::chrono::hours(1))
      << "rewritten without a change";

  // h2 is left out and so dropped; the order of the names plays no part. The checks below look for
  // it both on disk and in memory.
  s.store->Retain({"h3", "h1"});
  ASSERT_EQ(s.store->Flush("tx"), nullptr);
  auto file = NewChecksumFileService(s.path)->GetCheckSumConfig();
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->size(), 2u);
  EXPECT_TRUE(file->contains("h1") && file->contains("h3"));
  EXPECT_TRUE(Get(*s.handler, "VMWareEvent", "h2").first.LastSnapshotSentAt.IsZero());
}

TEST(ChecksumStore, ConcurrentStoresFromSeveralHandlersLoseNothing) {
  TempDir dir;
  const std::string path = dir.File(kChecksumFileName);
  constexpr int kThreads = 4, kHosts = 15;
  {
    // The inner scope joins all threads at its end, so the flush and the reads below see finished
    // work.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop changes it while the threads run; the rest is
      // shared by reference and outlives them.
      threads.emplace_back([&, t] {
        // Handlers share nothing but the file.
        auto h = NewChecksumHandler({NewChecksumFileService(path), nullptr, nullptr});
        for (int i = 0; i < kHosts; ++i) {
          // Each thread writes addresses of its own, thread 2 and host 7 giving 10.0.2.7. All 4 ×
          // 15 = 60 records must therefore survive, and each value names its address, so a mix-up
          // would show too.
          const std::string ip = "10.0." + std::to_string(t) + "." + std::to_string(i);
          EXPECT_EQ(h->SetChecksumData("tx", "v" + ip, Time::Now(), "VMWareServices", ip), nullptr);
        }
      });
    }
  }
  auto h = NewChecksumHandler({NewChecksumFileService(path), nullptr, nullptr});
  // One flush through yet another service object writes what all the handlers stored.
  ASSERT_EQ(StoreOf(NewChecksumFileService(path))->Flush("tx"), nullptr);
  auto file = NewChecksumFileService(path)->GetCheckSumConfig();
  ASSERT_TRUE(file.ok());
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kHosts; ++i) {
      const std::string ip = "10.0." + std::to_string(t) + "." + std::to_string(i);
      // Each record is checked twice, in memory through the handler and then in the file as read
      // back.
      auto [got, err] = Get(*h, "VMWareServices", ip);
      EXPECT_EQ(err, nullptr);
      EXPECT_EQ(got.Value, "v" + ip);
      ASSERT_TRUE(file->contains(ip) && file->at(ip).Service) << ip;
      EXPECT_EQ(file->at(ip).Service->Value, "v" + ip);
    }
  }
}

TEST(ChecksumStore, BlankPathCannotBeWritten) {
  LogCapture logs;
  for (const char* path : {"", "  \t"}) {
    const auto file = NewChecksumFileService(path);
    auto h = NewChecksumHandler({file, nullptr, nullptr});
    // Storing works without a usable path; only the flush reports the problem. A path of blanks is
    // treated like an empty one.
    EXPECT_EQ(h->SetChecksumData("tx", "sum", Time::Now(), "VMWareServices", "h1"), nullptr);
    EXPECT_EQ(ErrorText(StoreOf(file)->Flush("tx")), "Unable to locate checksum file")
        << "'" << path << "'";
    // Kept in memory all the same.
    EXPECT_EQ(Get(*h, "VMWareServices", "h1").first.Value, "sum");
  }
}

}  // namespace
}  // namespace vmwp::checksum
