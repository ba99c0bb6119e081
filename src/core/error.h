#pragma once
// Errors are values: a null `Error` means success. A layer that adds context wraps the cause,
// and the text of the wrapped error is "message: cause".
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vmwp {

class ErrorBase;

// An error value; null means success. Dropping a returned error is a compile-time warning.
class [[nodiscard]] Error : public std::shared_ptr<const ErrorBase> {
 public:
  using std::shared_ptr<const ErrorBase>::shared_ptr;
  Error() = default;
  Error(std::shared_ptr<const ErrorBase> e) noexcept  // NOLINT: implicit by design
      : std::shared_ptr<const ErrorBase>(std::move(e)) {}
};

class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  // Full text, including the text of every wrapped cause.
  [[nodiscard]] virtual std::string What() const = 0;
  // The wrapped cause, or null.
  [[nodiscard]] virtual Error Cause() const { return nullptr; }
};

// A plain error with a message and an optional cause.
class SimpleError : public ErrorBase {
 public:
  SimpleError(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  [[nodiscard]] std::string What() const override;
  [[nodiscard]] Error Cause() const override { return cause_; }
  [[nodiscard]] const std::string& Message() const { return message_; }

 private:
  std::string message_;
  Error cause_;
};

[[nodiscard]] Error MakeError(std::string message);
// "message: cause"; a null cause gives just the message.
[[nodiscard]] Error Wrap(Error cause, std::string message);
// The text of an error, empty for a null error.
[[nodiscard]] std::string ErrorText(const Error& err);

// The first error in the chain (the error itself, then its causes) of type T, or null.
template <class T>
[[nodiscard]] const T* ErrorAs(const Error& err) {
  for (Error e = err; e; e = e->Cause()) {
    if (const auto* t = dynamic_cast<const T*>(e.get())) return t;
  }
  return nullptr;
}

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT: implicit by design

  [[nodiscard]] bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  [[nodiscard]] T& value() & { return std::get<0>(v_); }
  [[nodiscard]] const T& value() const& { return std::get<0>(v_); }
  [[nodiscard]] T&& value() && { return std::get<0>(std::move(v_)); }
  [[nodiscard]] T* operator->() { return &std::get<0>(v_); }
  [[nodiscard]] const T* operator->() const { return &std::get<0>(v_); }
  [[nodiscard]] T& operator*() & { return std::get<0>(v_); }
  [[nodiscard]] const T& operator*() const& { return std::get<0>(v_); }
  [[nodiscard]] Error error() const { return ok() ? nullptr : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace vmwp
