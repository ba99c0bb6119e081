/*
 * Provides the simple log destinations: one that drops records, one over a C stdio stream and one
 * that collects text in memory. The last two take their own mutex for each record, so records
 * written from several threads through one writer do not mix.
 */
#include "log/writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vmwp::log {
namespace {

class Discard : public Writer {
 public:
  Error Write(std::string_view) override { return nullptr; }
  Error Close() override { return nullptr; }
};

class StdStream : public Writer {
 public:
  explicit StdStream(std::FILE* f) : f_(f) {}
  Error Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (std::fwrite(data.data(), 1, data.size(), f_) != data.size()) {
      return MakeError(std::string("write failed: ") + std::strerror(errno));
    }
    // Flushed after each record, so text does not linger in the stdio buffer if the process dies.
    std::fflush(f_);
    return nullptr;
  }
  Error Close() override { return nullptr; }

 private:
  std::mutex mu_;
  std::FILE* f_;
};

}  // namespace

WriterPtr DiscardWriter() { return std::make_shared<Discard>(); }
WriterPtr StdoutWriter() { return std::make_shared<StdStream>(stdout); }
WriterPtr StderrWriter() { return std::make_shared<StdStream>(stderr); }

Error StringWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  buf_.append(data);
  return nullptr;
}

std::string StringWriter::Contents() const {
  std::lock_guard lock(mu_);
  // The copy is made while the lock is held, so later writes cannot change the result.
  return buf_;
}

void StringWriter::Clear() {
  std::lock_guard lock(mu_);
  buf_.clear();
}

}  // namespace vmwp::log
