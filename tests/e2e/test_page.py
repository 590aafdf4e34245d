"""The page of the real program, driven like a user: tabs, messages, composer, sending, shortcuts, layout.

What reached the host is read where the host leaves it: the chat file in the run's data home, and the
requests that the fake AI service received.
"""

import base64
import glob
import json
import os
import re
import subprocess
import unittest

from fake_ai_server import FakeAIServer, reply_stream
from kiru_e2e import BUILD_DIR, Desktop, Kiru, Rejected, wait_until

ENTER, SHIFT, CTRL = "\ue007", "\ue008", "\ue009"
PNG_URL = re.compile(r"^data:image/png;base64,[A-Za-z0-9+/]+=*$")


def ai_port():
    """The port of the AI service's base URL compiled into the build under test."""
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("KIRU_AI_BASE_URL:"):
                return int(line.strip().rsplit(":", 1)[1])
    raise RuntimeError("KIRU_AI_BASE_URL is not in the build's cache")


def chat_file(data_home):
    return os.path.join(data_home, "com.kiru.desktop", "chats.json")


def read_chats(data_home):
    with open(chat_file(data_home), encoding="utf-8") as f:
        return json.load(f)


def user(text, images=(), audio=None):
    return {"role": "user", "text": text, "images": list(images), "audio": audio}


def assistant(text):
    return {"role": "assistant", "text": text}


class PageTest(unittest.TestCase):
    """One Xvfb screen for the class; each test starts the program afresh."""

    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop(1280, 800, wm=True)
        cls.addClassCleanup(cls.desktop.close)

    def start(self, stored=None, raw=None, data_home=None, env=None):
        """Starts the program with the chat file holding `stored` (as JSON) or `raw` bytes, or none; or on a
        data home the test has made."""
        if stored is not None or raw is not None:
            data_home = os.path.join(self.tmp_root(), "data")
            os.makedirs(os.path.dirname(chat_file(data_home)))
            with open(chat_file(data_home), "wb") as f:
                f.write(raw if raw is not None else json.dumps(stored, ensure_ascii=False).encode())
        app = Kiru(self.desktop, data_home=data_home, env=env)
        self.addCleanup(app.close)
        wait_until(lambda: app.execute("return activeId !== null && !!document.querySelector('.chat-tab')"),
                   what="start-up")
        return app

    def tmp_root(self):
        import tempfile
        import shutil
        root = tempfile.mkdtemp(prefix="kiru-page-")
        self.addCleanup(shutil.rmtree, root, True)
        return root

    def ai(self):
        server = FakeAIServer(port=ai_port())
        self.addCleanup(server.close)
        return server

    # --- reading the page ----------------------------------------------------------------------------------

    def tabs(self, app):
        return app.execute("""return Array.from(document.querySelectorAll('#chatTabs .chat-tab'), t => ({
            title: t.querySelector('.tab-title').textContent, tooltip: t.title,
            active: t.classList.contains('active')}))""")

    def bubbles(self, app):
        return app.execute("""return Array.from(document.querySelectorAll('#messages .message'), m => ({
            cls: m.className, id: m.id, text: m.textContent,
            label: (m.querySelector('.user-msg-label, .label') || {}).textContent,
            images: Array.from(m.querySelectorAll('.msg-media img'), i => i.getAttribute('src')),
            audio: Array.from(m.querySelectorAll('.msg-media audio'), a => a.getAttribute('src')),
            elements: m.querySelectorAll('*').length}))""")

    def banner(self, app):
        return app.execute("const b = document.getElementById('errorBanner');"
                           "return b.style.display === 'none' ? null : b.textContent")

    def idle(self, app):
        wait_until(lambda: app.execute("return sendingChat === null && !sendBtn.disabled"
                                       " && !document.getElementById('loadingIndicator')"), what="the send to end")

    def saved(self, app, predicate, what="the chat file"):
        def check():
            try:
                value = read_chats(app.data_home)
            except (OSError, ValueError):
                return None
            return value if predicate(value) else None
        return wait_until(check, what=what)

    def type_and_enter(self, app, text):
        app.send_keys("#input", text)
        app.key_chord(ENTER)

    def record(self, app):
        """Records a moment from the mock microphone until it is pending."""
        app.click("#recordBtn")
        wait_until(lambda: app.execute("return isRecording"), what="recording")
        self.assertEqual(app.execute("return [recordBtn.className, recordBtn.textContent]"),
                         ["btn btn-rec recording", "⏹"])
        app.execute_async("setTimeout(arguments[0], 400)")  # a few chunks' worth of sound
        app.click("#recordBtn")
        wait_until(lambda: app.execute("return !!pendingAudio"), what="the recording to be pending")

    def hear_sound(self, app):
        """Waits for the running recording's first sound: one stopped before the recorder delivered any is not
        kept."""
        app.execute_async("""const done = arguments[0];
            const heard = () => audioChunks.length > 0 ? done()
                : mediaRecorder.addEventListener('dataavailable', heard, {once: true});
            heard();""")

    def screenshot(self, app):
        app.click("#screenshotBtn")
        wait_until(lambda: app.execute("return !!pendingScreenshot"), what="the screenshot to be pending")


class StartUp(PageTest):
    def test_from_no_file(self):
        app = self.start()
        self.assertEqual(self.tabs(app), [{"title": "Чат", "tooltip": "Чат", "active": True}])
        stored = self.saved(app, lambda v: True)
        self.assertEqual(len(stored["chats"]), 1)
        chat = stored["chats"][0]
        self.assertEqual((chat["title"], chat["messages"]), ("Чат", []))
        self.assertRegex(chat["id"], r"^c[0-9a-z]{9,}$")
        self.assertEqual(app.execute("return activeId"), chat["id"])
        self.assertEqual(app.execute("return [input.placeholder, messagesEl.children.length]"),
                         ["ваш вопрос...", 0])

    def test_from_stored_list_needing_repair(self):
        stored = {"chats": [
            {"id": "a1", "title": ""},
            5, None, ["x"], "text",
            {"id": "b2", "title": "Вторая", "messages": "broken"},
            {"id": "c3", "title": "Третья", "messages": [user("привет"), 7, assistant("ответ")]},
        ]}
        app = self.start(stored)
        self.assertEqual([t["title"] for t in self.tabs(app)], ["Чат", "Вторая", "Третья"])
        self.assertTrue(self.tabs(app)[0]["active"])
        repaired = self.saved(app, lambda v: len(v["chats"]) == 3 and v["chats"][0]["title"] == "Чат")
        self.assertEqual(repaired, {"chats": [
            {"id": "a1", "messages": [], "title": "Чат"},
            {"id": "b2", "messages": [], "title": "Вторая"},
            # Titles are not recomputed at start, and a stray non-record among the messages is left out.
            {"id": "c3", "messages": [user("привет"), assistant("ответ")], "title": "Третья"},
        ]})

    def test_from_other_shapes_of_stored_value(self):
        for raw in (b"[1, 2]", b'{"chats": []}', b'{"chats": [1, null]}', b"null", b'"text"'):
            with self.subTest(raw=raw):
                app = self.start(raw=raw)
                self.assertEqual(self.tabs(app), [{"title": "Чат", "tooltip": "Чат", "active": True}])
                fresh = self.saved(app, lambda v: isinstance(v, dict) and len(v.get("chats", [])) == 1
                                   and v["chats"][0]["id"] == app.execute("return activeId"))
                self.assertEqual(fresh["chats"][0]["messages"], [])
                app.close()

    def test_from_corrupt_file_saves_only_after_a_change(self):
        app = self.start(raw=b'{"chats": [ not json')
        self.assertEqual(self.tabs(app), [{"title": "Чат", "tooltip": "Чат", "active": True}])
        # The store kept the unreadable file aside, and the page wrote nothing at start.
        kept = glob.glob(chat_file(app.data_home) + ".corrupt-*")
        self.assertEqual(len(kept), 1)
        with open(kept[0], "rb") as f:
            self.assertEqual(f.read(), b'{"chats": [ not json')
        app.execute_async("window.kiruBridge.invoke('toggle_window').then(() => "
                          "window.kiruBridge.invoke('toggle_window')).then(arguments[0])")  # a round trip
        self.assertFalse(os.path.exists(chat_file(app.data_home)))
        app.click(".new-chat-btn")
        stored = self.saved(app, lambda v: len(v["chats"]) == 2)
        self.assertEqual([c["title"] for c in stored["chats"]], ["Чат", "Чат"])

    def test_saves_refused_over_a_file_that_could_not_be_read_are_told_once(self):
        data_home = os.path.join(self.tmp_root(), "data")
        # A folder where the chat file belongs: the store cannot read it, keeps it, and refuses to save over it.
        os.makedirs(chat_file(data_home))
        app = self.start(data_home=data_home)
        with self.assertRaises(Rejected) as refused:
            app.call("save_chats", {"chats": {"chats": []}})
        app.execute("""const save = window.kiru.saveChats;
            window.__saves = [];
            window.kiru.saveChats = (chats) => { const p = save(chats); __saves.push(p); return p; };""")
        settled = "Promise.allSettled(__saves.splice(0)).then((r) => arguments[0](r.map((s) => s.status)))"
        self.assertIsNone(self.banner(app))
        app.click(".new-chat-btn")
        self.assertEqual(app.execute_async(settled), ["rejected"])
        self.assertEqual(self.banner(app), "Чаты не сохраняются: " + refused.exception.reason)
        # Every later save is refused as well, without a word more.
        app.execute("errorBanner.style.display = 'none'")
        with self.ai():
            self.type_and_enter(app, "вопрос")
            self.idle(app)
        app.click("#chatTabs .chat-tab .tab-close")
        self.assertEqual(app.execute_async(settled), ["rejected"] * 3)
        self.assertEqual(self.banner(app), "Чат закрыт ↶")
        self.assertEqual(os.listdir(os.path.dirname(chat_file(data_home))), ["chats.json"])
        self.assertEqual(os.listdir(chat_file(data_home)), [])


