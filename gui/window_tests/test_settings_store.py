"""The real page against the real settings store when config.json cannot be written or read.

Every save fails while the program runs: a folder stands where the store writes its temporary copy,
which stops root as well. The page must say so ("设置无法保存：…" with the store's reason), mark an
account added meanwhile, leave config.json as it was, and drop the notice once a save succeeds.
A config.json that cannot be read at start (not JSON, a folder, a link, no access): the page says
"设置无法读取：…" and never overwrites it; once it is mended under the running program it is read
again without any further change, the notice goes, the page takes its values, and only the changes
made meanwhile go over them: an account switched to in the page's default mode leaves the file's
mode as it was."""

import json
import os
import shutil
import signal
import time

from harness import PageDriver, Desktop, WebDriver, binary_arg, free_port, main, wait_for
from test_product import Service

BUILD = binary_arg()
PRODUCT = os.path.join(BUILD, "gui", "tarvok")
DEMO_KEY = "00000000-0000-0000-0000-000000000000"
BUILTIN_TSA = ["DigiCert", "Microsoft", "GlobalSign", "Certum", "SSL.com", "Sectigo"]


def fresh_speeds():
    """Time-stamp speeds young enough that no probe of the public servers starts."""
    now = int(time.time())
    return [{"name": n, "ewma_ms": 100, "updated_at": now} for n in BUILTIN_TSA]


class Program(PageDriver):
    """The program driven through its page; by default with no remote configuration it can reach."""

    def __init__(self, desktop, prefix=(), remote_config=None):
        self.desktop = desktop
        self.config = os.path.join(desktop.data_dir, "config.json")
        # A closed loopback port: the remote configuration fails at once, the page still runs.
        remote_config = remote_config or f"http://127.0.0.1:{free_port()}/config.json"
        self.driver = WebDriver(desktop, PRODUCT, ["--remote-config", remote_config], prefix)
        window = desktop.window("^Tarvok 自助签名客户端")
        self.pid = int(desktop.run(["xdotool", "getwindowpid", str(window)]))
        wait_for("the page to boot", lambda: self.js(
            "return document.querySelector('.sidebar') !== null &&"
            " document.querySelector('[aria-label=加载中]') === null"), interval=0.1)

    def notice(self):
        return self.js("const n = document.querySelector('.save-error');"
                       "return n === null ? null : n.innerText.trim();")

    def wait_notice(self, what, predicate):
        wait_for(what, lambda: predicate(self.notice()), interval=0.1)
        return self.notice()

    def click_when_ready(self, xpath):
        """Clicks once nothing covers the element any more (a switch of account settling)."""
        def clicked():
            try:
                self.click(xpath)
                return True
            except AssertionError as failure:
                if "not interactable" not in str(failure):
                    raise
                return False
        wait_for(f"{xpath} to take a click", clicked, interval=0.2)

    def toggle_verbose_log(self):
        """A write of the settings page: the log level."""
        self.click_when_ready("//button[contains(@class,'nav-item')][normalize-space()='设置']")
        before = self.js("return document.getElementById('verbose-log').getAttribute('aria-checked')")
        self.click("//button[@id='verbose-log']")
        wait_for("the switch to turn", lambda: self.js(
            "return document.getElementById('verbose-log').getAttribute('aria-checked')") != before,
            interval=0.1)

    def add_demo_account(self):
        """Adds the demonstration account and switches to it (which fails without the remote
        configuration)."""
        self.click("//div[contains(@class,'sidebar-foot')]//button")
        self.click("//button[normalize-space()='添加新账户']")
        self.type("//input[@aria-label='账户密钥']", DEMO_KEY)
        self.click("//div[@role='dialog']//button[normalize-space()='添加']")
        return f"//*[@data-testid='account-row-{DEMO_KEY}']"

    def has(self, xpath):
        return self.js("return document.evaluate(arguments[0], document, null,"
                       " XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue !== null", xpath)

    def file(self):
        with open(self.config, "rb") as f:
            return f.read()

    def close(self):
        self.driver.close()

        def running():
            try:
                with open(f"/proc/{self.pid}/stat") as f:
                    return f.read().rsplit(")", 1)[1].split()[0] != "Z"
            except (FileNotFoundError, ProcessLookupError):  # reaped between open and read
                return False
        if running():
            os.kill(self.pid, signal.SIGTERM)
            wait_for("the program to end", lambda: not running())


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
        wait_for("the store's temporary copy to be free", lambda: make_folder(blocker),
                 interval=0.02)
        before = program.file()

        program.toggle_verbose_log()
        text = program.wait_notice("设置无法保存", lambda n: n is not None)
        assert text.startswith("设置无法保存："), text
        assert ".store.tmp" in text, text

        # An account added now is shown as not saved, and the notice stays. (Without the remote
        # configuration the switch to it fails; the list is what must reach the file.)
        row = program.add_demo_account()
        wait_for("the unsaved mark", lambda: program.js(
            "const r = document.evaluate(arguments[0], document, null,"
            " XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;"
            "return r !== null && r.innerText.includes('未保存');", row), interval=0.1)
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
            " && !document.body.innerText.includes('未保存')", row), interval=0.1)
    finally:
        program.close()


