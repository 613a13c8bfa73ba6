// The reasons the settings store gives when it cannot read or write its file: in the words of the
// interface, naming the file or folder the user can act on, never the store's temporary copy
// unless that copy is what stands in the way.

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/checked_folder.hpp"
#include "platform/settings_file.hpp"
#include "settings_test_support.hpp"
#include "shell/settings_store.hpp"
#include "test_util.hpp"

namespace tarvok::shell {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::set_immutable;
using test::TempDir;
using test::write_text;

// Writes of one process fail past one byte, as they do on a full disk, with the reason the system
// gives for this limit.
class FileSizeLimit {
 public:
  FileSizeLimit() {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved_;
    small.rlim_cur = 1;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

TEST(SettingsReasons, AFailedSaveNamesTheFileOrFolderToMendInChinese) {
  struct Case {
    const char* name;
    // Makes the failure for the store's file; false when it cannot be made here.
    std::function<bool(const fs::path&)> make;
    std::function<std::string(const fs::path&)> says;
    std::function<void(const fs::path&)> undo = [](const fs::path&) {};
    // What the checked folder says when it differs: it checks the folder again by name.
    std::function<std::string(const fs::path&)> says_checked = nullptr;
  };
  const auto folder_of = [](const fs::path& file) { return file.parent_path().string(); };
  const Case cases[] = {
      {"immutable file", [](const fs::path& file) { return set_immutable(file, true); },
       [](const fs::path& file) {
         return fmt::format("无法替换 {}: 操作不被允许（文件或文件夹可能被设为不可修改）",
                            file.string());
       },
       [](const fs::path& file) { set_immutable(file, false); }},
      {"immutable folder",
       [](const fs::path& file) { return set_immutable(file.parent_path(), true); },
       [&](const fs::path& file) {
         return fmt::format(
             "无法在文件夹 {} 中保存 config.json: 操作不被允许（文件或文件夹可能被设为不可修改）",
             folder_of(file));
       },
       [](const fs::path& file) { set_immutable(file.parent_path(), false); }},
      {"folder in the file's place",
       [](const fs::path& file) {
         fs::remove(file);
         return fs::create_directories(file / "keep");
       },
       // Put there after the store read the file: it is read again before the save, and refused.
       [](const fs::path& file) {
         return fmt::format("无法读取设置文件 {}: 这是一个文件夹，不是文件", file.string());
       }},
      {"folder in the temporary copy's place",
       [](const fs::path& file) { return fs::create_directory(SettingsStore::temp_path(file)); },
       [](const fs::path& file) {
         return fmt::format("无法保存 {}，临时文件 {} 被占用: 文件已存在", file.string(),
                            SettingsStore::temp_path(file).string());
       }},
      {"file in the folder's place",
       [](const fs::path& file) {
         fs::remove_all(file.parent_path());
         write_text(file.parent_path(), "x");
         return true;
       },
       [&](const fs::path& file) {
         return fmt::format("无法创建文件夹 {}: 路径中有一项不是文件夹", folder_of(file));
       },
       [](const fs::path&) {},
       [&](const fs::path& file) {
         return fmt::format(
             "文件夹 {0} 已被删除或替换，重新检查未通过: {0} "
             "不是当前用户私有的目录（是链接、不是目录或属于其他用户）",
             folder_of(file));
       }},
  };
  // The program opens its data folder's files through the descriptor it checked the folder on;
  // the reasons still name the folder as the user knows it.
  for (const bool checked : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}{}", c.name, checked ? ", folder checked" : ""));
      TempDir dir;
      fs::create_directory(dir.path() / "data");
      const fs::path file = dir.path() / "data" / "config.json";
      if (checked) {
        auto folder = platform::CheckedFolder::open(
            [&] { return platform::private_folder(dir.path() / "data"); });
        ASSERT_TRUE(folder) << folder.error().text();
        SettingsStore::reach_through(platform::SettingsFile(*folder, "config.json"));
      }
      write_text(file, kContent);
      auto store = SettingsStore::open(file, kNever);
      ASSERT_TRUE(store) << store.error().text();
      if (!c.make(file)) {
        c.undo(file);
        GTEST_SKIP() << "cannot be made here";
      }
      (*store)->set("accounts", "a,b");
      const Status saved = (*store)->save();
      c.undo(file);
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().text(),
                checked && c.says_checked ? c.says_checked(file) : c.says(file));
      if (fs::is_regular_file(file)) {
        EXPECT_EQ(read_text(file), kContent);
      }
    }
}

TEST(SettingsReasons, AWriteThatFailsHalfwayNamesTheFile) {
  TempDir dir;
  const fs::path file = dir.path() / "config.json";
  write_text(file, kContent);
  auto store = SettingsStore::open(file, kNever);
  ASSERT_TRUE(store);
  (*store)->set("accounts", "a,b");
  Status saved;
  {
    FileSizeLimit limit;
    saved = (*store)->save();
  }
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), fmt::format("写入 {} 失败: 文件过大", file.string()));
  EXPECT_EQ(read_text(file), kContent);
}

TEST(SettingsReasons, AFileThatCannotBeReadSaysWhyInChinese) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::function<std::string(const fs::path&)> says;
  };
  const Case cases[] = {
      {"link",
       [](const fs::path& file) {
         write_text(file.parent_path() / "elsewhere.json", kContent);
         fs::create_symlink(file.parent_path() / "elsewhere.json", file);
       },
       [](const fs::path& file) {
         return fmt::format("设置文件 {} 是符号链接，为安全起见不读取", file.string());
       }},
      {"folder", [](const fs::path& file) { fs::create_directories(file / "keep"); },
       [](const fs::path& file) {
         return fmt::format("无法读取设置文件 {}: 这是一个文件夹，不是文件", file.string());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.path() / "config.json";
    c.make(file);
    auto store = SettingsStore::open(file, kNever);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().text(), c.says(file));
  }
}

}  // namespace
}  // namespace tarvok::shell
