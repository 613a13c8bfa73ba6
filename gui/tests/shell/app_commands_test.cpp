/*
 * These tests drive the app commands through test::Rig: open_url, open_log_dir, get_data_dir,
 * get_timestamp_servers, set_log_level, close_splash and quit_app. FakeOpener puts a shell script
 * named xdg-open first on PATH, so any command that launches the opener leaves its arguments in a
 * file that the test polls for. Before a test asserts that something did not happen, it drains
 * background work with wait_idle, because launches and splash closing may run there. Process-wide
 * state such as PATH, APPDATA and the log level is set through ScopedEnv or restored by hand, so
 * later tests see the old values.
 */
#include "app/app_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/splash_handover.hpp"
#include "base/log.hpp"
#include "file_fixture.hpp"
#include "rig.hpp"
#include "test_util.hpp"

namespace tarvok::app {
namespace {

using nlohmann::ordered_json;

// A stand-in for xdg-open, first on PATH, that writes its arguments to "opened" beside it.
class FakeOpener {
 public:
  // `then` ends the script: how the opener finishes after noting its arguments.
  explicit FakeOpener(const std::string& then = "")
      : path_("PATH", dir_.path().string() + ":/usr/bin:/bin") {
    // The script writes to opened.part and then renames it, so once "opened" exists it already
    // holds the whole argument list. wait_for_arguments therefore never reads a half-written file.
    auto script = dir_.path() / "xdg-open";
    std::ofstream(script)
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/opened.part\"\n"
           "mv \"$(dirname \"$0\")/opened.part\" \"$(dirname \"$0\")/opened\"\n"
        << then;
    ::chmod(script.c_str(), 0755);
  }
  std::filesystem::path log() const { return dir_.path() / "opened"; }
  // Returns nullopt if the file never appears within eventually's polling. Otherwise printf gives
  // one line per argument, so a single URL comes back as "url\n".
  std::optional<std::string> wait_for_arguments() const {
    if (!eventually([&] { return std::filesystem::exists(log()); })) return std::nullopt;
    return read_text(log());
  }

 private:
  // dir_ must stay declared before path_: members are built in declaration order, and path_'s
  // initializer reads dir_.path(). In reverse order on destruction, PATH is restored before the
  // folder is removed.
  TempDir dir_;
  ScopedEnv path_;
};

TEST(AppCommands, OpenUrlStartsTheOpenerOnlyForExactHttpPrefixes) {
  const char* refused[] = {
      "HTTPS://example.com", "Http://example.com", " https://example.com", "",
      "ftp://example.com",   "file:///etc/passwd", "https:/example.com",   "javascript:alert(1)"};
  for (const char* url : refused) {
    SCOPED_TRACE(url);
    FakeOpener opener;
    test::Rig rig;
    auto r = rig.call("open_url", {{"url", url}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "仅支持 http/https 链接");
    // Draining background work first means a queued launch would already have written the log, so
    // its absence is a real refusal.
    rig.state.background.wait_idle();
    EXPECT_FALSE(std::filesystem::exists(opener.log()));
  }
  // A space, a semicolon and an empty host are all accepted. The single output line shows that the
  // URL reached the opener as one unsplit argument.
  for (const char* url : {"https://example.com/a b?c=1;d", "http://x", "https://"}) {
    SCOPED_TRACE(url);
    FakeOpener opener;
    test::Rig rig;
    auto r = rig.call("open_url", {{"url", url}});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, nullptr);
    EXPECT_EQ(opener.wait_for_arguments(), std::string(url) + "\n");
  }
}

TEST(AppCommands, OpenersThatCannotStartAnswerTheirTexts) {
  TempDir empty;
  // With PATH pointing at an empty folder no opener can be found, and each command prefixes the
  // same not-found text with its own message.
  ScopedEnv path("PATH", empty.path().string());
  test::Rig rig;
  auto url = rig.call("open_url", {{"url", "https://example.com"}});
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().text(), "打开链接失败：文件或文件夹不存在");
  auto dir = rig.call("open_log_dir");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "打开日志目录失败：文件或文件夹不存在");
}

TEST(AppCommands, DataFolderIsCreatedAndOpened) {
  TempDir home;
  // The data folder is the fixed subfolder under APPDATA, and get_data_dir creates it as well as
  // returning it.
  ScopedEnv appdata("APPDATA", home.path().string());
  FakeOpener opener;
  test::Rig rig;
  auto dir = rig.call("get_data_dir");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, (home.path() / "Tarvok").string());
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / "Tarvok"));
  ASSERT_TRUE(rig.call("open_log_dir"));
  EXPECT_EQ(opener.wait_for_arguments(), (home.path() / "Tarvok").string() + "\n");
}

