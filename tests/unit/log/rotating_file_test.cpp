/*
 * Runs RotatingFileWriter against real files in a private directory, then checks what is on disk:
 * contents, names, permissions and error texts. The fixture makes and removes the directory, and
 * its helpers list, read and unpack what the writer left there. Most tests replace the writer's
 * clock so that backup names and ages can be predicted. Tests that look at backups call WaitIdle
 * after the last write, so that the writer's remaining work is finished first.
 */
#include "log/rotating_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "log/log.h"

namespace vmwp::log {
namespace {
namespace fs = std::filesystem;

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's files.
    // A directory left by an earlier process with the same id is removed, because the file counts
    // below assume an empty start.
    dir_ = fs::temp_directory_path() /
           ("vmwp-log-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A clock that moves one second further on every reading.
  static std::function<Time()> SteppingClock(std::int64_t start) {
    // The counter is shared, so copies of the returned function continue one sequence instead of
    // each restarting at zero. It is atomic because several threads may log at once.
    auto ticks = std::make_shared<std::atomic<std::int64_t>>(0);
    return [ticks, start] { return Time::FromUnix(start + ticks->fetch_add(1), 123000000); };
  }

  static std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static std::string Gunzip(const fs::path& p) {
    gzFile gz = gzopen(p.c_str(), "rb");
    EXPECT_NE(gz, nullptr) << p;
    if (gz == nullptr) return {};
    std::string out;
    char buf[4096];
    // gzread returns 0 at the end and a negative number on error; both end the loop.
    int n;
    while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    gzclose(gz);
    return out;
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    // Directory order is unspecified. Sorting puts backups oldest first, since their time stamps
    // sort as text, and ahead of app.log, because '-' comes before '.'.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

std::string Line(int i) {
  std::string s = "record " + std::to_string(i);
  s.resize(39, '.');
  return s + "\n";  // 40 bytes
}

TEST_F(RotatingFileTest, RotatesCompressesAndKeepsMaxBackups) {
  RotatingFileWriter::Options o;
  o.filename = (dir_ / "app.log").string();
  o.max_size_bytes = 100;  // two 40-byte records per file
  o.max_backups = 2;
  o.clock = SteppingClock(1709625903);  // 2024-03-05T08:05:03Z
  RotatingFileWriter w(o);
  // Two records make 80 bytes and a third would make 120, over the limit of 100, so records 2, 4,
  // 6 and 8 each start a new file. That produces four backups, of which two are kept.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(w.Write(Line(i)), nullptr) << i;
  w.WaitIdle();

  const auto names = Names();
  ASSERT_EQ(names.size(), 3U) << ::testing::PrintToString(names);
  // Minute and second are left open, since they depend on how often the writer reads the clock.
  const std::regex backup(R"(app-2024-03-05T08-\d\d-\d\d\.123\.log\.gz)");
  EXPECT_TRUE(std::regex_match(names[0], backup)) << names[0];
  EXPECT_TRUE(std::regex_match(names[1], backup)) << names[1];
  EXPECT_EQ(names[2], "app.log");
  // Files held records [0,1] [2,3] [4,5] [6,7] [8,9]; the two newest backups remain.
  EXPECT_EQ(Gunzip(dir_ / names[0]), Line(4) + Line(5));
  EXPECT_EQ(Gunzip(dir_ / names[1]), Line(6) + Line(7));
  EXPECT_EQ(ReadFile(dir_ / "app.log"), Line(8) + Line(9));
  // Readable by the owner only, the compressed backups too.
  for (const std::string& name : names) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U) << name;
  }
}

TEST_F(RotatingFileTest, BackupNameUsesUtcMilliseconds) {
  // 45600000 ns is 45.6 ms, which is cut to 045 and not rounded to 046. Local time in this zone is
  // 09:05:03, yet the name must say 08.
  const Time t = Time::FromUnix(1709625903, 45600000, 3600);  // zone +01:00
  EXPECT_EQ(RotatingFileWriter::BackupName("/var/log/plugin.log", t),
            "/var/log/plugin-2024-03-05T08-05-03.045.log");
  EXPECT_EQ(RotatingFileWriter::BackupName("noext", t), "noext-2024-03-05T08-05-03.045");
}

TEST_F(RotatingFileTest, AppendsToExistingFileAndRemovesBackupsPastMaxAge) {
  const Time now = Time::FromUnix(1709625903);
  std::ofstream(dir_ / "app.log") << "old\n";
  std::ofstream(dir_ / "app-2024-01-01T00-00-00.000.log.gz") << "x";      // 64 days old
  std::ofstream(dir_ / "app-2024-03-04T00-00-00.000.log") << "recent\n";  // 1 day old
  std::ofstream(dir_ / "other-2024-01-01T00-00-00.000.log") << "not ours\n";

  RotatingFileWriter::Options o;
  o.filename = (dir_ / "app.log").string();
  o.max_size_bytes = 1000;
  o.max_backups = 10;
  // Three backups at most stay below the limit of 10, so age alone decides. It has to come from
  // the time in the name, as the files themselves have only just been created.
  o.max_age = std::chrono::hours(24 * 30);
  o.clock = [now] { return now; };
  RotatingFileWriter w(o);
  ASSERT_EQ(w.Write("new\n"), nullptr);
  w.WaitIdle();

  EXPECT_EQ(ReadFile(dir_ / "app.log"), "old\nnew\n");
  EXPECT_FALSE(fs::exists(dir_ / "app-2024-01-01T00-00-00.000.log.gz"));
  EXPECT_FALSE(fs::exists(dir_ / "app-2024-03-04T00-00-00.000.log"));
  EXPECT_EQ(Gunzip(dir_ / "app-2024-03-04T00-00-00.000.log.gz"), "recent\n");
  EXPECT_TRUE(fs::exists(dir_ / "other-2024-01-01T00-00-00.000.log"));
}

TEST_F(RotatingFileTest, ErrorTexts) {
  RotatingFileWriter::Options o;
  o.filename = (dir_ / "app.log").string();
  o.max_size_bytes = 100;
  {
    RotatingFileWriter w(o);
    EXPECT_EQ(ErrorText(w.Write(std::string(101, 'x'))),
              "write length 101 exceeds maximum file size 100");
  }
  {
    std::ofstream(dir_ / "plain") << "a file, not a directory";
    o.filename = (dir_ / "plain" / "sub" / "app.log").string();
    RotatingFileWriter w(o);
    // Finding the prefix at position 0 tests only the start of the text; the rest is left open.
    EXPECT_EQ(ErrorText(w.Write("x")).rfind("can't make directories for new logfile: ", 0), 0U);
  }
  {
    // A dangling link into a missing directory: the file cannot be created.
    fs::create_symlink(dir_ / "missing" / "target.log", dir_ / "link.log");
    o.filename = (dir_ / "link.log").string();
    RotatingFileWriter w(o);
    EXPECT_EQ(ErrorText(w.Write("x")), "can't open new logfile: No such file or directory");
  }
  {
    // The backup name is taken by a non-empty directory: the rename fails.
    const Time now = Time::FromUnix(1709625903);
    o.filename = (dir_ / "busy.log").string();
    o.clock = [now] { return now; };
    // 90 bytes present plus 20 new ones exceed 100, so this write has to rotate first. The fixed
    // clock makes the backup name known in advance.
    std::ofstream(dir_ / "busy.log") << std::string(90, 'x');
    fs::create_directories(dir_ / "busy-2024-03-05T08-05-03.000.log" / "inner");
    RotatingFileWriter w(o);
    EXPECT_EQ(ErrorText(w.Write(std::string(20, 'y'))).rfind("can't rename log file: ", 0), 0U);
  }
}

TEST_F(RotatingFileTest, ConcurrentLoggingAcrossRotationsLosesNoRecord) {
  Config c;
  c.Name = "rotating-concurrent";
  c.Destination = kDestMemory;
  auto [log, err] = Create(c);
  ASSERT_EQ(err, nullptr);
  RotatingFileWriter::Options o;
  o.filename = (dir_ / "app.log").string();
  o.max_size_bytes = 4096;
  // High enough that no backup is removed, which would take records out of the count below.
  o.max_backups = 1000;
  o.clock = SteppingClock(1709625903);
  auto file = std::make_shared<RotatingFileWriter>(o);
  log->SetWriter(file);

  constexpr int kThreads = 6;
  constexpr int kPerThread = 200;
  {
    // jthread joins in its destructor, so leaving this block waits for all six threads before
    // WaitIdle and the directory listing.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // log is a structured binding, so the init-capture gives the lambda a plain reference to it;
      // t is copied because the loop goes on changing it.
      threads.emplace_back([&log = log, t] {
        for (int i = 0; i < kPerThread; ++i) log->Info("tx", "thread %d record %d", t, i);
      });
    }
  }
  file->WaitIdle();
  std::string all;
  for (const auto& name : Names()) {
    all += name.ends_with(".gz") ? Gunzip(dir_ / name) : ReadFile(dir_ / name);
  }
  // More than two files means at least two rotations, so the count of 1200 lines does cover file
  // changes.
  EXPECT_GT(Names().size(), 2U);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), kThreads * kPerThread);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_NE(all.find("thread " + std::to_string(t) + " record " + std::to_string(kPerThread - 1) +
                       "\n"),
              std::string::npos);
  }
  log->SetWriter(DiscardWriter());
  EXPECT_EQ(file->Write("still open\n"), nullptr);  // SetWriter does not close the caller's writer
}

}  // namespace
}  // namespace vmwp::log
