// The one reader and writer of the settings file: what it agrees to read, and where it writes once
// the data folder was removed or replaced under the running program.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "file_fixture.hpp"
#include "platform/checked_folder.hpp"
#include "platform/settings_file.hpp"
#include "text_files.hpp"

namespace tarvok::platform {
namespace {

namespace fs = std::filesystem;

using test::read_text;
using test::write_text;

// Settings text of exactly `size` bytes.
std::string settings_of_size(std::size_t size) {
  return "{}" + std::string(size - 2, ' ');
}

// A case that needs another user is left out, and said so, when the tests do not run as root.
bool left_out(const char* name) {
  if (::geteuid() == 0) return false;
  std::fprintf(stderr, "left out \"%s\": only root can give a file to another user\n", name);
  return true;
}

fs::perms mode_of(const fs::path& path) {
  return fs::symlink_status(path).permissions() & fs::perms::mask;
}

TEST(SettingsFile, ReadsOnlyARegularFileOfTheUsersOwnWithinTheBound) {
  const std::optional<test::OtherUser> other = test::other_user();
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> make;  // false: cannot be made here
    // The reason it is refused, or none when it is read.
    std::function<std::optional<std::string>(const fs::path&)> refused;
  };
  const auto no = [](const fs::path&) { return std::optional<std::string>(); };
  const Case cases[] = {
      {"named pipe", [](const fs::path& f) { return ::mkfifo(f.c_str(), 0600) == 0; },
       [](const fs::path& f) { return fmt::format("设置文件 {} 不是普通文件", f.string()); }},
      {"folder", [](const fs::path& f) { return fs::create_directory(f); },
       [](const fs::path& f) {
         return fmt::format("无法读取设置文件 {}: 这是一个文件夹，不是文件", f.string());
       }},
      {"link to settings",
       [](const fs::path& f) {
         write_text(f.parent_path() / "elsewhere.json", "{}");
         fs::create_symlink(f.parent_path() / "elsewhere.json", f);
         return true;
       },
       [](const fs::path& f) {
         return fmt::format("设置文件 {} 是符号链接，为安全起见不读取", f.string());
       }},
      {"exactly at the bound",
       [](const fs::path& f) {
         write_text(f, settings_of_size(kMaxSettingsFileBytes));
         return true;
       },
       no},
      {"one byte over the bound",
       [](const fs::path& f) {
         write_text(f, settings_of_size(kMaxSettingsFileBytes + 1));
         return true;
       },
       [](const fs::path& f) {
         return fmt::format("设置文件 {} 过大（4194305 字节，设置文件最多 4194304 字节），不读取",
                            f.string());
       }},
      {"50 MB",
       [](const fs::path& f) {
         write_text(f, "{}");
         fs::resize_file(f, 50'000'000);
         return true;
       },
       [](const fs::path& f) {
         return fmt::format("设置文件 {} 过大（50000000 字节，设置文件最多 4194304 字节），不读取",
                            f.string());
       }},
      {"another user's, open to all",
       [&](const fs::path& f) {
         write_text(f, R"({"log_level":"trace"})");
         return other && ::chown(f.c_str(), other->uid, other->gid) == 0 &&
                ::chmod(f.c_str(), 0666) == 0;
       },
       [&](const fs::path& f) {
         return fmt::format(
             "设置文件 {} 属于用户 {}（uid {}），不是当前用户的文件，为安全起见不读取", f.string(),
             other->name, other->uid);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path file = dir.path() / "config.json";
    if (!c.make(file)) {
      if (!left_out(c.name)) ADD_FAILURE() << "could not be made";
      continue;
    }
    const std::optional<std::string> refused = c.refused(file);
    for (const bool checked : {false, true}) {
      SCOPED_TRACE(checked ? "through the checked folder" : "by name");
      auto folder = CheckedFolder::open([&] { return private_folder(dir.path()); });
      ASSERT_TRUE(folder) << folder.error().text();
      const SettingsFile settings =
          checked ? SettingsFile(*folder, "config.json") : SettingsFile::by_name(file);
      // A reader that waits for a writer of the pipe would hold the start for good.
      std::future<FileText> reading =
          std::async(std::launch::async, [&] { return settings.read(); });
      if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        std::ofstream(file) << "";  // lets the reader go
        FAIL() << "the read waited";
      }
      const FileText got = reading.get();
      if (refused) {
        EXPECT_EQ(got.state, ReadState::Failed);
        EXPECT_EQ(got.reason.text(), *refused);
      } else {
        EXPECT_EQ(got.state, ReadState::Ok) << got.reason.text();
        EXPECT_EQ(got.text.size(), kMaxSettingsFileBytes);
      }
    }
  }
}

TEST(SettingsFile, AFolderRemovedOrReplacedIsCheckedAgainByNameAndWrittenThere) {
  const std::optional<test::OtherUser> other = test::other_user();
  struct Case {
    const char* name;
    std::function<bool(const fs::path& folder, const fs::path& aside)> make;
    // The check's refusal, or none when the file goes to the folder now under the name.
    std::function<std::optional<std::string>(const fs::path& folder)> refused;
  };
  const auto written = [](const fs::path&) { return std::optional<std::string>(); };
  const auto not_private = [](const fs::path& folder) {
    return fmt::format(
        "文件夹 {0} 已被删除或替换，重新检查未通过: {0} "
        "不是当前用户私有的目录（是链接、不是目录或属于其他用户）",
        folder.string());
  };
  const Case cases[] = {
      {"removed", [](const fs::path& f, const fs::path&) { return fs::remove_all(f) > 0; },
       written},
      {"renamed away",
       [](const fs::path& f, const fs::path& aside) {
         fs::rename(f, aside);
         return true;
       },
       written},
      {"another folder of the user's, open to all",
       [](const fs::path& f, const fs::path& aside) {
         fs::rename(f, aside);
         fs::create_directory(f);
         fs::permissions(f, fs::perms::all);
         return true;
       },
       written},
      {"a link to a folder",
       [](const fs::path& f, const fs::path& aside) {
         fs::rename(f, aside);
         fs::create_directory_symlink(aside, f);
         return true;
       },
       not_private},
      {"a file",
       [](const fs::path& f, const fs::path& aside) {
         fs::rename(f, aside);
         write_text(f, "");
         return true;
       },
       not_private},
      {"another user's folder",
       [&](const fs::path& f, const fs::path& aside) {
         fs::rename(f, aside);
         fs::create_directory(f);
         return other && ::chown(f.c_str(), other->uid, other->gid) == 0;
       },
       not_private},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path name = dir.path() / "Tarvok";
    const fs::path aside = dir.path() / "aside";
    auto folder = CheckedFolder::open([&] { return private_folder(name); });
    ASSERT_TRUE(folder) << folder.error().text();
    const SettingsFile settings(*folder, "config.json");
    ASSERT_TRUE(settings.replace(R"({"network":"cdn"})", files::TemporaryCopy::Store));
    if (!c.make(name, aside)) {
      if (!left_out(c.name)) ADD_FAILURE() << "could not be made";
      continue;
    }

    const Status saved = settings.replace(R"({"network":"direct"})", files::TemporaryCopy::Store);
    const FileText read = settings.read();
    if (const std::optional<std::string> refused = c.refused(name)) {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().text(), *refused);
      EXPECT_EQ(read.state, ReadState::Failed);
      EXPECT_EQ(read.reason.text(), *refused);
    } else {
      ASSERT_TRUE(saved) << saved.error().text();
      EXPECT_EQ(read_text(name / "config.json"), R"({"network":"direct"})");
      EXPECT_EQ(mode_of(name), fs::perms::owner_all);
      EXPECT_EQ(read.text, R"({"network":"direct"})");
    }
    // What was set aside, or what a link leads to, is never written.
    if (fs::exists(aside / "config.json")) {
      EXPECT_EQ(read_text(aside / "config.json"), R"({"network":"cdn"})");
    }
  }
}

TEST(SettingsFile, ItsIdentityIsTheFileItReadsAndWritesThroughTheCheckedFolder) {
  test::TempDir dir;
  const fs::path name = dir.path() / "Tarvok";
  auto folder = CheckedFolder::open([&] { return private_folder(name); });
  ASSERT_TRUE(folder) << folder.error().text();
  const SettingsFile settings(*folder, "config.json");

  const std::optional<FileState> missing = settings.identity();
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->exists);
  EXPECT_EQ(settings.read().identity, missing);

