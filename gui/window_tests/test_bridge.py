"""A WebDriver session on the real program: the bridge, the settings store, events, file drops."""

import json
import os
import subprocess

from harness import GUARD, Desktop, WebDriver, binary_arg, main, wait_for

BUILD = binary_arg()
APP = os.path.join(BUILD, "gui", "tarvok-window-test")
DRAG_SOURCE = os.path.join(BUILD, "testsupport", "window", "tarvok-drag-source")
SERVERS = ["DigiCert", "Microsoft", "GlobalSign", "Certum", "SSL.com", "Sectigo"]


def session(desktop):
    driver = WebDriver(desktop, APP, ["--page", "/ready.html"])
    wait_for("the page", lambda: driver.execute("return !!window.__TARVOK__ && document.readyState")
             == "complete")
    return driver


def test_commands_through_the_bridge(desktop: Desktop):
    driver = session(desktop)
    try:
        servers = driver.invoke("get_timestamp_servers")
        assert servers["ok"], servers
        assert [s["name"] for s in servers["value"]] == SERVERS

        data_dir = driver.invoke("get_data_dir")
        assert data_dir == {"ok": True, "value": desktop.data_dir}, data_dir

        # The permission table: showing and focusing its own window is allowed, closing, hiding
        # and resizing are not.
        for allowed in ["shell:window.show", "shell:window.set_focus"]:
            answer = driver.invoke(allowed)
            assert answer == {"ok": True, "value": None}, (allowed, answer)
        for refused in ["shell:window.close", "shell:window.hide", "shell:window.set_size"]:
            answer = driver.invoke(refused)
            assert answer == {"ok": False, "error": f"{refused} not allowed"}, (refused, answer)
        unknown = driver.invoke("no_such_command")
        assert not unknown["ok"] and "no_such_command" in unknown["error"], unknown

        order = driver.execute_async(
            "const seen = []; const bridge = window.__TARVOK__;"
            "const off = bridge.listen('test-event', (p) => seen.push('event ' + p.n));"
            "bridge.invoke('test_emit_then_reply', {n: 7}).then("
            "  (v) => { seen.push('reply ' + v); off(); done(seen); },"
            "  (e) => done(['rejected ' + e]));")
        assert order == ["event 7", "reply 7"], order
        # Bursts: every event in the order sent, those sent before an answer before it, and those
        # sent after it with nothing to follow them still delivered.
        for command, expected in [
                ("test_emit_then_reply", [f"event {i}" for i in range(100, 400)] + ["reply 100"]),
                ("test_reply_then_emit", ["reply 100"] + [f"event {i}" for i in range(100, 400)])]:
            burst = driver.execute_async(
                "const seen = []; const bridge = window.__TARVOK__;"
                "const finish = () => { if (seen.length === 301) { off(); done(seen); } };"
                "const off = bridge.listen('test-event', (p) => { seen.push('event ' + p.n); finish(); });"
                "bridge.invoke(arguments[0], {n: 100, count: 300}).then("
                "  (v) => { seen.push('reply ' + v); finish(); },"
                "  (e) => done(['rejected ' + e]));", command)
            assert burst == expected, (command, burst[:5], len(burst))
        driver.screenshot(os.path.join(BUILD, "gui", "main-window-webdriver.png"))

        # A call nested far deeper than any command takes, sent as the bridge sends its text,
        # gets the argument error, and the program goes on answering.
        deep = driver.execute_async(
            "const depth = 200000;"
            "const text = '{\"cmd\":\"get_timestamp_servers\",\"args\":{\"a\":'"
            "  + '['.repeat(depth) + ']'.repeat(depth) + '}}';"
            "window.webkit.messageHandlers.tarvok.postMessage(text).then("
            "  (reply) => done(JSON.parse(reply)), (e) => done('rejected ' + e));")
        assert deep == {"ok": False, "error": "invalid args `a` for command "
                        "`get_timestamp_servers`: nesting deeper than 256 levels"}, deep
        assert driver.invoke("get_timestamp_servers")["ok"]

        # The session bus of the test has no tray host: creating the tray fails with a reason.
        tray = driver.invoke("test_create_tray")
        assert tray == {"ok": False, "error": "no tray host on this desktop"}, tray

        # Navigation stays on our page: other URLs and new windows are refused.
        driver.execute("window.open('https://example.com/'); location.href = 'file:///etc/hostname';")
        order_again = driver.invoke("get_timestamp_servers")
        assert order_again["ok"], order_again
        assert driver.execute("return location.href") == "tarvok://localhost/ready.html"
        assert len(driver.call("GET", driver.session + "/window/handles")) == 1
    finally:
        driver.close()


