#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/path_expansion.hpp"
#include "cpu_clock.hpp"
#include "file_fixture.hpp"

namespace tarvok::app {
namespace {

namespace fs = std::filesystem;

// The names of a folder in the order the file system lists them, which the expansion keeps.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  while (const dirent* e = d ? ::readdir(d) : nullptr) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  if (d) ::closedir(d);
  return names;
}

void touch(const fs::path& p) {
  test::write_file(p, to_bytes("x"));
}

TEST(PathExpansion, DepthFirstInListingOrder) {
  test::TempDir tmp;
  const fs::path root = tmp.path() / "drop";
  fs::create_directories(root / "sub" / "deeper");
  touch(root / "a.exe");
  touch(root / "z.msi");
  touch(root / "sub" / "b.dll");
  touch(root / "sub" / "deeper" / "c.cab");
  fs::create_directory(root / "empty");

  // What a depth-first walk must give, derived from the listings themselves.
  std::vector<std::string> expected;
  std::function<void(const fs::path&)> expect_walk = [&](const fs::path& dir) {
    for (const std::string& name : listing(dir)) {
      if (fs::is_directory(dir / name)) {
        expect_walk(dir / name);
      } else {
        expected.push_back((dir / name).string());
      }
    }
  };
  expect_walk(root);
  ASSERT_EQ(expected.size(), 4u);
  EXPECT_EQ(collect_files_recursive(root.string()), expected);

  // A trailing "/" does not double the separator.
  EXPECT_EQ(collect_files_recursive(root.string() + "/")->front(), expected.front());

  // A missing file passes as it is, duplicates stay, directories are replaced in place.
  const std::string missing = (tmp.path() / "gone.exe").string();
  std::vector<std::string> with_extra = {missing};
  with_extra.insert(with_extra.end(), expected.begin(), expected.end());
  with_extra.push_back(missing);
  EXPECT_EQ(expand_sign_inputs({missing, root.string(), missing}), with_extra);
  EXPECT_TRUE(expand_sign_inputs({(root / "empty").string()})->empty());
  EXPECT_TRUE(expand_sign_inputs({})->empty());
}

// Within one dropped folder a link never leads into a folder walked already: cycles end, and a
// second link to the same folder adds nothing. Links to files and separate drops keep their
// duplicates.
TEST(PathExpansion, LinksNeverLeadIntoAFolderWalkedAlready) {
  test::TempDir tmp;
  const fs::path root = tmp.path() / "r";
  const fs::path shared = tmp.path() / "shared";
  fs::create_directories(root / "inner");
  fs::create_directories(shared);
  touch(root / "inner" / "f.exe");
  touch(shared / "s.exe");
  fs::create_directory_symlink(root, root / "inner" / "back");  // a cycle to the top
  fs::create_directory_symlink(shared, root / "one");
  fs::create_directory_symlink(shared, root / "two");
  fs::create_symlink(root / "inner" / "f.exe", root / "f-link.exe");

  auto files = collect_files_recursive(root.string());
  ASSERT_TRUE(files) << files.error().text();
  std::vector<std::string> names;
  for (const auto& f : *files) names.push_back(fs::path(f).filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"f-link.exe", "f.exe", "s.exe"}));

  auto dropped = expand_sign_inputs({(root / "one").string(), (root / "two").string()});
  ASSERT_TRUE(dropped) << dropped.error().text();
  EXPECT_EQ(*dropped, (std::vector<std::string>{(root / "one" / "s.exe").string(),
                                                (root / "two" / "s.exe").string()}));
}

