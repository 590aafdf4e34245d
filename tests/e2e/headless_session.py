"""What the headless desktops of the tests (wayland_session.py, kde_session.py) share: their processes, each
with a log of its own, and the environment their clients run in. It offers what kiru_e2e.Kiru needs of a
desktop besides `display`: env() and run()."""

import os
import shutil
import subprocess
import time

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
    deadline = time.monotonic() + timeout
    while not predicate():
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
