"""The program as a user runs it: the real page in the real window, signing against the local
test service on free ports, which its remote configuration names as the service, files dropped
from another window.

Two boots share one service and one data folder, with no way out but loopback: the first shows
the splash, a header free of a remote configuration error, the demo account in the direct mode,
the CDN mode reaching the same service, sets the sign password and signs a PE, a cabinet and an
installer package; the second verifies the password,
appends a second signature to each, submits an NSIS and an Inno Setup installer for review through
the wizard with their real listings, and is closed while the service still holds the archive
uploads. Screenshots of every tab are left in BUILD/gui/product-*.png."""

import contextlib
import gzip
import json
import os
import re
import shutil
import signal
import subprocess
import threading
import time

from harness import (GUARD, PageDriver, Desktop, HeldServer, WebDriver, binary_arg, free_port,
                     main, wait_for)

BUILD = binary_arg()
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PRODUCT = os.path.join(BUILD, "gui", "tarvok")
DEVSERVICE = os.path.join(BUILD, "testsupport", "tarvok-devservice")
DRAG_SOURCE = os.path.join(BUILD, "testsupport", "window", "tarvok-drag-source")
CLOSE = os.path.join(BUILD, "testsupport", "window", "tarvok-close-request")
FIXTURES = os.path.join(SOURCE, "tests", "fixtures")
DEMO_KEY = "00000000-0000-0000-0000-000000000000"
PASSWORD = "demo12"
CENTRED = (140, 50, 1000, 700)
SIGN_STAGES = ["digest", "sign", "timestamp", "write", "verify", "done"]
BUILTIN_TSA = ["DigiCert", "Microsoft", "GlobalSign", "Certum", "SSL.com", "Sectigo"]

# The demonstration account without a sign password, so the first run must set one.
SERVICE_CONFIG = {
    "accounts": [{
        "key": DEMO_KEY, "userId": 1, "name": "demo",
        "licenseFrom": "2024-01-01 00:00:00", "licenseEnd": "2049-12-31 23:59:59",
        "software": [{"parentId": 0, "status": "pass", "createAt": "2024-01-01 00:00:00",
                      "fileSize": 0, "fileName": "demo.exe", "vtResult": 0, "signCount": 0,
                      "lastSignTime": None, "fileFormat": "exe", "freeUpload": True,
                      "userNote": ""}],
        "certs": [{"id": 1, "fullName": "Tarvok Test Code Signing", "brand": "Test",
                   "status": "valid", "notBefore": "2020-01-01", "notAfter": "2049-12-31",
                   "allowFormats": ["win"]}],
    }],
    "autoPassReviews": True,
}


class Service:
    """tarvok-devservice on free ports, its output collected line by line."""

    def __init__(self, desktop, folder, service_config=None):
        config = os.path.join(folder, "service.json")
        with open(config, "w", encoding="utf-8") as f:
            json.dump(service_config or SERVICE_CONFIG, f)
        self.pki = os.path.join(folder, "pki")
        argv = [DEVSERVICE, "--port", "0", "--tsa-port", "0", "--pki-dir", self.pki,
                "--config", config, "--hold-archive-uploads"]
        self.process = desktop.start(argv, stdout=subprocess.PIPE)
        self.lines = []
        self.listening = threading.Event()
        threading.Thread(target=self._read, args=(self.process, self.lines, self.listening),
                         daemon=True).start()
        wait_for("tarvok-devservice", lambda: self.listening.is_set()
                 or self.process.poll() is not None)
        assert self.listening.is_set(), f"tarvok-devservice did not start: {self.lines}"
        # Its address lines, printed before it says it listens.
        addresses = dict(line.split(": ", 1) for line in self.lines if ": " in line)
        self.remote_config = addresses["remote configuration"]
        self.tsa = addresses["time-stamp authority"]

    @staticmethod
    def _read(process, lines, listening):
        for raw in process.stdout:
            line = raw.decode(errors="replace").rstrip("\n")
            lines.append(line)
            if line.startswith("test PKI:"):
                listening.set()

    def archive_uploads(self):
        return [line for line in self.lines if line.startswith("archive upload:")]

    def release_uploads(self):
        self.process.send_signal(signal.SIGUSR1)

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(GUARD)


