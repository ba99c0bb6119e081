#pragma once
// Start-up of the plug-in process: logger, command line, configuration, then Bootstrap.
#include <string>
#include <vector>

#include "core/error.h"
#include "log/config.h"

namespace vmwp::app {

inline constexpr const char* kNoTransaction = "vmware-plugin";
inline constexpr const char* kServiceName = "VMWARE-PLUGIN";

struct Factories;

// Runs the process with its arguments and returns the exit status; `factories` builds the
// services (DefaultFactories() in production). Hardens the process first (HardenProcess).
[[nodiscard]] int Run(int argc, char** argv);
[[nodiscard]] int Run(const std::vector<std::string>& args);
[[nodiscard]] int Run(const std::vector<std::string>& args, const Factories& factories);

// The log file path: args[2] unchanged when there are at least three arguments, otherwise
// "vmware_agent_plugin.log" in abs_program_dir.
[[nodiscard]] std::string LogFilePath(const std::vector<std::string>& args,
                                      const std::string& abs_program_dir);

// Settings of the default logger before and after the configuration is read.
[[nodiscard]] log::Config InitialLoggerConfig(const std::string& log_file);
[[nodiscard]] log::Config ConfiguredLoggerConfig(const std::string& log_file,
                                                 const log::LogLevel& level,
                                                 std::int64_t max_size_mb,
                                                 std::int64_t keep_old_files);

// The configuration path in force (GetConfigPath() of start-up); empty before start-up.
[[nodiscard]] const std::string& ConfigPath();

}  // namespace vmwp::app
