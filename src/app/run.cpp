/*
 * Takes the process from its argument list to an exit status. The Run overload that takes
 * factories hardens the process, works out the log path and opens a first logger; RunParser then
 * lets CLI11 choose between printing the version, a one-off collection and the default start.
 * StartAction loads the configuration, replaces the first logger with the configured one and hands
 * over to Bootstrap. Failures come back as Error values: RunParser logs those not marked as logged
 * and answers 1, while a standard exception that escapes it is caught in Run.
 */
#include "app/run.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>

#include "app/args.h"
#include "app/bootstrap.h"
#include "app/collect_command.h"
#include "app/harden.h"
#include "app/metadata.h"
#include "config/config.h"
#include "core/memory.h"
#include "core/signal.h"
#include "core/transaction_id.h"
#include "log/log.h"
#include "log/shared_log.h"

namespace vmwp::app {
namespace {

// A failure that start-up has already logged; the process exits with status 1 without the
// parser's "Error running plugin" record.
class ExitError final : public ErrorBase {
 public:
  explicit ExitError(Error cause) : cause_(std::move(cause)) {}
  [[nodiscard]] std::string What() const override { return ErrorText(cause_); }
  [[nodiscard]] Error Cause() const override { return cause_; }

 private:
  Error cause_;
};

// StartAction stores the path before it loads the file, so ConfigPath() names the attempted file
// even when loading fails. No lock guards it; the write comes before Bootstrap is called.
std::string g_config_path;

// Saturates instead of wrapping: 3000000000 becomes 2147483647, where a plain cast would give a
// negative size.
int Clamp(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

Error CallBootstrap(const Context& main_ctx, const config::Config& cfg,
                    const CancelFunc& main_cancel, Context& reload_ctx, CancelFunc& reload_cancel,
                    const std::string& tx, const Factories& f) {
  return RecoverFatal(
      [&] { return f.Bootstrap(main_ctx, cfg, main_cancel, reload_ctx, reload_cancel, tx, f); });
}

// The default action: configuration, interrupt contexts, logger update, then Bootstrap.
Error StartAction(const std::vector<std::string>& args, const std::string& log_path,
                  const Factories& factories) {
  // Taken before the update, so that a configuration error, or an update that yields no logger,
  // can still be recorded.
  const log::LogPtr logger = log::Get();
  ServiceInit& paths = GetServiceInit();
  ApplyArgs(args);
  paths.SetupOsArgs(ConfigFile, LogFile, args, 1, 2);

  g_config_path = paths.GetConfigPath();
  auto cfg = config::Load(g_config_path);
  if (!cfg) {
    logger->Error(kNoTransaction, "DataNotRetrivedErr", "Error while reading config: %v",
                  ErrorText(cfg.error()));
    // Returned without the ExitError mark, so RunParser adds its "Error running plugin" record to
    // the one above.
    return cfg.error();
  }

  auto [main_ctx, main_cancel] = CancelHandler();
  auto [reload_ctx, reload_cancel] = CancelHandler();
  const std::string tx = GetTransactionID();

  const config::Config& c = **cfg;
  auto [updated, err] = log::Update(
      ConfiguredLoggerConfig(log_path, c.LogLevel, c.LogMaxFileSize, c.LogKeepOldFiles));
  // A missing logger counts as a failure even without an error; it then gets a text of its own,
  // because the record and ExitError both need one.
  if (err || !updated) {
    if (!err) err = MakeError("no logger");
    (updated ? updated : logger)
        ->Fatal(tx, "", "error while initializing a logger: %s", ErrorText(err));
    // The Fatal record is already written; returning err itself would make RunParser log the
    // failure twice.
    return std::make_shared<ExitError>(err);
  }
  log::SetSharedLog(updated);
  log::Log& shared = log::SharedLog();
  shared.Info(tx, "Starting vmware plugin...");

  if (auto berr =
          CallBootstrap(main_ctx, c, main_cancel, reload_ctx, reload_cancel, tx, factories)) {
    shared.Fatal(tx, "", "Failed to start plugin: %v", ErrorText(berr));
    return berr;
  }
  return nullptr;
}

std::string VersionFlagText(const Metadata& m) {
  return m.StringFileInfo.Filename + " version " + m.StringFileInfo.ProductVersion +
         "\ncompiled on " + m.CompiledOn.FormatRFC3339() + "\n" + m.StringFileInfo.Copyright;
}

int RunParser(const std::vector<std::string>& args, const std::string& log_path, log::Log& logger,
              const Factories& factories) {
  auto meta = GetMetadata();
  // Unreadable metadata does not stop the start: an empty record takes its place, and only the
  // help and version texts suffer.
  const Metadata m = meta.ok() ? *meta : Metadata{};

  CLI::App cli(m.StringFileInfo.Description, m.StringFileInfo.Filename);
  cli.set_version_flag("-v,--version", VersionFlagText(m));
  // Everything from the first positional on belongs to the start action, which reads the full
  // argument list itself.
  cli.prefix_command();
  CLI::App* version_cmd = cli.add_subcommand("Version", "Binary Version Information");
  version_cmd->group(m.StringFileInfo.ProductName);
  version_cmd->allow_extras();
  // Collect parses its own options (collect_command.h).
  CLI::App* collect_cmd =
      cli.add_subcommand("Collect", "One collection per target, printed instead of sent");
  collect_cmd->group(m.StringFileInfo.ProductName);
  // Without a name this removes CLI11's own help flag, so --help after Collect is left for
  // RunCollect to handle.
  collect_cmd->set_help_flag();
  collect_cmd->prefix_command();

  std::vector<std::string> rest;
  // The end of the range leaves out the program name: {"p", "a", "b"} gives {"b", "a"}. The size
  // test is needed because stepping back from rend() of an empty vector is undefined.
  if (args.size() > 1) rest.assign(args.rbegin(), args.rend() - 1);  // CLI11 wants them reversed
  try {
    cli.parse(rest);
  } catch (const CLI::ParseError& e) {
    const int status = cli.exit(e);  // prints help, version or the parse error
    // CLI11 reports help and version requests as ParseError too, with status 0, and these must not
    // leave a Fatal record. Its other codes are all answered with 1.
    if (status == 0) return 0;
    logger.Fatal(kNoTransaction, "", "Error running plugin: %s", std::string(e.what()));
    return 1;
  }

  if (collect_cmd->parsed()) {
    // An unset variable becomes nullopt and an empty one an empty string, so RunCollect can tell
    // the two apart.
    const char* password = std::getenv("VMWP_PASSWORD");
    std::error_code ec;
    const auto dir = std::filesystem::absolute(DirName(args[0]), ec);
    return RunCollect(collect_cmd->remaining(), ec ? DirName(args[0]) : dir.string(),
                      {std::cin, std::cout, std::cerr,
                       password ? std::optional<std::string>(password) : std::nullopt},
                      factories);
  }

  Error err;
  if (version_cmd->parsed()) {
    err = WriteVersion(std::cout);
  } else {
    err = StartAction(args, log_path, factories);
  }
  if (!err) return 0;
  // Asks log::Get() again rather than using the logger parameter, since StartAction may have
  // updated the logger in the meantime.
  if (ErrorAs<ExitError>(err) == nullptr) {
    log::Get()->Fatal(kNoTransaction, "", "Error running plugin: %s", ErrorText(err));
  }
  return 1;
}

}  // namespace

std::string LogFilePath(const std::vector<std::string>& args, const std::string& abs_program_dir) {
  // The count decides, not the content: {"p", "c", ""} has three entries and yields the empty
  // string, not the default file.
  if (args.size() < 3) {
    return (std::filesystem::path(abs_program_dir) / kDefaultLogFileName).string();
  }
  return args[2];
}

log::Config InitialLoggerConfig(const std::string& log_file) {
  log::Config c;
  c.FileName = log_file;
  c.MaxSize = 50;
  c.MaxBackups = 1;
  c.LogLevel = log::kLevelInfo;
  c.ServiceName = kServiceName;
  c.Destination = log::kDestFile;
  return c;
}

log::Config ConfiguredLoggerConfig(const std::string& log_file, const log::LogLevel& level,
                                   std::int64_t max_size_mb, std::int64_t keep_old_files) {
  log::Config c;
  c.LogLevel = level;
  c.MaxSize = Clamp(max_size_mb);
  c.MaxBackups = Clamp(keep_old_files);
  c.ServiceName = kServiceName;
  c.Destination = log::kDestFile;
  c.FileName = log_file;
  return c;
}

const std::string& ConfigPath() { return g_config_path; }

int Run(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(std::max(argc, 0)));
  // A null entry becomes an empty string, because building a std::string from null is undefined,
  // and the arguments after it keep their positions.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  // The program directory (default log, counter file) is the real executable's, not that of a
  // link it was started through or of the working directory when started by bare name.
  if (!args.empty()) args[0] = RealExecutablePath(std::move(args[0]));
  return Run(args);
}

int Run(const std::vector<std::string>& args) { return Run(args, DefaultFactories()); }

int Run(const std::vector<std::string>& args, const Factories& factories) {
  // Before anything writes to a pipe or holds a secret.
  const Error hardening = HardenProcess();
  TuneAllocator();
  const std::string program = args.empty() ? std::string() : args[0];
  std::error_code ec;
  const auto abs_dir = std::filesystem::absolute(DirName(program), ec);
  if (ec) {
    // No logger exists yet: the record goes to standard error.
    std::fprintf(stderr,
                 "FATAL VMwareFilePathError: Retrieval of absolute file path failed for %s; "
                 "Error: %s\n",
                 program.c_str(), ec.message().c_str());
    return 1;
  }
  const std::string log_path = LogFilePath(args, abs_dir.lexically_normal().string());

  auto [logger, err] = log::Create(InitialLoggerConfig(log_path));
  if (err || !logger) {
    const std::string text = err ? ErrorText(err) : "no logger";
    if (logger) logger->Fatal(kNoTransaction, "", "error while initializing a logger: %s", text);
    std::fprintf(stderr, "error while initializing a logger: %s\n", text.c_str());
    return 1;
  }
  // Failed hardening is no reason to stop. Its error has waited until now because there was no
  // logger to take it.
  if (hardening) logger->Warn(kNoTransaction, "%s", ErrorText(hardening));

  try {
    return RunParser(args, log_path, *logger, factories);
  } catch (const std::exception& e) {
    logger->Fatal(kNoTransaction, "", "Error running plugin: %s",
                  std::string("fatal error: ") + e.what());
    return 1;
  }
}

}  // namespace vmwp::app