def write_settings(desktop, service):
    """The throw-away data folder: the demo account active in the "direct" mode, time-stamps from
    the service's authority, and fresh speeds so no probe of the public servers starts."""
    os.makedirs(desktop.data_dir, exist_ok=True)
    now = int(time.time())
    settings = {
        "accounts": DEMO_KEY,
        "active_account": DEMO_KEY,
        "network": "direct",
        "sign_prefs": {"sha1": False, "sha256": True, "sha384": False, "sha512": False,
                       "append": False,
                       "timestamp": {"mode": "server", "address": service.tsa}},
        "timestamp_servers": [{"name": n, "ewma_ms": 100, "updated_at": now} for n in BUILTIN_TSA],
    }
    with open(os.path.join(desktop.data_dir, "config.json"), "w", encoding="utf-8") as f:
        json.dump(settings, f)


def put_files(desktop):
    folder = os.path.join(desktop.home, "to sign")
    os.mkdir(folder)
    paths = []
    for name in ["pe32.exe", "plain.cab", "streams.msi"]:
        path = os.path.join(folder, name)
        shutil.copyfile(os.path.join(FIXTURES, "files", name), path)
        paths.append(path)
    return paths


class App(PageDriver):
    """One boot of the program under WebDriver, with the page's helpers the checks use."""

    def __init__(self, desktop, service):
        self.desktop = desktop
        # The splash is up only briefly: watch for it while the session starts.
        self.splash_seen = threading.Event()
        stop = threading.Event()

        def watch():
            while not stop.is_set() and not self.splash_seen.is_set():
                if desktop.windows("^Tarvok$"):
                    self.splash_seen.set()
                time.sleep(0.02)

        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        try:
            self.driver = WebDriver(desktop, PRODUCT, ["--remote-config", service.remote_config])
            self.window = desktop.window("^Tarvok 自助签名客户端")
            wait_for("the restored main window",
                     lambda: desktop.geometry(self.window) == CENTRED)
        finally:
            stop.set()
            watcher.join()
        wait_for("the splash to close", lambda: not desktop.windows("^Tarvok$"))
        self.pid = int(desktop.run(["xdotool", "getwindowpid", str(self.window)]))

    def wait_js(self, what, script, timeout=GUARD):
        return wait_for(what, lambda: self.js(script), timeout, 0.1)

    def has(self, xpath):
        return self.js("return document.evaluate(arguments[0], document, null, "
                       "XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue !== null;",
                       xpath)

    def wait_for_element(self, what, xpath, timeout=GUARD):
        wait_for(what, lambda: self.has(xpath), timeout, 0.1)

    def screenshot(self, name):
        self.driver.screenshot(os.path.join(BUILD, "gui", f"product-{name}.png"))

    def record_progress(self):
        self.js("window.productProgress = [];"
                "window.__TARVOK__.listen('sign-progress', (p) =>"
                "  window.productProgress.push([p.file, p.stage, p.label]));"
                "window.productDrops = [];"
                "window.__TARVOK__.listen('shell:drag-drop', (p) => window.productDrops.push(p));")

    def record_policy_violations(self):
        self.js("window.productViolations = [];"
                "document.addEventListener('securitypolicyviolation', (e) =>"
                "  window.productViolations.push(`${e.violatedDirective} ${e.blockedURI}`));")

    def screenshot_dialog(self, name):
        """A screenshot once the open dialog has been painted, not a frame from before it."""
        self.js("window.productPainted = false;"
                "requestAnimationFrame(() => requestAnimationFrame(() => window.productPainted ="
                " document.querySelector('[role=dialog]') !== null));")
        self.wait_js("the dialog painted", "return window.productPainted")
        self.screenshot(name)
        assert self.js("return document.querySelector('[role=dialog]') !== null"), name

    def drop(self, paths):
        drops = self.js("return window.productDrops.length")
        source = self.desktop.start([DRAG_SOURCE, "10", "10", *paths], stdout=subprocess.PIPE)
        assert source.stdout.readline().strip() == b"ready"
        self.desktop.window("^drag source$")
        self.desktop.run(["xdotool", "mousemove", "60", "50", "mousedown", "1"])
        for x, y in [(70, 60), (90, 80), (200, 150), (400, 300), (600, 400)]:
            self.desktop.run(["xdotool", "mousemove", str(x), str(y), "sleep", "0.1"])
        self.desktop.run(["xdotool", "mouseup", "1"])
        # The data moves after the button is up: the source must live until the page has it.
        wait_for("the drop", lambda: self.js("return window.productDrops.length") > drops,
                 interval=0.1)
        source.terminate()
        source.wait(GUARD)

    def wait_for_signed(self, paths):
        """Waits until every row is done; fails at once with the text of a failed row."""
        def settled():
            rows = self.js("return [...document.querySelectorAll('[data-testid=sign-row]')].map("
                           "r => [r.dataset.path, r.className, r.innerText]);")
            failed = [r for r in rows if "status-fail" in r[1]]
            assert not failed, failed
            done = {r[0] for r in rows if "status-success" in r[1] and "签名完成" in r[2]}
            return done == set(paths)
        wait_for("签名完成 on every row", settled, interval=0.2)
        stages = {}
        for path, stage, _label in self.js("return window.productProgress"):
            stages.setdefault(path, []).append(stage)
        for path in paths:
            assert stages.get(path) == SIGN_STAGES, (path, stages.get(path))
        # The first success shows the tips once per page life.
        self.wait_for_element("the tips", "//button[normalize-space()='知道了']")
        self.click("//button[normalize-space()='知道了']")

    def running(self):
        try:
            with open(f"/proc/{self.pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except (FileNotFoundError, ProcessLookupError):
            # Reaped between the open and the read.
            return False

    def close_window(self):
        self.desktop.run([CLOSE, str(self.window)])

    def close(self):
        self.driver.close()
        # The driver leaves the program running when it is not told to quit; a boot never
        # outlives its checks.
        if self.running():
            os.kill(self.pid, signal.SIGTERM)
            wait_for("the program to end", lambda: not self.running())


def verified(service, path):
    """osslsigncode's report on a file, checked against the service's test PKI: the signature
    chain to its root and the time-stamp to its authority's chain."""
    pki = service.pki
    result = subprocess.run(["osslsigncode", "verify", "-in", path,
                             "-CAfile", os.path.join(pki, "root.pem"),
                             "-TSA-CAfile", os.path.join(pki, "ca-chain.pem")],
                            capture_output=True, timeout=GUARD)
    out = result.stdout.decode(errors="replace") + result.stderr.decode(errors="replace")
    assert result.returncode == 0 and "Succeeded" in out, (path, out)
    assert "Timestamp Server Signature verification: ok" in out, (path, out)
    assert "Timestamp Server Signature verification: failed" not in out, (path, out)
    return out


def signature_count(out):
    match = re.search(r"Number of verified signatures: (\d+)", out)
    assert match, out
    return int(match.group(1))


@contextlib.contextmanager
def boot(desktop, service):
    """One run of the program; a failing check leaves product-failure.png and the page text."""
    app = App(desktop, service)
    try:
        yield app
    except BaseException:
        try:
            app.screenshot("failure")
            print(app.js("return document.body.innerText"))
        except AssertionError:
            pass  # the program may be gone
        raise
    finally:
        app.close()


def test_sign_as_a_user(desktop: Desktop):
    if shutil.which("osslsigncode") is None:
        raise AssertionError("osslsigncode is missing: scripts/setup installs it")
    service = Service(desktop, desktop.home)
    # Offline for anything but loopback: only the service's own remote configuration loads.
    desktop.env["https_proxy"] = f"http://127.0.0.1:{free_port()}"
    try:
        write_settings(desktop, service)
        paths = put_files(desktop)
        with boot(desktop, service) as app:
            first_run(app, service, paths)
        with boot(desktop, service) as app:
            second_run(app, service, paths)
    finally:
        service.close()


def test_signing_rows_leave_the_page_still(desktop: Desktop):
    """Rows held at their time-stamp: a spinner each, and no animation of the page's own running,
    which would have the page restyled and repainted at the display's rate while they wait."""
    service = Service(desktop, desktop.home)
    held = HeldServer()
    try:
        service.tsa = held.url
        write_settings(desktop, service)
        paths = put_files(desktop)
        with boot(desktop, service) as app:
            app.record_progress()
            app.drop(paths)
            app.wait_for_element("the password set-up prompt", "//*[@id='sign-password-setup']")
            app.type("//*[@id='sign-password-setup']", PASSWORD)
            app.type("//*[@id='sign-password-setup-confirm']", PASSWORD)
            app.click("//button[normalize-space()='设置并签名']")
            wait_for("every file at its time-stamp", lambda: {
                f for f, stage, _ in app.js("return window.productProgress")
                if stage == "timestamp"} == set(paths))
            app.wait_js("a spinner in each row",
                        "return document.querySelectorAll('img.mark-signing').length === 3")
            running = app.js("return document.getAnimations().map("
                             "a => a.animationName || a.transitionProperty || String(a))")
            assert running == [], running
    finally:
        held.close()
        service.close()


def first_run(app, service, paths):
    """Start-up, the password set-up, three files signed, every tab."""
    assert app.splash_seen.is_set(), "no splash before the main window"
    hints = app.desktop.run(["xprop", "-id", str(app.window), "WM_NORMAL_HINTS"])
    assert "program specified minimum size: 760 by 520" in hints, hints
    # The demo account is active in the direct mode: the remote configuration led it to the
    # service, which named it. The page shows the account only after its start-up has settled.
    app.wait_js("the account card",
                "return document.querySelector('.account-card-name')?.innerText.trim()"
                " === 'demo'")
    assert app.has("//button[contains(@class, 'net-direct')]")
    app.record_policy_violations()
    header = app.js("return document.querySelector('.header').innerText")
    assert "远端配置加载失败" not in header, header
    assert not app.has("//*[contains(@class, 'header-error')]"), header
    # No update is offered: no dialog over the page.
    assert not app.has("//*[@role='dialog']"), app.js("return document.body.innerText")
    switch_to_cdn_and_back(app)

    app.record_progress()
    app.drop(paths)
    app.wait_for_element("the password set-up prompt", "//*[@id='sign-password-setup']")
    app.screenshot("password-setup")
    app.type("//*[@id='sign-password-setup']", PASSWORD)
    app.type("//*[@id='sign-password-setup-confirm']", PASSWORD)
    app.click("//button[normalize-space()='设置并签名']")
    app.wait_for_signed(paths)
    app.screenshot("sign")
    for path in paths:
        assert signature_count(verified(service, path)) == 1, path

    wait_for("three archive uploads at the service",
             lambda: len(service.archive_uploads()) == 3)
    names = sorted(line.split(", ")[1] for line in service.archive_uploads())
    assert names == sorted(os.path.basename(p) for p in paths), service.archive_uploads()

    for tab, name in [("我的软件列表", "software"), ("在线技术支持", "support"), ("设置", "settings")]:
        app.click(f"//nav//button[normalize-space()='{tab}']")
        app.wait_js(f"the {tab} tab",
                    f"return document.querySelector('.header-title')?.innerText === '{tab}'")
        time.sleep(0.5)  # lists load from the service
        if name == "support":
            app.wait_js("the support picture", "return [...document.images].some(i => i.complete"
                        " && i.naturalWidth > 0)")
        app.screenshot(name)
    # The dialogs of this run and the support page's picture keep to the page's security policy,
    # which is in force: an inline script is refused.
    assert app.js("return window.productViolations") == [], app.js("return window.productViolations")
    app.js("const s = document.createElement('script'); s.textContent = 'window.inlineRan = true';"
           "document.head.append(s);")
    app.wait_js("the refused inline script",
                "return window.productViolations.some(v => v.startsWith('script-src'))")
    assert not app.js("return window.inlineRan === true")
    app.click("//*[contains(@class, 'sidebar-foot')]//button")
    app.wait_js("the account tab",
                "return document.querySelector('.header-title')?.innerText === '用户中心'")
    time.sleep(0.5)
    app.screenshot("account")

    # With no upload running, closing the window ends the program.
    service.release_uploads()
    app.close_window()
    wait_for("the program to end", lambda: not app.running())


def switch_to_cdn_and_back(app):
    """The globe button: the CDN mode takes its address from the same configuration."""
    app.click("//button[contains(@class, 'net-toggle')]")
    app.click("//div[@role='dialog']//button[normalize-space()='确定启用']")
    app.wait_for_element("the CDN mode", "//button[contains(@class, 'net-cdn') and not(@disabled)]")
    app.wait_js("the dialog to close", "return !document.querySelector('[role=dialog]')")
    assert not app.has("//*[contains(@class, 'toolbar-error')]"), \
        app.js("return document.body.innerText")
    app.click("//button[contains(@class, 'net-toggle')]")
    app.wait_for_element("the direct mode",
                         "//button[contains(@class, 'net-direct') and not(@disabled)]")
    assert not app.has("//*[contains(@class, 'toolbar-error')]"), \
        app.js("return document.body.innerText")


def second_run(app, service, paths):
    """The password verified, a second signature appended to each file."""
    app.wait_js("the account card",
                "return document.querySelector('.account-card-name')?.innerText.trim()"
                " === 'demo'")
    app.click("//*[contains(@class, 'sign-empty')]//button[contains(@class, 'link')]")
    append = "//label[span[normalize-space()='追加签名']]/input"
    app.wait_for_element("the preferences", append)
    app.click(append)
    app.wait_js("the append switch", f"return document.evaluate(\"{append}\", document, null, "
                "XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue.checked")
    app.screenshot_dialog("preferences")
    app.click("//button[normalize-space()='保存']")
    app.wait_js("the dialog to close", "return !document.querySelector('[role=dialog]')")

    app.record_progress()
    app.drop(paths)
    app.wait_for_element("the password prompt", "//*[@id='sign-password']")
    app.type("//*[@id='sign-password']", PASSWORD)
    app.click("//button[normalize-space()='验证并签名']")
    app.wait_for_signed(paths)
    for path in paths:
        assert signature_count(verified(service, path)) == 2, path
    wait_for("six archive uploads at the service",
             lambda: len(service.archive_uploads()) == 6)
    review_installers(app)
    close_while_uploading(app, service, paths)


def review_installers(app):
    """An NSIS and an Inno Setup installer through the review wizard with their real listings."""
    installers = put_installers(app.desktop)
    for path, detection in installers:
        submit_for_review(app, path)
    # Submitted reviews pass at once at the test service: both show on the software tab.
    app.wait_js("the software tab after the submission",
                "return document.querySelector('.header-title')?.innerText === '我的软件列表'")
    for path, _ in installers:
        name = os.path.basename(path)
        app.wait_js(f"{name} in the software list",
                    f"return document.querySelector('main').innerText.includes('{name}')")
    app.screenshot("software-reviewed")
    reviews = app.driver.invoke("get_my_reviews")
    assert reviews["ok"], reviews
    submitted = {r["fileName"]: r for r in reviews["value"]}
    for path, detection in installers:
        review = submitted[os.path.basename(path)]
        assert review["reviewType"] == "create_new", review
        assert review["fileDetection"] == detection, review
        # Every program the listing offers was chosen ("全选当前结果").
        inner = review["innerFiles"]
        assert inner and all(f.lower().endswith((".exe", ".dll")) for f in inner), review


def start_run(app, service, paths, run_id, timestamp_mode=None, append=True):
    """A sign run started through the bridge as the page starts one; its answer lands in
    window.runs[run_id]. Time-stamps from the service's authority unless a mode is given."""
    app.js("window.runs = window.runs || {};"
           "window.__TARVOK__.invoke('sign_files_cmd', arguments[0]).then("
           "  (v) => { window.runs[arguments[1]] = {ok: true, value: v}; },"
           "  (e) => { window.runs[arguments[1]] = {ok: false, error: String(e)}; });",
           {"files": paths, "password": PASSWORD, "certId": 1, "runId": run_id,
            "option": {"sha1": False, "sha256": True, "sha384": False, "sha512": False,
                       "append": append},
            "timestampMode": timestamp_mode or {"mode": "server", "address": service.tsa}},
           run_id)


def log_count(app, text):
    with open(os.path.join(app.desktop.data_dir, "log.log"), encoding="utf-8") as log:
        return log.read().count(text)


def wait_for_run_to_start(app, paths):
    """Until the run's first progress event has reached the page: the run is under way."""
    seen = len(app.js("return window.productProgress"))
    wait_for("the run's first progress event", lambda: any(
        p[0] in paths for p in app.js("return window.productProgress")[seen:]))


def click_tab(app, tab):
    """A real click in the window, through the X server rather than the page."""
    x, y = app.js("const r = [...document.querySelectorAll('nav button')].find("
                  "b => b.innerText.trim() === arguments[0]).getBoundingClientRect();"
                  "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];", tab)
    left, top, _, _ = app.desktop.geometry(app.window)
    app.desktop.run(["xdotool", "mousemove", str(left + x), str(top + y), "click", "1"])


def close_while_uploading(app, service, paths):
    """The archive uploads are still held: a close keeps the program, which ends by itself once
    they are answered. Without a tray host it minimises and says why in its log. A run started
    meanwhile calls that exit off; with no window manager the window stays as it was, and a click
    in it calls the exit off too. A close during a run waits for the run and for its uploads."""
    uploads = len(service.archive_uploads())
    answered = log_count(app, "存档上传成功")
    app.close_window()
    wait_for("the missing tray in the log", lambda: log_count(app, "创建托盘图标失败"),
             interval=0.1)
    assert app.running(), "the program ended with uploads running"

    # A file is not signed while its upload still reads it: the late run signs copies.
    late_paths = []
    for path in paths:
        late_paths.append(os.path.join(os.path.dirname(path), "late-" + os.path.basename(path)))
        shutil.copyfile(path, late_paths[-1])
    start_run(app, service, late_paths, "late")
    wait_for_run_to_start(app, late_paths)
    service.release_uploads()
    late = app.wait_js("the late run's answer", "return window.runs.late")
    assert late["ok"] and all(r["ok"] for r in late["value"]), late
    assert app.running(), "the held uploads ended the program under a new run"
    for path in late_paths:
        assert signature_count(verified(service, path)) == 3, path
    wait_for("the late run's archive uploads",
             lambda: len(service.archive_uploads()) == uploads + len(paths))

    # Those are held in turn. Closed again, the window stays on screen (no window manager); a
    # click on a tab shows the user is back: the answered uploads no longer end the program.
    disarmed = log_count(app, "上传完成后不再自动退出")
    closes = log_count(app, "创建托盘图标失败")
    app.close_window()
    wait_for("the close", lambda: log_count(app, "创建托盘图标失败") > closes, interval=0.1)
    click_tab(app, "我的软件列表")
    wait_for("the exit called off", lambda: log_count(app, "上传完成后不再自动退出") > disarmed,
             interval=0.1)
    service.release_uploads()
    wait_for("the late run's uploads answered",
             lambda: log_count(app, "存档上传成功") == answered + 2 * len(paths), interval=0.1)
    time.sleep(1)  # an exit would have come at once
    assert app.running(), "the answered uploads ended the program after a click in its window"

    # A close during a run: the program stays for the run and for every upload it queues, each
    # held by the service until released, and only then ends.
    start_run(app, service, paths, "last")
    wait_for_run_to_start(app, paths)
    app.close_window()

    def released_and_ended():
        service.release_uploads()
        return not app.running()
    wait_for("the program to end after the run and its uploads", released_and_ended,
             interval=0.5)
    for path in paths:
        assert signature_count(verified(service, path)) == 3, path
    assert len(service.archive_uploads()) == uploads + 2 * len(paths), service.archive_uploads()
    assert log_count(app, "存档上传成功") == answered + 3 * len(paths)


def put_installers(desktop):
    """An NSIS and an Inno Setup installer to submit, with the detection each must report."""
    folder = os.path.join(desktop.home, "installers")
    os.mkdir(folder)
    nsis = os.path.join(folder, "setup-nsis.exe")
    shutil.copyfile(os.path.join(FIXTURES, "nsis", "lzma-solid-unicode.exe"), nsis)
    inno = os.path.join(folder, "setup-inno.exe")
    with gzip.open(os.path.join(FIXTURES, "inno", "inno-is6.4.1_none.exe.gz")) as src, \
            open(inno, "wb") as out:
        shutil.copyfileobj(src, out)
    return [(nsis, "auto_nsis"), (inno, "auto_inno")]


def upload_in_wizard(app, path):
    """The review wizard from the software tab, the file uploaded by drop; gives the confirm
    button's path."""
    app.click("//nav//button[normalize-space()='我的软件列表']")
    app.click("//button[normalize-space()='添加新软件']")
    app.wait_for_element("the wizard", "//*[@data-step='file']")
    if app.js("return window.productDrops === undefined"):
        app.record_progress()  # the drop waits on the page's record of drops
    app.drop([path])
    confirm = "//div[@role='dialog']//button[normalize-space()='确认' and not(@disabled)]"
    app.wait_for_element("the upload", confirm)
    return confirm


def submit_for_review(app, path):
    """The review wizard from the software tab: upload by drop, "全新软件", the listing, submit."""
    app.click(upload_in_wizard(app, path))
    app.click("//button[contains(@class, 'choice') and contains(., '全新软件')]")
    app.wait_for_element("the installer listing",
                         "//*[@data-step='innerFiles' or @data-step='unrecognized']")
    assert app.has("//*[@data-step='innerFiles']"), \
        app.js("return document.querySelector('[role=dialog]').innerText")
    app.click("//button[normalize-space()='全选当前结果']")
    app.wait_js("a selection", "return /已选 [1-9]\\d* 个内部文件/.test("
                "document.querySelector('[role=dialog]').innerText)")
    app.wait_js("the step to slide in", "return document.getAnimations().length === 0")
    app.screenshot("review-" + os.path.splitext(os.path.basename(path))[0])
    app.click("//button[normalize-space()='提交审核']")
    app.wait_for_element("the submission", "//*[@data-step='success']")
    app.click("//button[normalize-space()='完成']")
    app.wait_js("the wizard to close", "return !document.querySelector('[role=dialog]')")


if __name__ == "__main__":
    main([test_sign_as_a_user, test_signing_rows_leave_the_page_still])
