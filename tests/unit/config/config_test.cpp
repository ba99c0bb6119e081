/*
 * Checks how JSON text and environment variables become a Config, and what happens when either
 * holds values that cannot be used. Most tests feed literal JSON and a map-backed lookup through
 * Parse, then inspect the fields directly or through readers such as PingInterval, which turn
 * stored duration texts into intervals. Bad input has two outcomes here: an unusable interval is
 * replaced and logged as a warning, while wrong types, unconvertible variables and out-of-range
 * limits make Parse fail with an exact message. The ConfigLoad tests add the file system and the
 * record held for the whole process, which a successful Load replaces and a failed one leaves
 * alone. The last tests cover the thread-shared holder and the path cleaning.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "support/log_capture.h"

namespace vmwp::config {
namespace {

using std::chrono::seconds;

// Builds a lookup that owns its variables, so it stays valid after the caller's map is gone. An
// absent name gives nullopt while a variable set to "" gives an empty string; tests depend on that
// difference, because a set but empty variable still replaces a field.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Parses text that is expected to be valid. It returns a value, so it cannot use ASSERT, which
// needs a void function; on failure it records the error text and hands back a default Config so
// the caller's checks still run. The default empty map keeps variables of the real process out of
// the result.
Config MustParse(std::string_view text, std::map<std::string, std::string> env = {}) {
  auto r = Parse(text, Env(std::move(env)));
  EXPECT_TRUE(r.ok()) << ErrorText(r.error());
  return r.ok() ? *r : Config{};
}

TEST(ConfigParse, EmptyObjectYieldsBuiltInValues) {
  const Config c = MustParse("{}");
  // The whole-record comparison catches a field that parsing an empty object would disturb. The
  // literals after it pin the defaults themselves, which this line alone would not notice
  // changing.
  EXPECT_EQ(c, Config{});
  EXPECT_EQ(c.PluginPath.Hosts, "/vmware/hosts");
  EXPECT_EQ(c.PluginPath.GenericPerf, "/vmware/generic_performance_counter");
  EXPECT_EQ(c.PluginPath.ReloadConfig, "");
  EXPECT_EQ(c.AgentPath.Data, "/vmware/data");
  EXPECT_EQ(c.AgentPath.WebFunction, "/vmware/webfunction");
  EXPECT_EQ(c.BrokerPath.Heartbeat, "/heartbeat");
  EXPECT_EQ(c.BrokerPath.Vmware, "/vmware");
  EXPECT_EQ(c.BrokerPath.Datastore, "");
  EXPECT_TRUE(c.EnableRealTimeEvent);
  EXPECT_FALSE(c.InsecureSkipVerify);
  EXPECT_EQ(c.WebFunctionName, "GetVmwareHosts");
  EXPECT_EQ(c.ProviderName, "VmwareHostsDetails");
  EXPECT_EQ(c.WebFunctionCallAttempt, 2);
  EXPECT_TRUE(c.BroadcastInterval.empty());
  EXPECT_TRUE(c.LogLevel.name.empty());
  // With no entry in the map the reader returns an empty optional, not the 10-minute fallback that
  // a present but unusable entry gets.
  for (auto name : kBroadcasterNames) EXPECT_FALSE(BroadcastIntervalOf(c, name)) << name;
}

// JSON names need not resemble the field names: scriptTimeout fills ExecutionTimeout and
// maxLogFileSizeInMB fills LogMaxFileSize. Letter case is mixed on purpose at both nesting levels,
// and an unknown key is ignored rather than refused.
TEST(ConfigParse, MembersMatchWithoutCaseAndKeepAbsentDefaults) {
  const Config c = MustParse(R"({
    "PLUGINPATH": {"Hosts": "/h", "Host_Services": "/svc"},
    "agentpath": {"registration": "/reg"},
    "BrokerPath": {"performanceCounterBrokerPath": "/gp"},
    "ConnectRetryCount": 4, "scriptTimeout": "1m", "maxLogFileSizeInMB": 7,
    "oldLogFileToKeep": 3, "watchdog": {"pingInterval": "3s"}, "DBNAME": "db",
    "enableRealTimeEvent": false, "snapshotIntervalInSecond": {"hostsInfo": 120, "SERVICES": 60},
    "webFunctionCallAttempt": 5, "insecureSkipVerify": true, "caBundlePath": "/etc/ca.pem",
    "MAXRESPONSESIZEINMB": 64, "broadcastInterval": {"services": "5m", "events": "soon"},
    "unknownKey": [1, 2, 3]
  })");
  EXPECT_EQ(c.PluginPath.Hosts, "/h");
  EXPECT_EQ(c.PluginPath.HostServices, "/svc");
  // The file gives a pluginPath object without this member. A nested object is therefore laid over
  // the defaults member by member instead of replacing the whole record.
  EXPECT_EQ(c.PluginPath.Shutdown, "/vmware/shutdown");
  EXPECT_EQ(c.AgentPath.Registration, "/reg");
  EXPECT_EQ(c.AgentPath.Data, "/vmware/data");
  EXPECT_EQ(c.BrokerPath.GenericPerfBroker, "/gp");
  EXPECT_EQ(c.BrokerPath.Heartbeat, "/heartbeat");
  EXPECT_EQ(c.ConnectRetryCount, 4u);
  EXPECT_EQ(c.ExecutionTimeout.Text(), "1m");
  EXPECT_EQ(c.LogMaxFileSize, 7);
  EXPECT_EQ(c.LogKeepOldFiles, 3);
  EXPECT_EQ(PingInterval(c), seconds{3});
  // Only pingInterval was given in the watchdog object, so this interval comes from the reader's
  // fallback.
  EXPECT_EQ(MaxAttemptInterval(c), seconds{60});
  EXPECT_EQ(c.DbName, "db");
  EXPECT_FALSE(c.EnableRealTimeEvent);
  EXPECT_EQ(c.SnapshotInterval.HostInfo, 120);
  EXPECT_EQ(c.SnapshotInterval.Service, 60);
  EXPECT_EQ(c.SnapshotInterval.Datastore, 0);
  EXPECT_EQ(c.WebFunctionCallAttempt, 5);
  EXPECT_TRUE(c.InsecureSkipVerify);
  EXPECT_EQ(c.CABundlePath, "/etc/ca.pem");
  EXPECT_EQ(c.MaxResponseSizeMB, 64);
  EXPECT_EQ(BroadcastIntervalOf(c, "services"), seconds{300});
  // "soon" is not a duration, but the entry exists, so the reader answers with 600 s. The
  // "sensors" check that follows has no entry and gets nothing.
  EXPECT_EQ(BroadcastIntervalOf(c, "events"), seconds{600});
  EXPECT_FALSE(BroadcastIntervalOf(c, "sensors"));
}

// The log level is more forgiving than other fields: an unknown name, a number or null gives the
// info level and the parse still succeeds. A string in a numeric field, by contrast, makes Parse
// fail.
TEST(ConfigParse, LogLevelNamesIgnoreCaseAndBlanks) {
  const struct {
    const char* json;
    log::LogLevel want;
  } cases[] = {
      {R"({"logLevel": " debug "})", log::kLevelDebug},
      {R"({"logLevel": "TRACE"})", log::kLevelTrace},
      {R"({"logLevel": "off"})", log::kLevelOff},
      {R"({"logLevel": "verbose"})", log::kLevelInfo},
      {R"({"logLevel": 3})", log::kLevelInfo},
      {R"({"logLevel": null})", log::kLevelInfo},
  };
  for (const auto& c : cases) EXPECT_EQ(MustParse(c.json).LogLevel, c.want) << c.json;
}

// The records here are filled by hand, so the fallbacks seen come from the readers and not from
// loading.
TEST(ConfigParse, FallbacksApplyToEmptyAndUnparsableDurations) {
  Config c;
  EXPECT_EQ(ReconnectMaxInterval(c), seconds{600});
  EXPECT_EQ(PingInterval(c), seconds{10});
  EXPECT_EQ(MaxAttemptInterval(c), seconds{60});
  c.ReconnectMaxInterval = "1h30m";
  c.Watchdog.PingInterval = "ten seconds";
  // "1h30m" is 3600 + 1800 = 5400 seconds, which shows that compound durations are added up.
  EXPECT_EQ(ReconnectMaxInterval(c), seconds{5400});
  EXPECT_EQ(PingInterval(c), seconds{10});
}

// The configuration warning `warning` was logged for `json`; none at all when it is null.
void ExpectWarning(const testsupport::LogCapture& logs, const char* json, const char* warning) {
  // The expected text includes the level column and the "configuration: " prefix, so the same
  // words logged at another level would not match.
  if (warning != nullptr) {
    EXPECT_NE(logs.Text().find(std::string("WARN   configuration: ") + warning), std::string::npos)
        << json << "\n"
        << logs.Text();
  } else {
    // With no warning expected, the whole capture must be free of "WARN", whatever the message is
    // about.
    EXPECT_EQ(logs.Text().find("WARN"), std::string::npos) << json << "\n" << logs.Text();
  }
}

// Values that would make a loop spin, targets rebuild back to back or a sum overflow are replaced
// at load by their fallbacks, each with a warning naming the key and the value.
TEST(ConfigParse, ValuesThatBreakTheProcessAreReplacedWithAWarning) {
  // Rows carry a check function because they look at different fields, some at the stored text and
  // some at the reader's result. The env map lets the same replacement be shown for a value that
  // came from a variable.
  const struct {
    const char* json;
    std::map<std::string, std::string> env;
    std::function<void(const Config&)> check;
    const char* warning;  // null: none
  } cases[] = {
      {R"({"broadcastInterval": {"services": "0s", "events": "5m"}})",
       {},
       [](const Config& c) {
         EXPECT_EQ(BroadcastIntervalOf(c, "services"), seconds{600});
         // Loading rewrites the stored text, not just the value read from it: "0s" has become
         // "10m0s". Code that reads the text directly therefore sees the replacement too.
         EXPECT_EQ(c.BroadcastInterval.at("services").Text(), "10m0s");
         // The replacement works per entry, so a sound neighbour in the same map keeps its own
         // value.
         EXPECT_EQ(BroadcastIntervalOf(c, "events"), seconds{300});
       },
       R"(broadcastInterval "services" of "0s" is not a positive duration; using 10m0s)"},
      {"{}",
       {{"VMWP_BROADCASTINTERVAL", "sensors:-1m"}},
       [](const Config& c) { EXPECT_EQ(BroadcastIntervalOf(c, "sensors"), seconds{600}); },
       R"(broadcastInterval "sensors" of "-1m" is not a positive duration; using 10m0s)"},
      {R"({"reconnectMaxInterval": "0s"})",
       {},
       [](const Config& c) { EXPECT_EQ(ReconnectMaxInterval(c), seconds{600}); },
       R"(reconnectMaxInterval of "0s" is not a positive duration; using 10m0s)"},
      {R"({"watchdog": {"pingInterval": "-10s"}})",
       {},
       [](const Config& c) { EXPECT_EQ(PingInterval(c), seconds{10}); },
       R"(watchdog pingInterval of "-10s" is not a positive duration; using 10s)"},
      {R"({"watchdog": {"maxAttemptInterval": "-1s"}})",
       {},
       [](const Config& c) { EXPECT_EQ(MaxAttemptInterval(c), seconds{60}); },
       R"(watchdog maxAttemptInterval of "-1s" is negative; using 1m0s)"},
      {R"({"snapshotIntervalInSecond": {"services": -60, "hostsInfo": 9223372036854775807}})",
       {},
       [](const Config& c) {
         EXPECT_EQ(c.SnapshotInterval.Service, 0);
         // The largest 64-bit signed value passes through unchanged; for these fields only the
         // negative neighbour in this row is replaced, and by 0.
         EXPECT_EQ(c.SnapshotInterval.HostInfo, 9223372036854775807);
       },
       R"(snapshotIntervalInSecond "services" of -60 is negative; using 0)"},
      // Sound values, and texts left to their users' fallbacks, pass unchanged and silently.
      {R"({"watchdog": {"maxAttemptInterval": "0s", "pingInterval": "later"},
           "reconnectMaxInterval": "30s", "broadcastInterval": {"events": ""}})",
       {},
       [](const Config& c) {
         // Zero is a legal maxAttemptInterval and stays 0, whereas the same "0s" in
         // reconnectMaxInterval is replaced.
         EXPECT_EQ(MaxAttemptInterval(c), seconds{0});
         // A text that does not parse is kept as written and without a warning. The fallback is
         // applied later, when PingInterval reads it.
         EXPECT_EQ(c.Watchdog.PingInterval.Text(), "later");
         EXPECT_EQ(ReconnectMaxInterval(c), seconds{30});
         EXPECT_EQ(c.BroadcastInterval.at("events").Text(), "");
       },
       nullptr},
  };
  for (const auto& c : cases) {
    // The capture has to exist before MustParse runs, because the warnings are logged during
    // loading. A new one per row keeps an earlier row's warning from satisfying or spoiling this
    // one.
    testsupport::LogCapture logs("config-test");
    c.check(MustParse(c.json, c.env));
    ExpectWarning(logs, c.json, c.warning);
  }
}

// A positive interval under a second keeps a loop, a rebuild or a probe running almost back to
// back: loading replaces it like a non-positive one. maxAttemptInterval has no such bound.
TEST(ConfigParse, IntervalsUnderASecondAreReplacedWithAWarning) {
  // The rows sit on both sides of the bound: "999ms" is replaced by 10 minutes while "1s" is kept.
  // The last row shows maxAttemptInterval accepting 1 ms.
  const struct {
    const char* json;
    // Nanoseconds let one column hold both whole seconds and the 1 ms result without rounding.
    // Readers with a matching signature are stored directly; the broadcast ones need a lambda to
    // supply the name and unwrap the optional.
    std::function<std::chrono::nanoseconds(const Config&)> read;
    std::chrono::nanoseconds want;
    const char* warning;  // null: none
  } cases[] = {
      {R"({"broadcastInterval": {"services": "1ns"}})",
       [](const Config& c) { return *BroadcastIntervalOf(c, "services"); }, seconds{600},
       R"(broadcastInterval "services" of "1ns" is below 1s; using 10m0s)"},
      {R"({"broadcastInterval": {"events": "999ms"}})",
       [](const Config& c) { return *BroadcastIntervalOf(c, "events"); }, seconds{600},
       R"(broadcastInterval "events" of "999ms" is below 1s; using 10m0s)"},
      {R"({"reconnectMaxInterval": "1ms"})", ReconnectMaxInterval, seconds{600},
       R"(reconnectMaxInterval of "1ms" is below 1s; using 10m0s)"},
      {R"({"watchdog": {"pingInterval": "100ms"}})", PingInterval, seconds{10},
       R"(watchdog pingInterval of "100ms" is below 1s; using 10s)"},
      {R"({"broadcastInterval": {"services": "1s"}})",
       [](const Config& c) { return *BroadcastIntervalOf(c, "services"); }, seconds{1}, nullptr},
      {R"({"watchdog": {"pingInterval": "1s"}})", PingInterval, seconds{1}, nullptr},
      {R"({"watchdog": {"maxAttemptInterval": "1ms"}})", MaxAttemptInterval,
       std::chrono::milliseconds{1}, nullptr},
  };
  for (const auto& c : cases) {
    testsupport::LogCapture logs("config-test");
    EXPECT_EQ(c.read(MustParse(c.json)), c.want) << c.json;
    ExpectWarning(logs, c.json, c.warning);
  }
  // The environment's values are held to the same bound.
  testsupport::LogCapture logs("config-test");
  // A map in a variable is written as name:duration, so this is the counterpart of a
  // broadcastInterval object with one member.
  const Config c = MustParse("{}", {{"VMWP_BROADCASTINTERVAL", "sensors:1ms"}});
  EXPECT_EQ(BroadcastIntervalOf(c, "sensors"), seconds{600});
  EXPECT_NE(logs.Text().find(R"(broadcastInterval "sensors" of "1ms" is below 1s; using 10m0s)"),
            std::string::npos)
      << logs.Text();
}

// Records built without loading are held to the same bounds by the readers.
TEST(ConfigParse, ReadersApplyTheFallbacksToValuesThatBreakTheProcess) {
  // Assigning the fields directly bypasses Parse, so the bad texts are still in the record when
  // the readers see them. For instance "-3s" parses as a duration, yet MaxAttemptInterval returns
  // 60 s because it is negative.
  Config c;
  c.BroadcastInterval["services"] = "-1s";
  c.ReconnectMaxInterval = "0s";
  c.Watchdog.PingInterval = "0s";
  c.Watchdog.MaxAttemptInterval = "-3s";
  EXPECT_EQ(BroadcastIntervalOf(c, "services"), seconds{600});
  EXPECT_EQ(ReconnectMaxInterval(c), seconds{600});
  EXPECT_EQ(PingInterval(c), seconds{10});
  EXPECT_EQ(MaxAttemptInterval(c), seconds{60});
}

// Parsing stops after the first complete JSON value. Neither a second object nor text that is not
// JSON at all causes an error, and the second object does not override the first.
TEST(ConfigParse, ReadsOnlyTheFirstJsonValue) {
  EXPECT_EQ(MustParse(R"({"dbname": "first"} {"dbname": "second"})").DbName, "first");
  EXPECT_EQ(MustParse(R"({"dbname": "first"} trailing garbage)").DbName, "first");
}

// Values in the file must already have the field's JSON type: a quoted "3" is refused for a count,
// although the same characters in a variable would be converted. Each row looks for a part of the
// message, so the surrounding wording is free to change.
TEST(ConfigParse, RejectsNullBadJsonAndWrongTypes) {
  const struct {
    const char* json;
    const char* error_part;
  } cases[] = {
      {"null", "failed to read env vars"},
      {"", "EOF"},
      {"{\"dbname\": ", "unexpected EOF"},
      {"[1]", "cannot unmarshal array"},
      {R"({"connectRetryCount": "3"})", "cannot unmarshal string"},
      {R"({"snapshotIntervalInSecond": {"hostsInfo": "60"}})", "cannot unmarshal string"},
      {R"({"enableRealTimeEvent": "yes"})", "cannot unmarshal string"},
      {R"({"pluginPath": 5})", "cannot unmarshal number"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.json, Env({}));
    // The error is read right after this, which makes sense only for a failed result, so a row
    // that parses ends the test here.
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_NE(ErrorText(r.error()).find(c.error_part), std::string::npos)
        << c.json << " -> " << ErrorText(r.error());
  }
}

// A field tagged with its own variable name answers to two names: the long form with the record's
// name in it and the explicit one. Numbers follow their prefix, so "0x10" is 16 and "010" is octal
// 8, and booleans accept forms such as "F" and "True".
TEST(ConfigEnvironment, ReplacesFieldsByLongAndExplicitNames) {
  const Config c = MustParse(R"({"pluginPath": {"hosts": "/file"}, "dbname": "file"})",
                             {
                                 {"VMWP_HOSTS_PATH", "/env-hosts"},
                                 {"VMWP_PLUGINPATH_RELOADCONFIG", "/reload"},
                                 {"VMWP_AGENT_DATA_PATH", "/explicit-data"},
                                 {"VMWP_AGENTPATH_VMWP_AGENT_DATA_PATH", "/long-data"},
                                 {"VMWP_AGENTPATH_REGISTRATION", "/reg"},
                                 {"VMWP_BROKERPATH_GENERICPERFBROKER", "/gp"},
                                 {"VMWP_WATCHDOG_PING_TIMEOUT", "4s"},
                                 {"VMWP_DBNAME", ""},
                                 {"VMWP_CONNECTRETRYCOUNT", "0x10"},
                                 {"VMWP_LOGMAXFILESIZE", "010"},
                                 {"VMWP_WEBFUNCTIONCALLATTEMPT", "-1"},
                                 {"VMWP_ENABLEREALTIMEEVENT", "F"},
                                 {"VMWP_INSECURESKIPVERIFY", "True"},
                                 {"VMWP_CABUNDLEPATH", "/ca.pem"},
                                 {"VMWP_SNAPSHOTINTERVAL_HOSTINFO", "900"},
                                 {"VMWP_BROADCASTINTERVAL", "services:5m,events:1m30s"},
                             });
  EXPECT_EQ(c.PluginPath.Hosts, "/env-hosts");
  EXPECT_EQ(c.PluginPath.ReloadConfig, "/reload");
  EXPECT_EQ(c.AgentPath.Data, "/long-data");  // the long form is looked up first
  EXPECT_EQ(c.AgentPath.Registration, "/reg");
  EXPECT_EQ(c.BrokerPath.GenericPerfBroker, "/gp");
  // The explicit name ends in PING_TIMEOUT although the field is PingInterval, so it cannot be
  // derived from the field name.
  EXPECT_EQ(PingInterval(c), seconds{4});
  EXPECT_EQ(c.DbName, "");  // set but empty still replaces
  EXPECT_EQ(c.ConnectRetryCount, 16u);
  EXPECT_EQ(c.LogMaxFileSize, 8);
  // This field is signed and takes -1 as it is; the unsigned ConnectRetryCount refuses the same
  // text.
  EXPECT_EQ(c.WebFunctionCallAttempt, -1);
  EXPECT_FALSE(c.EnableRealTimeEvent);
  EXPECT_TRUE(c.InsecureSkipVerify);
  EXPECT_EQ(c.CABundlePath, "/ca.pem");
  EXPECT_EQ(c.SnapshotInterval.HostInfo, 900);
  ASSERT_EQ(c.BroadcastInterval.size(), 2u);
  EXPECT_EQ(BroadcastIntervalOf(c, "events"), seconds{90});
}

// The map is one field to the environment. Both file entries vanish when the variable names only
// "asset", and a variable set to nothing empties the map instead of being ignored.
TEST(ConfigEnvironment, BroadcastIntervalVariableReplacesTheWholeMap) {
  const char* file = R"({"broadcastInterval": {"services": "1m", "events": "1m"}})";
  EXPECT_EQ(MustParse(file, {{"VMWP_BROADCASTINTERVAL", "asset:2m"}}).BroadcastInterval,
            (BroadcastInterval{{"asset", "2m"}}));
  EXPECT_TRUE(MustParse(file, {{"VMWP_BROADCASTINTERVAL", ""}}).BroadcastInterval.empty());
}

// Messages are compared whole: variable, field path, value, target type and cause. "09" fails
// because the leading zero selects octal, where 9 is not a digit, and 9223372036854775808 is one
// more than int64 can hold, so it reports a range error instead of a syntax error. "5m" fails
// because snapshot intervals are plain integers, and a map item needs a colon, not an equals sign.
TEST(ConfigEnvironment, UnconvertibleValuesNameVariableFieldAndValue) {
  const struct {
    const char* var;
    const char* value;
    const char* error;
  } cases[] = {
      {"VMWP_CONNECTRETRYCOUNT", "abc",
       "failed to read env vars: assigning VMWP_CONNECTRETRYCOUNT to ConnectRetryCount: "
       "converting 'abc' to type uint: parsing \"abc\": invalid syntax"},
      {"VMWP_CONNECTRETRYCOUNT", "-1",
       "failed to read env vars: assigning VMWP_CONNECTRETRYCOUNT to ConnectRetryCount: "
       "converting '-1' to type uint: parsing \"-1\": invalid syntax"},
      {"VMWP_LOGKEEPOLDFILES", "",
       "failed to read env vars: assigning VMWP_LOGKEEPOLDFILES to LogKeepOldFiles: "
       "converting '' to type int64: parsing \"\": invalid syntax"},
      {"VMWP_LOGKEEPOLDFILES", "9223372036854775808",
       "failed to read env vars: assigning VMWP_LOGKEEPOLDFILES to LogKeepOldFiles: converting "
       "'9223372036854775808' to type int64: parsing \"9223372036854775808\": value out of range"},
      {"VMWP_LOGMAXFILESIZE", "09",
       "failed to read env vars: assigning VMWP_LOGMAXFILESIZE to LogMaxFileSize: "
       "converting '09' to type int64: parsing \"09\": invalid syntax"},
      {"VMWP_ENABLEREALTIMEEVENT", "yes",
       "failed to read env vars: assigning VMWP_ENABLEREALTIMEEVENT to EnableRealTimeEvent: "
       "converting 'yes' to type bool: parsing \"yes\": invalid syntax"},
      {"VMWP_SNAPSHOTINTERVAL_SENSOR", "5m",
       "failed to read env vars: assigning VMWP_SNAPSHOTINTERVAL_SENSOR to "
       "SnapshotInterval.Sensor: converting '5m' to type int64: parsing \"5m\": invalid syntax"},
      {"VMWP_BROADCASTINTERVAL", "services=5m",
       "failed to read env vars: assigning VMWP_BROADCASTINTERVAL to BroadcastInterval: "
       "converting 'services=5m' to type config.BroadcastInterval: invalid map item: "
       "\"services=5m\""},
  };
  for (const auto& c : cases) {
    auto r = Parse("{}", Env({{c.var, c.value}}));
    ASSERT_FALSE(r.ok()) << c.var << "=" << c.value;
    EXPECT_EQ(ErrorText(r.error()), c.error);
  }
}

// Unlike the intervals, a page size out of range is an error and is not replaced by a default.
// Both ends of the range, 1 and 2147483647, are accepted.
TEST(ConfigParse, RetrievePageSizeFromFileOrEnvironmentWithinRange) {
  EXPECT_EQ(MustParse("{}").RetrievePageSize, 500);
  EXPECT_EQ(MustParse(R"({"retrievePageSize": 1})").RetrievePageSize, 1);
  EXPECT_EQ(MustParse(R"({"RETRIEVEPAGESIZE": 2147483647})").RetrievePageSize, 2147483647);
  EXPECT_EQ(
      MustParse(R"({"retrievePageSize": 7})", {{"VMWP_RETRIEVEPAGESIZE", "250"}}).RetrievePageSize,
      250);
  // The range is checked on the value left after the environment is applied: a file value of 100
  // is fine, yet -1 in the variable makes the parse fail.
  const struct {
    const char* json;
    const char* env;  // VMWP_RETRIEVEPAGESIZE, or null
    const char* error;
  } refused[] = {
      {R"({"retrievePageSize": 0})", nullptr,
       "retrievePageSize must be between 1 and 2147483647 objects, not 0"},
      {R"({"retrievePageSize": -20})", nullptr,
       "retrievePageSize must be between 1 and 2147483647 objects, not -20"},
      {R"({"retrievePageSize": 2147483648})", nullptr,
       "retrievePageSize must be between 1 and 2147483647 objects, not 2147483648"},
      {"{}", "0", "retrievePageSize must be between 1 and 2147483647 objects, not 0"},
      {R"({"retrievePageSize": 100})", "-1",
       "retrievePageSize must be between 1 and 2147483647 objects, not -1"},
  };
  for (const auto& c : refused) {
    std::map<std::string, std::string> env;
    // A null column leaves the variable unset. Storing an empty string instead would count as a
    // value and be converted.
    if (c.env != nullptr) env["VMWP_RETRIEVEPAGESIZE"] = c.env;
    auto r = Parse(c.json, Env(env));
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(ErrorText(r.error()), c.error) << c.json;
  }
}

// The same rule with a tighter range: 1 and 256 are accepted, and the environment's 256 wins over
// the file's 4.
TEST(ConfigParse, MaxRequestsPerServerFromFileOrEnvironmentWithinRange) {
  EXPECT_EQ(MustParse("{}").MaxRequestsPerServer, 16);
  EXPECT_EQ(MustParse(R"({"maxRequestsPerServer": 1})").MaxRequestsPerServer, 1);
  EXPECT_EQ(MustParse(R"({"maxRequestsPerServer": 4})", {{"VMWP_MAXREQUESTSPERSERVER", "256"}})
                .MaxRequestsPerServer,
            256);
  // The two values lie one step outside the range, at 0 and 257.
  for (const char* json : {R"({"maxRequestsPerServer": 0})", R"({"maxRequestsPerServer": 257})"}) {
    auto r = Parse(json, Env({}));
    ASSERT_FALSE(r.ok()) << json;
    EXPECT_NE(ErrorText(r.error()).find("maxRequestsPerServer must be between 1 and 256"),
              std::string::npos)
        << ErrorText(r.error());
  }
}

// Gives each test a scratch directory and removes it afterwards. The process id in the name keeps
// test processes running at the same time apart.
class ConfigLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("vmwp_config_test_" + std::to_string(::getpid()));
    // Creates the scratch directory together with the subdirectory that one test's path enters and
    // leaves again.
    std::filesystem::create_directories(dir_ / "sub");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The stream is a temporary that is destroyed at the end of its statement, so the text is
  // flushed and the file closed before the path is returned and a test loads it.
  std::string Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }
  std::filesystem::path dir_;
};

// The path has a doubled slash, a step into sub and back, and "." elements, which all reduce to
// cfg.json in the scratch directory.
TEST_F(ConfigLoad, ReadsTheCleanedPathAndPublishesTheRecord) {
  Write("cfg.json", R"({"dbname": "loaded"})");
  const std::string path = dir_.string() + "//sub/../././cfg.json";
  auto r = Load(path, Env({{"VMWP_PROVIDERNAME", "env-provider"}}));
  ASSERT_TRUE(r.ok()) << ErrorText(r.error());
  EXPECT_EQ((*r)->DbName, "loaded");
  EXPECT_EQ((*r)->ProviderName, "env-provider");
  // Both sides are shared pointers, so this asks for the very same object: Load returns the record
  // it has just published, not a copy.
  EXPECT_EQ(Get(), *r);
  // The path is reported as the caller wrote it, not in its cleaned form.
  EXPECT_EQ(LoadedPath(), path);
}

// Without a lookup argument Load consults the real process environment, which the other loading
// tests avoid by passing Env.
TEST_F(ConfigLoad, ReadsTheProcessEnvironment) {
  const std::string path = Write("cfg.json", "{}");
  ::setenv("VMWP_HOSTS_PATH", "/from-env", 1);
  auto r = Load(path);
  ::unsetenv("VMWP_HOSTS_PATH");
  // The checks come after the variable is removed, so a fatal failure here cannot leave it set for
  // later tests in the process.
  ASSERT_TRUE(r.ok()) << ErrorText(r.error());
  EXPECT_EQ((*r)->PluginPath.Hosts, "/from-env");
}

// Covers failures at different stages: opening, reading a directory, and parsing a readable file
// whose content is null. Publishing must therefore come after the last step that can fail.
TEST_F(ConfigLoad, FailuresKeepTheHeldRecord) {
  ReplaceConfig(std::make_shared<const Config>());
  const auto before = Get();
  const std::string missing = (dir_ / "missing.json").string();
  auto r = Load(missing, Env({}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ErrorText(r.error()), "open " + missing + ": no such file or directory");
  EXPECT_FALSE(Load(dir_.string(), Env({})).ok());  // a directory
  EXPECT_FALSE(Load("", Env({})).ok());             // "." is a directory
  EXPECT_FALSE(Load(Write("null.json", "null"), Env({})).ok());
  // Pointer comparison again: even an equal but newly built record would fail this check.
  EXPECT_EQ(Get(), before);
}

// Loads the example file from the source tree with an empty environment, so variables on the build
// machine cannot change the outcome. The example has to name an interval for every broadcaster.
TEST(ConfigLoadSample, ExampleConfigurationLoads) {
  auto r = Load(VMWP_SOURCE_DIR "/examples/vmware_agent_plugin_cfg.json", Env({}));
  ASSERT_TRUE(r.ok()) << ErrorText(r.error());
  for (auto name : kBroadcasterNames) EXPECT_TRUE(BroadcastIntervalOf(**r, name)) << name;
  EXPECT_EQ((*r)->LogLevel, log::kLevelDebug);
}

// A writer alternates between two records while this thread reads. A reader must see one record or
// the other complete, or null before the first write.
TEST(ConfigHolder, GetAndReplaceFromSeveralThreads) {
  sConfig holder;
  EXPECT_EQ(holder.Get(), nullptr);
  auto a = std::make_shared<const Config>();
  // This one is not const yet because its name is set before it is shared; it converts to a
  // pointer to const when handed over.
  auto b = std::make_shared<Config>();
  b->DbName = "b";
  {
    // The jthread joins when the inner block ends, so the check after the block runs once the
    // writer has finished. Odd values of i store a, and the last one, 999, is odd.
    std::jthread writer([&] {
      for (int i = 0; i < 1000; ++i) holder.ReplaceConfig(i % 2 ? a : b);
    });
    for (int i = 0; i < 1000; ++i) {
      auto c = holder.Get();
      if (c) {
        EXPECT_TRUE(c == a || c->DbName == "b");
      }
    }
  }
  EXPECT_EQ(holder.Get(), a);  // the last write (i = 999)
}

// In "a/../.." the first ".." cancels "a" and the second has nothing left to cancel, so it stays.
// At the root it is dropped instead, which turns "/../a" into "/a", and a path that cancels out
// entirely becomes ".".
TEST(CleanPath, ResolvesElementsLexically) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},         {"a//b", "a/b"}, {"./a/./b/", "a/b"},
      {"a/../..", ".."}, {"/../a", "/a"}, {"/a/b/../c", "/a/c"},
      {"a/..", "."},     {"//", "/"},     {"../../x", "../../x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace vmwp::config
