"""Preparation and signing of a cabinet and a large installer package against their peers.

Builds a CAB without a reserve area (gcab, 50 MiB by default, so signing grows its header) and an
MSI (msibuild, one big stream, 800 MiB by default) from random payloads, then times, on the same
files and machine:
  prepare  tarvok-sigtool prepare --alg sha256      against  openssl dgst -sha256 of the file
  sign     tarvok-sigtool sign against a local       against  osslsigncode sign with a local key
           tarvok-devservice, no time-stamp                   (writes a new file)
Signing the package runs without its peer, which holds a whole package in memory and takes half a
minute for a large one: that line is there for our peak memory.
The runs are paired: each run of ours is followed (or, every other time, preceded) by one of the
peer, and the ratio is the median of the pairs' own ratios, so that both sides of a ratio ran
under the same load; "cpu" is the same for the processes' CPU time (user and system), which a
loaded machine disturbs less than the wall time (our hashing beside the writes shows in it).
Each line shows the machine's load average around its runs, the peak memory
of each side and how much each side read and wrote, in file sizes (the passes over the file;
reaped children's I/O is counted in ours).
Goals, on an idle machine: sign cab <= 0.8x osslsigncode; peak memory of prepare and sign of the
large package <= 24 MiB.

Usage: /usr/bin/python3 bench/package_ratio.py BUILD_DIR [CAB_MIB] [MSI_MIB] [RUNS]
Needs msibuild (msitools), gcab, osslsigncode and openssl on PATH.
"""

import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

DEMO_KEY = "00000000-0000-0000-0000-000000000000"


def io_counts():
    counts = {}
    with open("/proc/self/io") as f:
        for line in f:
            name, value = line.split(":")
            counts[name] = int(value)
    return counts["rchar"], counts["wchar"]


def run(argv, before=None):
    """Runs argv once; returns seconds, peak RSS in MiB, bytes read and written, CPU seconds."""
    if before:
        before()
    read0, written0 = io_counts()
    started = time.monotonic()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.monotonic() - started
    stderr = child.stderr.read()
    child.stderr.close()
    read1, written1 = io_counts()
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{' '.join(argv)} failed: {stderr.decode(errors='replace')}")
    return (elapsed, usage.ru_maxrss / 1024, read1 - read0, written1 - written0,
            usage.ru_utime + usage.ru_stime)


def paired_runs(ours, peer, runs):
    """ours and peer are (argv, before); returns the summaries of both, the median of the
    per-pair ratios and the load average before and after."""
    run(*ours)  # warm the page cache and the binaries
    run(*peer)
    load_before = os.getloadavg()[0]
    mine, theirs, ratios, cpu_ratios = [], [], [], []
    for i in range(runs):
        if i % 2 == 0:
            o = run(*ours)
            p = run(*peer)
        else:
            p = run(*peer)
            o = run(*ours)
        mine.append(o)
        theirs.append(p)
        ratios.append(o[0] / p[0])
        cpu_ratios.append(o[4] / p[4] if p[4] > 0 else 0.0)
    load_after = os.getloadavg()[0]

    medians = (statistics.median(ratios), statistics.median(cpu_ratios))
    return summary(mine), summary(theirs), medians, load_before, load_after


def single_runs(ours, runs):
    """The same for our side alone; the peer's columns stay empty."""
    run(*ours)
    load_before = os.getloadavg()[0]
    mine = [run(*ours) for _ in range(runs)]
    return summary(mine), None, None, load_before, os.getloadavg()[0]


def summary(results):
    return (statistics.median(r[0] for r in results), max(r[1] for r in results),
            results[-1][2], results[-1][3], statistics.median(r[4] for r in results))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port):
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"nothing listens on port {port}")


def write_payload(path, mib):
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(os.urandom(1024 * 1024))


