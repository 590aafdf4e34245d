"""capture_screenshot on a Wayland desktop: the program on Xwayland, the picture from the desktop portal.

Each class starts one headless sway session (wayland_session.py) and shares it between its tests."""

import base64
import os
import shutil
import subprocess
import sys
import unittest

from gi.repository import GLib
from kiru_e2e import Kiru, wait_until
from test_capture import PREFIX, decode_png, rgb_and_alpha
from wayland_session import BACKGROUND, WaylandSession

W, H = 1280, 720
NATIVE, XWAYLAND, SECOND_OUTPUT = (0xE0, 0x30, 0x1E), (0x1E, 0xC8, 0x50), (0xAA, 0x55, 0x00)
# Where sway puts the two colour windows, in desktop units: (title, x, y, width, height).
PLACES = [("^wl-probe$", 100, 100, 300, 200), ("^x11-probe$", 500, 100, 300, 200)]
NO_PORTAL = "Снимок недоступен: установите xdg-desktop-portal"
CANCELLED = "Снимок экрана отменён на рабочем столе"
REFUSED = "Снимок запрещён: разрешите его в настройках рабочего стола"
# The wlr backend's one file, the same for every call.
WLR_FILE = "/tmp/out.png"
HERE = os.path.dirname(os.path.abspath(__file__))


def needs_sway():
    if not shutil.which("sway"):
        raise unittest.SkipTest("sway is not installed (scripts/install-deps.sh installs it)")


def expected_rows():
    """The first output as it should look: background, with the two windows where they stand."""
    rows = []
    for y in range(H):
        row = bytearray(bytes(BACKGROUND) * W)
        for (_, px, py, pw, ph), colour in zip(PLACES, (NATIVE, XWAYLAND)):
            if py <= y < py + ph:
                row[px * 3:(px + pw) * 3] = bytes(colour) * pw
        rows.append(bytes(row))
    return rows


def colours_in(rgb, x, y, w, h):
    return {row[i:i + 3] for row in rgb[y:y + h] for i in range(x * 3, (x + w) * 3, 3)}


def picture(answer):
    if answer.get("ok") is not True:
        raise AssertionError(f"capture failed: {answer}")
    return decode_png(base64.b64decode(answer["dataUrl"][len(PREFIX):], validate=True))


class WaylandTest(unittest.TestCase):
    portal = True

    @classmethod
    def setUpClass(cls):
        needs_sway()
        cls.session = WaylandSession(outputs=[(W, H)], portal=cls.portal, windows=PLACES)
        cls.addClassCleanup(cls.session.close)
        cls.session.colour_window("wl-probe", bytes(NATIVE).hex(), "wayland")
        cls.session.colour_window("x11-probe", bytes(XWAYLAND).hex(), "x11")

    def start(self, env=None):
        app = Kiru(self.session, env=env)
        self.addCleanup(app.close)
        wait_until(lambda: app.geometry()["viewable"], what="the Kiru window")
        return app

    def assert_back(self, app):
        wait_until(lambda: app.geometry()["viewable"], what="the window mapped again")

    def assert_shows_the_first_output(self, answer):
        width, height, rows = picture(answer)
        self.assertEqual((width, height), (W, H))
        rgb, alphas = rgb_and_alpha(rows)
        self.assertEqual(alphas, {255})
        # Pixel for pixel: both windows where they stand, the background everywhere else, so nothing of
        # Kiru's own window (which covers the output, tiled) is in the picture.
        wrong = [y for y, (got, want) in enumerate(zip(rgb, expected_rows())) if got != want]
        self.assertEqual(wrong, [], "rows that differ from the desktop's content")


