/*
 * Checks the logger from the exact bytes of its records to its registry, level filter,
 * destinations and use from several threads. Most tests build a config, register a logger under a
 * name of their own and swap in a string writer and a fixed clock, so that a whole record can be
 * compared. Registered names last beyond a single test, so they must not repeat. Expected caller
 * positions are taken from __LINE__ right above the log call, and those two lines have to stay
 * next to each other.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "log/shared_log.h"

namespace vmwp::log {
namespace {

// 2024-03-05T08:05:03.000042Z: 42 microseconds after 08:05:03.
Time FixedTime() { return *Time::ParseRFC3339("2024-03-05T08:05:03.000042Z"); }

// The logger writes "-" when the system has no host name, so the expected text has to do the same.
std::string Host() { return SystemHostName().empty() ? "-" : SystemHostName(); }

// Keeps the logger together with the writer it writes to, so a test can log and then read the
// result.
struct Captured {
  LogPtr log;
  std::shared_ptr<StringWriter> out;
};

// A registered logger writing into a string, with the fixed time source.
Captured Make(Config c) {
  // An order of 0 is taken to mean that no destination was chosen. Tests that set one themselves
  // keep it.
  if (c.Destination.order == 0) c.Destination = kDestMemory;
  if (c.ServiceName.empty()) c.ServiceName = "VMWARE-PLUGIN";
  // A name that is already registered gives an error here, which fails the test that reused it.
  auto [log, err] = Create(c);
  EXPECT_EQ(err, nullptr) << ErrorText(err);
  auto out = std::make_shared<StringWriter>();
  // The writer is replaced on the registered logger first; the logger derived from it below adds
  // the fixed clock and writes to the same string.
  log->SetWriter(out);
  return {log->With({WithClock(FixedTime)}), out};
}

Config Named(std::string name, LogLevel level = kLevelInfo) {
  Config c;
  c.Name = std::move(name);
  c.LogLevel = level;
  return c;
}

// The start of a text record up to the correlation id: time, host and service, with a closing
// blank. A test adds the id, or nothing when there is none.
std::string Prefix() { return "2024/03/05 08:05:03.000042 " + Host() + " VMWARE-PLUGIN "; }

TEST(TextRecord, ExactBytesForEachForm) {
  auto [log, out] = Make(Named("text-format", kLevelTrace));
  const Error err = MakeError("open failed");

  // Nothing may be put between this line and the log call below it, or the expected line number is
  // off by one. The same holds for the other pairs in these tests.
  const int info_line = __LINE__ + 1;
  log->Info("tx-1", "Starting vmware plugin...");
  const int error_line = __LINE__ + 1;
  log->Error("tx-2", "DataNotRetrivedErr", "Error while reading config: %v", err);
  const int ctx_line = __LINE__ + 1;
  log->InfoC(nullptr, "context form %d", 7);
  const int nl_line = __LINE__ + 1;
  log->Warn("tx-3", "ends with newline\n");
  const int trace_line = __LINE__ + 1;
  log->TraceWithLevel("tx-4", 1, "trace %s", "x");

  const std::string caller = "log/logger_test.cpp:";
  // The level is padded to six characters and followed by a blank, so INFO has three blanks after
  // it and ERROR two. An error code comes before the message. The newline at the end of the third
  // message is not doubled, and without a context the id is empty, which leaves two blanks in a
  // row.
  const std::string want = Prefix() + "tx-1 " + caller + std::to_string(info_line) +
                           ": INFO   Starting vmware plugin...\n" + Prefix() + "tx-2 " + caller +
                           std::to_string(error_line) +
                           ": ERROR  DataNotRetrivedErr Error while reading config: open failed\n" +
                           Prefix() + " " + caller + std::to_string(ctx_line) +
                           ": INFO   context form 7\n" + Prefix() + "tx-3 " + caller +
                           std::to_string(nl_line) + ": WARN   ends with newline\n" + Prefix() +
                           "tx-4 " + caller + std::to_string(trace_line) + ": TRACE  trace x\n";
  EXPECT_EQ(out->Contents(), want);
}

// A message cannot forge records: its line breaks are written escaped, so one record is one line.
TEST(TextRecord, LineBreaksInTheMessageStayOnOneLine) {
  auto [log, out] = Make(Named("text-breaks"));
  const int line = __LINE__ + 1;
  log->Info("tx-1", "event %s done",
            "vm-1\r\n2024/03/05 08:05:03.000042 host SVC tx-9 x.cpp:1: ERROR  forged\n");
  log->Warn("tx-2", "ends with newline\r\n");
  const std::string text = out->Contents();
  // Two records were written, so two line feeds are expected, whatever the messages contained.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  // The newline that ends the argument is escaped too, because " done" follows it and it is not
  // the end of the message.
  EXPECT_EQ(text.substr(0, text.find('\n') + 1),
            Prefix() + "tx-1 log/logger_test.cpp:" + std::to_string(line) +
                ": INFO   event vm-1\\r\\n2024/03/05 08:05:03.000042 host SVC tx-9 x.cpp:1: ERROR  "
                "forged\\n done\n");
  // At the end of a message only the line feed is absorbed into the record's own; the carriage
  // return before it is written as the two characters \r.
  EXPECT_NE(text.find(": WARN   ends with newline\\r\n"), std::string::npos) << text;
}

TEST(TextRecord, ContextFormsLeaveTwoBlanks) {
  auto [log, out] = Make(Named("context-forms", kLevelTrace));
  log->DebugC(nullptr, "d");
  log->WarnC(nullptr, "w");
  log->ErrorC(nullptr, "Code", "e");
  log->FatalC(nullptr, "Code", "f");
  const std::string text = out->Contents();
  EXPECT_EQ(text.find(Prefix() + " log/logger_test.cpp:"), 0U) << text;
  std::size_t lines = 0;
  // The two blanks in the search text match only a record with an empty id. Moving on by one after
  // a hit keeps the loop from finding the same place again.
  for (std::size_t pos = 0; (pos = text.find("VMWARE-PLUGIN  log/", pos)) != std::string::npos;
       ++pos) {
    ++lines;
  }
  EXPECT_EQ(lines, 4U);
  EXPECT_NE(text.find(": FATAL  Code f\n"), std::string::npos);
}

TEST(Levels, FilterByConfiguredLevel) {
  struct Case {
    LogLevel level;
    int records;  // of Trace, Debug, Info, Warn, Error, Fatal
  };
  // The number is how many of the six calls get through: at Warn these are Warn, Error and Fatal,
  // so 3. A level without a name acts as Info and gives 4.
  const Case cases[] = {{kLevelOff, 0},  {kLevelFatal, 1}, {kLevelError, 2}, {kLevelWarn, 3},
                        {kLevelInfo, 4}, {kLevelDebug, 5}, {kLevelTrace, 6}, {LogLevel{}, 4}};
  int n = 0;
  for (const auto& c : cases) {
    // The counter gives each round a new logger name, since a name can be created once.
    auto [log, out] = Make(Named("levels-" + std::to_string(n++), c.level));
    log->Trace("t", "x");
    log->Debug("t", "x");
    log->Info("t", "x");
    log->Warn("t", "x");
    log->Error("t", "C", "x");
    log->Fatal("t", "C", "x");  // returns: FATAL never ends the process
    const std::string text = out->Contents();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.records) << c.level.value;
    // The unnamed level is replaced in the logger itself, so reading it back gives Info.
    EXPECT_EQ(log->LogLevel(), c.level.name.empty() ? kLevelInfo : c.level);
  }
}

TEST(Levels, JsonFormsParseLeniently) {
  // The input is raw JSON text, so the quotes are part of it and a bare warn is not recognized.
  // Letter case and outer blanks are ignored, and whatever isn't a known name becomes Info.
  const std::pair<std::string_view, LogLevel> levels[] = {
      {"\"warn\"", kLevelWarn},    {"  \"Debug\" ", kLevelDebug},
      {"\"OFF\"", kLevelOff},      {"\"TRACE\"", kLevelTrace},
      {"5", kLevelInfo},           {"null", kLevelInfo},
      {"\"verbose\"", kLevelInfo}, {"warn", kLevelInfo}};
  for (const auto& [raw, want] : levels) EXPECT_EQ(ParseLogLevel(raw), want) << raw;
  // Takes the name without quotes, unlike the parser above.
  EXPECT_EQ(LogLevelFromName("error"), kLevelError);

  // The memory destination can't be selected by text; like any unknown value here it becomes the
  // file destination.
  const std::pair<std::string_view, Destination> dests[] = {{"\"stdout\"", kDestStdout},
                                                            {"\"STDERR\"", kDestStderr},
                                                            {"\"discard\"", kDestDiscard},
                                                            {"\"MEMORY\"", kDestFile},
                                                            {"2", kDestFile}};
  for (const auto& [raw, want] : dests) EXPECT_EQ(ParseDestination(raw), want) << raw;
  // The name has its padding built in, and the value has its JSON quotes.
  EXPECT_EQ(kLevelWarn.name, "WARN  ");
  EXPECT_EQ(kLevelFatal.value, "\"FATAL\"");
}

TEST(JsonRecord, MembersInOrderWithEmptyOnesLeftOut) {
  Config c = Named("json-format");
  c.LogFormat = "JSON";
  c.Destination = kDestFile;
  // The records go to the string writer that Make installs, not to this file.
  c.FileName = (std::filesystem::temp_directory_path() / "vmwp-json-format-unused.log").string();
  auto [log, out] = Make(c);
  const int line = __LINE__ + 1;
  log->Info("tx-9", "hello \"%s\"", "<world>");
  // The first argument of the call becomes CorrelationId, and the ids that are not set are left
  // out. The quotes, < and > of the message are escaped as in other JSON output.
  const std::string want =
      "{\"Caller\":\"log/logger_test.cpp:" + std::to_string(line) +
      "\",\"Event\":{\"Date\":\"2024-03-05T08:05:03.000042Z\",\"Type\":\"INFO\",\"Message\":"
      "\"hello \\\"\\u003cworld\\u003e\\\"\"},\"Host\":{\"HostName\":\"" +
      Host() +
      "\"},\"Service\":{\"Name\":\"VMWARE-PLUGIN\"},\"Resource\":{\"CorrelationId\":\"tx-9\"}}\n";
  EXPECT_EQ(out->Contents(), want);

  // Empties the string so that the next checks see the second record alone.
  out->Clear();
  ContextData ctx;
  ctx.PartnerID = "p1";
  ctx.ClientID = "c1";
  ctx.RequestID = "r1";
  // The data value is JSON text and is inserted as such, so the record holds an object and not a
  // quoted string.
  auto with_data = log->With({WithData("job", "{\"id\":3}")});
  with_data->ErrorC(&ctx, "Code", "failed");
  const std::string text = out->Contents();
  // In a JSON record the error code is joined to the front of the message, and the added data
  // follows inside the event.
  EXPECT_NE(text.find("\"Type\":\"ERROR\",\"Message\":\"Code failed\",\"job\":{\"id\":3}}"),
            std::string::npos)
      << text;
  // The transaction id is not set in this context, so there is no CorrelationId.
  EXPECT_NE(
      text.find("\"Resource\":{\"ClientId\":\"c1\",\"PartnerId\":\"p1\",\"RequestId\":\"r1\"}"),
      std::string::npos)
      << text;
}

TEST(LogEvent, TextRecordCarriesEncodedContentAndEventType) {
  auto [log, out] = Make(Named("log-event", kLevelOff));  // no level test for events
  Event ev;
  ev.LogLevel = "AUDIT";
  ev.Message = "user logged in";
  ev.Duration = 12;
  ev.Error.ID = "E1";
  ContextData ctx;
  ctx.TransactionID = "corr-1";
  ctx.UserID = "u1";
  const int line = __LINE__ + 1;
  log->LogEvent(&ctx, ev);
  // The event's level is free text and is written without padding. The id column stays empty
  // although the context has a transaction id; that id appears in the content as CorrelationID
  // instead.
  EXPECT_EQ(out->Contents(),
            Prefix() + " log/logger_test.cpp:" + std::to_string(line) +
                ": AUDIT {\"Event\":{\"Type\":\"AUDIT\",\"Message\":\"user logged in\","
                "\"Duration\":12,\"Error\":{\"Id\":\"E1\"}},\"Resource\":{\"CorrelationID\":"
                "\"corr-1\",\"UserID\":\"u1\"}}\n");
}

// The same event in both encodings: a JSON record keeps data members in the event, spells keys
// with "Id" and puts RequestId last; the text record's content nests "Data" and keeps
// RequestID fourth.
TEST(LogEvent, RecordAndContentEncodingsOfOneEvent) {
  Event ev;
  ev.LogLevel = "AUDIT";
  ev.Error.ID = "E1";
  // The value is JSON text, so it comes out as the number 1 and not as a string.
  ev.Data["k"] = "1";
  ContextData ctx;
  ctx.TransactionID = "c";
  ctx.RequestID = "r";
  ctx.EndpointID = "e";

  Config json = Named("event-encodings-json");
  json.LogFormat = "JSON";
  json.Destination = kDestFile;
  json.FileName = (std::filesystem::temp_directory_path() / "vmwp-event-unused.log").string();
  auto [json_log, json_out] = Make(json);
  json_log->LogEvent(&ctx, ev);
  const std::string record = json_out->Contents();
  // The error's key goes the other way from the resource keys: "ID" in the record here, "Id" in
  // the text content below.
  EXPECT_NE(record.find("\"Error\":{\"ID\":\"E1\"},\"k\":1}"), std::string::npos) << record;
  EXPECT_NE(record.find("\"Resource\":{\"CorrelationId\":\"c\",\"EndpointId\":\"e\","
                        "\"RequestId\":\"r\"}"),
            std::string::npos)
      << record;

  // The same event and context go to a second logger with its own name, so any difference comes
  // from the encoding alone.
  auto [text_log, text_out] = Make(Named("event-encodings-text", kLevelOff));
  text_log->LogEvent(&ctx, ev);
  const std::string text = text_out->Contents();
  EXPECT_NE(text.find("\"Error\":{\"Id\":\"E1\"},\"Data\":{\"k\":1}},\"Resource\":{"
                      "\"CorrelationID\":\"c\",\"RequestID\":\"r\",\"EndpointID\":\"e\"}}"),
            std::string::npos)
      << text;
}

TEST(Registry, CreateUpdateAndLookup) {
  auto [first, err] = Create(Named("registry-a", kLevelWarn));
  ASSERT_EQ(err, nullptr);
  Config again = Named("registry-a");
  again.FileName = "other.log";
  auto [second, dup] = Create(again);
  // A repeated Create returns the existing logger and an error together. The error quotes the file
  // name of the refused config, not that of the logger in use.
  EXPECT_EQ(second, first);
  EXPECT_EQ(ErrorText(dup),
            "LoggerAlreadyInitialized for name :: registry-a and File :: other.log");

  Config upd = Named("registry-a", kLevelDebug);
  upd.Destination = kDestDiscard;
  auto [updated, uerr] = Update(upd);
  EXPECT_EQ(uerr, nullptr);
  EXPECT_EQ(updated, first);  // updated in place: every holder sees the new level
  EXPECT_EQ(first->LogLevel(), kLevelDebug);

  auto [fresh, ferr] = Update(Named("registry-b"));  // Update of an unknown name creates it
  EXPECT_EQ(ferr, nullptr);
  EXPECT_EQ(GetViaName("registry-b"), fresh);

  // An empty name stands for the default logger, which is registered under the process name.
  EXPECT_EQ(GetViaName("").get(), Get().get());
  EXPECT_EQ(Get()->GetConfig().Name, ProcessName());
  EXPECT_EQ(GetViaName(kDiscardLoggerName)->GetConfig().Destination, kDestDiscard);
  try {
    (void)GetViaName("never-created");
    // Reached only if the lookup returns, since an unknown name has to throw.
    ADD_FAILURE() << "expected a logic error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "logger with Name: never-created does not exist");
  }
}

TEST(Registry, FileDefaultsAreWrittenBack) {
  Config c = Named("My File Logger");
  c.Destination = kDestFile;
  auto [log, err] = Create(c);
  ASSERT_EQ(err, nullptr);
  const Config got = log->GetConfig();
  // Sizes and ages left unset in the config are filled in, and GetConfig shows the filled values.
  EXPECT_EQ(got.MaxSize, 20);
  EXPECT_EQ(got.MaxBackups, 5);
  EXPECT_EQ(got.MaxAge, 30);
  EXPECT_EQ(got.LogFormat, "Text");
  EXPECT_EQ(got.Filler, "-");
  EXPECT_EQ(got.ServiceName, ProcessName());
  // The blanks are removed from the logger name before it goes into the file name: "My File
  // Logger" becomes "MyFileLogger".
  EXPECT_EQ(got.FileName, ProgramDirectory() + "/" + ProcessName() + "-MyFileLogger.log");
  EXPECT_FALSE(std::filesystem::exists(got.FileName));  // opened on the first write only
}

TEST(Destinations, MemoryAndDiscardWriteNothing) {
  for (const auto& dest : {kDestMemory, kDestDiscard}) {
    // The destination's value makes the name differ between the two rounds.
    Config c = Named(std::string("dest-") + std::string(dest.value));
    c.Destination = dest;
    auto [log, err] = Create(c);
    ASSERT_EQ(err, nullptr);
    auto w = log->GetWriter();
    // Even a destination that drops its records has a writer, so there is no null to handle.
    ASSERT_NE(w, nullptr);
    // The memory destination does not collect text by itself; tests that want to read records
    // install a StringWriter.
    EXPECT_EQ(dynamic_cast<StringWriter*>(w.get()), nullptr);
    log->Info("tx", "dropped");  // must not reach any stream or file
  }
}

TEST(SharedLog, UsableBeforeStartUpAndOnErrorWritesErrorText) {
  // No logger has been set at this point, and the call must still work and drop the record.
  SharedLog().Info("vmware-plugin", "goes nowhere %v", 1);

  auto [log, out] = Make(Named("shared-log"));
  SetSharedLog(log);
  // A null error writes nothing, so callers can pass a result on without testing it first.
  OnError(nullptr);
  EXPECT_EQ(out->Contents(), "");
  const int line = __LINE__ + 1;
  OnError(MakeError("disk 100% full"));
  // The caller shown is the place that called OnError. The code is empty, which leaves a third
  // blank after ERROR, and the "%" in the error text is not read as a verb.
  EXPECT_EQ(out->Contents(), Prefix() + " log/logger_test.cpp:" + std::to_string(line) +
                                 ": ERROR   disk 100% full\n");
  // Setting null brings back the discarding logger, so the next record does not reach the captured
  // string and its count stays at 1.
  SetSharedLog(nullptr);
  SharedLog().Info("tx", "discarded again");
  const std::string text = out->Contents();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST(Concurrency, ParallelWritersProduceWholeLines) {
  auto [log, out] = Make(Named("concurrent"));
  constexpr int kThreads = 8;
  constexpr int kPerThread = 300;
  {
    // A jthread joins when it is destroyed, so the end of this block waits for all writers before
    // the text is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The loop goes on changing t while threads run, so each takes a copy. The logger is shared
      // by reference and outlives the block.
      threads.emplace_back([&log = log, t] {
        for (int i = 0; i < kPerThread; ++i) log->Info("tx", "thread %d record %d", t, i);
      });
    }
  }
  const std::string text = out->Contents();
  std::size_t lines = 0;
  std::size_t start = 0;
  // Steps from one line feed to the next; start ends up just behind the last one.
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string_view line(text.data() + start, nl - start);
    // A record mixed with another would break the prefix at the start of a line or the level text
    // inside it.
    EXPECT_EQ(line.find(Prefix() + "tx log/logger_test.cpp:"), 0U) << line;
    EXPECT_NE(line.find(": INFO   thread "), std::string_view::npos) << line;
    ++lines;
  }
  // Nothing may follow the last line feed, which rules out a record that was cut short.
  EXPECT_EQ(start, text.size());
  // 8 threads with 300 records each make 2400 lines, so a lost record shows up here.
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace vmwp::log