// Every folder links to every other: whichever is listed first, the walk reaches the others
// through its links before it reaches them through their own paths. Each is walked once either
// way, and so is a chain of folders with a link to each level, reached both ways.
TEST(PathExpansion, AFolderReachedByLinkAndByItsOwnPathIsWalkedOnce) {
  test::TempDir tmp;
  const fs::path root = tmp.path() / "r";
  const std::vector<std::string> peers = {"x", "y", "z"};
  for (const std::string& name : peers) {
    fs::create_directories(root / name);
    touch(root / name / (name + ".exe"));
  }
  for (const std::string& from : peers) {
    for (const std::string& to : peers) {
      if (from != to) fs::create_directory_symlink(root / to, root / from / ("to-" + to));
    }
  }
  constexpr int kChain = 40;
  fs::path level = root / "chain";
  for (int i = 0; i < kChain; ++i) {
    fs::create_directories(level);
    touch(level / "c.exe");
    fs::create_directory_symlink(level, root / ("level-" + std::to_string(i)));
    level /= "n";
  }

  auto files = collect_files_recursive(root.string());
  ASSERT_TRUE(files) << files.error().text();
  std::vector<std::string> names;
  for (const auto& f : *files) names.push_back(fs::path(f).filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected(kChain, "c.exe");
  for (const std::string& name : peers) expected.push_back(name + ".exe");
  EXPECT_EQ(names, expected);

  // The same folder dropped twice, or a file dropped twice, is answered each time.
  const std::string x_file = (root / "x" / "x.exe").string();
  auto twice = expand_sign_inputs({(root / "x").string(), x_file, (root / "x").string(), x_file});
  ASSERT_TRUE(twice) << twice.error().text();
  std::size_t x_count = 0;
  for (const auto& f : *twice) x_count += fs::path(f).filename() == "x.exe";
  EXPECT_EQ(x_count, 4u);
  EXPECT_EQ(twice->size(), 2u * peers.size() + 2u);
}

// Each level links twice to the next: walking every way in would take 2^levels walks. Each
// folder is walked once, which the one copy of each level's file shows. (The system resolves at
// most 40 links in one path, which bounds the depth here.)
TEST(PathExpansion, LinksThatFanOutExpandOncePerFolder) {
  constexpr int kLevels = 32;
  test::TempDir tmp;
  for (int i = 0; i <= kLevels; ++i) {
    const fs::path level = tmp.path() / std::to_string(i);
    fs::create_directory(level);
    touch(level / "f.exe");
    if (i > 0) {
      const fs::path above = tmp.path() / std::to_string(i - 1);
      fs::create_directory_symlink(level, above / "a");
      fs::create_directory_symlink(level, above / "b");
    }
  }
  // The walk runs on this thread.
  const auto start = test::thread_cpu_time();
  auto files = collect_files_recursive((tmp.path() / "0").string());
  const auto took = test::thread_cpu_time() - start;
  ASSERT_TRUE(files) << files.error().text();
  EXPECT_EQ(files->size(), static_cast<std::size_t>(kLevels + 1));
  EXPECT_LT(took, std::chrono::seconds(10));
}

// Past a million paths in all the expansion fails with a worded error instead of filling the
// memory; the limit counts dropped files and the files of walked folders alike.
TEST(PathExpansion, FailsPastAMillionPaths) {
  test::TempDir tmp;
  const fs::path two = tmp.path() / "two";
  fs::create_directory(two);
  touch(two / "a.exe");
  touch(two / "b.exe");
  const std::string missing = "/no/such/x.exe";  // short enough to need no heap of its own
  std::vector<std::string> drops(999'998, missing);
  drops.push_back(two.string());
  auto at_limit = expand_sign_inputs(drops);
  ASSERT_TRUE(at_limit) << at_limit.error().text();
  EXPECT_EQ(at_limit->size(), 1'000'000u);

  // One more, the files of the walked folder past the limit: the page's expansion fails.
  drops.insert(drops.begin(), missing);
  auto page = expand_input_paths(drops);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().text(), "展开后的文件超过 1000000 个，请分批拖入");
}

TEST(PathExpansion, UnlistableFoldersAddNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "root lists every folder";
  test::TempDir tmp;
  const fs::path locked = tmp.path() / "locked";
  fs::create_directory(locked);
  touch(locked / "hidden.exe");
  fs::permissions(locked, fs::perms::none);
  EXPECT_TRUE(collect_files_recursive(locked.string())->empty());
  fs::permissions(locked, fs::perms::owner_all);
}

TEST(PathExpansion, PageRecordsDropPathsWithoutALastComponent) {
  const std::pair<const char*, std::optional<std::string>> names[] = {
      {"/w/a.exe", "a.exe"}, {"/w/dir/", "dir"},     {"/w/dir/.", "dir"}, {"rel", "rel"},
      {"/", std::nullopt},   {"a/..", std::nullopt}, {".", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [path, name] : names) {
    SCOPED_TRACE(path);
    EXPECT_EQ(last_path_component(path), name);
  }

  test::TempDir tmp;
  const std::string gone = (tmp.path() / "gone.exe").string();
  const std::string nowhere = (tmp.path() / "nosuch" / "..").string();
  const std::string bad = (tmp.path() / "b\xff.exe").string();
  const auto files = *expand_input_paths({gone, nowhere, gone, bad});
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0], (InputFile{"gone.exe", gone}));
  EXPECT_EQ(files[1], files[0]);
  EXPECT_EQ(files[2].name, "b\xEF\xBF\xBD.exe");
  EXPECT_EQ(input_file_json(files[0]).dump(),
            nlohmann::ordered_json({{"name", "gone.exe"}, {"path", gone}}).dump());
  // The sign command passes such a path on; only the page's list drops it.
  EXPECT_EQ(expand_sign_inputs({nowhere}), std::vector<std::string>{nowhere});
}

