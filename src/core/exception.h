#pragma once
// Coded errors: an error value whose text is a fixed code word ("JSONFileNotFound"), with the
// underlying error and the call stack where it was made. Callers log the code, or the full
// rendering FormatPlusV, and decide how to go on.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"

namespace vmwp::exception {

// One resolved stack frame; function/file/line are "?" / 0 where unknown.
struct Frame {
  std::uintptr_t pc = 0;
  std::string function;
  std::string file;
  int line = 0;
};

class Exception : public ErrorBase {
 public:
  // The error code.
  [[nodiscard]] virtual std::string Error() const = 0;
  // Extra data (no entries in this system).
  [[nodiscard]] virtual std::map<std::string, std::string> GetData() const = 0;
  [[nodiscard]] virtual std::string GetErrorCode() const = 0;
  [[nodiscard]] virtual vmwp::Error GetInnerError() const = 0;
};

// The implementation: code, inner error, up to 32 return addresses and data.
class ExceptionImpl final : public Exception {
 public:
  static constexpr int kMaxCallers = 32;

  ExceptionImpl(std::string code, vmwp::Error inner, std::vector<std::uintptr_t> callers,
                std::map<std::string, std::string> data = {});

  // The text of the error is its code alone; the inner error shows only in the renderings.
  [[nodiscard]] std::string What() const override { return error_code_; }
  // The inner error, so that ErrorAs finds types wrapped inside.
  [[nodiscard]] vmwp::Error Cause() const override { return inner_; }

  [[nodiscard]] std::string Error() const override { return error_code_; }
  [[nodiscard]] std::map<std::string, std::string> GetData() const override { return data_; }
  [[nodiscard]] std::string GetErrorCode() const override { return error_code_; }
  [[nodiscard]] vmwp::Error GetInnerError() const override { return inner_; }

  // Return addresses, starting at the code that created the error.
  [[nodiscard]] const std::vector<std::uintptr_t>& Callers() const { return callers_; }
  // The recorded frames resolved to function, file and line (as far as symbols allow).
  [[nodiscard]] std::vector<Frame> Frames() const;

 private:
  std::string error_code_;
  vmwp::Error inner_;
  std::vector<std::uintptr_t> callers_;
  std::map<std::string, std::string> data_;
};

// A coded error wrapping inner (may be null), with the call stack of the caller of New.
[[nodiscard]] vmwp::Error New(std::string code, vmwp::Error inner = nullptr);

// Renderings of an error value. For an Exception:
//   FormatS:     "<code>\n"
//   FormatV:     "<code>\n", then "\tdata-map[k:v ...]\n" when data has entries, then
//                "\t\t<function> <file>:<line>\n" for the frame where it was made, then the
//                inner error rendered with FormatV and "\n" (an absent inner error reads "<nil>")
//   FormatPlusV: like FormatV with every recorded frame, and the inner error with FormatPlusV
// Any other error renders as its text; a null error as "<nil>".
[[nodiscard]] std::string FormatS(const vmwp::Error& err);
[[nodiscard]] std::string FormatV(const vmwp::Error& err);
[[nodiscard]] std::string FormatPlusV(const vmwp::Error& err);

}  // namespace vmwp::exception
