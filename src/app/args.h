#pragma once
// Positional command-line values of the plug-in and the paths derived from them.
//
//   0 program path   1 configuration file   2 log file
//   3 pipe agent core -> plug-in   4 pipe plug-in -> agent core   5 logger pipe
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vmwp::app {

inline constexpr std::string_view kDefaultConfigFile = "vmware_agent_plugin_cfg.json";
inline constexpr std::string_view kDefaultLogFileName = "vmware_agent_plugin.log";
inline constexpr std::string_view kDefaultCoreToPluginPipe = R"(\\.\pipe\CoreToVmware)";
inline constexpr std::string_view kDefaultPluginToCorePipe = R"(\\.\pipe\VmwareToCore)";
inline constexpr std::string_view kDefaultLoggerPipe = R"(\\.\pipe\logger)";

// Process-wide values set by ApplyArgs during start-up and read-only afterwards.
inline std::string ConfigFile{kDefaultConfigFile};
inline std::string LogFile{"tlw_vmware_agent_plugin.log"};
inline std::string CoreToPluginPipe{kDefaultCoreToPluginPipe};
inline std::string PluginToCorePipe{kDefaultPluginToCorePipe};
inline std::string LoggerPipe{kDefaultLoggerPipe};

// Each variable takes the argument at its position when that position exists, also when the
// argument is empty. args[0] is the program path.
void ApplyArgs(const std::vector<std::string>& args);

// The directory part of a path, cleaned lexically ("prog" -> ".", "/prog" -> "/").
[[nodiscard]] std::string DirName(std::string_view path);

// The running executable's own path with every link resolved (/proc/self/exe), so that the files
// installed beside it are found however it was started: through a link, by bare name on PATH.
// `given` (the program path as given) when it cannot be read.
[[nodiscard]] std::string RealExecutablePath(std::string given);

// Paths from the command line: configuration file, log file, program directory.
class ServiceInit {
 public:
  virtual ~ServiceInit() = default;
  [[nodiscard]] virtual std::string GetConfigPath() const = 0;
  [[nodiscard]] virtual std::string GetLogFilePath() const = 0;
  // The directory of the program path as given (not made absolute); empty until set.
  [[nodiscard]] virtual std::string GetExecutablePath() const = 0;
  // Stores the defaults; a non-empty argument at config_index / log_index replaces the
  // corresponding default; a non-empty program path sets the executable directory.
  virtual void SetupOsArgs(std::string config_default, std::string log_default,
                           const std::vector<std::string>& args, int config_index,
                           int log_index) = 0;
};

class serviceInit final : public ServiceInit {
 public:
  [[nodiscard]] std::string GetConfigPath() const override { return configFilePath_; }
  [[nodiscard]] std::string GetLogFilePath() const override { return logFilePath_; }
  [[nodiscard]] std::string GetExecutablePath() const override { return executablePath_; }
  void SetupOsArgs(std::string config_default, std::string log_default,
                   const std::vector<std::string>& args, int config_index, int log_index) override;

 private:
  std::string configFilePath_;
  int configIndex_ = 0;
  std::string logFilePath_;
  int logIndex_ = 0;
  std::string executablePath_;
};

// The process-wide instance, made on first use. Written only during start-up.
[[nodiscard]] ServiceInit& GetServiceInit();

}  // namespace vmwp::app
