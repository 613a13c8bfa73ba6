"""The review wizard in the real window at its smallest size (760x520), against the local test
service: an NSIS installer whose listing has five warnings, some long, must leave the search box,
the file list and "全选当前结果" within reach of the mouse wheel over the dialog body, and the error
of a failed submission must show, not covered by the list.

The installer is made at run time from the committed carrier that stores its data uncompressed:
its inner zip and 7z are broken in place, two temporary files are renamed into archives (one
sharing the broken 7z's data, one a DLL), and one file's data length runs past the end."""

import os
import re
import struct
import zlib

from harness import Desktop, act_until, free_port, main
from test_product import FIXTURES, Service, boot, upload_in_wizard, write_settings

MIN_SIZE = (760, 520)
WHEEL_DOWN, WHEEL_UP = "5", "4"


def patch(data, needle, replace, offset=0):
    """Overwrites data at the single place where needle starts (plus offset)."""
    found = [m.start() for m in re.finditer(re.escape(needle), data)]
    assert len(found) == 1, (needle, found)
    at = found[0] + offset
    data[at:at + len(replace)] = replace


def many_warning_installer(folder):
    with open(os.path.join(FIXTURES, "inner", "carrier-stored.exe"), "rb") as f:
        data = bytearray(f.read())
    patch(data, b"PK\x05\x06", b"XX")  # inner.zip without its end record
    patch(data, b"7z\xbc\xaf\x27\x1c", b"\xff", 8)  # inner.7z with a wrong start-header checksum
    # "$PLUGINSDIR\keep.7z.bak" becomes "$PLUGINSDIR\keep.7z": it shares the broken 7z's data,
    # whose one warning names both records.
    patch(data, "keep.7z.bak".encode("utf-16le"), b"\0" * 8, len("keep.7z".encode("utf-16le")))
    # "$PLUGINSDIR\helper.dll" becomes "$PLUGINSDIR\helper.zip", an archive that is a DLL.
    patch(data, "helper.dll".encode("utf-16le"), "zip".encode("utf-16le"), 14)
    # a.txt's data (2400 bytes of text) runs past the end of the file: a record not decodable.
    patch(data, struct.pack("<I", 2400) + b"Inner archive", struct.pack("<I", 0x7FFFFF00))
    # The installer's own checksum (bytes 512 up to the trailer that ends its data) is made again:
    # an installer that fails it is refused as damaged, and these faults are meant to be listed.
    first = data.index(b"\xef\xbe\xad\xdeNullsoftInst") - 4
    trailer = first + struct.unpack_from("<I", data, first + 24)[0] - 4
    struct.pack_into("<I", data, trailer, zlib.crc32(data[512:trailer]))
    path = os.path.join(folder, "setup-many-warnings.exe")
    with open(path, "wb") as f:
        f.write(data)
    return path


# Where an element of the open dialog is, where the dialog body shows its content, and the footer.
LOCATE = """
const dialog = document.querySelector('[role=dialog]');
const s = arguments[0];
const el = s.startsWith('button=')
  ? [...dialog.querySelectorAll('button')].find((b) => b.innerText.trim() === s.slice(7))
  : dialog.querySelector(s);
if (!el) return null;
const body = dialog.querySelector('.dialog-body');
const box = (r) => [r.x, r.y, r.width, r.height];
return {el: box(el.getBoundingClientRect()), view: box(body.getBoundingClientRect()),
        footer: dialog.querySelector('.dialog-footer').getBoundingClientRect().y,
        top: body.scrollTop};
"""


def locate(app, selector):
    return app.js(LOCATE, selector)


def screen_point(app, x, y):
    left, top, _, _ = app.desktop.geometry(app.window)
    return str(round(left + x)), str(round(top + y))


