#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log_file.hpp"
#include "base/private_files.hpp"
#include "bounded_child.hpp"
#include "file_fixture.hpp"
#include "platform/cache_dir.hpp"
#include "platform/data_dir.hpp"
#include "platform/instance.hpp"
#include "platform/settings_file.hpp"
#include "text_files.hpp"

namespace tarvok::platform {
namespace {

namespace fs = std::filesystem;

using test::read_text;
using test::write_text;

// Swaps two names in one step, as another user with write access to the parent can.
void exchange(const fs::path& a, const fs::path& b) {
  ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0)
      << std::strerror(errno);
}

// The folder is checked, then another folder takes its name: the lock, the socket, the log and
// the settings still go to the folder that was checked; the planted one is never read or
// written.
TEST(PrivateFolder, EverythingGoesToTheFolderThatWasCheckedAfterASwap) {
  test::TempDir dir;
  const fs::path name = dir.path() / "Tarvok";
  const fs::path planted = dir.path() / "planted";
  fs::create_directory(planted);
  write_text(planted / "config.json", R"({"log_level":"trace"})");
  write_text(planted / "log.log", "");

  Result<PrivateFolder> folder = private_folder(name);
  ASSERT_TRUE(folder) << folder.error().text();
  EXPECT_EQ(folder->shown, name);
  write_text(folder->pinned / "config.json", R"({"log_level":"warn"})");
  exchange(name, planted);
  const fs::path checked = planted;  // the checked folder's new name

  FileText settings = SettingsFile::by_name(folder->pinned / "config.json").read();
  EXPECT_EQ(settings.text, R"({"log_level":"warn"})");
  ASSERT_TRUE(files::replace_file(
      folder->pinned / "config.json",
      files::temporary_copy_path(folder->pinned / "config.json", files::TemporaryCopy::Store),
      R"({"network":"cdn"})"));
  log::FileLogger logger(folder->pinned / log::kLogFileName, log::Level::Info);
  logger.write(log::Level::Info, "t", "the user's line");
  auto owner = claim_data_folder(*folder);
  ASSERT_TRUE(owner) << owner.error().text();
  ASSERT_TRUE(*owner);

  EXPECT_EQ(read_text(checked / "config.json"), R"({"network":"cdn"})");
  EXPECT_NE(read_text(checked / log::kLogFileName).find("the user's line"), std::string::npos);
  EXPECT_TRUE(fs::exists(checked / kInstanceLockName));
  EXPECT_EQ(read_text(name / "config.json"), R"({"log_level":"trace"})");
  EXPECT_EQ(read_text(name / log::kLogFileName), "");
  EXPECT_FALSE(fs::exists(name / kInstanceLockName));
  EXPECT_FALSE(fs::exists(name / kInstanceSocketName));
  // A second start that checked the same folder reaches the first through its socket.
  EXPECT_TRUE(fs::exists(checked / kInstanceSocketName));
  owner->reset();
  EXPECT_FALSE(fs::exists(checked / kInstanceSocketName));
}

// The folder's own check goes by the descriptor it keeps: a link, a file or a folder whose mode
// is narrowed through the descriptor, never through the name.
TEST(PrivateFolder, ChecksAndNarrowsWhatItOpened) {
  test::TempDir dir;
  const fs::path wide = dir.path() / "wide";
  fs::create_directory(wide);
  fs::permissions(wide, fs::perms::all);
  Result<PrivateFolder> opened = private_folder(wide);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(fs::status(opened->pinned).permissions() & fs::perms::mask, fs::perms::owner_all);

  fs::create_directory_symlink(wide, dir.path() / "link");
  write_text(dir.path() / "file", "x");
  for (const char* refused : {"link", "file"}) {
    SCOPED_TRACE(refused);
    Result<PrivateFolder> got = private_folder(dir.path() / refused);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), (dir.path() / refused).string() +
                                      " 不是当前用户私有的目录（是链接、不是目录或属于其他用户）");
  }
}

