#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.hpp"

namespace tarvok::rt {

// The text of an exception: what() for a standard one, else "unknown exception".
std::string exception_text(std::exception_ptr error);

namespace detail {
template <typename T>
struct GuardedResult {
  using type = Result<T>;
};
template <>
struct GuardedResult<void> {
  using type = Status;
};
template <typename T>
struct GuardedResult<tl::expected<T, Error>> {
  using type = Result<T>;
};
template <typename T>
struct GuardedResult<Result<T>> {
  using type = Result<T>;
};
}  // namespace detail

// Runs fn at a task boundary. Exceptions are bugs: one that escapes fn ends only this task, as
// the error "{context}: {what}". fn may return a Result, a value or nothing.
template <typename F>
auto guard_task(std::string_view context, F&& fn) ->
    typename detail::GuardedResult<std::invoke_result_t<F&>>::type {
  using Returned = std::invoke_result_t<F&>;
  using Out = typename detail::GuardedResult<Returned>::type;
  try {
    if constexpr (std::is_void_v<Returned>) {
      fn();
      return Out{};
    } else {
      return Out(fn());
    }
  } catch (...) {
    return Out(tl::unexpect,
               Error(exception_text(std::current_exception())).context(std::string(context)));
  }
}

}  // namespace tarvok::rt