class Tabs(PageTest):
    def test_create_switch_close(self):
        app = self.start({"chats": [
            {"id": "one", "title": "Первый", "messages": [user("вопрос 1"), assistant("ответ 1")]},
            {"id": "two", "title": "Второй", "messages": [user("вопрос 2")]},
        ]})
        self.assertEqual([b["text"] for b in self.bubbles(app)], ["💬 вопрос 1", "Kiruответ 1"])

        app.click(".new-chat-btn")
        tabs = self.tabs(app)
        self.assertEqual([(t["title"], t["active"]) for t in tabs],
                         [("Чат", True), ("Первый", False), ("Второй", False)])
        self.assertEqual(self.bubbles(app), [])
        new_id = app.execute("return activeId")
        self.assertEqual([c["id"] for c in self.saved(app, lambda v: len(v["chats"]) == 3)["chats"]],
                         [new_id, "one", "two"])

        app.click("#chatTabs .chat-tab:nth-child(3)")
        self.assertEqual(app.execute("return activeId"), "two")
        self.assertEqual([t["active"] for t in self.tabs(app)], [False, False, True])
        self.assertEqual([b["text"] for b in self.bubbles(app)], ["💬 вопрос 2"])

        # Closing another chat leaves the active one and its view; the close mark does not switch.
        app.click("#chatTabs .chat-tab:nth-child(2) .tab-close")
        self.assertEqual(app.execute("return activeId"), "two")
        self.assertEqual([t["title"] for t in self.tabs(app)], ["Чат", "Второй"])
        self.assertEqual([b["text"] for b in self.bubbles(app)], ["💬 вопрос 2"])
        self.saved(app, lambda v: [c["id"] for c in v["chats"]] == [new_id, "two"])

        # Closing the active chat makes the first one active.
        app.click("#chatTabs .chat-tab.active .tab-close")
        self.assertEqual(app.execute("return activeId"), new_id)
        # Closing the last chat leaves one new, empty, active chat, and saves it.
        app.click("#chatTabs .chat-tab .tab-close")
        tabs = self.tabs(app)
        self.assertEqual(tabs, [{"title": "Чат", "tooltip": "Чат", "active": True}])
        last = app.execute("return activeId")
        self.assertNotEqual(last, new_id)
        self.assertEqual(self.saved(app, lambda v: [c["id"] for c in v["chats"]] == [last]),
                         {"chats": [{"id": last, "messages": [], "title": "Чат"}]})

    def test_titles(self):
        app = self.start()
        cases = [
            ("  первое\nслово  ", "первое слово"),
            ("абвгдеёжзийклмнопрстуфхцчшщъ", "абвгдеёжзийклмнопрстуфхцчш"),
            ("😀" * 14, "😀" * 13),
            ("a\r\nb", "a\r b"),
        ]
        for text, title in cases:
            with self.subTest(text=text):
                got = app.execute("const c = {id: 'x', title: 'Чат', messages: arguments[0]};"
                                  "updateTabTitle(c); return c.title;",
                                  [user("   "), assistant(""), user(text), user("позже")])
                self.assertEqual(got, title)
        self.assertEqual(app.execute("const c = {messages: [{role: 'user', text: ' \\n '}]};"
                                     "updateTabTitle(c); return c.title;"), "Чат")

        # Through the page: the tab shows the title of the first message and keeps the whole as its tooltip.
        with self.ai():
            self.type_and_enter(app, "Как работает сборщик мусора в Java?")
            self.idle(app)
        self.assertEqual(self.tabs(app)[0]["title"], "Как работает сборщик мусор")
        self.assertEqual(self.tabs(app)[0]["tooltip"], "Как работает сборщик мусор")
        box = app.execute("const r = document.querySelector('.chat-tab').getBoundingClientRect(); return r.width")
        self.assertLessEqual(box, 130)


