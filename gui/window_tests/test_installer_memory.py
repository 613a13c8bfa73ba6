"""parse_installer in the real window: an installer crafted to fill the listing to its bounds
(about 93,000 rows of names of their own) is listed through the review wizard, as a user lists
it, and the peak memory of each process rises within its own share over its peak with the wizard
open and idle: the program by its listing's (the account, the reply's text), each process below it
by the page's (the reply it holds). Their sum is no bound: the two peaks need not meet in time,
and the sum moves with both."""

import os

from harness import Desktop, family, free_port, main, skip
from test_product import BUILD, Service, boot, upload_in_wizard, write_settings

CRAFTED = os.path.join(BUILD, "testsupport", "tarvok-crafted-installer")
PROGRAM_RISE_BOUND = 176 << 20
WEB_RISE_BOUND = 128 << 20


def peaks(pids):
    """Each process's peak resident memory by its pid; a process already gone is left out."""
    found = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as status:
                for line in status:
                    if line.startswith("VmHWM:"):
                        found[pid] = int(line.split()[1]) * 1024
        except OSError:
            pass
    return found


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return comm.read().strip()
    except OSError:
        return "?"


def test_a_listing_at_its_bounds_fits_the_window(desktop: Desktop):
    service = Service(desktop, desktop.home)
    desktop.env["https_proxy"] = f"http://127.0.0.1:{free_port()}"
    try:
        write_settings(desktop, service)
        installer = os.path.join(desktop.home, "setup-crafted.exe")
        desktop.run([CRAFTED, installer, "100000", "100", "name-suffixes"])
        with boot(desktop, service) as app:
            app.wait_js("the account card",
                        "return document.querySelector('.account-card-name')?.innerText.trim()"
                        " === 'demo'")
            confirm = upload_in_wizard(app, installer)
            idle = peaks(family(app.pid))
            app.click(confirm)
            app.click("//button[contains(@class, 'choice') and contains(., '全新软件')]")
            app.wait_for_element("the installer listing", "//*[@data-step='innerFiles']")
            warnings = app.js("return [...document.querySelectorAll("
                              "'[role=dialog] .notice-warning p')].map((p) => p.innerText)")
            assert any("列表只显示前" in w for w in warnings), warnings
            app.wait_js("rows in the list", "return /当前显示 [1-9]\\d* 个/.test("
                        "document.querySelector('[role=dialog]').innerText)"
                        " && document.querySelector('[data-testid=listing-box]')"
                        ".querySelectorAll('.listing-path').length > 0")
            listed = peaks(family(app.pid))
            over = []
            for pid, peak in listed.items():
                # A process started since counts from nothing.
                rise = peak - idle.get(pid, 0)
                bound = PROGRAM_RISE_BOUND if pid == app.pid else WEB_RISE_BOUND
                print(f"{name_of(pid)} ({pid}): idle {idle.get(pid, 0) >> 20} MiB, "
                      f"listed {peak >> 20} MiB, rise {rise >> 20} MiB of {bound >> 20}")
                if rise > bound:
                    over.append(f"{name_of(pid)} rose by {rise >> 20} MiB")
            assert app.pid in listed, "the program is gone"
            assert not over, over
    finally:
        service.close()


def sanitized_build():
    with open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8") as cache:
        return any(line.strip() == "TARVOK_SANITIZE:BOOL=ON" for line in cache)


if __name__ == "__main__":
    if sanitized_build():
        # The sanitizer keeps freed memory in quarantine: peaks measure it, not the program.
        skip("peak memory is measured in builds without the sanitizer")
    main([test_a_listing_at_its_bounds_fits_the_window])
