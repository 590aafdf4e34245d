"""send_to_ai from the page of the real program to a fake AI service on the build's AI address."""

import json
import unittest

from fake_ai_server import PORT, FakeAIServer, reply_stream
from kiru_e2e import Desktop, Kiru, Rejected, wait_until

ENDPOINT = f"http://127.0.0.1:{PORT}/api/chat"


def wire(value):
    """The body the relay must send: compact UTF-8, members sorted at every level."""
    return json.dumps(value, ensure_ascii=False, sort_keys=True, separators=(",", ":")).encode()


class Relay(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop(1280, 800, wm=False)
        cls.addClassCleanup(cls.desktop.close)

    def setUp(self):
        self.app = Kiru(self.desktop)
        self.addCleanup(self.app.close)

    def start_send(self, payload):
        """Starts a call without waiting; finish_send() awaits it. window.__call is how host events name it."""
        self.app.execute("const call = window.kiruBridge.invoke('send_to_ai', {payload: arguments[0]});"
                         "window.__call = call.call;"
                         "window.__relay = call.then(v => ({ok: true, value: v}), e => ({ok: false, error: e}))",
                         payload)

    def finish_send(self):
        return self.app.execute_async("window.__relay.then(arguments[0])")

    def test_chat_travels_and_the_reply_comes_back(self):
        app = self.app
        with FakeAIServer() as ai:
            ai.answer(200, reply_stream("При", "вет", "!"))
            ai.answer(500, "oops")
            payload = {"messages": [{"role": "user", "content": "Привет 😀"}], "persona": "kiru", "locale": "ru"}
            self.assertEqual(app.call("send_to_ai", {"payload": payload}), {"ok": True, "text": "Привет!"})
            req = ai.wait_request()
            self.assertEqual((req.method, req.path), ("POST", "/api/chat"))
            self.assertEqual(req.body, b'{"locale":"ru","messages":[{"content":"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2'
                                       b'\xd0\xb5\xd1\x82 \xf0\x9f\x98\x80","role":"user"}],"persona":"kiru"}')
            self.assertEqual(sorted(name.lower() for name, _ in req.headers),
                             ["accept", "content-length", "content-type", "host"])
            self.assertEqual(req.header("content-type"), "application/json")
            self.assertEqual(req.header("accept"), "*/*")

            # Megabytes of screenshots cross the bridge as a buffer and reach the service unchanged.
            shot = "data:image/png;base64," + "iVBORw0KGgo" * 300_000
            big = {"persona": "kiru", "messages": [{"role": "user", "content": [
                {"type": "image_url", "image_url": {"url": shot}}, {"type": "text", "text": "что это?"}]}],
                "locale": "ru"}
            self.assertEqual(app.call("send_to_ai", {"payload": big}),
                             {"ok": False, "error": "Сайт вернул ошибку: oops"})
            self.assertEqual(ai.wait_request().body, wire(big))

            self.assertEqual(app.call("send_to_ai", {"payload": None}),
                             {"ok": False, "error": "Сайт вернул ошибку: oops"})
            self.assertEqual(ai.wait_request().body, b"null")

    def test_long_strings_arrive_as_they_were_whatever_they_hold(self):
        # Long strings with nothing to escape cross as bytes kept from an earlier call; every other long
        # string, and everything short, as JSON.stringify writes it. Sent twice: kept, then reused.
        long = 70_000
        shot = "data:image/png;base64," + "iVBORw0KGgo" * (long // 10)
        payload = {"messages": [
            {"role": "user", "content": [{"type": "image_url", "image_url": {"url": shot}},
                                         {"type": "text", "text": "что это?"}]},
            {"role": "assistant", "content": "ответ " * (long // 6)},
            {"role": "user", "content": [{"type": "image_url", "image_url": {"url": shot}}]},
            {"role": "assistant", "content": "y" * long},
            {"role": "user", "content": 'a "quoted" \\ back\\slash ' * (long // 20)},
            {"role": "user", "content": "line\nbreak\ttab\u0001" * (long // 14)},
            {"role": "user", "content": '"kiru-kept:1.2:0"' + "x" * long},
            {"role": "user", "content": "short"},
        ], "persona": "kiru", "locale": "ru"}
        with FakeAIServer() as ai:
            for round_ in ("kept", "reused"):
                with self.subTest(round_):
                    ai.answer(200, reply_stream("ок"))
                    self.assertEqual(self.app.call("send_to_ai", {"payload": payload}), {"ok": True, "text": "ок"})
                    self.assertEqual(ai.wait_request().body, wire(payload))

    def test_the_reply_reaches_the_page_as_it_arrives(self):
        app = self.app
        app.execute("window.__events = [];"
                    "window.kiruBridge.listen('ai-progress', e => window.__events.push(e.payload))")
        events = lambda: app.execute("return window.__events")
        text = lambda: "".join(e["delta"] for e in events())
        for ending in ("end", "cut"):
            with self.subTest(ending=ending), FakeAIServer() as ai:
                app.execute("window.__events.length = 0")
                stream = ai.stream()
                self.start_send({"messages": []})
                ai.wait_request()
                call = app.execute("return window.__call")
                stream.send("При")
                wait_until(lambda: len(events()) == 1, what="the first piece")
                self.assertEqual(events(), [{"call": call, "delta": "При", "seq": 0}])
                stream.send("вет", "\n<b>!</b>")
                wait_until(lambda: text() == "Привет\n<b>!</b>", what="the next pieces")
                self.assertEqual([(e["call"], e["seq"]) for e in events()],
                                 [(call, n) for n in range(len(events()))])
                if ending == "end":
                    stream.send("!")
                    stream.end()
                    self.assertEqual(self.finish_send(),
                                     {"ok": True, "value": {"ok": True, "text": "Привет\n<b>!</b>!"}})
                else:
                    stream.cut()
                    self.assertEqual(self.finish_send(), {"ok": False, "error": "error decoding response body"})

    def test_window_keeps_answering_while_a_call_waits(self):
        app = self.app
        with FakeAIServer() as ai:
            ai.answer(200, reply_stream("late"))
            ai.hold()
            self.start_send({"messages": []})
            ai.wait_request()
            self.assertEqual(app.call("toggle_window"), {"ok": True})
            self.assertEqual(app.call("toggle_window"), {"ok": True})
            ai.release()
            self.assertEqual(self.finish_send(), {"ok": True, "value": {"ok": True, "text": "late"}})

    def test_many_calls_waiting_hold_up_no_other_call(self):
        app = self.app
        with FakeAIServer() as ai:
            for _ in range(12):
                ai.answer(200, reply_stream("ok"))
            ai.hold()
            app.execute("window.__many = Array.from({length: 12}, () =>"
                        " window.kiruBridge.invoke('send_to_ai', {payload: {messages: []}}))")
            for _ in range(12):
                ai.wait_request()
            # Twelve answers outstanding; a save of several parts and a small call still go through.
            big = {"chats": [{"id": "c1", "title": "", "messages": [{"role": "user", "text": "x" * 12_000_000}]}]}
            self.assertEqual(app.call("save_chats", big), {"ok": True})
            self.assertEqual(app.call("toggle_window"), {"ok": True})
            self.assertEqual(app.call("toggle_window"), {"ok": True})
            ai.release()
            self.assertEqual(app.execute_async("Promise.all(window.__many).then(arguments[0])"),
                             [{"ok": True, "text": "ok"}] * 12)

    def test_unreachable_service_is_a_network_error(self):
        with self.assertRaises(Rejected) as e:
            self.app.call("send_to_ai", {"payload": {}})
        self.assertEqual(e.exception.reason, f"Ошибка сети: error sending request for url ({ENDPOINT})")
        with self.assertRaises(Rejected) as e:
            self.app.call("send_to_ai", {})
        self.assertEqual(e.exception.reason,
                         "invalid args `payload` for command `send_to_ai`: command send_to_ai missing required key "
                         "payload")

    def test_quit_does_not_wait_for_a_call_in_flight(self):
        app = self.app
        with FakeAIServer() as ai:
            ai.hold()
            self.start_send({"messages": []})
            ai.wait_request()
            app.fire("quit_app")
            self.assertEqual(app.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
