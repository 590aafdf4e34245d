"""Global shortcuts on a Wayland session through the desktop portal, against the real one: headless KWin 5.27
with xdg-desktop-portal-kde (whose GlobalShortcuts takes the shortcuts from CreateSession's options), keys
pressed for real through the compositor."""

import time
import unittest

from kde_session import KdeSession
from kiru_e2e import Kiru, wait_until

CTRL, ALT, R, S = 29, 56, 19, 31
NOTICE = "Глобальные клавиши недоступны"

EVENTS = """
    window.__events = [];
    for (const name of ['trigger-voice', 'trigger-screenshot', 'trigger-ask'])
        window.kiruBridge.listen(name, (e) => window.__events.push([name, e.payload]));
"""


class PortalShortcuts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = KdeSession()
        cls.addClassCleanup(cls.session.close)

    def test_keys_reach_kiru_through_the_portal(self):
        app = Kiru(self.session)
        self.addCleanup(app.close)
        app.execute(EVENTS)
        events = lambda: app.execute("return window.__events")
        # The portal has the shortcuts a moment after the start: the first key is pressed until it arrives.
        deadline = time.monotonic() + 30
        while not events():
            self.assertLess(time.monotonic(), deadline, "Ctrl+Alt+R never reached Kiru through the portal")
            self.session.press(CTRL, ALT, R)
            try:
                wait_until(events, timeout=1, what="Ctrl+Alt+R")
            except TimeoutError:
                pass
        self.assertEqual(events()[0], ["trigger-voice", None])

        self.session.press(CTRL, ALT, S)
        wait_until(lambda: len(events()) >= 2, what="Ctrl+Alt+S")
        self.assertEqual(events()[1], ["trigger-screenshot", {"focus": False}])
        # With the portal's shortcuts working, the page was not told there are none.
        self.assertNotIn(NOTICE, app.execute("return errorBanner.textContent"))


if __name__ == "__main__":
    unittest.main()