KEY_1 = "11111111-aaaa-4bbb-8ccc-000000000001"
KEY_2 = "22222222-aaaa-4bbb-8ccc-000000000002"


def saved_settings():
    """What the user had: every key the page reads, none at its default."""
    return {"accounts": f"{KEY_1},{KEY_2}", "active_account": KEY_1, "network": "cdn",
            "sign_prefs": {"sha1": True, "sha256": False, "sha384": True, "sha512": False,
                           "append": True, "timestamp": {"mode": "none"}},
            "default_cert_id": 5, "log_level": "warn", "timestamp_servers": fresh_speeds()}


def write_json(path, value):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f)


# Root reads a file of mode 000 all the same: the program then runs without that power.
NO_DAC = ("setpriv", "--bounding-set=-dac_override,-dac_read_search",
          "--inh-caps=-dac_override,-dac_read_search")


class Unreadable:
    """One way config.json cannot be read: how to make it, what must stay of it, how to mend it."""

    def __init__(self, name, make, mend, prefix=()):
        self.name, self.make, self.mend, self.prefix = name, make, mend, prefix


def broken_json(config, good):
    with open(config, "wb") as f:
        f.write(json.dumps(good).encode()[:-1])


def folder(config, good):
    os.makedirs(os.path.join(config, "inside"))


def link(config, good):
    target = os.path.join(os.path.dirname(config), "elsewhere.json")
    write_json(target, good)
    os.symlink(target, config)


def no_access(config, good):
    write_json(config, good)
    os.chmod(config, 0)


def replace_by(good):
    def mend(config):
        if os.path.islink(config) or os.path.isfile(config):
            os.unlink(config)
        elif os.path.isdir(config):
            shutil.rmtree(config)
        write_json(config, good)
    return mend


def snapshot(path):
    """What stands at the path, without following a link."""
    info = os.lstat(path)
    if os.path.islink(path):
        return ("link", os.readlink(path))
    if os.path.isdir(path):
        return ("folder", sorted(os.listdir(path)))
    with open(path, "rb") as f:
        return ("file", info.st_mode & 0o777, f.read())


def without_speeds(settings):
    """The time-stamp speeds are the program's own to write while it runs."""
    return {k: v for k, v in settings.items() if k != "timestamp_servers"}


def test_mended_settings_keep_their_values(desktop: Desktop):
    good = saved_settings()
    kinds = [
        Unreadable("not JSON", broken_json, replace_by(good)),
        Unreadable("a folder", folder, replace_by(good)),
        Unreadable("a link", link, replace_by(good)),
        Unreadable("mode 000", no_access, lambda config: os.chmod(config, 0o600),
                   NO_DAC if os.geteuid() == 0 else ()),
    ]
    # The remote configuration is reachable, so the switch to the added account works and writes.
    service_folder = os.path.join(desktop.home, "service")
    os.makedirs(service_folder, exist_ok=True)
    service = Service(desktop, service_folder)
    try:
        for kind in kinds:
            print(f"  {kind.name}")
            shutil.rmtree(desktop.data_dir, ignore_errors=True)
            os.makedirs(desktop.data_dir, mode=0o700)
            kind.make(os.path.join(desktop.data_dir, "config.json"), good)
            program = Program(desktop, kind.prefix, service.remote_config)
            try:
                mend_while_running(program, kind, good)
            finally:
                program.close()
    finally:
        service.close()


def mend_while_running(program, kind, good):
    text = program.wait_notice("设置无法读取", lambda n: n is not None)
    assert text.startswith("设置无法读取："), (kind.name, text)
    before = snapshot(program.config)

    # Changes while it cannot be read: they hold, the file stays as it was. The page shows the
    # default mode, which the switch to the account uses but must not write.
    row = program.add_demo_account()
    wait_for("the account row", lambda: program.has(row), interval=0.1)
    wait_for("the switch to the account", lambda: program.has(
        f"//*[@data-testid='account-row-{DEMO_KEY}'][contains(normalize-space(), '当前')]"),
        interval=0.1)
    program.toggle_verbose_log()
    assert program.notice().startswith("设置无法读取："), (kind.name, program.notice())
    assert snapshot(program.config) == before, kind.name

    # Mended; no further change: the program reads it again on its own and writes the changes.
    kind.mend(program.config)
    program.wait_notice("the notice to go without a change", lambda n: n is None)
    saved = wait_for("the changes in the file", lambda: (
        lambda s: s if s.get("accounts", "").endswith(DEMO_KEY) else None)(
            json.loads(program.file())), interval=0.1)
    want = dict(good, accounts=f"{KEY_1},{KEY_2},{DEMO_KEY}", active_account=DEMO_KEY,
                log_level="debug")
    assert without_speeds(saved) == without_speeds(want), (kind.name, saved)
    assert "timestamp_servers" in saved, (kind.name, saved)

    # The page shows what the file holds: its accounts, the added one kept, its mode.
    program.click("//div[contains(@class,'sidebar-foot')]//button")
    for key in (KEY_1, KEY_2, DEMO_KEY):
        wait_for(f"the row of {key}", lambda k=key: program.has(
            f"//*[@data-testid='account-row-{k}']"), interval=0.1)


if __name__ == "__main__":
    main([test_every_failed_save_is_reported, test_mended_settings_keep_their_values])
