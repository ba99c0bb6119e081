/*
 * Turns build constants into the program's version record and prints it as JSON. The constants are
 * first written as JSON text, then read back into a Metadata record whose times and build SHA were
 * set beforehand. GetMetadata does this once per process and keeps the outcome; CreateVersion
 * flattens the record into a Version, and WriteVersion sends that to a stream as JSON. The date
 * parser works on one string view, which its helpers shorten as they match.
 */
#include "app/metadata.h"

#include <array>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>

#include "app/build_info.h"
#include "json/reader.h"
#include "json/writer.h"

namespace vmwp::app {

std::string SymanticVersion::String() const {
  return std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Patch) + "." +
         std::to_string(Build);
}

Error ReadJson(const boost::json::value& v, SymanticVersion& s) {
  json::ObjectReader r(v, "app.SymanticVersion");
  // These keys are lower case while MetadataJSON writes "Major" and so on; they meet only because
  // the reader ignores case.
  r.Field("major", s.Major).Field("minor", s.Minor).Field("patch", s.Patch).Field("build", s.Build);
  return r.error();
}

Error ReadJson(const boost::json::value& v, FixedFileInfo& f) {
  json::ObjectReader r(v, "app.FixedFileInfo");
  r.Field("FileVersion", f.FileVersion)
      .Field("ProductVersion", f.ProductVersion)
      .Field("FileType", f.FileType);
  return r.error();
}

Error ReadJson(const boost::json::value& v, StringFileInfo& s) {
  json::ObjectReader r(v, "app.StringFileInfo");
  r.Field("FileDescription", s.Description)
      .Field("LegalCopyright", s.Copyright)
      .Field("OriginalFilename", s.Filename)
      .Field("ProductVersion", s.ProductVersion)
      .Field("ProductName", s.ProductName);
  return r.error();
}

Error ReadJson(const boost::json::value& v, Metadata& m) {
  json::ObjectReader r(v, "app.Metadata");
  r.Field("FixedFileInfo", m.FixedFileInfo)
      .Field("StringFileInfo", m.StringFileInfo)
      .Field("RunningSince", m.RunningSince)
      .Field("CompiledOn", m.CompiledOn)
      .Field("BuildSHA", m.BuildSHA);
  return r.error();
}

const std::string& MetadataJSON() {
  // Built on first use. Initialising a function-local static is thread-safe, and the returned
  // reference stays valid until static objects are destroyed at exit.
  static const std::string text = [] {
    auto version = [](json::Writer& w) {
      w.BeginObject();
      w.Field("Major", build::kVersionMajor);
      w.Field("Minor", build::kVersionMinor);
      w.Field("Patch", build::kVersionPatch);
      w.Field("Build", build::kVersionBuild);
      w.EndObject();
    };
    std::string out;
    json::Writer w(out);
    w.BeginObject();
    w.Key("FixedFileInfo");
    w.BeginObject();
    w.Key("FileVersion");
    version(w);
    w.Key("ProductVersion");
    version(w);
    w.Field("FileType", std::string_view("01"));
    w.EndObject();
    w.Key("StringFileInfo");
    w.BeginObject();
    w.Field("FileDescription", std::string_view("platform-vmware-plugin"));
    w.Field("LegalCopyright", std::string_view(build::kCopyright));
    w.Field("OriginalFilename", std::string_view("platform-vmware-plugin.exe"));
    w.Field("ProductVersion", std::to_string(build::kVersionMajor) + "." +
                                  std::to_string(build::kVersionMinor) + "." +
                                  std::to_string(build::kVersionPatch));
    w.Field("ProductName", std::string_view("Quennelgrid"));
    w.EndObject();
    // The reader for Metadata names no such member, so this block exists in the text but not in
    // the record.
    w.Key("VarFileInfo");
    w.BeginObject();
    w.Key("Translation");
    w.BeginObject();
    w.Field("LangID", std::string_view("0409"));
    w.EndObject();
    w.EndObject();
    w.EndObject();
    return out;
  }();
  return text;
}