class PortalCapture(WaylandTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The portal already runs on a real desktop: started here, so that each test measures a call to it.
        code, _ = cls.session.portal_screenshot_answer()
        assert code == 0, code
        if os.path.exists(WLR_FILE):
            os.unlink(WLR_FILE)

    def test_native_and_xwayland_windows_in_an_opaque_picture_without_kiru(self):
        app = self.start()
        answer = app.call("capture_screenshot")
        self.assertEqual(sorted(answer), ["dataUrl", "ok", "thumbnail"], answer)
        self.assert_shows_the_first_output(answer)
        self.assert_back(app)
        self.assertFalse(os.path.exists(WLR_FILE), "the portal's file is left behind")

    def test_the_page_says_that_there_are_no_global_keys(self):
        # X11 key grabs under Xwayland fire only while an X11 window has the keyboard: on Wayland the user is
        # told to bind the desktop actions instead.
        app = self.start()
        wait_until(lambda: app.execute("const b = document.getElementById('errorBanner');"
                                       "return b.style.display !== 'none' && b.textContent") ==
                   "Глобальные клавиши недоступны: см. README, «Клавиши»", what="the notice")

    def test_the_x11_path_sees_none_of_it_there(self):
        # The same program told it runs in an X11 session reads Xwayland's root window: refused (BadMatch) or
        # black, never the desktop. That is why the session picks the backend.
        app = self.start({"WAYLAND_DISPLAY": "", "XDG_SESSION_TYPE": "x11"})
        answer = app.call("capture_screenshot")
        if answer["ok"]:
            _, _, rows = picture(answer)
            colours = set()
            for row in rgb_and_alpha(rows)[0]:
                colours.update(row[i:i + 3] for i in range(0, len(row), 3 * 97))
            self.assertNotIn(bytes(NATIVE), colours)
        else:
            self.assertIn("BadMatch", answer["error"])
        self.assert_back(app)

    def test_calls_during_a_capture_wait_for_it_in_order(self):
        app = self.start()
        # A capture, a toggle and another capture at once: the toggle runs once the first capture has answered
        # (and finds the window back); the second capture is refused at once rather than queued behind a
        # desktop that may be asking its user.
        result = app.execute_async("""
            const done = arguments[0], order = [], bridge = window.kiruBridge;
            const note = name => value => { order.push(name); return value; };
            Promise.all([
                bridge.invoke('capture_screenshot').then(note('capture')),
                bridge.invoke('toggle_window').then(note('toggle'), note('toggle refused')),
                bridge.invoke('capture_screenshot').then(note('second capture')),
            ]).then(([first, toggled, second]) => done({order, first, toggled, second}));
        """)
        self.assertEqual(result["order"][:2], ["second capture", "capture"])
        self.assertIn(result["order"][2], ("toggle", "toggle refused"))
        self.assertEqual(result["second"], {"error": "Снимок экрана уже делается", "ok": False})
        self.assert_shows_the_first_output(result["first"])


class WithoutAPortal(WaylandTest):
    # The bus knows no services: no xdg-desktop-portal.
    portal = False

    def fake_portal(self, code, delay=0.0):
        """Starts the fake portal on the session's bus; returns it and the function that stops it."""
        fake = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_portal.py"), str(code), str(delay)],
                                env=self.session.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

        def stop():
            if fake.poll() is None:
                fake.stdin.close()
                fake.wait(10)
                fake.stdout.close()
        self.addCleanup(stop)
        self.assertEqual(fake.stdout.readline().strip(), "ready")
        return fake, stop

    def test_missing_portal_is_said_in_russian_and_the_window_comes_back(self):
        app = self.start()
        self.assertEqual(app.call("capture_screenshot"), {"error": NO_PORTAL, "ok": False})
        self.assert_back(app)

    def test_a_portal_that_refuses_or_fails(self):
        app = self.start()
        for code, text in ((1, CANCELLED), (2, REFUSED)):
            with self.subTest(code=code):
                fake, stop = self.fake_portal(code)
                self.assertEqual(app.call("capture_screenshot"), {"error": text, "ok": False})
                self.assertEqual(fake.stdout.readline().strip(), "called")
                self.assert_back(app)
                stop()
                # Gone from the bus before the next one takes the name.
                wait_until(lambda: not self.session.bus.call_sync(
                    "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                    GLib.Variant("(s)", ("org.freedesktop.portal.Desktop",)), None, 0, -1, None).unpack()[0],
                    what="the fake portal gone")

    def test_the_program_goes_on_while_the_portal_takes_its_time(self):
        app = self.start()
        self.fake_portal(2, delay=1.5)
        app.execute("""
            window.slowCapture = null;
            window.kiruBridge.invoke('capture_screenshot').then(answer => { window.slowCapture = answer; });
        """)
        wait_until(lambda: not app.geometry()["viewable"], what="the window hidden for the capture")
        # The loop answers other calls meanwhile (a refused link, answered on the UI thread), and the window
        # stays hidden.
        settled = app.invoke("open_external", {"url": "file:///etc/passwd"})
        self.assertFalse(settled["ok"])
        # A second capture does not queue behind the first, which may be waiting on a question to the user.
        self.assertEqual(app.call("capture_screenshot"), {"error": "Снимок экрана уже делается", "ok": False})
        self.assertIsNone(app.execute("return window.slowCapture"))
        self.assertFalse(app.geometry()["viewable"])
        answer = wait_until(lambda: app.execute("return window.slowCapture"), what="the capture's answer")
        self.assertEqual(answer, {"error": REFUSED, "ok": False})
        self.assert_back(app)


class TwoOutputs(WaylandTest):
    def test_the_first_output_only_also_when_scaled(self):
        self.session.swaymsg("create_output")
        self.session.swaymsg("output", "HEADLESS-2", "resolution", "800x600", "position", W, 0, "bg",
                             "#" + bytes(SECOND_OUTPUT).hex(), "solid_color")
        wait_until(lambda: "Monitors: 2" in self.session.run("xrandr", "--listactivemonitors").stdout,
                   what="Xwayland to list both outputs")
        app = self.start()
        self.assert_shows_the_first_output(app.call("capture_screenshot"))

        # The first output at scale 2: the desktop's units are halved and the portal's picture is in the
        # output's own pixels (2880×1200 for both), so the first output comes out at its full 1280×720 mode.
        self.session.swaymsg("output", "HEADLESS-1", "scale", 2)
        self.session.swaymsg("output", "HEADLESS-2", "position", W // 2, 0)
        wait_until(lambda: f" {W // 2}/" in self.session.run("xrandr", "--listactivemonitors").stdout,
                   what="Xwayland to halve the first output")
        self.assert_back(app)
        width, height, rows = picture(app.call("capture_screenshot"))
        self.assertEqual((width, height), (W, H))
        rgb, alphas = rgb_and_alpha(rows)
        self.assertEqual(alphas, {255})
        # The native window, 300×200 units at (100, 100), covers twice that in pixels; the second output's
        # colour is nowhere.
        _, x, y, w, h = PLACES[0]
        self.assertEqual(colours_in(rgb, 2 * x, 2 * y, 2 * w, 2 * h), {bytes(NATIVE)})
        self.assertEqual(colours_in(rgb, 0, 0, W, 2 * y), {bytes(BACKGROUND)})
        self.assertNotIn(bytes(SECOND_OUTPUT), colours_in(rgb, 0, 0, W, H))
        self.assertFalse(os.path.exists(WLR_FILE))


if __name__ == "__main__":
    unittest.main()