// A file inside the folder that is not the user's own is refused, not written to.
TEST(PrivateFolder, ALogOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  test::TempDir dir;
  Result<PrivateFolder> folder = private_folder(dir.path() / "Tarvok");
  ASSERT_TRUE(folder);
  const fs::path log_path = folder->pinned / log::kLogFileName;
  write_text(log_path, "theirs\n");
  ASSERT_EQ(::chown(log_path.c_str(), 65534, 65534), 0);
  ::chmod(log_path.c_str(), 0644);
  errno = 0;
  EXPECT_LT(files::open_private_append(log_path), 0);
  EXPECT_EQ(errno, EPERM);
  log::FileLogger logger(log_path, log::Level::Info);
  logger.write(log::Level::Info, "t", "not for them");
  EXPECT_EQ(read_text(log_path), "theirs\n");
  struct stat st {};
  ASSERT_EQ(::stat(log_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A folder checked inside a checked one is reached through the outer descriptor, but every name
// a user reads, its own and those of its failures, is the one the user knows.
TEST(PrivateFolder, NamesThroughACheckedFolderAreTheUsersNames) {
  test::TempDir dir;
  const fs::path name = dir.path() / "Tarvok";
  Result<PrivateFolder> outer = private_folder(name);
  ASSERT_TRUE(outer) << outer.error().text();
  Result<PrivateFolder> inner = private_folder(outer->pinned / "inner");
  ASSERT_TRUE(inner) << inner.error().text();
  EXPECT_EQ(inner->shown, name / "inner");
  EXPECT_EQ(shown_name(inner->pinned / "file"), name / "inner" / "file");
  EXPECT_EQ(shown_name(outer->pinned), name);

  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", name / "link");
  write_text(name / "file", "x");
  for (const char* refused : {"link", "file"}) {
    SCOPED_TRACE(refused);
    Result<PrivateFolder> got = private_folder(outer->pinned / refused);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), (name / refused).string() +
                                      " 不是当前用户私有的目录（是链接、不是目录或属于其他用户）");
  }
  // Its parent missing: the OS's reason, under the user's name.
  Result<PrivateFolder> missing = private_folder(outer->pinned / "gone" / "deeper");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().find("/proc/self/fd"), std::string::npos)
      << missing.error().text();
  EXPECT_TRUE(
      missing.error().text().starts_with("无法使用目录 " + (name / "gone" / "deeper").string()))
      << missing.error().text();

  // Paths that only look alike are left as they are.
  for (const fs::path& other :
       {fs::path(outer->pinned.string() + "0"), fs::path("/tmp/x"), fs::path("relative")}) {
    EXPECT_EQ(shown_name(other), other);
  }
}

// Without /proc a file in the folder cannot be reached through its descriptor: the check of the
// folder says that, instead of a later open calling the file missing.
TEST(PrivateFolder, AMissingProcIsSaidWhenTheFolderIsChecked) {
  test::TempDir dir;
  const fs::path name = dir.path() / "Tarvok";
  constexpr std::string_view kNoNamespace = "no mount namespace";
  const std::string text = test::text_of_child([&]() -> std::string {
    // A mount namespace of its own, so that /proc goes for this process only.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::umount2("/proc", MNT_DETACH) != 0) {
      return std::string(kNoNamespace);
    }
    Result<PrivateFolder> got = private_folder(name);
    return got ? "ok" : got.error().text();
  });
  if (text == kNoNamespace) GTEST_SKIP() << "no mount namespace without /proc here";
  EXPECT_EQ(text, fmt::format("无法使用目录 {}：/proc 没有挂载，本程序需要它", name.string()));
}

// A lock that is not a regular file of the user's own says so at once; another user's, held
// with flock, used to make every start wait for a running program, then refuse.
TEST(PrivateFolder, ALockThatIsNotTheUsersOwnFileIsRefusedAtOnce) {
  const std::optional<test::OtherUser> other = test::other_user();
  struct Case {
    const char* name;
    std::function<bool(const fs::path& lock)> make;
    std::function<std::string(const fs::path& lock)> says;
  };
  const Case cases[] = {
      {"named pipe", [](const fs::path& lock) { return ::mkfifo(lock.c_str(), 0600) == 0; },
       [](const fs::path& lock) { return fmt::format("实例锁 {} 不是普通文件", lock.string()); }},
      {"another user's, held",
       [&](const fs::path& lock) {
         write_text(lock, "");
         return other && ::chown(lock.c_str(), other->uid, other->gid) == 0;
       },
       [&](const fs::path& lock) {
         return fmt::format(
             "实例锁 {} 属于用户 {}（uid {}），不是当前用户的文件，不能据它判断 Tarvok 是否在运行",
             lock.string(), other->name, other->uid);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    Result<PrivateFolder> folder = private_folder(dir.path() / "Tarvok");
    ASSERT_TRUE(folder) << folder.error().text();
    const fs::path lock = folder->shown / kInstanceLockName;
    if (!c.make(lock)) {
      if (::geteuid() == 0) ADD_FAILURE() << "could not be made";
      std::fprintf(stderr, "left out \"%s\": only root can give a file to another user\n", c.name);
      continue;
    }
    const int held = ::open(lock.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    const auto started = std::chrono::steady_clock::now();
    auto owner = claim_data_folder(*folder);
    ::close(held);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    ASSERT_FALSE(owner);
    EXPECT_EQ(owner.error().text(), c.says(lock));
  }
}

}  // namespace
}  // namespace tarvok::platform
