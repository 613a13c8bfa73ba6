"""Runs the real window under a private X server and session bus, for the window tests.

Standard library only; run with /usr/bin/python3. A test that cannot start an X server exits
with SKIP (77), which ctest reports as skipped.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

SKIP = 77
SCREEN = (1280, 800)
MAIN_TITLE = "Tarvok 自助签名客户端 v2.4.0"


def skip(reason):
    print(f"SKIP: {reason}")
    sys.exit(SKIP)


# The one limit of a wait for a state. It only ends a hang: two cores shared with a build, or a
# sanitized program, take tens of seconds for what takes one at rest, and no passing run reaches
# it. A limit that is what a test checks is passed as that and says so where it is.
GUARD = 120.0


def wait_for(what, predicate, timeout=GUARD, interval=0.05):
    """Polls predicate until it returns a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def act_until(what, act, predicate, again, timeout=GUARD, interval=0.05):
    """Does act, and does it again every `again` seconds while predicate stays false (an input a
    busy window lost); returns predicate's value."""
    next_act = [0.0]

    def acted():
        if time.monotonic() >= next_act[0]:
            act()
            next_act[0] = time.monotonic() + again
        return predicate()
    return wait_for(what, acted, timeout, interval)


class Screenshot:
    def __init__(self, width, height, rgb):
        self.width, self.height, self.rgb = width, height, rgb

    def pixel(self, x, y):
        at = (y * self.width + x) * 3
        return tuple(self.rgb[at:at + 3])


