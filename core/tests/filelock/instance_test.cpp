#include "platform/instance.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <iostream>

#include "base/private_files.hpp"
#include "file_fixture.hpp"
#include "platform/checked_folder.hpp"

namespace tarvok::platform {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// The running program's window loop: it answers later starts and counts the windows shown.
class AnsweringLaterStarts {
 public:
  explicit AnsweringLaterStarts(const InstanceOwner& owner)
      : thread_([this, &owner] {
          while (!stop_) {
            owner.answer([this] { ++shown_; });
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~AnsweringLaterStarts() {
    stop_ = true;
    thread_.join();
  }
  int shown() const { return shown_; }

 private:
  std::atomic<int> shown_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(Instance, ALaterStartHandsOverToTheOwnerOfTheFolder) {
  test::TempDir dir;
  auto owner = claim_data_folder(dir.path());
  ASSERT_TRUE(owner);
  ASSERT_TRUE(*owner);
  ASSERT_GE((*owner)->listener(), 0);

  {
    AnsweringLaterStarts answering(**owner);
    for (int start = 1; start <= 2; ++start) {
      auto later = claim_data_folder(dir.path());
      ASSERT_TRUE(later) << later.error().text();
      EXPECT_FALSE(*later);
      EXPECT_EQ(answering.shown(), start);
    }
  }

  // The socket lies in the private folder, not in the public abstract namespace.
  EXPECT_EQ(instance_socket_path(dir.path()), dir.path() / kInstanceSocketName);
  EXPECT_TRUE(fs::is_socket(dir.path() / kInstanceSocketName));

  // Another folder is another instance, even beside the first.
  test::TempDir other;
  auto second = claim_data_folder(other.path());
  ASSERT_TRUE(second && *second);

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

  auto refused = claim_data_folder(
      dir.path(), {std::chrono::milliseconds(300), std::chrono::milliseconds(300)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            fmt::format("Tarvok 已在使用数据目录 {}，但无法切换到它的窗口: 正在运行的 Tarvok "
                        "没有响应：找不到它的实例套接字",
                        dir.path().string()));
  EXPECT_EQ(names_in(dir.path()), before);
  EXPECT_EQ(fs::file_size(dir.path() / kInstanceLockName), 0u);
  ::close(held);
}

bool lock_is_held(const fs::path& lock) {
  const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// A lock file that cannot be written (left 0400 by a run under sudo, or immutable) still keeps
// the folder to one program: it is locked through a read-only descriptor.
TEST(Instance, ALockFileThatCannotBeWrittenIsStillLocked) {
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> make;  // false: cannot be made here
  };
  const std::vector<Case> cases = {
      {"mode 0400", [](const fs::path& lock) { return ::chmod(lock.c_str(), 0400) == 0; }},
      {"immutable", [](const fs::path& lock) { return test::set_immutable(lock, true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path lock = dir.put(kInstanceLockName, Bytes{});
    // Cleared again before the folder is removed, whatever the checks say.
    const std::shared_ptr<void> unset(nullptr,
                                      [&lock](void*) { test::set_immutable(lock, false); });
    if (!c.make(lock)) {
      std::cout << "[  SKIPPED ] " << c.name
                << ": this file system or user cannot set the immutable flag\n";
      continue;
    }
    if (std::string(c.name) == "immutable") {
      // Root opens even an immutable file for reading only: the case is real for everyone.
      EXPECT_LT(::open(lock.c_str(), O_RDWR | O_CLOEXEC), 0);
    }
    auto owner = claim_data_folder(dir.path());
    ASSERT_TRUE(owner) << owner.error().text();
    ASSERT_TRUE(*owner);
    EXPECT_TRUE(lock_is_held(lock));
    // The release a one-click upgrade needs: the next start takes the folder at once.
    (*owner)->release();
    EXPECT_FALSE(lock_is_held(lock));
    EXPECT_FALSE(fs::exists(dir.path() / kInstanceSocketName));
    // An installer that could not be started: the program takes the folder back.
    const Status retaken = (*owner)->retake({dir.path(), dir.path()});
    ASSERT_TRUE(retaken) << retaken.error().text();
    EXPECT_TRUE(lock_is_held(lock));
    EXPECT_GE((*owner)->listener(), 0);
  }
}

TEST(Instance, AFolderWhoseLockCannotBeOpenedIsRefusedWithTheLocksPath) {
  test::TempDir dir;
  const fs::path target = dir.put("elsewhere", Bytes{});
  fs::create_symlink(target, dir.path() / kInstanceLockName);
  auto refused = claim_data_folder(dir.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), fmt::format("无法创建实例锁 {}: 路径是符号链接，或链接层数过多",
                                                (dir.path() / kInstanceLockName).string()));
}

// A folder nothing can be created in says so, not that the lock file is missing.
TEST(Instance, AReadOnlyFolderIsRefusedWithItsReason) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "Tarvok";
  fs::create_directory(folder);
  // Root writes through any mode: the folder is made immutable for it.
  const bool root = ::geteuid() == 0;
  if (root ? !test::set_immutable(folder, true) : ::chmod(folder.c_str(), 0500) != 0) {
    GTEST_SKIP() << "this file system cannot make a folder read-only";
  }
  const std::shared_ptr<void> unset(nullptr, [&](void*) {
    test::set_immutable(folder, false);
    ::chmod(folder.c_str(), 0700);
  });
  auto refused = claim_data_folder(folder);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            os_error(fmt::format("无法创建实例锁 {}", (folder / kInstanceLockName).string()),
                     root ? EPERM : EACCES)
                .text());
}

// A program that is ending (it lets files being written finish) answers so; a new start waits
// for it to end, up to its limit, and then takes the folder.
TEST(Instance, ANewStartWaitsForAnEndingProgram) {
  test::TempDir dir;
  auto ending = claim_data_folder(dir.path());
  ASSERT_TRUE(ending && *ending);
  std::thread answering([&] { (*ending)->answer_ending(); });

  // The user is told of the wait while it lasts, not only when it ends.
  int told = 0;
  auto too_long = claim_data_folder(dir.path(), {std::chrono::seconds(2), std::chrono::seconds(1)},
                                    [&told] { ++told; });
  EXPECT_GT(told, 0);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text(),
            fmt::format("Tarvok 已在使用数据目录 {}，它正在退出，但 1 秒内没有结束",
                        dir.path().string()));

  auto waiting = std::async(std::launch::async, [&] {
    return claim_data_folder(dir.path(), {std::chrono::seconds(2), std::chrono::seconds(20)});
  });
  // Ends whether or not the new start has been answered yet: either way it must own the folder.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto released = std::chrono::steady_clock::now();
  (*ending)->release();
  answering.join();
  auto next = waiting.get();
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_TRUE(*next);
  EXPECT_LT(std::chrono::steady_clock::now() - released, std::chrono::seconds(2));
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  return address;
}

// A socket listening at `path` with a queue of one; -1 when it cannot be made.
int listening_at(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = address_of(path);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 1) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Answers later starts the way the window's loop does, until `stop`.
void answer_like_the_loop(const InstanceOwner& owner, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd ready{owner.listener(), POLLIN, 0};
    if (::poll(&ready, 1, 20) > 0) owner.answer([] {});
  }
}

// A start that meets a program still starting (its lock held, its socket not there yet, or
// answering "starting") waits for it and hands over; one that is never ready is refused with
// the reason once the wait is up.
TEST(Instance, ANewStartWaitsForAProgramThatIsStarting) {
  test::TempDir dir;
  const ClaimLimits limits{std::chrono::seconds(2), std::chrono::seconds(20)};
  // Its lock taken, no socket yet: the starting program's first moments, which last only as
  // long as binding it takes. One that never gets a socket is not answering: refused once the
  // hand-over limit is up, not at the end of the long wait for a program that is ending.
  const int held = ::open((dir.path() / kInstanceLockName).c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const auto asked_at = std::chrono::steady_clock::now();
  auto never =
      claim_data_folder(dir.path(), {std::chrono::milliseconds(500), std::chrono::seconds(20)});
  EXPECT_LT(std::chrono::steady_clock::now() - asked_at, std::chrono::seconds(3));
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().text(),
            fmt::format("Tarvok 已在使用数据目录 {}，但无法切换到它的窗口: 正在运行的 Tarvok "
                        "没有响应：找不到它的实例套接字",
                        dir.path().string()));
  // Its socket comes while the start waits, and answers.
  auto waiting =
      std::async(std::launch::async, [&] { return claim_data_folder(dir.path(), limits); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string path = (dir.path() / kInstanceSocketName).string();
  const int late = listening_at(path);
  ASSERT_GE(late, 0);
  const int asked = ::accept(late, nullptr, nullptr);
  ASSERT_GE(asked, 0);
  ASSERT_EQ(::write(asked, "ok\n", 3), 3);
  auto shown = waiting.get();
  ASSERT_TRUE(shown) << shown.error().text();
  EXPECT_FALSE(*shown);
  ::close(asked);
  ::close(late);
  ::unlink(path.c_str());
  ::close(held);

  // The program holds the folder and answers "starting" until its loop runs.
  auto starting = claim_data_folder(dir.path());
  ASSERT_TRUE(starting && *starting);
  std::thread answering([&] { (*starting)->answer_starting(); });
  int told = 0;
  waiting = std::async(std::launch::async,
                       [&] { return claim_data_folder(dir.path(), limits, [&told] { ++told; }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  (*starting)->started();
  answering.join();
  std::atomic<bool> stop{false};
  std::thread loop([&] { answer_like_the_loop(**starting, stop); });
  auto handed_over = waiting.get();
  stop = true;
  loop.join();
  ASSERT_TRUE(handed_over) << handed_over.error().text();
  EXPECT_FALSE(*handed_over);
  // A start is no wait worth a notice: its window comes at once.
  EXPECT_EQ(told, 0);
}

// A data folder removed under the running program and checked again is its folder from then
// on, lock and socket with it: a later start hands over to the running program instead of
// opening a second window on the same settings.
TEST(Instance, TheLockAndSocketFollowTheFolderCheckedAgain) {
  test::TempDir dir;
  const fs::path name = dir.path() / "Tarvok";
  auto folder = CheckedFolder::open([&] { return private_folder(name); });
  ASSERT_TRUE(folder) << folder.error().text();
  auto owner = claim_data_folder((*folder)->current());
  ASSERT_TRUE(owner && *owner);
  Status followed = fail("never checked again");
  (*folder)->on_checked_again([&](const PrivateFolder& now) {
    followed = (*owner)->follow(now);
    return static_cast<bool>(followed);
  });
  AnsweringLaterStarts answering(**owner);

  fs::remove_all(name);
  ASSERT_TRUE((*folder)->reach());  // made anew and checked
  EXPECT_TRUE(followed) << followed.error().text();
  EXPECT_TRUE(lock_is_held(name / kInstanceLockName));
  auto later_folder = private_folder(name);
  ASSERT_TRUE(later_folder);
  auto later = claim_data_folder(*later_folder, {std::chrono::seconds(2), std::chrono::seconds(2)});
  ASSERT_TRUE(later) << later.error().text();
  EXPECT_FALSE(*later) << "a second owner of the folder";
  EXPECT_EQ(answering.shown(), 1);

  // A start that came before the check again made the folder its own: it keeps it, and the
  // running program says so.
  fs::remove_all(name);
  auto first_folder = private_folder(name);
  ASSERT_TRUE(first_folder);
  auto first = claim_data_folder(*first_folder);
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE((*folder)->reach());
  ASSERT_FALSE(followed);
  EXPECT_EQ(followed.error().text(),
            fmt::format("另一个 Tarvok 已在使用数据目录 {}", name.string()));
  EXPECT_TRUE(lock_is_held(name / kInstanceLockName));
  EXPECT_TRUE(fs::is_socket(name / kInstanceSocketName));
}

// The program's socket removed while it runs (by a clean-up of the folder, say): later starts
// are refused after the hand-over limit, like a program that does not answer.
TEST(Instance, ARunningProgramWhoseSocketIsGoneCostsAStartItsLimitOnly) {
  test::TempDir dir;
  auto owner = claim_data_folder(dir.path());
  ASSERT_TRUE(owner && *owner);
  ASSERT_TRUE(fs::remove(dir.path() / kInstanceSocketName));
  const auto asked_at = std::chrono::steady_clock::now();
  auto refused =
      claim_data_folder(dir.path(), {std::chrono::milliseconds(500), std::chrono::seconds(20)});
  EXPECT_LT(std::chrono::steady_clock::now() - asked_at, std::chrono::seconds(3));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().ends_with("找不到它的实例套接字")) << refused.error().text();
}

// Something that listens on the socket and never answers, or fills its queue, holds a start for
// the hand-over limit only.
TEST(Instance, ASocketThatNeverAnswersCostsAStartItsLimitOnly) {
  struct Case {
    const char* name;
    bool fill_queue;
  };
  for (const Case c :
       {Case{"accepts nothing, queue full", true}, Case{"queued, never answered", false}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const int held = ::open((dir.path() / kInstanceLockName).c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const std::string path = (dir.path() / kInstanceSocketName).string();
    const int squatter = listening_at(path);
    ASSERT_GE(squatter, 0);
    const sockaddr_un address = address_of(path);
    std::vector<int> queued;
    while (c.fill_queue) {
      const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      queued.push_back(client);
      if (::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        break;
      ASSERT_LT(queued.size(), 64u);
    }

    const auto started = std::chrono::steady_clock::now();
    auto refused = claim_data_folder(dir.path(), {std::chrono::milliseconds(800)});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().find("无法切换到它的窗口") != std::string::npos)
        << refused.error().text();
    EXPECT_LT(took, std::chrono::seconds(3));
    for (const int fd : queued) ::close(fd);
    ::close(squatter);
    ::close(held);
  }
}

// Where the folder's path is too long for a socket address, the socket goes to the user's
// private runtime folder; without one there is no socket, and the reason reaches the log.
TEST(Instance, TheSocketFallsBackToThePrivateRuntimeFolder) {
  test::TempDir dir;
  const fs::path deep = dir.path() / std::string(100, 'd');
  fs::create_directories(deep);
  test::TempDir runtime;
  fs::permissions(runtime.path(), fs::perms::owner_all);
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> before =
      saved ? std::optional<std::string>(saved) : std::nullopt;

  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  const std::optional<fs::path> socket = instance_socket_path(deep);
  ASSERT_TRUE(socket);
  EXPECT_EQ(socket->parent_path(), runtime.path());
  {
    auto owner = claim_data_folder(deep);
    ASSERT_TRUE(owner && *owner);
    EXPECT_TRUE(fs::is_socket(*socket));
    EXPECT_TRUE((*owner)->warnings().empty());
  }
  EXPECT_FALSE(fs::exists(*socket));

  fs::permissions(runtime.path(), fs::perms::owner_all | fs::perms::others_exec);
  EXPECT_FALSE(instance_socket_path(deep));  // not private
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_FALSE(instance_socket_path(deep));
  auto owner = claim_data_folder(deep);
  ASSERT_TRUE(owner && *owner);
  EXPECT_LT((*owner)->listener(), 0);
  ASSERT_EQ((*owner)->warnings().size(), 1u);
  EXPECT_TRUE(
      (*owner)->warnings()[0].starts_with("无法监听实例套接字，再次启动将无法切换到本窗口"));

  if (before) ::setenv("XDG_RUNTIME_DIR", before->c_str(), 1);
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
