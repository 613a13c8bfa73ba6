#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/path_expansion.hpp"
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
  EXPECT_EQ(collect_files_recursive(root.string() + "/").front(), expected.front());

  // A missing file passes as it is, duplicates stay, directories are replaced in place.
  const std::string missing = (tmp.path() / "gone.exe").string();
  std::vector<std::string> with_extra = {missing};
  with_extra.insert(with_extra.end(), expected.begin(), expected.end());
  with_extra.push_back(missing);
  EXPECT_EQ(expand_sign_inputs({missing, root.string(), missing}), with_extra);
  EXPECT_TRUE(expand_sign_inputs({(root / "empty").string()}).empty());
  EXPECT_TRUE(expand_sign_inputs({}).empty());
}

TEST(PathExpansion, LinkCyclesEndAndTwoLinksToOneFolderKeepBothCopies) {
  test::TempDir tmp;
  const fs::path root = tmp.path() / "r";
  fs::create_directories(root / "inner");
  touch(root / "inner" / "f.exe");
  fs::create_directory_symlink(root, root / "inner" / "back");   // a cycle to the top
  fs::create_directory_symlink(root / "inner", root / "again");  // a second way in

  const std::vector<std::string> files = collect_files_recursive(root.string());
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(fs::path(f).filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"f.exe", "f.exe"}));
  EXPECT_EQ(files.size(), 2u);
}

TEST(PathExpansion, UnlistableFoldersAddNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "root lists every folder";
  test::TempDir tmp;
  const fs::path locked = tmp.path() / "locked";
  fs::create_directory(locked);
  touch(locked / "hidden.exe");
  fs::permissions(locked, fs::perms::none);
  EXPECT_TRUE(collect_files_recursive(locked.string()).empty());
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
  const auto files = expand_input_paths({gone, nowhere, gone, bad});
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0], (InputFile{"gone.exe", gone}));
  EXPECT_EQ(files[1], files[0]);
  EXPECT_EQ(files[2].name, "b\xEF\xBF\xBD.exe");
  EXPECT_EQ(input_file_json(files[0]).dump(),
            nlohmann::ordered_json({{"name", "gone.exe"}, {"path", gone}}).dump());
  // The sign command passes such a path on; only the page's list drops it.
  EXPECT_EQ(expand_sign_inputs({nowhere}), std::vector<std::string>{nowhere});
}

}  // namespace
}  // namespace tarvok::app
