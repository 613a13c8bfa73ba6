"""The real window under Xvfb: splash, parking, hand-over, title, close request."""

import ctypes
import fcntl
import os
import signal
import socket
import subprocess
import threading
import time

from harness import GUARD, MAIN_TITLE, Desktop, binary_arg, free_port, main, wait_for

BUILD = binary_arg()
APP = os.path.join(BUILD, "gui", "tarvok-window-test")
PRODUCT = os.path.join(BUILD, "gui", "tarvok")
CLOSE = os.path.join(BUILD, "testsupport", "window", "tarvok-close-request")
SPLASH = (430, 270, 420, 260)  # 420 x 260 centred on 1280 x 800
CENTRED = (140, 50, 1000, 700)  # 1000 x 700 centred
BACKGROUND = (237, 247, 240)
MAIN = "^" + MAIN_TITLE + "$"
REFUSED = "^Tarvok 无法启动$"
# A splash time-out past the guard: whatever restores the window within it is the page's call.
NO_TIME_OUT = str(int(GUARD + 60) * 1000)


def restored(desktop, main_window):
    wait_for("the restored main window", lambda: desktop.geometry(main_window) == CENTRED, GUARD)


def close_and_expect_status_0(desktop, app, window):
    desktop.run([CLOSE, str(window)])
    assert app.wait(GUARD) == 0, f"exit status {app.returncode}"


def test_splash_parks_main_window_until_the_time_out(desktop: Desktop):
    app = desktop.start([APP, "--splash-timeout-ms", "5000"])
    splash = desktop.window("^Tarvok$")
    assert desktop.geometry(splash) == SPLASH, desktop.geometry(splash)
    main_window = desktop.window(MAIN, GUARD)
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
    restored(desktop, main_window)
    wait_for("the splash to close", lambda: not desktop.windows("^Tarvok$"), GUARD)
    assert desktop.window_name(main_window) == MAIN_TITLE
    assert app.poll() is None
    close_and_expect_status_0(desktop, app, main_window)


def test_close_splash_restores_at_once(desktop: Desktop):
    app = desktop.start([APP, "--page", "/ready.html", "--splash-timeout-ms", NO_TIME_OUT])
    main_window = desktop.window(MAIN, GUARD)
    restored(desktop, main_window)
    wait_for("the splash to close", lambda: not desktop.windows("^Tarvok$"), GUARD)
    shot_path = os.path.join(BUILD, "gui", "main-window.png")
    desktop.run(["import", "-window", str(main_window), shot_path])
    close_and_expect_status_0(desktop, app, main_window)


def test_the_program_starts_with_its_embedded_page(desktop: Desktop):
    app = desktop.start([PRODUCT, "--splash-timeout-ms", "1500"])
    main_window = desktop.window(MAIN, GUARD)
    restored(desktop, main_window)
    close_and_expect_status_0(desktop, app, main_window)


def test_interrupt_ends_like_quitting(desktop: Desktop):
    # Ctrl-C in the terminal that started it goes through the program's own exit (stores
    # flushed), not the signal's default action.
    app = desktop.start([APP, "--page", "/ready.html", "--splash-timeout-ms", NO_TIME_OUT])
    main_window = desktop.window(MAIN, GUARD)
    restored(desktop, main_window)
    app.send_signal(signal.SIGINT)
    assert app.wait(GUARD) == 0, f"exit status {app.returncode}"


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
    app = desktop.start([APP, "--page", "/ready.html", "--splash-timeout-ms", NO_TIME_OUT])
    main_window = desktop.window(MAIN, GUARD)
    restored(desktop, main_window)
    log = os.path.join(desktop.data_dir, "log.log")
    wait_for("the first start's log", lambda: os.path.exists(log), GUARD)
    # A copy a killed program left behind was removed by the first start.
    before = folder_state(desktop)
    assert not [n for n in before if n.endswith(".tmp")], before

    second = desktop.start([APP, "--page", "/ready.html"], stderr=subprocess.PIPE)
    assert second.wait(GUARD) == 0, second.stderr.read()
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


def test_two_starts_at_once_make_one_window(desktop: Desktop):
    """Whichever takes the folder first, the other waits for it to be ready and hands over."""
    argv = [APP, "--page", "/ready.html", "--splash-timeout-ms", NO_TIME_OUT]
    starts = [desktop.start(argv, stderr=subprocess.PIPE) for _ in range(2)]
    main_window = desktop.window(MAIN, GUARD)
    restored(desktop, main_window)
    handed = wait_for("one start to hand over",
                      lambda: [s for s in starts if s.poll() is not None], GUARD)
    assert len(handed) == 1 and handed[0].returncode == 0, \
        (handed[0].returncode, handed[0].stderr.read())
    assert desktop.windows(MAIN) == [main_window]
    running = next(s for s in starts if s is not handed[0])
    close_and_expect_status_0(desktop, running, main_window)


