"""A working session in the real window, as a user has it: folders of 200 files dropped from
another window and signed, the dropped folder listed again through the bridge, the archive uploads
held by the service and then released, the review wizard listing an Inno Setup installer, real
clicks on the tabs, pauses long enough for the script engine to drop what it keeps for the page's
messages, and config.json rewritten by another program every 10-300 ms throughout. The program must live through it and end with status 0 when its
window is closed.

TARVOK_SESSION_SECONDS sets the length (180 s by default); each cycle prints the files signed so
far and the memory of the program and its web process."""

import hashlib
import os
import random
import shutil
import subprocess
import sys
import threading
import time

import test_exits as exits
import test_page_process as page_process
import test_product as product
from harness import GUARD, Desktop, act_until, main, wait_for

SECONDS = float(os.environ.get("TARVOK_SESSION_SECONDS", "180"))
KINDS = ["pe32.exe", "pe64.exe", "lib64.dll", "plain.cab", "streams.msi"]
FILES_PER_DROP = 200
# Longer than the engine keeps its script context for the page's messages without use.
ENGINE_IDLE = 11.0
TABS = ["设置", "在线技术支持", "立即签名"]
LISTINGS_PER_CYCLE = 20

WRAPPER = """#!/bin/sh
"$TARVOK_SESSION_PROGRAM" "$@"
echo $? > "$TARVOK_SESSION_STATUS"
"""

REWRITER = """
import os, random, sys, time
path, stop = sys.argv[1], sys.argv[2]
while not os.path.exists(stop):
    try:
        with open(path, "rb") as f:
            data = f.read()
        if random.random() < 0.5:
            tmp = path + ".outside"
            with open(tmp, "wb") as f:
                f.write(data)
            os.replace(tmp, path)
        else:
            with open(path, "r+b") as f:
                f.write(data)
                f.truncate()
    except OSError:
        pass
    time.sleep(random.uniform(0.01, 0.3))
"""


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def rss_mib(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) // 1024
    except OSError:
        pass
    return 0


def memory(app):
    web = page_process.web_processes(app.pid)
    return rss_mib(app.pid), sum(rss_mib(p) for p in web)


def put_drop(home, cycle):
    folder = os.path.join(home, f"drop-{cycle:03}")
    os.makedirs(folder)
    originals = {}
    for i in range(FILES_PER_DROP):
        kind = KINDS[i % len(KINDS)]
        stem, ext = os.path.splitext(kind)
        path = os.path.join(folder, f"{stem}-{i:03}{ext}")
        shutil.copyfile(os.path.join(product.FIXTURES, "files", kind), path)
        originals[path] = digest(path)
    return folder, originals


def wait_for_drop_signed(app, originals, password_typed):
    """Every file of the drop changed, the sign password typed at its prompt when it shows, and
    the tips of the first success closed."""
    def done():
        # Asked again whenever the program's cache of it has run out.
        if app.has("//*[@id='sign-password']"):
            app.type("//*[@id='sign-password']", product.PASSWORD)
            app.click("//button[normalize-space()='验证并签名']")
            password_typed[0] = True
        return all(digest(p) != d for p, d in originals.items())
    wait_for("every file of the drop signed", done, 300, 0.5)
    if password_typed[0] and not password_typed[1]:
        # The first success shows the tips once per page life.
        app.wait_for_element("the tips", "//button[normalize-space()='知道了']")
        app.click("//button[normalize-space()='知道了']")
        password_typed[1] = True
    # One of each kind against the service's PKI, as a user's check would.
    for kind in KINDS:
        stem = os.path.splitext(kind)[0]
        path = next(p for p in sorted(originals) if os.path.basename(p).startswith(stem + "-"))
        product.verified(app.service, path)


def list_installer(app, installer):
    """The review wizard through to the installer's listing, then closed with Escape."""
    product.click_tab(app, "我的软件列表")
    app.wait_js("the software tab",
                "return document.querySelector('.header-title')?.innerText === '我的软件列表'")
    add = "//button[normalize-space()='添加新软件']"
    app.wait_for_element("the add button", add)

    def click_add():
        if app.has(add):
            try:
                app.click(add)
            except AssertionError:
                pass  # the wizard opened over it meanwhile
    act_until("the wizard", click_add, lambda: app.has("//*[@data-step='file']"), 5)
    app.drop([installer])
    confirm = "//div[@role='dialog']//button[normalize-space()='确认' and not(@disabled)]"
    app.wait_for_element("the upload", confirm)
    app.click(confirm)
    app.click("//button[contains(@class, 'choice') and contains(., '全新软件')]")
    app.wait_for_element("the installer listing", "//*[@data-step='innerFiles']")
    app.desktop.run(["xdotool", "key", "--window", str(app.window), "Escape"])
    app.wait_js("the wizard to close", "return !document.querySelector('[role=dialog]')")


