/*
 * Checks that guard_task turns whatever a task does into a result. A returned value or the task's
 * own error passes through unchanged. An escaping exception becomes an error whose text is the
 * label, a colon and the exception's message, or "unknown exception" when the thrown thing is not
 * a standard exception. Plain return types are wrapped into a Result, and void tasks yield a
 * Status.
 */
#include "runtime/task_guard.hpp"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvok::rt {
namespace {

TEST(TaskGuard, EscapingExceptionsBecomeTheTasksError) {
  struct Case {
    const char* name;
    std::function<Result<int>()> task;
    std::string error;  // empty: the task's value comes through
  };
  const std::vector<Case> cases = {
      {"value", [] { return Result<int>(7); }, ""},
      {"own error kept as it is", [] { return Result<int>(fail("磁盘已满")); }, "磁盘已满"},
      {"standard exception", []() -> Result<int> { throw std::runtime_error("boom"); },
       "签名任务异常: boom"},
      {"anything else thrown", []() -> Result<int> { throw 42; },
       "签名任务异常: unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The label is put before exception texts only; the own-error case shows that a returned
    // failure keeps its text as it is.
    Result<int> r = guard_task("签名任务异常", c.task);
    if (c.error.empty()) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, 7);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(TaskGuard, PlainValuesAndVoidTasksGetAResult) {
  Result<std::string> text = guard_task("x", [] { return std::string("ok"); });
  EXPECT_EQ(text.value_or(""), "ok");
  int runs = 0;
  // A void task yields a Status, and the counter proves the work ran exactly once.
  Status ran = guard_task("x", [&] { ++runs; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(runs, 1);
  Status threw = guard_task("background task failed", [] { throw std::logic_error("bug"); });
  ASSERT_FALSE(threw);
  EXPECT_EQ(threw.error().text(), "background task failed: bug");
}

}  // namespace
}  // namespace tarvok::rt
