"""Kiru on a real KDE desktop: headless KWin 5.27 with Xwayland and the KDE portal (kde_session.py), a native
Wayland window and an X11 window of known colours beside the program's window, and its screenshots.

What this desktop does, and the tests go along with (xdg-desktop-portal-kde 5.27.5):
- The program asks for a screen cast first; without a restore token the portal asks which screen to share
  ("Screen Sharing — Portal"). The tests answer as a user would: the first screen chosen, Return pressed.
- KWin's virtual output cannot be cast ("Could not find output"): the portal then answers 2, and the program
  takes that capture and the rest of its run through the Screenshot portal, which writes ~/Pictures/
  Screenshot_<date>_<time>.png, named by the second (two calls within one second get the same name).
- The portal's backend may crash when a Screenshot comes while its screen-sharing question is open: the
  session's own pictures are never taken then.

One desktop for the file; a program of its own, with its own state folder (its restore token, and whether
the desktop has answered once), for each test."""

import os
import shutil
import tempfile
import time
import unittest

from kde_session import PORTAL_BACKEND, KdeSession
from kiru_e2e import Kiru, wait_until
from test_capture import picture

W, H = 1280, 800
# KWin alone draws no wallpaper.
BACKGROUND = (0, 0, 0)
NATIVE, XWAYLAND, NATIVE_AGAIN = (0xE0, 0x30, 0x1E), (0x1E, 0xC8, 0x50), (0x28, 0x50, 0xE6)
COLOURS = {"wl-probe": NATIVE, "x11-probe": XWAYLAND, "wl-probe-2": NATIVE_AGAIN}
# Where KWin's rules put the colour windows: (title, x, y, width, height). Kiru's window (340×460, centred at
# (470, 170)) covers some of each; the second native window lies exactly over the first.
PLACES = [("wl-probe", 200, 100, 600, 500), ("x11-probe", 650, 250, 450, 450),
          ("wl-probe-2", 200, 100, 600, 500)]
# Points of each colour window that Kiru's window leaves uncovered.
UNCOVERED = {"wl-probe": (230, 130), "x11-probe": (1050, 650)}
# The Screenshot portal's pictures show the pointer: it rests in the bottom right corner, whose last pixels are
# left out of the comparisons.
POINTER_REST = (W - 1, H - 1)
POINTER_BOX = 16
DIALOG = "Screen Sharing — Portal"
RETURN = 28
BUSY = "Снимок экрана уже делается"
NO_ANSWER = "Рабочий стол не ответил на запрос снимка за"
# Bounds short enough that a capture that hangs fails the test soon; the question is answered within a second.
BOUNDS = "20000,10000"
SERVICE_FILE = f"/usr/share/dbus-1/services/{PORTAL_BACKEND}.service"


def needs_kde():
    if not shutil.which("kwin_wayland"):
        raise unittest.SkipTest("kwin_wayland is not installed (scripts/install-deps.sh installs it)")
    if not os.path.exists(SERVICE_FILE):
        raise unittest.SkipTest("xdg-desktop-portal-kde is not installed (scripts/install-deps.sh installs it)")


def colour_at(rgb, x, y):
    return tuple(rgb[y][x * 3:x * 3 + 3])


def colours_in(rgb, x, y, w, h):
    return {tuple(row[i:i + 3]) for row in rgb[y:y + h] for i in range(x * 3, (x + w) * 3, 3)}


def without_pointer(rows):
    """The rows with the corner where the pointer rests blanked out."""
    out = [bytearray(r) for r in rows]
    for row in out[H - POINTER_BOX:]:
        row[(W - POINTER_BOX) * 3:] = bytes(3 * POINTER_BOX)
    return out


def expected_rows(windows):
    """The desktop as KWin stacks it (bottom first), without Kiru's window: the background, and each colour
    window's frame in its colour. A window of no known colour (the portal's question) has no place in the
    picture at all."""
    rows = [bytearray(bytes(BACKGROUND) * W) for _ in range(H)]
    for w in windows.values():
        if w["caption"] == "Kiru":
            continue
        colour = COLOURS[w["caption"]]
        x0, y0 = max(w["x"], 0), max(w["y"], 0)
        x1, y1 = min(w["x"] + w["width"], W), min(w["y"] + w["height"], H)
        for row in rows[y0:y1]:
            row[x0 * 3:x1 * 3] = bytes(colour) * (x1 - x0)
    return rows


