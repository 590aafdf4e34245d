"""A headless Wayland desktop for the tests: sway with the headless backend and Xwayland, PipeWire, and a
session bus of its own that starts the desktop portal on demand.

    with WaylandSession(outputs=[(1280, 720)], portal=True) as session:
        session.colour_window("probe-wl", "e0301e", backend="wayland")
        with Kiru(session) as app:          # kiru_e2e.Kiru: kiru-automation on Xwayland
            app.call("capture_screenshot")

The session offers what kiru_e2e.Kiru needs of a desktop (env(), run(), display), so the program and the X11
tools (xdotool, xwininfo) work on its Xwayland.

Why it is put together this way (sway 1.7, Xwayland 22.1, xdg-desktop-portal 1.16, on Debian 12):
- sway refuses to run as root: as root, the compositor runs as `nobody` (Xwayland admits only users that have
  an entry in the password file) and root's X11 clients are let in with `xhost +si:localuser:root`.
- xdg-desktop-portal-wlr exits at start-up unless it reaches a PipeWire daemon, even for screenshots.
- xdg-desktop-portal 1.16 offers Screenshot only when some backend provides the Access interface, which the
  wlr backend does not: xdg-desktop-portal-gtk is there for that.
- Services started by the bus inherit the bus's environment, so the bus starts after the compositor, with the
  session's variables. With portal=False the bus knows no services at all: a Wayland session without a
  portal.
"""

import os
import pwd
import subprocess
import tempfile
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

from headless_session import HeadlessSession, session_bus_config, wait_for  # noqa: E402

BACKGROUND = (0x33, 0x66, 0x99)
PORTAL = ("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop")

class WaylandSession(HeadlessSession):
    """outputs: (width, height) of each headless output, side by side from the left; `scales` optionally
    gives each output's scale. portal: whether the bus may start the desktop portal."""

    def __init__(self, outputs=((1280, 720),), scales=None, portal=True, windows=()):
        super().__init__()
        self.outputs = list(outputs)
        self.scales = list(scales or [1] * len(self.outputs))
        self.runtime = tempfile.mkdtemp(prefix="kiru-wl-")
        try:
            self._start(portal, windows)
        except BaseException:
            self.close()
            raise

    # --- start-up ----------------------------------------------------------------------------------------

    def _start(self, portal, windows):
        as_root = os.geteuid() == 0
        self._user = pwd.getpwnam("nobody") if as_root else None
        if self._user:
            os.chown(self.runtime, self._user.pw_uid, self._user.pw_gid)
        os.chmod(self.runtime, 0o700)
        self.log_dir = os.path.join(self.runtime, "log")
        os.mkdir(self.log_dir)
        os.chmod(self.log_dir, 0o777)

        base = {k: v for k, v in os.environ.items()
                if k not in ("DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK", "DBUS_SESSION_BUS_ADDRESS")}
        base.update({
            "XDG_RUNTIME_DIR": self.runtime,
            "XDG_CURRENT_DESKTOP": "sway",
            "XDG_SESSION_TYPE": "wayland",
            "NO_AT_BRIDGE": "1",
            "GSETTINGS_BACKEND": "memory",
        })
        env_file = os.path.join(self.log_dir, "sway-env")
        config = os.path.join(self.runtime, "sway.conf")
        with open(config, "w") as f:
            f.write(self._sway_config(env_file, windows))
        sway_env = dict(base, WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1", WLR_RENDERER="pixman",
                        HOME=self.runtime)
        self._spawn(self._as_user(["sway", "-c", config]), sway_env, "sway")
        wait_for(lambda: os.path.exists(env_file), 15, "sway to start")
        with open(env_file) as f:
            found = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        self.wayland_display = found["WAYLAND_DISPLAY"]
        self.display = found["DISPLAY"]
        self.swaysock = found["SWAYSOCK"]
        base.update(WAYLAND_DISPLAY=self.wayland_display, DISPLAY=self.display, SWAYSOCK=self.swaysock)
        if self._user:
            # Returns once Xwayland is up, as a client of it.
            subprocess.run(self._as_user(["xhost", "+si:localuser:root"]), env=dict(base, HOME=self.runtime),
                           check=True, capture_output=True, timeout=20)

        bus_socket = os.path.join(self.runtime, "bus")
        bus_config = os.path.join(self.runtime, "bus.conf")
        with open(bus_config, "w") as f:
            f.write(session_bus_config(bus_socket, services=portal))
        self._spawn(["dbus-daemon", "--nofork", "--config-file", bus_config], base, "dbus")
        wait_for(lambda: os.path.exists(bus_socket), 10, "the session bus")
        base["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus_socket
        self._env = base

        if portal:
            self._spawn(["pipewire"], base, "pipewire")
            wait_for(lambda: os.path.exists(os.path.join(self.runtime, "pipewire-0")), 10, "PipeWire")
        self.bus = Gio.DBusConnection.new_for_address_sync(
            base["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        if portal:
            self._start_wlr_backend()

    def _start_wlr_backend(self):
        """xdg-desktop-portal-wlr 0.7 reads a message that comes while it takes its name on the bus, and then
        leaves it unanswered until another one wakes it. When the portal starts it, the portal's first
        question comes just then, and the portal hangs for the bus's 25 s timeout (one start in three or four
        here). Started first, and answering a ping, it is past that point before the portal asks."""
        name = "org.freedesktop.impl.portal.desktop.wlr"
        self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "StartServiceByName", GLib.Variant("(su)", (name, 0)), None,
                           Gio.DBusCallFlags.NONE, 20000, None)
        deadline = time.monotonic() + 20
        while True:
            try:
                self.bus.call_sync(name, "/", "org.freedesktop.DBus.Peer", "Ping", None, None,
                                   Gio.DBusCallFlags.NONE, 200, None)
                return
            except GLib.Error:
                # A ping stuck as above is answered when the next one arrives.
                if time.monotonic() > deadline:
                    raise

    def _sway_config(self, env_file, windows):
        lines = []
        x = 0
        for i, ((w, h), scale) in enumerate(zip(self.outputs, self.scales), start=1):
            lines.append(f"output HEADLESS-{i} resolution {w}x{h} position {x} 0 scale {scale} "
                         f"bg #{bytes(BACKGROUND).hex()} solid_color")
            x += int(w / scale)
        lines += [
            "xwayland force",
            "default_border none",
            "default_floating_border none",
            "focus_on_window_activation none",
        ]
        # Windows placed where the tests expect them: (title pattern, x, y, width, height).
        for title, wx, wy, ww, wh in windows:
            lines.append(f'for_window [title="{title}"] floating enable, resize set {ww} {wh}, '
                         f"move absolute position {wx} {wy}")
        lines.append(f"exec env > {env_file}.tmp && mv {env_file}.tmp {env_file}")
        return "\n".join(lines) + "\n"

    def _as_user(self, cmd):
        if not self._user:
            return cmd
        return ["setpriv", f"--reuid={self._user.pw_uid}", f"--regid={self._user.pw_gid}", "--clear-groups",
                *cmd]

    # --- what kiru_e2e.Kiru and the tests use ------------------------------------------------------------

    def swaymsg(self, *args):
        return self.run("swaymsg", *[str(a) for a in args])

