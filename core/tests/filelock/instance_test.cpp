#include "platform/instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/private_files.hpp"
#include "file_fixture.hpp"

namespace tarvok::platform {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

TEST(Instance, ALaterStartHandsOverToTheOwnerOfTheFolder) {
  test::TempDir dir;
  auto owner = claim_data_folder(dir.path());
  ASSERT_TRUE(owner);
  ASSERT_TRUE(*owner);
  ASSERT_GE((*owner)->listener(), 0);

  std::atomic<int> shown{0};
  std::atomic<bool> stop{false};
  std::thread answering([&] {
    while (!stop) {
      (*owner)->answer([&] { ++shown; });
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  for (int start = 1; start <= 2; ++start) {
    auto later = claim_data_folder(dir.path());
    ASSERT_TRUE(later) << later.error().text();
    EXPECT_FALSE(*later);
    EXPECT_EQ(shown, start);
  }
  stop = true;
  answering.join();

  // Another folder is another instance, even beside the first.
  test::TempDir other;
  auto second = claim_data_folder(other.path());
  ASSERT_TRUE(second && *second);
  EXPECT_NE(instance_socket_name(dir.path()), instance_socket_name(other.path()));

  // Once the owner is gone, the next start owns the folder.
  owner->reset();
  auto next = claim_data_folder(dir.path());
  ASSERT_TRUE(next && *next);
}

TEST(Instance, AHeldFolderThatCannotBeAskedFailsWithAWordedTextAndWritesNothing) {
  test::TempDir dir;
  const int held = ::open((dir.path() / kInstanceLockName).c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const auto before = names_in(dir.path());

  auto refused = claim_data_folder(dir.path());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with(
      fmt::format("Tarvok 已在使用数据目录 {}，但无法切换到它的窗口: 连接正在运行的 Tarvok",
                  dir.path().string())))
      << refused.error().text();
  EXPECT_EQ(names_in(dir.path()), before);
  EXPECT_EQ(fs::file_size(dir.path() / kInstanceLockName), 0u);
  ::close(held);
}

TEST(Instance, StaleCopiesBesideTheSettingsFileAreRemoved) {
  test::TempDir dir;
  // This process's own copies, named as the settings store and the time-stamp servers write them.
  const auto own = [&](files::TemporaryCopy kind) {
    return files::temporary_copy_path(dir.path() / "config.json", kind).filename().string();
  };
  const std::set<std::string> stale = {"config.json.123.store.tmp", "config.json.4567.tmp"};
  const std::set<std::string> kept = {"config.json",
                                      own(files::TemporaryCopy::Store),
                                      own(files::TemporaryCopy::Plain),
                                      "config.json.tmp",
                                      "config.json..tmp",
                                      "config.json.12a.tmp",
                                      "config.json.12.store",
                                      "other.json.12.tmp",
                                      "config.json.12.tmp.bak",
                                      "config.json.x.store.tmp"};
  for (const auto& name : stale) dir.put(name, Bytes{'k'});
  for (const auto& name : kept) dir.put(name, Bytes{'k'});
  // A link is removed as itself; what it points at stays.
  dir.put("target", Bytes{'t'});
  fs::create_symlink(dir.path() / "target", dir.path() / "config.json.99.tmp");

  EXPECT_EQ(remove_stale_copies(dir.path() / "config.json"), 3u);
  std::set<std::string> expected = kept;
  expected.insert("target");
  EXPECT_EQ(names_in(dir.path()), expected);
}

}  // namespace
}  // namespace tarvok::platform
