#pragma once
// Version metadata compiled into the program and the record printed by the "Version" command.
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"

namespace vmwp::app {

struct SymanticVersion {
  std::int64_t Major = 0;
  std::int64_t Minor = 0;
  std::int64_t Patch = 0;
  std::int64_t Build = 0;
  // "major.minor.patch.build"
  [[nodiscard]] std::string String() const;
};

struct FixedFileInfo {
  SymanticVersion FileVersion;
  SymanticVersion ProductVersion;
  std::string FileType;
};

struct StringFileInfo {
  std::string Description;     // "FileDescription"
  std::string Copyright;       // "LegalCopyright"
  std::string Filename;        // "OriginalFilename"
  std::string ProductVersion;  // "ProductVersion"
  std::string ProductName;     // "ProductName"
};

struct Metadata {
  app::FixedFileInfo FixedFileInfo;
  app::StringFileInfo StringFileInfo;
  Time RunningSince;
  Time CompiledOn;
  std::string BuildSHA;
};

struct Version {
  std::string Name;
  std::string FileVersion;
  std::string ProductVersion;
  Time LastModifiedOn;  // never set: the zero time
  std::string BuildSHA;
  Time CompiledOn;
  Time RunningSince;
};

// The metadata JSON text compiled into the program (version numbers and copyright from the
// build settings).
[[nodiscard]] const std::string& MetadataJSON();

// Parses "Mon, 02 Jan 2006 15:04:05 -0700" (RFC 1123 with a numeric zone).
[[nodiscard]] Result<Time> ParseRFC1123Z(std::string_view text);

// Builds a metadata record: compile time parsed from compiled_on (on failure the error is
// printed on its own line to standard output and running_since is used), then the members of
// json_text read over it (names matched without regard to case).
[[nodiscard]] Result<Metadata> MakeMetadata(std::string_view compiled_on,
                                            std::string_view build_sha, std::string_view json_text,
                                            Time running_since);

// The process's metadata, made on the first call from the build constants and cached; later
// calls return the cached record and no error.
[[nodiscard]] Result<Metadata> GetMetadata();

[[nodiscard]] Version VersionFrom(const Metadata& m);
[[nodiscard]] Result<Version> CreateVersion();

// Compact JSON: name, file_version, product_version, lastModifiedOn, build_sha, compiled_on,
// running_since.
[[nodiscard]] std::string VersionJSON(const Version& v);
// Writes the JSON text of the process's Version (no line end).
[[nodiscard]] Error WriteVersion(std::ostream& out);

}  // namespace vmwp::app
