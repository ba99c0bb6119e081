#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <sstream>

#include "app/args.h"
#include "app/bootstrap.h"
#include "app/build_info.h"
#include "app/collect_command.h"
#include "app/metadata.h"
#include "app/run.h"
#include "hosts/manager.h"
#include "unit/broadcast/fakes.h"
#include "vsphere/client.h"

namespace vmwp::app {
namespace {

using Args = std::vector<std::string>;

void ResetArgs() {
  ConfigFile = std::string(kDefaultConfigFile);
  LogFile = "tlw_vmware_agent_plugin.log";
  CoreToPluginPipe = std::string(kDefaultCoreToPluginPipe);
  PluginToCorePipe = std::string(kDefaultPluginToCorePipe);
  LoggerPipe = std::string(kDefaultLoggerPipe);
}

TEST(ApplyArgs, TakesPresentPositionsUnchangedAndKeepsTheRest) {
  const struct {
    Args args;
    std::string config, log, core_to_plugin, plugin_to_core, logger;
  } cases[] = {
      {{},
       "vmware_agent_plugin_cfg.json",
       "tlw_vmware_agent_plugin.log",
       R"(\\.\pipe\CoreToVmware)",
       R"(\\.\pipe\VmwareToCore)",
       R"(\\.\pipe\logger)"},
      {{"/opt/p/plugin"},
       "vmware_agent_plugin_cfg.json",
       "tlw_vmware_agent_plugin.log",
       R"(\\.\pipe\CoreToVmware)",
       R"(\\.\pipe\VmwareToCore)",
       R"(\\.\pipe\logger)"},
      {{"plugin", "c.json"},
       "c.json",
       "tlw_vmware_agent_plugin.log",
       R"(\\.\pipe\CoreToVmware)",
       R"(\\.\pipe\VmwareToCore)",
       R"(\\.\pipe\logger)"},
      {{"plugin", "", ""},
       "",
       "",
       R"(\\.\pipe\CoreToVmware)",
       R"(\\.\pipe\VmwareToCore)",
       R"(\\.\pipe\logger)"},
      {{"plugin", "c.json", "l.log", "in", "out", "lg", "extra"},
       "c.json",
       "l.log",
       "in",
       "out",
       "lg"},
  };
  for (const auto& c : cases) {
    ResetArgs();
    ApplyArgs(c.args);
    EXPECT_EQ(ConfigFile, c.config);
    EXPECT_EQ(LogFile, c.log);
    EXPECT_EQ(CoreToPluginPipe, c.core_to_plugin);
    EXPECT_EQ(PluginToCorePipe, c.plugin_to_core);
    EXPECT_EQ(LoggerPipe, c.logger);
  }
  ResetArgs();
}

TEST(SetupOsArgs, DerivesPathsAsStartUpDoes) {
  const struct {
    Args args;
    std::string config, log, exe_dir;
  } cases[] = {
      // Program path alone: the default configuration file relative to the working directory.
      {{"/opt/vmware/platform-vmware-plugin"},
       "vmware_agent_plugin_cfg.json",
       "tlw_vmware_agent_plugin.log",
       "/opt/vmware"},
      {{"platform-vmware-plugin"},
       "vmware_agent_plugin_cfg.json",
       "tlw_vmware_agent_plugin.log",
       "."},
      {{"./bin//plugin", "/etc/c.json"}, "/etc/c.json", "tlw_vmware_agent_plugin.log", "bin"},
      // An empty argument 1 empties the configuration path (ApplyArgs took it as the default).
      {{"/p/plugin", ""}, "", "tlw_vmware_agent_plugin.log", "/p"},
      {{"/p/plugin", "c.json", "/var/log/p.log"}, "c.json", "/var/log/p.log", "/p"},
      // An empty program path leaves the executable directory unset.
      {{"", "c.json"}, "c.json", "tlw_vmware_agent_plugin.log", ""},
      {{}, "vmware_agent_plugin_cfg.json", "tlw_vmware_agent_plugin.log", ""},
  };
  for (const auto& c : cases) {
    ResetArgs();
    ApplyArgs(c.args);
    serviceInit paths;
    paths.SetupOsArgs(ConfigFile, LogFile, c.args, 1, 2);
    EXPECT_EQ(paths.GetConfigPath(), c.config) << ::testing::PrintToString(c.args);
    EXPECT_EQ(paths.GetLogFilePath(), c.log) << ::testing::PrintToString(c.args);
    EXPECT_EQ(paths.GetExecutablePath(), c.exe_dir) << ::testing::PrintToString(c.args);
  }
  ResetArgs();
}

TEST(SetupOsArgs, EmptyArgumentKeepsAnExplicitDefault) {
  serviceInit paths;
  paths.SetupOsArgs("default.json", "default.log", {"/p/x", "", ""}, 1, 2);
  EXPECT_EQ(paths.GetConfigPath(), "default.json");
  EXPECT_EQ(paths.GetLogFilePath(), "default.log");
  EXPECT_EQ(&GetServiceInit(), &GetServiceInit());
}

TEST(LogFilePath, ProgramDirectoryUnlessThereAreThreeArguments) {
  EXPECT_EQ(LogFilePath({"/p/x"}, "/abs/p"), "/abs/p/vmware_agent_plugin.log");
  EXPECT_EQ(LogFilePath({"/p/x", "c.json"}, "/abs/p"), "/abs/p/vmware_agent_plugin.log");
  EXPECT_EQ(LogFilePath({"/p/x", "c.json", "rel/l.log"}, "/abs/p"), "rel/l.log");
  EXPECT_EQ(LogFilePath({"/p/x", "c.json", ""}, "/abs/p"), "");
}

TEST(LoggerSettings, MatchStartUpBeforeAndAfterTheConfiguration) {
  const log::Config first = InitialLoggerConfig("/l/p.log");
  EXPECT_EQ(first.Name, "");
  EXPECT_EQ(first.FileName, "/l/p.log");
  EXPECT_EQ(first.MaxSize, 50);
  EXPECT_EQ(first.MaxBackups, 1);
  EXPECT_EQ(first.LogLevel, log::kLevelInfo);
  EXPECT_EQ(first.ServiceName, "VMWARE-PLUGIN");
  EXPECT_EQ(first.Destination, log::kDestFile);
  EXPECT_EQ(first.LogFormat, "");

  const log::Config second = ConfiguredLoggerConfig("/l/p.log", log::kLevelDebug, 7, 3);
  EXPECT_EQ(second.Name, "");
  EXPECT_EQ(second.FileName, "/l/p.log");
  EXPECT_EQ(second.MaxSize, 7);
  EXPECT_EQ(second.MaxBackups, 3);
  EXPECT_EQ(second.LogLevel, log::kLevelDebug);
  EXPECT_EQ(second.ServiceName, "VMWARE-PLUGIN");
  EXPECT_EQ(second.Destination, log::kDestFile);
  EXPECT_EQ(ConfiguredLoggerConfig("", {}, 1LL << 40, -1).MaxSize, INT32_MAX);
}

TEST(ParseRFC1123Z, ReadsTheNumericZoneLayout) {
  auto t = ParseRFC1123Z("Mon, 27 Nov 2023 08:26:15 +0000");
  ASSERT_TRUE(t.ok()) << ErrorText(t.error());
  EXPECT_EQ(t->FormatRFC3339Nano(), "2023-11-27T08:26:15Z");
  auto z = ParseRFC1123Z("Thu, 29 Feb 2024 23:59:59 +0530");
  ASSERT_TRUE(z.ok()) << ErrorText(z.error());
  EXPECT_EQ(z->FormatRFC3339Nano(), "2024-02-29T23:59:59+05:30");
  EXPECT_EQ(z->UTC().FormatRFC3339Nano(), "2024-02-29T18:29:59Z");
  for (const char* bad : {"", "Mon, 27 Nov 2023 08:26:15 UTC", "Mon, 27 Nov 2023 08:26:15",
                          "Mon, 7 Nov 2023 08:26:15 +0000", "Mon, 27 Foo 2023 08:26:15 +0000",
                          "27 Nov 2023 08:26:15 +0000", "Mon, 30 Feb 2023 08:26:15 +0000",
                          "Mon, 27 Nov 2023 24:00:00 +0000", "Mon, 27 Nov 2023 08:26:15 +0000 "}) {
    EXPECT_FALSE(ParseRFC1123Z(bad).ok()) << bad;
  }
}

TEST(Metadata, EmbeddedTextCarriesTheBuildSettings) {
  const auto v = boost::json::parse(MetadataJSON());
  const auto& fixed = v.at("FixedFileInfo");
  EXPECT_EQ(fixed.at("FileVersion").at("Patch").as_int64(), build::kVersionPatch);
  EXPECT_EQ(fixed.at("FileType").as_string(), "01");
  const auto& strings = v.at("StringFileInfo");
  EXPECT_EQ(strings.at("FileDescription").as_string(), "platform-vmware-plugin");
  EXPECT_EQ(strings.at("LegalCopyright").as_string(), build::kCopyright);
  EXPECT_EQ(strings.at("OriginalFilename").as_string(), "platform-vmware-plugin.exe");
  EXPECT_EQ(strings.at("ProductVersion").as_string(),
            std::to_string(build::kVersionMajor) + "." + std::to_string(build::kVersionMinor) +
                "." + std::to_string(build::kVersionPatch));
  EXPECT_EQ(strings.at("ProductName").as_string(), "Quennelgrid");
  EXPECT_EQ(v.at("VarFileInfo").at("Translation").at("LangID").as_string(), "0409");

  auto m = GetMetadata();
  ASSERT_TRUE(m.ok()) << ErrorText(m.error());
  EXPECT_EQ(m->FixedFileInfo.FileVersion.Major, build::kVersionMajor);
  EXPECT_EQ(m->StringFileInfo.Filename, "platform-vmware-plugin.exe");
  EXPECT_EQ(m->CompiledOn.FormatRFC3339Nano(), "2023-11-27T08:26:15Z");
  EXPECT_EQ(m->BuildSHA, build::kBuildSHA);
  auto again = GetMetadata();
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->RunningSince.Equal(m->RunningSince));  // cached
}

TEST(Metadata, MembersMatchWithoutCaseAndBadCompileTimeFallsBackToNow) {
  const Time now = Time::FromUnix(1700000000, 5);
  ::testing::internal::CaptureStdout();
  auto m =
      MakeMetadata("27/11/2023", "abc123",
                   R"({"stringfileinfo": {"ORIGINALFILENAME": "x.exe", "productversion": "2.1"},
                            "fixedFileInfo": {"fileversion": {"MAJOR": 2, "minor": 1}}})",
                   now);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(m.ok()) << ErrorText(m.error());
  EXPECT_THAT(out, ::testing::HasSubstr("27/11/2023"));
  EXPECT_EQ(out.back(), '\n');
  EXPECT_TRUE(m->CompiledOn.Equal(now));
  EXPECT_EQ(m->StringFileInfo.Filename, "x.exe");
  EXPECT_EQ(m->FixedFileInfo.FileVersion.String(), "2.1.0.0");
  const Version v = VersionFrom(*m);
  EXPECT_EQ(v.Name, "x.exe");
  EXPECT_EQ(v.FileVersion, "2.1.0.0");
  EXPECT_EQ(v.ProductVersion, "2.1");
  EXPECT_EQ(v.BuildSHA, "abc123");

  EXPECT_FALSE(
      MakeMetadata("Mon, 27 Nov 2023 08:26:15 +0000", "", "{\"FixedFileInfo\": 3}", now).ok());
}

