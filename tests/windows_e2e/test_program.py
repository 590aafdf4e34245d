"""The whole kiru.exe under Wine on an X screen, with the stand-in runtime playing the page: its tray icon
docked in a real XEmbed tray, a screenshot of the screen without its own window, the chats kept whole through
a kill in the middle of a save, links reaching the prefix's browser and refused ones never leaving, a global
shortcut typed in another program, a second start reaching the running Kiru, and an answer of the AI service
through the in-process gateway.

One prefix and one Kiru for the file's cases, run in their order: the page's script waits at each "await"
for the case that goes ahead with it (stand-in's `{"await": name}`), so that what the test does on the screen
comes before the page's next call.

    KIRU_WINDOWS_BUILD_DIR=build-windows /usr/bin/python3 -m unittest discover -s tests/windows_e2e -p test_program.py
"""

import base64
import glob
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from test_opener import Browser
from test_tray import TrayHost
from wine_desktop import HERE, KIRU_EXE, SOURCE_DIR, WineDesktop, WineKiru, wait_until

from fake_upstream import FakeUpstream  # noqa: E402  (tests/e2e, on the path once wine_desktop is in)

# The gateway's core inside kiru.exe answers send_to_ai; until its client is in the sources, the build has
# none to test.
GATEWAY = os.path.exists(os.path.join(SOURCE_DIR, "src", "gateway", "inprocess", "client.cpp"))
GATEWAY_KEY = "sk-test-5d1f0c"
QUESTION = {"messages": [{"role": "user", "content": "Привет 😀"}], "persona": "kiru", "locale": "ru"}

# The root window's colour, which nothing of Kiru's has: where the screenshot shows it, nothing covered it.
ROOT_COLOUR = (0x1F, 0x7A, 0x3D)

LINK = "https://example.com/a/b?q=1&r=two%20words#part"
REFUSED = {
    "file:///C:/windows/win.ini":
        "refused to open `file:///C:/windows/win.ini`: only http, https, mailto and tel links can be opened",
    "javascript:alert(1)":
        "refused to open `javascript:alert(1)`: only http, https, mailto and tel links can be opened",
}

# Chats as the page keeps them, with what a writer gets wrong: Cyrillic, an emoji outside the BMP, escapes,
# quotes and back slashes, large and fractional numbers, nulls, empty containers, a key order not sorted.
CHATS = {"chats": [
    {"id": "c-2", "title": "Собеседование 🚀", "updatedAt": 1767400000123, "pinned": False,
     "messages": [
         {"role": "user", "text": "Привет\n\t\"мир\" \\ </script> \u2028 \u0001 конец", "images": [],
          "audio": None},
         {"role": "assistant", "text": "```cpp\nint main() { return 0; }\n```", "tokens": 12.5,
          "meta": {"z": None, "a": [1, -2, 0.25], "": {}}},
     ]},
    {"id": "c-1", "title": "", "updatedAt": 9007199254740991, "messages": []},
]}


def file_form(value):
    """The stored form, as Python's own json module writes it (as tests/e2e/test_store.py has it)."""
    return json.dumps(value, indent=2, ensure_ascii=False, sort_keys=True).encode("utf-8")


def kind(name):
    return lambda e: e["kind"] == name


def call_answer(app, command, after=-1, timeout=60):
    """The answer of the page's first `command` call numbered above `after`."""
    return app.wait_log(lambda e: e["kind"] == "call" and e["command"] == command and e["n"] > after,
                        timeout=timeout, what=f"the answer to {command}")


BIG = 60000


def big_chats():
    """A chat list large enough that writing it takes a while (about 40 MB pretty)."""
    return {"chats": [{"id": f"big-{i}", "title": f"Чат {i}", "updatedAt": i,
                       "messages": [{"role": "user", "text": f"вопрос {i} " + "слово " * 20},
                                    {"role": "assistant", "text": f"ответ {i}", "n": [i, i + 1, i + 2]}]}
                      for i in range(BIG)]}