TEST(AppCommands, OpeningTheLogFolderReportsAnOpenerThatGaveUp) {
  TempDir home;
  ScopedEnv appdata("APPDATA", home.path().string());
  const std::string folder = (home.path() / "Tarvok").string();
  {
    // As xdg-open does when no program can show a folder.
    FakeOpener opener("exit 3\n");
    test::Rig rig;
    auto dir = rig.call("open_log_dir");
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().text(), "打开日志目录失败：没有可用的文件管理器，日志位于 " + folder);
  }
  {
    // A file manager that keeps the opener busy is taken as success, without waiting for it.
    FakeOpener opener("sleep 5\n");
    test::Rig rig;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig.call("open_log_dir"));
    // A 4500 ms bound under the script's 5 s sleep shows that the call returns before the opener
    // exits.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4500));
    EXPECT_EQ(opener.wait_for_arguments(), folder + "\n");
  }
}

TEST(AppCommands, TimestampServersComeInTableOrder) {
  test::Rig rig;
  // Stored speeds put Sectigo first; the list answered does not follow them.
  rig.state.timestamp_state->speeds.servers.front().name = "Sectigo";
  auto r = rig.call("get_timestamp_servers");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 6u);
  std::vector<std::string> names;
  for (const auto& s : *r) {
    names.push_back(s["name"]);
    EXPECT_TRUE(s["address"].get<std::string>().starts_with("http://"));
    EXPECT_EQ(s.begin().key(), "name");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"DigiCert", "Microsoft", "GlobalSign", "Certum",
                                             "SSL.com", "Sectigo"}));
}

TEST(AppCommands, SetLogLevelAcceptsLevelNamesOnly) {
  test::Rig rig;
  log::Level before = log::max_level();
  struct Case {
    const char* level;
    std::optional<log::Level> set;
  };
  // Level names are matched without regard to case and with surrounding spaces trimmed: "Warning"
  // gives Warn and " DEBUG " gives Debug. Unknown or empty names fail with the given text
  // appended.
  const Case cases[] = {{"Warning", log::Level::Warn},
                        {"off", log::Level::Off},
                        {" DEBUG ", log::Level::Debug},
                        {"loud", std::nullopt},
                        {"", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    auto r = rig.call("set_log_level", {{"level", c.level}});
    if (c.set) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, nullptr);
      EXPECT_EQ(log::max_level(), *c.set);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), std::string("未知的日志等级: ") + c.level);
    }
  }
  // A number rather than a string is rejected too. The level is then put back, because
  // log::max_level is shared by the whole process.
  EXPECT_FALSE(rig.call("set_log_level", {{"level", 3}}));
  log::set_max_level(before);
}

TEST(AppCommands, CloseSplashRestoresThePositionOnceAndClosesTheSplashLater) {
  auto options = test::main_window_options();
  options.splash_shown = true;
  test::Rig rig(test::Rig::All, options);
  ASSERT_TRUE(rig.shell.set_outer_position("main", {-32000, -32000}));
  // The saved position is put in parked_position. close_splash must move the window back to it,
  // show and focus it, close the splash in the background and clear the saved value.
  parked_position().exchange(shell::Position{140, 50});

  ASSERT_TRUE(rig.call("close_splash"));
  auto w = rig.shell.window("main");
  EXPECT_EQ(w->position, (shell::Position{140, 50}));
  EXPECT_TRUE(w->visible);
  EXPECT_TRUE(w->focused);
  rig.state.background.wait_idle();
  EXPECT_FALSE(rig.shell.splash_open());
  EXPECT_FALSE(parked_position().get().has_value());

  // Nothing left to restore: the window is only shown and focused again.
  ASSERT_TRUE(rig.shell.hide("main"));
  ASSERT_TRUE(rig.shell.set_outer_position("main", {10, 10}));
  ASSERT_TRUE(rig.call("close_splash"));
  w = rig.shell.window("main");
  EXPECT_EQ(w->position, (shell::Position{10, 10}));
  EXPECT_TRUE(w->visible && w->focused);

  // An empty window label as the last argument makes the call fail, because close_splash needs the
  // calling window.
  auto outside = rig.call("close_splash", ordered_json::object(), "");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text(), "the calling page is not inside a window");
}

TEST(AppCommands, QuitAppAnswersAndEndsTheLoopWithStatusZero) {
  test::Rig rig;
  auto r = rig.call("quit_app");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, nullptr);
  // wait_for_exit returns the status the loop ended with, which must be zero.
  EXPECT_EQ(rig.shell.wait_for_exit(), 0);
}

}  // namespace
}  // namespace tarvok::app
