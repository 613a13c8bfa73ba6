"""The page's own process under the real program: a web process that ends during a run is logged,
the page is loaded again and the run goes on to sign every file; one that ends again at once
leaves a message in the window instead of a loop. The web process keeps the memory its allocator
empties for seconds, not a fraction of one. (WebDriver deletes its session with the page's
process, so what the new page shows is checked by the page's own tests.) A long page session (hundreds of files
listed and signed) keeps the script engine collecting without a hang, and a normal start prints
no error."""

import contextlib
import os
import shutil
import signal
import subprocess
import time

import test_exits as exits
import test_product as product
from harness import GUARD, Desktop, WebDriver, binary_arg, family, main, wait_for

# Its still page never calls the program, and it waits 3 s for a reloaded page's first call.
TEST_APP = os.path.join(binary_arg(), "gui", "tarvok-window-test")
CABINET_BYTES = 48 * 1024 * 1024
SESSION_FILES = 300


def web_processes(pid):
    """The web processes among the program's descendants (the sandbox may stand between)."""
    found = []
    for process in family(pid):
        try:
            with open(f"/proc/{process}/comm") as comm:
                if comm.read().startswith("WebKitWebProces"):
                    found.append(process)
        except OSError:
            continue
    return found


@contextlib.contextmanager
def service_for(desktop):
    """tarvok-devservice with the account's sign password, named by the data folder's settings."""
    service = product.Service(desktop, desktop.home, exits.SERVICE_CONFIG)
    try:
        product.write_settings(desktop, service)
        yield service
    finally:
        service.close()


def page_starts(desktop):
    """How often a page has started: each start loads the remote configuration once."""
    try:
        with open(os.path.join(desktop.data_dir, "log.log"), encoding="utf-8") as log:
            return log.read().count("远端配置加载成功")
    except FileNotFoundError:
        return 0  # the program's first lines are still on their way


def end_web_process(app):
    """Sends SIGTERM to the page's web process; returns its pid."""
    wait_for("the page's web process", lambda: web_processes(app.pid))
    [pid] = web_processes(app.pid)
    os.kill(pid, signal.SIGTERM)
    wait_for("the web process to end", lambda: pid not in web_processes(app.pid))
    return pid


def test_a_page_that_starts_again_shows_every_result(desktop: Desktop):
    with service_for(desktop) as service:
        folder = os.path.join(desktop.home, "run")
        cabinets = [os.path.join(folder, f"big-{i}.cab") for i in range(2)]
        os.makedirs(folder)
        for path in cabinets:
            exits.write_cabinet(path, CABINET_BYTES)
        files = cabinets + exits.put_pe_and_package(desktop, folder) + product.put_files(desktop)
        before = {path: exits.digest(path) for path in files}
        app = product.App(desktop, service)
        try:
            exits.wait_for_account(app)
            app.record_progress()
            product.start_run(app, service, files, "run", {"mode": "none"}, append=False)
            wait_for("a cabinet's first write", lambda: any(
                stage == "write" and f in cabinets
                for f, stage, _ in app.js("return window.productProgress")), interval=0.02)
            started = page_starts(desktop)
            gone = end_web_process(app)
            # WebDriver ends its session with the page's process: from here on the program's
            # log and files tell what happened.
            wait_for("the page started again", lambda: page_starts(desktop) > started,
                     interval=0.2)
            assert gone not in web_processes(app.pid)
            assert web_processes(app.pid)
            wait_for("every file signed", lambda: all_signed(desktop, files), interval=0.5)
            assert app.running()
        finally:
            app.close()
        assert exits.logged(desktop, "页面进程已结束（崩溃或被信号结束），重新加载页面")
        for path in files:
            ok, out = exits.signed_and_sound(service, path)
            assert ok, (path, out)


def test_a_page_that_ends_again_at_once_leaves_a_message(desktop: Desktop):
    with service_for(desktop) as service:
        app = product.App(desktop, service)
        try:
            exits.wait_for_account(app)
            started = page_starts(desktop)
            end_web_process(app)
            wait_for("the page started again", lambda: page_starts(desktop) > started,
                     interval=0.1)
            end_web_process(app)
            desktop.window("^Tarvok 页面无法显示$")
            # No third page: the message stays instead.
            time.sleep(2)
            assert not web_processes(app.pid), web_processes(app.pid)
            assert app.running()
        finally:
            app.close()
        assert exits.logged(desktop, "页面进程再次结束（崩溃或被信号结束），不再重新加载页面")


def all_signed(desktop, files):
    """Every file's sign ended in success. A changed digest is not enough: a file changes as soon
    as its write begins, and the write ends only once it has been read back and checked."""
    return all(exits.logged(desktop, f"签名成功: {p} (") for p in files)