def test_later_starts_leave_the_one_window_in_view(desktop: Desktop):
    """Each later start opens the display, hands over and ends; while they come and go, the one
    window stays mapped and is the only one, at every look."""
    app = desktop.start([APP, "--page", "/ready.html", "--splash-timeout-ms", NO_TIME_OUT])
    main_window = desktop.window(MAIN, GUARD)
    restored(desktop, main_window)
    done = threading.Event()
    statuses = []

    def start_again():
        for _ in range(12):
            later = desktop.start([APP, "--page", "/ready.html"], stderr=subprocess.PIPE)
            statuses.append((later.wait(GUARD), later.stderr.read()))
        done.set()

    starter = threading.Thread(target=start_again)
    starter.start()
    seen = []
    while not done.is_set():
        seen.append(desktop.windows(MAIN))
    starter.join()
    assert all(status == 0 for status, _ in statuses), statuses
    assert [found for found in seen if found != [main_window]] == [], (main_window, len(seen))
    close_and_expect_status_0(desktop, app, main_window)


def test_a_data_folder_that_goes_is_taken_again_at_once(desktop: Desktop):
    """The folder removed, then renamed away, under the running program, with no use of it after:
    a start within the second hands over to it, and its log goes on in the folder now in use."""
    app = desktop.start([APP, "--page", "/ready.html", "--splash-timeout-ms", NO_TIME_OUT])
    main_window = desktop.window(MAIN, GUARD)
    restored(desktop, main_window)
    log = os.path.join(desktop.data_dir, "log.log")
    aside = desktop.data_dir + ".aside"
    for what, go in [("removed", lambda: subprocess.run(["rm", "-rf", desktop.data_dir], check=True)),
                     ("renamed away", lambda: os.rename(desktop.data_dir, aside))]:
        go()
        second = desktop.start([APP, "--page", "/ready.html"], stderr=subprocess.PIPE)
        assert second.wait(GUARD) == 0, (what, second.stderr.read())
        assert desktop.windows(MAIN) == [main_window], what
        assert app.poll() is None, what
        # A log of its own in each new folder: the line is there once.
        with open(log, encoding="utf-8") as f:
            assert f.read().count("再次启动：显示已运行的窗口") == 1, what
    with open(os.path.join(aside, "log.log"), encoding="utf-8") as f:
        assert f.read().count("再次启动：显示已运行的窗口") == 1
    close_and_expect_status_0(desktop, app, main_window)


def refused_start(desktop, argv=(), prefix=()):
    """Starts the program where it cannot go on: its dialog shows and closes by itself, and it
    ends with 1. Returns its stderr."""
    app = desktop.start([*prefix, APP, "--start-dialog-ms", "2000", *argv], stderr=subprocess.PIPE)
    dialog = desktop.window(REFUSED, GUARD)
    assert not desktop.windows(MAIN)
    assert app.wait(GUARD) == 1, app.returncode
    assert dialog not in desktop.windows(REFUSED)
    return app.stderr.read().decode()


def test_a_held_folder_that_does_not_answer_fails_clearly(desktop: Desktop):
    # Held by something that takes the start and never answers, as a program stuck would.
    os.makedirs(desktop.data_dir)
    with open(os.path.join(desktop.data_dir, "tarvok.lock"), "a") as lock, \
            socket.socket(socket.AF_UNIX) as stuck:
        fcntl.flock(lock, fcntl.LOCK_EX)
        stuck.bind(os.path.join(desktop.data_dir, "tarvok.sock"))
        stuck.listen(8)
        before = folder_state(desktop)
        text = refused_start(desktop)
    assert text.startswith(f"Tarvok: Tarvok 已在使用数据目录 {desktop.data_dir}，但无法切换到它的窗口"), text
    assert folder_state(desktop) == before, (before, folder_state(desktop))
    assert not desktop.windows("^Tarvok")


