#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace tarvok {

// Typed facts of the OS layer that ride on an Error.
struct OsErrno {
  int value = 0;
  bool operator==(const OsErrno&) const = default;
};
struct SharingViolation {
  bool operator==(const SharingViolation&) const = default;
};

// A failure as a chain of user-facing texts, outermost context first, plus typed facts that
// callers branch on (an OS errno, a sharing violation, a sign-failure code). Any copyable type
// can be a fact, one value per type; a layer defines its own fact types and no field is added
// here for them.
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

  // Attaches a fact, replacing one of the same type.
  template <typename Fact>
  Error& with(Fact fact) & {
    for (std::any& slot : facts_) {
      if (slot.type() == typeid(Fact)) {
        slot = std::move(fact);
        return *this;
      }
    }
    facts_.emplace_back(std::move(fact));
    return *this;
  }
  template <typename Fact>
  Error&& with(Fact fact) && {
    return std::move(with(std::move(fact)));
  }
  template <typename Fact>
  std::optional<Fact> fact() const {
    for (const std::any& slot : facts_) {
      if (const auto* value = std::any_cast<Fact>(&slot)) return *value;
    }
    return std::nullopt;
  }

  std::optional<int> os_errno() const {
    if (auto e = fact<OsErrno>()) return e->value;
    return std::nullopt;
  }
  bool is_sharing_violation() const { return fact<SharingViolation>().has_value(); }
  Error& with_os_errno(int value) & { return with(OsErrno{value}); }
  Error&& with_os_errno(int value) && { return std::move(with_os_errno(value)); }

 private:
  std::vector<std::string> chain_;
  std::vector<std::any> facts_;
};

// A value or the Error that stopped it. Dropping one unread would lose the error, so the
// compiler refuses to let a call's Result go unused.
template <typename T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using Base = tl::expected<T, Error>;
  using Base::Base;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

using Status = Result<void>;

inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
inline tl::unexpected<Error> fail(Error error) {
  return tl::unexpected<Error>(std::move(error));
}

// An Error from errno: "{message}: {reason}", the reason in Chinese from one table of every
// system error (base/os_reason.cpp).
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