def successor_of(pid, gone):
    """The web process below `pid` that replaces `gone`, as soon as it is there."""
    return wait_for("the page's next web process",
                    lambda: [p for p in web_processes(pid) if p != gone], interval=0.005)[0]


def put_run_files(desktop, cabinet_count):
    """Large cabinets (a write of a second or more), a PE and a package; their digests."""
    folder = os.path.join(desktop.home, "run")
    os.makedirs(folder)
    cabinets = exits.put_cabinets(folder, cabinet_count)
    files = cabinets + exits.put_pe_and_package(desktop, folder)
    return cabinets, files, {path: exits.digest(path) for path in files}


def start_run_of(desktop, service, files):
    """The program with a run of `files` started, its progress recorded."""
    app = product.App(desktop, service)
    try:
        exits.wait_for_account(app)
        app.record_progress()
        product.start_run(app, service, files, "run", {"mode": "none"}, append=False)
    except BaseException:
        app.close()
        raise
    return app


def files_untouched_or_sound(service, before):
    for path, original in before.items():
        if exits.digest(path) != original:
            ok, out = exits.signed_and_sound(service, path)
            assert ok, (path, out)


def test_no_write_runs_while_the_next_page_starts(desktop: Desktop):
    """The engine ends the whole program when a web process it started dies before it has
    reported itself; no call of the program can stop that. The page's successor therefore starts
    only once no file is being written, and none begins until the page is back: a second death at
    the very start of the successor leaves every file as it was or signed, never cut."""
    with service_for(desktop) as service:
        cabinets, files, before = put_run_files(desktop, 2)
        app = start_run_of(desktop, service, files)
        try:
            wait_for("a cabinet's first write", lambda: any(
                stage == "write" and f in cabinets
                for f, stage, _ in app.js("return window.productProgress")), interval=0.02)
            first = end_web_process(app)
            os.kill(successor_of(app.pid, first), signal.SIGTERM)
            wait_for("the program's end or the run's",
                     lambda: not app.running() or all_signed(desktop, files), interval=0.5)
        finally:
            app.close()
        files_untouched_or_sound(service, before)


def test_a_page_that_ends_while_starting_again_leaves_a_message(desktop: Desktop):
    """A successor that ends after it has reported itself but before the page is back: no third
    page, the message, and the run's files all signed once the writes go on."""
    with service_for(desktop) as service:
        _, files, before = put_run_files(desktop, 1)
        app = start_run_of(desktop, service, files)
        try:
            wait_for("the run's first progress", lambda: app.js(
                "return window.productProgress.length") > 0, interval=0.02)
            first = end_web_process(app)
            successor = successor_of(app.pid, first)
            # Past the successor's report of itself, which comes after its one-thread start (over
            # a second on a loaded machine) and before its threads multiply.
            wait_for("the successor's threads", lambda: len(os.listdir(
                f"/proc/{successor}/task")) >= 20, interval=0.02)
            time.sleep(0.5)
            os.kill(successor, signal.SIGTERM)
            desktop.window("^Tarvok 页面无法显示$")
            wait_for("every file signed", lambda: all_signed(desktop, files), interval=0.5)
            assert app.running()
            # The ended successor stays listed until it is reaped; a third page would stay.
            wait_for("no page's process left", lambda: not web_processes(app.pid))
        finally:
            app.close()
        files_untouched_or_sound(service, before)


def test_a_reloaded_page_that_never_calls_is_given_up(desktop: Desktop):
    """A page that loads again but never calls (a script error before its first call) holds the
    file writes only until its deadline: then the message says the page is gone and the held
    write goes on."""
    driver = WebDriver(desktop, TEST_APP, ["--page", "/index.html"])
    try:
        wait_for("the page", lambda: driver.execute(
            "return !!window.__TARVOK__ && document.readyState") == "complete")
        trigger = os.path.join(desktop.home, "go")
        written = os.path.join(desktop.home, "written")
        answer = driver.invoke("test_gated_write", {"trigger": trigger, "out": written})
        assert answer == {"ok": True, "value": None}, answer
        program = driver.driver.pid
        wait_for("the page's web process", lambda: web_processes(program))
        [first] = web_processes(program)
        os.kill(first, signal.SIGTERM)
        successor_of(program, first)
        open(trigger, "w").close()
        desktop.window("^Tarvok 页面无法显示$")
        wait_for("the held write", lambda: os.path.exists(written))
        assert web_processes(program), "the still page is left as it is"
    finally:
        driver.close()
    # Held until the page was given up, however long a loaded machine took to get there. The
    # file's time comes from the kernel's coarse clock, a tick behind the log's.
    given_up = exits.last_logged(desktop, "重新加载的页面在 3 秒内没有响应，不再等待页面")
    assert given_up is not None, "the page was not given up"
    assert os.stat(written).st_mtime > given_up - 0.05, "a write ran while the page was away"


