"""Kiru's page, its relay and the real kiru-gateway together, in front of a fake model server.

The test build's AI base URL is http://127.0.0.1:18443; here kiru-gateway listens there and forwards to
tests/e2e/fake_upstream.py. What the user sees is read from the page; what the model got, from the fake.
"""

import base64
import http.client
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

from fake_upstream import FakeUpstream
from kiru_e2e import BUILD_DIR, Desktop, free_port, read_text, wait_until
from test_page import ENTER, PageTest, ai_port, chat_file

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gateway"))
from test_setup import Terminal  # noqa: E402  (kiru-gateway setup on a pseudo-terminal)

KEY = "sk-test-KEY-4f1c9e"


class Gateway:
    """kiru-gateway on the test build's AI address, with a settings file of the test's."""

    def __init__(self, settings):
        self.dir = tempfile.mkdtemp(prefix="kiru-gw-")
        self.conf = os.path.join(self.dir, "gateway.conf")
        with open(self.conf, "w") as f:
            f.write(settings + f"\n[gateway]\nlisten=127.0.0.1:{ai_port()}\n"
                    if "[gateway]" not in settings else settings.replace(
                        "[gateway]", f"[gateway]\nlisten=127.0.0.1:{ai_port()}", 1))
        os.chmod(self.conf, 0o600)
        # Beside its TCP listener each gateway has its per-user socket; a runtime folder of its own keeps it
        # from meeting another gateway's (or a real one's) socket.
        runtime = self.runtime = os.path.join(self.dir, "run")
        os.mkdir(runtime, 0o700)
        env = {k: v for k, v in os.environ.items() if k != "OPENAI_API_KEY"}
        env["XDG_RUNTIME_DIR"] = runtime
        self.proc = subprocess.Popen([os.path.join(BUILD_DIR, "kiru-gateway"), "--config", self.conf],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        self.output = []
        listening = threading.Event()

        def read():
            for line in self.proc.stdout:
                self.output.append(line.decode(errors="replace"))
                if b"listening on" in line:
                    listening.set()
            listening.set()
        self.reader = threading.Thread(target=read, daemon=True)
        self.reader.start()
        if not listening.wait(30) or self.proc.poll() is not None:
            raise RuntimeError("kiru-gateway did not start:\n" + "".join(self.output))

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(15)
        self.reader.join(5)
        self.proc.stdout.close()
        shutil.rmtree(self.dir, True)
        return self.proc.returncode


def png_size(data_url):
    png = base64.b64decode(data_url.split(",", 1)[1][:44])
    return struct.unpack(">II", png[16:24])


def jpeg_size(data_url):
    """Width and height from a baseline JPEG's frame header (SOF0)."""
    assert data_url.startswith("data:image/jpeg;base64,"), data_url[:40]
    data = base64.b64decode(data_url.split(",", 1)[1])
    at = 2
    while data[at + 1] != 0xC0:
        at += 2 + struct.unpack(">H", data[at + 2:at + 4])[0]
    height, width = struct.unpack(">HH", data[at + 5:at + 9])
    return width, height


class ThroughTheGateway(PageTest):
    def gateway(self, settings):
        gw = Gateway(settings)

        def stop():
            code = gw.close()
            self.assertEqual(code, 0, "kiru-gateway did not end cleanly on SIGTERM")
            self.assertNotIn(KEY, "".join(gw.output), "the key appeared in the gateway's output")
        self.addCleanup(stop)
        return gw

    def upstream(self, **options):
        up = FakeUpstream(**options)
        self.addCleanup(up.close)
        return up

    def configured(self, up, extra=""):
        return (f"[upstream]\nurl={up.base_url}\nmodel=fake-model\napi_key={KEY}\n"
                f"[transcription]\nmodel=whisper-test\n{extra}")

    def last_answer(self, app):
        return self.bubbles(app)[-1]["text"]

    def test_a_typed_question_is_answered_by_the_model(self):
        up = self.upstream()
        self.gateway(self.configured(up))
        app = self.start()
        up.stream("Сортировка ", "слиянием: ", "O(n log n).", delay=0.05)
        self.type_and_enter(app, "Какая сложность у merge sort?")
        req = up.wait_request("/chat/completions")
        self.idle(app)
        self.assertEqual(self.last_answer(app), "KiruСортировка слиянием: O(n log n).")
        sent = req.json()
        self.assertEqual((sent["model"], sent["stream"]), ("fake-model", True))
        self.assertEqual(sent["messages"][0]["role"], "system")
        self.assertIn("собеседовани", sent["messages"][0]["content"])
        self.assertEqual(sent["messages"][1:], [{"role": "user", "content": "Какая сложность у merge sort?"}])
        self.assertEqual(req.header("authorization"), "Bearer " + KEY)
        self.assertIsNone(self.banner(app))

    def test_failures_show_what_to_do(self):
        app = self.start()
        up = self.upstream()
        cases = [
            (lambda: up.status(401, {"error": {"message": "Incorrect API key provided"}}),
             ["не принял ключ: выполните kiru-gateway setup"]),
            (lambda: up.status(429, {"error": {"message": "Rate limit reached"}}), ["лимит запросов"]),
            (lambda: up.status(500, "upstream exploded"), ["ответил ошибкой 500"]),
            (lambda: up.stall(), ["Модель молчит 1 с: спросите ещё раз"]),
        ]
        gw = self.gateway(self.configured(up, "[gateway]\nfirst_byte_s=1\n"))
        for n, (script, says) in enumerate(cases):
            with self.subTest(says=says[0]):
                script()
                self.type_and_enter(app, f"вопрос {n}")
                self.idle(app)
                banner = self.banner(app)
                self.assertTrue(banner.startswith("Сайт вернул ошибку: "), banner)
                # Read in the banner's time: one short line.
                self.assertLessEqual(len(banner), 80, banner)
                for s in says:
                    self.assertIn(s, banner)
        up.release()
        gw.close()

        # No model server where the settings point, and none configured at all.
        dead = free_port()
        for settings, says in (
                (f"[upstream]\nurl=http://127.0.0.1:{dead}/v1\nmodel=m\n", [f"127.0.0.1:{dead} не отвечает"]),
                (f"[gateway]\nlocal_ports={dead}\n", None)):
            with self.subTest(says=says and says[0]):
                other = Gateway(settings)
                try:
                    self.type_and_enter(app, "ещё вопрос")
                    self.idle(app)
                    if says is None:
                        # Nothing set up: the set-up itself shows, instead of a notice that names it.
                        wait_until(lambda: app.execute("return !!setupState"), what="the set-up")
                        app.click("#setupPanel .cancel")
                        continue
                    banner = self.banner(app)
                    for s in says:
                        self.assertIn(s, banner)
                finally:
                    self.assertEqual(other.close(), 0)
        # The user's questions stay, with no answer to any of them.
        self.assertEqual(sum(b["cls"] == "message assistant" for b in self.bubbles(app)), 0)

    def test_screenshots_reach_the_model_scaled_and_only_the_newest(self):
        up = self.upstream()
        self.gateway(self.configured(up, "[gateway]\nmax_images=2\n"))
        app = self.start_on(self.big_desktop())
        for n in range(3):
            self.screenshot(app)
            self.type_and_enter(app, f"что на экране {n}?")
            req = up.wait_request("/chat/completions")
            self.idle(app)
        messages = req.json()["messages"]
        images = [p["image_url"]["url"] for m in messages if isinstance(m["content"], list)
                  for p in m["content"] if p["type"] == "image_url"]
        # A model with no profile of its own: long side 1568 and at most 1.2 megapixels, as JPEG.
        self.assertEqual([jpeg_size(u) for u in images], [(1460, 821), (1460, 821)])
        self.assertIn("Скриншот не передан", messages[1]["content"])
        self.assertIn("что на экране 0?", messages[1]["content"])
        # The page keeps the full capture (and shows a small copy); only what travels to the model is smaller.
        stored = app.execute("return currentChat().messages[0].images[0]")
        self.assertEqual(png_size(stored), (3840, 2160))

    def test_a_recording_reaches_the_model_as_its_transcript_once(self):
        up = self.upstream()
        self.gateway(self.configured(up))
        up.set_transcript("Расскажите о себе")
        app = self.start()
        self.record(app)
        self.type_and_enter(app, "помоги ответить")
        first = up.wait_request("/chat/completions").json()
        self.idle(app)
        self.assertEqual(first["messages"][1]["content"], "🎤 Расскажите о себе\n\n🎤 [Голос]\nпомоги ответить")
        self.type_and_enter(app, "а короче?")
        second = up.wait_request("/chat/completions").json()
        self.idle(app)
        self.assertEqual(second["messages"][1], first["messages"][1])
        self.assertEqual(len(up.transcriptions), 1, "the recording was transcribed more than once")
        upload = up.transcriptions[0]
        self.assertEqual((upload.filename, upload.content_type, upload.model),
                         ("recording.m4a", "audio/mp4", "whisper-test"))
        self.assertEqual(upload.data[4:8], b"ftyp")
        self.assertEqual(up.malformed, [])

    def test_a_new_user_reads_what_to_run_runs_it_and_is_answered_with_a_screenshot_and_a_voice(self):
        # Nothing set up: no model server yet where the gateway looks. The ports are the test's own, so that
        # nothing of this machine's answers.
        chat_port, speech_port = free_port(), free_port()
        gw = self.gateway(f"[gateway]\nlocal_ports={chat_port}\n[transcription]\nlocal_ports={speech_port}\n")
        app = self.start()
        self.type_and_enter(app, "первый вопрос")
        self.idle(app)
        # Kiru opens its own set-up instead; this one reaches no gateway (its runtime folder is another) and
        # says so. It is closed, and the set-up done on the terminal.
        wait_until(lambda: app.execute("return !!setupState && /Шлюз не отвечает/.test(setupPanel.textContent)"),
                   what="the set-up to say the gateway cannot be reached")
        app.click("#setupPanel .cancel")
        self.assertFalse(app.execute("return !!setupState || setupPanel.style.display !== 'none'"))

        # A local model server (its names say nothing of pictures: only its /api/show does) and a whisper.cpp
        # server, then the terminal's set-up, Enter at every question.
        up = self.upstream(port=chat_port, models=["text-model:latest", "eyes-model:latest"], transcription=False)
        up.capabilities = {"text-model:latest": ["completion"], "eyes-model:latest": ["completion", "vision"]}
        self.upstream(port=speech_port, models=[], transcription=False, inference=True)
        env = {k: v for k, v in os.environ.items() if k not in ("DBUS_SESSION_BUS_ADDRESS", "OPENAI_API_KEY")}
        env["XDG_RUNTIME_DIR"] = gw.runtime
        term = Terminal(["--config", gw.conf], env)
        self.addCleanup(term.close)
        term.answer("Номер [1]: ", "")
        term.answer("Номер или имя модели [", "")
        self.assertEqual(term.finish(), 0, term.text())
        self.assertIn("Настройки применены", term.text())
        # Setup's own question to the model, as --check asks it.
        self.assertIn("работает", json.dumps(up.wait_request("/chat/completions").json(), ensure_ascii=False))

        # The next question, with a screenshot and a recording, is answered by the model that sees, with the
        # recording's transcript; the running gateway took the settings without a restart.
        self.screenshot(app)
        self.record(app)
        up.stream("Это ", "код на экране.")
        self.type_and_enter(app, "что на экране?")
        sent = up.wait_request("/chat/completions").json()
        self.idle(app)
        self.assertEqual(sent["model"], "eyes-model:latest")
        parts = sent["messages"][-1]["content"]
        self.assertIsInstance(parts, list, json.dumps(sent["messages"], ensure_ascii=False)[:2000])
        self.assertTrue(any(p["type"] == "image_url" for p in parts), parts)
        self.assertIn("🎤 транскрипт", json.dumps(parts, ensure_ascii=False))
        self.assertEqual(self.last_answer(app), "KiruЭто код на экране.")
        self.assertIsNone(gw.proc.poll())

    # --- the set-up in Kiru's window -----------------------------------------------------------------------

    def setup_panel(self, app):
        wait_until(lambda: app.execute("return !!setupState && !!setupState.look && "
                                       "!!setupPanel.querySelector('input[name=setupServer]')"),
                   what="the set-up's choices")
        return app.execute("""return {
            servers: Array.from(setupPanel.querySelectorAll('.setup-choice'), c => c.textContent),
            chosen: setupState.chosen,
            models: Array.from(setupPanel.querySelectorAll('#setupModel option'), o => [o.value, o.textContent]),
            focused: document.activeElement && document.activeElement.name}""")

    def test_the_set_up_shows_itself_and_enter_enter_saves_a_local_server_that_sees(self):
        chat_port, speech_port = free_port(), free_port()
        gw = self.gateway(f"# my notes\n[gateway]\nlocal_ports={chat_port}\n"
                          f"[transcription]\nlocal_ports={speech_port}\n")
        app = self.start(env={"XDG_RUNTIME_DIR": gw.runtime})
        self.type_and_enter(app, "первый вопрос")
        self.idle(app)
        # Nothing runs here yet: the set-up shows itself, in place of the banner, and says so.
        self.setup_panel(app)
        self.assertIsNone(self.banner(app))
        self.assertIn("серверов моделей не найдено", app.text("#setupPanel"))

        # The user starts a model server (its names say nothing of pictures: only its /api/show does) and
        # a whisper.cpp server, and has the set-up look again.
        up = self.upstream(port=chat_port, models=["text-model:latest", "eyes-model:latest"], transcription=False)
        up.capabilities = {"text-model:latest": ["completion"], "eyes-model:latest": ["completion", "vision"]}
        self.upstream(port=speech_port, models=[], transcription=False, inference=True)
        app.click("#setupPanel .setup-again")
        wait_until(lambda: app.execute("return setupState.choices.some(c => c.local)"), what="the server found")
        panel = self.setup_panel(app)
        self.assertIn(f"на 127.0.0.1:{chat_port}", panel["servers"][panel["chosen"]])
        self.assertEqual([m[0] for m in panel["models"]], ["eyes-model:latest", "text-model:latest"])
        self.assertIn("видит картинки", panel["models"][0][1])
        self.assertEqual(panel["focused"], "setupServer")
        self.assertIn("whisper.cpp", app.text("#setupPanel"))

        app.key_chord(ENTER)
        wait_until(lambda: app.execute("return document.activeElement.id") == "setupModel", what="the model list")
        app.key_chord(ENTER)
        wait_until(lambda: app.execute("return !setupState"), what="the set-up to close")
        with open(gw.conf) as f:
            text = f.read()
        self.assertTrue(text.startswith("# my notes\n"), text)
        self.assertIn(f"url=http://127.0.0.1:{chat_port}/v1\nmodel=eyes-model:latest", text)
        self.assertIn(f"local_ports={speech_port}", text)
        self.assertEqual(os.stat(gw.conf).st_mode & 0o777, 0o600)

        # The next question with a screenshot goes to the model that sees, without a restart.
        self.screenshot(app)
        up.stream("Вижу ", "код.")
        self.type_and_enter(app, "что на экране?")
        sent = up.wait_request("/chat/completions").json()
        self.idle(app)
        self.assertEqual(sent["model"], "eyes-model:latest")
        self.assertTrue(any(p["type"] == "image_url" for p in sent["messages"][-1]["content"]))
        self.assertEqual(self.last_answer(app), "KiruВижу код.")

    def test_a_hosted_server_with_a_pasted_key_which_the_page_never_keeps(self):
        nothing = free_port()
        gw = self.gateway(f"[gateway]\nlocal_ports={nothing}\n[transcription]\nlocal_ports={nothing}\n")
        with open(gw.conf, "rb") as f:
            before = f.read()
        up = self.upstream(models=["big-model", "small-model"], key=KEY)
        app = self.start(env={"XDG_RUNTIME_DIR": gw.runtime})
        app.click("#setupBtn")
        panel = self.setup_panel(app)
        self.assertTrue(panel["servers"][-1].startswith("Другой"), panel["servers"])
        app.execute("setupPanel.querySelectorAll('input[name=setupServer]')[setupState.choices.length - 1].click()")
        app.send_keys("#setupUrl", up.base_url)

        # A wrong key: one short line naming the server.
        app.send_keys("#setupKey", "sk-wrong")
        app.click("#setupPanel .setup-models-btn")
        wait_until(lambda: "401" in app.text("#setupPanel .setup-result"), what="the refusal")
        result = app.text("#setupPanel .setup-result")
        self.assertIn("127.0.0.1", result)
        self.assertLess(len(result), 200)
        app.click("#setupPanel .setup-actions button")  # Проверить
        wait_until(lambda: "не принял ключ" in app.text("#setupPanel .setup-result"), what="the check's refusal")
        self.assertIn("127.0.0.1", app.text("#setupPanel .setup-result"))

        # "Отмена" leaves the file byte for byte.
        app.click("#setupPanel .cancel")
        with open(gw.conf, "rb") as f:
            self.assertEqual(f.read(), before)

        app.click("#setupBtn")
        self.setup_panel(app)
        app.execute("setupPanel.querySelectorAll('input[name=setupServer]')[setupState.choices.length - 1].click()")
        app.send_keys("#setupUrl", up.base_url)
        app.send_keys("#setupKey", KEY)
        app.click("#setupPanel .setup-models-btn")
        wait_until(lambda: app.execute("return setupPanel.querySelectorAll('#setupModel option').length") == 2,
                   what="the server's models")
        up.stream("работает")
        app.click("#setupPanel .setup-actions button")  # Проверить
        wait_until(lambda: "Модель ответила" in app.text("#setupPanel .setup-result"), what="the check")
        self.assertIn("работает", app.text("#setupPanel .setup-result"))
        app.click("#setupPanel .setup-actions .primary")
        wait_until(lambda: app.execute("return !setupState"), what="the set-up to close")
        with open(gw.conf) as f:
            text = f.read()
        self.assertIn(f"url={up.base_url}", text)
        self.assertIn(f"api_key={KEY}", text)
        self.assertEqual(os.stat(gw.conf).st_mode & 0o777, 0o600)

        up.stream("Ответ.")
        self.type_and_enter(app, "вопрос")
        self.assertEqual(up.wait_request("/chat/completions").header("authorization"), f"Bearer {KEY}")
        self.idle(app)
        self.assertEqual(self.last_answer(app), "KiruОтвет.")
        # The key is nowhere the page keeps anything, nor in what Kiru wrote or said.
        page = app.execute("return document.documentElement.outerHTML + JSON.stringify(chats) + "
                           "JSON.stringify(setupState) + Array.from(document.querySelectorAll('input'), "
                           "i => i.value).join('|')")
        self.assertNotIn(KEY, page)
        self.assertNotIn(KEY, app.stderr())
        self.saved(app, lambda chats: True)
        self.assertNotIn(KEY, read_text(chat_file(app.data_home)))

    def test_the_set_up_is_refused_on_a_tcp_port(self):
        gw = self.gateway("[upstream]\nurl=http://127.0.0.1:9/v1\n")
        for name in ("look", "save"):
            with self.subTest(name=name):
                conn = http.client.HTTPConnection("127.0.0.1", ai_port(), timeout=10)
                conn.request("POST", f"/api/setup/{name}", body=b"{}", headers={"Content-Type": "application/json"})
                response = conn.getresponse()
                self.assertEqual(response.status, 404)
                conn.close()
        self.assertNotIn("/api/setup", "".join(line for line in gw.output if " 200 " in line))

    # --- a 4K screen, for captures of the size that matters --------------------------------------------------

    def big_desktop(self):
        desktop = Desktop(3840, 2160, wm=True)
        self.addCleanup(desktop.close)
        return desktop

    def start_on(self, desktop):
        saved = self.desktop
        self.desktop = desktop
        try:
            return self.start()
        finally:
            self.desktop = saved


if __name__ == "__main__":
    unittest.main()
