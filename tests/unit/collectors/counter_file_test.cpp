// The counter file: where it is, how it reads, and what a missing or malformed file gives.
#include "collectors/performance/counter_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/exception.h"

namespace vmwp::collectors::performance {
namespace {

namespace fs = std::filesystem;

// Runs the counter file reader on real files in a scratch directory. The fixture makes that
// directory for each test, Write puts text at the path CounterFilePath derives from it, and Read
// builds a new service on the same path and returns its result. Path, Write and Read depend on
// dir_, so SetUp has to run before them. Failures are compared by error code; an error that
// carries none becomes a marker text, so the failed comparison shows what the error was.
std::string Code(const Error& err) {
  const auto* ex = ErrorAs<exception::Exception>(err);
  return ex ? ex->GetErrorCode() : "<not coded: " + ErrorText(err) + ">";
}

class CounterFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() /
           ("vmwp-counters-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream closes at the end of the statement, so the text is in the file before a
  // later Read opens it.
  void Write(const std::string& text) { std::ofstream(Path()) << text; }
  [[nodiscard]] std::string Path() const { return CounterFilePath(dir_.string()); }
  Result<model::PerformanceCounterConfig> Read() {
    return NewPerfCfgService(std::make_shared<const json::FactoryJSONImpl>(), Path())
        ->GetPerformanceCounterConfig();
  }
  fs::path dir_;
};

TEST_F(CounterFileTest, PathIsAbsoluteInTheProgramDirectory) {
  EXPECT_EQ(Path(), (dir_ / "vmware_perf_counter_cfg.json").string());
  // A relative directory is resolved against the working directory and its ".." is folded away:
  // bin/../bin has to come out as bin.
  const std::string relative = CounterFilePath("bin/../bin");
  EXPECT_TRUE(fs::path(relative).is_absolute()) << relative;
  EXPECT_EQ(relative, (fs::current_path() / "bin" / "vmware_perf_counter_cfg.json").string());
}

TEST_F(CounterFileTest, ReadsEveryPathInOrderAndLeavesMissingKeysEmpty) {
  // The second entry spells its keys Path, OBJECT and Counter and must fill the same fields as
  // lower case ones. The third has no path, yet it still counts as an entry.
  Write(R"({"performancePaths":[
      {"type":"processor","path":{"object":"cpu","counter":"usage.none","instance":"*",
                                  "datatype":"int"}},
      {"Path":{"OBJECT":"mem","Counter":"usage.average"}},
      {"type":"no path"}]})");
  auto cfg = Read();
  ASSERT_TRUE(cfg) << ErrorText(cfg.error());
  ASSERT_EQ(cfg->PerformancePaths.size(), 3u);
  const model::PerformancePaths& p0 = cfg->PerformancePaths[0];
  EXPECT_EQ(p0.Type, "processor");
  EXPECT_EQ(p0.Path.Object, "cpu");
  EXPECT_EQ(p0.Path.Counter, "usage.none");
  EXPECT_EQ(p0.Path.Instance, "*");
  EXPECT_EQ(p0.Path.Datatype, "int");
  EXPECT_EQ(cfg->PerformancePaths[1].Path.Object, "mem");
  EXPECT_EQ(cfg->PerformancePaths[1].Path.Counter, "usage.average");
  EXPECT_EQ(cfg->PerformancePaths[2].Path.Object, "");
}

TEST_F(CounterFileTest, MissingOrMalformedFileGivesTheReadersCode) {
  auto missing = Read();
  ASSERT_FALSE(missing);
  EXPECT_EQ(Code(missing.error()), "JSONFileNotFound");

  Write(R"({"performancePaths":[{"path":)");
  auto malformed = Read();
  ASSERT_FALSE(malformed);
  EXPECT_EQ(Code(malformed.error()), "JSONFailedToDeserialize");

  // The shipped example reads.
  fs::copy_file(fs::path(VMWP_SOURCE_DIR) / "examples" / "vmware_perf_counter_cfg.json", Path(),
                fs::copy_options::overwrite_existing);
  // The copy needed overwrite_existing because the cut-off text from the step before is still at
  // Path().
  auto example = Read();
  ASSERT_TRUE(example) << ErrorText(example.error());
  EXPECT_FALSE(example->PerformancePaths.empty());
}

}  // namespace
}  // namespace vmwp::collectors::performance
