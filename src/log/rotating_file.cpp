/*
 * Appends log data to one file and, when a write would pass the size limit, renames that file with
 * a UTC timestamp and starts an empty one. Write does this under `mu_`, opening the file at first
 * use. Opening and rotating call RequestMill, which starts or wakes a background thread that
 * removes surplus backups and can gzip the rest, judging by file names alone. `mill_mu_` guards
 * the request counters, the thread and `closed_`. It is taken while `mu_` is held, so the two must
 * not be nested the other way round.
 */
#include "log/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

namespace vmwp::log {
namespace fs = std::filesystem;

namespace {

// Its length alone is used, as a check in ParseBackupTime. It must match what BackupName writes,
// or old backups are no longer recognized and pile up.
constexpr std::string_view kBackupTimeLayout = "YYYY-MM-DDTHH-MM-SS.mmm";

std::string SysError(int err) { return std::strerror(err); }

// Splits "dir/name.ext" into "dir/name" and ".ext" (the extension of the last element).
std::pair<std::string, std::string> SplitExt(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  // A dot in a directory name is no extension: "/my.app/log" stays whole, while "a.tar.gz" splits
  // into "a.tar" and ".gz".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {path, ""};
  return {path.substr(0, dot), path.substr(dot)};
}

// Parses "2006-01-02T15-04-05.000" as a UTC time.
std::optional<Time> ParseBackupTime(std::string_view s) {
  if (s.size() != kBackupTimeLayout.size()) return std::nullopt;
  std::string rfc(s);
  // The length check above makes these fixed positions valid. "2006-01-02T15-04-05.000" becomes
  // "2006-01-02T15:04:05.000Z".
  rfc[13] = ':';
  rfc[16] = ':';
  rfc += 'Z';
  return Time::ParseRFC3339(rfc);
}

// Creates the missing directories of `dir` with mode 0744; existing ones are left as they are.
Error MakeDirs(const fs::path& dir) {
  fs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0744) != 0 && errno != EEXIST) {
      return MakeError("mkdir " + cur.string() + ": " + SysError(errno));
    }
  }
  struct stat st {};
  // mkdir also reports EEXIST for a plain file, so the loop alone does not prove that `dir` is a
  // directory.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return MakeError("mkdir " + dir.string() + ": not a directory");
  }
  return nullptr;
}

// Removes `src` after the compressed file is finished, and removes `dst` on a failure after
// compression has begun, so a failed run does not cost the records.
Error Compress(const fs::path& src, const fs::path& dst) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return MakeError("failed to open log file: " + SysError(errno));
  // Records may carry addresses and names: readable by the owner only, like the sockets.
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    // Saved first because the close below may change errno.
    const int err = errno;
    ::close(in);
    return MakeError("failed to open compressed log file: " + SysError(err));
  }
  // On success `gz` owns `out`, and gzclose closes it; on failure it must still be closed here.
  gzFile gz = gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(in);
    ::close(out);
    return MakeError("failed to start compression");
  }
  std::vector<char> buf(64 * 1024);
  Error err;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = MakeError("failed to read log file: " + SysError(errno));
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != n) {
      err = MakeError("failed to compress log file");
      break;
    }
  }
  ::close(in);
  // gzclose writes out the last data, so it can fail after every gzwrite succeeded. It runs in
  // either case, and an earlier error is kept as the cause.
  if (gzclose(gz) != Z_OK && !err) err = MakeError("failed to finish compressed log file");
  if (err) {
    std::error_code ec;
    fs::remove(dst, ec);
    return err;
  }
  std::error_code ec;
  fs::remove(src, ec);
  return nullptr;
}

}  // namespace

RotatingFileWriter::RotatingFileWriter(Options options) : opt_(std::move(options)) {}

RotatingFileWriter::~RotatingFileWriter() { (void)Close(); }

Time RotatingFileWriter::Now() const { return opt_.clock ? opt_.clock() : Time::Now(); }

