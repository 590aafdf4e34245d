"""The window, the script bridge and the window commands of the real program."""

import json
import os
import subprocess
import tempfile
import unittest

from kiru_e2e import BUILD_DIR, Desktop, Kiru, Rejected, WebDriverError, wait_until

W, H = 1280, 800


class WindowAndBridge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop(W, H, wm=True)
        cls.addClassCleanup(cls.desktop.close)

    def setUp(self):
        self.app = Kiru(self.desktop)
        self.addCleanup(self.app.close)

    def test_window_at_start(self):
        app = self.app
        g = wait_until(lambda: (lambda g: g if g["viewable"] else None)(app.geometry()), what="mapped window")
        self.assertEqual((g["width"], g["height"]), (340, 460))
        self.assertEqual((g["x"], g["y"]), ((W - 340) // 2, (H - 460) // 2))
        self.assertLessEqual({"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR"}, app.net_wm_state())
        # Motif hints: flags say "decorations given", and the decorations are none.
        self.assertEqual(app.xprop("_MOTIF_WM_HINTS").split("=")[1].split(",")[:3], [" 0x2", " 0x0", " 0x0"])
        self.assertIn("program specified minimum size: 280 by 320", app.xprop("WM_NORMAL_HINTS"))
        icon = self.desktop.run("xprop", "-id", app.window_id(), "-f", "_NET_WM_ICON", "32c", " $0 $1",
                                "_NET_WM_ICON").stdout
        self.assertEqual(icon.split()[1:], ["256", "256"])
        wait_until(app.focused, what="focus")
        self.assertEqual(app.execute("return location.href"), "kiru://app/index.html")
        self.assertEqual(app.execute("return document.title"), "Kiru")

    def test_bridge_texts(self):
        app = self.app
        cases = [
            ("QUIT_APP", None, "Command QUIT_APP not found"),
            ("save_chats", {}, "invalid args `chats` for command `save_chats`: command save_chats missing required key chats"),
            ("send_to_ai", {}, "invalid args `payload` for command `send_to_ai`: command send_to_ai missing required key payload"),
        ]
        for command, args, text in cases:
            settled = app.invoke(command, args)
            self.assertEqual(settled, {"ok": False, "error": text, "type": "string"}, command)
        settled = app.invoke("open_external", {"url": 5})
        self.assertEqual(settled["type"], "string")
        self.assertTrue(settled["error"].startswith("invalid args `url` for command `open_external`: "))
        # The app keeps running and answering.
        self.assertEqual(app.call("toggle_window", {"x": 1}), {"ok": True})
        self.assertEqual(app.call("toggle_window"), {"ok": True})

    def reload(self):
        """Loads the page again (a new page session) and waits until it is ready."""
        app = self.app
        app.execute("window.__before = true; location.reload()")

        def ready():
            # A script that meets the old page's unload is refused by the driver; the new page is awaited.
            try:
                return app.execute("return !window.__before && document.readyState === 'complete' "
                                   "&& !!window.kiruBridge")
            except WebDriverError:
                return False
        wait_until(ready, what="the page again")

    def test_the_message_channel_takes_only_skip_notices(self):
        app = self.app
        script = """
            const done = arguments[0];
            const post = (m) => window.webkit.messageHandlers.kiru.postMessage(m)
                .then(v => ({resolved: String(v)}), e => ({rejected: String(e)}));
            Promise.all([5, 'x', null, {}, {skip: -1}, {skip: 1.5}, {skip: 2 ** 64, session: 1},
                         {cmd: 'toggle_window', args: '{}'}, {cmd: 'quit_app', args: '{}'},
                         {skip: 0, session: 1}].map(post)).then(done);
        """
        results = app.execute_async(script)
        refused = {"resolved": '{"e":"malformed message: only a skip notice is taken here"}'}
        self.assertEqual(results, [refused] * 9 + [{"resolved": '{"v":null}'}])
        # Neither command ran: the window is still there, and so is the program.
        self.assertTrue(app.geometry()["viewable"])
        self.assertFalse(app.exited())
        # Through the real channel a lone surrogate in a call's arguments reaches the command as U+FFFD
        # instead of failing the call's arguments.
        with self.assertRaises(Rejected) as refused_url:
            app.call("open_external", {"url": "\ud83d"})
        self.assertIn("refused to open `\ufffd`", refused_url.exception.reason)
        self.assertEqual(app.call("toggle_window"), {"ok": True})

    def test_malformed_call_requests_settle_and_the_host_survives(self):
        app = self.app
        script = """
            const done = arguments[0];
            // A later page session than the page's own, as after a reload: its numbers start at 0.
            const s = performance.timeOrigin + 1;
            const call = (query, init) => fetch('kiru://app/call' + query.replace('S', s), init)
                .then(r => r.text(), e => 'failed: ' + e);
            const post = (body) => ({method: 'POST', body});
            Promise.all([
                call('?s=S&n=0&c=toggle_window', {method: 'GET'}),
                call('', post('{}')),
                call('?n=0&c=toggle_window', post('{}')),
                call('?s=x&n=0&c=toggle_window', post('{}')),
                call('?s=S&n=-1&c=toggle_window', post('{}')),
                call('?s=S&n=0&c=toggle_window&p=1&k=1', post('{}')),
                call('?s=S&n=0&c=toggle_window&k=0', post('{}')),
                // Numbers beyond what a double holds exactly are not the page's.
                call('?s=S&n=9007199254740993&c=toggle_window', post('{}')),
                call('?s=S&n=0&c=toggle_window&l=18446744073709551616', post('{}')),
                call('?s=1e999&n=0&c=toggle_window', post('{}')),
                // A length no call can have is refused before anything is set aside for it.
                call('?s=S&n=0&c=nope&l=1073741825', post('{}')),
            ]).then((malformed) => Promise.all([
                call('?s=S&n=0&c=nope', post('{}')),
                call('?s=S&n=1&c=open_external', post('not json')),
                // Two parts, the second first, and between them one that claims to belong to the same call.
                call('?s=S&n=2&c=open_external&k=2&p=1', post('5}')),
                call('?s=S&n=2&c=open_external&k=3&p=2', post('')),
                call('?s=S&n=2&c=open_external&k=2&p=0', post('{"url":')),
            ]).then((served) => call('?s=' + performance.timeOrigin + '&n=50&c=nope', post('{}'))
                .then((late) => done(malformed.concat(served, [late])))));
        """
        results = app.execute_async(script)
        self.assertEqual(results[:10], ['{"e":"malformed call: no command name"}'] * 10)
        self.assertEqual(json.loads(results[10]), {"e": "the call is too large: its arguments are over 1 GiB"})
        self.assertEqual(results[11], '{"e":"Command nope not found"}')
        self.assertTrue(results[12].startswith('{"e":"invalid args for command `open_external`: '), results[12])
        # The parts were put together in order: the command saw {"url":5}.
        self.assertEqual(results[13], '{"v":null}')
        self.assertEqual(results[14], '{"e":"malformed call: a part that does not belong to it"}')
        self.assertEqual(json.loads(results[15]), {"e": "invalid args `url` for command `open_external`: "
                                                        "invalid type: integer `5`, expected a string"})
        # The page's own session has been replaced by the one above.
        replaced = "the call came after its page had been replaced, so it was not run"
        self.assertEqual(json.loads(results[16]), {"e": replaced})
        with self.assertRaises(Rejected) as late:
            app.call("toggle_window")
        self.assertEqual(late.exception.reason, replaced)
        # A new load of the page is a new session, served again.
        self.reload()
        self.assertEqual(app.call("toggle_window"), {"ok": True})
        self.assertEqual(app.call("toggle_window"), {"ok": True})

    def test_calls_that_never_come_whole_are_given_up_and_refused_should_they_come_late(self):
        app = self.app
        answers = app.execute_async("""
            const done = arguments[0];
            const s = performance.timeOrigin + 1;
            const call = (query, body) => fetch('kiru://app/call?s=' + s + query, {method: 'POST', body})
                .then(r => r.text(), e => 'failed: ' + e);
            // Call 0 sends only its second part and call 2 nothing at all; 1 and 3 wait behind them. Then
            // what was missing comes, too late.
            Promise.all([call('&n=0&c=nope&k=2&p=1', '}'), call('&n=1&c=nope', '{}'), call('&n=3&c=nope', '{}')])
                .then((first) => Promise.all([call('&n=0&c=nope&k=2&p=0', '{'), call('&n=2&c=nope', '{}')])
                    .then((late) => done(first.concat(late))));
        """, timeout=90)
        given_up = json.dumps({"e": "the call came after it had been given up, so it was not run"},
                              separators=(",", ":"))
        self.assertEqual(answers, ['{"e":"malformed call: no arguments"}', '{"e":"Command nope not found"}',
                                   '{"e":"Command nope not found"}', given_up, given_up])
        self.reload()
        self.assertEqual(app.call("toggle_window"), {"ok": True})

    def test_toggle_hides_and_shows(self):
        app = self.app
        wait_until(lambda: app.geometry()["viewable"], what="mapped")
        self.assertEqual(app.call("toggle_window"), {"ok": True})
        wait_until(lambda: not app.geometry()["viewable"], what="hidden")
        self.assertFalse(app.exited())
        self.assertEqual(app.execute("return 1 + 1"), 2)  # the page keeps running while hidden
        self.assertEqual(app.call("toggle_window"), {"ok": True})
        wait_until(lambda: app.geometry()["viewable"], what="shown again")
        self.assertIn("_NET_WM_STATE_ABOVE", app.net_wm_state())
        wait_until(app.focused, what="focus")

    def test_quit_app_ends_with_code_zero(self):
        self.app.fire("quit_app")
        self.assertEqual(self.app.wait_exit(), 0)

    def test_window_manager_close_ends_with_code_zero(self):
        app = self.app
        wait_until(app.focused, what="focus")
        self.desktop.xdotool("key", "alt+F4")  # openbox's own binding: it sends WM_DELETE_WINDOW
        self.assertEqual(app.wait_exit(), 0)

    def test_navigation_away_is_refused(self):
        app = self.app
        app.execute("""
            for (const [id, href] of [['away', 'file:///etc/passwd'], ['call', 'kiru://app/call?s=1&n=0&c=nope'],
                                      ['missing', 'kiru://app/missing.html']]) {
                const a = document.createElement('a');
                a.href = href; a.id = id; a.textContent = id;
                document.body.appendChild(a);
            }
            const f = document.createElement('iframe');
            f.src = 'data:text/html,<script>window.webkit.messageHandlers.kiru.postMessage({skip:0,session:1})</script>';
            document.body.appendChild(f);
            window.open('https://example.com/');
        """)
        # Outside the page's origin, and inside it to anything but the page itself (an answer of the bridge
        # or an error page would replace it with no way back).
        for link in ("#away", "#call", "#missing"):
            app.click(link)
        for uri in ("https://example.com/", "kiru://app/call", "kiru://app/icons/icon-32.png"):
            app.execute("location.href = arguments[0]", uri)
        self.assertEqual(app.call("toggle_window"), {"ok": True})
        self.assertEqual(app.execute("return [location.href, !!document.getElementById('away')]"),
                         ["kiru://app/index.html", True])
        self.assertFalse(app.exited())

    def test_title_bar_drags_the_window_and_its_buttons_do_not(self):
        app, d = self.app, self.desktop
        g = wait_until(lambda: (lambda g: g if g["viewable"] else None)(app.geometry()), what="mapped")
        # Let the page report its drag areas before pressing: it does at the first frame after it is laid out
        # (two frames: the report has gone by then), slow under the sanitizers.
        wait_until(lambda: app.execute("return document.readyState") == "complete")
        app.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));")

        def drag(x, y, dx, dy):
            d.xdotool("mousemove", x, y, "mousedown", "1")
            for i in range(1, 11):
                d.xdotool("mousemove", x + dx * i // 10, y + dy * i // 10)
            d.xdotool("mouseup", "1")

        box = app.execute("""const r = document.getElementById('minimizeBtn').getBoundingClientRect();
                             return [r.left + r.width / 2, r.top + r.height / 2];""")
        drag(g["x"] + int(box[0]), g["y"] + int(box[1]), -80, 60)
        self.assertEqual(app.geometry(), g)

        drag(g["x"] + 60, g["y"] + 15, 100, 70)
        moved = wait_until(lambda: (lambda n: n if (n["x"], n["y"]) != (g["x"], g["y"]) else None)(app.geometry()),
                           what="the window to move")
        self.assertEqual((moved["x"] - g["x"], moved["y"] - g["y"]), (100, 70))
        # The page still takes clicks after a move.
        self.assertEqual(app.call("toggle_window"), {"ok": True})

    def test_edges_resize_the_window_down_to_its_minimum(self):
        app, d = self.app, self.desktop
        g = wait_until(lambda: (lambda g: g if g["viewable"] else None)(app.geometry()), what="mapped")
        # Two frames: the page has reported its edges by then.
        app.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));")

        def drag(x, y, dx, dy):
            d.xdotool("mousemove", x, y, "mousedown", "1")
            for i in range(1, 11):
                d.xdotool("mousemove", x + dx * i // 10, y + dy * i // 10)
            d.xdotool("mouseup", "1")

        def size_becomes(w, h):
            wait_until(lambda: (lambda n: (n["width"], n["height"]) == (w, h))(app.geometry()),
                       what=f"the window at {w}x{h}")
            # The page is laid out to the new size, and still takes calls.
            wait_until(lambda: app.execute("return [innerWidth, innerHeight]") == [w, h], what="the page's size")

        drag(g["x"] + g["width"] - 2, g["y"] + g["height"] - 2, 120, 90)
        size_becomes(460, 550)
        self.assertEqual(app.geometry()["x"], g["x"])
        drag(g["x"] + 460 - 2, g["y"] + 550 - 2, -400, -400)
        size_becomes(280, 320)
        # From the left edge the window grows leftward; a press inside the page is the page's.
        drag(g["x"] + 2, g["y"] + 200, -50, 0)
        size_becomes(330, 320)
        self.assertEqual(app.geometry()["x"], g["x"] - 50)
        # A press on the edge is the window manager's, even as the second of a double click there; one inside
        # the page is the page's.
        app.execute("window.__presses = []; document.addEventListener('mousedown', (e) => "
                    "window.__presses.push(Math.round(e.clientX)));")
        left = app.geometry()["x"]
        d.xdotool("mousemove", left + 1, g["y"] + 200, "mousedown", "1")
        d.xdotool("mouseup", "1")
        d.xdotool("mousemove", left + 120, g["y"] + 200, "click", "1")
        wait_until(lambda: app.execute("return window.__presses.length") > 0, what="the press inside the page")
        self.assertEqual(app.execute("return window.__presses"), [120])
        self.assertEqual((app.geometry()["width"], app.geometry()["height"]), (330, 320))

    def test_ctrl_plus_minus_and_zero_zoom_the_page(self):
        app, d = self.app, self.desktop
        wait_until(app.focused, what="focus")
        width = lambda: app.execute("return innerWidth")  # noqa: E731
        self.assertEqual(width(), 340)
        app.execute("window.__keys = []; addEventListener('keydown', (e) => { if (!['Control', 'Shift', 'NumLock'].includes(e.key)) "
                    "window.__keys.push(e.key); }, true);")
        for keys, expected in (("ctrl+equal", round(340 / 1.1)), ("ctrl+plus", round(340 / 1.25)),
                               ("ctrl+minus ctrl+minus ctrl+minus", round(340 / 0.9)), ("ctrl+0", 340),
                               ("ctrl+KP_Add", round(340 / 1.1)), ("ctrl+KP_0", 340)):
            d.xdotool("key", *keys.split())
            wait_until(lambda: abs(width() - expected) <= 1, what=f"the page zoomed by {keys}")
        # The page never sees the keys.
        self.assertEqual(app.execute("return window.__keys"), [])
        # Zoomed, the page's edge zones are as much larger on the screen: 16 px from the corner is inside the
        # 14 CSS px corner at 125 %.
        d.xdotool("key", "ctrl+plus", "ctrl+plus")
        wait_until(lambda: abs(width() - round(340 / 1.25)) <= 1, what="the page at 125 %")
        app.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));")
        g = app.geometry()
        x, y = g["x"] + g["width"] - 16, g["y"] + g["height"] - 16
        d.xdotool("mousemove", x, y, "mousedown", "1")
        for i in range(1, 5):
            d.xdotool("mousemove", x + 10 * i, y + 10 * i)
        d.xdotool("mouseup", "1")
        wait_until(lambda: (app.geometry()["width"], app.geometry()["height"]) == (380, 500),
                   what="the zoomed corner's resize")

    def test_close_button_quits(self):
        try:
            self.app.click("#closeBtn")
        except WebDriverError:
            pass  # the program may end before the driver's click returns
        self.assertEqual(self.app.wait_exit(), 0)

    def test_double_click_on_title_bar_hides(self):
        app, d = self.app, self.desktop
        g = wait_until(lambda: (lambda g: g if g["viewable"] else None)(app.geometry()), what="mapped")
        d.xdotool("mousemove", g["x"] + 60, g["y"] + 15, "click", "--repeat", "2", "--delay", "80", "1")
        wait_until(lambda: not app.geometry()["viewable"], what="hidden by a double click")
        self.assertFalse(app.exited())


