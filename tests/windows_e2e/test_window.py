"""kiru.exe's window and its WebView2 host under Wine, with the stand-in runtime playing the page: the
window's place and kind, the page's bytes as the build embeds them, the bridge's calls and host events in the
page's wire form, what the page may not do, a renderer that ends, and the start without a runtime.

    KIRU_WINDOWS_BUILD_DIR=build-windows /usr/bin/python3 -m unittest discover -s tests/windows_e2e -p 'test_*.py'
"""

import os
import subprocess
import unittest

from wine_desktop import KIRU_EXE, SOURCE_DIR, WineDesktop, WineKiru, fnv1a, wait_until

ORIGIN = "https://app.kiru.localhost"
INSTALL_HINT = "https://developer.microsoft.com/microsoft-edge/webview2/"

# What the page loads, and the types it must be served with.
PAGE_FILES = {
    "index.html": "text/html; charset=utf-8",
    "vendor/markdown-it.js": "text/javascript; charset=utf-8",
    "vendor/prism.js": "text/javascript; charset=utf-8",
    "markdown.js": "text/javascript; charset=utf-8",
    "app.js": "text/javascript; charset=utf-8",
}


def kind(name):
    return lambda e: e["kind"] == name


def content_type(headers):
    for line in headers.split("\r\n"):
        key, _, value = line.partition(":")
        if key.strip().lower() == "content-type":
            return value.strip()
    return None


def check_start_failure(test, app, reason):
    """The start failed as it should: a message box the user reads and closes, the same words on stderr, and
    1."""
    # The message box, titled "Kiru" and small: the user reads it and presses Enter.
    def box():
        for wid in app.find_windows():
            g = app.geometry(wid)
            if g and g["viewable"] and g["height"] < 300:
                return wid
        return None
    wid = wait_until(box, timeout=60, what="the message box")
    test.assertEqual([w for w in app.find_windows() if (app.geometry(w) or {}).get("height", 0) > 300], [],
                     "the window does not stay behind the message")
    app.key(wid, "Return")
    test.assertEqual(app.wait_exit(), 1)
    said = app.stderr()
    test.assertIn("error while running Kiru: ", said)
    test.assertIn(reason, said)
    test.assertIn(INSTALL_HINT, said)


class WindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wine = WineDesktop()
        cls.addClassCleanup(cls.wine.close)

    def start(self, **kwargs):
        app = WineKiru(self.wine, **kwargs)
        self.addCleanup(app.close)
        return app

    def test_window_is_above_others_without_a_taskbar_button_centred_at_its_size_and_alt_f4_ends_it(self):
        app = self.start()
        app.wait_log(kind("loaded"), what="the page loaded")
        wid = app.window_id()
        state = wait_until(lambda: (lambda s: s if {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR"} <= s
                                    else None)(app.net_wm_state(wid)), what="the window's state")
        self.assertIn("_NET_WM_STATE_ABOVE", state)
        self.assertIn("_NET_WM_STATE_SKIP_TASKBAR", state)
        g = app.geometry(wid)
        self.assertEqual((g["width"], g["height"]), (340, 460))
        # Centred on the work area of a 1280 × 800 screen with no panel.
        self.assertEqual((g["x"], g["y"]), ((1280 - 340) // 2, (800 - 460) // 2))
        # The web view fills the window but for the border that resizes it.
        bounds = app.wait_log(kind("bounds"))
        self.assertEqual((bounds["left"], bounds["top"], bounds["right"], bounds["bottom"]), (5, 5, 335, 455))
        app.key(wid, "alt+F4")
        self.assertEqual(app.wait_exit(), 0)
        self.assertTrue(any(e["kind"] == "controller_closed" for e in app.log()),
                        "the view is closed before its window goes")

    def test_the_border_resizes_the_window_never_below_its_least_size(self):
        app = self.start()
        app.wait_log(kind("loaded"), what="the page loaded")
        wid = app.window_id()
        g = app.geometry(wid)
        run = self.wine.desktop.run

        def drag(x, y, to_x, to_y):
            run("xdotool", "mousemove", "--sync", str(x), str(y))
            run("xdotool", "mousedown", "1")
            run("xdotool", "mousemove", "--sync", str((x + to_x) // 2), str((y + to_y) // 2))
            run("xdotool", "mousemove", "--sync", str(to_x), str(to_y))
            run("xdotool", "mouseup", "1")

        # The bottom-right corner, inside the border the web view leaves free.
        right, bottom = g["x"] + g["width"] - 2, g["y"] + g["height"] - 2
        drag(right, bottom, right + 60, bottom + 40)
        grown = wait_until(lambda: (lambda n: n if (n["width"], n["height"]) != (340, 460) else None)(
            app.geometry(wid)), what="the window resized")
        self.assertEqual((grown["x"], grown["y"]), (g["x"], g["y"]))
        self.assertEqual((grown["width"], grown["height"]), (400, 500))
        bounds = app.wait_log(lambda e: e["kind"] == "bounds" and e["right"] == 395)
        self.assertEqual((bounds["left"], bounds["top"], bounds["bottom"]), (5, 5, 495))
        # The left edge, dragged far past the least width: the window holds to 280 wide, its right edge where
        # it was. (Under Wine the window manager's resize does not learn the least size, and the X window
        # may stay narrower than the Windows one; what the program holds is the Windows window's size, which
        # its web view's bounds follow.)
        left, middle = grown["x"] + 1, grown["y"] + grown["height"] // 2
        drag(left, middle, left + 300, middle)
        app.wait_log(lambda e: e["kind"] == "bounds" and e["right"] == 275, what="the window at its least width")
        widths = [e["right"] - e["left"] + 10 for e in app.log() if e["kind"] == "bounds"]
        self.assertGreaterEqual(min(widths), 280, widths)

    def test_the_pages_drag_area_moves_the_window_and_nothing_else_does(self):
        # The page's title bar is a drag area but for its buttons, as index.html marks them.
        app = self.start(script=[{"message": '{"drag":[[0,0,330,40]],"noDrag":[[250,0,80,40]]}'}])
        app.wait_log(kind("script_done"), what="the page's drag areas")
        wid = app.window_id()
        g = app.geometry(wid)
        run = self.wine.desktop.run

        def press_and_drag(x, y, dx, dy):
            presses = len([e for e in app.log() if e["kind"] == "press"])
            run("xdotool", "mousemove", "--sync", str(g["x"] + 5 + x), str(g["y"] + 5 + y))
            run("xdotool", "mousedown", "1")
            wait_until(lambda: len([e for e in app.log() if e["kind"] == "press"]) > presses, what="the press")
            for step in range(1, 5):
                run("xdotool", "mousemove", "--sync", str(g["x"] + 5 + x + dx * step // 4),
                    str(g["y"] + 5 + y + dy * step // 4))
            run("xdotool", "mouseup", "1")

        # A button of the title bar, and the chat below it: the page's press asks, the host says no.
        press_and_drag(260, 10, 50, 50)
        press_and_drag(100, 200, 50, 50)
        # The title bar itself: the window follows the pointer, by exactly its way.
        press_and_drag(30, 10, 100, 60)
        moved = wait_until(lambda: (lambda n: n if (n["x"], n["y"]) != (g["x"], g["y"]) else None)(
            app.geometry(wid)), what="the window moved")
        wait_until(lambda: (app.geometry(wid)["x"], app.geometry(wid)["y"]) == (g["x"] + 100, g["y"] + 60),
                   what=f"the window at its new place (it is at {moved})")
        self.assertEqual((app.geometry(wid)["width"], app.geometry(wid)["height"]), (340, 460))

    def test_the_page_is_the_compiled_in_files_with_their_types_under_the_origin_and_a_locked_profile(self):
        app = self.start()
        app.wait_log(kind("loaded"), what="the page loaded")
        log = app.log()
        env = next(e for e in log if e["kind"] == "environment")
        self.assertTrue(env["user_data"].endswith("\\AppData\\Local\\com.kiru.desktop"), env["user_data"])
        self.assertEqual(env["version"], "131.0.2903.40")
        self.assertEqual([e["uri"] for e in log if e["kind"] == "filter"], [ORIGIN + "/*"])
        served = {e["uri"][len(ORIGIN) + 1:]: e for e in log if e["kind"] == "resource"}
        self.assertEqual(set(served), set(PAGE_FILES))
        for name, mime in PAGE_FILES.items():
            with open(os.path.join(SOURCE_DIR, "frontend", name), "rb") as f:
                data = f.read()
            self.assertEqual(served[name]["status"], 200, name)
            self.assertEqual(served[name]["length"], len(data), name)
            self.assertEqual(served[name]["fnv1a"], fnv1a(data), name)
            self.assertEqual(content_type(served[name]["headers"]), mime, name)
        document = next(e for e in log if e["kind"] == "document")
        self.assertEqual(document["uri"], ORIGIN + "/index.html")
        # The bridge's page side and WebView2's channel, put in before the page's own script.
        self.assertEqual(len(document["scripts"]), 1)
        script = document["scripts"][0]
        self.assertTrue(script["installs_bridge"] and script["call_url"] and script["post_message"], script)
        settings = document["settings"]
        for name in ("AreDefaultContextMenusEnabled", "AreDevToolsEnabled", "IsStatusBarEnabled",
                     "IsZoomControlEnabled", "AreHostObjectsAllowed", "AreBrowserAcceleratorKeysEnabled"):
            self.assertIs(settings.get(name), False, name)
        self.assertIs(settings.get("IsWebMessageEnabled"), True)

    def test_a_bridge_call_is_answered_and_a_host_event_reaches_the_page(self):
        app = self.start(script=[
            {"call": "ping", "args": {"value": "сорок два"}},
            {"call": "emit", "args": {}},
            {"call": "NO_SUCH_COMMAND", "args": {}},
        ])
        app.wait_log(kind("script_done"), what="the page's calls")
        log = app.log()
        calls = [e for e in log if e["kind"] == "call"]
        self.assertEqual([c["command"] for c in calls], ["ping", "emit", "NO_SUCH_COMMAND"])
        self.assertEqual(calls[0]["status"], 200)
        self.assertEqual(calls[0]["body"], {"v": {"pong": "сорок два"}})
        self.assertEqual(content_type(calls[0]["headers"]), "application/json; charset=utf-8")
        self.assertEqual(calls[1]["body"], {"v": True})
        self.assertEqual(calls[2]["body"], {"e": "Command NO_SUCH_COMMAND not found"})
        emits = [e for e in log if e["kind"] == "emit"]
        self.assertIn({"kind": "emit", "event": "probe-event", "payload": {"n": 1, "text": "привет"},
                       "source": ORIGIN + "/index.html"}, emits)
        # The program's own event once the page listens (its first call), exactly once.
        self.assertEqual([e["event"] for e in emits].count("page-listens"), 1)

    def test_what_the_page_may_not_do(self):
        app = self.start(script=[
            {"navigate": "https://example.com/"},
            {"navigate": ORIGIN + "/call?s=1&n=0&c=quit_app&l=2&k=1&p=0"},
            {"navigate": "file:///C:/windows/win.ini"},
            {"navigate": "https://example.com/frame", "frame": True},
            {"new_window": "https://example.com/popup"},
            {"permission": "microphone"},
            {"permission": "camera"},
            {"permission": "microphone", "uri": "https://example.com/"},
            {"fetch": ORIGIN + "/nothing.js"},
            {"fetch": ORIGIN + "/call?s=1&n=0&c=quit_app&l=2&k=1&p=0"},
            {"fetch": "https://example.com/x"},
            {"message": '{"skip":0,"session":1}'},
            {"call": "ping", "args": {"value": 1}},
        ])
        app.wait_log(kind("script_done"), what="the page's actions")
        log = app.log()
        navigations = [(e["uri"], e["cancelled"]) for e in log if e["kind"] in ("navigation", "frame_navigation")]
        self.assertEqual(navigations, [
            (ORIGIN + "/index.html", False),
            ("https://example.com/", True),
            (ORIGIN + "/call?s=1&n=0&c=quit_app&l=2&k=1&p=0", True),
            ("file:///C:/windows/win.ini", True),
            ("https://example.com/frame", True),
        ])
        self.assertEqual([e["handled"] for e in log if e["kind"] == "new_window"], [True])
        self.assertEqual([(e["permission"], e["uri"], e["state"]) for e in log if e["kind"] == "permission"], [
            ("microphone", ORIGIN + "/index.html", "allow"),
            ("camera", ORIGIN + "/index.html", "deny"),
            ("microphone", "https://example.com/", "deny"),
        ])
        fetches = [(e["uri"], e["status"]) for e in log if e["kind"] == "fetch"]
        self.assertEqual(fetches, [
            (ORIGIN + "/nothing.js", 404),
            (ORIGIN + "/call?s=1&n=0&c=quit_app&l=2&k=1&p=0", 403),
            # Outside the origin's filter the host is not asked: the stand-in has no answer.
            ("https://example.com/x", None),
        ])
        # Still running, and still answering the page after all that.
        self.assertIsNone(app.proc.poll())
        call = next(e for e in log if e["kind"] == "call")
        self.assertEqual(call["body"], {"v": {"pong": 1}})

    def test_a_renderer_that_ends_is_replaced_by_the_page_loaded_again(self):
        app = self.start(script=[{"crash": True}])
        wait_until(lambda: len([e for e in app.log() if e["kind"] == "loaded"]) >= 2, timeout=60,
                   what="the page loaded again")
        documents = [e["uri"] for e in app.log() if e["kind"] == "document"]
        self.assertEqual(documents, [ORIGIN + "/index.html"] * 2)
        self.assertIsNone(app.proc.poll())

    def test_the_browsers_process_ending_makes_the_view_again_and_a_helpers_is_left_to_the_runtime(self):
        app = self.start(script=[{"crash": "gpu"}, {"call": "ping", "args": {}}, {"crash": "browser"}])
        wait_until(lambda: len([e for e in app.log() if e["kind"] == "loaded"]) >= 2, timeout=60,
                   what="the page loaded again")
        kinds = [e["kind"] for e in app.log()]
        self.assertEqual(kinds.count("environment"), 2)
        self.assertEqual(kinds.count("controller"), 2)
        self.assertEqual(kinds.count("document"), 2)
        # The GPU's process ending did not reload the page: the call after it was answered by the first.
        self.assertLess(kinds.index("call"), kinds.index("controller_closed"))
        self.assertIsNone(app.proc.poll())

    def test_zoom_keys_step_as_browsers_do(self):
        app = self.start(script=[{"key": k} for k in (
            "ctrl+plus", "ctrl+plus", "ctrl+minus", "ctrl+minus", "ctrl+minus", "ctrl+0", "ctrl+alt+plus",
            "plus")])
        app.wait_log(kind("script_done"), what="the keys")
        keys = [(e["key"], e["handled"], round(e["zoom"], 2)) for e in app.log() if e["kind"] == "key"]
        self.assertEqual(keys, [
            ("ctrl+plus", True, 1.1), ("ctrl+plus", True, 1.25), ("ctrl+minus", True, 1.1),
            ("ctrl+minus", True, 1.0), ("ctrl+minus", True, 0.9), ("ctrl+0", True, 1.0),
            ("ctrl+alt+plus", False, 1.0), ("plus", False, 1.0),
        ])

    def test_the_loops_quit_ends_with_0(self):
        app = self.start(script=[{"call": "quit_app", "args": {}}])
        self.assertEqual(app.wait_exit(), 0)
        self.assertEqual(next(e for e in app.log() if e["kind"] == "call")["body"], {"v": None})

    def test_without_the_runtime_the_start_fails_with_the_message_and_1(self):
        app = self.start(standin=False)
        check_start_failure(self, app, "cannot load WebView2Loader.dll from Kiru's folder")

    def test_a_runtime_that_refuses_fails_the_start_the_same_way(self):
        # HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND): what the loader answers where no runtime is installed.
        app = self.start(env={"KIRU_STANDIN_FAIL": "0x80070002"})
        check_start_failure(self, app, "the WebView2 runtime could not be started")


class ScaledScreenTest(unittest.TestCase):
    """A screen at 150 % (144 DPI): the window's sizes are device-independent pixels."""

    @classmethod
    def setUpClass(cls):
        cls.wine = WineDesktop()
        cls.addClassCleanup(cls.wine.close)
        subprocess.run(["wine", "reg", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels", "/t", "REG_DWORD",
                        "/d", "144", "/f"], env=cls.wine.env(), capture_output=True, timeout=120, check=True)
        subprocess.run(["wineserver", "-w"], env=cls.wine.env(), timeout=120, check=False)

    def test_the_window_is_340_by_460_device_independent_pixels_centred(self):
        app = WineKiru(self.wine)
        self.addCleanup(app.close)
        app.wait_log(kind("loaded"), what="the page loaded")
        g = app.geometry(app.window_id())
        self.assertEqual((g["width"], g["height"]), (510, 690))
        self.assertEqual((g["x"], g["y"]), ((1280 - 510) // 2, (800 - 690) // 2))
        bounds = app.wait_log(kind("bounds"))
        # The border too: 5 device-independent pixels, 7.5 rounded.
        self.assertEqual((bounds["left"], bounds["top"], bounds["right"], bounds["bottom"]), (8, 8, 502, 682))


class KiruProgramTest(unittest.TestCase):
    """The whole kiru.exe on the same shell: its start, its command table and its end."""

    @classmethod
    def setUpClass(cls):
        if not os.path.exists(KIRU_EXE):
            raise unittest.SkipTest(f"{KIRU_EXE} is not built")
        cls.wine = WineDesktop(tray=True)
        cls.addClassCleanup(cls.wine.close)

    def test_the_page_loads_its_chats_and_the_window_hides_and_shows_and_quits_with_0(self):
        app = WineKiru(self.wine, program=KIRU_EXE, script=[
            {"call": "load_chats", "args": {}},
            {"call": "toggle_window", "args": {}},
            {"call": "toggle_window", "args": {}},
            {"call": "quit_app", "args": {}},
        ])
        self.addCleanup(app.close)
        self.assertEqual(app.wait_exit(), 0, app.stderr())
        calls = {c["command"]: c for c in app.log() if c["kind"] == "call"}
        self.assertEqual(calls["load_chats"]["body"], {"v": {"chats": []}})
        self.assertEqual(calls["toggle_window"]["body"], {"v": {"ok": True}})
        self.assertEqual(calls["quit_app"]["body"], {"v": {"ok": True}})

    def test_without_the_runtime_the_start_fails_with_the_message_and_1(self):
        app = WineKiru(self.wine, program=KIRU_EXE, standin=False)
        self.addCleanup(app.close)
        check_start_failure(self, app, "cannot load WebView2Loader.dll from Kiru's folder")


if __name__ == "__main__":
    unittest.main()
