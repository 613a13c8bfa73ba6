/*
 * Tests the close handler that tray::install_upload_close_handler installs. Closing the main
 * window while uploads or a sign run are active hides the window behind a tray icon, or minimises
 * it when the shell offers no tray host, sets the state's exit_after_uploads flag, and leaves a
 * background waiter that ends the program once they are over. TrayRig drives the headless shell
 * with simulated close requests, tray menu picks and clicks, and calls sync() after each one so
 * the handler's effects are in place before the checks. Restoring, focusing or using the window
 * clears the flag and removes the tray, while quit exits at once.
 */
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../shell/rig.hpp"
#include "../shell/test_util.hpp"
#include "base/log.hpp"
#include "service/upload.hpp"
#include "tray/upload_tray.hpp"

namespace tarvok::test {
namespace {

using shell::MouseButton;
using shell::TrayEvent;
using shell::TrayEventKind;

// The application with the close handler installed, its main window shown, and an account's
// upload queue whose running uploads the test starts and ends by hand.
struct TrayRig {
  // with_queue false installs no upload queue, which is the "no account" case. The queue handle
  // shares tracker, so each RunningUpload built on it counts as a running upload for the handler;
  // the receiver goes out of scope at the end of the block and nothing reads from it.
  explicit TrayRig(bool tray_host = true, bool with_queue = true)
      : app(Rig::None, options(tray_host)) {
    tray::install_upload_close_handler(app.state, app.shell);
    (void)app.shell.show("main");
    if (with_queue) {
      auto [sender, receiver] = rt::make_channel<QueuedUpload>();
      app.state.upload_queue.exchange(
          std::make_shared<const UploadQueueHandle>(UploadQueueHandle{tracker, std::move(sender)}));
    }
  }
  ~TrayRig() {
    // The waiting tasks end with the uploads; the state waits for them.
    uploads.clear();
  }

  // Keeps the main window options and only sets whether the shell offers a tray.
  static shell::HeadlessShell::Options options(bool tray_host) {
    shell::HeadlessShell::Options o = main_window_options();
    o.tray_available = tray_host;
    return o;
  }

  // Each RunningUpload counts itself on tracker while it lives, and end_upload destroys the newest
  // one.
  void start_upload() { uploads.emplace_back(tracker); }
  void end_upload() { uploads.pop_back(); }

  // Each simulated action is followed by sync() so the handler has already run when the test
  // looks.
  void close() {
    app.shell.simulate_close_request("main");
    app.shell.sync();
  }
  void menu(const char* item) {
    app.shell.simulate_tray_menu(std::string(tray::kTrayId), item);
    app.shell.sync();
  }
  void click(TrayEvent event) {
    app.shell.simulate_tray_event(std::string(tray::kTrayId), event);
    app.shell.sync();
  }

  // A minimised window counts as not visible, so the case without a tray host also reads as
  // hidden.
  bool visible() const {
    auto w = app.shell.window("main");
    return w && w->visible && !w->minimized;
  }
  bool has_tray() const { return app.shell.has_tray(tray::kTrayId); }
  // The flag a close sets when it has to wait, and that a restore clears.
  bool flag() const { return app.state.exit_after_uploads->load(); }
  // Nothing asked the application to end; an exit asked for just now would show within the
  // grace time.
  bool still_running() {
    app.shell.sync();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return !app.shell.exit_status().has_value();
  }
  bool exited() {
    // Waits for an exit status of exactly 0, not for just any exit.
    return eventually([&] { return app.shell.exit_status() == std::optional<int>(0); });
  }

  // Declared before app and uploads, so it already exists when the constructor and the uploads use
  // it, and it outlives both.
  std::shared_ptr<UploadTracker> tracker = std::make_shared<UploadTracker>();
  Rig app;
  std::vector<RunningUpload> uploads;
};

TEST(CloseToTray, CloseWithoutRunningUploadsEndsTheProgram) {
  struct Case {
    const char* name;
    bool with_queue;
    int uploads_started_and_ended;
  };
  // "uploads all done" starts two uploads and ends them before the close, so uploads have been
  // counted but none is running.
  for (const Case& c : {Case{"no account", false, 0}, Case{"queue idle", true, 0},
                        Case{"uploads all done", true, 2}}) {
    SCOPED_TRACE(c.name);
    TrayRig rig(true, c.with_queue);
    for (int i = 0; i < c.uploads_started_and_ended; ++i) rig.start_upload();
    // Ends every upload of this case before the close.
    rig.uploads.clear();
    rig.close();
    EXPECT_TRUE(rig.exited());
    EXPECT_FALSE(rig.app.shell.has_window("main"));
    EXPECT_FALSE(rig.has_tray());
  }
}

// While the upload runs, the tray shows two enabled items and a 64 by 64 RGBA icon of 4 bytes per
// pixel, and the program goes on running until the upload ends.
TEST(CloseToTray, RunningUploadHidesTheWindowAndExitsWhenItEnds) {
  TrayRig rig;
  rig.start_upload();
  rig.close();
  ASSERT_TRUE(rig.app.shell.has_window("main"));
  EXPECT_FALSE(rig.app.shell.window("main")->visible);
  EXPECT_TRUE(rig.flag());
  auto setup = rig.app.shell.tray(tray::kTrayId);
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->tooltip, "Tarvok 正在后台上传存档，上传完成后自动退出");
  ASSERT_EQ(setup->menu.size(), 2u);
  EXPECT_EQ(setup->menu[0].id, "open");
  EXPECT_EQ(setup->menu[0].text, "打开主界面");
  EXPECT_EQ(setup->menu[1].id, "quit");
  EXPECT_EQ(setup->menu[1].text, "退出（放弃上传）");
  EXPECT_TRUE(setup->menu[0].enabled && setup->menu[1].enabled);
  EXPECT_EQ(setup->width, 64u);
  EXPECT_EQ(setup->height, 64u);
  EXPECT_EQ(setup->rgba.size(), 64u * 64u * 4u);
  EXPECT_TRUE(rig.still_running());

