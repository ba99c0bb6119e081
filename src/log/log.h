#pragma once
// Named loggers with seven levels, text or JSON records and several destinations.
//
//   vmwp::log::SharedLog().Info(txID, "Starting vmware plugin...");
//   vmwp::log::SharedLog().Error(txID, "DataNotRetrivedErr", "Error while reading config: %v",
//   err);
//
// Formats are printf-style (see log/format.h). The file:line reported in a record is the call
// site of the level operation, captured by `Format` through std::source_location.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "log/config.h"
#include "log/format.h"
#include "log/level.h"
#include "log/writer.h"

namespace vmwp::log {

// A format text together with the source location of the code that passed it.
struct Format {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> Format(
      const S& text,  // NOLINT: implicit so that call sites pass plain literals
      std::source_location loc = std::source_location::current())
      : text(text), loc(loc) {}
  std::string_view text;
  std::source_location loc;
};

// The platform's per-request data that the context forms take resource IDs from.
struct ContextData {
  std::string PartnerID, UserID, CompanyID, SiteID, EndpointID, AgentID, ClientID, TransactionID,
      RequestID;
};

// Records of the JSON format and of `LogEvent`.
struct EventError {
  std::string ID, Message, Type, StackTrace;
};
struct Event {
  Time Date;
  std::string Source;
  std::string LogLevel;  // the type text, e.g. "INFO"
  std::string Message;
  std::string ID;
  std::string Description;
  std::int64_t Duration = 0;
  EventError Error;
  std::map<std::string, std::string> Data;  // member name -> raw JSON value
  std::string Audit;                        // raw JSON object, empty when none
};
struct Resource {
  std::string ClientID, PartnerID, CorrelationID, RequestID, UserID, CompanyID, SiteID, AgentID,
      EndpointID;
};
struct LogContent {
  log::Event Event;
  log::Resource Resource;
};

// Settings that `With` can change on a copy of a logger.
struct Options {
  std::function<Time()> clock;  // the time source of records; null means Time::Now
  std::optional<std::pair<std::string, std::string>> data;  // key, raw JSON value
};
using Option = std::function<void(Options&)>;
// Records take their time from `clock` (tests use a fixed time).
Option WithClock(std::function<Time()> clock);
// Attaches a value (raw JSON) under `key` to the JSON records.
Option WithData(std::string key, std::string raw_json);

class Log;
using LogPtr = std::shared_ptr<Log>;

class Log {
 public:
  virtual ~Log() = default;

  template <class... A>
  void Trace(std::string_view tx, Format f, const A&... a) {
    Emit(kLevelTrace, tx, nullptr, {}, 0, f, a...);
  }
  template <class... A>
  void Debug(std::string_view tx, Format f, const A&... a) {
    Emit(kLevelDebug, tx, nullptr, {}, 0, f, a...);
  }
  template <class... A>
  void Info(std::string_view tx, Format f, const A&... a) {
    Emit(kLevelInfo, tx, nullptr, {}, 0, f, a...);
  }
  template <class... A>
  void Warn(std::string_view tx, Format f, const A&... a) {
    Emit(kLevelWarn, tx, nullptr, {}, 0, f, a...);
  }
  template <class... A>
  void Error(std::string_view tx, std::string_view code, Format f, const A&... a) {
    EmitCoded(kLevelError, tx, nullptr, code, 0, f, a...);
  }
  // Writes a FATAL record and returns; it never ends the process.
  template <class... A>
  void Fatal(std::string_view tx, std::string_view code, Format f, const A&... a) {
    EmitCoded(kLevelFatal, tx, nullptr, code, 0, f, a...);
  }

  // Context forms: no transaction ID; resource IDs come from `ctx` (may be null).
  template <class... A>
  void TraceC(const ContextData* ctx, Format f, const A&... a) {
    Emit(kLevelTrace, {}, ctx, {}, 0, f, a...);
  }
  template <class... A>
  void DebugC(const ContextData* ctx, Format f, const A&... a) {
    Emit(kLevelDebug, {}, ctx, {}, 0, f, a...);
  }
  template <class... A>
  void InfoC(const ContextData* ctx, Format f, const A&... a) {
    Emit(kLevelInfo, {}, ctx, {}, 0, f, a...);
  }
  template <class... A>
  void WarnC(const ContextData* ctx, Format f, const A&... a) {
    Emit(kLevelWarn, {}, ctx, {}, 0, f, a...);
  }
  template <class... A>
  void ErrorC(const ContextData* ctx, std::string_view code, Format f, const A&... a) {
    EmitCoded(kLevelError, {}, ctx, code, 0, f, a...);
  }
  template <class... A>
  void FatalC(const ContextData* ctx, std::string_view code, Format f, const A&... a) {
    EmitCoded(kLevelFatal, {}, ctx, code, 0, f, a...);
  }

