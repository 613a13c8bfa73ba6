"""Ways out of the real program while it signs: a hang-up, a Ctrl-\\, a user or real-time signal,
the script engine's signal or a fault's sent by another program, and the loss of the display
let the files being written finish, and an end waits for no file that has not begun its write;
a file-size limit below a file's size fails that file, which is put back, and the program goes
on.

Each test signs large cabinets without a reserve area (signing moves all their data, a write of
a second or more), a PE and an installer package and, in a second run, small files whose
time-stamp server takes the request and never answers. The end comes at a cabinet's first
"write" progress event. Afterwards every file is either untouched or signed and sound, the held
files are untouched and were never uploaded, and the program was gone within a second of its
last write."""

import datetime
import hashlib
import os
import resource
import shutil
import signal
import struct
import subprocess
import time

import test_product as product
from harness import GUARD, Desktop, HeldServer, main, wait_for

CABINET_BYTES = 192 * 1024 * 1024
CABINETS = 3
BLOCK = 32768
# After the last write has been read back and checked, the program flushes its settings and log and
# ends. The bound leaves room for the sanitized build's leak check at its end on a loaded machine
# (over a second), and stays far below the 30 s an end that waited for the held time-stamps would
# take. It counts from the check, not the file's last change: reading a 192 MiB cabinet back takes
# the sanitized build many seconds on a loaded machine, and is part of the write.
LAST_WRITE_TO_END = 5.0


def sanitized_build():
    with open(os.path.join(product.BUILD, "CMakeCache.txt"), encoding="utf-8") as cache:
        return "TARVOK_SANITIZE:BOOL=ON" in cache.read()


# The sanitized build reads a 192 MiB cabinet back and checks it after its last byte, which on
# two loaded cores takes it 7-22 s; still short of the 30 s held time-stamps would add.
if sanitized_build():
    LAST_WRITE_TO_END = 25.0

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


def signed_and_sound(service, path):
    """osslsigncode's verdict on a file signed without a time-stamp."""
    result = subprocess.run(["osslsigncode", "verify", "-in", path,
                             "-CAfile", os.path.join(service.pki, "root.pem")],
                            capture_output=True, timeout=GUARD)
    out = result.stdout.decode(errors="replace") + result.stderr.decode(errors="replace")
    return result.returncode == 0 and "Succeeded" in out, out


def logged(desktop, text):
    with open(os.path.join(desktop.data_dir, "log.log"), encoding="utf-8") as log:
        return text in log.read()


def last_logged(desktop, text):
    """The time of the last log line holding text, in seconds since the epoch; None if none."""
    with open(os.path.join(desktop.data_dir, "log.log"), encoding="utf-8") as log:
        stamps = [line[1:24] for line in log if line.startswith("[") and text in line]
    if not stamps:
        return None
    return datetime.datetime.strptime(max(stamps), "%Y-%m-%d %H:%M:%S.%f").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def wait_for_account(app):
    app.wait_js("the account card",
                "return document.querySelector('.account-card-name')?.innerText.trim() === 'demo'")


def default_action(signum):
    """What the signal does to a process that leaves it at its default, asked of the kernel:
    "ends", "stops", "ignored", or "unsettable" (SIGKILL, SIGSTOP and the C library's own)."""
    child = os.fork()
    if child == 0:
        try:
            signal.signal(signum, signal.SIG_DFL)
        except (OSError, ValueError):
            os._exit(2)
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        signal.pthread_sigmask(signal.SIG_UNBLOCK, [signum])
        os.kill(os.getpid(), signum)
        os._exit(0)
    _, status = os.waitpid(child, os.WUNTRACED)
    if os.WIFSTOPPED(status):
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)
        return "stops"
    if os.WIFSIGNALED(status):
        return "ends"
    return "unsettable" if os.WEXITSTATUS(status) == 2 else "ignored"


FAULTS = {signal.SIGSEGV, signal.SIGBUS, signal.SIGILL, signal.SIGFPE, signal.SIGABRT,
          signal.SIGTRAP, signal.SIGSYS}


def check_dispositions(pid):
    """Every signal that would end the running program is caught or ignored by it; the script
    engine's SIGUSR1 and the faults through the handler in front of the engine's and the C
    library's."""
    with open(f"/proc/{pid}/status") as status:
        fields = dict(line.split(":\t", 1) for line in status.read().splitlines() if ":\t" in line)
    caught, ignored = int(fields["SigCgt"], 16), int(fields["SigIgn"], 16)
    left = []
    for signum in range(1, signal.SIGRTMAX + 1):
        if default_action(signum) != "ends":
            continue
        bit = 1 << (signum - 1)
        if signum == signal.SIGXFSZ:
            if not ignored & bit:
                left.append(signum)
        elif not (caught | ignored) & bit:
            left.append(signum)
    assert not left, f"signals that still end the program at once: {left}"


def put_pe_and_package(desktop, folder):
    paths = []
    for name in ["pe32.exe", "streams.msi"]:
        paths.append(os.path.join(folder, name))
        shutil.copyfile(os.path.join(product.FIXTURES, "files", name), paths[-1])
    return paths


def put_cabinets(folder, count):
    os.makedirs(folder, exist_ok=True)
    cabinets = [os.path.join(folder, f"big-{i}.cab") for i in range(count)]
    for path in cabinets:
        write_cabinet(path, CABINET_BYTES)
    return cabinets


