/*
 * Exercises the headless shell through its simulate_* calls and checks what the handlers saw:
 * close requests routed through the window event handler, tray icons kept by id, file drops turned
 * into page events, and posts made from several threads. Most tests simulate input and then call
 * sync(), so that everything queued for the UI thread has run before the expectations read shared
 * variables. After exit, a post is refused.
 */
#include "shell/headless_shell.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tarvok::shell {
namespace {

// Every test starts from this single window labelled "main", so input addressed to any other label
// finds no window.
HeadlessShell::Options one_window() {
  HeadlessShell::Options o;
  o.windows.push_back({"main", "Tarvok", true, true, false, {140, 50}});
  return o;
}

TEST(HeadlessShell, CloseRequestsGoThroughTheHandler) {
  HeadlessShell shell(one_window());
  int asked = 0;
  bool keep = true;
  shell.set_window_event_handler([&](WindowEvent& e) {
    ++asked;
    EXPECT_TRUE(shell.on_ui_thread());
    EXPECT_EQ(e.label(), "main");
    // While keep is true, the handler prevents the close and hides the window, so the window stays
    // but is no longer visible and the shell does not exit.
    if (keep) {
      e.prevent_close();
      (void)shell.hide(e.label());
    }
  });
  shell.simulate_close_request("main");
  shell.sync();
  EXPECT_EQ(asked, 1);
  ASSERT_TRUE(shell.has_window("main"));
  EXPECT_FALSE(shell.window("main")->visible);
  EXPECT_FALSE(shell.exit_status().has_value());

  // Once the handler stops preventing it, closing the only window ends the run with status 0 and
  // removes the window.
  keep = false;
  shell.simulate_close_request("main");
  EXPECT_EQ(shell.wait_for_exit(), 0);
  EXPECT_FALSE(shell.has_window("main"));
  EXPECT_EQ(asked, 2);
}

TEST(HeadlessShell, TrayIconsByIdWithTheirHandlers) {
  HeadlessShell shell(one_window());
  std::vector<std::string> seen;
  TrayIconSetup setup;
  setup.id = "main-tray";
  setup.menu = {{"open", "打开主界面", true}, {"quit", "退出（放弃上传）", true}};
  setup.on_menu = [&](const std::string& item) { seen.push_back("menu " + item); };
  setup.on_event = [&](const TrayEvent& e) {
    seen.push_back(e.button == MouseButton::Left ? "left" : "other");
  };
  ASSERT_TRUE(shell.create_tray(setup));
  EXPECT_FALSE(shell.create_tray(setup));  // the id is taken
  shell.simulate_tray_menu("main-tray", "open");
  shell.simulate_tray_event("main-tray", {TrayEventKind::Click, MouseButton::Right, true});
  // A menu click on an unknown id reaches no handler, so seen holds only the two main-tray
  // entries. The right-button click is recorded as "other".
  shell.simulate_tray_menu("other-tray", "open");
  shell.sync();
  EXPECT_EQ(seen, (std::vector<std::string>{"menu open", "other"}));
  EXPECT_TRUE(shell.remove_tray("main-tray"));
  EXPECT_FALSE(shell.remove_tray("main-tray"));

  // A shell built with tray_available false refuses every tray, so none is registered under the
  // id.
  HeadlessShell::Options no_host = one_window();
  no_host.tray_available = false;
  HeadlessShell bare(no_host);
  EXPECT_FALSE(bare.create_tray(setup));
  EXPECT_FALSE(bare.has_tray("main-tray"));
}

TEST(HeadlessShell, DroppedPathsReachThePageAsDragEvents) {
  HeadlessShell shell(one_window());
  shell.simulate_drop("main", {"/tmp/a b.exe", "/tmp/目录"});
  // A drop on "gone" targets no window and adds no event, so only the three drag events of the
  // first drop appear.
  shell.simulate_drop("gone", {"/tmp/x"});
  shell.sync();
  auto events = shell.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event, "shell:drag-enter");
  EXPECT_EQ(events[1].event, "shell:drag-over");
  EXPECT_EQ(events[2].event, "shell:drag-drop");
  EXPECT_EQ(events[2].payload["paths"], (nlohmann::ordered_json{"/tmp/a b.exe", "/tmp/目录"}));
}

TEST(HeadlessShell, PostsFromManyThreadsKeepEachThreadsOrder) {
  HeadlessShell shell(one_window());
  std::vector<std::pair<int, int>> ran;  // UI thread only
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) shell.post([&, t, i] { ran.emplace_back(t, i); });
    });
  }
  for (auto& t : threads) t.join();
  shell.sync();
  ASSERT_EQ(ran.size(), 800u);
  int next[4] = {0, 0, 0, 0};
  // Each thread's posts must run in the order they were posted. For every t, the indices go 0, 1,
  // 2 and so on without a gap, however the threads interleave.
  for (auto [t, i] : ran) EXPECT_EQ(i, next[t]++);
}

TEST(HeadlessShell, PostsAfterExitAreDropped) {
  HeadlessShell shell(one_window());
  shell.request_exit(3);
  EXPECT_EQ(shell.wait_for_exit(), 3);
  // post reports false once the shell has exited.
  EXPECT_FALSE(shell.post([] {}));
  shell.sync();  // returns at once instead of waiting for ever
}

}  // namespace
}  // namespace tarvok::shell