  rig.end_upload();
  EXPECT_TRUE(rig.exited());
}

// A second close while already waiting makes no second tray or waiter. With two uploads, ending
// the first keeps the program running and ending the second exits it.
TEST(CloseToTray, TwoClosesMakeOneTrayAndOneWaiter) {
  TrayRig rig;
  rig.start_upload();
  rig.start_upload();
  rig.close();
  rig.close();
  EXPECT_TRUE(rig.has_tray());
  EXPECT_EQ(rig.app.state.background.running(), 1u);
  rig.end_upload();
  EXPECT_TRUE(rig.still_running());
  rig.end_upload();
  EXPECT_TRUE(rig.exited());
}

// Open restores and focuses the window, removes the tray and clears the flag, so when the upload
// later ends the waiter started by the close finishes without ending the program.
TEST(CloseToTray, OpenRestoresAndCancelsTheExit) {
  TrayRig rig;
  rig.start_upload();
  rig.close();
  rig.menu("open");
  EXPECT_TRUE(rig.visible());
  EXPECT_TRUE(*rig.app.shell.is_focused("main"));
  EXPECT_FALSE(rig.has_tray());
  EXPECT_FALSE(rig.flag());
  rig.end_upload();
  // The earlier waiter sees the end but leaves the program running.
  ASSERT_TRUE(eventually([&] { return rig.app.state.background.running() == 0; }));
  EXPECT_TRUE(rig.still_running());
}

// Quit exits while the sign run and the upload are still counted as running: it neither waits for
// them nor ends them.
TEST(CloseToTray, QuitEndsAtOnceWhileARunAndUploadsRun) {
  TrayRig rig;
  std::optional<app::SignRuns::Running> run = rig.app.state.sign_runs.enter();
  rig.start_upload();
  rig.close();
  rig.menu("quit");
  EXPECT_TRUE(rig.exited());
  EXPECT_EQ(rig.tracker->running.load(), 1u);
  EXPECT_EQ(rig.app.state.sign_runs.running(), 1u);
}

// Unknown ids, the empty one included, leave the tray, the hidden window and the pending exit as
// they were.
TEST(CloseToTray, UnknownMenuItemsAreIgnored) {
  TrayRig rig;
  rig.start_upload();
  rig.close();
  rig.menu("settings");
  rig.menu("");
  EXPECT_TRUE(rig.has_tray());
  EXPECT_FALSE(rig.visible());
  EXPECT_TRUE(rig.still_running());
}

// Only a single click of the left button restores, on press and on release alike; double clicks,
// other buttons and the hover events keep the window in the tray.
TEST(CloseToTray, OnlyLeftClicksRestore) {
  struct Case {
    const char* name;
    TrayEvent event;
    bool restores;
  };
  const std::vector<Case> cases = {
      {"left pressed", {TrayEventKind::Click, MouseButton::Left, true}, true},
      {"left released", {TrayEventKind::Click, MouseButton::Left, false}, true},
      {"right", {TrayEventKind::Click, MouseButton::Right, true}, false},
      {"middle", {TrayEventKind::Click, MouseButton::Middle, false}, false},
      {"double click", {TrayEventKind::DoubleClick, MouseButton::Left, true}, false},
      {"enter", {TrayEventKind::Enter, MouseButton::Left, false}, false},
      {"move", {TrayEventKind::Move, MouseButton::Left, false}, false},
      {"leave", {TrayEventKind::Leave, MouseButton::Left, false}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrayRig rig;
    rig.start_upload();
    rig.close();
    rig.click(c.event);
    EXPECT_EQ(rig.visible(), c.restores);
    EXPECT_EQ(rig.has_tray(), !c.restores);
    EXPECT_EQ(rig.flag(), !c.restores);
  }
}

// Two waiters are running after the second close: the first, from before the restore, has not
// finished because the upload still runs, and the new close starts another. Ending the upload ends
// both, and the program exits since the flag is set again.
TEST(CloseToTray, CloseAgainAfterRestoringGoesBackToTheTray) {
  TrayRig rig;
  rig.start_upload();
  rig.close();
  rig.click({TrayEventKind::Click, MouseButton::Left, true});
  rig.click({TrayEventKind::Click, MouseButton::Left, false});  // a second restore does no harm
  EXPECT_TRUE(rig.visible());
  rig.close();
  EXPECT_TRUE(rig.has_tray());
  EXPECT_TRUE(rig.flag());
  EXPECT_FALSE(rig.visible());
  EXPECT_EQ(rig.app.state.background.running(), 2u);
  rig.end_upload();
  EXPECT_TRUE(rig.exited());
}

// Without a tray host the window stays visible but minimised, a warning is logged, and the flag is
// still set so the program exits when the upload ends.
TEST(CloseToTray, WithoutATrayHostTheWindowIsMinimisedAndStillExits) {
  log::ScopedCapture log;
  TrayRig rig(false);
  rig.start_upload();
  rig.close();
  auto w = rig.app.shell.window("main");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->visible);
  EXPECT_TRUE(w->minimized);
  EXPECT_FALSE(rig.has_tray());
  EXPECT_TRUE(rig.flag());
  EXPECT_TRUE(log.contains(log::Level::Warn, "创建托盘图标失败: "));
  EXPECT_TRUE(rig.still_running());
  rig.end_upload();
  EXPECT_TRUE(rig.exited());
}

// Covers both a tray host and none. Focusing or using the window clears the flag and removes any
// tray; the upload ending afterwards then leaves the program running, and a later close with
// nothing running exits at once.
TEST(CloseToTray, AFocusedRestoredOrUsedWindowCallsOffTheExit) {
  for (const bool tray_host : {true, false}) {
    for (const bool input : {false, true}) {
      SCOPED_TRACE(testing::Message() << "tray host " << tray_host << ", input " << input);
      TrayRig rig(tray_host);
      rig.start_upload();
      rig.close();
      ASSERT_TRUE(rig.flag());
      // Without a window manager the window stays as it was: using it is the only sign.
      if (input) {
        rig.app.shell.simulate_input("main");
      } else {
        rig.app.shell.simulate_focus("main");
      }
      rig.app.shell.sync();
      EXPECT_FALSE(rig.flag());
      EXPECT_FALSE(rig.has_tray());
      rig.end_upload();
      EXPECT_TRUE(rig.still_running());
      // Closed again once the uploads are over, it ends as usual.
      rig.close();
      EXPECT_TRUE(rig.exited());
    }
  }
}

// A close during a sign run waits for the run and for the uploads it queues on its way, so a run
// that ends with no upload running yet does not end the program under its uploads.
TEST(CloseToTray, ACloseDuringARunWaitsForTheRunAndItsUploads) {
  // Without uploads the program exits as soon as the run ends; with one started before the run
  // ends, the exit also waits for that upload.
  for (const bool run_uploads : {true, false}) {
    SCOPED_TRACE(run_uploads);
    TrayRig rig;
    std::optional<app::SignRuns::Running> run = rig.app.state.sign_runs.enter();
    ASSERT_TRUE(run);
    rig.close();
    EXPECT_FALSE(rig.visible());
    EXPECT_TRUE(rig.has_tray());
    EXPECT_TRUE(rig.flag());
    EXPECT_TRUE(rig.still_running());

    if (run_uploads) rig.start_upload();  // queued by the run before it ends
    // Destroying the Running value ends the sign run.
    run.reset();
    if (run_uploads) {
      EXPECT_TRUE(rig.still_running());
      rig.end_upload();
    }
    EXPECT_TRUE(rig.exited());
  }
}

// Given no queue (nullptr) and no run, quit_after_uploads decides at once: exit status 0 when the
// flag is set, no exit when it is clear.
TEST(QuitAfterUploads, WithoutAQueueOrARunItDecidesAtOnce) {
  for (bool flag_set : {false, true}) {
    SCOPED_TRACE(flag_set);
    shell::HeadlessShell shell(main_window_options());
    const app::SignRuns runs;
    tray::quit_after_uploads(shell, runs, nullptr, std::make_shared<std::atomic<bool>>(flag_set));
    shell.sync();
    if (flag_set) {
      EXPECT_EQ(shell.wait_for_exit(), 0);
    } else {
      EXPECT_FALSE(shell.exit_status().has_value());
    }
  }
}

}  // namespace
}  // namespace tarvok::test
