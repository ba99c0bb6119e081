/*
 * Builds error values and their texts: SimpleError::What() recurses into its cause, joining the
 * messages with ": " from the outermost inwards.
 */
#include "core/error.h"

namespace vmwp {

std::string SimpleError::What() const {
  if (!cause_) return message_;
  return message_ + ": " + cause_->What();
}

Error MakeError(std::string message) {
  return std::make_shared<SimpleError>(std::move(message), nullptr);
}

Error Wrap(Error cause, std::string message) {
  return std::make_shared<SimpleError>(std::move(message), std::move(cause));
}

std::string ErrorText(const Error& err) { return err ? err->What() : std::string(); }

}  // namespace vmwp
