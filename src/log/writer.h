#pragma once
// The closable writers that loggers write their records to.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vmwp::log {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes one complete record; must be safe to call from several threads.
  virtual Error Write(std::string_view data) = 0;
  virtual Error Close() = 0;
};
using WriterPtr = std::shared_ptr<Writer>;

// Drops everything (destinations MEMORY and DISCARD).
WriterPtr DiscardWriter();
// Standard output / standard error; closing does nothing.
WriterPtr StdoutWriter();
WriterPtr StderrWriter();

// Collects everything written, for tests and diagnostics.
class StringWriter : public Writer {
 public:
  Error Write(std::string_view data) override;
  Error Close() override { return nullptr; }
  [[nodiscard]] std::string Contents() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

}  // namespace vmwp::log
