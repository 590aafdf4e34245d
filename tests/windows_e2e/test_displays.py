"""Screen capture under Wine on an X display: the one monitor of the screen as the system lists it, and its
pixels read back exactly, every one opaque, with windows of known colours where they were put.

Wine's screen device context shows the windows of Windows programs only (what X itself paints, the root
window's colour included, stays out), so the known colours are windows the helper shows itself. Wine lists
X's outputs as its monitors, not RandR's client-defined ones (xrandr --setmonitor), so a second monitor cannot
be made on Xvfb's single output here.
"""

import os
import unittest

from wine_services import Desktop, WinePrefix

CHILD = "DISABLED_DisplaysChild.GrabsTheFirstMonitor"
WIDTH, HEIGHT = 640, 480


class DisplaysTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wine = WinePrefix()
        cls.addClassCleanup(cls.wine.close)
        cls.desktop = Desktop(width=WIDTH, height=HEIGHT, wm=False, tray=False)
        cls.addClassCleanup(cls.desktop.close)

    def test_the_first_monitor_is_read_pixel_for_pixel(self):
        with self.wine.start_helper(self.desktop, CHILD, {"KIRU_TEST_PIXELS": r"C:\pixels.raw"}) as helper:
            self.assertEqual(helper.expect("monitor "), rf"monitor \\.\DISPLAY1 0 0 {WIDTH} {HEIGHT} 1")
            # No second monitor before the grab.
            self.assertEqual(helper.expect(("monitor ", "grabbed ")), f"grabbed {WIDTH}x{HEIGHT}")
            self.assertEqual(helper.wait(), 0)
        with open(self.wine.drive_c("pixels.raw"), "rb") as f:
            pixels = f.read()
        self.assertEqual(len(pixels), WIDTH * HEIGHT * 4)
        self.assertEqual(set(pixels[3::4]), {0xff}, "a pixel is not opaque")

        def at(x, y):
            return pixels[(y * WIDTH + x) * 4:(y * WIDTH + x) * 4 + 4].hex()

        orange, blue = "ff8000ff", "123456ff"
        # The orange window covers (100, 50) to (299, 169), the blue one (0, 300) to (63, 331): each
        # corner inside, each neighbour outside, and the top row first.
        for (x, y), colour in {(100, 50): orange, (299, 50): orange, (100, 169): orange, (299, 169): orange,
                               (0, 300): blue, (63, 331): blue}.items():
            self.assertEqual(at(x, y), colour, (x, y))
        for x, y in [(99, 50), (300, 50), (100, 49), (100, 170), (64, 300), (0, 332), (0, 0),
                     (WIDTH - 1, HEIGHT - 1)]:
            self.assertNotIn(at(x, y), (orange, blue), (x, y))


if __name__ == "__main__":
    unittest.main()