class Sending(PageTest):
    def test_text_round_trip_and_one_send_at_a_time(self):
        app = self.start()
        with self.ai() as ai:
            ai.answer(200, reply_stream("«Что такое <b>HTML</b>?»", "\n  Это <i>язык</i> разметки.  "))
            ai.hold()
            # Shift+Enter is a line break, Enter on a blank field does nothing.
            app.send_keys("#input", "   ")
            app.key_chord(ENTER)
            app.execute("input.value = ''")
            app.send_keys("#input", "  Что такое <b>HTML</b>?")
            app.key_chord(SHIFT, ENTER)
            app.send_keys("#input", "кратко  ")
            self.assertEqual(app.execute("return input.value"), "  Что такое <b>HTML</b>?\nкратко  ")
            self.assertEqual(ai.requests, [])
            app.key_chord(ENTER)
            req = ai.wait_request()
            # The question has left the field at once; the send button stops the answer while it is awaited.
            self.assertEqual(app.execute("return [input.value, sendBtn.textContent,"
                                         "!!document.getElementById('loadingIndicator')]"), ["", "⏹", True])
            # A second Enter while the reply is awaited sends nothing.
            app.send_keys("#input", "ещё")
            app.key_chord(ENTER)
            app.execute("input.value = ''")
            ai.release()
            self.idle(app)
            self.assertEqual(len(ai.requests), 1)
        self.assertEqual(req.body, json.dumps(
            {"locale": "ru", "messages": [{"content": "Что такое <b>HTML</b>?\nкратко", "role": "user"}],
             "persona": "kiru"}, ensure_ascii=False, separators=(",", ":")).encode())
        bubbles = self.bubbles(app)
        self.assertEqual([(b["cls"], b["text"]) for b in bubbles],
                         [("message user", "💬 Что такое <b>HTML</b>?\nкратко"),
                          ("message assistant", "KiruЭто <i>язык</i> разметки.")])
        # Markup in texts stays text: only the label and text span exist, and in the answer its paragraph.
        self.assertEqual([b["elements"] for b in bubbles], [2, 3])
        self.assertEqual(app.execute("return [input.value, sendBtn.disabled, document.activeElement === input]"),
                         ["", False, True])
        stored = self.saved(app, lambda v: len(v["chats"][0]["messages"]) == 2)
        self.assertEqual(stored["chats"][0]["messages"],
                         [user("Что такое <b>HTML</b>?\nкратко"), assistant("Это <i>язык</i> разметки.")])
        self.assertEqual(stored["chats"][0]["title"], "Что такое <b>HTML</b>? кратко"[:26])

    def test_screenshot_and_recording_travel_with_the_history(self):
        app = self.start()
        with self.ai() as ai:
            # A screenshot alone.
            self.screenshot(app)
            shot = app.execute("return pendingScreenshot")
            self.assertRegex(shot, PNG_URL)
            self.assertTrue(base64.b64decode(shot.split(",", 1)[1]).startswith(b"\x89PNG\r\n\x1a\n"))
            self.assertIn("has-pending", app.execute("return screenshotBtn.className"))
            app.click("#sendBtn")
            first = ai.wait_request().json()
            self.idle(app)
            self.assertEqual(first["messages"], [{"role": "user", "content": [
                {"type": "image_url", "image_url": {"url": shot}}, {"type": "text", "text": "📸 [Скриншот]"}]}])
            self.assertEqual(self.bubbles(app)[0]["label"], "📸 💬 ")
            # The message shows the host's thumbnail; the picture itself travels and is kept beside it.
            kept = self.saved(app, lambda v: v["chats"][0]["messages"])["chats"][0]["messages"][0]
            self.assertEqual(kept["images"], [shot])
            self.assertRegex(kept["thumbnails"][0], PNG_URL)
            self.assertEqual(self.bubbles(app)[0]["images"], kept["thumbnails"])

            # A recording with typed text: audio first, then the text after a line feed.
            self.record(app)
            self.assertEqual(app.execute("return pendingAudio.format"), "m4a")
            recorded = app.execute("return pendingAudio.base64")
            # Started and stopped at once, WebKit's recorder gives no bytes: that recording is not kept, and the
            # one pending from before still goes with the question.
            app.execute_async("startRecording().then(() => { const finished = recordingFinished; toggleRecording();"
                              "return finished; }).then(arguments[0])")
            self.assertEqual(self.banner(app), "Запись слишком короткая")
            self.assertEqual(app.execute("return [pendingAudio.base64, recordBtn.className]"),
                             [recorded, "btn btn-rec has-pending"])
            self.type_and_enter(app, "что я сказал?")
            second = ai.wait_request().json()
            self.idle(app)
            audio_msg = second["messages"][2]
            self.assertEqual(audio_msg["role"], "user")
            self.assertEqual([p["type"] for p in audio_msg["content"]], ["input_audio", "text"])
            self.assertEqual(audio_msg["content"][1]["text"], "🎤 [Голос]\nчто я сказал?")
            self.assertEqual(audio_msg["content"][0]["input_audio"]["format"], "m4a")
            self.assertEqual(audio_msg["content"][0]["input_audio"]["data"], recorded)
            sound = base64.b64decode(recorded, validate=True)
            self.assertEqual(sound[4:8], b"ftyp")
            # The history travels whole: the earlier screenshot again, the answer as a plain string.
            self.assertEqual(second["messages"][:2], first["messages"] + [{"role": "assistant", "content": "ok"}])

            # Both attachments, no text: the markers side by side.
            self.record(app)
            self.screenshot(app)
            app.click("#sendBtn")
            third = ai.wait_request().json()
            self.idle(app)
        both = third["messages"][4]["content"]
        self.assertEqual([p["type"] for p in both], ["input_audio", "image_url", "text"])
        self.assertEqual(both[2]["text"], "🎤 [Голос]📸 [Скриншот]")
        self.assertEqual(third["messages"][:4], second["messages"] + [{"role": "assistant", "content": "ok"}])

        bubble = self.bubbles(app)[4]
        self.assertEqual(bubble["label"], "📸 🎤 ")
        self.assertEqual(len(bubble["images"]), 1)
        self.assertEqual(len(bubble["audio"]), 1)
        self.assertTrue(bubble["audio"][0].startswith("data:audio/mp4;base64,"))
        self.assertEqual(app.execute("""const m = document.querySelectorAll('#messages .message')[4];
            return Array.from(m.children, c => c.className || c.tagName)"""),
                         ["user-msg-label", "SPAN", "msg-media", "msg-media"])
        # Nothing stays pending after the send.
        self.assertEqual(app.execute("return [pendingAudio, pendingScreenshot, pendingBar.children.length,"
                                     "recordBtn.className, screenshotBtn.className]"),
                         [None, None, 0, "btn btn-rec", "btn btn-ghost"])
        stored = self.saved(app, lambda v: len(v["chats"][0]["messages"]) == 6)["chats"][0]["messages"]
        self.assertEqual(stored[4]["text"], "🎤 [Голос]📸 [Скриншот]")
        self.assertEqual(stored[4]["audio"]["format"], "m4a")
        self.assertEqual(stored[4]["audio"]["dataUrl"], "data:audio/mp4;base64," + both[0]["input_audio"]["data"])
        self.assertEqual(stored[4]["images"], [both[1]["image_url"]["url"]])
        self.assertEqual(stored[2]["images"], [])

    def test_conversions(self):
        app = self.start()
        audio = {"dataUrl": "data:audio/webm;base64,QUJD", "format": "webm"}
        cases = [
            (user("просто текст"), "просто текст"),
            (assistant("ответ"), "ответ"),
            (assistant(""), []),
            (user("", ["data:image/png;base64,AAA", "data:image/png;base64,BBB"]),
             [{"type": "image_url", "image_url": {"url": "data:image/png;base64,AAA"}}]),
            (user("t", [], audio), [{"type": "input_audio", "input_audio": {"data": "QUJD", "format": "webm"}},
                                    {"type": "text", "text": "t"}]),
            (user("", [], {"dataUrl": "no-prefix", "format": "m4a"}),
             [{"type": "input_audio", "input_audio": {"data": "no-prefix", "format": "m4a"}}]),
        ]
        for msg, content in cases:
            with self.subTest(msg=msg):
                self.assertEqual(app.execute("return toAIContent(arguments[0])", msg), content)
        for url, body in [("data:audio/mp4;base64,AAEC", "AAEC"), ("x,base64,base64,Y", "base64,Y"), ("Zm9v", "Zm9v")]:
            self.assertEqual(app.execute("return base64Of(arguments[0])", url), body)

        answers = [
            ("Привет", "Привет"),
            ("  как есть  ", "  как есть  "),
            ("«вопрос»  \n ответ \n", "ответ"),
            ("«вопрос»", "…"),
            ("«»", "«»"),
            ("«»»x", "x"),
            ("«a\nb» c » d", "c » d"),
            ("«без конца", "«без конца"),
            ("текст «цитата» ещё", "текст «цитата» ещё"),
            ("", "…"),
            (None, "…"),
        ]
        for text, shown in answers:
            with self.subTest(answer=text):
                self.assertEqual(app.execute("return postProcessAnswer(arguments[0])", text), shown)

    def test_post_processing_and_failures_as_the_user_sees_them(self):
        app = self.start()
        port = ai_port()
        with self.ai() as ai:
            ai.answer(200, reply_stream("«Повтор вопроса»"))
            ai.answer(200, b"")
            ai.answer(500, "oops")
            ai.answer(404, b"")
            for question in ("один", "два"):
                self.type_and_enter(app, question)
                self.idle(app)
            self.assertEqual([b["text"] for b in self.bubbles(app)][1::2], ["Kiru…", "Kiru…"])

            for question, banner in (("три", "Сайт вернул ошибку: oops"), ("четыре", "Сайт вернул ошибку: ")):
                self.screenshot(app)
                self.type_and_enter(app, question)
                self.idle(app)
                self.assertEqual(self.banner(app), banner)
                self.assertEqual(app.execute("return [input.value, pendingScreenshot, pendingBar.children.length]"),
                                 ["", None, 0])
        # No service at all: the call is rejected and the page says so.
        self.type_and_enter(app, "пять")
        self.idle(app)
        self.assertEqual(self.banner(app),
                         f"Ошибка: Ошибка сети: error sending request for url (http://127.0.0.1:{port}/api/chat)")
        # An answer without an error text.
        app.execute("window.kiru.sendToAI = () => Promise.resolve({ok: false, error: ''})")
        self.type_and_enter(app, "шесть")
        self.idle(app)
        self.assertEqual(self.banner(app), "Ошибка ответа")
        # Failed sends keep the user's messages in the chat and in the file, with no answer.
        texts = ["один", "…", "два", "…", "📸 [Скриншот]\nтри", "📸 [Скриншот]\nчетыре", "пять", "шесть"]
        self.assertEqual([m["text"] for m in self.saved(
            app, lambda v: len(v["chats"][0]["messages"]) == 8)["chats"][0]["messages"]], texts)
        self.assertEqual(len(self.bubbles(app)), 8)

    def test_answer_goes_to_the_chat_it_was_asked_in(self):
        app = self.start({"chats": [{"id": "a", "title": "А", "messages": []},
                                    {"id": "b", "title": "Б", "messages": []}]})
        with self.ai() as ai:
            ai.answer(200, reply_stream("для А"))
            ai.hold()
            self.type_and_enter(app, "вопрос в А")
            ai.wait_request()
            # While waiting: switch to the other chat, capture a screenshot and type the next question.
            app.click("#chatTabs .chat-tab:nth-child(2)")
            self.assertIsNone(app.execute("return document.getElementById('loadingIndicator')"))
            self.screenshot(app)
            app.execute("input.value = ''")
            app.send_keys("#input", "следующий")
            ai.release()
            wait_until(lambda: app.execute("return sendingChat === null"), what="the answer")
            self.assertEqual(self.bubbles(app), [])  # the answer is not drawn in the other chat
            self.assertEqual(app.execute("return [input.value, !!pendingScreenshot, pendingBar.children.length]"),
                             ["следующий", True, 1])
            stored = self.saved(app, lambda v: len(v["chats"][0]["messages"]) == 2)
            self.assertEqual(stored["chats"][0]["messages"], [user("вопрос в А"), assistant("для А")])
            self.assertEqual(stored["chats"][1]["messages"], [])
            app.click("#chatTabs .chat-tab:nth-child(1)")
            self.assertEqual([b["text"] for b in self.bubbles(app)], ["💬 вопрос в А", "Kiruдля А"])

            # A chat closed while its answer is awaited takes no answer.
            ai.hold()
            app.execute("input.value = ''")
            self.type_and_enter(app, "и ещё")
            ai.wait_request()
            app.click("#chatTabs .chat-tab:nth-child(1) .tab-close")
            ai.release()
            wait_until(lambda: app.execute("return sendingChat === null"), what="the answer")
        self.assertEqual(self.saved(app, lambda v: len(v["chats"]) == 1),
                         {"chats": [{"id": "b", "messages": [], "title": "Б"}]})
        self.assertEqual(self.bubbles(app), [])


