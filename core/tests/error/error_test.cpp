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

TEST(Error, OsErrorCarriesErrnoAndStrerror) {
  Error e = os_error("打开文件失败", ENOENT);
  EXPECT_EQ(e.os_errno(), ENOENT);
  EXPECT_EQ(e.text(), "打开文件失败: No such file or directory");
  EXPECT_FALSE(e.is_sharing_violation());
  EXPECT_TRUE(Error::sharing_violation("busy").is_sharing_violation());
  EXPECT_EQ(Error("x").with_sign_fail_code(5).sign_fail_code(), 5);
}

}  // namespace
}  // namespace tarvok
