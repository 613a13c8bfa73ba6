#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace tarvok {

// A failure as a chain of user-facing texts, outermost context first, plus optional typed facts
// that callers branch on (an OS errno, a sharing violation, a sign-failure code).
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  static Error os(std::string message, int errno_value);
  static Error sharing_violation(std::string message);

  // Wraps the error in an outer context.
  Error& context(std::string outer) &;
  Error&& context(std::string outer) &&;

  // The chain joined by ": ", outermost first.
  std::string text() const;
  const std::vector<std::string>& chain() const { return chain_; }
  // The innermost cause.
  const std::string& root() const;

  std::optional<int> os_errno() const { return os_errno_; }
  bool is_sharing_violation() const { return sharing_violation_; }
  std::optional<std::int32_t> sign_fail_code() const { return sign_fail_code_; }

  Error& with_os_errno(int value) & {
    os_errno_ = value;
    return *this;
  }
  Error&& with_os_errno(int value) && { return std::move(with_os_errno(value)); }
  Error& with_sign_fail_code(std::int32_t code) & {
    sign_fail_code_ = code;
    return *this;
  }
  Error&& with_sign_fail_code(std::int32_t code) && { return std::move(with_sign_fail_code(code)); }

 private:
  std::vector<std::string> chain_;
  std::optional<int> os_errno_;
  bool sharing_violation_ = false;
  std::optional<std::int32_t> sign_fail_code_;
};

template <typename T>
using Result = tl::expected<T, Error>;

using Status = Result<void>;

inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
inline tl::unexpected<Error> fail(Error error) {
  return tl::unexpected<Error>(std::move(error));
}

// An Error from errno, worded as the OS words it ("{message}: {strerror}").
Error os_error(std::string_view message, int errno_value);
std::string os_error_text(int errno_value);

// Adds an outer context to a failed result; a success passes through.
template <typename T>
Result<T> with_context(Result<T> result, std::string outer) {
  if (!result) result.error().context(std::move(outer));
  return result;
}

}  // namespace tarvok

#define TARVOK_CONCAT_INNER(a, b) a##b
#define TARVOK_CONCAT(a, b) TARVOK_CONCAT_INNER(a, b)

// TRY(expr): returns the error of a failed Result from the enclosing function.
#define TRY(expr)                                                                     \
  do {                                                                                \
    auto&& tarvok_try_result = (expr);                                                \
    if (!tarvok_try_result)                                                           \
      return ::tl::unexpected<::tarvok::Error>(std::move(tarvok_try_result.error())); \
  } while (false)

// TRY_ASSIGN(decl, expr): binds the value of a Result or returns its error.
#define TRY_ASSIGN(decl, expr) \
  TARVOK_TRY_ASSIGN_IMPL(TARVOK_CONCAT(tarvok_r_, __LINE__), decl, expr)
#define TARVOK_TRY_ASSIGN_IMPL(tmp, decl, expr)                               \
  auto tmp = (expr);                                                          \
  if (!tmp) return ::tl::unexpected<::tarvok::Error>(std::move(tmp.error())); \
  decl = std::move(*tmp)

// TRY_CONTEXT(decl, expr, "outer"): as TRY_ASSIGN, wrapping a failure in an outer context.
#define TRY_CONTEXT(decl, expr, outer) \
  TARVOK_TRY_CONTEXT_IMPL(TARVOK_CONCAT(tarvok_r_, __LINE__), decl, expr, outer)
#define TARVOK_TRY_CONTEXT_IMPL(tmp, decl, expr, outer)                                      \
  auto tmp = (expr);                                                                         \
  if (!tmp) return ::tl::unexpected<::tarvok::Error>(std::move(tmp.error()).context(outer)); \
  decl = std::move(*tmp)
