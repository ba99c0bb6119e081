// The logger implementation, its registry and the record formats.
#include <array>
#include <map>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "json/writer.h"
#include "log/log.h"
#include "log/rotating_file.h"

namespace vmwp::log {
namespace {

constexpr std::int64_t kMegabyte = 1024 * 1024;

// MakeState fills this by position from seven strings, so a change of member order here must be
// made there too: the compiler would accept a swap and the records would carry wrong labels.
struct Service {
  std::string Name, Version, Owner, BuildNumber, CommitSHA, BuildVersion, Environment;
};

// A logger's configuration and what is derived from it; replaced as a whole by Update.
struct State {
  // Holds the values after MakeState has put in the defaults, so GetConfig can return more than
  // the caller set.
  Config config;
  std::string host_name;
  Service service;
  log::LogLevel level;  // effective level
  bool json = false;
};

// The output shared by a logger and its copies made by With.
struct Output {
  // Guards `writer` and `windows`. It is held during the write itself, so lines from a logger and
  // its With copies do not mix.
  std::mutex mu;
  WriterPtr writer;
  struct Window {
    // -1 equals no present-day Unix second, so the first record of a level opens a new window.
    std::int64_t second = -1;
    std::uint64_t count = 0;
  };
  std::array<Window, 8> windows;  // per level (order / 10)

  ~Output() {
    if (writer) (void)writer->Close();
  }
  // JSON records to standard output/error or nowhere are sampled: per level and second the
  // first 100, then every 100th. Called with `mu` held.
  bool Sample(int level_order, std::int64_t second) {
    // Order 25 falls into window 2. The clamp keeps odd orders inside the array: 80 and above
    // share the last window, negative ones the first.
    auto& w = windows[static_cast<std::size_t>(std::clamp(level_order / 10, 0, 7))];
    if (w.second != second) {
      w.second = second;
      w.count = 0;
    }
    ++w.count;
    // With 250 records in one second, numbers 1 to 100 and number 200 are written, 101 in all.
    // Dropped records count too.
    return w.count <= 100 || w.count % 100 == 0;
  }
};

// A writer whose Close does nothing (SetWriter keeps the caller's writer open).
class NoCloseWriter : public Writer {
 public:
  // `inner` must not be null, because Write calls it unchecked; SetWriter turns a null writer into
  // the discarding one before it gets here.
  explicit NoCloseWriter(WriterPtr inner) : inner_(std::move(inner)) {}
  Error Write(std::string_view data) override { return inner_->Write(data); }
  Error Close() override { return nullptr; }
  [[nodiscard]] const WriterPtr& inner() const { return inner_; }