def png_pixels(data):
    """(width, height, pixel(x, y)) of a PNG, read by ImageMagick as raw RGB."""
    size = subprocess.run(["convert", "png:-", "-format", "%w %h", "info:"], input=data, capture_output=True,
                          check=True, timeout=60).stdout.split()
    width, height = int(size[0]), int(size[1])
    rgb = subprocess.run(["convert", "png:-", "-depth", "8", "rgb:-"], input=data, capture_output=True,
                         check=True, timeout=60).stdout
    assert len(rgb) == width * height * 3, (len(rgb), width, height)

    def pixel(x, y):
        i = (y * width + x) * 3
        return tuple(rgb[i:i + 3])
    return width, height, pixel


class ProgramTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(KIRU_EXE):
            raise unittest.SkipTest(f"{KIRU_EXE} is not built")
        cls.folder = tempfile.mkdtemp(prefix="kiru-program-")
        cls.addClassCleanup(shutil.rmtree, cls.folder, True)
        tray_binary = os.path.join(cls.folder, "xembed_tray")
        subprocess.run(["gcc", "-O2", "-Wall", "-o", tray_binary, os.path.join(HERE, "xembed_tray.c"), "-lX11"],
                       check=True, timeout=120)
        cls.wine = WineDesktop(tray=False)
        cls.addClassCleanup(cls.wine.close)
        cls.run_x = cls.wine.desktop.run
        cls.browser = Browser(cls.folder)
        cls.addClassCleanup(cls.browser.close)
        for value in ("Browsers", "Mailers"):
            subprocess.run(["wine", "reg", "add", r"HKCU\Software\Wine\WineBrowser", "/v", value, "/t", "REG_SZ",
                            "/d", cls.browser.script, "/f"], env=cls.wine.env(), capture_output=True, timeout=120,
                           check=True)
        cls.run_x("xsetroot", "-solid", "#%02x%02x%02x" % ROOT_COLOUR)
        # The model behind the in-process gateway, named in the user's own settings file.
        cls.upstream = FakeUpstream(models=["fake-model"], key=GATEWAY_KEY)
        cls.addClassCleanup(cls.upstream.close)
        cls.answer = cls.upstream.stepped("При", "вет", "!")
        user = next(u for u in os.listdir(os.path.join(cls.wine.prefix, "drive_c", "users")) if u != "Public")
        settings = os.path.join(cls.wine.prefix, "drive_c", "users", user, "AppData", "Roaming", "kiru")
        os.makedirs(settings, mode=0o700)
        cls.settings_file = os.path.join(settings, "gateway.conf")
        fd = os.open(cls.settings_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(f"[upstream]\nurl={cls.upstream.base_url}\nmodel=fake-model\napi_key={GATEWAY_KEY}\n")
        # The tray is there before Kiru, as a desktop's panel is.
        cls.tray = TrayHost(tray_binary, cls.wine.desktop)
        cls.addClassCleanup(cls.tray.close)
        cls.tray.expect("ready")

        cls.app = WineKiru(cls.wine, program=KIRU_EXE, script=[
            {"call": "load_chats", "args": {}},
            {"await": "screenshot"},
            {"call": "capture_screenshot", "args": {}},
            {"await": "chats"},
            {"call": "save_chats", "args": {"chats": CHATS}},
            {"call": "load_chats", "args": {}},
            {"await": "links"},
            {"call": "open_external", "args": {"url": LINK}},
            *[{"call": "open_external", "args": {"url": url}} for url in REFUSED],
            {"await": "ai"},
            {"call": "send_to_ai", "args": {"payload": QUESTION}},
            {"await": "big-save"},
            {"call": "save_chats", "args": {"chats": big_chats()}},
        ])
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_log(kind("awaiting"), what="the page's start")

    @classmethod
    def go(cls, *names):
        """Lets the page's script on past these awaits (and those before them, for a case run alone)."""
        order = ["screenshot", "chats", "links", "ai", "big-save"]
        for name in order[:max(order.index(n) for n in names) + 1]:
            open(os.path.join(cls.app.folder, name), "w").close()

    def data_folder(self):
        found = glob.glob(os.path.join(self.wine.prefix, "drive_c", "users", "*", "AppData", "Roaming",
                                       "com.kiru.desktop"))
        self.assertEqual(len(found), 1, found)
        return found[0]

    def viewable(self):
        return bool((self.app.geometry() or {}).get("viewable"))

    def second_start(self, *args):
        """kiru.exe started again with these arguments: it hands them to the running one and ends."""
        done = subprocess.run(["wine", self.app.exe, *args], cwd=self.app.folder, env=self.wine.env(),
                              capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)

    def emits(self, event):
        return [e for e in self.app.log() if e["kind"] == "emit" and e["event"] == event]

    # --- the cases, in the page's order ------------------------------------------------------------------------

    def test_1_the_icon_docks_and_its_left_click_shows_the_hidden_window(self):
        self.assertEqual(call_answer(self.app, "load_chats")["body"], {"v": {"chats": []}})
        icon = self.tray.expect("docked ", timeout=60).split()[1]
        wid = self.app.window_id()
        self.second_start("--toggle")
        wait_until(lambda: not self.viewable(), timeout=30, what="the window hidden")
        self.run_x("xdotool", "mousemove", "--window", icon, "8", "8", "click", "1")
        wait_until(self.viewable, timeout=30, what="the window shown by the icon")
        # The right button opens the menu: a popup window over the icon.
        before = set(self.run_x("xdotool", "search", "--onlyvisible", "--name", "", check=False).stdout.split())
        self.run_x("xdotool", "mousemove", "--window", icon, "8", "8", "click", "3")
        popup = wait_until(lambda: set(self.run_x("xdotool", "search", "--onlyvisible", "--name", "",
                                                  check=False).stdout.split()) - before,
                           timeout=30, what="the icon's menu")
        # Kiru's own menu. Its texts are drawn in it, and X has none of them (nor the icon's tooltip) to read:
        # what is checked is that the program's five items, of one height each, are there and act. The fourth,
        # "📸 Скриншот", asks the page for a screenshot as the tray's item does (no focus given).
        self.assertEqual(len(popup), 1, popup)
        menu = popup.pop()
        self.assertIn('"kiru.exe"', self.run_x("xprop", "-id", menu, "WM_CLASS", check=False).stdout)
        m = self.app.geometry(menu)
        before_shots = len(self.emits("trigger-screenshot"))
        self.run_x("xdotool", "mousemove", str(m["x"] + m["width"] // 2), str(m["y"] + m["height"] * 7 // 10),
                   "click", "1")
        wait_until(lambda: len(self.emits("trigger-screenshot")) > before_shots, timeout=30,
                   what="the menu's screenshot item")
        self.assertIsNone(self.emits("trigger-screenshot")[before_shots]["payload"])
        wait_until(lambda: menu not in self.run_x("xdotool", "search", "--onlyvisible", "--name", "",
                                                  check=False).stdout.split(), timeout=30, what="the menu closed")
        # The pointer resting on the icon brings up its tooltip (Wine's tray shows none for an empty text); its
        # words are drawn, not readable here.
        shown = set(self.run_x("xdotool", "search", "--onlyvisible", "--name", "", check=False).stdout.split())
        self.run_x("xdotool", "mousemove", "--window", icon, "5", "5", "mousemove", "--window", icon, "9", "9")
        tip = wait_until(lambda: set(self.run_x("xdotool", "search", "--onlyvisible", "--name", "",
                                                check=False).stdout.split()) - shown, timeout=30,
                         what="the icon's tooltip")
        self.assertTrue(all('"explorer.exe"' in self.run_x("xprop", "-id", w, "WM_CLASS", check=False).stdout
                            for w in tip), tip)
        self.run_x("xdotool", "mousemove", "20", "780")
        self.assertEqual(self.app.window_id(), wid)

    def test_2_a_screenshot_shows_the_screen_without_kirus_window_which_comes_back(self):
        wait_until(self.viewable, timeout=30, what="the window shown")
        g = self.app.geometry()
        middle = (g["x"] + g["width"] // 2, g["y"] + g["height"] // 2)
        # The X server's own picture first: there the window covers the root.
        seen = subprocess.run(["import", "-window", "root", "png:-"], env=self.wine.desktop.env(),
                              capture_output=True, check=True, timeout=60).stdout
        self.assertNotEqual(png_pixels(seen)[2](*middle), ROOT_COLOUR)
        self.go("screenshot")
        answer = call_answer(self.app, "capture_screenshot")["body"]["v"]
        self.assertIs(answer.get("ok"), True, answer)
        prefix = "data:image/png;base64,"
        self.assertTrue(answer["dataUrl"].startswith(prefix), answer["dataUrl"][:40])
        width, height, pixel = png_pixels(base64.b64decode(answer["dataUrl"][len(prefix):], validate=True))
        self.assertEqual((width, height), (1280, 800))
        # Where Kiru's window was (and is again) the root window shows: it was hidden while the picture was
        # taken. Its corners, its middle, and a place far from it.
        for x, y in [(g["x"] + 2, g["y"] + 2), (g["x"] + g["width"] - 3, g["y"] + g["height"] - 3),
                     middle, (20, 780)]:
            self.assertEqual(pixel(x, y), ROOT_COLOUR, (x, y))
        wait_until(self.viewable, timeout=30, what="the window shown again after the capture")
        self.assertEqual((self.app.geometry()["x"], self.app.geometry()["y"]), (g["x"], g["y"]))

    def test_3_saved_chats_are_the_files_and_load_back_as_saved(self):
        self.go("chats")
        saved = call_answer(self.app, "save_chats")
        self.assertEqual(saved["body"], {"v": {"ok": True}}, saved)
        loaded = call_answer(self.app, "load_chats", after=saved["n"])
        self.assertEqual(loaded["body"], {"v": CHATS})
        with open(os.path.join(self.data_folder(), "chats.json"), "rb") as f:
            self.assertEqual(f.read(), file_form(CHATS))

    def test_4_a_link_reaches_the_browser_and_refused_ones_never_leave(self):
        self.go("links")
        answers = wait_until(lambda: (lambda a: a if len(a) == 1 + len(REFUSED) else None)(
            [e for e in self.app.log() if e["kind"] == "call" and e["command"] == "open_external"]),
            timeout=60, what="the links' answers")
        self.assertEqual(answers[0]["body"], {"v": {"ok": True}})
        self.assertEqual([a["body"] for a in answers[1:]], [{"e": text} for text in REFUSED.values()])
        self.assertEqual(self.browser.next_link(), LINK)

    def test_5_a_shortcut_typed_in_another_program_takes_a_screenshot_and_leaves_it_the_keyboard(self):
        notepad = subprocess.Popen(["wine", "notepad"], env=self.wine.env(), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (notepad.kill(), notepad.wait()))
        window = wait_until(lambda: self.run_x("xdotool", "search", "--onlyvisible", "--name", "Notepad",
                                               check=False).stdout.split(), timeout=60, what="notepad")[0]
        self.run_x("xdotool", "windowactivate", "--sync", window)
        self.assertEqual(self.wine.desktop.xdotool("getactivewindow").strip(), window)
        before = len(self.emits("trigger-screenshot"))
        self.run_x("xdotool", "key", "ctrl+alt+s")
        wait_until(lambda: len(self.emits("trigger-screenshot")) > before, timeout=30, what="the shortcut's event")
        self.assertEqual(self.emits("trigger-screenshot")[before]["payload"], {"focus": False})
        self.assertEqual(self.wine.desktop.xdotool("getactivewindow").strip(), window)

    def test_6_a_second_start_reaches_the_running_kiru(self):
        before = len(self.emits("trigger-screenshot"))
        self.second_start("--shot")
        wait_until(lambda: len(self.emits("trigger-screenshot")) > before, timeout=30, what="the forwarded action")
        # A plain second start brings the hidden window back.
        wait_until(self.viewable, timeout=30, what="the window shown")
        self.second_start("--toggle")
        wait_until(lambda: not self.viewable(), timeout=30, what="the window hidden")
        self.second_start()
        wait_until(self.viewable, timeout=30, what="the window shown by the second start")
        self.assertIsNone(self.app.proc.poll())

    @unittest.skipUnless(GATEWAY, "the in-process gateway (src/gateway/inprocess/client.cpp, make_client) is not "
                                  "in this build yet")
    def test_7_an_answer_of_the_model_comes_through_the_in_process_gateway_a_piece_at_a_time(self):
        self.go("ai")
        progress = lambda: [e["payload"] for e in self.emits("ai-progress")]
        text = lambda: "".join(p["delta"] for p in progress())
        # The pieces reach the page as the model sends them, before the answer. Under Wine a piece reaches the
        # page only once the next one (or the stream's end) has come, so a piece is awaited once the one after
        # it is sent, and never more than was sent.
        pieces = ["При", "вет", "!"]
        for k in range(1, len(pieces) + 1):
            self.assertTrue(self.answer.step(), "the gateway left before the answer's end")
            sent, due = "".join(pieces[:k]), "".join(pieces[:k - 1])
            wait_until(lambda: sent.startswith(text()) and text().startswith(due), timeout=60,
                       what=f"the page shown {due!r} of {sent!r} (it has {text()!r})")
        self.assertFalse(any(e["kind"] == "call" and e["command"] == "send_to_ai" for e in self.app.log()),
                         "answered before the model's stream ended")
        self.answer.step()
        answer = call_answer(self.app, "send_to_ai", timeout=60)
        self.assertEqual(answer["body"], {"v": {"ok": True, "text": "Привет!"}})
        events = progress()
        self.assertEqual([p["seq"] for p in events], list(range(len(events))))
        self.assertEqual(len({json.dumps(p["call"], sort_keys=True) for p in events}), 1, events)
        request = self.upstream.wait_request("/chat/completions")
        self.assertEqual(request.header("authorization"), f"Bearer {GATEWAY_KEY}")
        self.assertEqual(request.json()["model"], "fake-model")
        self.assertEqual(request.json()["messages"][-1], QUESTION["messages"][-1])
        # The key stays in the user's settings: the page never sees it.
        self.assertNotIn(GATEWAY_KEY, json.dumps(self.app.log(), ensure_ascii=False))

    def test_9_a_kill_in_the_middle_of_a_save_leaves_the_chats_whole_and_the_next_start_no_temporaries(self):
        # The page's earlier saves done first: the temporary file looked for is the big one's.
        self.go("ai")
        self.app.wait_log(lambda e: e["kind"] == "awaiting" and e["name"] == "big-save", timeout=120,
                          what="the page's calls before the big save")
        folder = self.data_folder()
        self.assertEqual(glob.glob(os.path.join(folder, "chats.json.tmp-*")), [])
        self.go("big-save")
        wait_until(lambda: glob.glob(os.path.join(folder, "chats.json.tmp-*")), timeout=120, interval=0.01,
                   what="the big save's temporary file")
        self.app.proc.kill()
        self.app.proc.wait(30)
        # Killed while it wrote (tens of megabytes take far longer than the look and the kill).
        temporaries = glob.glob(os.path.join(folder, "chats.json.tmp-*"))
        self.assertTrue(temporaries, "the save had ended before the kill")
        with open(os.path.join(folder, "chats.json"), "rb") as f:
            kept = json.loads(f.read().decode("utf-8"))
        self.assertIn(len(kept["chats"]), (len(CHATS["chats"]), BIG))
        if len(kept["chats"]) == len(CHATS["chats"]):
            self.assertEqual(kept, CHATS)
        again = WineKiru(self.wine, program=KIRU_EXE, script=[{"call": "load_chats", "args": {}}])
        self.addCleanup(again.close)
        loaded = call_answer(again, "load_chats")
        self.assertEqual(loaded["body"], {"v": kept})
        self.assertEqual(glob.glob(os.path.join(folder, "chats.json.tmp-*")), [],
                         f"left by the killed save: {temporaries}")


if __name__ == "__main__":
    unittest.main()
