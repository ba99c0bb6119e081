// Runs the plug-in executable and checks its exit status, standard output and log file.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const char* const kPlugin = VMWP_BINARY_DIR "/platform-vmware-plugin";

struct Outcome {
  int status = -1;  // exit status, -1 when ended by a signal
  int signal = 0;   // the signal that ended the process
  std::string out;
};

// Runs `program` with argv = args (args[0] is the program path as the process sees it) in `cwd`,
// without VMWP_* variables of the caller's environment. Standard output is a pipe that is read,
// or with stdout_read false one whose reading end is closed.
Outcome RunPlugin(const std::string& program, const std::vector<std::string>& args,
                  const fs::path& cwd, bool stdout_read = true) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char* const envp[] = {nullptr};
  int fds[2];
  if (::pipe(fds) != 0) return {};
  if (!stdout_read) ::close(fds[0]);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    if (stdout_read) ::close(fds[0]);
    ::close(fds[1]);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(program.c_str(), argv.data(), envp);
    ::_exit(127);
  }
  ::close(fds[1]);
  Outcome o;
  if (stdout_read) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) o.out.append(buf, n);
    ::close(fds[0]);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  o.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  return o;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kPlugin)) << "build the platform-vmware-plugin target first";
    dir_ = fs::temp_directory_path() /
           ("vmwp_startup_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::copy_file(VMWP_FIXTURES_DIR "/config/valid_cfg.json", dir_ / "valid_cfg.json");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(Startup, VersionCommandPrintsOneJsonLineAndExitsZero) {
  const Outcome o = RunPlugin(kPlugin, {kPlugin, "Version"}, dir_);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out.find('\n'), std::string::npos);
  const auto obj = boost::json::parse(o.out).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : obj) keys.emplace_back(kv.key());
  EXPECT_THAT(keys,
              ::testing::ElementsAre("name", "file_version", "product_version", "lastModifiedOn",
                                     "build_sha", "compiled_on", "running_since"));
  EXPECT_EQ(obj.at("lastModifiedOn").as_string(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(obj.at("compiled_on").as_string(), "2023-11-27T08:26:15Z");
  EXPECT_FALSE(fs::exists(dir_ / "vmware_agent_plugin_cfg.json"));
}

TEST_F(Startup, ClosedStandardOutputFailsTheWriteWithoutEndingTheProcess) {
  // A copy of the program, so that its default log goes to the test's folder.
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  fs::copy_file(kPlugin, bin / "platform-vmware-plugin");
  const std::string program = (bin / "platform-vmware-plugin").string();
  const Outcome o = RunPlugin(program, {program, "Version"}, dir_, /*stdout_read=*/false);
  EXPECT_EQ(o.signal, 0) << "ended by signal " << o.signal;
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(ReadFile(bin / "vmware_agent_plugin.log"),
              HasSubstr("Error running plugin: failed to write the version"));
}

TEST_F(Startup, MissingConfigurationExitsOneWithTheReadError) {
  const fs::path log = dir_ / "plugin.log";
  const Outcome o =
      RunPlugin(kPlugin, {kPlugin, (dir_ / "absent.json").string(), log.string()}, dir_);
  EXPECT_EQ(o.status, 1);
  const std::string text = ReadFile(log);
  EXPECT_THAT(text, HasSubstr("ERROR  DataNotRetrivedErr Error while reading config: open " +
                              (dir_ / "absent.json").string() + ": no such file or directory"));
  EXPECT_THAT(text, HasSubstr("Error running plugin: open "));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("Starting vmware plugin...")));
}

TEST_F(Startup, EmptyConfigurationArgumentFailsTheRead) {
  const fs::path log = dir_ / "plugin.log";
  const Outcome o = RunPlugin(kPlugin, {kPlugin, "", log.string()}, dir_);
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(ReadFile(log), HasSubstr("DataNotRetrivedErr Error while reading config:"));
}

TEST_F(Startup, ValidConfigurationReachesBootstrap) {
  const fs::path log = dir_ / "plugin.log";
  const Outcome o = RunPlugin(
      kPlugin,
      {kPlugin, (dir_ / "valid_cfg.json").string(), log.string(), "in-pipe", "out-pipe", "lg"},
      dir_);
  EXPECT_EQ(o.status, 1);
  const std::string text = ReadFile(log);
  EXPECT_THAT(text, HasSubstr("INFO   Starting vmware plugin..."));
  // No agent core answers: the host list cannot be fetched and the wiring stops there.
  EXPECT_THAT(text, HasSubstr("Failed to start plugin: failed to create new hosts service: no "
                              "hosts found on DC"));
  EXPECT_THAT(text, HasSubstr("Error running plugin: failed to create new hosts service"));
}

TEST_F(Startup, DefaultsResolveAgainstProgramDirectoryAndWorkingDirectory) {
  // Program path and configuration only: the log goes to the real program's directory, also when
  // the program is started through a link elsewhere (as a package's link in /usr/bin).
  const fs::path real = dir_ / "real";
  const fs::path bin = dir_ / "bin";
  fs::create_directories(real);
  fs::create_directories(bin);
  fs::copy_file(kPlugin, real / "platform-vmware-plugin");
  fs::create_symlink(real / "platform-vmware-plugin", bin / "platform-vmware-plugin");
  const std::string program = (bin / "platform-vmware-plugin").string();
  Outcome o = RunPlugin(program, {program, (dir_ / "valid_cfg.json").string()}, dir_);
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(ReadFile(real / "vmware_agent_plugin.log"),
              HasSubstr("Failed to start plugin: failed to create new hosts service"));
  EXPECT_FALSE(fs::exists(bin / "vmware_agent_plugin.log"));

  // Program path alone: the default configuration file in the working directory is read.
  fs::remove(real / "vmware_agent_plugin.log");
  fs::copy_file(dir_ / "valid_cfg.json", dir_ / "vmware_agent_plugin_cfg.json");
  o = RunPlugin(program, {program}, dir_);
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(ReadFile(real / "vmware_agent_plugin.log"), HasSubstr("Starting vmware plugin..."));
}

}  // namespace