def test_settings_store_through_the_bridge(desktop: Desktop):
    driver = session(desktop)
    try:
        data_dir = driver.invoke("get_data_dir")["value"]
        config = os.path.join(data_dir, "config.json")
        rid = driver.invoke("shell:store.load", {"path": config, "autoSave": 100})
        assert rid["ok"], rid
        stored = driver.invoke("shell:store.set",
                               {"rid": rid["value"], "key": "window_test", "value": {"分": 1}})
        assert stored["ok"], stored
        assert driver.invoke("shell:store.save", {"rid": rid["value"]})["ok"]
        with open(config, encoding="utf-8") as f:
            assert json.load(f)["window_test"] == {"分": 1}
    finally:
        driver.close()


def files_to_drop(desktop):
    folder = os.path.join(desktop.home, "drop me")
    os.mkdir(folder)
    paths = [os.path.join(folder, "a b.exe"), os.path.join(folder, "签名 测试%20.dll")]
    for path in paths:
        open(path, "wb").close()
    return paths


def drag_onto_the_window(desktop, paths):
    """Drags the files from a source window at the top left onto the main window and lets go."""
    main_window = desktop.window("^Tarvok 自助签名客户端")
    wait_for("the restored main window", lambda: desktop.geometry(main_window)[:2] == (140, 50))
    source = desktop.start([DRAG_SOURCE, "10", "10", *paths], stdout=subprocess.PIPE)
    assert source.stdout.readline().strip() == b"ready"
    desktop.window("^drag source$")
    desktop.run(["xdotool", "mousemove", "60", "50", "mousedown", "1"])
    for x, y in [(70, 60), (90, 80), (200, 150), (400, 300), (600, 400)]:
        desktop.run(["xdotool", "mousemove", str(x), str(y), "sleep", "0.1"])
    desktop.run(["xdotool", "mouseup", "1"])
    return source


def test_dropped_files_reach_the_page_with_native_paths(desktop: Desktop):
    paths = files_to_drop(desktop)
    driver = session(desktop)
    try:
        drag_onto_the_window(desktop, paths)
        drops = wait_for("the drop", lambda: driver.execute("return window.drops"))
        assert drops[0]["paths"] == paths, drops
        # Enter first, then moves, then the drop; GTK's leave right before a drop is not passed on.
        events = driver.execute("return window.dragEvents")
        assert events[0] == "enter" and events[-1] == "drop", events
        assert set(events[1:-1]) <= {"over"}, events
        assert driver.execute("return location.href") == "tarvok://localhost/ready.html"
    finally:
        driver.close()


def test_files_dropped_before_the_page_listens_reach_it_once_it_does(desktop: Desktop):
    paths = files_to_drop(desktop)
    driver = WebDriver(desktop, APP, ["--page", "/ready.html?late"])
    try:
        wait_for("the page", lambda: driver.execute("return !!window.listenForDrops"))
        # The source ends once the window has finished the drop.
        assert drag_onto_the_window(desktop, paths).wait(GUARD) == 0
        driver.execute("window.listenForDrops()")
        drops = wait_for("the drop", lambda: driver.execute("return window.drops"))
        assert [drop["paths"] for drop in drops] == [paths], drops
        with open(os.path.join(desktop.data_dir, "log.log"), encoding="utf-8") as f:
            assert "页面尚未就绪，拖入的 2 个文件先保留" in f.read()
    finally:
        driver.close()


if __name__ == "__main__":
    main([test_commands_through_the_bridge, test_settings_store_through_the_bridge,
          test_dropped_files_reach_the_page_with_native_paths,
          test_files_dropped_before_the_page_listens_reach_it_once_it_does])