 private:
  WriterPtr inner_;
};

// Appends v in decimal, zero-padded on the left to `width` digits.
void AppendPadded(std::string& out, std::int64_t v, int width) {
  char buf[24];
  int n = 0;
  // A negative value is written as zero.
  std::uint64_t u = v < 0 ? 0 : static_cast<std::uint64_t>(v);
  // Digits come out lowest first and are copied back in reverse. 7 with width 2 gives "07", and
  // 12345 with width 4 keeps all five digits. The do-while makes zero give one digit; 20 digits
  // hold the largest 64-bit value.
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0 && n < 20);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

// "YYYY/MM/DD hh:mm:ss.uuuuuu" in UTC.
void AppendTextTime(std::string& out, const Time& t) {
  const auto f = t.UTC().Local();
  AppendPadded(out, f.year, 4);
  out += '/';
  AppendPadded(out, f.month, 2);
  out += '/';
  AppendPadded(out, f.day, 2);
  out += ' ';
  AppendPadded(out, f.hour, 2);
  out += ':';
  AppendPadded(out, f.minute, 2);
  out += ':';
  AppendPadded(out, f.second, 2);
  out += '.';
  // Cuts nanoseconds to microseconds without rounding; the width keeps leading zeros, so 5000 ns
  // gives "000005".
  AppendPadded(out, f.nanos / 1000, 6);
}

// The context's own TransactionID wins over `tx`, which is the fallback. Without a context the
// correlation ID is the one member that can be set.
Resource ResourceOf(const ContextData* ctx, std::string_view tx) {
  Resource r;
  if (ctx != nullptr) {
    r.PartnerID = ctx->PartnerID;
    r.UserID = ctx->UserID;
    r.CompanyID = ctx->CompanyID;
    r.SiteID = ctx->SiteID;
    r.AgentID = ctx->AgentID;
    r.EndpointID = ctx->EndpointID;
    r.ClientID = ctx->ClientID;
    r.RequestID = ctx->RequestID;
    r.CorrelationID = ctx->TransactionID.empty() ? std::string(tx) : ctx->TransactionID;
  } else {
    r.CorrelationID = std::string(tx);
  }
  return r;
}

bool EventErrorEmpty(const EventError& e) {
  return e.ID.empty() && e.Message.empty() && e.Type.empty() && e.StackTrace.empty();
}

// The two encodings of an event and its resource: the "Event" and "Resource" of a JSON record,
// and the standard encoding of a LogContent (the message of a text event record).
enum class Encoding { kRecord, kContent };

// Both encodings share this code so that member order stays the same. They differ in when Date is
// written, in the key of the error's ID and in where the data members go.
void WriteEvent(json::Writer& w, const Event& ev, Encoding enc) {
  const bool record = enc == Encoding::kRecord;
  w.BeginObject();
  // A record has a Date even if the event's is zero; the standard encoding leaves a zero date out.
  if (record) {
    w.Key("Date");
    w.Time(ev.Date.UTC());
  } else if (!ev.Date.IsZero()) {
    w.Field("Date", ev.Date);
  }
  w.FieldOmitEmpty("Source", ev.Source);
  w.FieldOmitEmpty("Type", ev.LogLevel);
  w.FieldOmitEmpty("Message", ev.Message);
  w.FieldOmitEmpty("Id", ev.ID);
  w.FieldOmitEmpty("Description", ev.Description);
  w.FieldOmitEmpty("Duration", ev.Duration);
  if (!EventErrorEmpty(ev.Error)) {
    w.Key("Error");
    w.BeginObject();
    w.FieldOmitEmpty(record ? "ID" : "Id", ev.Error.ID);
    w.FieldOmitEmpty("Message", ev.Error.Message);
    w.FieldOmitEmpty("Type", ev.Error.Type);
    w.FieldOmitEmpty("StackTrace", ev.Error.StackTrace);
    w.EndObject();
  }
  // A record carries the data members in the event itself, the standard encoding under "Data".
  const bool nested = !record && !ev.Data.empty();
  if (nested) {
    w.Key("Data");
    w.BeginObject();
  }
  // The values go out unescaped, so each must already be valid JSON. An empty one becomes null, as
  // a key without a value would break the whole line.
  for (const auto& [key, raw] : ev.Data) {
    w.Key(key);
    w.Raw(raw.empty() ? std::string_view("null") : std::string_view(raw));
  }
  if (nested) w.EndObject();
  if (!ev.Audit.empty()) {
    w.Key("Audit");
    w.Raw(ev.Audit);
  }
  w.EndObject();
}

// The resource members in the order of the standard encoding, with the key of each encoding.
// A record puts RequestId last.
struct ResourceField {
  std::string_view content_key, record_key;
  // The pointer to member lets one loop read any of the nine strings, so a new resource member
  // needs just a table row and a new array size.
  std::string Resource::*member;
};
constexpr std::array<ResourceField, 9> kResourceFields{{
    {"ClientID", "ClientId", &Resource::ClientID},
    {"PartnerID", "PartnerId", &Resource::PartnerID},
    {"CorrelationID", "CorrelationId", &Resource::CorrelationID},
    {"RequestID", "RequestId", &Resource::RequestID},
    {"UserID", "UserId", &Resource::UserID},
    {"CompanyID", "CompanyId", &Resource::CompanyID},
    {"SiteID", "SiteId", &Resource::SiteID},
    {"AgentID", "AgentId", &Resource::AgentID},
    {"EndpointID", "EndpointId", &Resource::EndpointID},
}};

// For a record the loop sets the RequestID row aside and writes it after the others. For the
// standard encoding `request` stays null and the table order holds.
void WriteResource(json::Writer& w, const Resource& r, Encoding enc) {
  const bool record = enc == Encoding::kRecord;
  const ResourceField* request = nullptr;
  w.BeginObject();
  for (const ResourceField& f : kResourceFields) {
    if (record && f.member == &Resource::RequestID) {
      request = &f;
      continue;
    }
    w.FieldOmitEmpty(record ? f.record_key : f.content_key, r.*f.member);
  }
  if (request != nullptr) w.FieldOmitEmpty(request->record_key, r.RequestID);
  w.EndObject();
}

// One JSON record line.
std::string JsonRecord(const State& st, std::string_view caller, const Event& ev,
                       const Resource& r) {
  std::string out;
  out.reserve(256 + ev.Message.size());
  json::Writer w(out);
  w.BeginObject();
  w.Field("Caller", caller);
  w.Key("Event");
  WriteEvent(w, ev, Encoding::kRecord);
  if (!st.host_name.empty()) {
    w.Key("Host");
    w.BeginObject();
    w.Field("HostName", st.host_name);
    w.EndObject();
  }
  w.Key("Service");
  w.BeginObject();
  w.FieldOmitEmpty("Name", st.service.Name);
  w.FieldOmitEmpty("Version", st.service.Version);
  w.FieldOmitEmpty("Owner", st.service.Owner);
  w.FieldOmitEmpty("BuildNumber", st.service.BuildNumber);
  w.FieldOmitEmpty("CommitId", st.service.CommitSHA);
  w.FieldOmitEmpty("BuildVersion", st.service.BuildVersion);
  w.FieldOmitEmpty("Environment", st.service.Environment);
  w.EndObject();
  w.Key("Resource");
  WriteResource(w, r, Encoding::kRecord);
  w.EndObject();
  out += '\n';
  return out;
}

// The standard JSON encoding of a LogContent (the message of a text event record).
std::string LogContentJson(const LogContent& c) {
  // No line break is added here, since the result becomes the message of a TextRecord, which ends
  // the line itself.
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("Event");
  WriteEvent(w, c.Event, Encoding::kContent);
  w.Key("Resource");
  WriteResource(w, c.Resource, Encoding::kContent);
  w.EndObject();
  return out;
}

// Writes time, host, service, transaction, caller with a colon, level and message, with one space
// between them. An empty transaction leaves two spaces in a row, so the later columns keep their
// place when a line is split at single spaces.
std::string TextRecord(const State& st, const Time& now, std::string_view tx,
                       std::string_view caller, std::string_view level_name,
                       std::string_view message) {
  std::string out;
  out.reserve(96 + st.host_name.size() + st.service.Name.size() + tx.size() + caller.size() +
              message.size());
  AppendTextTime(out, now);
  out += ' ';
  out += st.host_name;
  out += ' ';
  out += st.service.Name;
  out += ' ';
  out += tx;
  out += ' ';
  out += caller;
  out += ": ";
  out += level_name;
  out += ' ';
  // One record, one line: a line break inside the message (an event text, a machine name) is
  // written as \r or \n, so it cannot pass for a record of its own.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  // One final line break has been dropped by now, so a message that ends in one does not show an
  // escaped break at its end.
  for (const char c : message) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  out += '\n';
  return out;
}

// Turns a configuration into a State that is not changed afterwards. Defaults are filled in before
// the derived members are read from `config`. A null `host_name` means look it up, with the filler
// standing in for an empty result; otherwise the given name is kept.
std::shared_ptr<const State> MakeState(Config config, const std::string* host_name) {
  auto st = std::make_shared<State>();
  if (config.Filler.empty()) config.Filler = "-";
  if (host_name != nullptr) {
    st->host_name = *host_name;
  } else {
    st->host_name = SystemHostName().empty() ? config.Filler : SystemHostName();
  }
  if (config.ServiceName.empty()) config.ServiceName = ProcessName();
  st->service = Service{config.ServiceName,       config.ServiceVersion, config.ServiceOwner,
                        config.BuildNumber,       config.CommitSHA,      config.BuildVersion,
                        config.CurrentEnvironment};
  // An unknown destination order falls back to the file, so this must run before the file defaults
  // below are chosen.
  if (config.Destination.order < 1 || config.Destination.order > 4) config.Destination = kDestFile;
  if (config.Destination == kDestFile) {
    // Zero and negative limits get the default, so a file logger cannot switch a limit off with 0.
    // Other destinations keep the numbers as given.
    if (config.MaxSize < 1) config.MaxSize = 20;
    if (config.MaxBackups < 1) config.MaxBackups = 5;
    if (config.MaxAge < 1) config.MaxAge = 30;
    DefaultFileName(config);
  }
  st->level = EffectiveLevel(config.LogLevel);
  // The match is exact: "json" in lower case gives text records.
  st->json = config.LogFormat == "JSON";
  // Must stay last, because the lines above still read `config`.
  st->config = std::move(config);
  return st;
}

// Opens no file yet: RotatingFileWriter does that at its first Write. The limits must already have
// passed through MakeState.
WriterPtr WriterFor(const Config& c) {
  if (c.Destination == kDestStdout) return StdoutWriter();
  if (c.Destination == kDestStderr) return StderrWriter();
  if (c.Destination == kDestFile) {
    RotatingFileWriter::Options o;
    o.filename = c.FileName;
    // Widened to 64 bits before multiplying: a MaxSize of 20 gives 20971520 bytes.
    o.max_size_bytes = static_cast<std::int64_t>(c.MaxSize) * kMegabyte;
    o.max_backups = c.MaxBackups;
    o.max_age = std::chrono::hours(24LL * c.MaxAge);
    return std::make_shared<RotatingFileWriter>(std::move(o));
  }
  return DiscardWriter();  // MEMORY, DISCARD
}

// Each logger has its own state and options, while With copies share the Output. A later Update
// therefore leaves a copy's format and level as they were, but its change of writer reaches the
// copy as well.
class LoggerImpl : public Log {
 public:
  // `state` may be null here, but Apply must then run before any other use, since the other
  // methods dereference the snapshot unchecked.
  LoggerImpl(std::shared_ptr<const State> state, std::shared_ptr<Output> out, Options opts)
      : state_(std::move(state)), out_(std::move(out)), opts_(std::move(opts)) {}

