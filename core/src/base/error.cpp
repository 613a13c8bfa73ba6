/*
 * Implements the Error members that are not inline: the OS and sharing-violation constructors,
 * context chaining and joining, and the os_error helper.
 */
#include "base/error.hpp"

namespace tarvok {

Error Error::os(std::string message, int errno_value) {
  return Error(std::move(message)).with(OsErrno{errno_value});
}

Error Error::sharing_violation(std::string message) {
  return Error(std::move(message)).with(SharingViolation{});
}

// Inserting at the front keeps the chain outermost first.
Error& Error::context(std::string outer) & {
  chain_.insert(chain_.begin(), std::move(outer));
  return *this;
}

Error&& Error::context(std::string outer) && {
  return std::move(context(std::move(outer)));
}

std::string Error::text() const {
  std::string out;
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    if (i != 0) out += ": ";
    out += chain_[i];
  }
  return out;
}

// A default-constructed Error has no chain, so a static empty string is returned.
const std::string& Error::root() const {
  static const std::string empty;
  return chain_.empty() ? empty : chain_.back();
}

// The errno reason is the innermost text and the message wraps it; an empty message leaves only
// the reason.
Error os_error(std::string_view message, int errno_value) {
  Error e = Error::os(os_error_text(errno_value), errno_value);
  if (!message.empty()) e.context(std::string(message));
  return e;
}

}  // namespace tarvok
