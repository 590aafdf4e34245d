"""End-to-end harness: the real program under Xvfb, driven over WebDriver (WebKitWebDriver).

Run the tests with Debian's /usr/bin/python3 under dbus-run-session (the e2e ctest does both); the build
tree comes from the KIRU_BUILD_DIR environment variable.

    import unittest
    from kiru_e2e import Desktop, Kiru, Rejected

    class WindowTest(unittest.TestCase):
        @classmethod
        def setUpClass(cls):
            cls.desktop = Desktop(width=1280, height=800, wm=True)   # Xvfb, openbox, a stand-in tray
            cls.addClassCleanup(cls.desktop.close)

        def test_toggle(self):
            with Kiru(self.desktop) as app:                  # kiru-automation, fresh XDG data home
                self.assertEqual(app.call("toggle_window"), {"ok": True})
                self.assertFalse(app.geometry()["viewable"])
                with self.assertRaises(Rejected) as e:
                    app.call("QUIT_APP")
                self.assertEqual(e.exception.reason, "Command QUIT_APP not found")

Kiru(desktop, env={...}, data_home=path) passes extra environment to the program; `app.data_home` is its
XDG_DATA_HOME (a temporary folder unless given). `app.invoke(cmd, args)` returns the raw settlement
{"ok": bool, "value"|"error", "type"}; `app.call` returns the value or raises Rejected; `app.fire` calls without waiting (quit_app). `app.execute` and
`app.execute_async` run page script (WebDriver's synchronous and asynchronous script execution); `app.find`,
`app.click`, `app.send_keys`, `app.text` work on elements by CSS selector; `app.actions` sends raw W3C
action sequences (key chords through `app.key_chord`). `app.window_id()`, `app.geometry()`,
`app.net_wm_state()`, `app.xprop(name)` read the window from the X server; `app.wait_exit()` returns the
program's exit code once it has ended. `desktop.xdotool(...)` sends real pointer and key events.
"""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

from xembed_tray_host import TrayManager
from ports import free_port

