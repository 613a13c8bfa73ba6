#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace tarvok {
namespace {

bool has_ascii_letter(const std::string& text) {
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  }
  return false;
}

// The C library's own list decides which numbers are system errors, so a number the table
// forgets shows up here instead of reaching the user in English.
TEST(OsReason, EveryErrnoTheSystemNamesHasItsOwnChineseText) {
  std::map<std::string, int> seen;
  int named = 0;
  for (int e = 1; e < 4096; ++e) {
    const std::string english = std::strerror(e);
    if (english.starts_with("Unknown error")) continue;
    ++named;
    const std::string text = os_error_text(e);
    EXPECT_FALSE(has_ascii_letter(text)) << e << " " << english << " -> " << text;
    const auto [it, fresh] = seen.emplace(text, e);
    EXPECT_TRUE(fresh) << e << " and " << it->second << " share " << text;
  }
  EXPECT_GT(named, 100);
}

TEST(OsReason, ReasonsTheUserMeetsMost) {
  const std::map<int, std::string> cases = {
      {EPERM, "操作不被允许（文件或文件夹可能被设为不可修改）"},
      {EACCES, "没有访问权限"},
      {ENOSPC, "磁盘空间不足"},
      {EISDIR, "这是一个文件夹，不是文件"},
      {ELOOP, "路径是符号链接，或链接层数过多"},
      {EMFILE, "本程序打开的文件过多"},
      {ENFILE, "系统打开的文件过多"},
      {EROFS, "文件系统是只读的"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(os_error_text(e), text) << e;
}

TEST(OsReason, ANumberNoSystemErrorHasStillGetsAWordedText) {
  EXPECT_EQ(os_error_text(0), "未知的系统错误（0）");
  EXPECT_EQ(os_error_text(-3), "未知的系统错误（-3）");
  EXPECT_EQ(os_error_text(4000), "未知的系统错误（4000）");
}

}  // namespace
}  // namespace tarvok
