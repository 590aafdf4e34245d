"""The tray icon over a real session bus: a StatusNotifierWatcher of the test's own sees the item register,
the test reads the item and its dbusmenu like a panel would, clicks the items and checks their effects on
the page and the window. Without a watcher the program falls back to an XEmbed icon."""

import os
import queue
import subprocess
import sys
import threading
import unittest

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, Gio, GLib  # noqa: E402

from kiru_e2e import Desktop, Kiru, Rejected, wait_until  # noqa: E402
from xembed_tray_host import TrayManager  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ICON = os.path.join(HERE, "..", "..", "icons", "icon-32.png")
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
NO_TRAY = "Нельзя скрыть окно: значок в трее недоступен"


class Watcher:
    """sni_watcher.py in a child process; its report lines are read as they come."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "sni_watcher.py")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.expect("ready")

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.split())

    def expect(self, word, timeout=15):
        while True:
            try:
                line = self.lines.get(timeout=timeout)
            except queue.Empty:
                raise TimeoutError(f"the watcher never reported {word!r}") from None
            if line and line[0] == word:
                return line[1:]

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(10)
            self._reader.join(10)  # it ends at the end of the watcher's output
            self.proc.stdout.close()


class Bus:
    """Synchronous calls on the session bus, as a notification host makes them."""

    def __init__(self):
        self.conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def call(self, dest, path, iface, method, args=None, reply=None):
        return self.conn.call_sync(dest, path, iface, method, args, GLib.VariantType(reply) if reply else None,
                                   Gio.DBusCallFlags.NONE, 10000, None).unpack()

    def properties(self, service):
        return self.call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                         GLib.Variant("(s)", (ITEM,)), "(a{sv})")[0]

    def has_owner(self, name):
        return self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                         GLib.Variant("(s)", (name,)), "(b)")[0]

    def menu_items(self, service, menu_path):
        """[(id, properties, children)] of the menu's top level."""
        _, (_, _, children) = self.call(service, menu_path, MENU, "GetLayout", GLib.Variant("(iias)", (0, -1, [])),
                                        "(u(ia{sv}av))")
        return children

    def click(self, service, menu_path, item_id):
        self.call(service, menu_path, MENU, "Event",
                  GLib.Variant("(isvu)", (item_id, "clicked", GLib.Variant("s", ""), 0)))


def expected_argb():
    pixbuf = GdkPixbuf.Pixbuf.new_from_file(ICON)
    assert pixbuf.get_n_channels() == 4
    data, stride = pixbuf.get_pixels(), pixbuf.get_rowstride()
    out = bytearray()
    for y in range(pixbuf.get_height()):
        for x in range(pixbuf.get_width()):
            r, g, b, a = data[y * stride + x * 4:y * stride + x * 4 + 4]
            out += bytes((a, r, g, b))
    return bytes(out)


LISTEN = """
    window.__tray = [];
    for (const name of ['trigger-voice', 'trigger-screenshot', 'trigger-listen'])
        window.kiruBridge.listen(name, (e) => window.__tray.push([name, e.payload]));
"""


