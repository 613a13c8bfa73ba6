"""Speed of the installer lister against its peers, as ratios measured in one run.

  Inno header-only listing, 1,500 and 6,000 files      vs  innoextract -l   goal <= 1.2x, <= 20 MB RSS,
                                                                             <= 1.1x instructions
  listing of solid NSIS installers, zlib, bzip2 and LZMA, about 60 MB and 180 MB each, and of
  one 80 MiB text file packed by bzip2
                                                        vs  7z t             goal <= 1.0x (zlib, bzip2),
                                                                             <= 1.25x (LZMA), <= 64 MiB RSS
  listing of installers that unpack one inner 7z or zip archive of about 60 MB into their
  plug-in folder: solid LZMA, and blocks of their own (LZMA and zlib, or stored where the
  archive does not pack further)
                                                        vs  7z t             goal <= 1.25x
  failure-report scan of a 200 MB non-installer         vs  one grep -c      goal <= 1.0x

Each row also prints the machine's load average when it was measured: the machine is shared.
The inputs are made here (the synthetic Inno generator of bench/installer_inputs.cpp, makensis
for the NSIS installers, 7z for the inner archives, random bytes) and kept in WORK_DIR for later
runs.
Usage: python3 bench/installer_ratio.py BUILD_DIR [WORK_DIR] [RUNS]
BUILD_DIR must be configured with -DTARVOK_BUILD_BENCH=ON and have tarvok-list-installer and
installer_inputs built.
"""

import os
import random
import shutil
import statistics
import subprocess
import sys
import time


def run_timed(argv):
    """Wall time in seconds and exit code of one run of argv."""
    started = time.monotonic()
    code = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    return time.monotonic() - started, code


def peak_rss_mb(argv):
    """Peak RSS of argv itself, from GNU time (a forked child's own count would include the
    Python process it was forked from)."""
    result = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    return int(result.stderr.strip().splitlines()[-1]) / 1024


def instructions(argv):
    """Instructions argv executes, counted by callgrind (which load does not disturb); None
    without valgrind."""
    if shutil.which("valgrind") is None:
        return None
    result = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"]
                            + argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    for line in result.stderr.splitlines():
        if "Collected :" in line:
            return int(line.split("Collected :")[1])
    return None


def paired_runs(ours, peer, runs, ok_codes=(0,), peer_ok_codes=(0,)):
    """Median wall times and peak RSS of two commands, run in turn (ours, peer, ours, ...) so that
    both see the same load, however it changes during the measurement."""
    times = ([], [])
    for argv in (ours, peer):
        run_timed(argv)  # warm the page cache
    for _ in range(runs):
        for argv, codes, out in ((ours, ok_codes, times[0]), (peer, peer_ok_codes, times[1])):
            elapsed, code = run_timed(argv)
            if code not in codes:
                raise SystemExit(f"{argv} ended with {code}")
            out.append(elapsed)
    return (statistics.median(times[0]), statistics.median(times[1]), peak_rss_mb(ours),
            peak_rss_mb(peer))


def words_of(rng):
    return [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
            for _ in range(4000)]


def makensis(out, compressor, solid, section):
    """OUT by makensis from a script whose one section is `section`."""
    script = out[:-len(".exe")] + ".nsi"
    with open(script, "w") as f:
        f.write(f"SetCompressor {'/SOLID ' if solid else ''}{compressor}\nUnicode true\n"
                f"Name \"Bench\"\nOutFile \"{out}\"\nInstallDir \"$PROGRAMFILES\\Bench\"\n"
                f"RequestExecutionLevel user\nSection \"Main\"\n{section}SectionEnd\n")
    subprocess.run(["makensis", "-V1", script], check=True)


def solid_installer(work, name, compressor, write_files):
    """WORK_DIR/NAME.exe, a solid installer by makensis of the files that write_files(src) puts
    in a scratch folder; made once and kept."""
    out = os.path.join(work, f"{name}.exe")
    if os.path.exists(out):
        return out
    src = os.path.join(work, f"{name}-src")
    os.makedirs(src, exist_ok=True)
    write_files(src)
    makensis(out, compressor, True, f"SetOutPath \"$INSTDIR\"\nFile \"{src}/*\"\n")
    shutil.rmtree(src)
    return out


def make_nsis(work, compressor, mib):
    """A solid installer of about `mib` MB: files of 600,000 bytes, half random and half text, so
    every decoder has real work (fewer, larger files keep makensis quick)."""
    def write(src):
        rng = random.Random(3)
        words = words_of(rng)
        files = mib * 1_000_000 // 420_000  # the text half packs to about a third
        for i in range(files):
            text = b" ".join(rng.choice(words) for _ in range(50000))[:300000]
            with open(os.path.join(src, f"f{i}.bin"), "wb") as f:
                f.write(rng.randbytes(300000) + text)
    return solid_installer(work, f"nsis-solid-{compressor}-{mib}m", compressor, write)


def make_nsis_text(work, compressor, mib):
    """A solid installer holding one text file of `mib` MiB: lines of words, the input on which
    a block decoder spends its time in Huffman decoding and the inverse transform."""
    def write(src):
        rng = random.Random(7)
        words = words_of(rng)
        with open(os.path.join(src, "text.txt"), "wb") as f:
            total = 0
            while total < mib << 20:
                line = b" ".join(rng.choice(words) for _ in range(rng.randint(5, 15))) + b"\n"
                f.write(line)
                total += len(line)
    return solid_installer(work, f"nsis-text-{compressor}-{mib}m", compressor, write)