  // Installs a new configuration and the writer of its destination (closing the old one).
  void Apply(std::shared_ptr<const State> st) {
    // Built first because `st` is moved from below, and outside the locks because it needs
    // neither.
    WriterPtr w = WriterFor(st->config);
    {
      std::lock_guard lock(mu_);
      state_ = std::move(st);
    }
    SwapWriter(std::move(w));
  }

  // The caller shares ownership of the state, so it can finish a record with one consistent
  // configuration while Apply installs another.
  [[nodiscard]] std::shared_ptr<const State> Snapshot() const {
    std::lock_guard lock(mu_);
    return state_;
  }

  WriterPtr GetWriter() const override {
    std::lock_guard lock(out_->mu);
    // Unwraps the writer, so the caller gets back what it gave to SetWriter, and putting it back
    // does not stack one wrapper on another.
    if (auto* nc = dynamic_cast<NoCloseWriter*>(out_->writer.get())) return nc->inner();
    return out_->writer;
  }

  void SetWriter(WriterPtr w) override {
    // A null writer means discard. JSON records for STDOUT and STDERR do not pass through this
    // writer; see WriteJson.
    SwapWriter(w ? std::make_shared<NoCloseWriter>(std::move(w)) : DiscardWriter());
  }

  log::LogLevel LogLevel() const override { return Snapshot()->level; }

