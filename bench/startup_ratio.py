"""Start-up time of the window, as a ratio against a minimal GTK + WebKitGTK program.

Both programs run under one private X server and exit at the page's first call into native code
(ours calls quit_app, the baseline posts one message), so each time is exec -> first invoke ->
exit. Usage: /usr/bin/python3 bench/startup_ratio.py BUILD_DIR [RUNS]
Goal: a median ratio of at most 1.3.
"""

import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gui",
                                "window_tests"))
from harness import Desktop  # noqa: E402


def timed(desktop, argv):
    started = time.monotonic()
    result = subprocess.run(argv, env=desktop.env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, timeout=60)
    elapsed = time.monotonic() - started
    if result.returncode != 0:
        raise SystemExit(f"{argv[0]} ended with {result.returncode}")
    return elapsed


def main():
    build = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    ours = [os.path.join(build, "gui", "tarvok-window-test"), "--page", "/bench.html"]
    baseline = [os.path.join(build, "testsupport", "window", "tarvok-blank-page")]
    with Desktop() as desktop:
        timed(desktop, baseline)  # warm the caches of both
        timed(desktop, ours)
        ours_times, base_times = [], []
        for _ in range(runs):
            base_times.append(timed(desktop, baseline))
            ours_times.append(timed(desktop, ours))
    base, mine = statistics.median(base_times), statistics.median(ours_times)
    print(f"minimal program  median {base * 1000:.0f} ms  {sorted(round(t * 1000) for t in base_times)}")
    print(f"tarvok           median {mine * 1000:.0f} ms  {sorted(round(t * 1000) for t in ours_times)}")
    print(f"ratio {mine / base:.2f} (goal <= 1.30)")


if __name__ == "__main__":
    main()