class Desktop:
    """A private X server, session bus and home for one test; stops everything on exit."""

    def __init__(self):
        self.processes = []
        self.outputs = []
        self.home = tempfile.mkdtemp(prefix="tarvok-window-")
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("DISPLAY", "WAYLAND_DISPLAY", "APPDATA", "DBUS_SESSION_BUS_ADDRESS",
                                 "XDG_RUNTIME_DIR", "XAUTHORITY")}
        self.env.update({
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
        })
        runtime = os.path.join(self.home, "runtime")
        os.mkdir(runtime, 0o700)
        self.env["XDG_RUNTIME_DIR"] = runtime

    def __enter__(self):
        try:
            self._start_x()
            self._start_bus()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, exc_type, *exc):
        if exc_type is not None:
            self.tell_outputs()
        self.close()

    def output_file(self, name):
        """A file in the home for a process's output, told when the test fails."""
        path = os.path.join(self.home, f"{name}-{len(self.outputs)}.out")
        self.outputs.append(path)
        return open(path, "wb")

    def tell_outputs(self, lines=40):
        """The last lines of what the programs printed and logged: the home goes with the test."""
        for path in [*self.outputs, os.path.join(self.data_dir, "log.log")]:
            try:
                with open(path, encoding="utf-8", errors="replace") as text:
                    tail = text.readlines()[-lines:]
            except OSError:
                continue
            print(f"--- the end of {os.path.basename(path)}")
            print("".join(tail), end="" if not tail or tail[-1].endswith("\n") else "\n")

    def _start_x(self):
        if shutil.which("Xvfb") is None:
            skip("Xvfb is not installed")
        read_end, write_end = os.pipe()
        width, height = SCREEN
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        self.processes.append(xvfb)
        number = b""
        with os.fdopen(read_end, "rb") as pipe:
            number = pipe.readline().strip()
        if not number:
            skip("no X server could be started")
        self.env["DISPLAY"] = ":" + number.decode()

    def _start_bus(self):
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env)
        self.processes.append(bus)
        address = bus.stdout.readline().decode().strip()
        if not address:
            raise AssertionError("the session bus did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address

    def close(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.processes = []
        shutil.rmtree(self.home, ignore_errors=True)

    @property
    def data_dir(self):
        return os.path.join(self.env["XDG_CONFIG_HOME"], "Tarvok")

    def start(self, argv, **kwargs):
        process = subprocess.Popen(argv, env=self.env, **kwargs)
        self.processes.append(process)
        return process

    def run(self, argv, check=True):
        result = subprocess.run(argv, env=self.env, capture_output=True, timeout=GUARD)
        if check and result.returncode != 0:
            raise AssertionError(f"{argv} failed: {result.stderr.decode(errors='replace')}")
        return result.stdout.decode()

    def windows(self, name_regex):
        """Ids of the mapped windows whose name matches."""
        argv = ["xdotool", "search", "--onlyvisible", "--name", name_regex]
        for _ in range(100):
            result = subprocess.run(argv, env=self.env, capture_output=True, timeout=GUARD)
            # A window that goes while the search reads it ends the search with an X error;
            # no match ends it with 1 and nothing said.
            if b"X Error" not in result.stderr:
                return [int(line) for line in result.stdout.split()]
        raise AssertionError(f"{argv} failed: {result.stderr.decode(errors='replace')}")

    def window(self, name_regex, timeout=GUARD):
        return wait_for(f"window {name_regex!r}", lambda: (self.windows(name_regex) or [None])[0],
                        timeout)

    def geometry(self, window):
        """(x, y, width, height) of a window."""
        out = self.run(["xdotool", "getwindowgeometry", "--shell", str(window)])
        values = dict(line.split("=", 1) for line in out.split())
        return (int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"]))

    def window_name(self, window):
        return self.run(["xdotool", "getwindowname", str(window)]).rstrip("\n")

    def screenshot(self, save_as=None):
        raw = subprocess.run(["import", "-window", "root", "-depth", "8", "rgb:-"], env=self.env,
                             capture_output=True, timeout=GUARD, check=True).stdout
        width, height = SCREEN
        if len(raw) != width * height * 3:
            raise AssertionError(f"screenshot has {len(raw)} bytes")
        if save_as:
            subprocess.run(["import", "-window", "root", save_as], env=self.env, timeout=GUARD,
                           check=True)
        return Screenshot(width, height, raw)


def family(pid):
    """The process and every process below it: the web and network processes."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        todo.extend(children.get(current, []))
    return found


def tell_processes(pid, binary):
    """Which processes stand below pid; the threads' stacks of `binary` when gdb can show them."""
    below = family(pid)[1:]
    if not below:
        print("--- nothing runs below the driver: the program has ended")
    for process in below:
        try:
            with open(f"/proc/{process}/stat") as stat:
                fields = stat.read()
            exe = os.readlink(f"/proc/{process}/exe")
        except OSError:
            continue
        print(f"--- process {process} {exe}: state {fields.rsplit(')', 1)[1].split()[0]}")
        if exe == os.path.realpath(binary) and shutil.which("gdb"):
            stacks = subprocess.run(["gdb", "-p", str(process), "-batch", "-ex",
                                     "thread apply all bt 12"],
                                    capture_output=True, timeout=GUARD)
            print(stacks.stdout.decode(errors="replace"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class HeldServer:
    """A time-stamp server that takes every request and never answers."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}/"
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.held.append(connection)

    def close(self):
        self.listener.close()
        for connection in self.held:
            connection.close()


class WebDriver:
    """A WebDriver session on the real program through WebKitWebDriver."""

    ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

    def __init__(self, desktop, binary, args, prefix=()):
        """`prefix` runs the driver, and so the program it starts, through another command."""
        self.desktop = desktop
        self.port = free_port()
        # The program the driver starts prints here too: a sanitizer's report lands in it.
        with desktop.output_file("driver") as output:
            self.driver = desktop.start([*prefix, "WebKitWebDriver", f"--port={self.port}"],
                                        stdout=output, stderr=subprocess.STDOUT)

        def listening():
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False

        wait_for("WebKitWebDriver", listening)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": binary, "args": ["--automation", *args]}}}}
        try:
            self.session = "/session/" + self.call("POST", "/session", caps)["sessionId"]
        except TimeoutError:
            # The driver waits for good when the program dies or hangs before it answers.
            tell_processes(self.driver.pid, binary)
            raise AssertionError(f"no session: {binary} did not answer the driver")

    def call(self, method, path, body=None):
        request = urllib.request.Request(
            f"http://127.0.0.1:{self.port}{path}",
            None if body is None else json.dumps(body).encode(),
            {"Content-Type": "application/json"}, method=method)
        try:
            with urllib.request.urlopen(request, timeout=GUARD) as reply:
                return json.load(reply)["value"]
        except urllib.error.HTTPError as failure:
            raise AssertionError(f"{method} {path}: {failure.read().decode(errors='replace')}")

    def execute_async(self, script, *args):
        """Runs script with `done` bound to the completion callback; returns what it passes."""
        body = "const done = arguments[arguments.length - 1];\n" + script
        return self.call("POST", self.session + "/execute/async", {"script": body, "args": list(args)})

    def execute(self, script, *args):
        return self.call("POST", self.session + "/execute/sync", {"script": script, "args": list(args)})

    def invoke(self, cmd, args=None):
        """The page's bridge call: {"ok": True, "value": …} or {"ok": False, "error": text}."""
        return self.execute_async(
            "window.__TARVOK__.invoke(arguments[0], arguments[1]).then("
            "v => done({ok: true, value: v}), e => done({ok: false, error: String(e)}));",
            cmd, args or {})

    def screenshot(self, path):
        # Taken from the X server: the driver's own screenshot never returns from a view drawn
        # without compositing, which is how the program draws its page.
        self.desktop.screenshot(path)

    def close(self):
        try:
            self.call("DELETE", self.session)
        except AssertionError:
            pass  # the driver may report the window gone while it ends the program
        finally:
            self.driver.terminate()
            self.driver.wait(GUARD)


class PageDriver:
    """What the tests do in the page through `self.driver`, a WebDriver session."""

    def js(self, script, *args):
        return self.driver.execute(script, *args)

    def element(self, xpath):
        found = self.driver.call("POST", self.driver.session + "/element",
                                 {"using": "xpath", "value": xpath})
        return found[WebDriver.ELEMENT]

    def click(self, xpath):
        self.driver.call("POST", f"{self.driver.session}/element/{self.element(xpath)}/click", {})

    def type(self, xpath, text):
        self.driver.call("POST", f"{self.driver.session}/element/{self.element(xpath)}/value",
                         {"text": text})


def main(tests):
    """Runs each test function in its own desktop; prints a line per test; exits non-zero on failure."""
    failed = 0
    for test in tests:
        started = time.monotonic()
        try:
            with Desktop() as desktop:
                test(desktop)
            print(f"ok   {test.__name__} ({time.monotonic() - started:.1f} s)")
        except SystemExit:
            raise
        except BaseException as failure:  # a failing test must not stop the others
            failed += 1
            print(f"FAIL {test.__name__}: {failure!r}")
            import traceback
            traceback.print_exc()
    sys.exit(1 if failed else 0)


def binary_arg():
    if len(sys.argv) < 2:
        print(f"usage: {sys.argv[0]} BUILD_DIR", file=sys.stderr)
        sys.exit(2)
    return sys.argv[1]


signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
