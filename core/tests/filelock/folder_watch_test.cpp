// A checked folder that is removed or renamed under the running program is checked again at once,
// without waiting for a use of it, and the watch goes on with the folder now in use.
#include "platform/folder_watch.hpp"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_fixture.hpp"
#include "folder_goings.hpp"
#include "platform/checked_folder.hpp"
#include "runtime/runtime.hpp"

namespace tarvok::platform {
namespace {

namespace fs = std::filesystem;

// The inotify queue answers in milliseconds; this only ends a hang.
constexpr auto kGuard = std::chrono::seconds(20);

// The folders the checked folder was checked again into, as its users are told.
class Followed {
 public:
  void add(const PrivateFolder& now) {
    std::lock_guard lock(mutex_);
    folders_.push_back(now);
    changed_.notify_all();
  }
  // The folder of the nth check again (from 1), once it came.
  std::optional<PrivateFolder> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kGuard, [&] { return folders_.size() >= n; })) return {};
    return folders_[n - 1];
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return folders_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<PrivateFolder> folders_;
};

// The folder at `name` is the one `folder` leads to.
bool same_folder(const fs::path& name, const PrivateFolder& folder) {
  struct stat named {};
  struct stat held {};
  return ::lstat(name.c_str(), &named) == 0 && ::stat(folder.pinned.c_str(), &held) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

TEST(FolderWatch, AFolderThatGoesIsCheckedAgainAtOnceEachTime) {
  std::vector<test::FolderGoing> goings = test::folder_goings();
  // The parent went with it: made again by name like the folder. Taken out of the way before it is
  // emptied, as the watch makes the folder again by name at once: a removal in place would race
  // it and find the parent no longer empty.
  goings.push_back({"parent removed", [](const fs::path& f, const fs::path& aside) {
                      fs::rename(f.parent_path(), aside);
                      fs::remove_all(aside);
                    }});
  for (const test::FolderGoing& c : goings) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path name = dir.path() / "config" / "Tarvok";
    fs::create_directory(dir.path() / "config");
    auto folder = CheckedFolder::open([&] {
      std::error_code ignored;
      fs::create_directories(name.parent_path(), ignored);
      return private_folder(name);
    });
    ASSERT_TRUE(folder) << folder.error().text();
    Followed followed;
    (*folder)->on_checked_again([&](const PrivateFolder& now) {
      followed.add(now);
      return true;
    });
    auto watch = FolderWatch::start(*folder, rt::Runtime::real().start_thread);
    ASSERT_TRUE(watch) << watch.error().text();

    // Twice: after the first the watch is on the folder made in its place.
    for (std::size_t round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      const PrivateFolder before = (*folder)->current();
      c.make(name, dir.path() / ("aside" + std::to_string(round)));
      const std::optional<PrivateFolder> now = followed.wait_for(round);
      ASSERT_TRUE(now) << "not checked again without a use";
      EXPECT_TRUE(same_folder(name, *now));
      EXPECT_NE(now->pinned, before.pinned);
      EXPECT_EQ((*folder)->current().pinned, now->pinned);
    }
    watch->reset();
    EXPECT_EQ(followed.count(), 2u);
  }
}

}  // namespace
}  // namespace tarvok::platform
