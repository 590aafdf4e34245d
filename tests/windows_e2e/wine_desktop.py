"""End-to-end harness for kiru.exe under Wine: an Xvfb screen with openbox (the Linux tests' Desktop, and its
stand-in XEmbed tray manager when asked for), a fresh Wine prefix and home of its own, and the program run
from a copy folder of its own with the stand-in WebView2 loader beside it (or without, for the start without
a runtime).

    from wine_desktop import WineDesktop, WineKiru

    class WindowTest(unittest.TestCase):
        @classmethod
        def setUpClass(cls):
            cls.wine = WineDesktop()                # Xvfb + openbox + a prefix: 6–10 s, once a file
            cls.addClassCleanup(cls.wine.close)

        def test_call(self):
            with WineKiru(self.wine, script=[{"call": "ping", "args": {"value": 1}}]) as app:
                entry = app.wait_log(lambda e: e["kind"] == "call")
                ...

The program is KIRU_E2E_PROGRAM if set, else kiru_shell_probe.exe in the Windows build tree
(KIRU_WINDOWS_BUILD_DIR, default build-windows), the shell with a few commands of its own; KIRU_EXE is the
whole program there; the stand-in is KIRU_STANDIN_DLL, else
<build>/standin/WebView2Loader.dll. Run with Debian's /usr/bin/python3.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
# After this folder: tests/e2e has test modules of the same names as some here.
sys.path.append(os.path.join(HERE, "..", "e2e"))

from kiru_e2e import Desktop, wait_until  # noqa: E402

BUILD_DIR = os.environ.get("KIRU_WINDOWS_BUILD_DIR") or os.path.join(HERE, "..", "..", "build-windows")
PROGRAM = os.environ.get("KIRU_E2E_PROGRAM") or os.path.join(BUILD_DIR, "kiru_shell_probe.exe")
KIRU_EXE = os.path.join(BUILD_DIR, "kiru.exe")
STANDIN = os.environ.get("KIRU_STANDIN_DLL") or os.path.join(BUILD_DIR, "standin", "WebView2Loader.dll")
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))


def fnv1a(data):
    """The stand-in's hash of the bytes it was served (64-bit FNV-1a, in hexadecimal)."""
    h = 0xCBF29CE484222325
    for b in data:
        h ^= b
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return f"{h:016x}"