TEST(Version, JsonKeysInOrderWithZeroLastModified) {
  auto m = MakeMetadata("Mon, 27 Nov 2023 08:26:15 +0000", "sha1", MetadataJSON(),
                        Time::FromUnix(1700000000, 120000000));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(
      VersionJSON(VersionFrom(*m)),
      R"({"name":"platform-vmware-plugin.exe","file_version":")" +
          std::to_string(build::kVersionMajor) + "." + std::to_string(build::kVersionMinor) + "." +
          std::to_string(build::kVersionPatch) + "." + std::to_string(build::kVersionBuild) +
          R"(","product_version":")" + std::to_string(build::kVersionMajor) + "." +
          std::to_string(build::kVersionMinor) + "." + std::to_string(build::kVersionPatch) +
          R"(","lastModifiedOn":"0001-01-01T00:00:00Z","build_sha":"sha1",)"
          R"("compiled_on":"2023-11-27T08:26:15Z","running_since":"2023-11-14T22:13:20.12Z"})");

  std::ostringstream out;
  ASSERT_EQ(WriteVersion(out), nullptr);
  EXPECT_EQ(out.str().find('\n'), std::string::npos);
  const auto obj = boost::json::parse(out.str()).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : obj) keys.emplace_back(kv.key());
  EXPECT_THAT(keys,
              ::testing::ElementsAre("name", "file_version", "product_version", "lastModifiedOn",
                                     "build_sha", "compiled_on", "running_since"));
}

