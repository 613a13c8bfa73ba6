"""Ways out of the real program while it signs: a hang-up and the loss of the display let the
files being written finish, and an end waits for no file that has not begun its write.

Each test signs large cabinets without a reserve area (signing moves all their data, a write of
a second or more) and, in a second run, small files whose time-stamp server takes the request
and never answers. The end comes at the first "write" progress event. Afterwards every file is
either untouched or signed and sound, the held files are untouched and were never uploaded, and
the program was gone within a second of its last write."""

import hashlib
import os
import signal
import socket
import struct
import subprocess
import threading
import time

import test_product as product
from harness import Desktop, main, wait_for

CABINET_BYTES = 192 * 1024 * 1024
CABINETS = 3
BLOCK = 32768
# After the last write the program flushes its settings and log and ends.
LAST_WRITE_TO_END = 1.0

SERVICE_CONFIG = dict(product.SERVICE_CONFIG)
SERVICE_CONFIG["accounts"] = [dict(product.SERVICE_CONFIG["accounts"][0],
                                   signPassword=product.PASSWORD)]


def write_cabinet(path, payload_bytes):
    """An uncompressed cabinet of one file of random bytes, with no reserve area in its header."""
    name = b"PAYLOAD.BIN\0"
    blocks = (payload_bytes + BLOCK - 1) // BLOCK
    header_size, folder_size = 36, 8
    files_at = header_size + folder_size
    data_at = files_at + 16 + len(name)
    total = data_at + blocks * 8 + payload_bytes
    with open(path, "wb") as out:
        out.write(struct.pack("<4sIIIIIBBHHHHH", b"MSCF", 0, total, 0, files_at, 0, 3, 1,
                              1, 1, 0, 0, 0))
        out.write(struct.pack("<IHH", data_at, blocks, 0))
        out.write(struct.pack("<IIHHHH", payload_bytes, 0, 0, 0x5a21, 0, 0x20) + name)
        left = payload_bytes
        while left:
            size = min(BLOCK, left)
            out.write(struct.pack("<IHH", 0, size, size) + os.urandom(size))
            left -= size


def digest(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


class HeldServer:
    """A time-stamp server that takes every request and never answers."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}/"
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.held.append(connection)

    def close(self):
        self.listener.close()
        for connection in self.held:
            connection.close()


def signed_and_sound(service, path):
    """osslsigncode's verdict on a file signed without a time-stamp."""
    result = subprocess.run(["osslsigncode", "verify", "-in", path,
                             "-CAfile", os.path.join(service.pki, "root.pem")],
                            capture_output=True, timeout=120)
    out = result.stdout.decode(errors="replace") + result.stderr.decode(errors="replace")
    return result.returncode == 0 and "Succeeded" in out, out


def logged(desktop, text):
    with open(os.path.join(desktop.data_dir, "log.log"), encoding="utf-8") as log:
        return text in log.read()


def interrupted_run(desktop, end_program):
    """Two runs under way, the large cabinets reaching their write and the small files held at
    their time-stamp; end_program(app) is called at the first "write" event."""
    service = product.Service(desktop, desktop.home, SERVICE_CONFIG)
    held_tsa = HeldServer()
    try:
        product.write_settings(desktop, service)
        small = product.put_files(desktop)
        folder = os.path.join(desktop.home, "cabinets")
        os.mkdir(folder)
        cabinets = [os.path.join(folder, f"big-{i}.cab") for i in range(CABINETS)]
        for path in cabinets:
            write_cabinet(path, CABINET_BYTES)
        before = {path: digest(path) for path in small + cabinets}

        app = product.App(desktop, service)
        try:
            app.wait_js("the account card",
                        "return document.querySelector('.account-card-name')?.innerText.trim()"
                        " === 'demo'")
            app.record_progress()
            product.start_run(app, service, small, "held",
                              {"mode": "server", "address": held_tsa.url}, append=False)
            wait_for("the small files at their time-stamp", lambda: {
                f for f, stage, _ in app.js("return window.productProgress")
                if stage == "timestamp"} == set(small), 30, 0.05)
            product.start_run(app, service, cabinets, "cabinets", {"mode": "none"},
                              append=False)
            wait_for("the first write", lambda: any(
                stage == "write" for _, stage, _ in app.js("return window.productProgress")),
                60, 0.02)
            end_program(app)
            wait_for("the program to end", lambda: not app.running(), 60, 0.01)
            ended = time.time()
        finally:
            app.close()

        # The held files never began a write: untouched, and nothing of theirs was uploaded.
        for path in small:
            assert digest(path) == before[path], path
        uploaded = [line.split(", ")[1] for line in service.archive_uploads()]
        assert not set(uploaded) & {os.path.basename(p) for p in small}, uploaded
        # The cabinets: each untouched or signed and sound; the end waited for one at least.
        signed = [p for p in cabinets if digest(p) != before[p]]
        for path in signed:
            ok, out = signed_and_sound(service, path)
            assert ok, (path, out)
        assert signed, "no cabinet was written"
        assert logged(desktop, "个正在写入的文件完成后退出"), "the end did not wait for a write"
        last_write = max(os.stat(p).st_mtime for p in signed)
        assert ended - last_write < LAST_WRITE_TO_END, (ended, last_write)
    finally:
        held_tsa.close()
        service.close()


def test_hang_up_lets_the_writes_finish(desktop: Desktop):
    interrupted_run(desktop, lambda app: os.kill(app.pid, signal.SIGHUP))


def test_lost_display_lets_the_writes_finish(desktop: Desktop):
    xvfb = desktop.processes[0]

    def kill_display(app):
        xvfb.kill()
        xvfb.wait(10)
    interrupted_run(desktop, kill_display)


if __name__ == "__main__":
    main([test_hang_up_lets_the_writes_finish, test_lost_display_lets_the_writes_finish])