def test_a_folder_that_is_not_the_users_own_is_refused(desktop: Desktop):
    """A data folder someone else could change, or a lock that cannot be had at all: the start
    says why, with the folder or the lock's path, in a dialog too."""
    lock = os.path.join(desktop.data_dir, "tarvok.lock")

    def linked_folder():
        elsewhere = os.path.join(desktop.home, "elsewhere")
        os.makedirs(elsewhere)
        os.makedirs(os.path.dirname(desktop.data_dir), exist_ok=True)
        os.symlink(elsewhere, desktop.data_dir)

    def others_folder():
        os.makedirs(desktop.data_dir)
        os.chown(desktop.data_dir, 65534, 65534)

    def linked_lock():
        os.makedirs(desktop.data_dir)
        os.symlink(os.path.join(desktop.home, "planted"), lock)

    not_own = f"Tarvok: 数据目录不可用: {desktop.data_dir} 不是当前用户私有的目录"
    cases = [(linked_folder, not_own), (linked_lock, f"Tarvok: 无法创建实例锁 {lock}: ")]
    if os.geteuid() == 0:  # only root can give a folder away
        cases.append((others_folder, not_own))
    for make, expected in cases:
        make()
        text = refused_start(desktop)
        assert text.startswith(expected), (make.__name__, text)
        if os.path.islink(desktop.data_dir):
            os.unlink(desktop.data_dir)
        else:
            subprocess.run(["rm", "-rf", desktop.data_dir], check=True)


def test_a_configuration_thread_that_cannot_start_is_refused(desktop: Desktop):
    # Threads get 4 MiB by default here: only the one that asks for 8 MiB is refused.
    saved = {name: desktop.env.get(name) for name in ("LD_PRELOAD", "ASAN_OPTIONS")}
    desktop.env["LD_PRELOAD"] = os.path.join(BUILD, "testsupport", "window",
                                             "tarvok-no-large-threads.so")
    # A sanitized program wants its runtime first; the preloaded library only wraps the start.
    desktop.env["ASAN_OPTIONS"] = ":".join(
        filter(None, [saved["ASAN_OPTIONS"], "verify_asan_link_order=0"]))
    try:
        text = refused_start(desktop, prefix=["prlimit", "--stack=4194304", "--"])
    finally:
        for name, value in saved.items():
            if value is None:
                desktop.env.pop(name, None)
            else:
                desktop.env[name] = value
    assert "\nTarvok: 无法启动配置线程: 资源暂时不可用，请稍后重试\n" in text, text


def set_immutable(path, on):
    return subprocess.run(["chattr", "+i" if on else "-i", path], capture_output=True).returncode == 0


def test_a_lock_file_that_cannot_be_written_still_keeps_one_program(desktop: Desktop):
    os.makedirs(desktop.data_dir)
    lock = os.path.join(desktop.data_dir, "tarvok.lock")
    open(lock, "w").close()
    if not set_immutable(lock, True):
        print("  (immutable flag not available here: the lock is left 0400, which only a user "
              "other than root cannot open for writing)")
        os.chmod(lock, 0o400)
    try:
        app = desktop.start([APP, "--page", "/ready.html", "--splash-timeout-ms", NO_TIME_OUT])
        main_window = desktop.window(MAIN, GUARD)
        restored(desktop, main_window)
        second = desktop.start([APP, "--page", "/ready.html"], stderr=subprocess.PIPE)
        assert second.wait(GUARD) == 0, second.stderr.read()
        assert desktop.windows(MAIN) == [main_window]
        close_and_expect_status_0(desktop, app, main_window)
    finally:
        set_immutable(lock, False)


def test_a_socket_that_cannot_be_made_is_told_in_the_log(desktop: Desktop):
    # The claim runs before the log exists; its warning must still reach it.
    os.makedirs(os.path.join(desktop.data_dir, "tarvok.sock"))
    app = desktop.start([APP, "--page", "/ready.html", "--splash-timeout-ms", NO_TIME_OUT])
    main_window = desktop.window(MAIN, GUARD)
    restored(desktop, main_window)
    log = os.path.join(desktop.data_dir, "log.log")
    with open(log, encoding="utf-8") as f:
        assert "无法监听实例套接字，再次启动将无法切换到本窗口" in f.read()
    # A later start finds the folder held and no socket: it is refused once the 5 s a program
    # has to answer are up, not after the minute it would wait for one that is ending.
    started = time.monotonic()
    second = desktop.start([APP, "--start-dialog-ms", "1000"], stderr=subprocess.PIPE)
    assert second.wait(GUARD) == 1, second.returncode
    waited = time.monotonic() - started
    text = second.stderr.read().decode()
    assert text.rstrip().endswith("没有响应：找不到它的实例套接字"), text
    assert waited < 40, waited
    assert desktop.windows(MAIN) == [main_window]
    close_and_expect_status_0(desktop, app, main_window)


