"""The real page against the real settings store when config.json cannot be written or read.

Every save fails while the program runs: a folder stands where the store writes its temporary copy,
which stops root as well. The page must say so ("设置无法保存：…" with the store's reason), mark an
account added meanwhile, leave config.json as it was, and drop the notice once a save succeeds.
A config.json that is not JSON at start: the page says "设置无法读取：…", never overwrites it, and a
write after the file was mended opens it again and writes what the page holds."""

import json
import os
import signal
import time

from harness import PageDriver, Desktop, WebDriver, binary_arg, free_port, main, wait_for

BUILD = binary_arg()
PRODUCT = os.path.join(BUILD, "gui", "tarvok")
DEMO_KEY = "00000000-0000-0000-0000-000000000000"
BUILTIN_TSA = ["DigiCert", "Microsoft", "GlobalSign", "Certum", "SSL.com", "Sectigo"]


def fresh_speeds():
    """Time-stamp speeds young enough that no probe of the public servers starts."""
    now = int(time.time())
    return [{"name": n, "ewma_ms": 100, "updated_at": now} for n in BUILTIN_TSA]


class Program(PageDriver):
    """The program with no remote configuration it can reach, driven through its page."""

    def __init__(self, desktop):
        self.desktop = desktop
        self.config = os.path.join(desktop.data_dir, "config.json")
        # A closed loopback port: the remote configuration fails at once, the page still runs.
        unreachable = f"http://127.0.0.1:{free_port()}/config.json"
        self.driver = WebDriver(desktop, PRODUCT, ["--remote-config", unreachable])
        window = desktop.window("^Tarvok 自助签名客户端")
        self.pid = int(desktop.run(["xdotool", "getwindowpid", str(window)]))
        wait_for("the page to boot", lambda: self.js(
            "return document.querySelector('.sidebar') !== null &&"
            " document.querySelector('[aria-label=加载中]') === null"), 30, 0.1)

    def notice(self):
        return self.js("const n = document.querySelector('.save-error');"
                       "return n === null ? null : n.innerText.trim();")

    def wait_notice(self, what, predicate):
        wait_for(what, lambda: predicate(self.notice()), 15, 0.1)
        return self.notice()

    def toggle_verbose_log(self):
        """A write of the settings page: the log level."""
        self.click("//button[contains(@class,'nav-item')][normalize-space()='设置']")
        before = self.js("return document.getElementById('verbose-log').getAttribute('aria-checked')")
        self.click("//button[@id='verbose-log']")
        wait_for("the switch to turn", lambda: self.js(
            "return document.getElementById('verbose-log').getAttribute('aria-checked')") != before,
            10, 0.1)

    def file(self):
        with open(self.config, "rb") as f:
            return f.read()

    def close(self):
        self.driver.close()

        def running():
            try:
                with open(f"/proc/{self.pid}/stat") as f:
                    return f.read().rsplit(")", 1)[1].split()[0] != "Z"
            except FileNotFoundError:
                return False
        if running():
            os.kill(self.pid, signal.SIGTERM)
            wait_for("the program to end", lambda: not running(), 10)


def make_folder(path):
    """False while a save the page started at boot still has its temporary copy there."""
    try:
        os.mkdir(path)
        return True
    except FileExistsError:
        return False


def test_every_failed_save_is_reported(desktop: Desktop):
    os.makedirs(desktop.data_dir, exist_ok=True)
    with open(os.path.join(desktop.data_dir, "config.json"), "w", encoding="utf-8") as f:
        json.dump({"timestamp_servers": fresh_speeds()}, f)
    program = Program(desktop)
    try:
        assert program.notice() is None, program.notice()
        blocker = os.path.join(desktop.data_dir, f"config.json.{program.pid}.store.tmp")
        wait_for("the store's temporary copy to be free", lambda: make_folder(blocker), 15, 0.02)
        before = program.file()

        program.toggle_verbose_log()
        text = program.wait_notice("设置无法保存", lambda n: n is not None)
        assert text.startswith("设置无法保存："), text
        assert ".store.tmp" in text, text

        # An account added now is shown as not saved, and the notice stays. (Without the remote
        # configuration the switch to it fails; the list is what must reach the file.)
        program.click("//div[contains(@class,'sidebar-foot')]//button")
        program.click("//button[normalize-space()='添加新账户']")
        program.type("//input[@aria-label='账户密钥']", DEMO_KEY)
        program.click("//div[@role='dialog']//button[normalize-space()='添加']")
        row = f"//*[@data-testid='account-row-{DEMO_KEY}']"
        wait_for("the unsaved mark", lambda: program.js(
            "const r = document.evaluate(arguments[0], document, null,"
            " XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;"
            "return r !== null && r.innerText.includes('未保存');", row), 15, 0.1)
        assert program.notice().startswith("设置无法保存："), program.notice()
        assert program.file() == before

        # Once the store can write again, the next write carries every change and the notice goes.
        os.rmdir(blocker)
        program.toggle_verbose_log()
        program.wait_notice("the notice to go", lambda n: n is None)
        saved = json.loads(program.file())
        assert saved["accounts"] == DEMO_KEY, saved
        assert saved["log_level"] == "info", saved
        program.click("//div[contains(@class,'sidebar-foot')]//button")
        wait_for("the unsaved mark to go", lambda: program.js(
            "return document.evaluate(arguments[0], document, null,"
            " XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue !== null"
            " && !document.body.innerText.includes('未保存')", row), 10, 0.1)
    finally:
        program.close()


def test_unreadable_settings_are_reported_and_opened_again(desktop: Desktop):
    os.makedirs(desktop.data_dir, exist_ok=True)
    broken = b'{"accounts": "' + DEMO_KEY.encode() + b'",'
    with open(os.path.join(desktop.data_dir, "config.json"), "wb") as f:
        f.write(broken)
    program = Program(desktop)
    try:
        text = program.wait_notice("设置无法读取", lambda n: n is not None)
        assert text.startswith("设置无法读取："), text
        assert "JSON" in text, text
        # A write while it is still unreadable changes nothing on disk.
        program.toggle_verbose_log()
        assert program.notice().startswith("设置无法读取："), program.notice()
        assert program.file() == broken

        # Mended: the next write opens it again, keeps its other keys and adds what the page holds.
        with open(program.config, "w", encoding="utf-8") as f:
            json.dump({"timestamp_servers": fresh_speeds(), "log_level": "debug"}, f)
        program.toggle_verbose_log()
        program.wait_notice("the notice to go", lambda n: n is None)
        saved = json.loads(program.file())
        # The switch went on, then off again: the page holds "info", and so does the file now.
        assert saved["log_level"] == "info", saved
        assert saved["accounts"] == "" and saved["network"] == "direct", saved
        assert saved["sign_prefs"]["sha256"] is True, saved
        assert len(saved["timestamp_servers"]) == len(BUILTIN_TSA), saved
    finally:
        program.close()


if __name__ == "__main__":
    main([test_every_failed_save_is_reported,
          test_unreadable_settings_are_reported_and_opened_again])