  // Nothing is buffered in the logger: a record is handed to its writer within the logging call.
  void Sync() override {}

  LogPtr With(const std::vector<Option>& options) const override {
    // Options are applied in order to a copy, so a later one overrides an earlier one and this
    // logger stays as it is. `opts_` is not changed after construction, hence no lock.
    Options opts = opts_;
    for (const auto& o : options) {
      if (o) o(opts);
    }
    return std::make_shared<LoggerImpl>(Snapshot(), out_, std::move(opts));
  }

  Config GetConfig() const override { return Snapshot()->config; }

  // The level is not checked here. In text form the line shows the time of the call, while the
  // event's own date is inside the JSON message.
  void LogEvent(const ContextData* ctx, const Event& event, std::source_location loc) override {
    const auto st = Snapshot();
    const LogContent content{event, ResourceOf(ctx, {})};
    if (st->json) {
      // Needed for the sampling window alone; the record shows the level name as the event has it.
      const auto level = LogLevelFromName(event.LogLevel);
      WriteJson(*st, level.order, JsonRecord(*st, CallerText(loc), event, content.Resource));
      return;
    }
    const std::string line =
        TextRecord(*st, NowUTC(), {}, CallerText(loc), event.LogLevel, LogContentJson(content));
    WriteText(line);
  }

