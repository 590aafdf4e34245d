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
        wait_until(lambda: app.active_window() == int(app.window_id()), what="focus")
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

    def test_malformed_messages_settle_and_the_host_survives(self):
        app = self.app
        script = """
            const done = arguments[0];
            const post = (m) => window.webkit.messageHandlers.kiru.postMessage(m)
                .then(v => ({resolved: String(v)}), e => ({rejected: String(e)}));
            Promise.all([5, 'x', null, {}, {cmd: 5, args: '{}'}, {cmd: 'toggle_window'},
                         {cmd: 'toggle_window', args: 'not json'}, {cmd: 'toggle_window', args: 7},
                         {cmd: 'open_external', args: '{"url": "\\\\ud83d"}'}].map(post)).then(done);
        """
        results = app.execute_async(script)
        self.assertEqual(len(results), 9)
        for r in results[:-1]:
            self.assertIn('{"e":', r.get("resolved", ""), r)
        # The lone surrogate reached the command as U+FFFD instead of failing the call's arguments.
        self.assertIn("refused to open `\ufffd`", results[-1]["resolved"])
        self.assertEqual(app.call("toggle_window"), {"ok": True})

    def test_malformed_call_requests_settle_and_the_host_survives(self):
        app = self.app
        script = """
            const done = arguments[0];
            const call = (query, init) => fetch('kiru://app/call' + query, init)
                .then(r => r.text(), e => 'failed: ' + e);
            Promise.all([
                call('?s=1&n=0&c=toggle_window', {method: 'GET'}),
                call('', {method: 'POST', body: '{}'}),
                call('?n=0&c=toggle_window', {method: 'POST', body: '{}'}),
                call('?s=x&n=0&c=toggle_window', {method: 'POST', body: '{}'}),
                call('?s=1&n=-1&c=toggle_window', {method: 'POST', body: '{}'}),
                call('?s=1&n=0&c=toggle_window&p=1&k=1', {method: 'POST', body: '{}'}),
                call('?s=1&n=0&c=toggle_window&k=0', {method: 'POST', body: '{}'}),
                call('?s=1&n=0&c=nope', {method: 'POST', body: '{}'}),
                call('?s=1&n=1&c=open_external', {method: 'POST', body: 'not json'}),
                // Two parts, the second first, and between them one that claims to belong to the same call.
                call('?s=1&n=2&c=open_external&k=2&p=1', {method: 'POST', body: '5}'}),
                call('?s=1&n=2&c=open_external&k=3&p=2', {method: 'POST', body: ''}),
                call('?s=1&n=2&c=open_external&k=2&p=0', {method: 'POST', body: '{"url":'}),
            ]).then(done);
        """
        results = app.execute_async(script)
        self.assertEqual(results[:7], ['{"e":"malformed call: no command name"}'] * 7)
        self.assertEqual(results[7], '{"e":"Command nope not found"}')
        self.assertTrue(results[8].startswith('{"e":"invalid args for command `open_external`: '), results[8])
        # The parts were put together in order: the command saw {"url":5}.
        self.assertEqual(results[9], '{"v":null}')
        self.assertEqual(results[10], '{"e":"malformed call: a part that does not belong to it"}')
        self.assertEqual(json.loads(results[11]), {"e": "invalid args `url` for command `open_external`: "
                                                        "invalid type: integer `5`, expected a string"})
        # A call the page could not send is given up on through the message channel.
        self.assertEqual(app.execute_async(
            "window.webkit.messageHandlers.kiru.postMessage({skip: 0, session: 1}).then(arguments[0])"), '{"v":null}')
        # The page's own calls, numbered in its later session, are not held up by the requests above.
        self.assertEqual(app.call("toggle_window"), {"ok": True})
        self.assertEqual(app.call("toggle_window"), {"ok": True})

    def test_a_call_whose_parts_stop_coming_is_given_up_and_answered(self):
        app = self.app
        answer = app.execute_async("""
            fetch('kiru://app/call?s=1&n=7&c=toggle_window&k=2&p=1', {method: 'POST', body: '}'})
                .then(r => r.text(), e => 'failed: ' + e).then(arguments[0]);
        """, timeout=90)
        self.assertEqual(answer, '{"e":"malformed call: no arguments"}')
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
        wait_until(lambda: app.active_window() == int(app.window_id()), what="focus")

    def test_quit_app_ends_with_code_zero(self):
        self.app.fire("quit_app")
        self.assertEqual(self.app.wait_exit(), 0)

    def test_window_manager_close_ends_with_code_zero(self):
        app = self.app
        wait_until(lambda: app.active_window() == int(app.window_id()), what="focus")
        self.desktop.xdotool("key", "alt+F4")  # openbox's own binding: it sends WM_DELETE_WINDOW
        self.assertEqual(app.wait_exit(), 0)

    def test_navigation_away_is_refused(self):
        app = self.app
        app.execute("""
            const a = document.createElement('a');
            a.href = 'file:///etc/passwd'; a.id = 'away'; a.textContent = 'away';
            document.body.appendChild(a);
            const f = document.createElement('iframe');
            f.src = 'data:text/html,<script>window.webkit.messageHandlers.kiru.postMessage({cmd:"quit_app",args:"{}"})</script>';
            document.body.appendChild(f);
            window.open('https://example.com/');
        """)
        app.click("#away")
        app.execute("location.href = 'https://example.com/'")
        self.assertEqual(app.execute("return location.href"), "kiru://app/index.html")
        self.assertEqual(app.call("toggle_window"), {"ok": True})
        self.assertFalse(app.exited())

    def test_title_bar_drags_the_window_and_its_buttons_do_not(self):
        app, d = self.app, self.desktop
        g = wait_until(lambda: (lambda g: g if g["viewable"] else None)(app.geometry()), what="mapped")
        # Let the page report its drag areas before pressing.
        wait_until(lambda: app.execute("return document.readyState") == "complete")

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