def test_a_long_page_session_keeps_the_engine_collecting(desktop: Desktop):
    """Hundreds of files listed and signed through the page, with the engine's own signal held
    by the handler in front of it: every answer arrives, and the program still ends in order."""
    with service_for(desktop) as service:
        folder = os.path.join(desktop.home, "many")
        os.makedirs(folder)
        source = os.path.join(product.FIXTURES, "files", "pe32.exe")
        for i in range(SESSION_FILES):
            shutil.copyfile(source, os.path.join(folder, f"f{i:03}.exe"))
        app = product.App(desktop, service)
        try:
            exits.wait_for_account(app)
            app.record_progress()
            for _ in range(3):
                listed = app.driver.invoke("expand_paths", {"paths": [folder]})
                assert listed["ok"] and len(listed["value"]) == SESSION_FILES, listed
            paths = [f["path"] for f in listed["value"]]
            product.start_run(app, service, paths, "many", {"mode": "none"}, append=False)
            answer = app.wait_js("the run's answer", "return window.runs.many", 150)
            assert answer["ok"], answer
            assert all(r["ok"] for r in answer["value"]), [
                r for r in answer["value"] if not r["ok"]][:3]
            assert len(answer["value"]) == SESSION_FILES
            events = app.js("return window.productProgress.length")
            assert events >= SESSION_FILES * 4, events
            exits.check_dispositions(app.pid)
            os.kill(app.pid, signal.SIGTERM)
            wait_for("the program to end", lambda: not app.running())
        finally:
            app.close()
        assert exits.logged(desktop, "收到信号 15 (SIGTERM)，程序将有序退出")


def test_a_normal_start_prints_no_error(desktop: Desktop):
    """The program, its web process and its network process write nothing to stderr that
    reads as an error on a start and an end."""
    with service_for(desktop) as service:
        program = desktop.start([product.PRODUCT, "--remote-config", service.remote_config],
                                stderr=subprocess.PIPE)
        desktop.window("^Tarvok 自助签名客户端")
        wait_for("the page's web process", lambda: web_processes(program.pid))
        # Past the page's start: it has loaded the remote configuration.
        wait_for("the page", lambda: page_starts(desktop) > 0, interval=0.1)
        program.send_signal(signal.SIGTERM)
        program.wait(GUARD)
        err = program.stderr.read().decode(errors="replace")
        assert "ERROR" not in err, err


ENGINE_LIBRARY = "libjavascriptcoregtk-4.1.so"
RETURN_DELAY = "pas_scavenger_max_epoch_delta"


def engine_int64(pid, symbol):
    """A 64-bit variable of the engine's library as the process holds it: where the library is
    mapped plus where its symbol table puts the name."""
    with open(f"/proc/{pid}/maps") as maps:
        mapped = [line.split() for line in maps]
    start, path = next((int(m[0].split("-")[0], 16), m[5]) for m in mapped
                       if len(m) > 5 and ENGINE_LIBRARY in m[5] and int(m[2], 16) == 0)
    table = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True,
                           check=True).stdout
    offset = next((int(line.split()[0], 16) for line in table.splitlines()
                   if line.split()[-1] == symbol), None)
    assert offset is not None, f"{path} no longer names {symbol}"
    with open(f"/proc/{pid}/mem", "rb") as memory:
        memory.seek(start + offset)
        return int.from_bytes(memory.read(8), "little", signed=True)


def test_the_web_process_keeps_emptied_memory_for_seconds(desktop: Desktop):
    """Memory handed back at once is taken again at once through a sign run, and each hand-back
    stops the page on a busy machine; the program's web process waits ten seconds."""
    with service_for(desktop) as service:
        program = desktop.start([product.PRODUCT, "--remote-config", service.remote_config])
        web = wait_for("the page's web process", lambda: web_processes(program.pid))
        wait_for("the page", lambda: page_starts(desktop) > 0, interval=0.1)
        delay = engine_int64(web[0], RETURN_DELAY)
        assert delay == 10_000_000_000, delay
        program.send_signal(signal.SIGTERM)
        program.wait(GUARD)


if __name__ == "__main__":
    main([test_a_normal_start_prints_no_error,
          test_the_web_process_keeps_emptied_memory_for_seconds,
          test_a_page_that_starts_again_shows_every_result,
          test_a_page_that_ends_again_at_once_leaves_a_message,
          test_no_write_runs_while_the_next_page_starts,
          test_a_page_that_ends_while_starting_again_leaves_a_message,
          test_a_reloaded_page_that_never_calls_is_given_up,
          test_a_long_page_session_keeps_the_engine_collecting])
