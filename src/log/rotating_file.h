#pragma once
// A log file that is rotated by size. Rotated files are named
// "<name without extension>-<UTC time 2006-01-02T15-04-05.000><extension>" and, in a background
// thread owned by the writer, compressed to "<backup>.gz", limited to `max_backups` files and
// removed after `max_age`.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/time.h"
#include "log/writer.h"

namespace vmwp::log {

class RotatingFileWriter : public Writer {
 public:
  struct Options {
    std::string filename;
    std::int64_t max_size_bytes = 20LL * 1024 * 1024;
    int max_backups = 5;                                       // below 1: no limit
    std::chrono::hours max_age = std::chrono::hours(24 * 30);  // zero: no limit
    bool compress = true;
    std::function<Time()> clock;  // null: Time::Now
  };

  explicit RotatingFileWriter(Options options);
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Appends `data`, rotating first when it would take the file past the maximum size.
  Error Write(std::string_view data) override;
  // Finishes the background work, stops its thread and closes the file.
  Error Close() override;
  // Blocks until the background work requested so far is done.
  void WaitIdle();

  // The backup name of `filename` for a rotation at `t`.
  static std::string BackupName(const std::string& filename, const Time& t);

 private:
  Error OpenExistingOrNew(std::size_t write_len);
  Error OpenNew();
  Error Rotate();
  void CloseFile();
  void RequestMill();
  void MillLoop(std::stop_token st);
  void MillOnce();
  Time Now() const;

  Options opt_;
  std::mutex mu_;  // file state
  int fd_ = -1;
  std::int64_t size_ = 0;

  std::mutex mill_mu_;
  std::condition_variable_any mill_cv_;
  std::uint64_t mill_requested_ = 0;
  std::uint64_t mill_done_ = 0;
  bool closed_ = false;
  std::jthread mill_;  // started on first rotation, joined by Close or the destructor
};

}  // namespace vmwp::log
