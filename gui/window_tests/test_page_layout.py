"""The real page in the real window at its smallest size (760x520): a long unbroken settings reason
wraps inside its notice with no sideways scroll and its icon keeps its size, and closing a dialog
gives the keyboard focus back to the control that opened it."""

import os

from harness import Desktop, wait_for
from test_settings_store import Program, binary_arg, main

binary_arg()
MIN_SIZE = (760, 520)


def shrink(desktop, program):
    window = desktop.window("^Tarvok 自助签名客户端")
    desktop.run(["xdotool", "windowsize", str(window), *map(str, MIN_SIZE)])
    wait_for("the page at 760 px", lambda: program.js("return window.innerWidth") == MIN_SIZE[0],
             interval=0.1)


def test_a_long_reason_wraps_at_the_smallest_size(desktop: Desktop):
    # A folder name of 120 letters puts an unbroken run of that length into the reason.
    desktop.env["XDG_CONFIG_HOME"] = os.path.join(desktop.home, "c" * 120)
    os.makedirs(desktop.data_dir)
    with open(os.path.join(desktop.data_dir, "config.json"), "wb") as f:
        f.write(b"{ not json")
    program = Program(desktop)
    try:
        shrink(desktop, program)
        text = program.wait_notice("设置无法读取", lambda n: n is not None)
        assert "c" * 120 in text, text
        sizes = program.js(
            "const root = document.scrollingElement, main = document.querySelector('.main'),"
            " n = document.querySelector('.save-error'), icon = n.querySelector('svg').getBoundingClientRect();"
            "return {page: root.scrollWidth - root.clientWidth, main: main.scrollWidth - main.clientWidth,"
            " notice: n.scrollWidth - n.clientWidth, height: n.getBoundingClientRect().height,"
            " icon: [icon.width, icon.height]};")
        assert sizes["page"] <= 0 and sizes["main"] <= 0 and sizes["notice"] <= 0, sizes
        assert sizes["height"] > 30, sizes
        assert sizes["icon"] == [16, 16], sizes
    finally:
        program.close()


def test_closing_a_dialog_gives_the_focus_back(desktop: Desktop):
    program = Program(desktop)
    try:
        shrink(desktop, program)
        program.click("//div[contains(@class,'sidebar-foot')]//button")
        opener = "//button[normalize-space()='添加新账户']"
        for close in ("//div[@role='dialog']//button[normalize-space()='取消']",
                      "//div[@role='dialog']//button[@aria-label='关闭']"):
            program.click(opener)
            wait_for("the dialog", lambda: program.js(
                "return document.querySelector('[role=dialog]') !== null"), interval=0.1)
            program.click(close)
            wait_for("the dialog to close", lambda: program.js(
                "return document.querySelector('[role=dialog]') === null"), interval=0.1)
            focused = program.js("const a = document.activeElement;"
                                 "return a === document.body ? 'body' : a.innerText.trim();")
            assert focused == "添加新账户", (close, focused)
    finally:
        program.close()


if __name__ == "__main__":
    main([test_a_long_reason_wraps_at_the_smallest_size, test_closing_a_dialog_gives_the_focus_back])
