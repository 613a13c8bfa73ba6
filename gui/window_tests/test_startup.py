"""The real window under Xvfb: splash, parking, hand-over, title, close request."""

import fcntl
import os
import signal
import subprocess

from harness import MAIN_TITLE, Desktop, binary_arg, main, wait_for

BUILD = binary_arg()
APP = os.path.join(BUILD, "gui", "tarvok-window-test")
PRODUCT = os.path.join(BUILD, "gui", "tarvok")
CLOSE = os.path.join(BUILD, "testsupport", "window", "tarvok-close-request")
SPLASH = (430, 270, 420, 260)  # 420 x 260 centred on 1280 x 800
CENTRED = (140, 50, 1000, 700)  # 1000 x 700 centred
BACKGROUND = (237, 247, 240)
MAIN = "^" + MAIN_TITLE + "$"


def close_and_expect_status_0(desktop, app, window):
    desktop.run([CLOSE, str(window)])
    assert app.wait(15) == 0, f"exit status {app.returncode}"


def test_splash_parks_main_window_until_the_time_out(desktop: Desktop):
    app = desktop.start([APP, "--splash-timeout-ms", "5000"])
    splash = desktop.window("^Tarvok$")
    assert desktop.geometry(splash) == SPLASH, desktop.geometry(splash)
    main_window = desktop.window(MAIN)
    x, y, width, height = desktop.geometry(main_window)
    assert (x, y) == (-32000, -32000), (x, y)
    assert (width, height) == (1000, 700)

    shot = desktop.screenshot()
    left, top, w, h = SPLASH
    outside = shot.pixel(5, 5)
    assert outside != BACKGROUND
    # Plain background left of the logo and just inside each rounded corner.
    for px, py in [(left + 20, top + h // 2), (left + 12, top + 12), (left + w - 13, top + h - 13),
                   (left + w // 2, top + 3)]:
        assert shot.pixel(px, py) == BACKGROUND, (px, py, shot.pixel(px, py))
    # The cut corners show what lies below the splash.
    for px, py in [(left, top), (left + w - 1, top), (left, top + h - 1), (left + w - 1, top + h - 1),
                   (left + 2, top + 1)]:
        assert shot.pixel(px, py) == outside, (px, py, shot.pixel(px, py))
    # The logo is painted in the centre.
    assert shot.pixel(left + w // 2, top + h // 2) != BACKGROUND

    # The page never closes the splash: the time-out restores and shows the window.
    wait_for("the restored main window", lambda: desktop.geometry(main_window) == CENTRED, 10)
    wait_for("the splash to close", lambda: not desktop.windows("^Tarvok$"), 5)
    assert desktop.window_name(main_window) == MAIN_TITLE
    assert app.poll() is None
    close_and_expect_status_0(desktop, app, main_window)


def test_close_splash_restores_at_once(desktop: Desktop):
    app = desktop.start([APP, "--page", "/ready.html", "--splash-timeout-ms", "60000"])
    main_window = desktop.window(MAIN)
    wait_for("the restored main window", lambda: desktop.geometry(main_window) == CENTRED, 15)
    wait_for("the splash to close", lambda: not desktop.windows("^Tarvok$"), 5)
    shot_path = os.path.join(BUILD, "gui", "main-window.png")
    desktop.run(["import", "-window", str(main_window), shot_path])
    close_and_expect_status_0(desktop, app, main_window)


def test_the_program_starts_with_its_embedded_page(desktop: Desktop):
    app = desktop.start([PRODUCT, "--splash-timeout-ms", "1500"])
    main_window = desktop.window(MAIN)
    wait_for("the restored main window", lambda: desktop.geometry(main_window) == CENTRED, 15)
    close_and_expect_status_0(desktop, app, main_window)


def test_interrupt_ends_like_quitting(desktop: Desktop):
    # Ctrl-C in the terminal that started it goes through the program's own exit (stores
    # flushed), not the signal's default action.
    app = desktop.start([APP, "--page", "/ready.html", "--splash-timeout-ms", "60000"])
    main_window = desktop.window(MAIN)
    wait_for("the restored main window", lambda: desktop.geometry(main_window) == CENTRED, 15)
    app.send_signal(signal.SIGINT)
    assert app.wait(15) == 0, f"exit status {app.returncode}"


def folder_state(desktop):
    """The data folder's names with their sizes and times: what a start may have written."""
    state = {}
    for name in os.listdir(desktop.data_dir):
        info = os.stat(os.path.join(desktop.data_dir, name))
        state[name] = (info.st_size, info.st_mtime_ns)
    return state


def test_a_second_start_hands_over_to_the_first(desktop: Desktop):
    os.makedirs(desktop.data_dir)
    for name in ["config.json.999999.store.tmp", "config.json.999998.tmp"]:
        with open(os.path.join(desktop.data_dir, name), "w") as f:
            f.write('{"accounts": "left by a killed program"}')
    app = desktop.start([APP, "--page", "/ready.html", "--splash-timeout-ms", "60000"])
    main_window = desktop.window(MAIN)
    wait_for("the restored main window", lambda: desktop.geometry(main_window) == CENTRED, 15)
    log = os.path.join(desktop.data_dir, "log.log")
    wait_for("the first start's log", lambda: os.path.exists(log))
    # A copy a killed program left behind was removed by the first start.
    before = folder_state(desktop)
    assert not [n for n in before if n.endswith(".tmp")], before

    second = desktop.start([APP, "--page", "/ready.html"], stderr=subprocess.PIPE)
    assert second.wait(20) == 0, second.stderr.read()
    with open(log, encoding="utf-8") as f:
        assert "再次启动：显示已运行的窗口" in f.read()
    # The second start opened no window of its own and wrote nothing; the first goes on.
    assert desktop.windows(MAIN) == [main_window]
    assert app.poll() is None
    after = folder_state(desktop)
    after.pop("log.log")
    before.pop("log.log")
    assert after == before, (before, after)
    close_and_expect_status_0(desktop, app, main_window)


def test_a_held_folder_that_does_not_answer_fails_clearly(desktop: Desktop):
    # Held by something that listens nowhere, as a program stuck before its loop would.
    os.makedirs(desktop.data_dir)
    with open(os.path.join(desktop.data_dir, "tarvok.lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        before = folder_state(desktop)
        result = subprocess.run([APP], env=desktop.env, capture_output=True, timeout=30)
    assert result.returncode == 1, result.returncode
    text = result.stderr.decode()
    assert text.startswith(f"Tarvok: Tarvok 已在使用数据目录 {desktop.data_dir}，但无法切换到它的窗口"), text
    assert folder_state(desktop) == before, (before, folder_state(desktop))
    assert not desktop.windows("^Tarvok")


def test_no_display_fails_clearly(desktop: Desktop):
    env = dict(desktop.env, DISPLAY=":98765")
    result = subprocess.run([APP], env=env, capture_output=True, timeout=30)
    assert result.returncode == 1, result.returncode
    assert b"display" in result.stderr.lower(), result.stderr


if __name__ == "__main__":
    main([test_splash_parks_main_window_until_the_time_out, test_close_splash_restores_at_once,
          test_the_program_starts_with_its_embedded_page, test_interrupt_ends_like_quitting,
          test_a_second_start_hands_over_to_the_first,
          test_a_held_folder_that_does_not_answer_fails_clearly, test_no_display_fails_clearly])