class Progress(PageTest):
    """The awaited reply shown while it arrives, from a fake service that sends each piece when told."""

    def shown(self, app):
        """The awaited answer's place: None when absent, else its label, reply so far, dots and elements."""
        return app.execute("""const el = document.getElementById('loadingIndicator');
            return el && {label: el.querySelector('.label').textContent,
                          text: el.querySelector('.progress-text').textContent,
                          dots: el.querySelectorAll('.typing span').length,
                          markup: el.querySelectorAll('.progress-text b').length,
                          last: el === messagesEl.lastElementChild}""")

    def wait_shown(self, app, text):
        wait_until(lambda: (self.shown(app) or {}).get("text") == text, what=f"{text[:40]!r}… to show")

    def test_the_reply_shows_as_it_arrives_in_its_own_chat_until_the_answer_replaces_it(self):
        history = [user("строка\n" * 30), assistant("ответ\n" * 30)]
        app = self.start({"chats": [{"id": "a", "title": "А", "messages": history},
                                    {"id": "b", "title": "Б", "messages": []}]})
        ai = self.ai()
        stream = ai.stream()
        self.type_and_enter(app, "вопрос")
        ai.wait_request()
        # No piece yet: the dots alone, as before.
        self.assertEqual(self.shown(app), {"label": "Kiru", "text": "", "dots": 3, "markup": 0, "last": True})
        # The opening quotation of the question shows nothing, as it will not be in the answer.
        stream.send("«вопр", "ос» ")
        wait_until(lambda: app.execute("return progress.seq > 0 && progress.text") == "«вопрос» ",
                   what="the quotation to arrive")
        self.assertEqual(self.shown(app)["text"], "")
        stream.send("Это <b>ответ</b>")
        self.wait_shown(app, "Это <b>ответ</b>")
        self.assertEqual(self.shown(app), {"label": "Kiru", "text": "Это <b>ответ</b>", "dots": 3, "markup": 0,
                                           "last": True})
        end = "return messagesEl.scrollHeight - messagesEl.clientHeight - messagesEl.scrollTop"
        wait_until(lambda: app.execute(end) == 0, what="the view to follow the reply")

        # Events of another call, of an older page and out of their order are not this send's.
        app.execute("""const c = progress.call, next = progress.seq;
            for (const [call, seq] of [[{s: c.s + 1, n: c.n}, next], [{s: c.s, n: c.n - 1}, next], [c, next + 1],
                                       [c, next - 1]])
                window.__kiruEmit('ai-progress', {call, seq, delta: ' чужое'});""")
        self.assertEqual(self.shown(app)["text"], "Это <b>ответ</b>")

        # Another chat shows no trace of it; back in its own chat it is there again, with what came meanwhile.
        app.click("#chatTabs .chat-tab:nth-child(2)")
        self.assertIsNone(self.shown(app))
        stream.send(",\nчасть два")
        wait_until(lambda: app.execute("return progress.text").endswith("два"), what="the piece to arrive")
        self.assertIsNone(self.shown(app))
        self.assertEqual(self.bubbles(app), [])
        app.click("#chatTabs .chat-tab:nth-child(1)")
        self.assertEqual(self.shown(app)["text"], "Это <b>ответ</b>,\nчасть два")

        # A reader who scrolled up stays where they are while more arrives, and a long reply shows whole.
        app.execute_async("messagesEl.addEventListener('scroll', () => arguments[0](), {once: true});"
                          "messagesEl.scrollTop = 40;")
        lines = "".join(f"\nстрока {i} " + "ы" * (1 + i % 7) for i in range(1500))
        answer = "Это <b>ответ</b>,\nчасть два и три" + lines
        stream.send(" и три", lines[:5000])
        # (The blank the first part ends with ends its paragraph, which is drawn without it.)
        self.wait_shown(app, answer[:-len(lines) + 5000].rstrip())
        stream.send(lines[5000:9000], lines[9000:])
        self.wait_shown(app, answer)
        app.execute_async("requestAnimationFrame(() => requestAnimationFrame(arguments[0]))")
        self.assertEqual(app.execute("return messagesEl.scrollTop"), 40)

        stream.end()
        self.idle(app)
        self.assertEqual([(b["cls"], b["text"], b["elements"]) for b in self.bubbles(app)[2:]],
                         # The label, the answer and its one long paragraph, drawn in three parts of a few
                         # thousand characters.
                         [("message user", "💬 вопрос", 2), ("message assistant", "Kiru" + answer, 5)])
        stored = self.saved(app, lambda v: len(v["chats"][0]["messages"]) == 4)
        self.assertEqual(stored["chats"][0]["messages"][2:], [user("вопрос"), assistant(answer)])

    def test_a_reply_that_breaks_off_keeps_what_was_shown(self):
        app = self.start()
        ai = self.ai()
        cases = [
            # What arrived before the break, what the page showed of it, and the answer kept in the chat.
            (["Нача", "ло,\nи"], "Начало,\nи", "Начало,\nи … [ответ прерван]"),
            (["«вопр", "ос» Ответ"], "Ответ", "Ответ … [ответ прерван]"),
            # Nothing shown: no answer, as when nothing came at all.
            (["«вопр"], "", None),
            ([], "", None),
        ]
        history, bubbles = [], []
        for n, (pieces, shown, kept) in enumerate(cases):
            with self.subTest(pieces=pieces):
                question = f"вопрос {n}"
                stream = ai.stream()
                self.type_and_enter(app, question)
                request = ai.wait_request()
                for piece in pieces:
                    stream.send(piece)
                wait_until(lambda: app.execute("return progress.text") == "".join(pieces), what="the pieces")
                # The page draws the reply so far at its next frame.
                self.wait_shown(app, shown)
                stream.cut()
                self.idle(app)
                # What was kept of earlier broken answers went to the model with the history.
                history.append({"role": "user", "content": question})
                self.assertEqual(request.json()["messages"], history)
                self.assertEqual(self.banner(app), "Ошибка: error decoding response body")
                # The failed question is marked so that it can be asked again.
                bubbles.append("💬 " + question + "↻")
                stored = [user(question)]
                if kept:
                    history.append({"role": "assistant", "content": kept})
                    bubbles.append("Kiru" + kept)
                    stored.append(assistant(kept))
                self.assertEqual([b["text"] for b in self.bubbles(app)], bubbles)
                self.assertEqual(self.saved(app, lambda v: len(v["chats"][0]["messages"]) == len(history))
                                 ["chats"][0]["messages"][-len(stored):], stored)

        # An error answered after the first pieces keeps them the same way, in the chat they were asked in.
        app.execute("""window.kiru.sendToAI = () => {
                const call = new Promise((resolve) => (window.__answer = resolve));
                call.call = {s: -1, n: 1};
                return call;
            };""")
        self.type_and_enter(app, "последний")
        app.execute("""for (const [seq, delta] of [[0, 'Час'], [1, 'ть']])
                window.__kiruEmit('ai-progress', {call: {s: -1, n: 1}, seq, delta});""")
        self.wait_shown(app, "Часть")
        app.click(".new-chat-btn")
        app.execute("__answer({ok: false, error: 'Сайт вернул ошибку: обрыв'})")
        self.idle(app)
        self.assertEqual(self.banner(app), "Сайт вернул ошибку: обрыв")
        self.assertEqual(self.bubbles(app), [])
        stored = self.saved(app, lambda v: len(v["chats"]) == 2
                            and len(v["chats"][1]["messages"]) == len(history) + 2)
        self.assertEqual(stored["chats"][1]["messages"][-2:],
                         [user("последний"), assistant("Часть … [ответ прерван]")])


