"""Harness for the tests of the Win32 services that need a real X display (the tray, capture, hot keys, the
opener): a Wine prefix of the test's own on an Xvfb desktop of tests/e2e, and the Windows unit-test program
started under it as a helper running one of its disabled tests, read a line at a time.

The Windows build tree comes from KIRU_WINDOWS_BUILD_DIR (build-windows by default); the program is its
kiru_windows_tests.exe. Run with Debian's /usr/bin/python3.

    with WinePrefix() as wine, Desktop(tray=False) as desktop:
        helper = wine.start_helper(desktop, "DISABLED_HotKeysChild.SaysWhichKeysArrive")
        helper.expect("grabbed")
"""

import os
import selectors
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# After this folder's own modules: tests/e2e has files of the same names (test_tray.py).
sys.path.append(os.path.join(HERE, "..", "e2e"))

from kiru_e2e import Desktop, wait_until  # noqa: E402,F401  (re-exported for the tests)

BUILD_DIR = os.environ.get("KIRU_WINDOWS_BUILD_DIR") or os.path.join(HERE, "..", "..", "build-windows")
TESTS_EXE = os.path.join(BUILD_DIR, "kiru_windows_tests.exe")


class WinePrefix:
    """A fresh Wine prefix and home in a temporary folder, booted once; its wineserver is ended on close."""

    def __init__(self):
        if not shutil.which("wine"):
            raise RuntimeError("wine is not installed")
        if not os.path.isfile(TESTS_EXE):
            raise RuntimeError(f"{TESTS_EXE} is missing: build the Windows tests first")
        self.root = tempfile.mkdtemp(prefix="kiru-wine-")
        self.prefix = os.path.join(self.root, "prefix")
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        try:
            subprocess.run(["wineboot", "--init"], env=self.env(), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=True, timeout=120)
            subprocess.run(["wineserver", "-w"], env=self.env(), check=True, timeout=120)
        except BaseException:
            self.close()
            raise

    def env(self, display=None, extra=None):
        env = dict(os.environ)
        env.update({"WINEPREFIX": self.prefix, "HOME": self.home, "WINEDEBUG": "-all",
                    "WINEDLLOVERRIDES": "winemenubuilder.exe=d;mscoree=;mshtml="})
        if display:
            env["DISPLAY"] = display
        else:
            env.pop("DISPLAY", None)
        if extra:
            env.update(extra)
        return env

    def run(self, *args, display=None, extra=None, timeout=60):
        return subprocess.run(["wine", *args], env=self.env(display, extra), capture_output=True, text=True,
                              timeout=timeout)

    def start_helper(self, desktop, test, extra=None, talk=False):
        """The test program running one disabled test on the desktop's display (None: no display); with
        `talk` its standard input is a pipe that Helper.send writes to."""
        return Helper(subprocess.Popen(
            ["wine", TESTS_EXE, "--gtest_also_run_disabled_tests", f"--gtest_filter={test}"],
            env=self.env(desktop.display if desktop else None, extra),
            stdin=subprocess.PIPE if talk else subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL))

    def drive_c(self, *parts):
        return os.path.join(self.prefix, "drive_c", *parts)

    def close(self):
        if os.path.isdir(self.prefix):
            subprocess.run(["wineserver", "-k"], env=self.env(), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Helper:
    """A helper process whose standard output is read line by line, each wait bounded."""

    def __init__(self, proc):
        self.proc = proc
        self.lines = []
        self._buffer = b""
        self._selector = selectors.DefaultSelector()
        self._selector.register(proc.stdout, selectors.EVENT_READ)

    def _read_some(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0 or not self._selector.select(left):
            return False
        chunk = os.read(self.proc.stdout.fileno(), 65536)
        if not chunk:
            return None
        self._buffer += chunk
        *complete, self._buffer = self._buffer.split(b"\n")
        self.lines += [line.decode(errors="replace").rstrip("\r") for line in complete]
        return True

    def send(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def end_input(self):
        self.proc.stdin.close()

    def expect(self, prefix, timeout=30):
        """The first line not yet taken that starts with `prefix`; lines before it are skipped."""
        deadline = time.monotonic() + timeout
        while True:
            for i, line in enumerate(self.lines):
                if line.startswith(prefix):
                    del self.lines[:i + 1]
                    return line
            got = self._read_some(deadline)
            if got is None:
                raise AssertionError(f"the helper ended before saying {prefix!r}; it said {self.lines!r}")
            if got is False:
                raise TimeoutError(f"the helper did not say {prefix!r} within {timeout} s; it said {self.lines!r}")

    def wait(self, timeout=30):
        """The exit code, once the helper has ended (its remaining output read)."""
        deadline = time.monotonic() + timeout
        while self._read_some(deadline):
            pass
        return self.proc.wait(max(0.1, deadline - time.monotonic()))

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._selector.close()
        self.proc.stdout.close()
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
