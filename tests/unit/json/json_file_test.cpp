/*
 * Runs the JSON reader and writer from one factory against strings, streams and real files, and
 * compares error codes, inner error texts and exact output bytes. The fixture gives a test its own
 * directory and removes it afterwards, so the file tests share no state on disk. A small record
 * type carries its own ReadJson and WriteJson functions and is used in both directions. Two
 * helpers turn an error or a file into a plain string, which keeps the checks to simple
 * comparisons.
 */
#include "json/json_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/exception.h"

namespace demo {

struct Checksum {
  std::string value;
  std::int64_t count = 0;
};
// The name passed to the reader shows up in mismatch texts without its part before the dot:
// "checksum.Checksum" gives "Checksum.Count". The reader holds on to a failure while the fields
// are read, so one return at the end reports it.
vmwp::Error ReadJson(const boost::json::value& v, Checksum& c) {
  vmwp::json::ObjectReader r(v, "checksum.Checksum");
  r.Field("Value", c.value).Field("Count", c.count);
  return r.error();
}
void WriteJson(vmwp::json::Writer& w, const Checksum& c) {
  w.BeginObject();
  w.Field("Value", c.value);
  w.Field("Count", c.count);
  w.EndObject();
}

}  // namespace demo

namespace vmwp::json {
namespace {

namespace fs = std::filesystem;

// Gives a string for errors of another type too, so a wrong error fails the comparison and shows
// its text instead of leading to a null dereference.
std::string Code(const Error& err) {
  const auto* ex = ErrorAs<exception::Exception>(err);
  return ex ? ex->GetErrorCode() : "<not an Exception: " + ErrorText(err) + ">";
}

// Binary mode keeps line endings as they are on disk, which the byte comparisons need. A file that
// can't be opened gives an empty string.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class JsonFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep directories apart when several test processes run at
    // once.
    dir_ = fs::temp_directory_path() /
           ("vmwp_json_file_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // Owner rights come back before the removal, because a directory without them can't be
    // emptied. The error-code overloads keep a failed cleanup from throwing out of TearDown.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  FactoryJSONImpl factory_;
  std::shared_ptr<DeserializerJSON> de_ = factory_.GetDeserializerJSON();
  std::shared_ptr<SerializerJSON> ser_ = factory_.GetSerializerJSON();
};

TEST_F(JsonFileTest, ReadStringCodes) {
  struct Case {
    const char* text;
    std::string_view code;
  };
  // Empty text and blank text have different codes. An empty array counts as an invalid stream
  // with or without a blank inside, while "[1]" gets as far as decoding and fails there because
  // the target is a record.
  const Case cases[] = {
      {"", kJSONBlankString},
      {"   \n", kJSONInvalidStream},
      {"}", kJSONInvalidStream},
      {" ]", kJSONInvalidStream},
      {"[]", kJSONInvalidStream},
      {"[ ]", kJSONInvalidStream},
      {"{\"Value\":", kJSONFailedToDeserialize},
      {"[1]", kJSONFailedToDeserialize},
      {"{\"Count\":\"x\"}", kJSONFailedToDeserialize},
  };
  for (const auto& c : cases) {
    demo::Checksum target;
    EXPECT_EQ(Code(de_->ReadString(&target, c.text)), c.code) << c.text;
  }
  demo::Checksum target;
  auto err = de_->ReadString(&target, R"({"Count":"x"})");
  // The code tells only the kind of failure; the decoder's own text stays available as the inner
  // error.
  EXPECT_EQ(ErrorText(ErrorAs<exception::Exception>(err)->GetInnerError()),
            "json: cannot unmarshal string into Go struct field Checksum.Count of type int64");
  // A typed null pointer and a bare nullptr, which has no pointee type, must both compile and give
  // the same code.
  EXPECT_EQ(Code(de_->ReadString(static_cast<demo::Checksum*>(nullptr), "{}")),
            kJSONNotAPointerOrNil);
  EXPECT_EQ(Code(de_->ReadString(nullptr, "{}")), kJSONNotAPointerOrNil);
}

TEST_F(JsonFileTest, ReadStringDecodesFirstValueAndEmptyObjectLeavesTargetUnchanged) {
  demo::Checksum target{"abc", 7};
  ASSERT_EQ(de_->ReadString(&target, "{}"), nullptr);
  EXPECT_EQ(target.value, "abc");
  EXPECT_EQ(target.count, 7);
  // The key "value" matches the field "Value" despite its case. Reading stops after the first
  // object, so the second has no effect, and the count stays 7 because no member names it.
  ASSERT_EQ(de_->ReadString(&target, "\n {\"value\":\"d41d\"} {\"value\":\"ignored\"}"), nullptr);
  EXPECT_EQ(target.value, "d41d");
  EXPECT_EQ(target.count, 7);
}

TEST_F(JsonFileTest, ReadFileErrors) {
  demo::Checksum target;
  EXPECT_EQ(Code(de_->ReadFile(&target, "")), kJSONEmptyFilePath);

  const auto missing = (dir_ / "missing.json").string();
  auto err = de_->ReadFile(&target, missing);
  // This check ends the test on a wrong code, since the next lines dereference the inner error.
  ASSERT_EQ(Code(err), kJSONFileNotFound);
  auto inner = ErrorAs<exception::Exception>(err)->GetInnerError();
  ASSERT_NE(ErrorAs<PathError>(inner), nullptr);
  EXPECT_EQ(ErrorAs<PathError>(inner)->Errno(), ENOENT);
  EXPECT_EQ(ErrorText(inner), "open " + missing + ": no such file or directory");

  // A directory opens but cannot be read.
  err = de_->ReadFile(&target, dir_.string());
  // The open succeeds here and the failure comes from the read, which is why the inner text starts
  // with "read" and not "open".
  EXPECT_EQ(Code(err), kJSONInvalidFilePathOrUnableToRead);
  EXPECT_EQ(ErrorText(ErrorAs<exception::Exception>(err)->GetInnerError()),
            "read " + dir_.string() + ": is a directory");

  // A path through a regular file.
  std::ofstream(dir_ / "plain") << "{}";
  // Using a regular file as a directory fails with ENOTDIR, which falls under the general code
  // rather than "file not found".
  EXPECT_EQ(Code(de_->ReadFile(&target, (dir_ / "plain" / "x").string())),
            kJSONInvalidFilePathOrUnableToRead);
}

TEST_F(JsonFileTest, OsErrorClassification) {
  const std::pair<int, std::optional<std::string_view>> cases[] = {
      {ENOENT, kJSONFileNotFound},
      {EACCES, kJSONFilePermissionDenied},
      {EPERM, kJSONFilePermissionDenied},
      {EISDIR, kJSONInvalidFilePathOrUnableToRead},
      {EIO, kJSONInvalidFilePathOrUnableToRead},
  };
  for (const auto& [err, want] : cases) {
    // The path error is wrapped once, so the classification has to look through the chain to find
    // the errno.
    EXPECT_EQ(GetOsErrorMessage(Wrap(std::make_shared<PathError>("open", "/x", err), "ctx")), want);
  }
  EXPECT_EQ(GetOsErrorMessage(MakeError("not a system error")), std::nullopt);
  EXPECT_EQ(ErrorText(std::make_shared<PathError>("open", "/x/y", EACCES)),
            "open /x/y: permission denied");
}

TEST_F(JsonFileTest, ReadFileUnreadable) {
  if (::geteuid() == 0) GTEST_SKIP() << "root bypasses file permissions";
  const auto path = dir_ / "secret.json";
  // The temporary stream is closed at the end of this statement, so the content is on disk before
  // the permissions are taken away.
  std::ofstream(path) << "{}";
  fs::permissions(path, fs::perms::none);
  demo::Checksum target;
  EXPECT_EQ(Code(de_->ReadFile(&target, path.string())), kJSONFilePermissionDenied);
}

TEST_F(JsonFileTest, ReadFileDecodes) {
  const auto path = dir_ / "c.json";
  std::ofstream(path) << "{\n   \"Value\": \"x\",\n   \"Count\": 3\n}\n";
  demo::Checksum target;
  ASSERT_EQ(de_->ReadFile(&target, path.string()), nullptr);
  EXPECT_EQ(target.value, "x");
  EXPECT_EQ(target.count, 3);
}

TEST_F(JsonFileTest, WriteFileTruncatesIndentsEscapesAndEndsWithLineFeed) {
  const auto path = dir_ / "out.json";
  // The old content is longer than the new, so leftover bytes would show at the end if the file
  // were not truncated.
  std::ofstream(path) << std::string(500, 'x');
  const std::map<std::string, demo::Checksum> value{{"10.0.0.1", {"<a&b>", 2}}};
  ASSERT_EQ(ser_->WriteFile(path.string(), value), nullptr);
  const std::string want =
      "{\n   \"10.0.0.1\": {\n      \"Value\": \"\\u003ca\\u0026b\\u003e\",\n"
      "      \"Count\": 2\n   }\n}\n";
  EXPECT_EQ(Slurp(path), want);

  // Round trip through the reader.
  std::map<std::string, demo::Checksum> back;
  ASSERT_EQ(de_->ReadFile(&back, path.string()), nullptr);
  EXPECT_EQ(back.at("10.0.0.1").value, "<a&b>");

  // Same bytes from the other two writes.
  auto bytes = ser_->WriteByteStream(value);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, want);
  std::ostringstream os;
  ASSERT_EQ(ser_->Write(os, value), nullptr);
  EXPECT_EQ(os.str(), want);
}

TEST_F(JsonFileTest, WriteFileModeFollowsUmask) {
  // The umask belongs to the whole process, so it is put back right after the write, before an
  // assertion can leave the test.
  const mode_t old = ::umask(027);
  const auto path = dir_ / "mode.json";
  auto err = ser_->WriteFile(path.string(), 1);
  ::umask(old);
  ASSERT_EQ(err, nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // A file created with 0666 under a umask of 027 ends up as 0666 & ~027 = 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(JsonFileTest, WriteErrors) {
  EXPECT_EQ(Code(ser_->WriteFile("", 1)), kJSONEmptyFilePath);

  auto err = ser_->WriteFile((dir_ / "no" / "such" / "dir.json").string(), 1);
  // Missing parent directories are not created; the write fails and ENOENT can still be found in
  // the chain.
  EXPECT_EQ(Code(err), kErrJSONFileCreateError);
  EXPECT_EQ(ErrorAs<PathError>(err)->Errno(), ENOENT);

  // JSON has no form for NaN, so the whole write is reported as failed.
  EXPECT_EQ(Code(ser_->WriteByteStream(std::vector<double>{1, NAN}).error()),
            kErrJSONFailedToSerialize);

  std::ostringstream bad;
  // The stream is already broken before the write, so this failure comes from the output and not
  // from the value, yet it has the same code.
  bad.setstate(std::ios::badbit);
  EXPECT_EQ(Code(ser_->Write(bad, 1)), kErrJSONFailedToSerialize);
}

}  // namespace
}  // namespace vmwp::json
