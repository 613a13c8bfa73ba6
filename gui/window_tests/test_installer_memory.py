"""parse_installer in the real window: an installer crafted to fill the listing to its bounds
(about 93,000 rows of names of their own) is listed through the review wizard, as a user lists
it, and the peak memory of the program and its web processes together rises by at most 256 MiB
over their peak with the wizard open and idle."""

import os

from harness import Desktop, family, free_port, main, skip
from test_product import BUILD, Service, boot, upload_in_wizard, write_settings

CRAFTED = os.path.join(BUILD, "testsupport", "tarvok-crafted-installer")
RISE_BOUND = 256 << 20


def peak_bytes(pids):
    """The sum of each process's peak resident memory: at least the peak of them together."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as status:
                for line in status:
                    if line.startswith("VmHWM:"):
                        total += int(line.split()[1]) * 1024
        except OSError:
            pass
    return total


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
            processes = family(app.pid)
            idle = peak_bytes(processes)
            app.click(confirm)
            app.click("//button[contains(@class, 'choice') and contains(., '全新软件')]")
            # A generous guard against a hang: the listing itself takes seconds.
            app.wait_for_element("the installer listing", "//*[@data-step='innerFiles']", 120)
            warnings = app.js("return [...document.querySelectorAll("
                              "'[role=dialog] .notice-warning p')].map((p) => p.innerText)")
            assert any("列表只显示前" in w for w in warnings), warnings
            app.wait_js("rows in the list", "return /当前显示 [1-9]\\d* 个/.test("
                        "document.querySelector('[role=dialog]').innerText)"
                        " && document.querySelector('[data-testid=listing-box]')"
                        ".querySelectorAll('.listing-path').length > 0", 60)
            listed = peak_bytes(family(app.pid))
            rise = listed - idle
            print(f"peak of {len(processes)} processes: idle {idle >> 20} MiB, "
                  f"listed {listed >> 20} MiB, rise {rise >> 20} MiB")
            assert rise <= RISE_BOUND, f"the listing raised the peak by {rise >> 20} MiB"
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
