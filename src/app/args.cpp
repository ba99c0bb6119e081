/*
 * Stores the positional command-line values in process-wide variables and derives the
 * configuration, log and program paths. ApplyArgs and SetupOsArgs are independent: the first
 * accepts empty arguments, the second keeps its default for them.
 */
#include "app/args.h"

#include <filesystem>
#include <system_error>

#include "config/config.h"

namespace vmwp::app {

void ApplyArgs(const std::vector<std::string>& args) {
  // The order must match the argument positions, since targets[0] receives args[1].
  std::string* const targets[] = {&ConfigFile, &LogFile, &CoreToPluginPipe, &PluginToCorePipe,
                                  &LoggerPipe};
  for (std::size_t pos = 1; pos <= std::size(targets); ++pos) {
    if (pos < args.size()) *targets[pos - 1] = args[pos];
  }
}

std::string DirName(std::string_view path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/prog" gives "/" and not an empty path.
  return config::CleanPath(path.substr(0, slash + 1));
}

std::string RealExecutablePath(std::string given) {
  std::error_code ec;
  auto real = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || real.empty()) return given;
  return real.string();
}

void serviceInit::SetupOsArgs(std::string config_default, std::string log_default,
                              const std::vector<std::string>& args, int config_index,
                              int log_index) {
  configFilePath_ = std::move(config_default);
  logFilePath_ = std::move(log_default);
  configIndex_ = config_index;
  logIndex_ = log_index;
  // Yields null for an index outside args, so a missing argument leaves the default.
  auto at = [&](int i) -> const std::string* {
    if (i < 0 || static_cast<std::size_t>(i) >= args.size()) return nullptr;
    return &args[static_cast<std::size_t>(i)];
  };
  if (const auto* a = at(configIndex_); a && !a->empty()) configFilePath_ = *a;
  if (const auto* a = at(logIndex_); a && !a->empty()) logFilePath_ = *a;
  // An empty program path leaves the earlier directory in place.
  if (!args.empty() && !args[0].empty()) executablePath_ = DirName(args[0]);
}

ServiceInit& GetServiceInit() {
  static serviceInit instance;
  return instance;
}

}  // namespace vmwp::app