// A hosts service whose targets are all out of reach.
class NoTargets final : public hosts::Manager {
 public:
  hosts::StatusChannel Disconnected() override { return ch_; }
  hosts::HostDataMap GetAllHosts() override { return {}; }
  Result<std::vector<model::Server>> GetHostsInformation(std::string_view) override {
    return std::vector<model::Server>{};
  }
  hosts::HostListChannel Hosts(std::string_view) override { return hosts::HostListChannel(0); }

 private:
  hosts::StatusChannel ch_{0};
};

// Restores the pipe names that a test changes.
struct PipeEnv {
  std::string core_to_plugin = CoreToPluginPipe;
  std::string plugin_to_core = PluginToCorePipe;
  ~PipeEnv() {
    CoreToPluginPipe = core_to_plugin;
    PluginToCorePipe = plugin_to_core;
  }
};

TEST(Bootstrap, HostListThatCannotBeFetchedStopsTheWiring) {
  PipeEnv env;
  config::Config cfg;
  cfg.WebFunctionCallAttempt = 0;  // no fetch attempt: the list is missing at once
  PluginToCorePipe = "/nonexistent/plugin-to-core.sock";
  auto [main_ctx, main_cancel] = WithCancel(Context::Background());
  auto [reload_ctx, reload_cancel] = WithCancel(Context::Background());
  const Factories f = DefaultFactories();
  EXPECT_EQ(ErrorText(f.Bootstrap(main_ctx, cfg, main_cancel, reload_ctx, reload_cancel, "tx", f)),
            "failed to create new hosts service: no hosts found on DC");
}

