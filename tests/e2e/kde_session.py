"""A headless KDE Plasma desktop for the tests: KWin 5.27 with its virtual backend and Xwayland, PipeWire, and
a session bus of its own that starts xdg-desktop-portal with its KDE backend on demand; keys and pointer moved
for real through KWin's fake-input protocol (kwin_input.c, compiled here at the start).

    with KdeSession(windows=[("wl-probe", 200, 100, 600, 500)]) as session:
        session.colour_window("wl-probe", "e0301e", "wayland")   # placed and sized by a KWin rule
        with Kiru(session) as app:          # kiru_e2e.Kiru: kiru-automation on Xwayland
            session.press(29, 56, 19)       # Ctrl+Alt+R, as Linux key codes
            session.pointer(250, 150, click=True)
            session.kwin_windows()          # what KWin says of its windows, bottom of the stack first
            width, height, rows = session.screenshot()   # through the portal, as any client

It offers what kiru_e2e.Kiru needs of a desktop (env(), run(), display).

Why it is put together this way (KWin 5.27.5, xdg-desktop-portal-kde 5.27.5, on Debian 12, as root):
- /usr/bin/kwin_wayland carries the file capability cap_sys_resource=ep, which a container's bounding set may
  lack ("Operation not permitted"): a plain copy, which drops it, runs.
- KWin offers its fake-input protocol only to clients it trusts unless KWIN_WAYLAND_NO_PERMISSION_CHECKS=1;
  xdotool's keys reach X11 clients only, never the compositor's global shortcuts.
- The portal's KDE backend is a Qt Wayland client (QT_QPA_PLATFORM=wayland needs qtwayland5). Services the bus
  starts take the bus's environment, so the bus gets the session's variables and the compositor's socket name
  (fixed, since the bus starts first: KWin itself wants a session bus).
- Its Screenshot builds its QML dialog even when not interactive, and dies without plasma-workspace and the
  Kirigami and QtQuick QML modules (the portal then answers 2). It saves into ~/Pictures, and answers 1 (as if
  the user had cancelled) when that folder is missing. The file is named by the second: two calls within one
  second get the same name, the file written over in place.
- Its ScreenCast asks which screen to share ("Screen Sharing — Portal", "Allow restoring on future sessions"
  ticked) unless given a restore token. That chooser is a QML dialog too, and needs the org.kde.pipewire QML
  module (qml-module-org-kde-pipewire, only a Recommends of plasma-workspace): without it the backend logs
  'module "org.kde.pipewire" is not installed', shows nothing and answers Start with 1 at once. A Screenshot asked meanwhile crashed the backend in 3 tries of 8 (KCrash
  after "QQmlEngine::setContextForObject(): Object already has a QQmlContext"); the portal then closes the
  sessions it held, the GlobalShortcuts one too. Once the screen is shared the Start is answered 2: KWin's
  virtual output cannot be cast ("Could not find output").
- Windows are placed by KWin rules (kwinrulesrc, read at start): a Wayland client cannot place itself. A KWin
  script's print() goes to KWin's log as "js: ..." lines, the way out of a script short of a D-Bus service.
"""

import contextlib
import itertools
import json
import os
import shutil
import signal
import subprocess
import tempfile

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, Gio, GLib  # noqa: E402

from headless_session import HeadlessSession, session_bus_config, wait_for  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOCKET = "wayland-kiru-kde"
PROTOCOL = "/usr/share/plasma-wayland-protocols/fake-input.xml"
PORTAL = ("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop")
PORTAL_BACKEND = "org.freedesktop.impl.portal.desktop.kde"
KWIN = "org.kde.KWin"
# What a KWin script reports of each window; `x11` is 0 for a native Wayland window.
WINDOWS_SCRIPT = """
    return workspace.clientList().map(w => ({
        caption: w.caption, pid: w.pid, x11: w.windowId || 0, keepAbove: w.keepAbove, skipTaskbar: w.skipTaskbar,
        layer: w.layer, stackingOrder: w.stackingOrder, active: w.active, minimized: w.minimized,
        x: w.frameGeometry.x, y: w.frameGeometry.y, width: w.frameGeometry.width,
        height: w.frameGeometry.height})).sort((a, b) => a.stackingOrder - b.stackingOrder);
"""


def window_rules(windows):
    """kwinrulesrc forcing each title's place and size, without a frame (GTK's undecorated Wayland windows get
    KWin's title bar otherwise)."""
    lines = ["[General]", f"count={len(windows)}", "rules=" + ",".join(str(i) for i in range(1, len(windows) + 1))]
    for i, (title, x, y, w, h) in enumerate(windows, start=1):
        lines += ["", f"[{i}]", f"Description={title}", f"title={title}", "titlematch=1",
                  f"position={x},{y}", "positionrule=2", f"size={w},{h}", "sizerule=2",
                  "noborder=true", "noborderrule=2"]
    return "\n".join(lines) + "\n"


def wait_for_value(get, timeout, what):
    value = None

    def got():
        nonlocal value
        value = get()
        return value is not None
    wait_for(got, timeout, what)
    return value


def pixbuf_rows(pixbuf):
    """(width, height, RGB rows) of a picture, whatever its alpha."""
    width, height, stride = pixbuf.get_width(), pixbuf.get_height(), pixbuf.get_rowstride()
    channels, data = pixbuf.get_n_channels(), pixbuf.get_pixels()
    rows = []
    for y in range(height):
        row = bytearray(data[y * stride:y * stride + width * channels])
        if channels == 4:
            del row[3::4]
        rows.append(bytes(row))
    return width, height, rows


