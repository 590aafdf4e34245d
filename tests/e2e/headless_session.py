"""What the headless desktops of the tests (wayland_session.py, kde_session.py, gnome_session.py) share:
their processes, each with a log of its own, and the environment their clients run in. It offers what
kiru_e2e.Kiru needs of a desktop besides `display`: env() and run(); windows of one colour to look for in
pictures, and the portal's Screenshot as any program calls it."""

import os
import shutil
import subprocess
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))

# A session bus of the desktop's own, started after the desktop's variables are known: services it starts take
# its environment.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  {services}
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def session_bus_config(socket, services):
    """The bus's configuration; `services`: whether it may start the session's services (the portal)."""
    return BUS_CONFIG.format(socket=socket, services="<standard_session_servicedirs/>" if services else "")


def wait_for(predicate, timeout, what):
    """Polls until `predicate` gives something true, which it returns."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(0.05)


class HeadlessSession:
    """A subclass sets `runtime` (a folder removed at close), `log_dir` and `_env` while it starts."""

    def __init__(self):
        self._procs = []

    def _spawn(self, cmd, env, name):
        log = open(os.path.join(self.log_dir, name + ".log"), "w")
        try:
            proc = subprocess.Popen(cmd, env=env, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        finally:
            log.close()
        self._procs.append(proc)
        return proc

    def env(self, extra=None):
        env = dict(self._env)
        if extra:
            env.update(extra)
        return env

    def run(self, *cmd, check=True):
        return subprocess.run(list(cmd), env=self.env(), capture_output=True, text=True, check=check)

    def colour_window(self, title, rgb, backend):
        """A window filled with one colour, native (backend "wayland") or on Xwayland ("x11"); returns once
        it is drawn. It stays until the session ends, or until the returned process is ended."""
        proc = subprocess.Popen([sys.executable, os.path.join(HERE, "colour_window.py"), title, rgb],
                                env=self.env({"GDK_BACKEND": backend}), stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        self._procs.append(proc)
        line = proc.stdout.readline().strip()
        if line != "drawn":
            raise RuntimeError(f"the {backend} window {title} did not show: {line!r}")
        return proc

    def portal_screenshot_answer(self, timeout=30):
        """Calls the portal's Screenshot over `self.bus`, as any program would, with nobody asked; returns its
        answer, (response code, results), once it comes."""
        token = f"probe{os.getpid()}_{time.monotonic_ns()}"
        sender = self.bus.get_unique_name()[1:].replace(".", "_")
        path = f"/org/freedesktop/portal/desktop/request/{sender}/{token}"
        context = GLib.MainContext.default()
        out = {}
        sub = self.bus.signal_subscribe(None, "org.freedesktop.portal.Request", "Response", path, None,
                                        Gio.DBusSignalFlags.NONE, lambda *a: out.update(answer=a[5].unpack()))
        try:
            self.bus.call_sync("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                               "org.freedesktop.portal.Screenshot", "Screenshot",
                               GLib.Variant("(sa{sv})", ("", {"handle_token": GLib.Variant("s", token),
                                                              "interactive": GLib.Variant("b", False)})),
                               GLib.VariantType("(o)"), Gio.DBusCallFlags.NONE, int(timeout * 1000), None)
            deadline = time.monotonic() + timeout
            while "answer" not in out and time.monotonic() < deadline:
                context.iteration(False) or time.sleep(0.01)
        finally:
            self.bus.signal_unsubscribe(sub)
        if "answer" not in out:
            raise TimeoutError("the portal did not answer")
        return out["answer"]

    def log(self, name):
        try:
            with open(os.path.join(self.log_dir, name + ".log")) as f:
                return f.read()
        except OSError:
            return ""

    def close(self):
        """Ends what it started, last first, and removes its folder."""
        for proc in reversed(self._procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            if proc.stdout:
                proc.stdout.close()
        self._procs = []
        shutil.rmtree(self.runtime, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