def reach(app, selector, what):
    """Turns the wheel over the dialog body's margin until the element is wholly in view, as a user
    gets there; returns its box. Fails once the body no longer moves under the wheel."""
    for _ in range(60):
        at = locate(app, selector)
        assert at is not None, f"{what} is not in the dialog"
        x, y, _, height = at["el"]
        vx, vy, _, vheight = at["view"]
        if y >= vy - 0.5 and y + height <= vy + vheight + 0.5:
            assert y + height <= at["footer"] + 0.5, f"{what} ends below the footer: {at}"
            return at["el"]
        # A turn of the wheel can be lost while the view is busy: turned again until it moves.
        try:
            act_until("the body to scroll",
                      lambda: app.desktop.run(["xdotool", "mousemove",
                                               *screen_point(app, vx + 6, vy + vheight / 2),
                                               "click", WHEEL_DOWN if y > vy else WHEEL_UP]),
                      lambda: locate(app, selector)["top"] != at["top"], 2)
        except AssertionError:
            raise AssertionError(f"{what} cannot be scrolled into the dialog body: {at}")
    raise AssertionError(f"{what} is still out of view: {locate(app, selector)}")


def click(app, box):
    """A real click in the middle of a box of the page."""
    x, y, width, height = box
    app.desktop.run(["xdotool", "mousemove", *screen_point(app, x + width / 2, y + height / 2),
                     "click", "1"])


def uncovered(app, box):
    """The element at the middle of box, as a click there would find it."""
    x, y, width, height = box
    return app.js("const at = document.elementFromPoint(arguments[0], arguments[1]);"
                  "return at === null ? null : at.closest('button, .error-line, input')?.outerHTML"
                  " ?? at.outerHTML;", x + width / 2, y + height / 2)


def width(text):
    """Columns a text takes: a Chinese character as two."""
    return sum(2 if ord(c) >= 0x2E80 else 1 for c in text)


def settled(app):
    """No animation runs: the step has slid in and boxes stay where they are measured."""
    app.wait_js("the step to settle", "return document.getAnimations().length === 0")


def test_the_listing_step_at_the_smallest_size(desktop: Desktop):
    service = Service(desktop, desktop.home)
    desktop.env["https_proxy"] = f"http://127.0.0.1:{free_port()}"
    try:
        write_settings(desktop, service)
        installer = many_warning_installer(desktop.home)
        with boot(desktop, service) as app:
            app.wait_js("the account card",
                        "return document.querySelector('.account-card-name')?.innerText.trim()"
                        " === 'demo'")
            app.desktop.run(["xdotool", "windowsize", str(app.window), *map(str, MIN_SIZE)])
            app.wait_js("the page at 760x520", "return window.innerWidth === 760"
                        " && window.innerHeight === 520")
            app.click(upload_in_wizard(app, installer))
            app.click("//button[contains(@class, 'choice') and contains(., '全新软件')]")
            app.wait_for_element("the installer listing", "//*[@data-step='innerFiles']")
            settled(app)
            warnings = app.js("return [...document.querySelectorAll("
                              "'[role=dialog] .notice-warning p')].map((p) => p.innerText)")
            assert len(warnings) >= 5 and max(map(width, warnings)) > 80, warnings

            scrolls = app.js("const b = document.querySelector('[role=dialog] .dialog-body');"
                             "return b.scrollHeight > b.clientHeight + 1")
            assert scrolls, "the warnings leave room for everything: the test shows nothing"
            reach(app, "input[type=search]", "the search box")
            listing = reach(app, "[data-testid=listing-box]", "the file list")
            assert listing[3] >= 100, f"the list keeps room for rows: {listing}"
            select_all = reach(app, "button=全选当前结果", "全选当前结果")
            assert "全选当前结果" in (uncovered(app, select_all) or ""), uncovered(app, select_all)
            click(app, select_all)
            app.wait_js("a selection", "return /已选 [1-9]\\d* 个内部文件/.test("
                        "document.querySelector('[role=dialog] .dialog-footer').innerText)")
            app.screenshot("review-many-warnings-760x520")

            # With the service gone the submission fails; its error shows in the step.
            service.close()
            click(app, locate(app, "button=提交审核")["el"])
            app.wait_for_element("the submission error",
                                 "//div[@role='dialog']//*[contains(@class, 'error-line')]")
            settled(app)
            error = reach(app, ".error-line", "the submission error")
            listing = locate(app, "[data-testid=listing-box]")["el"]
            assert error[1] >= listing[1] + listing[3] or error[1] + error[3] <= listing[1], \
                f"the list covers the error: {error} {listing}"
            assert "error-line" in (uncovered(app, error) or ""), uncovered(app, error)
            app.screenshot("review-many-warnings-failed-760x520")
    finally:
        service.close()


if __name__ == "__main__":
    main([test_the_listing_step_at_the_smallest_size])
