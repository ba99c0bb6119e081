/*
 * Creates errors that carry a code and the raw return addresses of their call stack, and renders
 * them as text. New only records addresses; looking up names waits until Frames or a rendering
 * asks for it. FormatV and FormatPlusV share one recursive renderer, which walks down the inner
 * errors until it meets null or an error of another type.
 */
#include "core/exception.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace vmwp::exception {
namespace {

// The demangler allocates its result with malloc, hence the free deleter. A name it rejects, such
// as that of a plain C function, is returned unchanged.
std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

Frame Resolve(std::uintptr_t pc) {
  Frame f;
  f.pc = pc;
  f.file = "?";
  Dl_info info{};
  // A return address points after the call; look up the call instruction itself.
  if (dladdr(reinterpret_cast<void*>(pc - 1), &info) != 0) {
    if (info.dli_sname != nullptr) {
      f.function = Demangle(info.dli_sname);
    } else if (info.dli_fname != nullptr) {
      // No symbol: module and offset, resolvable offline with addr2line.
      char buf[32];
      std::snprintf(
          buf, sizeof buf, "+0x%zx",
          static_cast<std::size_t>(pc - reinterpret_cast<std::uintptr_t>(info.dli_fbase)));
      f.function = std::string(info.dli_fname) + buf;
    }
  }
  if (f.function.empty()) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%zx", static_cast<std::size_t>(pc));
    f.function = buf;
  }
  return f;
}

void AppendFrame(std::string& out, const Frame& f) {
  out += "\t\t";
  out += f.function;
  out += ' ';
  out += f.file;
  out += ':';
  out += f.line > 0 ? std::to_string(f.line) : std::string("?");
  out += '\n';
}

// Go's %v of a map: "map[k1:v1 k2:v2]" with sorted keys.
std::string RenderMap(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += v;
  }
  out += ']';
  return out;
}

std::string Render(const vmwp::Error& err, bool plus) {
  if (!err) return "<nil>";
  const auto* ex = dynamic_cast<const ExceptionImpl*>(err.get());
  // This ends the recursion: an exception wrapped in a SimpleError shows only as its code, without
  // data or frames.
  if (ex == nullptr) return err->What();
  std::string out = ex->GetErrorCode();
  out += '\n';
  if (auto data = ex->GetData(); !data.empty()) {
    out += "\tdata-";
    out += RenderMap(data);
    out += '\n';
  }
  const auto& callers = ex->Callers();
  const std::size_t frames = plus ? callers.size() : std::min<std::size_t>(1, callers.size());
  for (std::size_t i = 0; i < frames; ++i) AppendFrame(out, Resolve(callers[i]));
  // Each level adds a newline after its inner text, so one coded error inside another ends with
  // "<nil>" and two newlines.
  out += Render(ex->GetInnerError(), plus);
  out += '\n';
  return out;
}

}  // namespace

ExceptionImpl::ExceptionImpl(std::string code, vmwp::Error inner,
                             std::vector<std::uintptr_t> callers,
                             std::map<std::string, std::string> data)
    : error_code_(std::move(code)),
      inner_(std::move(inner)),
      callers_(std::move(callers)),
      data_(std::move(data)) {
  // Addresses run from the innermost call outwards, so the cut drops the outermost callers.
  if (callers_.size() > kMaxCallers) callers_.resize(kMaxCallers);
}

std::vector<Frame> ExceptionImpl::Frames() const {
  std::vector<Frame> out;
  out.reserve(callers_.size());
  for (auto pc : callers_) out.push_back(Resolve(pc));
  return out;
}

// Must stay out of line: if inlined, the return address read below would belong to the enclosing
// function, and the stack would start too far out.
__attribute__((noinline)) vmwp::Error New(std::string code, vmwp::Error inner) {
  // The recorded stack starts at the caller of New. backtrace() may add frames of its own (a
  // sanitizer interceptor does), so start at New's own return address.
  void* const ret = __builtin_return_address(0);
  // The spare slots make up for leading frames that are skipped below.
  void* buf[ExceptionImpl::kMaxCallers + 8];
  const int n = backtrace(buf, ExceptionImpl::kMaxCallers + 8);
  // Used when ret is not found among the first eight entries: one entry is skipped, and an n of 0
  // or 1 leaves the stack empty.
  int first = n > 1 ? 1 : n;
  for (int i = 0; i < n && i < 8; ++i) {
    if (buf[i] == ret) {
      first = i;
      break;
    }
  }
  const int count = std::min(n - first, static_cast<int>(ExceptionImpl::kMaxCallers));
  std::vector<std::uintptr_t> callers;
  callers.reserve(static_cast<std::size_t>(std::max(count, 0)));
  for (int i = first; i < first + count; ++i) {
    callers.push_back(reinterpret_cast<std::uintptr_t>(buf[i]));
  }
  return std::make_shared<ExceptionImpl>(std::move(code), std::move(inner), std::move(callers));
}

std::string FormatS(const vmwp::Error& err) {
  if (!err) return "<nil>";
  // Needs only the Exception interface, whereas Render needs ExceptionImpl for its Callers().
  if (const auto* ex = dynamic_cast<const Exception*>(err.get())) return ex->Error() + "\n";
  return err->What();
}

std::string FormatV(const vmwp::Error& err) { return Render(err, false); }

std::string FormatPlusV(const vmwp::Error& err) { return Render(err, true); }

}  // namespace vmwp::exception
