/*
 * Checks setup_hook on a headless shell. With a splash, the hook puts the version in the main
 * window's title, shows the window at kParkingPosition and keeps its old position in
 * parked_position(); splash_timeout_fired then moves the window back exactly once. Without a
 * splash the hook only sets the title. With no main window, both calls still run without failing.
 */
#include "app/setup_hook.hpp"

#include <gtest/gtest.h>

#include "app/splash_handover.hpp"
#include "shell/headless_shell.hpp"

namespace tarvok::app {
namespace {

// Builds one hidden window labelled main at (140, 50); splash says whether the shell starts with a
// splash shown.
shell::HeadlessShell::Options one_window(bool splash) {
  shell::HeadlessShell::Options options;
  options.windows.push_back({"main", "Tarvok 自助签名客户端", false, false, false, {140, 50}});
  options.splash_shown = splash;
  return options;
}

class SetupHook : public ::testing::Test {
 protected:
  // parked_position() outlives each test, so it is emptied before and after every test; otherwise
  // a position left by one test would be restored in the next.
  void SetUp() override { parked_position().take(); }
  void TearDown() override { parked_position().take(); }
};

TEST_F(SetupHook, WithSplashParksAndShowsThenTheTimeOutRestoresOnce) {
  shell::HeadlessShell shell(one_window(true));
  setup_hook(shell, true, "2.4.0");
  auto window = shell.window("main");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->title, "Tarvok 自助签名客户端 v2.4.0");
  EXPECT_EQ(window->position, kParkingPosition);
  EXPECT_TRUE(window->visible);
  // The window's own position is stored before the hook moves it to the parking spot.
  EXPECT_EQ(parked_position().get(), (shell::Position{140, 50}));

  splash_timeout_fired(shell);
  window = shell.window("main");
  EXPECT_EQ(window->position, (shell::Position{140, 50}));
  EXPECT_TRUE(window->focused);
  EXPECT_FALSE(shell.splash_open());
  EXPECT_FALSE(parked_position().get());

  // A later restore (close_splash after the time-out) finds nothing to move back.
  ASSERT_TRUE(shell.set_outer_position("main", {10, 20}));
  // The first time-out already took the stored position, so this one leaves (10, 20) in place.
  splash_timeout_fired(shell);
  EXPECT_EQ(shell.window("main")->position, (shell::Position{10, 20}));
}

TEST_F(SetupHook, WithoutSplashOnlyTitles) {
  shell::HeadlessShell shell(one_window(false));
  setup_hook(shell, false, "2.4.0");
  const auto window = shell.window("main");
  EXPECT_EQ(window->title, "Tarvok 自助签名客户端 v2.4.0");
  EXPECT_EQ(window->position, (shell::Position{140, 50}));
  EXPECT_FALSE(window->visible);
  EXPECT_FALSE(parked_position().get());
  // The time-out still brings the window up.
  splash_timeout_fired(shell);
  EXPECT_TRUE(shell.window("main")->visible);
}

TEST_F(SetupHook, WithoutMainWindowNothingFails) {
  // An empty window list: neither call finds a main window, yet the time-out still asks once for
  // the splash to close.
  shell::HeadlessShell shell(shell::HeadlessShell::Options{});
  setup_hook(shell, true, "2.4.0");
  splash_timeout_fired(shell);
  EXPECT_FALSE(parked_position().get());
  EXPECT_EQ(shell.splash_close_requests(), 1u);
}

}  // namespace
}  // namespace tarvok::app