TEST(Bootstrap, ServerThatStopsAtOnceEndsTheWiringWithoutError) {
  PipeEnv env;
  Factories f = DefaultFactories();
  f.NewService = [](const Context&, const config::Config&, agent::Client&, std::string,
                    agent::WebFunctionService&, hosts::BoolChannel, hosts::BoolChannel,
                    hosts::BoolChannel) -> Result<hosts::ManagerPtr> {
    return hosts::ManagerPtr(std::make_shared<NoTargets>());
  };
  char dir[] = "/tmp/vmwp-bootstrap-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  CoreToPluginPipe = std::string(dir) + "/core-to-plugin.sock";
  config::Config cfg;
  cfg.BroadcastInterval["services"] = "1h";
  auto [main_ctx, main_cancel] = WithCancel(Context::Background());
  auto [reload_ctx, reload_cancel] = WithCancel(main_ctx);
  main_cancel();  // the server finds its context ended and returns at once
  EXPECT_EQ(f.Bootstrap(main_ctx, cfg, main_cancel, reload_ctx, reload_cancel, "tx", f), nullptr);
  std::filesystem::remove_all(dir);
}

// The configuration's page size reaches the vSphere sessions through the transport settings;
// a record built in code with a value that loading refuses is held to the range.
TEST(ApplyTransportSettings, CarriesTheRetrievePageSize) {
  const vsphere::TransportSettings saved = vsphere::GetTransportSettings();
  const struct {
    std::int64_t configured;
    std::int32_t applied;
  } cases[] = {{7, 7}, {500, 500}, {0, 1}, {-3, 1}, {std::int64_t{1} << 40, 2147483647}};
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.RetrievePageSize = c.configured;
    ApplyTransportSettings(cfg);
    EXPECT_EQ(vsphere::GetTransportSettings().retrieve_page_size, c.applied) << c.configured;
  }
  vsphere::SetTransportSettings(saved);
}