class OpenExternal(unittest.TestCase):
    """open_external against a default handler of the test's own, registered the freedesktop way."""

    def test_hands_the_url_unchanged_to_the_default_handler(self):
        with Desktop(wm=False) as desktop, tempfile.TemporaryDirectory() as tmp:
            data, config = os.path.join(tmp, "data"), os.path.join(tmp, "config")
            os.makedirs(os.path.join(data, "applications"))
            os.makedirs(config)
            record = os.path.join(tmp, "opened")
            handler = os.path.join(tmp, "handler.sh")
            with open(handler, "w") as f:
                f.write(f"#!/bin/sh\nprintf '%s' \"$1\" > '{record}.tmp' && mv '{record}.tmp' '{record}'\n")
            os.chmod(handler, 0o755)
            with open(os.path.join(data, "applications", "kiru-test-browser.desktop"), "w") as f:
                f.write("[Desktop Entry]\nType=Application\nName=Test browser\n"
                        f"Exec={handler} %u\nMimeType=x-scheme-handler/https;x-scheme-handler/file;\n")
            with open(os.path.join(config, "mimeapps.list"), "w") as f:
                f.write("[Default Applications]\nx-scheme-handler/https=kiru-test-browser.desktop\n"
                        "x-scheme-handler/file=kiru-test-browser.desktop\n")
            with Kiru(desktop, data_home=data, env={"XDG_CONFIG_HOME": config}) as app:
                url = "https://example.com/a?b=1&c=$(touch%20x);d='e'"
                self.assertEqual(app.call("open_external", {"url": url}), {"ok": True})
                wait_until(lambda: os.path.exists(record), what="the handler to run")
                with open(record) as f:
                    self.assertEqual(f.read(), url)
                os.remove(record)
                with self.assertRaises(Rejected):
                    app.call("open_external", {"url": "file:///etc/passwd"})
                self.assertFalse(os.path.exists(record))


class Start(unittest.TestCase):
    def test_no_display_is_a_fatal_start_error(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        r = subprocess.run([os.path.join(BUILD_DIR, "kiru"), "--any", "argument"], env=env,
                           capture_output=True, text=True, timeout=30)
        self.assertNotEqual(r.returncode, 0)
        self.assertTrue(r.stderr.startswith("error while running Kiru: "), r.stderr)


if __name__ == "__main__":
    unittest.main()
