"""capture_screenshot in the real program: what the X server shows, as a PNG data URL, with the window away."""

import base64
import os
import shutil
import struct
import tempfile
import unittest
import zlib

from kiru_e2e import Desktop, Kiru, wait_until

W, H = 1280, 800
PREFIX = "data:image/png;base64,"


def pattern():
    """Known screen content: a red-to-blue strip on top (a swapped channel shows), then 160-pixel tiles each
    of its own colour (a shifted or mis-sized capture shows)."""
    rows = []
    for y in range(H):
        row = bytearray()
        if y < 40:
            for x in range(W):
                v = x * 255 // (W - 1)
                row += bytes((v, 0, 255 - v))
        else:
            for x in range(W):
                c = x // 160 + (y // 160) * 8
                row += bytes(((c * 53) % 256, (c * 97 + 40) % 256, (c * 151 + 90) % 256))
        rows.append(bytes(row))
    return rows


PATTERN = pattern()


def set_root_background(desktop):
    """Paints the pattern as the root window's background (kept by the server after the painter exits)."""
    folder = tempfile.mkdtemp(prefix="kiru-capture-")
    try:
        path = os.path.join(folder, "pattern.ppm")
        with open(path, "wb") as f:
            f.write(b"P6 %d %d 255\n" % (W, H) + b"".join(PATTERN))
        # display(1) reports 1 after handing the image to the root window; the comparison below is the check.
        desktop.run("display", "-window", "root", path, check=False)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def decode_png(data):
    """A small PNG reader: every chunk's CRC and the zlib Adler-32 are checked; 8-bit RGBA only."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG signature"
    at, header, idat = 8, None, b""
    while at < len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        assert zlib.crc32(kind + body) == crc, f"bad CRC in {kind}"
        at += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    width, height, depth, colour, _, _, interlace = header
    assert (depth, colour, interlace) == (8, 6, 0), header
    raw = zlib.decompress(idat)  # checks the Adler-32
    stride = width * 4
    assert len(raw) == height * (stride + 1)
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride if kind else 0):
            a = line[i - 4] if i >= 4 else 0
            b = previous[i]
            c = previous[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        previous = line
    return width, height, rows


def rgb_and_alpha(rows):
    """Splits RGBA rows into RGB rows and the set of alpha values seen."""
    rgb, alphas = [], set()
    for row in rows:
        alphas.update(row[3::4])
        colour = bytearray(row)
        del colour[3::4]
        rgb.append(bytes(colour))
    return rgb, alphas


def picture(answer):
    """A capture's answer as (width, height, RGB rows, the alpha values seen); a failed capture fails the
    test."""
    if answer.get("ok") is not True:
        raise AssertionError(f"capture failed: {answer}")
    width, height, rows = decode_png(base64.b64decode(answer["dataUrl"][len(PREFIX):], validate=True))
    rgb, alphas = rgb_and_alpha(rows)
    return width, height, rgb, alphas


def crop(x, y, w, h):
    return [row[x * 3:(x + w) * 3] for row in PATTERN[y:y + h]]


class Capture(unittest.TestCase):
    def start(self, xrandr=()):
        desktop = Desktop(W, H, wm=True)
        self.addCleanup(desktop.close)
        set_root_background(desktop)
        for args in xrandr:
            desktop.run("xrandr", *args)
        app = Kiru(desktop)
        self.addCleanup(app.close)
        wait_until(app.focused, what="focus")
        return desktop, app

    def capture(self, app):
        answer = app.call("capture_screenshot")
        self.assertEqual(sorted(answer), ["dataUrl", "ok", "thumbnail"])
        self.assertIs(answer["ok"], True)
        url = answer["dataUrl"]
        self.assertTrue(url.startswith(PREFIX))
        whole = decode_png(base64.b64decode(url[len(PREFIX):], validate=True))
        # The page's small copy: the same screen within 240 x 180, its proportions kept.
        self.assertTrue(answer["thumbnail"].startswith(PREFIX))
        tw, th, _ = decode_png(base64.b64decode(answer["thumbnail"][len(PREFIX):], validate=True))
        scale = min(1, 240 / whole[0], 180 / whole[1])
        self.assertEqual((tw, th), (round(whole[0] * scale), round(whole[1] * scale)))
        return whole

    def assert_back_and_focused(self, app):
        # Mapping goes through the window manager, so it lands a moment after the answer.
        wait_until(lambda: app.geometry()["viewable"], what="the window mapped again")
        wait_until(app.focused, what="focus back on the window")

    def test_visible_window_is_absent_from_an_opaque_image_of_the_screen(self):
        _, app = self.start()
        # Arguments are ignored.
        for args in (None, {"x": 1}):
            width, height, rows = self.capture(app) if args is None else decode_png(
                base64.b64decode(app.call("capture_screenshot", args)["dataUrl"][len(PREFIX):]))
            self.assertEqual((width, height), (W, H))
            rgb, alphas = rgb_and_alpha(rows)
            self.assertEqual(alphas, {255})
            # Pixel for pixel the background: the window, centred on the screen, is not in the picture.
            mismatched = [y for y in range(H) if rgb[y] != PATTERN[y]]
            self.assertEqual(mismatched, [], "rows that differ from the screen's content")
            self.assert_back_and_focused(app)

    def test_hidden_window_stays_hidden(self):
        _, app = self.start()
        self.assertEqual(app.call("toggle_window"), {"ok": True})
        wait_until(lambda: not app.geometry()["viewable"], what="window hidden")
        width, height, rows = self.capture(app)
        self.assertEqual((width, height), (W, H))
        self.assertEqual(rgb_and_alpha(rows)[0], PATTERN)
        self.assertFalse(app.geometry()["viewable"])

    def test_two_monitors_the_first_in_the_servers_list_is_captured(self):
        # The server lists monitors defined by a client before those of its outputs, in the order defined:
        # "right" comes first although "left" sits at the origin.
        desktop, app = self.start(xrandr=[
            ("--setmonitor", "right", "512/135x600/158+768+200", "none"),
            ("--setmonitor", "left", "768/203x800/212+0+0", "none"),
        ])
        listed = desktop.run("xrandr", "--listactivemonitors").stdout.splitlines()
        self.assertIn(" right ", listed[1] + " ")
        width, height, rows = self.capture(app)
        self.assertEqual((width, height), (512, 600))
        self.assertEqual(rgb_and_alpha(rows)[0], crop(768, 200, 512, 600))
        self.assert_back_and_focused(app)

    def test_failures_answer_ok_false_and_the_window_comes_back(self):
        cases = [
            # The only output switched off, no monitor defined: nothing to capture.
            ("no monitor", [("--output", "screen", "--off")], "Нет доступных экранов"),
            # A monitor reaching past the screen's edge: the server refuses to read outside the screen.
            ("unreadable monitor", [("--setmonitor", "past-the-edge", "640/169x480/127+1000+600", "none")], None),
        ]
        for name, xrandr, error in cases:
            with self.subTest(name):
                desktop = Desktop(W, H, wm=True)
                self.addCleanup(desktop.close)
                for args in xrandr:
                    # Switching the output off also tries to shrink the screen, which Xvfb refuses; the
                    # output stays off.
                    desktop.run("xrandr", *args, check=False)
                if error:
                    self.assertEqual(desktop.run("xrandr", "--listactivemonitors").stdout.strip(), "Monitors: 0")
                with Kiru(desktop) as app:
                    wait_until(app.focused, what="focus")
                    answer = app.call("capture_screenshot")
                    self.assertEqual(sorted(answer), ["error", "ok"])
                    self.assertIs(answer["ok"], False)
                    if error:
                        self.assertEqual(answer["error"], error)
                    else:
                        self.assertIn("BadMatch", answer["error"])
                    self.assert_back_and_focused(app)
                desktop.close()


if __name__ == "__main__":
    unittest.main()
