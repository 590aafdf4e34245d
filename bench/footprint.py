#!/usr/bin/python3
"""Prints the program's footprint under Xvfb: the time from starting it to the page's first script, and the
proportional memory (PSS) of the whole process tree (host, WebKit's web and network processes) after 5 s idle.

    /usr/bin/python3 bench/footprint.py [build-dir] [runs]

It starts kiru-automation through WebKitWebDriver (the shipped kiru has no way to report when its page ran);
the automation session connects after the page has started loading, so the program's start is the same.
"""

import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import kiru_e2e  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def boot_time():
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("btime "):
                return int(line.split()[1])
    raise RuntimeError("no btime")


def start_epoch(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return boot_time() + int(fields[19]) / CLOCK_TICKS


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            if ppid == pid:
                out.append(int(entry))
    return out


def tree(pid):
    result = [pid]
    for child in children(pid):
        result += tree(child)
    return result


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def main():
    if len(sys.argv) > 1:
        kiru_e2e.BUILD_DIR = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    starts, totals = [], []
    with kiru_e2e.Desktop(1280, 800, wm=False) as desktop:
        for run in range(runs):
            with kiru_e2e.Kiru(desktop) as app:
                pid = app.pid()
                first_script_ms = app.execute(
                    "const n = performance.getEntriesByType('navigation')[0];"
                    "return performance.timeOrigin + (n ? n.responseEnd : 0);")
                starts.append(first_script_ms / 1000 - start_epoch(pid))
                time.sleep(5)
                pids = tree(pid)
                parts = {p: pss_kib(p) for p in pids}
                totals.append(sum(parts.values()))
                if run == 0:
                    for p, kib in sorted(parts.items(), key=lambda kv: -kv[1]):
                        if kib:
                            print(f"  {name(p):<20} {kib / 1024:7.1f} MB PSS")
    print(f"start to first script: median {statistics.median(starts) * 1000:.0f} ms "
          f"(runs: {', '.join(f'{s * 1000:.0f}' for s in starts)}; process start time has 10 ms resolution)")
    print(f"PSS of the process tree after 5 s idle: median {statistics.median(totals) / 1024:.1f} MB "
          f"(runs: {', '.join(f'{t / 1024:.1f}' for t in totals)})")


if __name__ == "__main__":
    main()
