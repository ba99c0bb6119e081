/*
 * Sends the shared log to memory for as long as the object lives, so a test can read back what was
 * logged; destruction sets the shared log to null and does not restore an earlier logger.
 */
#pragma once
// Installs a debug-level logger writing into memory as the shared logger for one test.
#include <memory>
#include <string>

#include "log/log.h"
#include "log/shared_log.h"

namespace testsupport {

class LogCapture {
 public:
  explicit LogCapture(std::string name) : out_(std::make_shared<vmwp::log::StringWriter>()) {
    vmwp::log::Config c;
    c.Name = std::move(name);
    c.ServiceName = "TEST";
    c.LogLevel = vmwp::log::kLevelDebug;
    c.Destination = vmwp::log::kDestMemory;
    auto [logger, err] = vmwp::log::Create(c);
    // Set before the logger is shared, so no line goes elsewhere first.
    logger->SetWriter(out_);
    vmwp::log::SetSharedLog(logger);
  }
  ~LogCapture() { vmwp::log::SetSharedLog(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  [[nodiscard]] std::string Text() const { return out_->Contents(); }

 private:
  std::shared_ptr<vmwp::log::StringWriter> out_;
};

}  // namespace testsupport