  ASSERT_TRUE(settings.replace(R"({"network":"cdn"})", files::TemporaryCopy::Store));
  const std::optional<FileState> first = settings.identity();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->exists);
  EXPECT_EQ(first->size, std::string(R"({"network":"cdn"})").size());
  EXPECT_EQ(settings.read().identity, first);

  // The folder set aside keeps the old file; the identity is the one in the folder now named so,
  // where the next write goes.
  fs::rename(name, dir.path() / "aside");
  const std::optional<FileState> gone = settings.identity();
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->exists);
  ASSERT_TRUE(settings.replace(R"({"network":"direct"})", files::TemporaryCopy::Store));
  const std::optional<FileState> second = settings.identity();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->exists);
  EXPECT_NE(second, first);
  EXPECT_EQ(settings.read().identity, second);

  // A pipe in the file's place is told without waiting for a writer.
  fs::remove(name / "config.json");
  ASSERT_EQ(::mkfifo((name / "config.json").c_str(), 0600), 0);
  auto told = std::async(std::launch::async, [&] { return settings.identity(); });
  ASSERT_EQ(told.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const std::optional<FileState> pipe = told.get();
  ASSERT_TRUE(pipe);
  EXPECT_TRUE(pipe->exists);
  EXPECT_NE(pipe, second);

  // A link put in the folder's place is refused by the check again, so the file it leads to is
  // never told as the settings file.
  fs::remove(name / "config.json");
  write_text(name / "config.json", R"({"network":"cdn"})");
  fs::rename(name, dir.path() / "linked");
  fs::create_directory_symlink(dir.path() / "linked", name);
  EXPECT_EQ(settings.identity(), std::nullopt);
  EXPECT_EQ(settings.read().identity, std::nullopt);
}

