"""Screenshots in the page: thumbnails in the bar and the messages, the whole picture only in the viewer, and
the viewer's zoom and pan, driven with the real pointer."""

import base64
import json
import os
import struct
import tempfile
import shutil
import unittest
import zlib

from kiru_e2e import Desktop, Kiru, wait_until

W, H = 1280, 800


def png_url(width, height):
    """A picture whose left half is black and right half white, as a data URL."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    row = b"\x00" + b"\x00\x00\x00" * (width // 2) + b"\xff\xff\xff" * (width - width // 2)
    data = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))
    return "data:image/png;base64," + base64.b64encode(data).decode()


WHOLE = png_url(2000, 1000)
SMALL = png_url(200, 100)


class Pictures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop(W, H, wm=True)
        cls.addClassCleanup(cls.desktop.close)

    def start(self, messages):
        home = tempfile.mkdtemp(prefix="kiru-pictures-")
        self.addCleanup(shutil.rmtree, home, True)
        os.makedirs(os.path.join(home, "com.kiru.desktop"))
        with open(os.path.join(home, "com.kiru.desktop", "chats.json"), "w") as f:
            json.dump({"chats": [{"id": "c1", "title": "Чат", "messages": messages}]}, f)
        app = Kiru(self.desktop, data_home=home)
        self.addCleanup(app.close)
        wait_until(lambda: app.execute("return document.querySelectorAll('#messages .message').length")
                   == len(messages), what="the messages")
        return app

    def view(self, app):
        return app.execute("""const m = document.querySelector('.screenshot-modal');
            if (!m) return null;
            const r = m.getBoundingClientRect(), i = m.querySelector('img').getBoundingClientRect();
            return {modal: [r.left, r.top, r.width, r.height], img: [i.left, i.top, i.width, i.height],
                    level: m.querySelector('.viewer-level').textContent, ready: m.classList.contains('ready'),
                    src: m.querySelector('img').getAttribute('src')}""")

    def test_messages_show_thumbnails_and_only_the_viewer_decodes_the_picture(self):
        app = self.start([
            {"role": "user", "text": "новый", "images": [WHOLE], "thumbnails": [SMALL]},
            {"role": "user", "text": "старый", "images": [WHOLE]},
            # A thumbnail that is not a picture's data URL is not fetched: the picture itself shows.
            {"role": "user", "text": "чужой", "images": [WHOLE], "thumbnails": ["http://127.0.0.1:9/x.png"]},
        ])
        shown = app.execute("return Array.from(document.querySelectorAll('#messages img'), "
                            "i => [i.getAttribute('src') === arguments[0], i.loading])", SMALL)
        self.assertEqual(shown, [[True, "eager"], [False, "lazy"], [False, "lazy"]])
        self.assertEqual(app.execute("return document.querySelectorAll('img[src=\"' + arguments[0] + '\"]').length",
                                     WHOLE), 2)
        app.click("#messages .message img")
        wait_until(lambda: (self.view(app) or {}).get("ready"), what="the viewer")
        self.assertEqual(self.view(app)["src"], WHOLE)
        app.execute("document.querySelector('.screenshot-modal').dispatchEvent("
                    "new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))")
        self.assertIsNone(self.view(app))
        # Closed, the picture is no longer held by any element.
        self.assertEqual(app.execute("return document.querySelectorAll('img[src=\"' + arguments[0] + '\"]').length",
                                     WHOLE), 2)

    def test_viewer_fills_the_window_and_zooms_and_pans_with_the_pointer(self):
        app, d = self.start([{"role": "user", "text": "", "images": [WHOLE], "thumbnails": [SMALL]}]), self.desktop
        g = app.geometry()
        app.click("#messages .message img")
        wait_until(lambda: (self.view(app) or {}).get("ready"), what="the viewer")
        v = self.view(app)
        self.assertEqual(v["modal"], [0, 0, 340, 460])
        # Fitted: the whole width, centred in height.
        self.assertEqual(v["img"], [0, 145, 340, 170])
        self.assertEqual(v["level"], "17%")

        # The wheel zooms about the pointer: the picture's point under it stays there, but for a side still
        # smaller than the view, which stays centred.
        px, py = 100, 200
        d.xdotool("mousemove", g["x"] + px, g["y"] + py, "click", "4", "click", "4")
        wait_until(lambda: self.view(app)["level"] == "27%", what="two steps of zoom")
        v = self.view(app)
        scale = v["img"][2] / 2000
        self.assertAlmostEqual((px - v["img"][0]) / scale, px / 0.17, delta=2)
        self.assertAlmostEqual(v["img"][1], (460 - v["img"][3]) / 2, delta=1)

        # Larger than the view both ways, a drag pans by as much as the pointer moved.
        d.xdotool("click", "4", "click", "4", "click", "4")
        wait_until(lambda: self.view(app)["level"] == "52%", what="three more steps")
        before = self.view(app)["img"]
        d.xdotool("mousemove", g["x"] + 200, g["y"] + 250, "mousedown", "1")
        for i in range(1, 6):
            d.xdotool("mousemove", g["x"] + 200 - 10 * i, g["y"] + 250 - 4 * i)
        d.xdotool("mouseup", "1")
        wait_until(lambda: self.view(app)["img"][:2] != before[:2], what="the pan")
        after = self.view(app)["img"]
        self.assertAlmostEqual(after[0] - before[0], -50, delta=1)
        self.assertAlmostEqual(after[1] - before[1], -20, delta=1)
        # Not the window: a drag inside the viewer never moves it.
        self.assertEqual((app.geometry()["x"], app.geometry()["y"]), (g["x"], g["y"]))

        # A double click goes back to fitted, and from there to one pixel a pixel.
        d.xdotool("mousemove", g["x"] + 170, g["y"] + 230, "click", "--repeat", "2", "--delay", "80", "1")
        wait_until(lambda: self.view(app)["level"] == "17%", what="fitted again")
        d.xdotool("click", "--repeat", "2", "--delay", "80", "1")
        wait_until(lambda: self.view(app)["level"] == "100%", what="one to one")
        d.xdotool("click", "--repeat", "2", "--delay", "80", "1")
        wait_until(lambda: self.view(app)["level"] == "17%", what="fitted once more")

        # Zoom never goes below fitted; ✕ closes.
        d.xdotool("click", "5", "click", "5")
        app.execute_async("requestAnimationFrame(() => arguments[0]())")
        self.assertEqual(self.view(app)["level"], "17%")
        app.click(".viewer-bar button[title='Закрыть']")
        self.assertIsNone(self.view(app))


if __name__ == "__main__":
    unittest.main()