class Composer(PageTest):
    def test_pending_bar_viewer_and_remove_buttons(self):
        app = self.start()
        self.assertEqual(app.execute("return getComputedStyle(pendingBar).display"), "none")
        self.record(app)
        self.screenshot(app)
        shot, thumbnail = app.execute("return [pendingScreenshot, pendingThumbnail]")
        self.assertRegex(thumbnail, PNG_URL)
        self.assertNotEqual(thumbnail, shot)
        items = app.execute("""return Array.from(pendingBar.children, i => ({cls: i.className, text: i.textContent,
            img: (i.querySelector('img') || {}).src || null,
            remove: Array.from(i.querySelectorAll('.remove-btn'), b => [b.textContent, b.dataset.type || null])}))""")
        self.assertEqual(items, [
            {"cls": "pending-item", "text": "🎤 Голос✕", "img": None, "remove": [["✕", "audio"]]},
            {"cls": "pending-item", "text": "Скриншот✕", "img": thumbnail, "remove": [["✕", None]]},
        ])
        self.assertEqual(app.execute("return getComputedStyle(pendingBar).display"), "flex")
        self.assertEqual(app.execute("return [recordBtn.className, screenshotBtn.className]"),
                         ["btn btn-rec has-pending", "btn btn-ghost has-pending"])
        self.assertEqual(app.execute("return [getComputedStyle(recordBtn).boxShadow,"
                                     "getComputedStyle(screenshotBtn).boxShadow]"),
                         ["rgb(232, 73, 74) 0px 0px 0px 2px", "rgb(212, 168, 67) 0px 0px 0px 2px"])

        # The thumbnail opens the viewer on the picture itself; its ✕ closes it.
        app.click(".pending-item img")
        self.assertEqual(app.execute("return Array.from(document.querySelectorAll('.screenshot-modal img'), i => i.src)"),
                         [shot])
        app.click(".viewer-bar button[title='Закрыть']")
        self.assertEqual(app.execute("return document.querySelectorAll('.screenshot-modal').length"), 0)

        app.click(".pending-item .remove-btn[data-type=audio]")
        self.assertEqual(app.execute("return [pendingAudio, pendingBar.children.length, recordBtn.className]"),
                         [None, 1, "btn btn-rec"])
        app.click(".pending-item .remove-btn")
        self.assertEqual(app.execute("return [pendingScreenshot, pendingBar.children.length, screenshotBtn.className,"
                                     "getComputedStyle(pendingBar).display]"), [None, 0, "btn btn-ghost", "none"])

        # An image in a message opens the viewer too; one kept before thumbnails shows the picture itself.
        app.execute("appendMessage(arguments[0])", user("📸 [Скриншот]", [shot]))
        self.assertEqual(self.bubbles(app)[0]["images"], [shot])
        app.click("#messages .msg-media img")
        self.assertEqual(app.execute("return document.querySelector('.screenshot-modal img').src"), shot)
        self.assertEqual(app.execute("return getComputedStyle(document.querySelector('.screenshot-modal')).position"),
                         "fixed")

    def test_microphone_failures(self):
        app = self.start()
        # Refused: the page says so and is not recording.
        app.execute("window.__realGetUserMedia = MediaDevices.prototype.getUserMedia;"
                    "MediaDevices.prototype.getUserMedia = () => Promise.reject("
                    "new DOMException('Permission denied', 'NotAllowedError'))")
        app.click("#recordBtn")
        wait_until(lambda: self.banner(app), what="the banner")
        self.assertEqual(self.banner(app), "Микрофон: Permission denied")
        self.assertEqual(app.execute("return [isRecording, recordBtn.className, recordBtn.textContent]"),
                         [False, "btn btn-rec", "🎤"])
        # Granted, but the recorder cannot be made: the microphone is released again.
        app.execute("""
            MediaDevices.prototype.getUserMedia = function (c) {
                return __realGetUserMedia.call(this, c).then(s => (window.__stream = s));
            };
            window.MediaRecorder = class { static isTypeSupported() { return false; }
                                           constructor() { throw new Error('no recorder'); } };""")
        app.click("#recordBtn")
        wait_until(lambda: self.banner(app) == "Микрофон: no recorder", what="the banner")
        self.assertEqual(app.execute("return [isRecording, recordingStream,"
                                     "window.__stream.getTracks().map(t => t.readyState)]"), [False, None, ["ended"]])

    def test_shortcuts_tray_events_and_placeholder(self):
        app = self.start()
        self.assertEqual(app.execute("return input.placeholder"), "ваш вопрос...")
        app.click("#input")
        self.assertEqual(app.execute("return input.placeholder"), "")

        app.key_chord(CTRL, SHIFT, "s")
        wait_until(lambda: app.execute("return !!pendingScreenshot"), what="Ctrl+Shift+S")
        app.key_chord(CTRL, SHIFT, "r")
        wait_until(lambda: app.execute("return isRecording"), what="Ctrl+Shift+R starts")
        self.hear_sound(app)
        app.key_chord(CTRL, SHIFT, "R")
        wait_until(lambda: app.execute("return !!pendingAudio && !isRecording"), what="Ctrl+Shift+R stops")
        # The shortcuts typed nothing into the field.
        self.assertEqual(app.execute("return input.value"), "")

        app.execute("pendingScreenshot = null; pendingAudio = null; updatePendingBar()")
        app.execute("window.__kiruEmit('trigger-screenshot', null)")
        wait_until(lambda: app.execute("return !!pendingScreenshot"), what="trigger-screenshot")
        app.execute("window.__kiruEmit('trigger-voice', null)")
        wait_until(lambda: app.execute("return isRecording"), what="trigger-voice starts")
        self.hear_sound(app)
        app.execute("window.__kiruEmit('trigger-voice', {})")
        wait_until(lambda: app.execute("return !!pendingAudio && !isRecording"), what="trigger-voice stops")

        # Leaving the field empty brings the placeholder back; text keeps it away.
        app.send_keys("#input", "x")
        app.execute("input.blur()")
        self.assertEqual(app.execute("return input.placeholder"), "")
        app.execute("input.value = ''; input.focus(); input.blur()")
        self.assertEqual(app.execute("return input.placeholder"), "ваш вопрос...")

        wait_until(lambda: app.geometry()["viewable"], what="mapped")
        app.key_chord(CTRL, SHIFT, "h")
        wait_until(lambda: not app.geometry()["viewable"], what="Ctrl+Shift+H hides")

    def test_banner_has_one_timer(self):
        app = self.start()
        # Lower bounds only: a timer never fires early, so these hold on any machine.
        elapsed = app.execute_async("""
            const done = arguments[0];
            const banner = document.getElementById('errorBanner');
            const t0 = performance.now();
            showError('первое');
            setTimeout(() => {
                const t1 = performance.now();
                showError('второе');
                const seen = banner.textContent;
                new MutationObserver((_, obs) => {
                    if (banner.style.display === 'none') {
                        obs.disconnect();
                        done([seen, performance.now() - t0, performance.now() - t1]);
                    }
                }).observe(banner, {attributes: true});
            }, 1500);""", timeout=30)
        self.assertEqual(elapsed[0], "второе")
        self.assertGreaterEqual(elapsed[1], 1500 + 2600 - 5)
        self.assertGreaterEqual(elapsed[2], 2600 - 5)

    def test_copying_an_answer(self):
        app = self.start({"chats": [{"id": "a", "title": "А", "messages": [
            user("вопрос"), assistant("Ответ <b>жирный</b>\nвторая строка"), assistant("…"), assistant("")]}]})
        app.click("#messages .message.assistant:nth-child(2)")
        wait_until(lambda: self.banner(app) == "📋 Скопировано", what="the copy notice")
        self.assertEqual(self.clipboard(), "Ответ <b>жирный</b>\nвторая строка")
        app.click("#messages .message.assistant:nth-child(3)")
        wait_until(lambda: self.clipboard() == "…", what="the second copy")
        # An empty answer copies nothing and shows nothing.
        app.execute("errorBanner.style.display = 'none';"
                    "window.__copies = []; navigator.clipboard.writeText = (t) => (__copies.push(t), Promise.resolve())")
        app.click("#messages .message.assistant:nth-child(4)")
        self.assertEqual(app.execute("return window.__copies"), [])
        self.assertIsNone(self.banner(app))

    def clipboard(self):
        script = ("import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk, Gdk;"
                  "print(Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text() or '', end='')")
        return subprocess.run(["/usr/bin/python3", "-c", script], env=self.desktop.env(), capture_output=True,
                              text=True, timeout=30).stdout


# A recorder of the page's own in place of WebKit's: it stops only after `__stopDelay` ms, can fail on its
# own, delivers `__sound` in every chunk (WebKit's delivers empty chunks for a recording stopped at once),
# and every recorder and microphone stream the page makes is kept for the test to look at. Fakes of
# getUserMedia go on MediaDevices.prototype: WebKit may collect navigator.mediaDevices' wrapper between two
# scripts, and a property set on it goes with it.
FAKE_RECORDER = """
    window.__recorders = [];
    window.__streams = [];
    window.__stopDelay = 300;
    window.__sound = 'sound';
    const real = MediaDevices.prototype.getUserMedia;
    MediaDevices.prototype.getUserMedia = function (c) {
        return real.call(this, c).then((s) => (__streams.push(s), s));
    };
    window.MediaRecorder = class extends EventTarget {
        static isTypeSupported(type) { return type === 'audio/webm'; }
        constructor(stream, options) {
            super();
            Object.assign(this, {stream, mimeType: options.mimeType, state: 'inactive'});
            __recorders.push(this);
        }
        start() { this.state = 'recording'; this.deliver(); }
        deliver() {
            const e = new Event('dataavailable');
            e.data = new Blob([__sound], {type: this.mimeType});
            this.dispatchEvent(e);
        }
        stop() {
            if (this.state === 'inactive') throw new DOMException('not recording', 'InvalidStateError');
            this.state = 'inactive';
            setTimeout(() => this.finish(), __stopDelay);
        }
        finish() { this.deliver(); this.dispatchEvent(new Event('stop')); }
        fail() { this.state = 'inactive'; this.dispatchEvent(new Event('error')); this.finish(); }
    };
"""

RECORDER_STATE = """
    const live = __recorders.filter((r) => r.state !== 'inactive');
    const kept = new Set(live.flatMap((r) => r.stream.getTracks()));
    return {made: __recorders.length, live: live.length, recording: isRecording,
            shownAs: recordBtn.className + ' ' + recordBtn.textContent, pending: !!pendingAudio,
            openTracks: __streams.flatMap((s) => s.getTracks()).filter((t) => t.readyState === 'live' && !kept.has(t)).length};
"""