class KdeSession(HeadlessSession):
    """windows: (title, x, y, width, height) of the windows KWin is to place, by their exact titles."""

    def __init__(self, width=1280, height=800, windows=()):
        super().__init__()
        self.runtime = tempfile.mkdtemp(prefix="kiru-kde-")
        self._scripts = itertools.count(1)
        self.bus = None
        try:
            self._start(width, height, windows)
        except BaseException:
            self.close()
            raise

    def _start(self, width, height, windows):
        os.chmod(self.runtime, 0o700)
        self.log_dir = os.path.join(self.runtime, "log")
        home = os.path.join(self.runtime, "home")
        self.pictures = os.path.join(home, "Pictures")
        for folder in (self.log_dir, home, os.path.join(home, ".config"), os.path.join(home, ".local", "share"),
                       os.path.join(home, ".cache"), self.pictures):
            os.makedirs(folder, exist_ok=True)
        if windows:
            with open(os.path.join(home, ".config", "kwinrulesrc"), "w") as f:
                f.write(window_rules(windows))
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
        self._input = self._build_input_tool()
        self.bus = Gio.DBusConnection.new_for_address_sync(
            base["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)

    def _build_input_tool(self):
        base = os.path.join(self.runtime, "kwin_input")
        subprocess.run(["wayland-scanner", "client-header", PROTOCOL, base + "-protocol.h"], check=True)
        subprocess.run(["wayland-scanner", "private-code", PROTOCOL, base + "-protocol.c"], check=True)
        subprocess.run(["gcc", "-O2", "-Wall", f"-I{self.runtime}", "-o", base, os.path.join(HERE, "kwin_input.c"),
                        base + "-protocol.c", "-lwayland-client"], check=True, capture_output=True)
        return base

    # --- what kiru_e2e.Kiru and the tests use ------------------------------------------------------------

    def press(self, *codes):
        """Presses the keys (Linux input codes) in order and lets them go in reverse, as a keyboard would."""
        self.run(self._input, "keys", *[str(c) for c in codes])

    def pointer(self, x, y, click=False):
        """Puts the pointer at (x, y) of the desktop; with `click`, clicks the left button there. The pointer is
        in the portal's pictures: tests put it where it covers nothing they look at."""
        self.run(self._input, "pointer", str(x), str(y), *(["click"] if click else []))

    def _call(self, name, path, interface, method, args=None, reply=None, timeout=10):
        return self.bus.call_sync(name, path, interface, method, args, GLib.VariantType(reply) if reply else None,
                                  Gio.DBusCallFlags.NONE, int(timeout * 1000), None)

    def kwin_script(self, body, timeout=10):
        """Runs `body`, the body of a JavaScript function, inside KWin; returns what it returned (through
        JSON)."""
        name = f"kiru_probe_{next(self._scripts)}"
        path = os.path.join(self.runtime, name + ".js")
        marker = f"js: {name} "
        with open(path, "w") as f:
            f.write(f"print({json.dumps(name + ' ')} + JSON.stringify((function () {{ {body} }})()));\n")
        self._call(KWIN, "/Scripting", "org.kde.kwin.Scripting", "loadScript", GLib.Variant("(ss)", (path, name)),
                   "(i)")
        try:
            self._call(KWIN, "/Scripting", "org.kde.kwin.Scripting", "start")
            line = wait_for_value(lambda: next((l for l in self.log("kwin").splitlines() if l.startswith(marker)),
                                               None), timeout, f"KWin to run {name}")
        finally:
            self._call(KWIN, "/Scripting", "org.kde.kwin.Scripting", "unloadScript", GLib.Variant("(s)", (name,)),
                       "(b)")
        return json.loads(line[len(marker):])

    def kwin_windows(self):
        """KWin's windows, bottom of the stack first: caption, pid, x11 (the X11 id, 0 when native), keepAbove,
        skipTaskbar, layer, active, minimized and the frame's x, y, width, height."""
        return self.kwin_script(WINDOWS_SCRIPT)

    def activate(self, caption):
        """Has KWin activate (and raise) the window of that caption, as a click on it would."""
        found = self.kwin_script(f"""
            const w = workspace.clientList().find(w => w.caption === {json.dumps(caption)});
            if (w) workspace.activeClient = w;
            return !!w;""")
        if not found:
            raise LookupError(f"KWin has no window {caption!r}")

    def screenshot(self, timeout=30):
        """A picture of the desktop through the portal, as any client takes one: (width, height, RGB rows). The
        portal's file is removed. Never while the portal's screen-sharing question is open (see above)."""
        code, results = self.portal_screenshot_answer(timeout)
        if code != 0:
            raise RuntimeError(f"the portal answered {code}")
        file = GLib.filename_from_uri(results["uri"])[0]
        try:
            return pixbuf_rows(GdkPixbuf.Pixbuf.new_from_file(file))
        finally:
            os.unlink(file)

    def portal_backend_pid(self):
        return self._call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "GetConnectionUnixProcessID", GLib.Variant("(s)", (PORTAL_BACKEND,)), "(u)").unpack()[0]

    @contextlib.contextmanager
    def portal_backend_stopped(self):
        """The KDE portal backend held still (SIGSTOP): the portal passes calls on to it and they are never
        answered, as with a desktop whose question nobody answers. It goes on at the end."""
        pid = self.portal_backend_pid()
        os.kill(pid, signal.SIGSTOP)
        try:
            yield pid
        finally:
            os.kill(pid, signal.SIGCONT)

    def close(self):
        if self.bus:
            self.bus.close_sync(None)
            self.bus = None
        # xdg-document-portal's FUSE mount in the runtime folder, should the portal have started it.
        subprocess.run(["fusermount3", "-u", "-z", os.path.join(self.runtime, "doc")], capture_output=True)
        super().close()
