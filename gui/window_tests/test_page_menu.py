"""The view's right-click menu in the real window: none of the engine's browser items anywhere;
a text field offers cut, copy and paste in the interface's language, and they work."""

import os
import subprocess
import time

from harness import GUARD, Desktop, WebDriver, binary_arg, main, wait_for

BUILD = binary_arg()
APP = os.path.join(BUILD, "gui", "tarvok-window-test")

# Reads the names of the menu items the program shows, through the accessibility bus.
MENU_ITEMS = r"""
import sys
import gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi

def walk(node, depth=0):
    if node is None or depth > 8:
        return
    role = node.get_role()
    if role in (Atspi.Role.MENU_ITEM, Atspi.Role.CHECK_MENU_ITEM, Atspi.Role.RADIO_MENU_ITEM):
        if node.get_state_set().contains(Atspi.StateType.SHOWING):
            print(node.get_name())
        return
    if role == Atspi.Role.DOCUMENT_WEB:
        return  # the page itself: no menu there
    for i in range(node.get_child_count()):
        walk(node.get_child_at_index(i), depth + 1)

desktop = Atspi.get_desktop(0)
for i in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(i)
    if app is not None and app.get_process_id() == int(sys.argv[1]):
        walk(app)
"""

# Activates the shown menu item of that name, as a click on it would; prints whether it did.
ACTIVATE_ITEM = r"""
import sys
import gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi

def walk(node, depth=0):
    if node is None or depth > 8:
        return False
    role = node.get_role()
    if role == Atspi.Role.MENU_ITEM:
        states = node.get_state_set()
        if (states.contains(Atspi.StateType.SHOWING) and states.contains(Atspi.StateType.SENSITIVE)
                and node.get_name() == sys.argv[2]):
            return Atspi.Action.do_action(node, 0)
        return False
    if role == Atspi.Role.DOCUMENT_WEB:
        return False
    return any(walk(node.get_child_at_index(i), depth + 1) for i in range(node.get_child_count()))

desktop = Atspi.get_desktop(0)
done = False
for i in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(i)
    if app is not None and app.get_process_id() == int(sys.argv[1]):
        done = walk(app) or done
print("yes" if done else "no")
"""


def mapped_popups(desktop):
    """{id: (x, y, width, height)} of the mapped override-redirect windows on the screen: the
    menus (no window manager runs; GTK keeps small helpers of its own off-screen)."""
    out = desktop.run(["xwininfo", "-root", "-children"])
    ids = [line.split()[0] for line in out.splitlines() if line.strip().startswith("0x")]
    found = {}
    for window in ids:
        info = subprocess.run(["xwininfo", "-id", window], env=desktop.env, capture_output=True,
                              timeout=GUARD).stdout.decode()
        if "Map State: IsViewable" not in info or "Override Redirect State: yes" not in info:
            continue
        values = dict(line.strip().split(": ", 1) for line in info.splitlines()
                      if ": " in line)
        box = tuple(int(values[k]) for k in ("Absolute upper-left X", "Absolute upper-left Y",
                                              "Width", "Height"))
        if box[0] >= 0 and box[1] >= 0 and box[2] > 20 and box[3] > 20:
            found[window] = box
    return found


def new_menu(desktop, before):
    """The one menu that is shown now and was not before."""
    shown = [box for window, box in mapped_popups(desktop).items() if window not in before]
    return shown[0] if len(shown) == 1 else None


def settled_menu(desktop, before):
    """The new menu's box once GTK has put it in place (two readings alike)."""
    last = [None]

    def settled():
        box = new_menu(desktop, before)
        alike = box is not None and box == last[0]
        last[0] = box
        return box if alike else None

    return wait_for("the field's menu in place", settled, interval=0.2)


def choose(desktop, pid, name, before):
    """Activates the item through the accessibility bus: a pointer click on a menu that a busy
    machine is still settling may be taken for the end of the click that opened it."""
    wait_for(f"{name} to be activated", lambda: desktop.run(
        ["/usr/bin/python3", "-c", ACTIVATE_ITEM, str(pid), name]).strip() == "yes",
             interval=0.3)
    wait_for("the menu to close", lambda: not set(mapped_popups(desktop)) - before)


def menu_items(desktop, pid):
    return desktop.run(["/usr/bin/python3", "-c", MENU_ITEMS, str(pid)]).split("\n")[:-1]


def centre_of(driver, element_id):
    rect = driver.execute("const r = document.getElementById(arguments[0])"
                          ".getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2];",
                          element_id)
    return [round(v) for v in rect]


def right_click(desktop, window, at):
    desktop.run(["xdotool", "mousemove", "--window", str(window), str(at[0]), str(at[1]),
                 "click", "3"])


def test_no_browser_menu_and_chinese_edit_items(desktop: Desktop):
    # The accessibility bus tells the items' names.
    desktop.env.pop("NO_AT_BRIDGE", None)
    driver = WebDriver(desktop, APP, ["--page", "/menu.html"])
    try:
        wait_for("the page", lambda: driver.execute(
            "return document.getElementById('state').textContent") == "splash closed")
        window = desktop.window("^Tarvok 自助签名客户端")
        pid = int(desktop.run(["xdotool", "getwindowpid", str(window)]))
        before = set(mapped_popups(desktop))

        # Nowhere outside a text field: no menu at all.
        right_click(desktop, window, centre_of(driver, "plain"))
        time.sleep(1)
        assert not set(mapped_popups(desktop)) - before, "a menu showed over plain text"

        # A text field with its text selected: the three items; the middle one copies, and in
        # the empty field the menu's paste puts the copied text in. The round is tried up to
        # three times, as a busy machine may lose the selection or the focus between the steps; a
        # menu whose items do nothing fails every one.
        pasted = lambda: driver.execute("return document.getElementById('target').value")
        for round_ in range(3):
            driver.execute("document.getElementById('target').value = ''")
            source = centre_of(driver, "source")
            desktop.run(["xdotool", "mousemove", "--window", str(window), *map(str, source),
                         "click", "1", "key", "ctrl+a"])
            wait_for("the field's text selected", lambda: driver.execute(
                "const f = document.getElementById('source'); return document.activeElement === f"
                " && f.selectionStart === 0 && f.selectionEnd === f.value.length"))
            right_click(desktop, window, source)
            settled_menu(desktop, before)
            items = wait_for("its items", lambda: menu_items(desktop, pid))
            assert items == ["剪切", "复制", "粘贴"], items
            choose(desktop, pid, "复制", before)

            target = centre_of(driver, "target")
            desktop.run(["xdotool", "mousemove", "--window", str(window), *map(str, target),
                         "click", "1"])
            wait_for("the empty field in focus", lambda: driver.execute(
                "return document.activeElement === document.getElementById('target')"))
            right_click(desktop, window, target)
            settled_menu(desktop, before)
            choose(desktop, pid, "粘贴", before)
            try:
                wait_for("the pasted text", lambda: pasted() == "签名 copy paste 123")
                break
            except AssertionError:
                print(f"round {round_ + 1}: the empty field holds {pasted()!r} after the paste")
        else:
            raise AssertionError(f"the empty field holds {pasted()!r} after three rounds")
    finally:
        driver.close()


if __name__ == "__main__":
    main([test_no_browser_menu_and_chinese_edit_items])
