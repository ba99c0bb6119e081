#include "log/shared_log.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace vmwp::log {
namespace {

struct Shared {
  std::mutex mu;
  std::vector<LogPtr> keep;  // every logger ever installed stays alive
  std::atomic<Log*> current{nullptr};
};

Shared& TheShared() {
  static Shared s;
  return s;
}

Log& Fallback() {
  static const LogPtr discard = GetViaName(kDiscardLoggerName);
  return *discard;
}

}  // namespace

Log& SharedLog() {
  Log* l = TheShared().current.load(std::memory_order_acquire);
  return l != nullptr ? *l : Fallback();
}

void SetSharedLog(LogPtr log) {
  auto& s = TheShared();
  std::lock_guard lock(s.mu);
  Log* raw = log.get();
  if (log) s.keep.push_back(std::move(log));
  s.current.store(raw, std::memory_order_release);
}

void OnError(const vmwp::Error& err, std::source_location loc) {
  if (!err) return;
  // The error text is the message itself, never a format (a "%" in it must not be expanded).
  SharedLog().Error("", "", Format("%s", loc), ErrorText(err));
}

}  // namespace vmwp::log