// "app.log" becomes "app-2006-01-02T15-04-05.000.log". MillOnce finds backups by this form, so
// both must change together.
std::string RotatingFileWriter::BackupName(const std::string& filename, const Time& t) {
  const auto f = t.UTC().Local();
  auto [base, ext] = SplitExt(filename);
  return fmt::format("{}-{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}{}", base, f.year, f.month,
                     f.day, f.hour, f.minute, f.second, f.nanos / 1000000, ext);
}

Error RotatingFileWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  const auto len = static_cast<std::int64_t>(data.size());
  // Refused before any file is touched. Whatever passes fits into an empty file, so a record is
  // not split between two files.
  if (len > opt_.max_size_bytes) {
    return MakeError(
        fmt::format("write length {} exceeds maximum file size {}", len, opt_.max_size_bytes));
  }
  // No file is open before the first write, after Close or after a failed rotation, so the next
  // write tries again.
  if (fd_ < 0) {
    if (Error err = OpenExistingOrNew(data.size())) return err;
  } else if (size_ + len > opt_.max_size_bytes) {
    if (Error err = Rotate()) return err;
  }
  // The system may accept part of the data, so the rest is sent again. `size_` counts the bytes
  // really written, even if a later part fails.
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return MakeError("write to log file failed: " + SysError(errno));
    size_ += n;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return nullptr;
}

