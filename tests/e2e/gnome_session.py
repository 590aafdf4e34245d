"""A headless GNOME desktop for the tests: GNOME Shell 43 with one virtual monitor and Xwayland, PipeWire with
WirePlumber and its PulseAudio server (a null sink the only output), xdg-desktop-portal with the GNOME backends
(these started on demand by a session bus of its own), and keys and pointer pressed for real through mutter's
RemoteDesktop D-Bus API.

    with GnomeSession() as session:
        session.colour_window("probe", "e0301e", backend="wayland")
        with Kiru(session) as app:          # kiru_e2e.Kiru: kiru-automation on Xwayland
            app.execute("window.kiruBridge.invoke('capture_screenshot')")
            session.wait_for_screen_share()
            session.share_screen()          # GNOME's "Screen Share" answered with keys

It offers what kiru_e2e.Kiru needs of a desktop (env(), run(), display).

Why it is put together this way (gnome-shell 43.9, mutter 43.8, xdg-desktop-portal 1.16,
xdg-desktop-portal-gnome 43.1, on Debian 12, as root):
- gnome-shell reaches for the system bus at start (its login manager) and dies without one; an empty private one
  will do, but its policy must let replies through (receive_sender), or every call times out after 25 s.
- At start GNOME 43 opens the overview, which hides every window, and as root it shows a banner that never goes
  away while the (absent) user is idle: a session mode of our own turns both off.
- Services the bus starts take the bus's environment: the bus gets the session's variables and the shell's
  Wayland socket name (fixed, since the bus starts first: the shell wants it), and, once the shell has started
  Xwayland, the X display and Xwayland's cookie (X11 clients are refused without it).
- xdg-desktop-portal itself is started here rather than by the bus, so that it can be started again with
  another set of backends (one without a screen cast: what a program falls back from). Its backends stay on
  demand.
- The shell plays its sounds through libcanberra: with the pulse backend (libcanberra-pulse) a stream carries
  the sound's name (event.id); through ALSA's pulse plugin only the program's name.
- The first key of a new RemoteDesktop session is lost (its virtual keyboard is still being added): the
  session is opened, and a key that does nothing pressed, while the desktop starts.
- The shell's own screenshot call, which this harness uses to look at the screen, admits only a few callers by
  their names on the bus; GNOME's screenshot tool is one, and its name is free here.
"""

import glob
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, Gio, GLib  # noqa: E402

from headless_session import HeadlessSession, session_bus_config, wait_for  # noqa: E402

SOCKET = "wayland-kiru-gnome"
MODE = "kiru-headless"
PORTAL = ("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop")
PORTAL_PROGRAM = "/usr/libexec/xdg-desktop-portal"
PORTAL_FILES = "/usr/share/xdg-desktop-portal/portals"
GNOME_BACKEND = "/usr/libexec/xdg-desktop-portal-gnome"
# What a portal without a screen cast leaves out (a remote desktop is a screen cast with input).
CAST_INTERFACES = ("org.freedesktop.impl.portal.ScreenCast", "org.freedesktop.impl.portal.RemoteDesktop")
REMOTE_DESKTOP = ("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop")
REMOTE_SESSION = "org.gnome.Mutter.RemoteDesktop.Session"
PERMISSIONS = ("org.freedesktop.impl.portal.PermissionStore", "/org/freedesktop/impl/portal/PermissionStore",
               "org.freedesktop.impl.portal.PermissionStore")
DBUS = ("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus")
# Where the shell shows its own questions ("Allow Applications to Take Screenshots?").
SHELL_PORTAL = "org.gnome.Shell.Portal"
# The calls of the portal to its backends that put a question on the screen.
QUESTIONS = (("org.freedesktop.impl.portal.Access", "AccessDialog"),
             ("org.freedesktop.impl.portal.ScreenCast", "Start"))
# Adwaita's accent blue, which a sensitive suggested button is filled with; a ticked box has a few hundred
# pixels of it, "Screen Share"'s Share button thousands.
ACCENT = bytes((0x35, 0x84, 0xE4))
SHARE_ENABLED = 1500
# Linux input codes.
KEY_ESC, KEY_TAB, KEY_ENTER, KEY_LEFTSHIFT = 1, 15, 28, 42
BTN_LEFT = 272
# The programs the desktop is made of.
NEEDED = ("gnome-shell", "Xwayland", "pipewire", "wireplumber", "pipewire-pulse", "pw-dump", "pactl",
          "dbus-daemon", "xdpyinfo", "gsettings")