class Recorder(PageTest):
    def test_stops_of_every_cause_leave_one_recording_pending_and_the_button_reset(self):
        app = self.start()
        app.execute(FAKE_RECORDER)
        shortcut = ("document.body.dispatchEvent(new KeyboardEvent('keydown', "
                    "{key: 'R', ctrlKey: true, shiftKey: true, bubbles: true, cancelable: true}))")
        cases = [
            # Toggling while the stop is under way (a triple click) must not start a second recorder.
            ("stop in flight, toggled three times", "recordBtn.click(); recordBtn.click(); recordBtn.click()", "sound"),
            ("the recorder fails by itself", "__recorders.at(-1).fail()", "sound"),
            ("the microphone goes away", "__streams.at(-1).getTracks()[0].dispatchEvent(new Event('ended'))", "sound"),
            ("the tray's voice item while the stop is under way",
             "window.__kiruEmit('trigger-voice', null); window.__kiruEmit('trigger-voice', null)", "sound"),
            # Stopped before any sound came: nothing to send, and the recording pending from before stays.
            ("a second click at once", "recordBtn.click()", ""),
            ("Ctrl+Shift+R at once", shortcut, ""),
            ("the tray's voice item at once", "window.__kiruEmit('trigger-voice', null)", ""),
        ]
        earlier = "ZWFybGllcg=="
        for what, stop, sound in cases:
            with self.subTest(what):
                app.execute("pendingAudio = {base64: arguments[0], format: 'webm'}; updatePendingBar();"
                            "recordBtn.classList.add('has-pending'); errorBanner.style.display = 'none';"
                            "__sound = arguments[1]", earlier, sound)
                made = app.execute("return __recorders.length")
                app.click("#recordBtn")
                wait_until(lambda: app.execute("return isRecording"), what="recording")
                app.execute_async(f"const finished = recordingFinished; {stop}; finished.then(() => arguments[0]())")
                self.assertEqual(app.execute(RECORDER_STATE), {
                    "made": made + 1, "live": 0, "recording": False, "shownAs": "btn btn-rec has-pending 🎤",
                    "pending": True, "openTracks": 0})
                self.assertEqual(app.execute("return [pendingAudio.base64, pendingAudio.format, audioChunks.length,"
                                             "pendingBar.textContent]"),
                                 [base64.b64encode(b"soundsound").decode() if sound else earlier, "webm", 0,
                                  "🎤 Голос✕"])
                self.assertEqual(self.banner(app), None if sound else "Запись слишком короткая")
                # The next click starts one recorder, shown as recording, and the earlier microphone stays shut.
                app.click("#recordBtn")
                wait_until(lambda: app.execute("return isRecording"), what="recording again")
                self.assertEqual(app.execute(RECORDER_STATE), {
                    "made": made + 2, "live": 1, "recording": True, "shownAs": "btn btn-rec has-pending recording ⏹",
                    "pending": True, "openTracks": 0})
                app.execute_async("stopRecording().then(arguments[0])")

    def test_a_held_shortcut_acts_once(self):
        app = self.start()
        calls = app.execute("""
            const calls = {shot: 0, hide: 0, microphone: 0, notPrevented: 0};
            window.kiru.captureScreenshot = () => (calls.shot++, new Promise(() => {}));
            window.kiru.toggleWindow = () => (calls.hide++, Promise.resolve({ok: true}));
            MediaDevices.prototype.getUserMedia = () => (calls.microphone++, new Promise(() => {}));
            const press = (key, repeat) => {
                const e = new KeyboardEvent('keydown', {key, repeat, ctrlKey: true, shiftKey: true,
                                                        bubbles: true, cancelable: true});
                document.body.dispatchEvent(e);
                if (!e.defaultPrevented) calls.notPrevented++;
            };
            // Held down: the first press, then the key's repeats.
            for (const key of ['S', 'R', 'H']) {
                press(key, false);
                for (let i = 0; i < 5; i++) press(key, true);
            }
            return calls;""")
        self.assertEqual(calls, {"shot": 1, "hide": 1, "microphone": 1, "notPrevented": 0})


class SmallResults(PageTest):
    def test_answers_missing_their_parts(self):
        app = self.start()
        cases = [
            ("Promise.resolve({ok: true})", "Не удалось сделать скриншот"),
            ("Promise.resolve({ok: true, dataUrl: ''})", "Не удалось сделать скриншот"),
            ("Promise.resolve({ok: false})", "Не удалось сделать скриншот"),
            ("Promise.resolve({ok: false, error: ''})", "Не удалось сделать скриншот"),
            ("Promise.resolve({ok: false, error: 'Нет экрана'})", "Нет экрана"),
        ]
        for answer, banner in cases:
            with self.subTest(answer):
                app.execute("errorBanner.style.display = 'none';"
                            f"window.kiru.captureScreenshot = () => {answer}; takeScreenshot()")
                wait_until(lambda: self.banner(app), what="the banner")
                self.assertEqual(self.banner(app), banner)
                self.assertEqual(app.execute("return [pendingScreenshot, screenshotBtn.className, "
                                             "pendingBar.children.length]"), [None, "btn btn-ghost", 0])

        # A microphone failure with an empty message shows that message, not the failure's name.
        app.execute("MediaDevices.prototype.getUserMedia = () => "
                    "Promise.reject(new DOMException('', 'NotAllowedError')); recordBtn.click()")
        wait_until(lambda: self.banner(app) == "Микрофон: ", what="the microphone banner")

    def test_sending_keeps_what_was_not_sent_and_always_gives_the_composer_back(self):
        app = self.start({"chats": [{"id": "d", "title": "Первый", "messages": []},
                                    {"id": "d", "title": "Второй", "messages": []}]})
        shot = "data:image/png;base64,iVBORw0KGgo="
        app.execute("""
            window.kiru.captureScreenshot = () => Promise.resolve({ok: true, dataUrl: arguments[0]});
            window.kiru.sendToAI = () => new Promise((resolve) => (window.__answer = resolve));""", shot)
        self.screenshot(app)
        app.click("#sendBtn")
        wait_until(lambda: app.execute("return !!window.__answer"), what="the call")
        # The same picture again while the answer is awaited: a new capture, kept after the send.
        app.click("#screenshotBtn")
        wait_until(lambda: app.execute("return screenshotsTaken") == 2, what="the second capture")
        app.execute("__answer({ok: true, text: 'ответ'})")
        self.idle(app)
        self.assertEqual(app.execute("return [pendingScreenshot, pendingBar.children.length]"), [shot, 1])

        # An answer for a chat that shares the shown chat's stored id is not drawn in the shown one.
        app.execute("appendMessageTo(chats[1], {role: 'assistant', text: 'второму'})")
        self.assertEqual([b["text"] for b in self.bubbles(app)], ["📸 💬 📸 [Скриншот]", "Kiruответ"])
        self.assertEqual(app.execute("return chats[1].messages.map((m) => m.text)"), ["второму"])

        # A throw before the call still gives the composer back, the message it took cleared from it.
        app.execute("window.toAIContent = () => { throw new Error('сбой'); }")
        self.type_and_enter(app, "вопрос")
        wait_until(lambda: self.banner(app) == "Ошибка: сбой", what="the banner")
        self.assertEqual(app.execute("return [sendBtn.disabled, sendingChat, input.value, pendingScreenshot,"
                                     "chats[0].messages.at(-1).text]"), [False, None, "", None, "📸 [Скриншот]\nвопрос"])

    def test_a_loading_image_leaves_a_reader_where_they_are(self):
        app = self.start({"chats": [{"id": "a", "title": "А", "messages": [
            user("строка\n" * 30), assistant("ответ\n" * 30)]}]})
        # Images load only when the test says so.
        app.execute("""
            const src = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, 'src');
            window.__holdImages = [];
            Object.defineProperty(HTMLImageElement.prototype, 'src', {configurable: true,
                get() { return src.get.call(this); },
                set(v) { __holdImages.push(() => src.set.call(this, v)); }});
            const canvas = document.createElement('canvas');
            canvas.width = 20;
            canvas.height = 300;
            window.__tallImage = canvas.toDataURL();""")
        load = """
            const [scrollUp, done] = arguments;
            appendMessage({role: 'user', text: '', images: [__tallImage], thumbnails: [__tallImage], audio: null});
            const img = messagesEl.lastElementChild.querySelector('img');
            const release = () => {
                img.addEventListener('load', () => done([messagesEl.scrollTop,
                    messagesEl.scrollHeight - messagesEl.clientHeight]), {once: true});
                // The page gives an image its source in a task of its own.
                const go = () => __holdImages.length ? __holdImages.splice(0).forEach((f) => f()) : setTimeout(go, 1);
                go();
            };
            // A reader back at the end.
            if (!scrollUp) {
              scrollToBottom();
              return release();
            }
            messagesEl.addEventListener('scroll', release, {once: true});
            messagesEl.scrollTop = 40;"""
        top, end = app.execute_async(load, True)
        self.assertEqual(top, 40)
        self.assertGreater(end, 300)
        top, end = app.execute_async(load, False)
        self.assertEqual(top, end)