def test_a_long_session_ends_in_order(desktop: Desktop):
    service = product.Service(desktop, desktop.home, exits.SERVICE_CONFIG)
    stop = os.path.join(desktop.home, "stop-rewriting")
    rewriter = None
    status_file = os.path.join(desktop.home, "status")
    wrapper = os.path.join(desktop.home, "tarvok")
    with open(wrapper, "w") as f:
        f.write(WRAPPER)
    os.chmod(wrapper, 0o755)
    desktop.env["TARVOK_SESSION_PROGRAM"] = product.PRODUCT
    desktop.env["TARVOK_SESSION_STATUS"] = status_file
    product.PRODUCT, real = wrapper, product.PRODUCT
    try:
        product.write_settings(desktop, service)
        installer = dict(product.put_installers(desktop))
        inno = next(p for p, kind in installer.items() if kind == "auto_inno")
        with product.boot(desktop, service) as app:
            app.service = service
            exits.wait_for_account(app)
            app.record_progress()
            app.js("window.productProgress = { push() {} };")  # drops only: keep no history
            rewriter = subprocess.Popen(
                [sys.executable, "-c", REWRITER, os.path.join(desktop.data_dir, "config.json"),
                 stop])
            # The service holds each upload's answer until told, and is told every second, as a
            # slow link would answer: uploads stay under way through the session while none
            # reaches the program's time limit.
            releasing = threading.Event()
            release_every = [1.0]

            def release_now_and_then():
                while not releasing.wait(release_every[0]):
                    service.release_uploads()
            releaser = threading.Thread(target=release_now_and_then, daemon=True)
            releaser.start()
            start_memory = memory(app)
            print(f"start: program {start_memory[0]} MiB, web process {start_memory[1]} MiB")
            started, cycle, signed, password_typed = time.monotonic(), 0, 0, [False, False]
            while time.monotonic() - started < SECONDS:
                folder, originals = put_drop(desktop.home, cycle)
                app.drop([folder])
                wait_for_drop_signed(app, originals, password_typed)
                signed += len(originals)
                # The page lists a dropped folder through the bridge; a user drops one again and
                # again while looking through the results.
                for _ in range(LISTINGS_PER_CYCLE):
                    listed = app.driver.invoke("expand_paths", {"paths": [folder]})
                    assert listed["ok"] and len(listed["value"]) == FILES_PER_DROP, listed
                service.release_uploads()
                if cycle % 2 == 0:
                    time.sleep(ENGINE_IDLE)
                list_installer(app, inno)
                for tab in TABS:
                    product.click_tab(app, tab)
                    app.wait_js(f"the {tab} tab", "return document.querySelector("
                                f"'.header-title')?.innerText === '{tab}'")
                if cycle % 2 == 1:
                    time.sleep(ENGINE_IDLE)
                cycle += 1
                program, web = memory(app)
                print(f"cycle {cycle}: {signed} files signed, program {program} MiB, "
                      f"web process {web} MiB, {time.monotonic() - started:.0f} s", flush=True)
            assert app.running(), "the program ended during the session"
            open(stop, "w").close()
            rewriter.wait(GUARD)
            # The uploads still queued are answered at once from here on.
            release_every[0] = 0.1
            wait_for("every archive upload at the service",
                     lambda: len(service.archive_uploads()) >= signed, 600, 0.5)
            releasing.set()
            releaser.join()
            service.release_uploads()
            app.close_window()
            wait_for("the program to end", lambda: not app.running(), interval=0.2)
            wait_for("the program's status", lambda: os.path.exists(status_file), interval=0.1)
        with open(status_file) as f:
            status = f.read().strip()
        assert status == "0", f"the program ended with status {status}"
    finally:
        product.PRODUCT = real
        if rewriter is not None and rewriter.poll() is None:
            rewriter.kill()
        service.close()


if __name__ == "__main__":
    main([test_a_long_session_ends_in_order])
