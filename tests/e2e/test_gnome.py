"""Kiru on a real GNOME desktop: GNOME Shell 43, headless, with Xwayland, PipeWire and the GNOME portal
(gnome_session.py), started once for the whole file; the real program (kiru-automation) on Xwayland, keys and
clicks pressed through the compositor.

What GNOME does that the program meets here: the first capture through the screen cast asks "Screen Share"
(which monitor; "Remember this selection" ticked), later ones ask nothing; without a screen cast the Screenshot
portal asks "Allow Applications to Take Screenshots?" once, and plays the shell's shutter sound on every call.
"""

import os
import tempfile
import unittest

from gnome_session import KEY_ENTER, KEY_TAB, GnomeSession, capture_sounds, missing
from kiru_e2e import Kiru, wait_until
from test_capture import picture

W, H = 1280, 800
NATIVE, XWAYLAND = (0xE0, 0x30, 0x1E), (0x1E, 0xC8, 0x50)
NO_ANSWER = "Рабочий стол не ответил на запрос снимка за"
BUSY = "Снимок экрана уже делается"
# Around a window, its shadow (larger while it has the focus).
SHADOW = 40
# Kiru's bounds on the desktop's answer (the first, and once it has answered): generous where the test answers,
# so that a loaded machine drawing GNOME's dialog slowly fails nothing; where nobody answers, the test waits the
# first one out, long enough for the dialog to be seen before Kiru gives up.
ANSWERED_BOUNDS_MS = (30000, 10000)
UNANSWERED_BOUNDS_MS = (4000, 2000)
# Where an unanswered question is followed by one the test answers, within the same first bound.
UNANSWERED_THEN_ANSWERED_BOUNDS_MS = (8000, 2000)


def needs_gnome():
    gone = missing()
    if gone:
        raise unittest.SkipTest(f"{', '.join(gone)} not installed (scripts/install-deps.sh installs them)")