  // …WithLevel forms: `depth` is accepted for compatibility. The reported caller is the
  // location held by `f`; a helper that logs for its caller passes the caller's location
  // explicitly: Format(text, caller_location).
  template <class... A>
  void TraceWithLevel(std::string_view tx, int depth, Format f, const A&... a) {
    Emit(kLevelTrace, tx, nullptr, {}, depth, f, a...);
  }
  template <class... A>
  void DebugWithLevel(std::string_view tx, int depth, Format f, const A&... a) {
    Emit(kLevelDebug, tx, nullptr, {}, depth, f, a...);
  }
  template <class... A>
  void InfoWithLevel(std::string_view tx, int depth, Format f, const A&... a) {
    Emit(kLevelInfo, tx, nullptr, {}, depth, f, a...);
  }
  template <class... A>
  void WarnWithLevel(std::string_view tx, int depth, Format f, const A&... a) {
    Emit(kLevelWarn, tx, nullptr, {}, depth, f, a...);
  }
  template <class... A>
  void ErrorWithLevel(std::string_view tx, int depth, std::string_view code, Format f,
                      const A&... a) {
    EmitCoded(kLevelError, tx, nullptr, code, depth, f, a...);
  }
  template <class... A>
  void FatalWithLevel(std::string_view tx, int depth, std::string_view code, Format f,
                      const A&... a) {
    EmitCoded(kLevelFatal, tx, nullptr, code, depth, f, a...);
  }

  [[nodiscard]] virtual WriterPtr GetWriter() const = 0;
  // Closes the current writer and installs `w`; closing the logger later leaves `w` open.
  virtual void SetWriter(WriterPtr w) = 0;
  // The effective level (INFO when the configured level has no name).
  [[nodiscard]] virtual log::LogLevel LogLevel() const = 0;
  // Writes one record built from `event` and the resource data of `ctx` (may be null); no
  // level test is made.
  virtual void LogEvent(const ContextData* ctx, const log::Event& event,
                        std::source_location loc = std::source_location::current()) = 0;
  virtual void Sync() = 0;
  // A copy of this logger (configuration copied; writer and attached data shared) with each
  // option applied.
  [[nodiscard]] virtual LogPtr With(const std::vector<Option>& options) const = 0;
  // A copy of the current configuration (defaults filled in).
  [[nodiscard]] virtual Config GetConfig() const = 0;

  // True when a record of `level` passes the level test.
  [[nodiscard]] bool Enabled(const log::LogLevel& level) const {
    return LogLevel().order >= level.order;
  }

 protected:
  struct Entry {
    const log::LogLevel* level;
    std::string_view transaction_id;
    const ContextData* ctx;
    std::string message;
    std::source_location loc;
    int depth;
  };
  // Writes one record that passed the level test.
  virtual void Record(const Entry& e) = 0;

 private:
  template <class... A>
  void Emit(const log::LogLevel& level, std::string_view tx, const ContextData* ctx,
            std::string_view, int depth, const Format& f, const A&... a) {
    if (!Enabled(level)) return;
    Record(Entry{&level, tx, ctx, Sprintf(f.text, a...), f.loc, depth});
  }
  template <class... A>
  void EmitCoded(const log::LogLevel& level, std::string_view tx, const ContextData* ctx,
                 std::string_view code, int depth, const Format& f, const A&... a) {
    if (!Enabled(level)) return;
    std::string format;
    format.reserve(code.size() + 1 + f.text.size());
    format.append(code).append(" ").append(f.text);
    Record(Entry{&level, tx, ctx, Sprintf(format, a...), f.loc, depth});
  }
};

// A logger from the registry and, when it was not created as asked, why (the logger is still
// usable).
struct Registered {
  LogPtr Logger;
  vmwp::Error Err;
};

// Creates a logger and enters it in the registry. An empty `LogFormat` becomes "Text", an
// empty `Name` the process name. A name already registered returns the registered logger with
// the error "LoggerAlreadyInitialized for name :: <name> and File :: <file>".
[[nodiscard]] Registered Create(Config config);
// Gives the registered logger of that name the new configuration and output (creating it when
// missing) and returns it; every holder of the logger sees the change.
[[nodiscard]] Registered Update(Config config);
// The registered logger; an empty name means the process name, which is created with
// defaults when missing. Any other unknown name is a programming error: throws
// std::logic_error "logger with Name: <name> does not exist".
[[nodiscard]] LogPtr GetViaName(std::string_view name);
// The logger named after the process.
[[nodiscard]] LogPtr Get();

// The name of the logger created at library start, which discards everything.
inline constexpr std::string_view kDiscardLoggerName = "Discard-Logger";

// The caller text of a record: the last directory and the file name joined by "/", a colon and
// the line ("????:0" when unknown).
std::string CallerText(const std::source_location& loc);

}  // namespace vmwp::log