// A file mended while a save was being made (removed, then written anew by another program) is
// kept: the replacement that was read over the missing file is dropped with its copy.
TEST(SettingsFile, AReplacementMadeOverAnOlderReadLeavesAnotherProgramsWrite) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> before_read;
    std::function<void(const fs::path&)> after_read;
  };
  const std::vector<Case> cases = {
      {"a missing file created", [](const fs::path&) {},
       [](const fs::path& f) { write_text(f, R"({"network":"cdn"})"); }},
      {"a file renamed over", [](const fs::path& f) { write_text(f, "{}"); },
       [](const fs::path& f) {
         write_text(f.string() + ".new", R"({"network":"cdn"})");
         fs::rename(f.string() + ".new", f);
       }},
      {"a file rewritten in place", [](const fs::path& f) { write_text(f, "{}"); },
       [](const fs::path& f) { write_text(f, R"({"network":"cdn"})"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path file = dir.path() / "config.json";
    const SettingsFile settings = SettingsFile::by_name(file);
    c.before_read(file);
    const FileText read = settings.read();
    ASSERT_TRUE(read.identity);
    c.after_read(file);

    const Result<Replacement> replaced = settings.replace_if_unchanged(
        R"({"log_level":"debug"})", files::TemporaryCopy::Store, *read.identity);
    ASSERT_TRUE(replaced) << replaced.error().text();
    EXPECT_FALSE(replaced->replaced);
    EXPECT_EQ(read_text(file), R"({"network":"cdn"})");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // Over what it has read now, the replacement is made.
    const FileText again = settings.read();
    ASSERT_TRUE(again.identity);
    const Result<Replacement> written = settings.replace_if_unchanged(
        R"({"log_level":"debug"})", files::TemporaryCopy::Store, *again.identity);
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_TRUE(written->replaced);
    EXPECT_EQ(read_text(file), R"({"log_level":"debug"})");
  }
}

// Another program's write that lands after the replacement's last look at the file, just as the
// copy goes in (an editor renaming its own copy over the file on a timer), is never written
// over: the file ends holding that program's newest write, and nothing else is left beside it.
TEST(SettingsFile, AWriteRacingTheReplacementIsNeverWrittenOver) {
  const auto renamed_over = [](const fs::path& f, const std::string& text) {
    write_text(f.string() + ".editor", text);
    fs::rename(f.string() + ".editor", f);
  };
  struct Case {
    const char* name;
    bool exists_when_read;
    // What the other program does at each step that puts a file in place (0 the first).
    std::function<void(const fs::path&, int step)> race;
    // The file's text once the replacement is over; none when no file is left.
    std::optional<std::string> left;
  };
  const std::vector<Case> cases = {
      {"renamed over", true,
       [&](const fs::path& f, int step) {
         if (step == 0) renamed_over(f, R"({"editor":1})");
       },
       R"({"editor":1})"},
      {"renamed over again while the copy is taken back", true,
       [&](const fs::path& f, int step) {
         if (step < 2) renamed_over(f, fmt::format(R"({{"editor":{}}})", step + 1));
       },
       R"({"editor":2})"},
      {"renamed over at every step", true,
       [&](const fs::path& f, int step) {
         renamed_over(f, fmt::format(R"({{"editor":{}}})", step + 1));
       },
       std::nullopt},
      {"created where there was none", false,
       [&](const fs::path& f, int step) {
         if (step == 0) renamed_over(f, R"({"editor":1})");
       },
       R"({"editor":1})"},
      {"written in place", true,
       [&](const fs::path& f, int step) {
         if (step == 0) write_text(f, R"({"editor":1})");
       },
       R"({"editor":1})"},
      {"removed", true,
       [&](const fs::path& f, int step) {
         if (step == 0) fs::remove(f);
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path name = dir.path() / "Tarvok";
    auto folder = CheckedFolder::open([&] { return private_folder(name); });
    ASSERT_TRUE(folder) << folder.error().text();
    const SettingsFile settings(*folder, "config.json");
    if (c.exists_when_read) write_text(name / "config.json", "{}");
    const FileText read = settings.read();
    ASSERT_TRUE(read.identity);

    int steps = 0;
    set_replacement_race_for_tests([&](const fs::path& file) { c.race(file, steps++); });
    const Result<Replacement> replaced = settings.replace_if_unchanged(
        R"({"log_level":"debug"})", files::TemporaryCopy::Store, read.identity);
    set_replacement_race_for_tests({});
    ASSERT_TRUE(replaced) << replaced.error().text();
    EXPECT_FALSE(replaced->replaced);
    if (c.left) {
      EXPECT_EQ(read_text(name / "config.json"), *c.left);
    } else if (fs::exists(name / "config.json")) {
      // Given up on a program that never stops: one of its writes stands, never the copy.
      EXPECT_TRUE(read_text(name / "config.json").starts_with(R"({"editor":)"));
      EXPECT_GT(steps, 2);
    } else {
      EXPECT_STREQ(c.name, "removed");
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(name)) names.push_back(entry.path().filename());
    EXPECT_LE(names.size(), 1u) << fmt::format("{}", fmt::join(names, ", "));
  }
}

// With no other program about, the conditional replacement writes its copy and knows it.
TEST(SettingsFile, AnUncontestedReplacementIsMadeAndItsCopyKnown) {
  for (const bool exists : {true, false}) {
    SCOPED_TRACE(exists ? "over a file" : "where there was none");
    test::TempDir dir;
    const fs::path file = dir.path() / "config.json";
    if (exists) write_text(file, "{}");
    const SettingsFile settings = SettingsFile::by_name(file);
    const FileText read = settings.read();
    const Result<Replacement> replaced = settings.replace_if_unchanged(
        R"({"log_level":"debug"})", files::TemporaryCopy::Store, read.identity);
    ASSERT_TRUE(replaced) << replaced.error().text();
    EXPECT_TRUE(replaced->replaced);
    EXPECT_EQ(read_text(file), R"({"log_level":"debug"})");
    EXPECT_EQ(replaced->written, settings.identity());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

// When the read could not tell which file it was, there is nothing to hold the replacement to.
TEST(SettingsFile, AReplacementWithNoIdentityReadIsMadeAsTheFileStands) {
  test::TempDir dir;
  const fs::path file = dir.path() / "config.json";
  write_text(file, R"({"network":"cdn"})");
  const Result<Replacement> replaced = SettingsFile::by_name(file).replace_if_unchanged(
      R"({"log_level":"debug"})", files::TemporaryCopy::Store, std::nullopt);
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_TRUE(replaced->replaced);
  EXPECT_EQ(read_text(file), R"({"log_level":"debug"})");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace tarvok::platform
