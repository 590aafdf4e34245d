"""A headless KDE Plasma desktop for the tests: KWin 5.27 with its virtual backend and Xwayland, PipeWire, and
a session bus of its own that starts xdg-desktop-portal with its KDE backend on demand; keys pressed for real
through KWin's fake-input protocol (kwin_keys.c, compiled here on first use).

    with KdeSession() as session:
        with Kiru(session) as app:          # kiru_e2e.Kiru: kiru-automation on Xwayland
            session.press(29, 56, 19)       # Ctrl+Alt+R, as Linux key codes

It offers what kiru_e2e.Kiru needs of a desktop (env(), run(), display).

Why it is put together this way (KWin 5.27.5, xdg-desktop-portal-kde 5.27.5, on Debian 12, as root):
- /usr/bin/kwin_wayland carries the file capability cap_sys_resource=ep, which a container's bounding set may
  lack ("Operation not permitted"): a plain copy, which drops it, runs.
- KWin offers its fake-input protocol only to clients it trusts unless KWIN_WAYLAND_NO_PERMISSION_CHECKS=1;
  xdotool's keys reach X11 clients only, never the compositor's global shortcuts.
- The portal's KDE backend is a Qt Wayland client (QT_QPA_PLATFORM=wayland needs qtwayland5). Services the bus
  starts take the bus's environment, so the bus gets the session's variables and the compositor's socket name
  (fixed, since the bus starts first: KWin itself wants a session bus).
"""

import os
import shutil
import subprocess
import tempfile

from headless_session import HeadlessSession, session_bus_config, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
SOCKET = "wayland-kiru-kde"
PROTOCOL = "/usr/share/plasma-wayland-protocols/fake-input.xml"

class KdeSession(HeadlessSession):
    def __init__(self, width=1280, height=800):
        super().__init__()
        self.runtime = tempfile.mkdtemp(prefix="kiru-kde-")
        try:
            self._start(width, height)
        except BaseException:
            self.close()
            raise

    def _start(self, width, height):
        os.chmod(self.runtime, 0o700)
        self.log_dir = os.path.join(self.runtime, "log")
        home = os.path.join(self.runtime, "home")
        for folder in (self.log_dir, home, os.path.join(home, ".config"), os.path.join(home, ".local", "share"),
                       os.path.join(home, ".cache")):
            os.makedirs(folder, exist_ok=True)
        base = {k: v for k, v in os.environ.items()
                if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY")}
        base.update({
            "XDG_RUNTIME_DIR": self.runtime, "HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"), "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_CURRENT_DESKTOP": "KDE", "XDG_SESSION_TYPE": "wayland", "XDG_SESSION_DESKTOP": "KDE",
            "KDE_FULL_SESSION": "true", "KDE_SESSION_VERSION": "5", "QT_QPA_PLATFORM": "wayland",
            "NO_AT_BRIDGE": "1", "KWIN_WAYLAND_NO_PERMISSION_CHECKS": "1", "WAYLAND_DISPLAY": SOCKET,
        })

        bus_socket = os.path.join(self.runtime, "bus")
        bus_config = os.path.join(self.runtime, "bus.conf")
        with open(bus_config, "w") as f:
            f.write(session_bus_config(bus_socket, services=True))
        self._spawn(["dbus-daemon", "--nofork", "--config-file", bus_config], base, "dbus")
        wait_for(lambda: os.path.exists(bus_socket), 10, "the session bus")
        base["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus_socket

        self._spawn(["pipewire"], base, "pipewire")
        kwin = os.path.join(self.runtime, "kwin_wayland")
        shutil.copy("/usr/bin/kwin_wayland", kwin)
        # KWin starts this once Wayland and Xwayland are up, with DISPLAY set: it writes its environment down.
        env_file = os.path.join(self.log_dir, "kwin-env")
        self._spawn([kwin, "--virtual", "--xwayland", "--width", str(width), "--height", str(height),
                     "--no-lockscreen", "--socket", SOCKET,
                     f"sh -c 'env > {env_file}.tmp && mv {env_file}.tmp {env_file}; exec sleep infinity'"],
                    base, "kwin")
        wait_for(lambda: os.path.exists(env_file), 30, "KWin and Xwayland to start")
        with open(env_file) as f:
            found = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        self.display = found["DISPLAY"]
        base["DISPLAY"] = self.display
        self._env = base
        wait_for(lambda: self.run("xdpyinfo", check=False).returncode == 0, 20, "Xwayland")
        self._keys = self._build_keys()

    def _build_keys(self):
        out = os.path.join(self.runtime, "kwin_keys")
        subprocess.run(["wayland-scanner", "client-header", PROTOCOL, out + "-protocol.h"], check=True)
        subprocess.run(["wayland-scanner", "private-code", PROTOCOL, out + "-protocol.c"], check=True)
        subprocess.run(["gcc", "-O2", "-Wall", f"-I{self.runtime}", "-o", out, os.path.join(HERE, "kwin_keys.c"),
                        out + "-protocol.c", "-lwayland-client"], check=True, capture_output=True)
        return out

    # --- what kiru_e2e.Kiru and the tests use ------------------------------------------------------------

    def press(self, *codes):
        """Presses the keys (Linux input codes) in order and lets them go in reverse, as a keyboard would."""
        self.run(self._keys, *[str(c) for c in codes])

    def close(self):
        # xdg-document-portal's FUSE mount in the runtime folder, should the portal have started it.
        subprocess.run(["fusermount3", "-u", "-z", os.path.join(self.runtime, "doc")], capture_output=True)
        super().close()