def box_of(rows, colour):
    """The smallest (x, y, width, height) holding every pixel of `colour`, or None."""
    want = bytes(colour)
    xs, ys = [], []
    for y, row in enumerate(rows):
        at = row.find(want)
        while at >= 0:
            if at % 3 == 0:
                xs.append(at // 3)
                ys.append(y)
            at = row.find(want, at + 1)
    if not xs:
        return None
    return min(xs), min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1


def colours_in(rows, x, y, w, h):
    return {row[i:i + 3] for row in rows[y:y + h] for i in range(x * 3, (x + w) * 3, 3)}


def overlap(a, b):
    x, y = max(a[0], b[0]), max(a[1], b[1])
    right, bottom = min(a[0] + a[2], b[0] + b[2]), min(a[1] + a[3], b[1] + b[3])
    return (x, y, right - x, bottom - y) if right > x and bottom > y else None


class OnGnome(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        needs_gnome()
        cls.session = GnomeSession(W, H)
        cls.addClassCleanup(cls.session.close)
        cls.session.colour_window("wl-probe", bytes(NATIVE).hex(), "wayland")
        cls.session.colour_window("x11-probe", bytes(XWAYLAND).hex(), "x11")
        # The desktop before Kiru: where mutter put the two windows (once it has drawn them: a window has
        # drawn itself a frame before the shell does), and what lies around them.

        def both_drawn():
            _, _, rows = cls.session.screen()
            return box_of(rows, NATIVE) and box_of(rows, XWAYLAND) and rows
        cls.bare = wait_until(both_drawn, timeout=30, what="the colour windows on the screen")
        cls.native, cls.xwayland = box_of(cls.bare, NATIVE), box_of(cls.bare, XWAYLAND)

    def setUp(self):
        # Each test starts with nothing in GNOME's permission store, the backend ready, and leaves no question
        # of the shell on the screen.
        self.session.set_screenshot_permission(None)
        self.session.ready_backend()
        self.addCleanup(self.session.clear_questions)
        # What an earlier test's abandoned Screenshot left there, written by the portal long after.
        for path in self.session.left_in_home():
            os.unlink(path)

    # --- helpers -----------------------------------------------------------------------------------------

    def start(self, state=None, bounds=ANSWERED_BOUNDS_MS):
        """Kiru with a state folder of its own (where it keeps its screen-cast token) unless given one."""
        state = state or tempfile.mkdtemp(prefix="state-", dir=self.session.runtime)
        app = Kiru(self.session, env={"XDG_STATE_HOME": state, "KIRU_PORTAL_BOUNDS_MS": "%d,%d" % bounds})
        self.addCleanup(app.close)
        wait_until(lambda: app.geometry()["viewable"], what="the Kiru window")
        app.state = state
        return app

    def over_the_windows(self, app):
        """Moves Kiru's window over the right half of both colour windows, away from the middle of the screen,
        where GNOME's dialogs come; returns its place."""
        x, y = self.native[0] + self.native[2] // 2, self.native[1] + 40
        self.session.run("xdotool", "windowmove", app.window_id(), str(x), str(y))
        wait_until(lambda: (app.geometry()["x"], app.geometry()["y"]) == (x, y), what="Kiru moved")
        g = app.geometry()
        return g["x"], g["y"], g["width"], g["height"]

    def begin_capture(self, app):
        app.execute("window.shot = null;"
                    "window.kiruBridge.invoke('capture_screenshot').then(a => { window.shot = a; });")

    def capture_result(self, app, timeout=40):
        return wait_until(lambda: app.execute("return window.shot"), timeout=timeout, what="the capture's answer")

    def assert_back(self, app):
        wait_until(lambda: app.geometry()["viewable"], what="the window mapped again")
        self.assertLessEqual({"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR"}, app.net_wm_state())

    def x11_window(self, title):
        listed = self.session.run("xprop", "-root", "_NET_CLIENT_LIST").stdout
        ids = {int(w, 16) for w in listed.partition("#")[2].replace(",", " ").split()}
        found = self.session.run("xdotool", "search", "--name", f"^{title}$").stdout.split()
        return next(int(w) for w in found if int(w) in ids)

    def stacking(self):
        line = self.session.run("xprop", "-root", "_NET_CLIENT_LIST_STACKING").stdout
        return [int(w, 16) for w in line.partition("#")[2].replace(",", " ").split()]

    def allow_screen_share(self, after):
        self.session.wait_for_screen_share(after=after)
        self.share_screen()

    def share_screen(self):
        self.session.share_screen()
        # Kiru is away from the middle, or hidden until the picture is taken: what is light there is the dialog.
        wait_until(lambda: not self.session.screen_share_showing(), what="the Screen Share dialog to go")

    # --- the window ----------------------------------------------------------------------------------------

    def test_above_a_focused_native_and_x11_window_without_a_taskbar_button(self):
        app = self.start()
        self.assertLessEqual({"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR"}, app.net_wm_state())
        kiru = self.over_the_windows(app)
        probe = self.x11_window("x11-probe")
        focused = {
            NATIVE: lambda: "_NET_WM_STATE_FOCUSED" not in app.net_wm_state(),
            XWAYLAND: lambda: "_NET_WM_STATE_FOCUSED" in self.session.run("xprop", "-id", str(probe),
                                                                           "_NET_WM_STATE").stdout,
        }
        for colour, place in ((NATIVE, self.native), (XWAYLAND, self.xwayland)):
            with self.subTest(colour=colour):
                # A click where Kiru does not cover the window gives it the focus and raises it.
                self.session.click(place[0] + 10, place[1] + place[3] // 2)
                wait_until(focused[colour], what="the window to take the focus")
                _, _, rows = self.session.screen()
                covered = overlap(kiru, place)
                self.assertNotIn(bytes(colour), colours_in(rows, *covered), "the window is drawn over Kiru")
                # Beside Kiru (and its shadow) the window shows: it is there, under Kiru.
                self.assertEqual(colours_in(rows, place[0], place[1], covered[0] - SHADOW - place[0], place[3]),
                                 {bytes(colour)}, "the window beside Kiru")
        # Of the X11 windows, the one just raised is below Kiru in the window manager's stacking.
        order = self.stacking()
        self.assertGreater(order.index(int(app.window_id())), order.index(probe), order)

    # --- captures through the screen cast --------------------------------------------------------------------

    def test_a_capture_shows_the_desktop_without_kiru(self):
        app = self.start()
        kiru = self.over_the_windows(app)
        # The pointer over the native window too: the picture is taken without it.
        self.session.pointer_to(self.native[0] + 20, self.native[1] + 20)
        asked = len(self.session.questions("Start"))
        self.begin_capture(app)
        self.allow_screen_share(asked)
        width, height, rows, alphas = picture(self.capture_result(app))
        self.assertEqual((width, height), (W, H))
        self.assertEqual(alphas, {255})
        # Both windows whole, the native one too where Kiru stood over it; where Kiru stood away from them
        # (their shadows aside), the desktop as it was before Kiru started.
        self.assertEqual(colours_in(rows, *self.native), {bytes(NATIVE)})
        self.assertEqual(colours_in(rows, *self.xwayland), {bytes(XWAYLAND)})
        clear_x = self.native[0] + self.native[2] + SHADOW
        x, y, w, h = kiru
        self.assertGreater(x + w, clear_x)
        for row in range(y, y + h):
            self.assertEqual(rows[row][clear_x * 3:(x + w) * 3], self.bare[row][clear_x * 3:(x + w) * 3],
                             f"row {row} where Kiru stood")
        self.assert_back(app)

    def test_the_first_capture_asks_which_screen_then_never_again(self):
        app = self.start()
        self.over_the_windows(app)
        asked = len(self.session.questions("Start"))
        self.begin_capture(app)
        self.session.wait_for_screen_share(after=asked)
        # While GNOME asks, a second capture is refused at once rather than queued behind the question.
        self.assertEqual(app.call("capture_screenshot"), {"error": BUSY, "ok": False})
        self.assertIsNone(app.execute("return window.shot"))
        self.assertFalse(app.geometry()["viewable"])
        self.share_screen()
        self.assertTrue(picture(self.capture_result(app))[0])
        self.assert_back(app)
        # Remembered: the next capture, and the next run's, are answered with nobody at the keyboard (an
        # unanswered question would end at the bound, with a refusal).
        self.assertTrue(picture(app.call("capture_screenshot"))[0])
        self.assert_back(app)
        app.close()
        again = self.start(state=app.state)
        self.assertTrue(picture(again.call("capture_screenshot"))[0])
        self.assert_back(again)

    def test_an_unanswered_screen_share_ends_at_the_bound_and_leaves_the_screen_and_the_cast_goes_on(self):
        bounds = UNANSWERED_THEN_ANSWERED_BOUNDS_MS
        app = self.start(bounds=bounds)
        self.over_the_windows(app)
        asked = len(self.session.questions("Start"))
        self.begin_capture(app)
        self.session.wait_for_screen_share(after=asked)
        # The first bound: no screen was chosen yet.
        self.assertEqual(self.capture_result(app), {"error": f"{NO_ANSWER} {bounds[0] // 1000} с", "ok": False})
        self.assert_back(app)
        # Kiru closes its request, and GNOME's dialog goes (with the backend that showed it, in GNOME 43: see
        # GnomeSession.ready_backend).
        wait_until(lambda: not self.session.screen_share_showing(), timeout=30, what="the dialog gone")
        # The next capture finds the backend started again, and the screen cast as before: asked, answered,
        # taken through the cast, not the Screenshot portal.
        asked = len(self.session.questions("Start"))
        self.begin_capture(app)
        self.allow_screen_share(asked)
        self.assertTrue(picture(self.capture_result(app))[0])
        self.assert_back(app)
        self.assertNotIn("through the Screenshot portal", app.stderr())

    # --- without a screen cast: the Screenshot portal ------------------------------------------------------

    def without_screen_cast(self):
        """The portal started again with no backend offering a screen cast, until the test ends."""
        self.session.start_portal(screencast=False)
        self.addCleanup(self.session.start_portal)

    def test_without_a_screen_cast_the_shell_asks_once_and_keys_allow_it(self):
        self.without_screen_cast()
        app = self.start()
        # Should the shell draw the pointer into its picture, not over the windows.
        self.session.pointer_to(W - 1, H - 1)
        asked = len(self.session.questions("AccessDialog"))
        self.begin_capture(app)
        self.session.wait_for_access_question(after=asked)
        self.assertEqual(app.call("capture_screenshot"), {"error": BUSY, "ok": False})
        self.assertIsNone(app.execute("return window.shot"))
        # Deny has the focus: Tab goes to Allow.
        self.session.press(KEY_TAB)
        self.session.press(KEY_ENTER)
        width, height, rows, alphas = picture(self.capture_result(app))
        self.assertEqual((width, height, alphas), (W, H, {255}))
        self.assertEqual(colours_in(rows, *self.native), {bytes(NATIVE)})
        self.assert_back(app)
        self.assertEqual(self.session.screenshot_permission(), "yes")
        # Asked once: the next capture goes through on its own; neither leaves the portal's file behind.
        self.assertTrue(picture(app.call("capture_screenshot"))[0])
        self.assertEqual(len(self.session.questions("AccessDialog")), asked + 1)
        self.assertEqual(self.session.left_in_home(), [])
        self.assert_back(app)

    def test_without_a_screen_cast_an_unanswered_question_ends_at_the_bound_and_so_does_the_next(self):
        self.without_screen_cast()
        app = self.start(bounds=UNANSWERED_BOUNDS_MS)
        asked = len(self.session.questions("AccessDialog"))
        self.begin_capture(app)
        self.session.wait_for_access_question(after=asked)
        # The first bound, then again: the desktop has never answered.
        no_answer = {"error": f"{NO_ANSWER} {UNANSWERED_BOUNDS_MS[0] // 1000} с", "ok": False}
        self.assertEqual(self.capture_result(app), no_answer)
        self.assert_back(app)
        # The portal cannot take the shell's question back, and while it is up the shell refuses the portal
        # another one, which then never answers: the next capture too ends at the bound, and comes back.
        # (What a late yes leaves behind is not seen here: GNOME then writes a picture it may name to nobody.)
        self.assertEqual(app.call("capture_screenshot"), no_answer)
        self.assert_back(app)

    # --- the shell's sound -----------------------------------------------------------------------------------

    def test_a_capture_through_the_screen_cast_makes_no_sound(self):
        # The check hears the shell: its Screenshot portal plays the shutter sound on every call.
        self.session.set_screenshot_permission("yes")
        (code, _), streams = self.session.sound_streams_during(self.session.portal_screenshot)
        self.assertEqual(code, 0)
        self.assertTrue(capture_sounds(streams), f"no screen-capture sound heard from the shell: {streams}")

        app = self.start()
        asked = len(self.session.questions("Start"))
        self.begin_capture(app)
        self.allow_screen_share(asked)
        self.assertTrue(picture(self.capture_result(app))[0])
        # Remembered now: a capture on its own, as the user makes it every time after the first.
        answer, streams = self.session.sound_streams_during(lambda: app.call("capture_screenshot"))
        self.assertTrue(picture(answer)[0])
        self.assertEqual([s.get("media.name") for s in capture_sounds(streams)], [], "the shell's sounds heard")
        self.assert_back(app)


if __name__ == "__main__":
    unittest.main()