TEST(BroadcasterTable, DefaultCollectorsProvideTheResourceKindsOfThisBuild) {
  // The routes are made from the same collectors, so a kind in the table is also served.
  const auto collectors = DefaultCollectors();
  broadcast::testing::FakeAgentClient client;
  const TableDeps deps{client, nullptr,    nullptr, nullptr, {}, std::make_shared<ManualClock>(),
                       "",     collectors, nullptr};
  const broadcast::BroadcasterTable table = BuildBroadcasterTable(config::Config{}, deps);
  for (const char* key :
       {"asset", "hostsInventory", "hostsPerformance", "genericperformancecounterinfo"}) {
    ASSERT_TRUE(collectors.contains(key)) << key;
    EXPECT_NE(collectors.at(key)(), nullptr) << key;
    EXPECT_TRUE(table.contains(key)) << key;
  }
}

// Checksum records of a table kept in memory; counts the writes.
class CountingChecksums final : public checksum::CfgService {
 public:
  Result<checksum::EsxiHostDetailsMap> GetCheckSumConfig() override { return hosts; }
  Error SetChecksumConfig(const checksum::EsxiHostDetailsMap& written) override {
    hosts = written;
    ++writes;
    return nullptr;
  }
  std::mutex& UpdateMutex() override { return mu; }
  std::mutex mu;
  checksum::EsxiHostDetailsMap hosts;
  int writes = 0;
};

// A pass of a broadcaster that keeps checksums ends with one write of the records, without the
// targets no longer in the host list; a pass that changed nothing writes nothing.
TEST(BroadcasterTable, APassWritesTheChecksumsOnceWithoutRemovedTargets) {
  const auto collectors = DefaultCollectors();
  broadcast::testing::FakeAgentClient client;
  const auto records = std::make_shared<CountingChecksums>();
  for (const char* ip : {"10.0.0.1", "10.0.0.2"}) {
    records->hosts[ip].Event = checksum::ChecksumConfig{Time::FromUnix(1700000000), ""};
  }
  const TableDeps deps{client,
                       std::make_shared<broadcast::testing::FakeManager>(),
                       nullptr,
                       nullptr,
                       [] {
                         model::Host h;
                         h.Address = "10.0.0.1";
                         return std::make_shared<const std::vector<model::Host>>(1, h);
                       },
                       std::make_shared<ManualClock>(),
                       "",
                       collectors,
                       nullptr,
                       records};
  const broadcast::BroadcasterTable table = BuildBroadcasterTable(config::Config{}, deps);
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_EQ(table.at("hostsInfo")->Broadcast("tx", Context::Background(), client), nullptr);
  }
  EXPECT_EQ(records->writes, 1);
  EXPECT_EQ(records->hosts.size(), 1u);
  EXPECT_TRUE(records->hosts.contains("10.0.0.1"));
}

// A refused --url is echoed without the user and password it may carry.
TEST(CollectCommand, RefusedUrlIsEchoedWithoutCredentials) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://admin:s3cret@10.0.0.1/sdk", "https://***@10.0.0.1/sdk"},
      {"http://admin:s3cret@10.0.0.1/sdk", "http://***@10.0.0.1/sdk"},
      {"https://ad min:s3/c?r#e@t@10.0.0.1:443/sdk?x", "https://***@10.0.0.1:443/sdk?x"},
      {"https://10.0.0.1/other", "https://10.0.0.1/other"},
  };
  for (const auto& [url, shown] : cases) {
    std::istringstream in;
    std::ostringstream out, err;
    const int status =
        RunCollect({"--url", url, "--user", "u"}, ".", {in, out, err, "pw"}, DefaultFactories());
    EXPECT_EQ(status, kCollectUsage) << url;
    EXPECT_NE(err.str().find(std::string("got \"") + shown + "\""), std::string::npos) << err.str();
    EXPECT_EQ(err.str().find("s3"), std::string::npos) << err.str();
  }
}

TEST(DirName, CleansTheDirectoryPart) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"prog", "."},
      {"/prog", "/"},
      {"/a/b/prog", "/a/b"},
      {"a//b/./prog", "a/b"},
      {"../x/prog", "../x"},
      {"/a/", "/a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(DirName(in), want) << in;
}

}  // namespace
}  // namespace vmwp::app