class EndingProgram:
    """Holds the data folder as a program that is ending does: its lock taken, and every start
    that asks answered "ending", until release()."""

    def __init__(self, data_dir):
        os.makedirs(data_dir, mode=0o700, exist_ok=True)
        self.lock = open(os.path.join(data_dir, "tarvok.lock"), "a")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        self.path = os.path.join(data_dir, "tarvok.sock")
        self.listener = socket.socket(socket.AF_UNIX)
        self.listener.bind(self.path)
        self.listener.listen(8)
        self.listener.settimeout(0.1)
        self.asked = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._answer)
        self.thread.start()

    def _answer(self):
        while not self.stop.is_set():
            try:
                connection, _ = self.listener.accept()
            except socket.timeout:
                continue
            with connection:
                connection.sendall(b"ending\n")
            self.asked += 1

    def release(self):
        """Ends as the program does: the socket goes, then the lock."""
        self.stop.set()
        self.thread.join()
        self.listener.close()
        os.unlink(self.path)
        self.lock.close()


def test_a_start_that_waits_for_an_ending_program_says_so(desktop: Desktop):
    ending = EndingProgram(desktop.data_dir)
    try:
        app = desktop.start([APP, "--page", "/ready.html", "--splash-timeout-ms", NO_TIME_OUT])
        # Shown while it waits, long before the minute it may wait is up.
        notice = desktop.window("^Tarvok 正在等待$", 30)
        assert ending.asked > 0
        assert not desktop.windows(MAIN)
        assert app.poll() is None
    finally:
        ending.release()
    main_window = desktop.window(MAIN, GUARD)
    wait_for("the notice to go", lambda: notice not in desktop.windows("^Tarvok 正在等待$"), GUARD)
    restored(desktop, main_window)
    close_and_expect_status_0(desktop, app, main_window)


PTRACE_DETACH, PTRACE_SEIZE, PTRACE_INTERRUPT = 17, 0x4206, 0x4207
WALL = 0x40000000


def ptrace(request, tid):
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
    if libc.ptrace(request, tid, None, None) != 0:
        raise OSError(ctypes.get_errno(), f"ptrace {request:#x} on {tid}")


def test_a_start_is_answered_from_the_moment_the_socket_is_bound(desktop: Desktop):
    """The first program's main thread is held (as a loaded or swapping machine holds it) after
    its socket is bound, while it removes what killed programs left: a second start hears that
    it is starting, waits past the 5 s a silent program gets, and hands over once the first goes
    on."""
    os.makedirs(desktop.data_dir, mode=0o700)
    # Enough left-behind copies that removing them is a stretch of its own; some are watched,
    # and the first of them to go shows that the removal has begun.
    names = [os.path.join(desktop.data_dir, f"config.json.{n + 100}.tmp") for n in range(40000)]
    for name in names:
        open(name, "w").close()
    watched = names[::400]
    app = desktop.start([APP, "--page", "/ready.html", "--splash-timeout-ms", NO_TIME_OUT])
    wait_for("the removal of left-behind copies",
             lambda: not all(os.path.exists(n) for n in watched), GUARD, interval=0.001)
    # Only the main thread stops: a thread the program started goes on.
    ptrace(PTRACE_SEIZE, app.pid)
    try:
        ptrace(PTRACE_INTERRUPT, app.pid)
        os.waitpid(app.pid, WALL)
        second = desktop.start([APP, "--page", "/ready.html", "--start-dialog-ms", "1000"],
                               stderr=subprocess.PIPE)
        time.sleep(8)
        assert second.poll() is None, second.stderr.read()
    finally:
        ptrace(PTRACE_DETACH, app.pid)
    assert second.wait(GUARD) == 0, second.stderr.read()
    main_window = desktop.window(MAIN, GUARD)
    assert desktop.windows(MAIN) == [main_window]
    assert not desktop.windows(REFUSED)
    close_and_expect_status_0(desktop, app, main_window)