class Answering(PageTest):
    """The composer while an answer is written, notices that last, and the failed question asked again."""

    BEING_WRITTEN = "Kiru ещё пишет ответ: дождитесь его или остановите ⏹"

    def progress_text(self, app):
        # Drawn from its Markdown: a line's last blanks are not drawn.
        return app.execute("const p = document.querySelector('#loadingIndicator .progress-text');"
                           "return p ? p.textContent.trimEnd() : null")

    def test_stop_gives_the_request_up_and_keeps_what_was_shown_and_what_was_typed(self):
        app = self.start()
        self.assertTrue(app.execute("return document.activeElement === input"))  # focused at start
        with self.ai() as ai:
            stream = ai.stream()
            self.type_and_enter(app, "Расскажи про GC")
            ai.wait_request()
            stream.send("Сборщик мусора ")
            wait_until(lambda: self.progress_text(app) == "Сборщик мусора", what="the answer so far")
            # The question has left the field; the send button stops the answer.
            self.assertEqual(app.execute("return [input.value, sendBtn.textContent, sendBtn.title, sendBtn.disabled]"),
                             ["", "⏹", "Остановить ответ", False])
            # The next question typed meanwhile stays where it is, and Enter says why it is not sent.
            app.send_keys("#input", "следующий вопрос")
            app.key_chord(ENTER)
            self.assertEqual(self.banner(app), self.BEING_WRITTEN)
            self.assertEqual(app.execute("return errorBanner.className"), "error-banner neutral")
            app.click("#sendBtn")
            self.assertTrue(stream.wait_closed(), "the program kept the connection open")
            self.idle(app)
            self.assertEqual(len(ai.requests), 1)
        self.assertEqual([b["text"] for b in self.bubbles(app)],
                         ["💬 Расскажи про GC", "KiruСборщик мусора  … [ответ прерван]"])
        self.assertEqual(app.execute("return [input.value, sendBtn.textContent, document.activeElement === input,"
                                     "document.querySelectorAll('.retry-btn').length]"),
                         ["следующий вопрос", "→", True, 0])
        stored = self.saved(app, lambda v: len(v["chats"][0]["messages"]) == 2)
        self.assertEqual(stored["chats"][0]["messages"][1], assistant("Сборщик мусора  … [ответ прерван]"))

    def test_a_reload_during_an_answer_keeps_what_was_shown_and_the_rest(self):
        app = self.start({"chats": [{"id": "other", "title": "Другой", "messages": []},
                                    {"id": "asked", "title": "Чат", "messages": []}]})
        app.click("#chatTabs .chat-tab:nth-child(2)")
        with self.ai() as ai:
            stream = ai.stream()
            self.type_and_enter(app, "длинный вопрос")
            ai.wait_request()
            stream.send("Начало, ")
            wait_until(lambda: self.progress_text(app) == "Начало,", what="the answer so far")
            self.saved(app, lambda v: len(v["chats"][1]["messages"]) == 1)
            before = app.execute("return performance.timeOrigin")
            app._session("POST", "/refresh", {})
            wait_until(lambda: app.execute("return activeId !== null && !!document.querySelector('.chat-tab')"),
                       what="the page again")
            self.assertGreater(app.execute("return performance.timeOrigin"), before)
            # The new page shows what was shown in the chat it was asked in, and the rest as it comes.
            app.click("#chatTabs .chat-tab:nth-child(2)")
            wait_until(lambda: self.progress_text(app) == "Начало,", what="the answer so far, again")
            self.assertEqual(app.execute("return sendBtn.textContent"), "⏹")
            stream.send("продолжение.")
            wait_until(lambda: self.progress_text(app) == "Начало, продолжение.", what="the rest")
            stream.end()
            self.idle(app)
        self.assertEqual([b["text"] for b in self.bubbles(app)],
                         ["💬 длинный вопрос", "KiruНачало, продолжение."])
        stored = self.saved(app, lambda v: len(v["chats"][1]["messages"]) == 2)
        self.assertEqual(stored["chats"][1]["messages"], [user("длинный вопрос"), assistant("Начало, продолжение.")])
        self.assertEqual(stored["chats"][0]["messages"], [])

    def test_a_reader_who_scrolled_up_stays_there_when_the_answer_ends(self):
        app = self.start({"chats": [{"id": "a", "title": "А", "messages": [user("строка\n" * 40),
                                                                           assistant("ответ\n" * 40)]}]})
        with self.ai() as ai:
            stream = ai.stream()
            self.type_and_enter(app, "ещё")
            ai.wait_request()
            stream.send("начало\n" * 30)
            wait_until(lambda: (self.progress_text(app) or "").startswith("начало"), what="the answer so far")
            app.execute_async("const done = arguments[0];"
                              "messagesEl.addEventListener('scroll', () => done(), {once: true});"
                              "messagesEl.scrollTop = 50;")
            wait_until(lambda: app.execute("return !followingEnd"), what="the reader to leave the end")
            stream.send("конец")
            stream.end()
            self.idle(app)
        self.assertEqual(app.execute("return messagesEl.scrollTop"), 50)

    def test_failed_questions_are_marked_and_asked_again_and_set_up_notices_stay(self):
        app = self.start()
        html = ("<!DOCTYPE html>\n<html>\n<head><title>502 Bad Gateway</title></head>\n"
                "<body><center><h1>502 Bad Gateway</h1></center><hr><center>nginx</center></body></html>\n")
        with self.ai() as ai:
            ai.answer(502, html)
            ai.answer(200, reply_stream("ответ"))
            self.type_and_enter(app, "вопрос")
            wait_until(lambda: self.banner(app), what="the banner")
            self.assertEqual(self.banner(app), "Сайт вернул ошибку: 502 Bad Gateway")
            self.idle(app)
            self.assertEqual(app.execute("return [document.querySelector('.message.user').className,"
                                         "document.querySelector('.message.user .retry-btn').textContent]"),
                             ["message user failed", "↻"])
            first = ai.wait_request().body
            app.click(".message.user .retry-btn")
            self.assertEqual(ai.wait_request().body, first)
            self.idle(app)
            self.assertEqual([(b["cls"], b["text"]) for b in self.bubbles(app)],
                             [("message user", "💬 вопрос"), ("message assistant", "Kiruответ")])

            # A notice only the set-up mends (a refused key): it stays, comes back after a passing one, goes
            # when clicked away or when an answer comes. (A model not set up at all opens the set-up itself.)
            setup = "127.0.0.1:11434 не принял ключ: выполните kiru-gateway setup"
            for ends in ("click", "answer"):
                with self.subTest(ends=ends):
                    ai.answer(503, setup)
                    self.type_and_enter(app, "снова")
                    wait_until(lambda: self.banner(app), what="the banner")
                    self.idle(app)
                    self.assertEqual(app.execute("return [errorBanner.textContent, errorBanner.className, errorTimer]"),
                                     ["Сайт вернул ошибку: " + setup, "error-banner sticky", None])
                    app.execute("showNotice('📋 Скопировано', {neutral: true, ms: 50})")
                    self.assertEqual(app.execute("return [errorBanner.className, getComputedStyle(errorBanner).color]"),
                                     ["error-banner neutral", "rgb(232, 230, 225)"])
                    wait_until(lambda: self.banner(app) == "Сайт вернул ошибку: " + setup, what="the notice back")
                    if ends == "click":
                        app.click("#errorBanner")
                    else:
                        ai.answer(200, reply_stream("готово"))
                        app.click(".message.user.failed .retry-btn")
                        self.idle(app)
                    self.assertIsNone(self.banner(app))

    def test_in_page_shortcuts_take_the_physical_key_in_any_layout(self):
        app = self.start()
        app.execute("window.kiru.captureScreenshot = () => Promise.resolve({ok: true, dataUrl: 'data:image/png;base64,AA=='})")
        prevented = app.execute("""const e = new KeyboardEvent('keydown', {key: 'Ы', code: 'KeyS', ctrlKey: true,
            shiftKey: true, bubbles: true, cancelable: true});
            document.dispatchEvent(e);
            return e.defaultPrevented""")
        self.assertTrue(prevented)
        wait_until(lambda: app.execute("return pendingScreenshot"), what="the screenshot")
        # Another letter on the same key in no layout is a shortcut.
        prevented = app.execute("""const e = new KeyboardEvent('keydown', {key: 'Ж', code: 'Semicolon',
            ctrlKey: true, shiftKey: true, bubbles: true, cancelable: true});
            document.dispatchEvent(e);
            return e.defaultPrevented""")
        self.assertFalse(prevented)

    def test_the_text_field_grows_with_its_text_up_to_80_px(self):
        app = self.start()
        height = lambda: app.execute("return input.getBoundingClientRect().height")
        one = height()
        app.send_keys("#input", "первая")
        for _ in range(2):
            app.key_chord(SHIFT, ENTER)
            app.send_keys("#input", "ещё строка")
        three = height()
        self.assertGreater(three, one)
        self.assertLess(three, 80)
        for _ in range(6):
            app.key_chord(SHIFT, ENTER)
            app.send_keys("#input", "ещё строка")
        self.assertEqual(height(), 80)
        with self.ai():
            app.key_chord(ENTER)
            self.idle(app)
        self.assertEqual(height(), one)


class ManyTabs(PageTest):
    def test_thirty_tabs_scroll_keep_plus_in_view_and_a_closed_chat_comes_back(self):
        stored = {"chats": [{"id": f"c{i}", "title": f"Чат номер {i}", "messages": [user(f"вопрос {i}")]}
                            for i in range(30)]}
        app = self.start(stored)
        inside = """const strip = chatTabs.getBoundingClientRect();
            const r = document.querySelector(arguments[0]).getBoundingClientRect();
            return r.left >= strip.left - 0.5 && r.right <= strip.right + 0.5"""
        plus_in_view = lambda: app.execute(inside, ".new-chat-btn")
        self.assertTrue(plus_in_view())
        self.assertEqual(app.execute("return chatTabs.scrollLeft"), 0)
        # The wheel over the strip scrolls it sideways; "+" stays in view.
        g = app.geometry()
        strip = app.execute("const r = chatTabs.getBoundingClientRect(); return [r.left, r.top, r.height]")
        self.desktop.xdotool("mousemove", g["x"] + int(strip[0]) + 60, g["y"] + int(strip[1] + strip[2] / 2),
                             "click", "--repeat", "3", "--delay", "50", "5")
        wait_until(lambda: app.execute("return chatTabs.scrollLeft") > 0, what="the strip to scroll")
        self.assertTrue(plus_in_view())
        # A tab made active is brought into view, clear of "+".
        app.execute("switchChat('c29')")
        self.assertTrue(app.execute(inside, ".chat-tab.active"))
        self.assertTrue(app.execute("""const a = document.querySelector('.chat-tab.active').getBoundingClientRect();
            return a.right <= document.querySelector('.new-chat-btn').getBoundingClientRect().left"""))
        # "+" makes a new first tab, in view, and gives the text field the focus.
        app.click(".new-chat-btn")
        self.assertEqual(app.execute("return [chatTabs.scrollLeft, document.activeElement === input, chats.length]"),
                         [0, True, 31])
        # Closing a chat with messages can be undone from the banner, and the list is saved either way.
        app.execute("switchChat('c10')")
        app.click(".chat-tab.active .tab-close")
        self.assertEqual(self.banner(app), "Чат закрыт ↶")
        self.saved(app, lambda v: len(v["chats"]) == 30)
        app.click("#errorBanner .notice-action")
        self.assertIsNone(self.banner(app))
        self.assertEqual(app.execute("return [activeId, chats.findIndex((c) => c.id === 'c10')]"), ["c10", 11])
        stored = self.saved(app, lambda v: len(v["chats"]) == 31)
        self.assertEqual([c["id"] for c in stored["chats"]][11], "c10")
        # An empty chat goes without a word.
        app.click(".chat-tab:first-child .tab-close")
        self.assertIsNone(self.banner(app))
        # The last chat closed and brought back: the empty one that stood in for it goes again.
        app = self.start({"chats": [{"id": "only", "title": "Один", "messages": [user("вопрос")]}]})
        app.click(".chat-tab .tab-close")
        self.assertEqual([t["title"] for t in self.tabs(app)], ["Чат"])
        app.click("#errorBanner .notice-action")
        self.assertEqual(self.tabs(app), [{"title": "Один", "tooltip": "Один", "active": True}])