BUILD_DIR = os.environ.get("KIRU_BUILD_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "build")


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def wait_until(predicate, timeout=10.0, interval=0.05, what="condition"):
    """Polls an outside condition (a window mapped, a process gone) until it holds or the deadline passes."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(interval)


class Desktop:
    """An Xvfb screen on a free display number, with openbox as window manager when wm is true, and a
    stand-in tray manager when tray is true (the program hides its window only while a tray can show its
    icon)."""

    def __init__(self, width=1280, height=800, wm=True, tray=True):
        self.width, self.height = width, height
        read_fd, write_fd = os.pipe()
        self._xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp",
             "+extension", "RANDR", "+extension", "MIT-SHM"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number
        self._wm = None
        self.tray = None
        try:
            if wm:
                self._start_wm()
            if tray:
                self.tray = TrayManager(self)
        except BaseException:
            # Nothing started here outlives a start that failed.
            self.close()
            raise

    def _start_wm(self):
        """openbox, up when it has claimed the screen. One that ended before it did (seen once in a long run,
        on a loaded machine) is started again, twice at most; what it said is in the failure."""
        said = tempfile.TemporaryFile()
        starts = 0

        def up():
            nonlocal starts
            if self._wm is None or self._wm.poll() is not None:
                if starts == 3:
                    return False
                starts += 1
                self._wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env(),
                                            stdout=subprocess.DEVNULL, stderr=said)
            return "_NET_SUPPORTING_WM_CHECK(WINDOW)" in self.run("xprop", "-root", check=False).stdout

        try:
            # A loaded machine (a parallel build) can take longer than a second or two; the bound only turns
            # a window manager that never comes into a failure.
            wait_until(up, timeout=60, what="openbox")
        except TimeoutError as e:
            said.seek(0)
            raise TimeoutError(f"{e} (started {starts} times; it said: "
                               f"{said.read().decode(errors='replace')[-500:]!r})") from None
        finally:
            said.close()

    def env(self, extra=None):
        env = dict(os.environ)
        env["DISPLAY"] = self.display
        env.pop("WAYLAND_DISPLAY", None)
        # The program picks its capture backend by the session: these screens are X11 ones.
        env["XDG_SESSION_TYPE"] = "x11"
        if extra:
            env.update(extra)
        return env

    def run(self, *cmd, check=True):
        return subprocess.run(list(cmd), env=self.env(), capture_output=True, text=True, check=check)

    def xdotool(self, *args):
        return self.run("xdotool", *[str(a) for a in args]).stdout

    def close(self):
        if self.tray:
            self.tray.close()
        for p in (self._wm, self._xvfb):
            if p and p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Rejected(Exception):
    """A bridge call rejected with a plain string."""

    def __init__(self, reason, kind="string"):
        super().__init__(reason)
        self.reason = reason
        self.kind = kind


class WebDriverError(Exception):
    pass


class Kiru:
    """kiru-automation started through WebKitWebDriver, with its own XDG folders and exit-code record."""

    def __init__(self, desktop, env=None, data_home=None, binary=None, wait_ready=True):
        self.desktop = desktop
        self.tmp = tempfile.mkdtemp(prefix="kiru-e2e-")
        self.data_home = data_home or os.path.join(self.tmp, "data")
        os.makedirs(self.data_home, exist_ok=True)
        self._exit_file = os.path.join(self.tmp, "exit-code")
        self._pid_file = os.path.join(self.tmp, "pid")
        # What the program says on standard error (WebDriver drops it), for tests and for a failure's reader.
        self.log_path = os.path.join(self.tmp, "stderr.log")
        binary = binary or os.path.join(BUILD_DIR, "kiru-automation")
        # The driver starts the program itself; a small wrapper keeps its exit code and pid for the tests.
        self._wrapper = os.path.join(self.tmp, "kiru-wrapper")
        with open(self._wrapper, "w") as f:
            f.write("#!/bin/sh\n"
                    f"'{binary}' \"$@\" 2>>'{self.log_path}' &\n"
                    f"echo $! > '{self._pid_file}'\n"
                    "wait $!\n"
                    f"echo $? > '{self._exit_file}.tmp' && mv '{self._exit_file}.tmp' '{self._exit_file}'\n")
        os.chmod(self._wrapper, 0o755)
        program_env = {
            "XDG_DATA_HOME": self.data_home,
            "XDG_CACHE_HOME": os.path.join(self.tmp, "cache"),
            "XDG_CONFIG_HOME": os.path.join(self.tmp, "config"),
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
        }
        program_env.update(env or {})
        self.port = free_port()
        self._driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}", "--host=127.0.0.1"],
                                        env=desktop.env(program_env), stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        self.session = None
        self._window = None
        try:
            wait_until(self._driver_ready, what="WebKitWebDriver")
            caps = {"capabilities": {"alwaysMatch": {
                "webkitgtk:browserOptions": {"binary": self._wrapper, "args": []}}}}
            self.session = self._request("POST", "/session", caps)["sessionId"]
            if wait_ready:
                wait_until(lambda: self.execute(
                    "return document.readyState === 'complete' && !!window.kiruBridge"), what="page ready")
        except BaseException:
            self.close()
            raise

    def open_start_page(self):
        """Loads the start page in a program started with KIRU_PAGE_BY_DRIVER=1, which has shown none yet."""
        self._session("POST", "/url", {"url": "kiru://app/index.html"})
        wait_until(lambda: self.execute("return document.readyState === 'complete' && !!window.kiruBridge"),
                   what="page ready")

    def stderr(self):
        """What the program has written to standard error so far."""
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    # --- WebDriver plumbing -------------------------------------------------------------------------------

    def _driver_ready(self):
        try:
            urllib.request.urlopen(f"http://127.0.0.1:{self.port}/status", timeout=1).read()
            return True
        except OSError:
            return False

    def _request(self, method, path, body=None, timeout=120):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"content-type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as f:
                return json.load(f)["value"]
        except urllib.error.HTTPError as e:
            value = json.load(e).get("value", {})
            raise WebDriverError(f"{value.get('error')}: {value.get('message')}") from None

    def _session(self, method, path, body=None, timeout=120):
        return self._request(method, f"/session/{self.session}{path}", body, timeout)

    def execute(self, script, *args):
        return self._session("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=60):
        self._session("POST", "/timeouts", {"script": int(timeout * 1000)})
        return self._session("POST", "/execute/async", {"script": script, "args": list(args)},
                             timeout=timeout + 30)

    # --- the bridge ----------------------------------------------------------------------------------------

    def invoke(self, command, args=None, timeout=60):
        """Calls window.kiruBridge.invoke and reports how the promise settled."""
        script = """
            const [command, args, done] = arguments;
            const call = args === null ? window.kiruBridge.invoke(command)
                                       : window.kiruBridge.invoke(command, args);
            call.then(value => done({ok: true, value}),
                      error => done({ok: false, error: typeof error === 'string' ? error : String(error),
                                     type: typeof error}));
        """
        return self.execute_async(script, command, args, timeout=timeout)

    def fire(self, command, args=None):
        """Calls a command without waiting for its answer (quit_app: the program may end before it, and
        then the driver reports the lost browser as an error, which is expected here)."""
        try:
            self.execute("window.kiruBridge.invoke(arguments[0], arguments[1] || {}).catch(() => {})", command,
                         args)
        except WebDriverError:
            pass

    def call(self, command, args=None, timeout=60):
        settled = self.invoke(command, args, timeout)
        if settled["ok"]:
            return settled["value"]
        raise Rejected(settled["error"], settled["type"])

    # --- elements ------------------------------------------------------------------------------------------

    def find(self, css):
        found = self._session("POST", "/element", {"using": "css selector", "value": css})
        return next(iter(found.values()))

    def find_all(self, css):
        return [next(iter(e.values())) for e in
                self._session("POST", "/elements", {"using": "css selector", "value": css})]

    def click(self, css):
        self._session("POST", f"/element/{self.find(css)}/click", {})

    def send_keys(self, css, text):
        self._session("POST", f"/element/{self.find(css)}/value", {"text": text})

    def text(self, css):
        return self._session("GET", f"/element/{self.find(css)}/text")

    def actions(self, sequences):
        self._session("POST", "/actions", {"actions": sequences})
        self._session("DELETE", "/actions")

    def key_chord(self, *keys):
        """Presses the keys in order and releases them in reverse (WebDriver key values, e.g. '\\ue009')."""
        down = [{"type": "keyDown", "value": k} for k in keys]
        up = [{"type": "keyUp", "value": k} for k in reversed(keys)]
        self.actions([{"type": "key", "id": "keyboard", "actions": down + up}])

    # --- the window as the X server sees it ----------------------------------------------------------------

    def pid(self):
        return int(wait_until(lambda: os.path.exists(self._pid_file) and read_text(self._pid_file).strip(),
                              what="program pid"))

    def window_id(self):
        if self._window is None:
            pid = self.pid()

            def find():
                out = self.desktop.run("xdotool", "search", "--pid", str(pid), "--name", "^Kiru$",
                                       check=False).stdout.split()
                for wid in out:
                    g = self._geometry(wid)
                    if g and g["width"] > 50:
                        return wid
                return None

            self._window = wait_until(find, what="the Kiru window")
        return self._window

    def _geometry(self, wid):
        r = self.desktop.run("xwininfo", "-id", str(wid), check=False)
        if r.returncode:
            return None
        info = {}
        for line in r.stdout.splitlines():
            key, _, value = line.strip().partition(":")
            info[key.strip()] = value.strip()
        return {"x": int(info["Absolute upper-left X"]), "y": int(info["Absolute upper-left Y"]),
                "width": int(info["Width"]), "height": int(info["Height"]),
                "viewable": info["Map State"] == "IsViewable"}

    def geometry(self):
        return self._geometry(self.window_id())

    def xprop(self, name):
        return self.desktop.run("xprop", "-id", self.window_id(), name, check=False).stdout.strip()

    def net_wm_state(self):
        line = self.xprop("_NET_WM_STATE")
        return set(a.strip() for a in line.partition("=")[2].split(",") if a.strip())

    def focused(self):
        """Whether the window holds the keyboard focus. The X server's own focus, not _NET_ACTIVE_WINDOW: the
        window manager leaves that naming a closed window, and the next program's window is given the same id."""
        out = self.desktop.run("xdotool", "getwindowfocus", check=False).stdout.strip()
        return out == str(self.window_id())

    # --- the end -------------------------------------------------------------------------------------------

    def exited(self):
        return os.path.exists(self._exit_file)

    def wait_exit(self, timeout=15):
        wait_until(self.exited, timeout=timeout, what="the program to end")
        return int(read_text(self._exit_file).strip())

    def close(self):
        if self.session and not self.exited():
            try:
                self._request("DELETE", f"/session/{self.session}", timeout=10)
            except (WebDriverError, OSError):
                pass
        self.session = None
        if os.path.exists(self._pid_file) and not self.exited():
            try:
                wait_until(self.exited, timeout=5, what="the program to end")
            except TimeoutError:
                try:
                    os.kill(self.pid(), signal.SIGKILL)
                except ProcessLookupError:
                    pass
        if self._driver.poll() is None:
            self._driver.terminate()
            try:
                self._driver.wait(5)
            except subprocess.TimeoutExpired:
                self._driver.kill()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
