// What the running program holds in its data folder (the log, the instance lock) follows the
// folder once it was removed or replaced, and comes back as soon as it can be had.
#include "platform/folder_follow.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/log_file.hpp"
#include "file_fixture.hpp"
#include "folder_goings.hpp"
#include "platform/checked_folder.hpp"
#include "platform/instance.hpp"
#include "platform/settings_file.hpp"
#include "text_files.hpp"

namespace tarvok::platform {
namespace {

namespace fs = std::filesystem;

// Whether a later start would find the folder held (and so hand over, not open a window).
bool folder_is_held(const fs::path& name) {
  Result<PrivateFolder> folder = private_folder(name);
  if (!folder) return false;
  Result<std::unique_ptr<InstanceOwner>> claimed = claim_free_folder(*folder);
  return claimed && !*claimed;
}

// A second start made the removed folder anew and took it before the running program used it:
// the running program cannot have the lock then, but takes it at the first use of the folder
// once that start has ended, and not a use later.
TEST(FolderFollow, TheLockComesBackAtTheFirstUseAfterTheProgramHoldingItEnds) {
  test::TempDir dir;
  const fs::path name = dir.path() / "Tarvok";
  auto folder = CheckedFolder::open([&] { return private_folder(name); });
  ASSERT_TRUE(folder) << folder.error().text();
  auto owner = claim_data_folder((*folder)->current());
  ASSERT_TRUE(owner && *owner);
  int listening = 0;
  follow_data_folder(**folder, **owner, nullptr, [&] { ++listening; });
  const SettingsFile settings(*folder, "config.json");

  fs::remove_all(name);
  auto remade = private_folder(name);
  ASSERT_TRUE(remade);
  auto second = claim_free_folder(*remade);
  ASSERT_TRUE(second && *second);
  // Saved and read while the second start holds the folder: it stays the second's.
  ASSERT_TRUE(settings.replace(R"({"network":"cdn"})", files::TemporaryCopy::Store));
  EXPECT_EQ(settings.read().state, ReadState::Ok);
  EXPECT_EQ(listening, 0);

  second->reset();  // the second program ends
  EXPECT_FALSE(folder_is_held(name));
  ASSERT_TRUE(settings.replace(R"({"network":"direct"})", files::TemporaryCopy::Store));
  EXPECT_TRUE(folder_is_held(name)) << "a later start would open another window";
  EXPECT_TRUE(fs::is_socket(name / kInstanceSocketName));
  EXPECT_EQ(listening, 1);

  // Held again: later uses leave it be.
  EXPECT_EQ(settings.read().state, ReadState::Ok);
  EXPECT_EQ(listening, 1);
}

// A folder let go for an installer's restart stays free, even while a use of the data folder
// is moving the lock at that very moment.
TEST(FolderFollow, AFolderLetGoForAnInstallerIsNotTakenBackByAFollowBesideIt) {
  test::TempDir dir;
  auto first = private_folder(dir.path() / "first");
  auto moved = private_folder(dir.path() / "moved");
  ASSERT_TRUE(first && moved);
  // The window is a few system calls wide: enough rounds that some land in it.
  constexpr int kRounds = 600;
  for (int round = 0; round < kRounds; ++round) {
    auto owner = claim_free_folder(*first);
    ASSERT_TRUE(owner && *owner);
    std::atomic<bool> go{false};
    std::thread following([&] {
      while (!go.load()) {
      }
      (void)(*owner)->follow(*moved);
    });
    go = true;
    // Released at a later moment each round, so that some land while the lock is being moved.
    const auto at = std::chrono::steady_clock::now() + std::chrono::microseconds(round % 100);
    while (std::chrono::steady_clock::now() < at) {
    }
    (*owner)->release();
    following.join();
    auto later = claim_free_folder(*moved);
    ASSERT_TRUE(later) << later.error().text();
    ASSERT_TRUE(*later) << "round " << round << ": the folder let go was taken back";
  }
}

// The log is written in the folder now in use once it was checked again, never in one removed
// or set aside where the user would not look.
TEST(FolderFollow, TheLogIsWrittenInTheFolderNowInUse) {
  for (const test::FolderGoing& c : test::folder_goings()) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path name = dir.path() / "Tarvok";
    const fs::path aside = dir.path() / "aside";
    auto folder = CheckedFolder::open([&] { return private_folder(name); });
    ASSERT_TRUE(folder) << folder.error().text();
    auto owner = claim_data_folder((*folder)->current());
    ASSERT_TRUE(owner && *owner);
    auto logger = std::make_shared<log::FileLogger>((*folder)->current().pinned / log::kLogFileName,
                                                    log::Level::Info);
    follow_data_folder(**folder, **owner, logger, {});
    logger->write(log::Level::Info, "t", "before the folder went");

    c.make(name, aside);
    ASSERT_TRUE((*folder)->reach());
    logger->write(log::Level::Info, "t", "after it was checked again");

    const std::string now = test::read_text(name / log::kLogFileName);
    EXPECT_NE(now.find("after it was checked again"), std::string::npos) << now;
    EXPECT_EQ(now.find("before the folder went"), std::string::npos) << now;
    if (fs::exists(aside)) {
      const std::string old = test::read_text(aside / log::kLogFileName);
      EXPECT_NE(old.find("before the folder went"), std::string::npos) << old;
      EXPECT_EQ(old.find("after it was checked again"), std::string::npos) << old;
    }
  }
}

}  // namespace
}  // namespace tarvok::platform
