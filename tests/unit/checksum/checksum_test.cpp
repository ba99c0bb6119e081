#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "checksum/checksum_file.h"
#include "core/clock.h"
#include "unit/broadcast/fakes.h"

namespace vmwp::checksum {
namespace {

// The stored record (zero on failure) with the read's error.
std::pair<ChecksumConfig, Error> Get(ChecksumServ& h, std::string_view group, std::string_view ip) {
  auto r = h.GetChecksumData("tx", group, ip);
  return {r ? *r : ChecksumConfig{}, r.error()};
}

using broadcast::testing::LogCapture;
using broadcast::testing::ReadText;
using broadcast::testing::TempDir;
using broadcast::testing::WriteText;

Time At(std::string_view rfc3339) { return *Time::ParseRFC3339(rfc3339); }

struct Store {
  explicit Store(std::int64_t servicesInterval = 60) {
    auto cfg = std::make_shared<config::Config>();
    cfg->SnapshotInterval.Service = servicesInterval;
    cfg->SnapshotInterval.HostInfo = 30;
    clock = std::make_shared<ManualClock>(At("2024-03-01T12:00:00Z"));
    path = dir.File(kChecksumFileName);
    handler = NewChecksumHandler({NewChecksumFileService(path), cfg, clock});
  }
  TempDir dir;
  std::string path;
  std::shared_ptr<ManualClock> clock;
  ChecksumServPtr handler;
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
  for (const auto& [in, want] : cases) EXPECT_EQ(ChecksumFilePath(in), want) << in;
}

TEST(ChecksumMD5, LowercaseHexOfTheJsonText) {
  Store s;
  EXPECT_EQ(*s.handler->GetMD5OnData(agent::JsonBody::Raw("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(*s.handler->GetMD5OnData(agent::JsonBody::Raw("abc")),
            "900150983cd24fb0d6963f7d28e17f72");
  const std::vector<std::string> list{"a"};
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
  EXPECT_NE(err, nullptr);
  EXPECT_TRUE(zero.LastSnapshotSentAt.IsZero());

  ASSERT_EQ(s.handler->SetChecksumData("tx", "0123abcd", At("2024-03-01T12:00:00.5Z"),
                                       "VMWareServices", "10.0.0.1"),
            nullptr);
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
    s.clock->Set(Time::FromUnix(stored.Unix() + c.after, 100));
    EXPECT_EQ(s.handler->ValidateChange("tx", c.checksum, c.group, "h1"), c.want) << c.name;
  }
  EXPECT_TRUE(s.handler->ValidateChange("tx", "sum", "VMWareServices", "unknown-host"));
  EXPECT_EQ(logs.Count("DEBUG  Snapshot Expired detected true for monitoring group type: "
                       "VMWareServices and ipAddress: h1"),
            1u);
  EXPECT_EQ(logs.Count("DEBUG  Change detected true for monitoring group type: VMWareServices "
                       "and ipAddress: unknown-host"),
            1u);
}

TEST(ChecksumStore, AddingAMemberKeepsTheOthers) {
  Store s;
  WriteText(s.path, R"({"EsxiHostIP": {"h1": {"VMWareEvent": {"LastSnapshotSentAt":
      "2024-03-01T11:00:00Z", "Value": ""}}, "h2": {"VMWarePerformance": {"LastSnapshotSentAt":
      "2024-03-01T10:00:00Z", "Value": "p"}}}})");
  EXPECT_TRUE(s.handler->ValidateChange("tx", "sum", "VMWareServices", "h1"));
  ASSERT_EQ(
      s.handler->SetChecksumData("tx", "sum", At("2024-03-01T12:00:00Z"), "VMWareServices", "h1"),
      nullptr);
  ASSERT_EQ(
      s.handler->SetChecksumData("tx", "new", At("2024-03-01T12:00:01Z"), "VMWareServices", "h1"),
      nullptr);

  auto [event, err] = Get(*s.handler, "VMWareEvent", "h1");
  EXPECT_EQ(err, nullptr);
  EXPECT_TRUE(event.LastSnapshotSentAt.Equal(At("2024-03-01T11:00:00Z")));
  auto [service, err2] = Get(*s.handler, "VMWareServices", "h1");
  EXPECT_EQ(service.Value, "new");
  EXPECT_TRUE(service.LastSnapshotSentAt.Equal(At("2024-03-01T12:00:01Z")));
  const std::string text = ReadText(s.path);
  EXPECT_NE(text.find("\"VMWarePerformance\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"h2\""), std::string::npos) << text;
}

TEST(ChecksumStore, DamagedFileIsReplacedByTheNextStore) {
  LogCapture logs;
  Store s;
  WriteText(s.path, R"({"EsxiHostIP": {"h1": {"VMWareServices": )");
  auto [zero, err] = Get(*s.handler, "VMWareServices", "h1");
  EXPECT_NE(err, nullptr);
  EXPECT_EQ(zero.Value, "");
  EXPECT_TRUE(s.handler->ValidateChange("tx", "sum", "VMWareServices", "h1"));

  ASSERT_EQ(
      s.handler->SetChecksumData("tx", "sum", At("2024-03-01T12:00:00Z"), "VMWareDatastore", "h9"),
      nullptr);
  EXPECT_EQ(logs.Count("FileParseError Got error from GetCheckSumConfig method, while calling "
                       "SetChecksumData method, the error is JSONFailedToDeserialize"),
            1u)
      << logs.Text();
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
}

TEST(ChecksumStore, ConcurrentStoresFromSeveralHandlersLoseNothing) {
  TempDir dir;
  const std::string path = dir.File(kChecksumFileName);
  constexpr int kThreads = 4, kHosts = 15;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Handlers share nothing but the file.
        auto h = NewChecksumHandler({NewChecksumFileService(path), nullptr, nullptr});
        for (int i = 0; i < kHosts; ++i) {
          const std::string ip = "10.0." + std::to_string(t) + "." + std::to_string(i);
          EXPECT_EQ(h->SetChecksumData("tx", "v" + ip, Time::Now(), "VMWareServices", ip), nullptr);
        }
      });
    }
  }
  auto h = NewChecksumHandler({NewChecksumFileService(path), nullptr, nullptr});
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kHosts; ++i) {
      const std::string ip = "10.0." + std::to_string(t) + "." + std::to_string(i);
      auto [got, err] = Get(*h, "VMWareServices", ip);
      EXPECT_EQ(err, nullptr);
      EXPECT_EQ(got.Value, "v" + ip);
    }
  }
}

TEST(ChecksumStore, BlankPathCannotBeWritten) {
  for (const char* path : {"", "  \t"}) {
    auto h = NewChecksumHandler({NewChecksumFileService(path), nullptr, nullptr});
    const Error err = h->SetChecksumData("tx", "sum", Time::Now(), "VMWareServices", "h1");
    EXPECT_EQ(ErrorText(err), "Unable to locate checksum file") << "'" << path << "'";
  }
}

}  // namespace
}  // namespace vmwp::checksum