 protected:
  // Takes one snapshot for the whole record, so format and content agree even during an Update.
  // The data pair from WithData appears in JSON records and not in text ones.
  void Record(const Entry& e) override {
    const auto st = Snapshot();
    const Time now = NowUTC();
    if (st->json) {
      Event ev;
      ev.Date = now;
      // Removes trailing spaces from the level name; the text form keeps them.
      ev.LogLevel = std::string(Trimmed(e.level->name));
      ev.Message = e.message;
      if (opts_.data) ev.Data.emplace(opts_.data->first, opts_.data->second);
      WriteJson(*st, e.level->order,
                JsonRecord(*st, CallerText(e.loc), ev, ResourceOf(e.ctx, e.transaction_id)));
      return;
    }
    WriteText(TextRecord(*st, now, e.transaction_id, CallerText(e.loc), e.level->name, e.message));
  }

 private:
  static std::string_view Trimmed(std::string_view s) {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
  }

  Time NowUTC() const { return (opts_.clock ? opts_.clock() : Time::Now()).UTC(); }

  // The old writer is closed after the lock is released, because Close may wait, as
  // RotatingFileWriter does for its thread. Writes happen under the same lock, so none is still
  // using the old writer by then.
  void SwapWriter(WriterPtr w) {
    WriterPtr old;
    {
      std::lock_guard lock(out_->mu);
      old = std::exchange(out_->writer, std::move(w));
    }
    if (old) (void)old->Close();
  }

  void WriteText(const std::string& line) {
    std::lock_guard lock(out_->mu);
    if (out_->writer) (void)out_->writer->Write(line);  // a failed write loses the record
  }

  // FILE: the current writer; STDOUT/STDERR: the standard stream itself (sampled);
  // MEMORY/DISCARD: nowhere.
  void WriteJson(const State& st, int level_order, const std::string& line) {
    const Destination d = st.config.Destination;
    if (d == kDestFile) {
      WriteText(line);
      return;
    }
    if (d != kDestStdout && d != kDestStderr) return;
    std::lock_guard lock(out_->mu);
    // Sampling goes by the real clock, so a clock set through WithClock changes the time shown but
    // not the windows.
    const Time now = Time::Now();
    if (!out_->Sample(level_order, now.Unix())) return;
    // Fetched once for the process and independent of `out_->writer`, which is why SetWriter does
    // not redirect these records.
    static const WriterPtr out = StdoutWriter();
    static const WriterPtr err = StderrWriter();
    (void)(d == kDestStdout ? out : err)->Write(line);
  }

  // Guards `state_` alone; `out_` and `opts_` keep their values from construction.
  mutable std::mutex mu_;
  std::shared_ptr<const State> state_;
  std::shared_ptr<Output> out_;
  Options opts_;
};

// The process-wide map from logger name to logger.
class Registry {
 public:
  // Adds the discarding logger up front so that a lookup by its name succeeds. No lock is needed,
  // as no other thread can reach the object yet.
  Registry() {
    Config discard;
    discard.Name = std::string(kDiscardLoggerName);
    discard.Destination = kDestDiscard;
    (void)CreateLocked(std::move(discard));
  }

  Registered Create(Config config) {
    std::lock_guard lock(mu_);
    return CreateLocked(std::move(config));
  }