class TrayOverStatusNotifier(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # No tray of the desktop's own: each test brings the hosts it needs.
        cls.desktop = Desktop(1280, 800, wm=True, tray=False)
        cls.addClassCleanup(cls.desktop.close)
        cls.bus = Bus()

    def popup_menus(self):
        """(x, y) of each popup menu shown on the screen."""
        found = []
        for line in self.desktop.run("xwininfo", "-root", "-children", check=False).stdout.splitlines():
            wid = line.strip().split(" ", 1)[0]
            if not wid.startswith("0x"):
                continue
            if "_NET_WM_WINDOW_TYPE_POPUP_MENU" not in self.desktop.run(
                    "xprop", "-id", wid, "_NET_WM_WINDOW_TYPE", check=False).stdout:
                continue
            info = dict(part.strip().split(": ", 1) for part in self.desktop.run(
                "xwininfo", "-id", wid, check=False).stdout.splitlines() if ": " in part)
            if info.get("Map State") == "IsViewable":
                found.append((int(info["Absolute upper-left X"]), int(info["Absolute upper-left Y"])))
        return found

    def close_menu(self):
        self.desktop.xdotool("key", "Escape")
        wait_until(lambda: not self.popup_menus(), what="the menu to close")

    def hidden(self, app):
        wait_until(lambda: not app.geometry()["viewable"], what="the window hidden")

    def shown_and_focused(self, app):
        wait_until(lambda: app.geometry()["viewable"], what="the window shown")
        wait_until(app.focused, what="the window focused")

    def test_item_menu_and_their_effects(self):
        watcher = Watcher()
        self.addCleanup(watcher.close)
        app = Kiru(self.desktop)
        self.addCleanup(app.close)

        service, sender = watcher.expect("registered")
        self.assertEqual(service, f"{ITEM}-{app.pid()}-1")
        props = self.bus.properties(service)
        self.assertEqual(props["Id"], "kiru-tray")
        self.assertEqual(props["Title"], "Kiru")
        self.assertEqual(props["Status"], "Active")
        self.assertEqual(props["ToolTip"][2], "Kiru")
        self.assertIs(props["ItemIsMenu"], False)
        [(width, height, argb)] = props["IconPixmap"]
        argb = bytes(argb)
        self.assertEqual((width, height, len(argb)), (32, 32, 32 * 32 * 4))
        self.assertEqual(argb, expected_argb())
        pixels = {argb[i:i + 4] for i in range(0, len(argb), 4)}
        self.assertIn(bytes.fromhex("FF0F1F35"), pixels)  # navy
        self.assertIn(bytes.fromhex("FFD4A843"), pixels)  # gold
        self.assertEqual({p[0] for p in pixels}, {0xFF})  # fully opaque

        menu_path = props["Menu"]
        items = self.bus.menu_items(service, menu_path)
        self.assertEqual([p.get("label") for _, p, _ in items], ["Показать", "🎤 Голос", "🎧 Слушать", "📸 Скриншот",
                                                                  "Выйти"])
        for _, p, children in items:
            # Plain items: enabled, visible, no check mark, icon, shortcut or submenu.
            self.assertEqual(set(p) - {"label"}, set(), p)
            self.assertEqual(children, [])
        ids = {p["label"]: item_id for item_id, p, _ in items}

        app.execute(LISTEN)
        app.call("toggle_window")
        self.hidden(app)

        # The page gets the events; the screenshot leaves the window hidden, the recording shows it (WebKit
        # holds a hidden page's request for the microphone until it shows).
        self.bus.click(service, menu_path, ids["📸 Скриншот"])
        wait_until(lambda: app.execute("return window.__tray.length") == 1, what="the page's screenshot event")
        self.assertFalse(app.geometry()["viewable"])
        self.bus.click(service, menu_path, ids["🎧 Слушать"])
        wait_until(lambda: app.execute("return window.__tray.length") == 2, what="the page's listening event")
        self.assertFalse(app.geometry()["viewable"])
        self.bus.click(service, menu_path, ids["🎤 Голос"])
        events = wait_until(lambda: (lambda e: e if len(e) >= 3 else None)(app.execute("return window.__tray")),
                            what="the page's events")
        self.assertEqual(events, [["trigger-screenshot", None], ["trigger-listen", None], ["trigger-voice", None]])
        wait_until(lambda: app.geometry()["viewable"], what="the window shown for the recording")
        wait_until(lambda: app.execute("return isRecording"), what="the recording")

        # The left click on the icon shows the window, gives it the focus and opens the menu where the click
        # was; the right click only opens the menu; the middle click does nothing.
        self.bus.call(service, "/StatusNotifierItem", ITEM, "Activate", GLib.Variant("(ii)", (300, 200)))
        self.shown_and_focused(app)
        self.assertEqual(wait_until(self.popup_menus, what="the menu"), [(300, 200)])
        self.close_menu()
        app.call("toggle_window")
        self.hidden(app)
        self.bus.call(service, "/StatusNotifierItem", ITEM, "ContextMenu", GLib.Variant("(ii)", (420, 240)))
        self.assertEqual(wait_until(self.popup_menus, what="the menu"), [(420, 240)])
        self.close_menu()
        self.bus.call(service, "/StatusNotifierItem", ITEM, "SecondaryActivate", GLib.Variant("(ii)", (420, 240)))
        app.execute("return 1")  # a round trip through the program's loop after the call
        self.assertEqual(self.popup_menus(), [])
        self.assertFalse(app.geometry()["viewable"])
        self.bus.click(service, menu_path, ids["Показать"])
        self.shown_and_focused(app)

        app.call("toggle_window")
        self.hidden(app)
        self.bus.click(service, menu_path, ids["Показать"])
        self.shown_and_focused(app)

        try:
            self.bus.click(service, menu_path, ids["Выйти"])
        except GLib.Error:
            pass  # the process may be gone before its answer
        self.assertEqual(app.wait_exit(), 0)
        self.assertEqual(watcher.expect("gone"), [service])
        self.assertFalse(self.bus.has_owner(service))

    def test_without_a_host_the_window_stays_until_one_appears(self):
        app = Kiru(self.desktop)
        self.addCleanup(app.close)
        wait_until(lambda: app.geometry()["viewable"], what="the window")

        def offered_icons():
            """How many XEmbed icon windows the program offers a tray manager (mapped, per _XEMBED_INFO)."""
            found = self.desktop.run("xdotool", "search", "--all", "--pid", str(app.pid()), "--classname",
                                     "^kiru-tray$", check=False).stdout.split()
            count = 0
            for wid in found:
                values = self.desktop.run("xprop", "-id", wid, "_XEMBED_INFO",
                                          check=False).stdout.partition("=")[2].split(",")
                count += len(values) == 2 and int(values[1], 0) == 1
            return count

        wait_until(lambda: offered_icons() == 1, what="the XEmbed icon offered as mapped")

        # Nothing shows the icon, so nothing could bring a hidden window back: hiding is refused, and each of
        # the page's ways to hide says so in the banner.
        with self.assertRaises(Rejected) as refused:
            app.call("toggle_window")
        self.assertEqual(refused.exception.reason, NO_TRAY)
        g = app.geometry()
        hide_paths = [
            ("the minimise button", lambda: app.click("#minimizeBtn")),
            ("a double click on the title bar",
             lambda: self.desktop.xdotool("mousemove", g["x"] + 60, g["y"] + 15, "click", "--repeat", "2",
                                          "--delay", "80", "1")),
            ("Ctrl+Shift+H", lambda: app.key_chord("\ue009", "\ue008", "h")),
        ]
        for what, hide in hide_paths:
            with self.subTest(what):
                app.execute("errorBanner.textContent = ''; errorBanner.style.display = 'none'")
                hide()
                wait_until(lambda: app.execute("return errorBanner.style.display === 'block' && "
                                               "errorBanner.textContent") == NO_TRAY, what="the refusal")
                self.assertTrue(app.geometry()["viewable"])

        # A watcher that starts later gets the item, the XEmbed icon steps back, and the window may hide.
        watcher = Watcher()
        self.addCleanup(watcher.close)
        service, _ = watcher.expect("registered")
        self.assertEqual(service, f"{ITEM}-{app.pid()}-1")
        wait_until(lambda: offered_icons() == 0, what="the XEmbed icon withdrawn")
        self.assertEqual(app.call("toggle_window"), {"ok": True})
        self.assertFalse(app.geometry()["viewable"])
        # The watcher goes away with the window hidden: the window comes back, the XEmbed icon too, and hiding
        # is refused again.
        watcher.close()
        wait_until(lambda: app.geometry()["viewable"], what="the window back")
        wait_until(lambda: offered_icons() == 1, what="the XEmbed icon back")
        with self.assertRaises(Rejected):
            app.call("toggle_window")

        # The same with an XEmbed tray manager coming and going.
        manager = TrayManager(self.desktop)
        self.addCleanup(manager.close)
        wait_until(lambda: app.invoke("toggle_window")["ok"], what="hiding allowed under a tray manager")
        self.assertFalse(app.geometry()["viewable"])
        manager.close()
        wait_until(lambda: app.geometry()["viewable"], what="the window back")
        with self.assertRaises(Rejected):
            app.call("toggle_window")

        app.fire("quit_app")
        self.assertEqual(app.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