namespace {

// Reads exactly n decimal digits.
bool Digits(std::string_view& s, std::size_t n, int& out) {
  // On failure the view stays where it was, though out may already hold part of a number.
  if (s.size() < n) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  s.remove_prefix(n);
  return true;
}

// Consumes lit only on a full match. A view shorter than lit compares unequal, so no length check
// is needed first.
bool Literal(std::string_view& s, std::string_view lit) {
  if (s.substr(0, lit.size()) != lit) return false;
  s.remove_prefix(lit.size());
  return true;
}

// Index of the three-letter name in the table, or -1.
template <std::size_t N>
int Name(std::string_view& s, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    // The match is consumed too, so the caller goes on right behind the name.
    if (Literal(s, names[i])) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

// Matches the text strictly from left to right, then checks the ranges, then converts to Unix
// seconds. The weekday has to be one of the seven names but is not compared with the date.
Result<Time> ParseRFC1123Z(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                            "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto bad = [&] {
    return MakeError("parsing time \"" + std::string(text) +
                     "\" as \"Mon, 02 Jan 2006 15:04:05 -0700\": cannot parse");
  };
  std::string_view s = text;
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, zh = 0, zm = 0;
  if (Name(s, kDays) < 0 || !Literal(s, ", ") || !Digits(s, 2, day) || !Literal(s, " ")) {
    return bad();
  }
  // An unknown name gives -1 and so month 0, which the next test rejects; valid months run from 1
  // to 12.
  const int month = Name(s, kMonths) + 1;
  if (month == 0 || !Literal(s, " ") || !Digits(s, 4, year) || !Literal(s, " ") ||
      !Digits(s, 2, hour) || !Literal(s, ":") || !Digits(s, 2, minute) || !Literal(s, ":") ||
      !Digits(s, 2, second)) {
    return bad();
  }
  std::int32_t nanos = 0;
  if (!s.empty() && s[0] == '.') {  // a fraction after the seconds is accepted
    s.remove_prefix(1);
    int digits = 0;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      // Digits past the ninth are read but dropped, which keeps the value within 32 bits. Shorter
      // fractions are padded below: ".25" gives 25, and seven multiplications by ten make it
      // 250000000.
      if (digits < 9) nanos = nanos * 10 + (s[0] - '0');
      ++digits;
      s.remove_prefix(1);
    }
    if (digits == 0) return bad();
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  if (!Literal(s, " ") || s.empty() || (s[0] != '+' && s[0] != '-')) return bad();
  const int sign = s[0] == '-' ? -1 : 1;
  s.remove_prefix(1);
  // The zone has to end the text; anything left over is an error.
  if (!Digits(s, 2, zh) || !Digits(s, 2, zm) || !s.empty()) return bad();

  static constexpr int kDaysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The table gives February 29 days, so the 29th needs the leap test as well: it passes for 2000
  // and 2024 but fails for 1900 and 2023.
  if (day < 1 || day > kDaysIn[month - 1] || (month == 2 && day == 29 && !leap) || hour > 23 ||
      minute > 59 || second > 59 || zm > 59) {
    return MakeError("parsing time \"" + std::string(text) + "\": value out of range");
  }
  // The offset is in seconds east of UTC: "-0700" gives -25200. Subtracting it from the local
  // seconds yields UTC, so 15:04:05 becomes 22:04:05.
  const std::int32_t offset = sign * (zh * 3600 + zm * 60);
  const std::int64_t local =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second;
  return Time::FromUnix(local - offset, nanos, offset);
}

Result<Metadata> MakeMetadata(std::string_view compiled_on, std::string_view build_sha,
                              std::string_view json_text, Time running_since) {
  Metadata m;
  auto compiled = ParseRFC1123Z(compiled_on);
  if (!compiled) std::cout << ErrorText(compiled.error()) << std::endl;
  m.RunningSince = running_since;
  m.CompiledOn = compiled ? *compiled : running_since;
  m.BuildSHA = std::string(build_sha);
  // Has to come after the assignments above, since members found in the text replace them.
  // MetadataJSON holds no RunningSince, CompiledOn or BuildSHA, so with its text those three keep
  // their values.
  if (auto err = json::Unmarshal(json_text, m)) return err;
  return m;
}

Result<Metadata> GetMetadata() {
  static std::once_flag once;
  static std::optional<Result<Metadata>> cached;
  static std::optional<Metadata> record;
  bool first = false;
  // Callers arriving during the first call wait here until the record is stored. The flag is a
  // local variable, so just the call that ran the lambda sees it set and returns the full result,
  // including an error.
  std::call_once(once, [&] {
    first = true;
    cached.emplace(MakeMetadata(build::kCompiledOn, build::kBuildSHA, MetadataJSON(), Time::Now()));
    if (cached->ok()) record = cached->value();
  });
  if (first) return *cached;
  // Later calls: the cached record and no error.
  return record ? *record : Metadata{};
}

Version VersionFrom(const Metadata& m) {
  Version v;
  v.Name = m.StringFileInfo.Filename;
  v.FileVersion = m.FixedFileInfo.FileVersion.String();
  v.ProductVersion = m.StringFileInfo.ProductVersion;
  v.BuildSHA = m.BuildSHA;
  v.CompiledOn = m.CompiledOn;
  v.RunningSince = m.RunningSince;
  return v;
}

Result<Version> CreateVersion() {
  auto m = GetMetadata();
  if (!m) return m.error();
  return VersionFrom(*m);
}

std::string VersionJSON(const Version& v) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Field("name", v.Name);
  w.Field("file_version", v.FileVersion);
  w.Field("product_version", v.ProductVersion);
  w.Field("lastModifiedOn", v.LastModifiedOn);
  w.Field("build_sha", v.BuildSHA);
  w.Field("compiled_on", v.CompiledOn);
  w.Field("running_since", v.RunningSince);
  w.EndObject();
  return out;
}

Error WriteVersion(std::ostream& out) {
  auto v = CreateVersion();
  if (!v) return v.error();
  out << VersionJSON(*v);
  out.flush();
  // Tested after the flush, so that a write which was buffered and fails only then is reported
  // too.
  if (!out) return MakeError("failed to write the version");
  return nullptr;
}

}  // namespace vmwp::app