  // Creates the logger if the name is unknown. Otherwise the new configuration replaces the old
  // one entirely: a field left unset gets its default, not its former value.
  Registered Update(Config config) {
    std::unique_lock lock(mu_);
    DefaultName(config);
    auto it = loggers_.find(config.Name);
    if (it == loggers_.end()) return CreateLocked(std::move(config));
    std::shared_ptr<LoggerImpl> logger = it->second;
    // Applying may wait for the old writer to close, which must not hold up lookups of other
    // loggers. The shared pointer keeps the logger alive meanwhile.
    lock.unlock();
    if (config.LogFormat.empty()) config.LogFormat = "Text";
    const std::string host = logger->Snapshot()->host_name;  // the host name is not read again
    logger->Apply(MakeState(std::move(config), &host));
    return {logger, nullptr};
  }

  LogPtr Find(std::string_view name) {
    std::lock_guard lock(mu_);
    auto it = loggers_.find(name);
    return it == loggers_.end() ? nullptr : it->second;
  }

 private:
  // The caller holds `mu_`, except in the constructor. A name already taken returns the existing
  // logger together with an error, and the new configuration is ignored.
  Registered CreateLocked(Config config) {
    if (config.LogFormat.empty()) config.LogFormat = "Text";
    DefaultName(config);
    if (auto it = loggers_.find(config.Name); it != loggers_.end()) {
      return {it->second, MakeError(fmt::format("LoggerAlreadyInitialized for name :: {} and "
                                                "File :: {}",
                                                config.Name, config.FileName))};
    }
    auto logger = std::make_shared<LoggerImpl>(nullptr, std::make_shared<Output>(), Options{});
    // Copied now because `config` is moved away on the next line.
    const std::string name = config.Name;
    logger->Apply(MakeState(std::move(config), nullptr));
    // Inserted last, so an exception while the state is built leaves no half-made logger in the
    // map.
    loggers_.emplace(name, logger);
    return {logger, nullptr};
  }

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<LoggerImpl>, std::less<>> loggers_;
};

Registry& TheRegistry() {
  // Built at first use, which the language makes thread-safe, so static initializers elsewhere can
  // already ask for a logger.
  static Registry registry;
  return registry;
}

}  // namespace

// The option keeps its own clock and copies it out, so one option can be applied to several
// loggers.
Option WithClock(std::function<Time()> clock) {
  return [clock = std::move(clock)](Options& o) { o.clock = clock; };
}

// `raw_json` is written as it stands and must be valid JSON; an empty string comes out as null. A
// second WithData replaces the first.
Option WithData(std::string key, std::string raw_json) {
  return [kv = std::make_pair(std::move(key), std::move(raw_json))](Options& o) { o.data = kv; };
}

std::string CallerText(const std::source_location& loc) {
  std::string_view file = loc.file_name() ? loc.file_name() : "";
  if (file.empty() || loc.line() == 0) return "????:0";
  // `last > 0` guards the subtraction below, which would wrap around for a path such as "/a.cpp".
  if (auto last = file.rfind('/'); last != std::string_view::npos && last > 0) {
    if (auto prev = file.rfind('/', last - 1); prev != std::string_view::npos) {
      file.remove_prefix(prev + 1);
    }
  }
  return fmt::format("{}:{}", file, loc.line());
}

Registered Create(Config config) { return TheRegistry().Create(std::move(config)); }

Registered Update(Config config) { return TheRegistry().Update(std::move(config)); }

// An empty name means the process name. That logger is created on demand; any other name must have
// been created before, or the call throws.
LogPtr GetViaName(std::string_view name) {
  const std::string wanted = name.empty() ? ProcessName() : std::string(name);
  if (LogPtr l = TheRegistry().Find(wanted)) return l;
  if (wanted == ProcessName()) {
    auto [l, err] = TheRegistry().Create(Config{});
    return l;  // err only when another caller created it meanwhile: l is that logger
  }
  throw std::logic_error(fmt::format("logger with Name: {} does not exist", wanted));
}

LogPtr Get() { return GetViaName(ProcessName()); }

}  // namespace vmwp::log