def make_inner_installer(work, kind, compressor, solid):
    """An installer whose script unpacks one inner archive of about 60 MB into $PLUGINSDIR, as
    installers that carry their application as one archive do. The 7z archive packs its files;
    the zip stores them, so that the installer's own compressor has the work."""
    archive = os.path.join(work, f"inner-60m.{kind}")
    if not os.path.exists(archive):
        src = os.path.join(work, "inner-src")
        os.makedirs(src, exist_ok=True)
        rng = random.Random(11)
        words = words_of(rng)
        for i in range(142):
            text = b" ".join(rng.choice(words) for _ in range(50000))[:300000]
            with open(os.path.join(src, f"f{i}.bin"), "wb") as f:
                f.write(rng.randbytes(300000) + text)
        level = "-mx=5" if kind == "7z" else "-mx=0"
        subprocess.run(["7z", "a", f"-t{kind}", level, archive, os.path.join(src, "*")],
                       check=True, stdout=subprocess.DEVNULL)
        shutil.rmtree(src)
    name = f"inner-{kind}-{compressor}{'-solid' if solid else ''}"
    out = os.path.join(work, f"{name}.exe")
    if os.path.exists(out):
        return out
    makensis(out, compressor, solid,
             f"InitPluginsDir\nSetOutPath \"$PLUGINSDIR\"\nFile \"{archive}\"\n")
    return out


def load():
    return os.getloadavg()[0]


def make_noise(work, mib=200):
    out = os.path.join(work, "noise-200m.bin")
    if not os.path.exists(out):
        rng = random.Random(5)
        with open(out, "wb") as f:
            for _ in range(mib):
                f.write(rng.randbytes(1024 * 1024))
    return out


def main():
    build = os.path.abspath(sys.argv[1])
    work = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else "/tmp/tarvok-installer-bench"
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    os.makedirs(work, exist_ok=True)
    lister = os.path.join(build, "testsupport", "tarvok-list-installer")
    inputs = os.path.join(build, "bench", "installer_inputs")

    inno = {}
    for files in (1500, 6000):
        inno[files] = os.path.join(work, f"inno-{files}.exe")
        if not os.path.exists(inno[files]):
            subprocess.run([inputs, "inno", inno[files], str(files), "96"], check=True)
    nsis = [(name, make_nsis(work, comp, mib), goal) for name, comp, goal in
            (("zlib", "zlib", 1.0), ("bzip2", "bzip2", 1.0), ("LZMA", "lzma", 1.25))
            for mib in (60, 180)]
    nsis.append(("bzip2 text", make_nsis_text(work, "bzip2", 80), 1.0))
    inner = [(f"inner {kind}, {comp}{' solid' if solid else ''}",
              make_inner_installer(work, kind, comp, solid))
             for kind, comp, solid in (("7z", "lzma", True), ("7z", "lzma", False),
                                       ("zip", "lzma", False), ("zip", "zlib", False))]
    noise = make_noise(work)

    rows = []
    for files, path in inno.items():
        ours, peer, ours_rss, peer_rss = paired_runs([lister, path], ["innoextract", "-l", path],
                                                     runs)
        ours_count = instructions([lister, path])
        peer_count = instructions(["innoextract", "-l", path])
        counted = "instructions not counted (no valgrind)"
        if ours_count and peer_count:
            ratio = ours_count / peer_count
            counted = (f"instructions {ratio:.2f}x (goal <= 1.1: "
                       f"{'ok' if ratio <= 1.1 else 'OVER'})")
        rows.append((f"Inno listing, {files:,} files", "innoextract -l", ours, peer, 1.2,
                     f"{counted}, RSS {ours_rss:.1f} MB (goal <= 20), peer {peer_rss:.1f} MB, "
                     f"load {load():.1f}"))
    for name, path, goal in nsis:
        ours, peer, ours_rss, peer_rss = paired_runs([lister, path], ["7z", "t", path], runs)
        rss_mark = "ok" if ours_rss <= 64 else "OVER"
        rows.append((f"NSIS solid {name}, {os.path.getsize(path) / 1e6:.0f} MB", "7z t", ours, peer,
                     goal, f"RSS {ours_rss:.1f} MiB (goal <= 64: {rss_mark}), peer "
                     f"{peer_rss:.1f} MiB, load {load():.1f}"))
    for name, path in inner:
        ours, peer, ours_rss, peer_rss = paired_runs([lister, path], ["7z", "t", path], runs)
        rows.append((name, "7z t", ours, peer, 1.25,
                     f"RSS {ours_rss:.1f} MiB, peer {peer_rss:.1f} MiB, load {load():.1f}"))
    scan_ms = float(subprocess.run([inputs, "scan", noise, str(runs)], check=True,
                                   capture_output=True, text=True).stdout)
    whole, peer, _, _ = paired_runs([lister, noise], ["grep", "-c", "NullsoftInst", noise], runs,
                                    ok_codes=(1,), peer_ok_codes=(0, 1))
    rows.append(("failure-report scan, 200 MB", "grep -c", scan_ms / 1000, peer, 1.0,
                 f"whole lister run {whole * 1000:.0f} ms, load {load():.1f}"))

    # The machine may be shared: the ratios mean little without the load they were taken under.
    print("load average (1, 5, 15 min): %.1f %.1f %.1f on %d CPUs" % (*os.getloadavg(),
                                                                  os.cpu_count()))
    print(f"{'case':32} {'peer':16} {'ours ms':>9} {'peer ms':>9} {'ratio':>6} {'goal':>6}")
    for name, peer_name, mine, theirs, goal, extra in rows:
        ratio = mine / theirs
        mark = "ok" if ratio <= goal else "OVER"
        print(f"{name:32} {peer_name:16} {mine * 1000:9.1f} {theirs * 1000:9.1f} "
              f"{ratio:6.2f} {goal:6.1f}  {mark}  {extra}")


if __name__ == "__main__":
    main()