def main():
    build = os.path.abspath(sys.argv[1])
    cab_mib = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    msi_mib = int(sys.argv[3]) if len(sys.argv) > 3 else 800
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    for tool in ("msibuild", "gcab", "osslsigncode", "openssl"):
        if shutil.which(tool) is None:
            raise SystemExit(f"{tool} is missing (apt-get install msitools gcab osslsigncode openssl)")
    sigtool = os.path.join(build, "testsupport", "tarvok-sigtool")
    devservice = os.path.join(build, "testsupport", "tarvok-devservice")

    work = tempfile.mkdtemp(prefix="tarvok-package-bench-")
    service = None
    try:
        payload = os.path.join(work, "BIG.bin")
        write_payload(payload, cab_mib)
        subprocess.run(["gcab", "-c", "-n", "big.cab", "BIG.bin"], cwd=work, check=True)
        write_payload(payload, msi_mib)
        subprocess.run(["msibuild", "big.msi", "-a", "Payload", "BIG.bin"], cwd=work, check=True)
        os.remove(payload)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        "key.pem", "-out", "cert.pem", "-days", "2", "-subj", "/CN=bench"],
                       cwd=work, check=True, capture_output=True)

        port, tsa_port = free_port(), free_port()
        service = subprocess.Popen([devservice, "--port", str(port), "--tsa-port", str(tsa_port),
                                    "--pki-dir", os.path.join(work, "pki")],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(port)
        api = f"http://127.0.0.1:{port}/v1"

        rows = []
        for kind in ("cab", "msi"):
            source = os.path.join(work, f"big.{kind}")
            size = os.path.getsize(source)
            result = paired_runs(([sigtool, "prepare", source, "--alg", "sha256"], None),
                                 (["openssl", "dgst", "-sha256", source], None), runs)
            rows.append((f"prepare {kind}", "openssl dgst", size, result))

            target = os.path.join(work, f"signed.{kind}")
            peer_out = os.path.join(work, f"peer.{kind}")

            def fresh_copy(target=target, source=source):
                shutil.copyfile(source, target)

            def no_output(peer_out=peer_out):
                if os.path.exists(peer_out):
                    os.remove(peer_out)

            ours = ([sigtool, "sign", target, "--api", api, "--key", DEMO_KEY, "--password",
                     "demo", "--timestamp", "none"], fresh_copy)
            if kind == "msi":
                result = single_runs(ours, min(runs, 3))
                rows.append((f"sign {kind}", "-", size, result))
            else:
                peer = (["osslsigncode", "sign", "-certs", os.path.join(work, "cert.pem"), "-key",
                         os.path.join(work, "key.pem"), "-h", "sha256", "-in", source, "-out",
                         peer_out], no_output)
                result = paired_runs(ours, peer, runs)
                rows.append((f"sign {kind}", "osslsigncode", size, result))
            os.remove(target)
            no_output()

        print(f"\ncab {cab_mib} MiB, msi {msi_mib} MiB payload; {runs} paired runs after one "
              f"warm-up each; {os.cpu_count()} CPUs")
        print(f"{'work':<12} {'peer':<13} {'ours s':>7} {'peer s':>7} {'ratio':>6} {'cpu':>5} "
              f"{'ours MiB':>9} {'peer MiB':>9} {'ours r/w':>10} {'peer r/w':>10} {'load':>11}")
        for work_name, peer_name, size, (o, p, ratio, load0, load1) in rows:
            if p is not None:
                peer_cols = (f"{p[0]:7.2f} {ratio[0]:6.2f} {ratio[1]:5.2f} {o[1]:9.0f} {p[1]:9.0f} "
                             f"{o[2] / size:4.1f}/{o[3] / size:<5.1f} "
                             f"{p[2] / size:4.1f}/{p[3] / size:<5.1f}")
            else:
                peer_cols = (f"{'-':>7} {'-':>6} {'-':>5} {o[1]:9.0f} {'-':>9} "
                             f"{o[2] / size:4.1f}/{o[3] / size:<5.1f} {'-':>10}")
            print(f"{work_name:<12} {peer_name:<13} {o[0]:7.2f} {peer_cols} "
                  f"{load0:5.1f}-{load1:<5.1f}")
    finally:
        if service is not None:
            service.terminate()
            service.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