class WineDesktop:
    """A Desktop and a Wine prefix on it, shared by a test file's cases; close() ends the prefix's
    wineserver and everything started here."""

    def __init__(self, tray=False):
        self.tmp = tempfile.mkdtemp(prefix="kiru-wine-e2e-")
        self.prefix = os.path.join(self.tmp, "prefix")
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        self.desktop = Desktop(width=1280, height=800, wm=True, tray=tray)
        self._runs = 0
        try:
            subprocess.run(["wineboot", "--init"], env=self.env(), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=180, check=False)
            subprocess.run(["wineserver", "-w"], env=self.env(), timeout=180, check=False)
        except BaseException:
            self.close()
            raise

    def env(self, extra=None):
        env = self.desktop.env()
        env.update({"WINEPREFIX": self.prefix, "HOME": self.home, "WINEDEBUG": "-all",
                    "WINEDLLOVERRIDES": "winemenubuilder.exe=d;mscoree=;mshtml="})
        for key in ("KIRU_STANDIN_LOG", "KIRU_STANDIN_SCRIPT", "KIRU_STANDIN_FAIL"):
            env.pop(key, None)
        if extra:
            env.update(extra)
        return env

    def run_folder(self):
        self._runs += 1
        folder = os.path.join(self.tmp, f"run-{self._runs}")
        os.makedirs(folder)
        return folder

    def close(self):
        try:
            subprocess.run(["wineserver", "-k"], env=self.env(), timeout=60, check=False,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except (OSError, subprocess.TimeoutExpired):
            pass
        self.desktop.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


class WineKiru:
    """One run of the program from a copy folder: `standin` puts the stand-in loader beside it, `script` is
    the page's actions for the stand-in (a list of objects), `env` more environment."""

    def __init__(self, wine, script=None, standin=True, env=None, program=PROGRAM):
        self.wine = wine
        self.folder = wine.run_folder()
        self.exe = os.path.join(self.folder, os.path.basename(program))
        shutil.copy(program, self.exe)
        if standin:
            shutil.copy(STANDIN, os.path.join(self.folder, "WebView2Loader.dll"))
        self.log_path = os.path.join(self.folder, "standin-log.jsonl")
        extra = {"KIRU_STANDIN_LOG": self.log_path}
        if script is not None:
            script_path = os.path.join(self.folder, "standin-script.jsonl")
            with open(script_path, "w", encoding="utf-8") as f:
                for action in script:
                    f.write(json.dumps(action, ensure_ascii=False) + "\n")
            extra["KIRU_STANDIN_SCRIPT"] = script_path
        extra.update(env or {})
        self._stdout = open(os.path.join(self.folder, "stdout.txt"), "wb")
        self._stderr_path = os.path.join(self.folder, "stderr.txt")
        self._stderr = open(self._stderr_path, "wb")
        self.proc = subprocess.Popen(["wine", self.exe], cwd=self.folder, env=wine.env(extra),
                                     stdout=self._stdout, stderr=self._stderr)
        self._window = None

    # --- what the stand-in saw -----------------------------------------------------------------------------

    def log(self):
        if not os.path.exists(self.log_path):
            return []
        entries = []
        # The last line may be still being written (a screenshot's is long): only whole lines count.
        with open(self.log_path, "rb") as f:
            data = f.read()
        # Split at newlines only: a page string may hold U+2028, which splitlines() takes for one.
        for line in data[:data.rfind(b"\n") + 1].decode("utf-8").split("\n"):
            if line.strip():
                entries.append(json.loads(line))
        return entries

    def wait_log(self, predicate, timeout=60, what="the stand-in's log entry"):
        """The first entry the predicate holds for, once the stand-in has written it."""
        def find():
            if self.proc.poll() is not None and not any(predicate(e) for e in self.log()):
                raise AssertionError(f"the program ended ({self.proc.returncode}) before {what}; "
                                     f"stderr: {self.stderr()!r}")
            return next((e for e in self.log() if predicate(e)), None)
        return wait_until(find, timeout=timeout, what=what)

    def stderr(self):
        self._stderr.flush()
        with open(self._stderr_path, "rb") as f:
            return f.read().decode("utf-8", errors="replace")

    # --- the window, as the X server has it ----------------------------------------------------------------

    def find_windows(self, name="^Kiru$"):
        out = self.wine.desktop.run("xdotool", "search", "--onlyvisible", "--name", name, check=False).stdout
        return out.split()

    def window_id(self, timeout=60):
        """The main window: the one named "Kiru" larger than a dialog's few lines."""
        if self._window is None:
            def find():
                for wid in self.find_windows():
                    g = self.geometry(wid)
                    if g and g["viewable"] and g["height"] > 300:
                        return wid
                return None
            self._window = wait_until(find, timeout=timeout, what="the Kiru window")
        return self._window

    def geometry(self, wid=None):
        r = self.wine.desktop.run("xwininfo", "-id", str(wid or self.window_id()), check=False)
        if r.returncode:
            return None
        info = {}
        for line in r.stdout.splitlines():
            key, _, value = line.strip().partition(":")
            info[key.strip()] = value.strip()
        return {"x": int(info["Absolute upper-left X"]), "y": int(info["Absolute upper-left Y"]),
                "width": int(info["Width"]), "height": int(info["Height"]),
                "viewable": info["Map State"] == "IsViewable"}

    def xprop(self, name, wid=None):
        return self.wine.desktop.run("xprop", "-id", str(wid or self.window_id()), name, check=False).stdout.strip()

    def net_wm_state(self, wid=None):
        line = self.xprop("_NET_WM_STATE", wid)
        return set(a.strip() for a in line.partition("=")[2].split(",") if a.strip())

    def key(self, wid, *keys):
        """Real key presses to the window, focused first as the user's click would."""
        self.wine.desktop.run("xdotool", "windowactivate", "--sync", str(wid), check=False)
        self.wine.desktop.run("xdotool", "windowfocus", "--sync", str(wid), check=False)
        self.wine.desktop.run("xdotool", "key", "--clearmodifiers", *keys)

    # --- the end -----------------------------------------------------------------------------------------

    def wait_exit(self, timeout=60):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise TimeoutError(f"the program did not end within {timeout} s; stderr: {self.stderr()!r}") from None

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                pass
        self._stdout.close()
        self._stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
