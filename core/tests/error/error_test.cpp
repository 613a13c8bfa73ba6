/*
 * Checks the error type: a failure passed up through TRY_CONTEXT gains the outer context in front
 * of its text while root() keeps the innermost message, os_error pairs an errno with its Chinese
 * reason, and typed facts attached with with() survive added context and copying, one per type.
 */
#include "base/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace tarvok {
namespace {

Result<int> inner(bool ok) {
  if (!ok) return fail("磁盘已满");
  return 7;
}

Result<int> outer(bool ok) {
  // On failure this returns inner's error with the context put in front; on success it binds v, so
  // outer(true) gives 7 + 1 = 8.
  TRY_CONTEXT(int v, inner(ok), "写入签名失败");
  return v + 1;
}

TEST(Error, ContextChainsOutermostFirst) {
  auto r = outer(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "写入签名失败: 磁盘已满");
  EXPECT_EQ(r.error().root(), "磁盘已满");
  EXPECT_EQ(*outer(true), 8);
}

TEST(Error, OsErrorCarriesErrnoAndItsChineseReason) {
  Error e = os_error("打开文件失败", ENOENT);
  EXPECT_EQ(e.os_errno(), ENOENT);
  EXPECT_EQ(e.text(), "打开文件失败: 文件或文件夹不存在");
  EXPECT_FALSE(e.is_sharing_violation());
  EXPECT_TRUE(Error::sharing_violation("busy").is_sharing_violation());
}

enum class Stage { Write, Verify };
struct Attempts {
  int count = 0;
  bool operator==(const Attempts&) const = default;
};

TEST(Error, TypedFactsRideThroughContextsOnePerType) {
  Error e = Error("x").with(Stage::Write).with(Attempts{2});
  e.context("outer");
  EXPECT_EQ(e.fact<Stage>(), Stage::Write);
  EXPECT_EQ(e.fact<Attempts>(), Attempts{2});
  e.with(Stage::Verify);  // replaces, never stacks
  EXPECT_EQ(e.fact<Stage>(), Stage::Verify);
  // No OsErrno fact was ever attached, so this lookup comes back empty.
  EXPECT_FALSE(e.fact<OsErrno>());
  EXPECT_FALSE(e.is_sharing_violation());
  Error copy = e;
  EXPECT_EQ(copy.fact<Attempts>(), Attempts{2});
  EXPECT_EQ(copy.text(), "outer: x");
}

}  // namespace
}  // namespace tarvok
