// The checksum file: its JSON records, atomic replacement and the per-path update lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "checksum/checksum_file.h"
#include "core/exception.h"
#include "core/time.h"
#include "json/json_file.h"
#include "json/reader.h"

namespace vmwp::checksum {

void WriteJson(json::Writer& w, const ChecksumConfig& v) {
  w.BeginObject();
  w.Field("LastSnapshotSentAt", v.LastSnapshotSentAt);
  w.Field("Value", v.Value);
  w.EndObject();
}

// The group constants double as JSON keys here and in ReadJson; changing one means records already
// on disk are no longer found under it.
void WriteJson(json::Writer& w, const HostChecksums& v) {
  w.BeginObject();
  w.FieldOmitEmpty(kGroupServices, v.Service);
  w.FieldOmitEmpty(kGroupDatastore, v.Datastore);
  w.FieldOmitEmpty(kGroupEvent, v.Event);
  w.FieldOmitEmpty(kGroupSensor, v.Sensor);
  w.FieldOmitEmpty(kGroupPerformance, v.Performance);
  w.FieldOmitEmpty(kGroupHostInfo, v.HostInfo);
  w.EndObject();
}

void WriteJson(json::Writer& w, const ESxiHostDetailChecksumConfig& v) {
  w.BeginObject();
  w.Field("EsxiHostIP", v.EsxiHostDetailsMap);
  w.EndObject();
}

// The Field calls are chained without checks in between; the reader's error is fetched once at the
// end.
Error ReadJson(const boost::json::value& v, ChecksumConfig& out) {
  json::ObjectReader r(v, "checksum.ChecksumConfig");
  r.Field("LastSnapshotSentAt", out.LastSnapshotSentAt).Field("Value", out.Value);
  return r.error();
}

Error ReadJson(const boost::json::value& v, HostChecksums& out) {
  json::ObjectReader r(v, "checksum.BroadCaster");
  r.Field(kGroupServices, out.Service)
      .Field(kGroupDatastore, out.Datastore)
      .Field(kGroupEvent, out.Event)
      .Field(kGroupSensor, out.Sensor)
      .Field(kGroupPerformance, out.Performance)
      .Field(kGroupHostInfo, out.HostInfo);
  return r.error();
}

Error ReadJson(const boost::json::value& v, ESxiHostDetailChecksumConfig& out) {
  json::ObjectReader r(v, "checksum.ESxiHostDetailChecksumConfig");
  r.Field("EsxiHostIP", out.EsxiHostDetailsMap);
  return r.error();
}

// The pointer leads into entry and is valid only as long as entry lives. Callers must test it for
// null before looking at the optional behind it.
std::optional<ChecksumConfig>* SelectMember(HostChecksums& entry, std::string_view groupType) {
  if (groupType == kGroupServices) return &entry.Service;
  if (groupType == kGroupDatastore) return &entry.Datastore;
  if (groupType == kGroupEvent) return &entry.Event;
  if (groupType == kGroupHostInfo) return &entry.HostInfo;
  return nullptr;
}

std::string ChecksumFilePath(std::string_view configPath) {
  std::string path(configPath);
  // An empty path stays empty, so that SetChecksumConfig refuses to write instead of creating a
  // file in the working directory.
  if (path.empty()) return path;
  const auto pos = path.find(kConfigFileName);
  if (pos != std::string::npos) return path.replace(pos, kConfigFileName.size(), kChecksumFileName);
  // The directory keeps its trailing slash: "/a/other.json" gives "/a/" plus the checksum name,
  // while a bare "other.json" gives "./" plus that name.
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  return (dir == "." ? std::string("./") : dir) + std::string(kChecksumFileName);
}

namespace {

bool IsBlank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

// One mutex per file path for the life of the process.
std::mutex& MutexFor(const std::string& path) {
  // This lock guards only the map, not the mutex handed out. Entries are never erased, so returned
  // references stay valid. The key is the path as spelled: "a.json" and "./a.json" get different
  // mutexes.
  static std::mutex registry_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> registry;
  std::lock_guard lock(registry_mu);
  auto& m = registry[path];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// Reads errno, so it has to be called right after the failing system call, before any cleanup can
// overwrite the value.
Error PathErr(const char* op, const std::string& path) {
  return exception::New(std::string(json::kErrJSONFileCreateError),
                        std::make_shared<json::PathError>(op, path, errno));
}

// Writes text to a temporary file beside path, flushes it and renames it over path.
Error ReplaceFile(const std::string& path, std::string_view text) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string tmpl = path + ".tmp-XXXXXX";
  // mkostemp replaces the X characters in place, so it needs a writable, null-terminated copy of
  // the template.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return PathErr("open", tmpl);
  const std::string tmp(name.data());
  Error err;
  std::string_view rest = text;
  // write may accept only part of the data: if 4096 of 10000 bytes go out, the next round
  // continues with the remaining 5904. An interrupted call is simply repeated.
  while (!err && !rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = PathErr("write", tmp);
    } else {
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // mkostemp creates the file readable by its owner only; this lets other users read the result.
  if (!err && ::fchmod(fd, 0644) != 0) err = PathErr("chmod", tmp);
  // The data must reach the disk before the rename, or a crash could leave the final name pointing
  // at incomplete contents.
  if (!err && ::fsync(fd) != 0) err = PathErr("sync", tmp);
  // Runs after an earlier failure too, so the descriptor is not leaked, but the first error is the
  // one kept.
  if (::close(fd) != 0 && !err) err = PathErr("close", tmp);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = PathErr("rename", tmp);
  if (err) {
    ::unlink(tmp.c_str());
    // Up to here the previous file at path is untouched, so a failed write loses only the new
    // text.
    return err;
  }
  // Make the rename itself durable.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the new file is already in place, so a failure here is not reported.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return nullptr;
}

class checksumFileService final : public CfgService {
 public:
  // The parameter has been moved from by the time mu_ is set, hence path_ in the lookup. Services
  // over the same path share one mutex.
  explicit checksumFileService(std::string path) : path_(std::move(path)), mu_(MutexFor(path_)) {}

  Result<EsxiHostDetailsMap> GetCheckSumConfig() override {
    ESxiHostDetailChecksumConfig file;
    if (auto err = json::deserializerJSONImpl().ReadFile(&file, path_)) return err;
    return std::move(file.EsxiHostDetailsMap);
  }

  // Serialises everything before touching the disk, so a serialisation error leaves the existing
  // file alone. It does not lock mu_ itself.
  Error SetChecksumConfig(const EsxiHostDetailsMap& hosts) override {
    if (IsBlank(path_)) return MakeError("Unable to locate checksum file");
    const ESxiHostDetailChecksumConfig file{hosts};
    auto text = json::Serialize(file);
    if (!text) return text.error();
    return ReplaceFile(path_, *text);
  }

  std::mutex& UpdateMutex() override { return mu_; }

  [[nodiscard]] std::string Path() const override { return path_; }

  Result<std::string> SetAside() override {
    const Time::Fields t = Time::Now().UTC().Local();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02dT%02d%02d%02dZ", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    const std::string base = path_ + ".unreadable-" + stamp;
    // Tries the plain name, then ".1" up to ".99". Only a name already taken leads to another try;
    // other errors end the search.
    for (int n = 0; n < 100; ++n) {
      const std::string aside = n == 0 ? base : base + "." + std::to_string(n);
      // Never replaces an earlier file kept aside.
      int rc = ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
      if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without that flag: a new link fails on an existing name too.
        rc = ::link(path_.c_str(), aside.c_str());
        // The old name goes only after the link exists, so the contents stay reachable throughout.
        if (rc == 0) ::unlink(path_.c_str());
      }
      if (rc == 0) return aside;
      // errno belongs to whichever call failed last, the rename or the fallback link.
      if (errno != EEXIST) return PathErr("rename", path_);
    }
    // Set explicitly because PathErr reports errno, and here the reason is that every candidate
    // name was taken.
    errno = EEXIST;
    return PathErr("rename", path_);
  }

 private:
  // Must stay declared before mu_: members are initialised in declaration order, and the mutex
  // lookup reads path_.
  const std::string path_;
  std::mutex& mu_;
};

}  // namespace

// Opens nothing and does not check the path; a bad one shows up at the first read or write.
CfgServicePtr NewChecksumFileService(std::string path) {
  return std::make_shared<checksumFileService>(std::move(path));
}

}  // namespace vmwp::checksum