def interrupted_run(desktop, end_program, cabinet_count=CABINETS):
    """Two runs under way, the large cabinets, a PE and a package reaching their write and the
    small files held at their time-stamp; end_program(app) is called at a cabinet's first
    "write" event."""
    service = product.Service(desktop, desktop.home, SERVICE_CONFIG)
    held_tsa = HeldServer()
    try:
        product.write_settings(desktop, service)
        small = product.put_files(desktop)
        folder = os.path.join(desktop.home, "large run")
        cabinets = put_cabinets(folder, cabinet_count)
        large = cabinets + put_pe_and_package(desktop, folder)
        before = {path: digest(path) for path in small + large}

        app = product.App(desktop, service)
        try:
            wait_for_account(app)
            check_dispositions(app.pid)
            app.record_progress()
            product.start_run(app, service, small, "held",
                              {"mode": "server", "address": held_tsa.url}, append=False)
            wait_for("the small files at their time-stamp", lambda: {
                f for f, stage, _ in app.js("return window.productProgress")
                if stage == "timestamp"} == set(small))
            product.start_run(app, service, large, "large", {"mode": "none"}, append=False)
            wait_for("a cabinet's first write", lambda: any(
                stage == "write" and f in cabinets
                for f, stage, _ in app.js("return window.productProgress")), interval=0.02)
            end_program(app)
            # Polled often: the moment it is seen to end is what the bound below measures.
            wait_for("the program to end", lambda: not app.running(), interval=0.01)
            ended = time.time()
        finally:
            app.close()

        # The held files never began a write: untouched, and nothing of theirs was uploaded.
        for path in small:
            assert digest(path) == before[path], path
        uploaded = [line.split(", ")[1] for line in service.archive_uploads()]
        assert not set(uploaded) & {os.path.basename(p) for p in small}, uploaded
        # The large run: each untouched or signed and sound; the end waited for one at least.
        signed = [p for p in large if digest(p) != before[p]]
        for path in signed:
            ok, out = signed_and_sound(service, path)
            assert ok, (path, out)
        assert set(signed) & set(cabinets), "no cabinet was written"
        assert logged(desktop, "个正在写入的文件完成后退出"), "the end did not wait for a write"
        last_write = max(os.stat(p).st_mtime for p in signed)
        # A check that ends after the exit began is not always logged; then the last change counts.
        checked = last_logged(desktop, "签名校验通过")
        done = last_write if checked is None else max(checked, last_write)
        assert ended - done < LAST_WRITE_TO_END, (ended, checked, last_write)
    finally:
        held_tsa.close()
        service.close()


def test_hang_up_lets_the_writes_finish(desktop: Desktop):
    interrupted_run(desktop, lambda app: os.kill(app.pid, signal.SIGHUP))


def test_lost_display_lets_the_writes_finish(desktop: Desktop):
    xvfb = desktop.processes[0]

    def kill_display(app):
        xvfb.kill()
        xvfb.wait(GUARD)
    interrupted_run(desktop, kill_display)


def test_quit_from_the_terminal_lets_the_writes_finish(desktop: Desktop):
    interrupted_run(desktop, lambda app: os.kill(app.pid, signal.SIGQUIT), 2)


def test_user_signal_lets_the_writes_finish(desktop: Desktop):
    interrupted_run(desktop, lambda app: os.kill(app.pid, signal.SIGUSR2), 2)


def test_real_time_signal_lets_the_writes_finish(desktop: Desktop):
    interrupted_run(desktop, lambda app: os.kill(app.pid, signal.SIGRTMIN + 1), 2)


def test_engine_signal_from_outside_lets_the_writes_finish(desktop: Desktop):
    """The script engine's own signal, sent by another program, ends the program in order."""
    interrupted_run(desktop, lambda app: os.kill(app.pid, signal.SIGUSR1), 2)


def test_fault_signals_from_outside_let_the_writes_finish(desktop: Desktop):
    """A fault's signal sent with kill is no fault: the program ends in order."""
    interrupted_run(desktop, lambda app: os.kill(app.pid, signal.SIGSYS), 2)


def test_file_size_limit_puts_the_file_back(desktop: Desktop):
    """The kernel's SIGXFSZ in the middle of a cabinet's write: that file fails with its reason
    and is put back under the same limit; the PE and the package are signed; the program goes on."""
    service = product.Service(desktop, desktop.home, SERVICE_CONFIG)
    try:
        product.write_settings(desktop, service)
        folder = os.path.join(desktop.home, "large run")
        cabinets = put_cabinets(folder, 1)
        others = put_pe_and_package(desktop, folder)
        before = {path: digest(path) for path in cabinets + others}
        app = product.App(desktop, service)
        try:
            wait_for_account(app)
            desktop.run(["prlimit", f"--pid={app.pid}", f"--fsize={CABINET_BYTES // 2}"])
            product.start_run(app, service, cabinets + others, "limited", {"mode": "none"},
                              append=False)
            answer = app.wait_js("the run's answer", "return window.runs.limited")
            assert answer["ok"], answer
            results = {r["file"]: r for r in answer["value"]}
            assert app.running(), "the file-size limit ended the program"
        finally:
            app.close()
        for path in cabinets:
            assert not results[path]["ok"], results[path]
            assert "文件过大" in results[path]["error"], results[path]
            assert digest(path) == before[path], f"{path} was not put back"
        for path in others:
            assert results[path]["ok"], results[path]
            ok, out = signed_and_sound(service, path)
            assert ok, (path, out)
    finally:
        service.close()


if __name__ == "__main__":
    main([test_hang_up_lets_the_writes_finish, test_lost_display_lets_the_writes_finish,
          test_quit_from_the_terminal_lets_the_writes_finish,
          test_user_signal_lets_the_writes_finish, test_real_time_signal_lets_the_writes_finish,
          test_engine_signal_from_outside_lets_the_writes_finish,
          test_fault_signals_from_outside_let_the_writes_finish,
          test_file_size_limit_puts_the_file_back])