Error RotatingFileWriter::OpenExistingOrNew(std::size_t write_len) {
  // Also asked for at opening, so backups left by an earlier run are cleaned up without waiting
  // for a rotation.
  RequestMill();
  struct stat st {};
  if (::stat(opt_.filename.c_str(), &st) != 0) {
    // ENOTDIR: a parent is not a directory, so the file cannot exist either.
    if (errno == ENOENT || errno == ENOTDIR) return OpenNew();
    return MakeError("error getting log file info: " + SysError(errno));
  }
  if (st.st_size + static_cast<std::int64_t>(write_len) > opt_.max_size_bytes) return Rotate();
  const int fd = ::open(opt_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return OpenNew();  // unusable file: move it aside and start a new one
  fd_ = fd;
  size_ = st.st_size;
  return nullptr;
}

// `fd_` must be closed before the call, as it is overwritten here. On failure it stays -1.
Error RotatingFileWriter::OpenNew() {
  const fs::path path(opt_.filename);
  if (path.has_parent_path()) {
    if (Error err = MakeDirs(path.parent_path())) {
      return MakeError("can't make directories for new logfile: " + ErrorText(err));
    }
  }
  struct stat st {};
  // An existing file must be renamed before the open below, whose O_TRUNC would erase its records.
  if (::stat(opt_.filename.c_str(), &st) == 0) {
    const std::string backup = BackupName(opt_.filename, Now());
    if (::rename(opt_.filename.c_str(), backup.c_str()) != 0) {
      return MakeError("can't rename log file: " + SysError(errno));
    }
  }
  const int fd = ::open(opt_.filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return MakeError("can't open new logfile: " + SysError(errno));
  fd_ = fd;
  size_ = 0;
  return nullptr;
}

void RotatingFileWriter::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

Error RotatingFileWriter::Rotate() {
  CloseFile();
  Error err = OpenNew();
  // Comes after OpenNew so that the thread already sees the new backup when it counts.
  RequestMill();
  return err;
}

// Counts requests rather than setting a flag, so one made during a pass is not lost. After Close
// it does nothing, though a later Write can still reopen the file.
void RotatingFileWriter::RequestMill() {
  std::lock_guard lock(mill_mu_);
  if (closed_) return;
  ++mill_requested_;
  if (!mill_.joinable()) {
    mill_ = std::jthread([this](std::stop_token st) { MillLoop(st); });
  }
  mill_cv_.notify_all();
}

void RotatingFileWriter::WaitIdle() {
  std::unique_lock lock(mill_mu_);
  // Both counters are read afresh on each wakeup, so requests made while waiting are waited for
  // too.
  mill_cv_.wait(lock, [&] { return mill_done_ >= mill_requested_; });
}

void RotatingFileWriter::MillLoop(std::stop_token st) {
  std::unique_lock lock(mill_mu_);
  for (;;) {
    // Wakes for work or for a stop. Work pending at the stop is still done, and the loop ends once
    // the counters are equal.
    mill_cv_.wait(lock, st, [&] { return mill_requested_ > mill_done_; });
    if (mill_requested_ == mill_done_) return;  // stopping with nothing pending
    // Read before the pass: with 3 requested and 1 done, one pass settles both. A fourth request
    // made during it causes another pass.
    const auto target = mill_requested_;
    lock.unlock();
    try {
      MillOnce();
    } catch (const std::exception&) {
      // Housekeeping failures must not end the process; the next rotation retries.
    }
    lock.lock();
    mill_done_ = target;
    mill_cv_.notify_all();
  }
}

void RotatingFileWriter::MillOnce() {
  const fs::path path(opt_.filename);
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  auto [base, ext] = SplitExt(path.filename().string());
  // The live file "app.log" does not begin with "app-", so it is not taken for a backup.
  const std::string prefix = base + "-";

  struct Backup {
    Time t;
    fs::path path;
    bool compressed;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    bool compressed = false;
    std::string_view rest(name);
    rest.remove_prefix(prefix.size());
    // Tested first because with an empty extension the second test matches any name, including
    // compressed ones.
    if (rest.ends_with(ext + ".gz")) {
      compressed = true;
      rest.remove_suffix(ext.size() + 3);
    } else if (rest.ends_with(ext)) {
      rest.remove_suffix(ext.size());
    } else {
      continue;
    }
    // A name without a valid timestamp, such as "app-notes.log", is left alone.
    if (auto t = ParseBackupTime(rest)) backups.push_back({*t, entry.path(), compressed});
  }
  // Newest first; for one rotation time a compressed copy and its source count once.
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.t.After(b.t); });

  std::vector<Backup> keep;
  std::vector<fs::path> remove;
  int distinct = 0;
  for (std::size_t i = 0; i < backups.size(); ++i) {
    // The sort puts equal times side by side. With a limit of 2, one backup plus an older one
    // present both plain and compressed count as two, and all three files stay.
    const bool same_as_prev = i > 0 && backups[i].t.Equal(backups[i - 1].t);
    if (!same_as_prev) ++distinct;
    const bool too_many = opt_.max_backups > 0 && distinct > opt_.max_backups;
    const bool too_old = opt_.max_age.count() > 0 && backups[i].t.Before(Now().Add(-opt_.max_age));
    if (too_many || too_old) {
      remove.push_back(backups[i].path);
    } else {
      keep.push_back(backups[i]);
    }
  }
  for (const auto& p : remove) fs::remove(p, ec);
  if (!opt_.compress) return;
  // A plain file still here means its compression was not completed, so it is done again over any
  // leftover .gz.
  for (const auto& b : keep) {
    if (b.compressed) continue;
    fs::path gz = b.path;
    gz += ".gz";
    (void)Compress(b.path, gz);
  }
}

Error RotatingFileWriter::Close() {
  {
    std::lock_guard lock(mu_);
    CloseFile();
  }
  std::jthread mill;
  {
    std::lock_guard lock(mill_mu_);
    // Set under the same lock that RequestMill takes, so no new thread can start once this one is
    // moved out.
    closed_ = true;
    mill = std::move(mill_);
  }
  if (mill.joinable()) {
    mill.request_stop();
    // Joined without `mill_mu_`, which MillLoop needs in order to finish. A second Close finds no
    // thread and returns at once.
    mill.join();
  }
  return nullptr;
}

}  // namespace vmwp::log