def test_the_refusal_dialog_speaks_chinese_in_any_locale(desktop: Desktop):
    """Its button is read back through the accessibility bus, as a screen reader reads it."""
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi

    os.makedirs(desktop.data_dir)
    with open(os.path.join(desktop.data_dir, "tarvok.lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        env = dict(desktop.env, LANG="C.UTF-8", LANGUAGE="", LC_ALL="C.UTF-8")
        del env["NO_AT_BRIDGE"]
        app = subprocess.Popen([APP, "--start-dialog-ms", "60000"], env=env,
                               stderr=subprocess.PIPE)
        desktop.processes.append(app)
        desktop.window(REFUSED, GUARD)
        os.environ["DISPLAY"] = desktop.env["DISPLAY"]
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = desktop.env["DBUS_SESSION_BUS_ADDRESS"]
        Atspi.init()

        def buttons(node, found):
            if node is None:
                return found
            if node.get_role() == Atspi.Role.PUSH_BUTTON:
                found.append(node.get_name())
            for i in range(node.get_child_count()):
                buttons(node.get_child_at_index(i), found)
            return found

        def dialog_buttons():
            root = Atspi.get_desktop(0)
            for i in range(root.get_child_count()):
                application = root.get_child_at_index(i)
                if application is not None and application.get_process_id() == app.pid:
                    return buttons(application, [])
            return None

        names = wait_for("the dialog on the accessibility bus", dialog_buttons, GUARD)
        assert names == ["关闭"], names
        app.terminate()
        app.wait(GUARD)


def listening(port):
    with socket.socket() as probe:
        probe.settimeout(1)
        return probe.connect_ex(("127.0.0.1", port)) == 0


def other_windows(desktop):
    """Visible windows that are neither the main window nor the splash (listed first, so that
    a splash closing between the two lists is no other window)."""
    ours = set(desktop.windows("^Tarvok"))
    return [w for w in desktop.windows(".") if w not in ours]


def test_inspector_variables_open_nothing_in_the_program_users_run(desktop: Desktop):
    # This build keeps the variables (WebDriver needs them): first shown to open a port and GTK's
    # inspector window, then ignored as the build without the automation entry ignores them.
    for flags, opens in [([], True), (["--without-inspector"], False)]:
        ports = {"WEBKIT_INSPECTOR_HTTP_SERVER": free_port(), "WEBKIT_INSPECTOR_SERVER": free_port()}
        variables = {name: f"127.0.0.1:{port}" for name, port in ports.items()}
        variables["GTK_DEBUG"] = "interactive"
        desktop.env.update(variables)
        app = desktop.start([APP, "--page", "/ready.html", "--splash-timeout-ms", NO_TIME_OUT, *flags])
        for name in variables:
            del desktop.env[name]
        main_window = desktop.window(MAIN, GUARD)
        restored(desktop, main_window)
        if opens:
            wait_for("an inspector port", lambda: any(listening(p) for p in ports.values()), GUARD)
            wait_for("GTK's inspector window", lambda: other_windows(desktop), GUARD)
        else:
            # The page is up and the window restored: GTK opened its inspector before either.
            assert not [p for p in ports.values() if listening(p)], ports
            assert not other_windows(desktop), other_windows(desktop)
        close_and_expect_status_0(desktop, app, main_window)


def test_help_prints_the_usage(desktop: Desktop):
    # Answered before any display is needed.
    env = dict(desktop.env, DISPLAY=":98765")
    for program in (APP, PRODUCT):
        result = subprocess.run([program, "--help"], env=env, capture_output=True, timeout=30)
        assert result.returncode == 0, (program, result.returncode, result.stderr)
        usage = result.stdout.decode()
        assert usage.startswith("Usage: tarvok [options]"), usage
        assert "--help" in usage and "--automation" in usage, usage


def test_no_display_fails_clearly(desktop: Desktop):
    env = dict(desktop.env, DISPLAY=":98765")
    result = subprocess.run([APP], env=env, capture_output=True, timeout=30)
    assert result.returncode == 1, result.returncode
    assert b"display" in result.stderr.lower(), result.stderr


if __name__ == "__main__":
    main([test_splash_parks_main_window_until_the_time_out, test_close_splash_restores_at_once,
          test_the_program_starts_with_its_embedded_page, test_interrupt_ends_like_quitting,
          test_a_second_start_hands_over_to_the_first, test_two_starts_at_once_make_one_window,
          test_later_starts_leave_the_one_window_in_view,
          test_a_data_folder_that_goes_is_taken_again_at_once,
          test_a_held_folder_that_does_not_answer_fails_clearly,
          test_a_folder_that_is_not_the_users_own_is_refused,
          test_a_configuration_thread_that_cannot_start_is_refused,
          test_a_lock_file_that_cannot_be_written_still_keeps_one_program,
          test_a_socket_that_cannot_be_made_is_told_in_the_log,
          test_a_start_that_waits_for_an_ending_program_says_so,
          test_a_start_is_answered_from_the_moment_the_socket_is_bound,
          test_the_refusal_dialog_speaks_chinese_in_any_locale,
          test_inspector_variables_open_nothing_in_the_program_users_run,
          test_help_prints_the_usage, test_no_display_fails_clearly])
