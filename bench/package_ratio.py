"""Preparation and signing of a large installer package and cabinet against their peers.

Builds a ~200 MB MSI (msibuild, one big stream) and CAB without a reserve area (gcab) from one
random payload, then times, on the same files and machine:
  prepare  tarvok-sigtool prepare --alg sha256      against  openssl dgst -sha256 of the file
  sign     tarvok-sigtool sign against a local       against  osslsigncode sign with a local key
           tarvok-devservice, no time-stamp                   (writes a new file)
Each line shows the median time, the peak memory of each side and how much each side read and
wrote, in file sizes (the passes over the file; reaped children's I/O is counted in ours).
Goals: prepare <= 1.3x openssl dgst, sign <= 1.0x osslsigncode, peak memory < 64 MiB.

Usage: /usr/bin/python3 bench/package_ratio.py BUILD_DIR [MIB] [RUNS]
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
    """Runs argv once; returns seconds, peak RSS in MiB, bytes read and written."""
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
    return elapsed, usage.ru_maxrss / 1024, read1 - read0, written1 - written0


def median_run(argv, runs, before=None):
    run(argv, before)  # warm the page cache and the binary
    results = [run(argv, before) for _ in range(runs)]
    return (statistics.median(r[0] for r in results), max(r[1] for r in results),
            results[-1][2], results[-1][3])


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


def main():
    build = os.path.abspath(sys.argv[1])
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    for tool in ("msibuild", "gcab", "osslsigncode", "openssl"):
        if shutil.which(tool) is None:
            raise SystemExit(f"{tool} is missing (apt-get install msitools gcab osslsigncode openssl)")
    sigtool = os.path.join(build, "testsupport", "tarvok-sigtool")
    devservice = os.path.join(build, "testsupport", "tarvok-devservice")

    work = tempfile.mkdtemp(prefix="tarvok-package-bench-")
    service = None
    try:
        payload = os.path.join(work, "BIG.bin")
        with open(payload, "wb") as f:
            for _ in range(mib):
                f.write(os.urandom(1024 * 1024))
        subprocess.run(["msibuild", "big.msi", "-a", "Payload", "BIG.bin"], cwd=work, check=True)
        subprocess.run(["gcab", "-c", "-n", "big.cab", "BIG.bin"], cwd=work, check=True)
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
        for kind in ("msi", "cab"):
            source = os.path.join(work, f"big.{kind}")
            size = os.path.getsize(source)
            ours = median_run([sigtool, "prepare", source, "--alg", "sha256"], runs)
            peer = median_run(["openssl", "dgst", "-sha256", source], runs)
            rows.append((f"prepare {kind}", "openssl dgst", 1.3, size, ours, peer))

            target = os.path.join(work, f"signed.{kind}")
            peer_out = os.path.join(work, f"peer.{kind}")

            def fresh_copy(target=target, source=source):
                shutil.copyfile(source, target)

            def no_output(peer_out=peer_out):
                if os.path.exists(peer_out):
                    os.remove(peer_out)

            ours = median_run([sigtool, "sign", target, "--api", api, "--key", DEMO_KEY,
                               "--password", "demo", "--timestamp", "none"], runs, fresh_copy)
            peer = median_run(["osslsigncode", "sign", "-certs", os.path.join(work, "cert.pem"),
                               "-key", os.path.join(work, "key.pem"), "-h", "sha256", "-in",
                               source, "-out", peer_out], runs, no_output)
            rows.append((f"sign {kind}", "osslsigncode", 1.0, size, ours, peer))

        print(f"\n{mib} MiB payload; median of {runs} runs after one warm-up")
        print(f"{'work':<12} {'peer':<13} {'ours s':>7} {'peer s':>7} {'ratio':>6} {'goal':>5} "
              f"{'ours MiB':>9} {'peer MiB':>9} {'ours r/w':>10} {'peer r/w':>10}")
        for work_name, peer_name, goal, size, o, p in rows:
            print(f"{work_name:<12} {peer_name:<13} {o[0]:7.2f} {p[0]:7.2f} {o[0] / p[0]:6.2f} "
                  f"{goal:5.1f} {o[1]:9.0f} {p[1]:9.0f} "
                  f"{o[2] / size:4.1f}/{o[3] / size:<5.1f} {p[2] / size:4.1f}/{p[3] / size:<5.1f}")
    finally:
        if service is not None:
            service.terminate()
            service.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