// Expansion keeps what each regular file it reports led to then, the target for a link; what is
// missing or no regular file has no entry, and a later expansion replaces what an earlier saw.
TEST(PathExpansion, KeepsTheFileEachReportedPathLedTo) {
  test::TempDir tmp;
  const fs::path root = tmp.path() / "r";
  fs::create_directories(root);
  touch(root / "a.exe");
  touch(tmp.path() / "target.exe");
  fs::create_symlink(tmp.path() / "target.exe", root / "link.exe");
  ASSERT_EQ(::mkfifo((root / "pipe.exe").c_str(), 0600), 0);
  const std::string gone = (tmp.path() / "gone.exe").string();
  const std::string dropped = (tmp.path() / "target.exe").string();

  SeenFiles seen;
  auto files = expand_input_paths({root.string(), gone, dropped}, &seen);
  ASSERT_TRUE(files) << files.error().text();
  EXPECT_EQ(files->size(), 5u);
  const auto target = platform::regular_file_identity(dropped);
  ASSERT_TRUE(target);
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen.at((root / "link.exe").string()), *target);
  EXPECT_EQ(seen.at(dropped), *target);
  EXPECT_EQ(seen.at((root / "a.exe").string()),
            platform::regular_file_identity((root / "a.exe").string()));
  EXPECT_FALSE(seen.contains((root / "pipe.exe").string()));
  EXPECT_FALSE(seen.contains(gone));

  // The path now leads to another file (made beside it first, so it has an inode of its own);
  // expanded again, that is what is kept.
  touch(tmp.path() / "new.exe");
  fs::rename(tmp.path() / "new.exe", root / "a.exe");
  const auto now = platform::regular_file_identity((root / "a.exe").string());
  ASSERT_NE(now, seen.at((root / "a.exe").string()));
  ASSERT_TRUE(expand_sign_inputs({(root / "a.exe").string()}, &seen));
  EXPECT_EQ(seen.at((root / "a.exe").string()), now);
}

// A chosen path is never walked again, whatever now stands there; the other paths expand as
// ever.
TEST(PathExpansion, AChosenPathPassesAsItIsAndUnrecorded) {
  test::TempDir tmp;
  const fs::path was_file = tmp.path() / "chosen.exe";
  touch(was_file);
  SeenFiles chosen;
  ASSERT_TRUE(expand_sign_inputs({was_file.string()}, &chosen));
  ASSERT_EQ(chosen.size(), 1u);
  fs::remove(was_file);
  fs::create_directory(was_file);
  touch(was_file / "inner.dll");
  const fs::path folder = tmp.path() / "folder";
  fs::create_directory(folder);
  touch(folder / "other.dll");

  SeenFiles seen;
  auto files = expand_sign_inputs({was_file.string(), folder.string()}, &seen, &chosen);
  ASSERT_TRUE(files) << files.error().text();
  EXPECT_EQ(*files, (std::vector<std::string>{was_file.string(), (folder / "other.dll").string()}));
  EXPECT_FALSE(seen.contains(was_file.string()));
  EXPECT_TRUE(seen.contains((folder / "other.dll").string()));
}

}  // namespace
}  // namespace tarvok::app