class KWinDesktop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        needs_kde()
        cls.session = KdeSession(width=W, height=H, windows=PLACES)
        cls.addClassCleanup(cls.session.close)
        cls.session.colour_window("wl-probe", bytes(NATIVE).hex(), "wayland")
        cls.session.colour_window("x11-probe", bytes(XWAYLAND).hex(), "x11")
        cls.session.pointer(*POINTER_REST)
        # The portal and its KDE backend already run on a real desktop: started here, and seen to work.
        cls.session.screenshot()

    # --- helpers ---------------------------------------------------------------------------------------------

    def start(self, bounds=BOUNDS):
        state = tempfile.mkdtemp(prefix="kiru-kwin-state-")
        self.addCleanup(shutil.rmtree, state, True)
        app = Kiru(self.session, env={"XDG_STATE_HOME": state, "KIRU_PORTAL_BOUNDS_MS": bounds})
        self.addCleanup(app.close)
        wait_until(lambda: app.geometry()["viewable"], what="the Kiru window")
        return app

    def windows(self):
        """KWin's windows by caption, bottom of the stack first."""
        return {w["caption"]: w for w in self.session.kwin_windows()}

    def question(self):
        return self.windows().get(DIALOG)

    def begin_capture(self, app):
        app.execute("window.__capture = null;"
                    "window.kiruBridge.invoke('capture_screenshot').then(a => { window.__capture = a; });")

    def capture_answer(self, app):
        return app.execute("return window.__capture")

    def capture(self, app):
        """capture_screenshot as the page calls it. Should the desktop ask which screen to share, the first
        screen is chosen with a click and shared with Return, the pointer back at rest before the picture."""
        self.begin_capture(app)

        def answer_or_question():
            answer = self.capture_answer(app)
            if answer:
                return ("answer", answer)
            asked = self.question()
            return asked and ("question", asked)
        kind, value = wait_until(answer_or_question, timeout=30, what="the capture's answer or the question")
        if kind == "answer":
            return value
        x, y, w, h = value["x"], value["y"], value["width"], value["height"]
        # The first screen's tile, a little left of the question's middle.
        self.session.pointer(x + w * 27 // 100, y + h * 44 // 100, click=True)
        self.session.pointer(*POINTER_REST)
        self.session.press(RETURN)
        return wait_until(lambda: self.capture_answer(app), timeout=30, what="the capture's answer")

    def assert_shows_the_desktop_without_kiru(self, answer, windows=None):
        """`windows`: KWin's windows when the picture was taken, if they have changed since."""
        width, height, rgb, alphas = picture(answer)
        self.assertEqual((width, height), (W, H))
        self.assertEqual(alphas, {255})
        windows = windows or self.windows()
        self.assertNotIn(DIALOG, windows, "the question is still open")
        # Pixel for pixel: the colour windows as KWin stacks them, the background elsewhere; so nothing of
        # Kiru's window, which covers some of both, nor of the question.
        want = without_pointer(expected_rows(windows))
        wrong = [y for y, (got, row) in enumerate(zip(without_pointer(rgb), want)) if got != row]
        self.assertEqual(wrong, [], "rows that differ from the desktop's content")
        return rgb

    def assert_back_above(self, app):
        wait_until(lambda: app.geometry()["viewable"], what="the window mapped again")
        kiru = wait_until(lambda: self.windows().get("Kiru"), what="KWin to manage the window again")
        self.assertTrue(kiru["keepAbove"])
        self.assertTrue(kiru["skipTaskbar"])
        self.assertEqual(list(self.windows())[-1], "Kiru", "Kiru is not on top of KWin's stack")
        self.assertLessEqual({"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR"}, app.net_wm_state())

    def assert_pictures_empty(self):
        self.assertEqual(os.listdir(self.session.pictures), [], "portal files left in ~/Pictures")

    def assert_bound(self, app, bound):
        """A capture while the portal's backend is held still: given up at the program's bound, named in the
        answer, the window back; a second capture meanwhile refused at once."""
        try:
            with self.session.portal_backend_stopped():
                self.begin_capture(app)
                wait_until(lambda: not app.geometry()["viewable"], what="the window hidden for the capture")
                # A second capture meanwhile is refused at once, the first still waiting, the window hidden.
                self.assertEqual(app.call("capture_screenshot"), {"error": BUSY, "ok": False})
                self.assertIsNone(self.capture_answer(app))
                self.assertFalse(app.geometry()["viewable"])
                answer = wait_until(lambda: self.capture_answer(app), what="the capture given up")
                self.assertEqual(answer, {"error": f"{NO_ANSWER} {bound}", "ok": False})
                wait_until(lambda: app.geometry()["viewable"], what="the window back after the bound")
        finally:
            # Woken, the backend answers what it held all the same: a Screenshot's file is written, which
            # nobody takes any more. A call of the session's own, answered after it, leaves ~/Pictures
            # with that file alone, removed here.
            self.session.screenshot()
            for name in os.listdir(self.session.pictures):
                os.unlink(os.path.join(self.session.pictures, name))


    # --- tests -----------------------------------------------------------------------------------------------

    def test_kiru_stays_above_a_native_and_an_x11_window_and_off_the_taskbar(self):
        app = self.start()
        self.assertLessEqual({"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR"}, app.net_wm_state())
        kiru = app.geometry()
        for caption, point in UNCOVERED.items():
            with self.subTest(clicked=caption):
                # The other window is clicked and has the keyboard: Kiru's window stays over it all the same.
                self.session.pointer(*point, click=True)
                windows = wait_until(lambda: (w := self.windows())[caption]["active"] and w,
                                     what=f"{caption} active")
                self.assertEqual(list(windows)[-1], "Kiru", f"KWin's stack: {list(windows)}")
                self.assertTrue(windows["Kiru"]["keepAbove"])
                self.assertTrue(windows["Kiru"]["skipTaskbar"])
                self.assertGreater(windows["Kiru"]["layer"], windows[caption]["layer"])
                self.assertEqual((windows["Kiru"]["x"], windows["Kiru"]["y"]), (kiru["x"], kiru["y"]))
                # And so the screen shows it: the window's own colour where Kiru leaves it uncovered, none of
                # either colour window's where Kiru's window lies.
                self.session.pointer(*POINTER_REST)
                _, _, rgb = self.session.screenshot()
                self.assertEqual(colour_at(rgb, *point), COLOURS[caption])
                seen = colours_in(rgb, kiru["x"], kiru["y"], kiru["width"], kiru["height"])
                self.assertFalse(seen & {NATIVE, XWAYLAND}, "a colour window shows through Kiru's window")

    def test_a_screenshot_shows_the_native_window_not_kiru_and_kiru_comes_back_above(self):
        app = self.start()
        rgb = self.assert_shows_the_desktop_without_kiru(self.capture(app))
        self.assertEqual(colour_at(rgb, 640, 300), NATIVE)  # where Kiru's window stands
        self.assert_back_above(app)
        self.assert_pictures_empty()

    def test_two_captures_within_one_second_each_show_the_screen_of_their_time(self):
        app = self.start()
        # The first capture of a run settles the way to take pictures (the question answered, the cast
        # refused here): the two that count come after it.
        self.assert_shows_the_desktop_without_kiru(self.capture(app))
        again = self.session.colour_window("wl-probe-2", bytes(NATIVE_AGAIN).hex(), "wayland")

        def close_again():
            again.terminate()
            again.wait(5)
            wait_until(lambda: "wl-probe-2" not in self.windows(), what="the second native window gone")
        self.addCleanup(close_again)
        self.assert_back_above(app)
        within_a_second = False
        for _ in range(3):
            self.session.activate("wl-probe")
            before = self.windows()
            # Started just past a second's turn, both captures fall within that second on a machine not too
            # busy: the portal names both files alike. What is compared waits until both are taken.
            time.sleep(1.02 - time.time() % 1)
            began = time.time()
            first = app.call("capture_screenshot")
            self.session.activate("wl-probe-2")
            second = app.call("capture_screenshot")
            ended = time.time()
            first = self.assert_shows_the_desktop_without_kiru(first, before)
            second = self.assert_shows_the_desktop_without_kiru(second)
            self.assertEqual(colour_at(first, 640, 300), NATIVE)
            self.assertEqual(colour_at(second, 640, 300), NATIVE_AGAIN)
            self.assert_pictures_empty()
            if int(began) == int(ended):
                within_a_second = True
                break
        self.assert_back_above(app)
        if not within_a_second:
            self.skipTest("the machine took over a second for two captures three times: the pictures were "
                          "right, but not two named within one second")

    def test_a_screen_cast_never_answered_ends_at_the_first_bound(self):
        # Nothing answered yet, no restore token: the desktop may be asking its user, given the first bound.
        app = self.start(bounds="2000,20000")
        self.assert_bound(app, "2 с")
        self.assert_back_above(app)

    def test_a_screenshot_never_answered_ends_at_the_later_bound_and_the_next_is_taken(self):
        app = self.start(bounds="20000,1500")
        # Answered once (through the Screenshot portal, the cast refused): later waits get the later bound.
        self.assert_shows_the_desktop_without_kiru(self.capture(app))
        self.assert_back_above(app)
        self.assert_bound(app, "1500 мс")
        self.assert_shows_the_desktop_without_kiru(self.capture(app))
        self.assert_back_above(app)
        self.assert_pictures_empty()


if __name__ == "__main__":
    unittest.main()