SYSTEM_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def missing():
    """What of the desktop is not installed here (nothing when all is)."""
    gone = [name for name in NEEDED if not shutil.which(name)]
    gone += [os.path.basename(p) for p in (PORTAL_PROGRAM, GNOME_BACKEND) if not os.path.exists(p)]
    return gone


def light(pixel):
    # GNOME's dialogs are drawn in near-white; the desktop, Kiru and the test windows are not.
    return min(pixel) >= 0xF0


class GnomeSession(HeadlessSession):
    """width × height: the shell's one virtual monitor. screenshot_permission: what the permission store says of
    non-interactive screenshots at start ("yes", "no", or None: nothing, so that the shell asks)."""

    def __init__(self, width=1280, height=800, screenshot_permission=None):
        super().__init__()
        self.width, self.height = width, height
        self.runtime = tempfile.mkdtemp(prefix="kiru-gnome-")
        self.bus = None
        self._remote = None
        self._portal = None
        self._calls = []
        self._calls_lock = threading.Lock()
        self._filter = None
        self._screenshot_name = False
        try:
            self._start()
            self.set_screenshot_permission(screenshot_permission)
        except BaseException:
            self.close()
            raise

    # --- start-up ----------------------------------------------------------------------------------------

    def _start(self):
        os.chmod(self.runtime, 0o700)
        self.log_dir = os.path.join(self.runtime, "log")
        self.home = os.path.join(self.runtime, "home")
        modes = os.path.join(self.runtime, "share", "gnome-shell", "modes")
        for folder in (self.log_dir, modes, os.path.join(self.home, ".config"),
                       os.path.join(self.home, ".local", "share"), os.path.join(self.home, ".cache")):
            os.makedirs(folder, exist_ok=True)
        # "user" without the two things that hide windows in a headless run (see above).
        with open(os.path.join(modes, MODE + ".json"), "w") as f:
            json.dump({"parentMode": "user", "hasOverview": False, "hasNotifications": False}, f)

        base = {k: v for k, v in os.environ.items()
                if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS",
                             "XAUTHORITY", "PULSE_SERVER", "PIPEWIRE_REMOTE", "XDG_DESKTOP_PORTAL_DIR")}
        base.update({
            "XDG_RUNTIME_DIR": self.runtime, "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_STATE_HOME": os.path.join(self.home, ".local", "state"),
            "XDG_DATA_DIRS": os.path.join(self.runtime, "share") + ":" +
                             os.environ.get("XDG_DATA_DIRS", "/usr/local/share:/usr/share"),
            "XDG_CURRENT_DESKTOP": "GNOME", "XDG_SESSION_TYPE": "wayland", "XDG_SESSION_DESKTOP": "gnome",
            "NO_AT_BRIDGE": "1", "WAYLAND_DISPLAY": SOCKET,
        })

        system_socket = os.path.join(self.runtime, "system_bus_socket")
        self._bus_daemon("system", SYSTEM_BUS_CONFIG.format(socket=system_socket), system_socket, base)
        base["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + system_socket
        session_socket = os.path.join(self.runtime, "bus")
        self._bus_daemon("session", session_bus_config(session_socket, services=True), session_socket, base)
        base["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + session_socket
        self._env = base
        self.bus = Gio.DBusConnection.new_for_address_sync(
            base["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        self._watch_questions()

        # Keys are pressed here as two calls each; on a loaded machine the release can come after the repeat
        # delay, and a Tab pressed once moves the focus twice.
        self.run("gsettings", "set", "org.gnome.desktop.peripherals.keyboard", "repeat", "false")
        self._start_audio()
        shell = self._spawn(["gnome-shell", "--headless", "--wayland", "--wayland-display", SOCKET,
                             "--virtual-monitor", f"{self.width}x{self.height}", f"--mode={MODE}"],
                            base, "gnome-shell")

        def started():
            if shell.poll() is not None:
                raise RuntimeError(f"gnome-shell ended ({shell.returncode}): {self.log('gnome-shell')[-2000:]}")
            return "GNOME Shell started" in self.log("gnome-shell")
        self._wait(started, 60, "GNOME Shell to start", "gnome-shell")
        found = re.search(r"Using public X11 display (:\d+)", self.log("gnome-shell"))
        cookies = glob.glob(os.path.join(self.runtime, ".mutter-Xwaylandauth.*"))
        if not found or not cookies:
            raise RuntimeError("gnome-shell started no Xwayland: " + self.log("gnome-shell")[-2000:])
        self.display = found.group(1)
        base.update(DISPLAY=self.display, XAUTHORITY=cookies[0])
        # The portal's backends, started later by the bus, are X11 clients too (GTK's).
        self._call(*DBUS, "UpdateActivationEnvironment",
                   GLib.Variant("(a{ss})", ({k: base[k] for k in ("DISPLAY", "XAUTHORITY")},)))
        self._open_remote_desktop()
        self.start_portal()
        wait_for(lambda: self.run("xdpyinfo", check=False).returncode == 0, 20, "Xwayland")

    def _bus_daemon(self, name, config, socket, env):
        path = os.path.join(self.runtime, name + "-bus.conf")
        with open(path, "w") as f:
            f.write(config)
        self._spawn(["dbus-daemon", "--nofork", "--config-file", path], env, name + "-bus")
        self._wait(lambda: os.path.exists(socket), 30, f"the {name} bus", name + "-bus")

    def _start_audio(self):
        """PipeWire (which the portal's screen cast needs as well), WirePlumber to link streams to a sink, and
        its PulseAudio server, which the shell's sounds go through; one null sink as the output."""
        self._spawn(["pipewire"], self._env, "pipewire")
        self._wait(lambda: os.path.exists(os.path.join(self.runtime, "pipewire-0")), 30, "PipeWire", "pipewire")
        self._spawn(["wireplumber"], self._env, "wireplumber")
        self._spawn(["pipewire-pulse"], self._env, "pipewire-pulse")
        self._wait(lambda: self.run("pactl", "info", check=False).returncode == 0, 30, "pipewire-pulse",
                   "pipewire-pulse")
        self.run("pactl", "load-module", "module-null-sink", "sink_name=kiru_null")
        self.run("pactl", "set-default-sink", "kiru_null")

    def start_portal(self, screencast=True):
        """(Re)starts xdg-desktop-portal; with screencast false its backends offer no screen cast, as on a
        desktop that has none."""
        if self._portal is not None:
            self._portal.terminate()
            self._portal.wait(10)
            self._procs.remove(self._portal)
            self._portal = None
            wait_for(lambda: not self._has_owner(PORTAL[0]), 10, "the portal to leave the bus")
        env = dict(self._env)
        if not screencast:
            env["XDG_DESKTOP_PORTAL_DIR"] = self._portal_files_without_cast()
        self._portal = self._spawn([PORTAL_PROGRAM], env, "xdg-desktop-portal")
        self._wait(lambda: self._has_owner(PORTAL[0]), 30, "xdg-desktop-portal on the bus", "xdg-desktop-portal")

    def _portal_files_without_cast(self):
        folder = os.path.join(self.runtime, "portals-without-cast")
        os.makedirs(folder, exist_ok=True)
        for path in glob.glob(os.path.join(PORTAL_FILES, "*.portal")):
            with open(path) as f:
                text = f.read()
            # Every backend's, since the portal takes an interface from any backend when the desktop's own
            # lack it.
            for interface in CAST_INTERFACES:
                text = text.replace(interface + ";", "")
            with open(os.path.join(folder, os.path.basename(path)), "w") as f:
                f.write(text)
        return folder

    def _wait(self, predicate, timeout, what, log):
        # The bounds are generous (a loaded machine starts all this slowly); a failure says what the process
        # that did not come said.
        try:
            wait_for(predicate, timeout, what)
        except TimeoutError as e:
            raise TimeoutError(f"{e}; {log} said: {self.log(log)[-1500:]!r}") from None

    def _has_owner(self, name):
        return self._call(*DBUS, "NameHasOwner", GLib.Variant("(s)", (name,)), "(b)")[0]

    def _call(self, name, path, interface, method, args=None, reply=None, timeout_ms=10000):
        result = self.bus.call_sync(name, path, interface, method, args,
                                    GLib.VariantType(reply) if reply else None, Gio.DBusCallFlags.NONE,
                                    timeout_ms, None)
        return result.unpack() if result is not None else None

    # --- the screenshot permission -------------------------------------------------------------------------

    def set_screenshot_permission(self, answer):
        """What xdg-desktop-portal finds in its store for programs outside a sandbox (app id ""): "yes", "no",
        or None for nothing, when the shell asks the user the next time."""
        if answer is None:
            try:
                self._call(*PERMISSIONS, "Delete", GLib.Variant("(ss)", ("screenshot", "screenshot")))
            except GLib.Error as e:
                if "NotFound" not in e.message:
                    raise
        else:
            self._call(*PERMISSIONS, "SetPermission",
                       GLib.Variant("(sbssas)", ("screenshot", True, "screenshot", "", [answer])))

    def screenshot_permission(self):
        """What the store holds for programs outside a sandbox, or None."""
        try:
            permissions, _ = self._call(*PERMISSIONS, "Lookup", GLib.Variant("(ss)", ("screenshot", "screenshot")),
                                        "(a{sas}v)")
        except GLib.Error as e:
            if "NotFound" in e.message:
                return None
            raise
        values = permissions.get("", [])
        return values[0] if values else None

    # --- the desktop's questions ---------------------------------------------------------------------------

    def _watch_questions(self):
        # The portal asks its backends over the bus, where this connection sees it.
        for interface, member in QUESTIONS:
            self._call(*DBUS, "AddMatch", GLib.Variant("(s)", (
                f"eavesdrop='true',type='method_call',interface='{interface}',member='{member}'",)))

        def seen(_connection, message, incoming):
            if not (incoming and (message.get_interface(), message.get_member()) in QUESTIONS):
                return message
            if message.get_body() is not None:
                with self._calls_lock:
                    self._calls.append((message.get_member(), message.get_body().unpack()[0]))
            # Dropped here: GDBus would take the call for one to this connection and answer it with an error,
            # which reaches the portal before the backend's own answer.
            return None
        self._filter = self.bus.add_filter(seen)

    def questions(self, member):
        """The request handles of the backends' questions asked so far ("AccessDialog", "Start"), oldest
        first."""
        with self._calls_lock:
            return [handle for kind, handle in self._calls if kind == member]

    def access_question_showing(self, handle):
        """Whether the shell's question for `handle` is on the screen: the shell exports the question's Request
        object once its dialog holds the keyboard, and takes it away when answered."""
        return self._offers(SHELL_PORTAL, handle, "org.freedesktop.impl.portal.Request")

    def _offers(self, name, path, interface):
        # The properties of an interface that is not there are an error.
        try:
            self._call(name, path, "org.freedesktop.DBus.Properties", "GetAll", GLib.Variant("(s)", (interface,)),
                       "(a{sv})", 5000)
        except GLib.Error:
            return False
        return True

    def wait_for_access_question(self, after=0, timeout=30):
        """Waits until the shell shows a question asked after the first `after` ones; returns its handle."""
        def shown():
            asked = self.questions("AccessDialog")[after:]
            return asked and self.access_question_showing(asked[0]) and asked[0]
        return wait_for(shown, timeout, "the shell's question")

    def screen_share_showing(self):
        """Whether GNOME's "Screen Share" dialog is on the screen: the portal's window of its own, which mutter
        puts in the monitor's middle."""
        _, _, rows = self.screen()
        middle = rows[self.height // 2]
        return light(middle[self.width // 2 * 3:self.width // 2 * 3 + 3])

    def wait_for_screen_share(self, after=0, timeout=30):
        """Waits until the portal has asked for a screen cast after the first `after` ones, and its dialog is
        drawn (and so mapped, and given the keyboard); returns the request's handle."""
        def shown():
            asked = self.questions("Start")[after:]
            return asked and self.screen_share_showing() and asked[0]
        return wait_for(shown, timeout, "GNOME's Screen Share dialog")

    def clear_questions(self):
        """Takes the shell's questions still on the screen away with Escape (Deny), so that the next test finds
        none: while one is up, the shell refuses the portal any other."""
        for handle in self.questions("AccessDialog"):
            if self.access_question_showing(handle):
                self.press(KEY_ESC)
                wait_for(lambda: not self.access_question_showing(handle), 10, "the shell's question gone")

    def ready_backend(self):
        """Has the bus start the GNOME backend, if it is not running, and waits until it offers its screen
        cast. Closing a screen cast's request while "Screen Share" is up ends xdg-desktop-portal-gnome 43 (a
        Gtk-CRITICAL in gtk_window_destroy, then it leaves the bus); started again by the portal's next call,
        it takes its name before it offers ScreenCast, and that call is refused (2)."""
        name = "org.freedesktop.impl.portal.desktop.gnome"
        self._call(*DBUS, "StartServiceByName", GLib.Variant("(su)", (name, 0)), "(u)", 20000)

        self._wait(lambda: self._offers(name, PORTAL[1], "org.freedesktop.impl.portal.ScreenCast"), 30,
                   "the GNOME backend's screen cast", "session-bus")

    def share_screen(self):
        """Answers "Screen Share" as a user with a keyboard does. The focus starts on "Remember this selection"
        (ticked); Tab goes to the one monitor and selects it, which makes Share sensitive, and only then is
        Share in the Tab order: after Cancel. (Tabs sent at once can reach the dialog before it has made Share
        sensitive; the third then goes round to the tick, and Return takes it away.)"""
        self.press(KEY_TAB)
        wait_for(lambda: self._accent_pixels() >= SHARE_ENABLED, 30, "Share to become sensitive")
        self.press(KEY_TAB)
        self.press(KEY_TAB)
        self.press(KEY_ENTER)

    def _accent_pixels(self):
        _, _, rows = self.screen()
        return sum(row.count(ACCENT) for row in rows)

    # --- keys and pointer ----------------------------------------------------------------------------------

    def _open_remote_desktop(self):
        path, = self._call(*REMOTE_DESKTOP, "org.gnome.Mutter.RemoteDesktop", "CreateSession", reply="(o)")
        self._call(REMOTE_DESKTOP[0], path, REMOTE_SESSION, "Start")
        self._remote = path
        self.press(KEY_LEFTSHIFT)

    def _remote_call(self, method, signature, *args):
        self._call(REMOTE_DESKTOP[0], self._remote, REMOTE_SESSION, method, GLib.Variant(signature, args))

    def press(self, *codes):
        """Presses the keys (Linux input codes) in order and lets them go in reverse, as a keyboard would."""
        for code in codes:
            self._remote_call("NotifyKeyboardKeycode", "(ub)", code, True)
        for code in reversed(codes):
            self._remote_call("NotifyKeyboardKeycode", "(ub)", code, False)

    def pointer_to(self, x, y):
        """Moves the pointer to (x, y) of the desktop. Mutter takes absolute positions only within a screen
        cast: into the bottom right corner, where the pointer stops on the last pixel, then back. (Not the top
        left one: that is the shell's hot corner, where the pointer is held after its second visit.)"""
        self._remote_call("NotifyPointerMotionRelative", "(dd)", 100000.0, 100000.0)
        self._remote_call("NotifyPointerMotionRelative", "(dd)", float(x - self.width + 1),
                          float(y - self.height + 1))

    def click(self, x, y, button=BTN_LEFT):
        self.pointer_to(x, y)
        self._remote_call("NotifyPointerButton", "(ib)", button, True)
        self._remote_call("NotifyPointerButton", "(ib)", button, False)

    # --- windows and pictures ------------------------------------------------------------------------------

    def screen(self):
        """The whole desktop as the shell draws it, without the pointer: (width, height, rows of RGB bytes).
        Asked of the shell itself: no portal, no question, no sound."""
        if not self._screenshot_name:
            owned, = self._call(*DBUS, "RequestName", GLib.Variant("(su)", ("org.gnome.Screenshot", 4)), "(u)")
            if owned != 1:
                raise RuntimeError(f"org.gnome.Screenshot is taken ({owned})")
            self._screenshot_name = True
        path = os.path.join(self.runtime, f"screen-{time.monotonic_ns()}.png")
        ok, _ = self._call("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot",
                           "org.gnome.Shell.Screenshot", "Screenshot", GLib.Variant("(bbs)", (False, False, path)),
                           "(bs)")
        if not ok:
            raise RuntimeError("the shell took no screenshot")
        try:
            return rgb_rows(GdkPixbuf.Pixbuf.new_from_file(path))
        finally:
            os.unlink(path)

    def portal_screenshot(self, timeout=30):
        """Calls the portal's Screenshot as any program would; returns (response code, results). The portal
        leaves a file in HOME for each call: removed here."""
        code, results = self.portal_screenshot_answer(timeout)
        if "uri" in results:
            os.unlink(Gio.File.new_for_uri(results["uri"]).get_path())
        return code, results

    def left_in_home(self):
        """The screenshots the portal has left in HOME."""
        return sorted(glob.glob(os.path.join(self.home, "Screenshot*.png")))

    # --- sound ---------------------------------------------------------------------------------------------

    def sound_streams_during(self, action, settle=1.0):
        """Runs action() and returns what it returned, with the playback streams that appeared on PipeWire
        meanwhile or within `settle` seconds after (a player may open its stream after it has answered), as
        dictionaries of their properties. Streams that were there before are not counted."""
        monitor = StreamMonitor(self.env())
        try:
            result = action()
            monitor.collect(settle)
        finally:
            monitor.close()
        return result, monitor.new_streams()

    # --- the end -------------------------------------------------------------------------------------------

    def close(self):
        if self.bus is not None:
            if self._remote:
                try:
                    self._call(REMOTE_DESKTOP[0], self._remote, REMOTE_SESSION, "Stop", timeout_ms=2000)
                except GLib.Error:
                    pass
            if self._filter is not None:
                self.bus.remove_filter(self._filter)
            self.bus.close_sync(None)
            self.bus = None
        # xdg-document-portal's FUSE mount in the runtime folder, should the portal have started it.
        subprocess.run(["fusermount3", "-u", "-z", os.path.join(self.runtime, "doc")], capture_output=True)
        keep = os.environ.get("SESSION_LOGS")
        if keep and getattr(self, "log_dir", None) and os.path.isdir(self.log_dir):
            # What the desktop's processes said, for whoever reads a failure.
            shutil.copytree(self.log_dir, os.path.join(keep, os.path.basename(self.runtime)), dirs_exist_ok=True)
        super().close()


def capture_sounds(streams):
    """The shell's screen-capture sound among the streams: by the sound's name where libcanberra's pulse
    backend names it, else (through ALSA) any sound of the shell."""
    return [s for s in streams if s.get("application.process.binary") == "gnome-shell" and
            s.get("event.id", "screen-capture") == "screen-capture"]


def rgb_rows(picture):
    width, height, channels = picture.get_width(), picture.get_height(), picture.get_n_channels()
    stride, data = picture.get_rowstride(), picture.get_pixels()
    rows = []
    for y in range(height):
        row = bytearray(data[y * stride:y * stride + width * channels])
        if channels == 4:
            del row[3::4]
        rows.append(bytes(row))
    return width, height, rows


class StreamMonitor:
    """pw-dump --monitor, read as it goes: every node PipeWire reports, with its latest properties. Ready once its
    first report (what was there before) has come."""

    def __init__(self, env):
        self._proc = subprocess.Popen(["pw-dump", "--monitor", "--no-colors"], env=env, stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL)
        self._lock = threading.Lock()
        self._before = None
        self._nodes = {}
        self._ready = threading.Event()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if not self._ready.wait(10):
            self.close()
            raise TimeoutError("pw-dump reported nothing")

    def _read(self):
        decoder, text = json.JSONDecoder(), ""
        for chunk in iter(lambda: os.read(self._proc.stdout.fileno(), 65536), b""):
            text += chunk.decode(errors="replace")
            while True:
                text = text.lstrip()
                try:
                    report, end = decoder.raw_decode(text)
                except ValueError:
                    break
                text = text[end:]
                self._take(report)

    def _take(self, report):
        with self._lock:
            for entry in report if isinstance(report, list) else []:
                props = (entry.get("info") or {}).get("props")
                if entry.get("type") == "PipeWire:Interface:Node" and props:
                    # By serial: PipeWire gives a gone node's id to the next one.
                    key = props.get("object.serial", ("id", entry["id"]))
                    self._nodes.setdefault(key, {}).update(props)
            if self._before is None:
                self._before = set(self._nodes)
                self._ready.set()

    def collect(self, seconds):
        # That nothing more comes cannot be awaited: what has come by then is what there is.
        time.sleep(seconds)

    def new_streams(self):
        with self._lock:
            return [props for node, props in self._nodes.items()
                    if node not in self._before and props.get("media.class", "").startswith("Stream/Output")]

    def close(self):
        if self._proc.poll() is None:
            self._proc.terminate()
            self._proc.wait(5)
        self._reader.join(5)
        self._proc.stdout.close()