class Layout(PageTest):
    def test_layout_at_the_window_size(self):
        long_word = "Ы" * 200
        app = self.start({"chats": [{"id": f"c{i}", "title": f"Чат с длинным названием {i}", "messages":
                                     [user(f"вопрос {i}\n  с  пробелами"), assistant(long_word)] * 8}
                                    for i in range(6)]})
        g = app.geometry()
        self.assertEqual((g["width"], g["height"]), (340, 460))
        m = app.execute("""
            const box = (el) => { const r = el.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; };
            const cs = (el) => getComputedStyle(el);
            const area = messagesEl.clientWidth - 24;
            return {
                viewport: [innerWidth, innerHeight],
                page: [document.documentElement.scrollHeight, document.body.scrollHeight, cs(document.body).overflow],
                messages: [messagesEl.scrollHeight > messagesEl.clientHeight, cs(messagesEl).overflowY,
                           messagesEl.scrollTop + messagesEl.clientHeight >= messagesEl.scrollHeight - 1],
                bubbles: Array.from(document.querySelectorAll('.message'), b => b.getBoundingClientRect().width / area),
                tabs: [chatTabs.scrollWidth > chatTabs.clientWidth, cs(chatTabs).overflowX,
                       Math.max(...Array.from(document.querySelectorAll('.chat-tab'), t => t.getBoundingClientRect().width)),
                       cs(document.querySelector('.tab-title')).textOverflow,
                       box(document.querySelector('.new-chat-btn')).slice(2)],
                textarea: [box(input)[3], cs(input).minHeight, cs(input).maxHeight],
                bottoms: [box(input)[1] + box(input)[3], ...[screenshotBtn, recordBtn, sendBtn].map(b => box(b)[1] + box(b)[3])],
                pending: cs(pendingBar).display,
                banner: cs(errorBanner).display,
                colours: [cs(document.body).backgroundColor, cs(titleBar).backgroundColor, cs(document.body).color,
                          cs(document.querySelector('.chat-tab.active')).color, cs(recordBtn).color],
                whiteSpace: cs(document.querySelector('.message')).whiteSpace,
                select: cs(document.body).webkitUserSelect,
                title: [titleBar.dataset.appRegion, document.querySelector('.title-bar-actions').dataset.appRegion,
                        cs(titleBar).cursor, box(titleBar)[3]],
                order: Array.from(document.body.children, e => e.id || e.className || e.tagName),
            };""")
        self.assertEqual(m["viewport"], [340, 460])
        self.assertEqual(m["page"][:2], [460, 460])
        self.assertEqual(m["page"][2], "hidden")
        self.assertEqual(m["messages"], [True, "auto", True])
        self.assertTrue(all(0 < w <= 0.88 + 1e-6 for w in m["bubbles"]), m["bubbles"])
        self.assertTrue(m["tabs"][0])
        self.assertEqual(m["tabs"][1], "auto")
        self.assertLessEqual(m["tabs"][2], 130)
        self.assertEqual(m["tabs"][3], "ellipsis")
        self.assertEqual(m["tabs"][4], [22, 22])
        self.assertEqual(m["textarea"][1:], ["32px", "80px"])
        self.assertGreaterEqual(m["textarea"][0], 32)
        self.assertTrue(all(abs(b - m["bottoms"][0]) < 0.5 for b in m["bottoms"]), m["bottoms"])
        self.assertEqual((m["pending"], m["banner"]), ("none", "none"))
        self.assertEqual(m["colours"], ["rgb(15, 31, 53)", "rgb(21, 43, 74)", "rgb(232, 230, 225)",
                                        "rgb(212, 168, 67)", "rgb(232, 73, 74)"])
        self.assertEqual(m["whiteSpace"], "pre-wrap")
        self.assertEqual(m["select"], "none")
        self.assertEqual(m["title"][:3], ["drag", "no-drag", "move"])
        # The strip of what the interviewer said sits under the banner, hidden until listening is on; then the
        # scripts: markdown-it, Prism, the page's Markdown and the page's own.
        self.assertEqual(m["order"], ["titleBar", "chatTabs", "messages", "errorBanner", "heardStrip", "pendingBar",
                                      "input-bar", "setupPanel", "SCRIPT", "SCRIPT", "SCRIPT", "SCRIPT"])
        # A long question keeps its line breaks and runs of spaces.
        self.assertEqual(app.execute("return document.querySelector('.message.user span:nth-child(2)').innerText"),
                         "вопрос 0\n  с  пробелами")
        # The text field grows no further than 80 px however much is typed.
        app.execute("input.value = 'строка\\n'.repeat(20); input.style.height = input.scrollHeight + 'px'")
        self.assertEqual(app.execute("return input.getBoundingClientRect().height"), 80)


if __name__ == "__main__":
    unittest.main()


class MicrophonePermission(PageTest):
    """The shipped program asks before the page may record. Needs a microphone: a PulseAudio null source."""

    def setUp(self):
        self.root = self.tmp_root()
        self.env = {"XDG_RUNTIME_DIR": os.path.join(self.root, "run"), "HOME": self.root,
                    "XDG_DATA_HOME": os.path.join(self.root, "data"), "NO_AT_BRIDGE": "1"}
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        pulse = subprocess.Popen(
            ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--load=module-native-protocol-unix",
             "--load=module-null-source source_name=mic", "--load=module-always-sink"],
            env=self.desktop.env(self.env), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop, pulse)
        wait_until(lambda: subprocess.run(["pactl", "info"], env=self.desktop.env(self.env),
                                          capture_output=True).returncode == 0, what="PulseAudio")

    def stop(self, process):
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()

    def windows(self, pid):
        found = []
        for wid in self.desktop.run("xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", "^Kiru$",
                                    check=False).stdout.split():
            info = self.desktop.run("xwininfo", "-id", wid, check=False).stdout
            values = dict(line.strip().split(": ", 1) for line in info.splitlines() if ": " in line)
            if values.get("Map State") == "IsViewable" and int(values.get("Width", 0)) > 50:
                found.append((int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"]),
                              int(values["Width"]), int(values["Height"]), wid))
        return found

    def pixel(self, x, y):
        out = self.desktop.run("import", "-window", "root", "-crop", f"1x1+{x}+{y}", "-depth", "8", "txt:-").stdout
        return tuple(int(v) for v in re.search(r"\((\d+),(\d+),(\d+)", out.splitlines()[1]).groups())

    def test_asked_once_allowed_for_the_run(self):
        program = subprocess.Popen([os.path.join(BUILD_DIR, "kiru")], env=self.desktop.env(self.env),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop, program)
        x, y, w, h = wait_until(lambda: (lambda f: f[0][:4] if len(f) == 1 and f[0][2:4] == (340, 460) else None)(
            self.windows(program.pid)), what="the window")
        # The record button sits second in the input bar; its left edge shows its fill.
        button, fill = (x + 61, y + h - 23), (x + 57, y + h - 23)
        scarlet = (232, 73, 74)
        # The page is up once the button is painted: scarlet at a fifth over the bar's navy.
        wait_until(lambda: all(abs(a - b) <= 3 for a, b in zip(self.pixel(*fill), (63, 49, 74))), what="the page")

        def press_record_and_answer(key):
            self.desktop.xdotool("mousemove", *button, "click", "1")
            dialog = wait_until(lambda: [d for d in self.windows(program.pid) if d[2:4] != (340, 460)],
                                what="the permission dialog")[0]
            self.desktop.xdotool("windowactivate", "--sync", dialog[4])
            self.desktop.xdotool("key", key)
            wait_until(lambda: len(self.windows(program.pid)) == 1, what="the dialog to close")
            return dialog

        # Refused: not recording, and the next attempt asks again.
        press_record_and_answer("Escape")
        self.assertNotEqual(self.pixel(*fill), scarlet)
        # Allowed (the default button): recording runs.
        press_record_and_answer("Return")
        wait_until(lambda: self.pixel(*fill) == scarlet, what="recording to run")
        # Stop, and start again: no second question for the rest of the run.
        self.desktop.xdotool("mousemove", *button, "click", "1")
        wait_until(lambda: self.pixel(*fill) != scarlet, what="recording to stop")
        self.desktop.xdotool("mousemove", *button, "click", "1")
        wait_until(lambda: self.pixel(*fill) == scarlet, what="recording to run again")
        self.assertEqual(len(self.windows(program.pid)), 1)
