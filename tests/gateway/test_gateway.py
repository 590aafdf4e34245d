"""kiru-gateway from the outside: the real binary on loopback, a fake model server behind it (tests/e2e/
fake_upstream.py), plain HTTP in front, as Kiru talks to it.

Every gateway a test starts gets its own settings file in a temporary folder and a free port; when the test
ends it is sent SIGTERM and must exit with 0, and its output must hold no sanitizer report.

    KIRU_BUILD_DIR=build python3 -m unittest -v tests/gateway/test_gateway.py
"""

import base64
import http.client
import http.server
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from fake_upstream import FakeUpstream  # noqa: E402
from ports import free_port  # noqa: E402

BUILD_DIR = os.environ.get("KIRU_BUILD_DIR") or os.path.join(HERE, "..", "..", "build")
GATEWAY = os.path.join(BUILD_DIR, "kiru-gateway")

SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "-CRITICAL **")
# Distinctive enough that finding it in any output can only mean the key leaked.
KEY = "sk-kiru-7Q2v-secret-9e1d44c0b3"
CHAT = "/chat/completions"


def chat(*contents, persona="kiru", locale="ru"):
    """A chat body whose messages alternate user and assistant, starting with the user."""
    messages = [{"role": "user" if i % 2 == 0 else "assistant", "content": c} for i, c in enumerate(contents)]
    return {"locale": locale, "messages": messages, "persona": persona}


def png(width, height, shade=0):
    """An RGB PNG of a simple pattern; identical rows and level 1 keep a 4K one quick to make."""
    row = b"\x00" + bytes((x * 7 + shade) & 0xFF for x in range(width * 3))  # filter none

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(row * height, 1)) +
            chunk(b"IEND", b""))


def png_url(data):
    return "data:image/png;base64," + base64.b64encode(data).decode()


def png_size(url):
    data = base64.b64decode(url.split(",", 1)[1])
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR", url[:60]
    return struct.unpack(">II", data[16:24])


def jpeg_size(url):
    """Width and height from a baseline JPEG's frame header (SOF0), which is what every model reads."""
    assert url.startswith("data:image/jpeg;base64,"), url[:60]
    data = base64.b64decode(url.split(",", 1)[1])
    assert data[:2] == b"\xff\xd8", url[:60]
    at = 2
    while at + 4 <= len(data):
        assert data[at] == 0xFF, "not a JPEG segment"
        kind, length = data[at + 1], struct.unpack(">H", data[at + 2:at + 4])[0]
        assert kind not in (0xC1, 0xC2, 0xC3), "not a baseline JPEG"
        if kind == 0xC0:
            height, width = struct.unpack(">HH", data[at + 5:at + 9])
            return width, height
        at += 2 + length
    raise AssertionError("no frame header")


_screens = {}


def screenshot(n):
    """The n-th 3840×2160 screenshot, each a different picture."""
    if n not in _screens:
        _screens[n] = png_url(png(3840, 2160, shade=n * 40))
    return _screens[n]


def image_part(url):
    return {"type": "image_url", "image_url": {"url": url}}


def text_part(text):
    return {"type": "text", "text": text}


def audio_part(data, fmt):
    return {"type": "input_audio", "input_audio": {"data": base64.b64encode(data).decode(), "format": fmt}}


def write_settings(path, sections, mode=0o600):
    lines = []
    for name, values in sections.items():
        lines.append(f"[{name}]")
        lines += [f"{k}={v}" for k, v in values.items()]
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.chmod(path, mode)


def gateway_env(extra=None):
    env = {k: v for k, v in os.environ.items() if k != "OPENAI_API_KEY"}
    env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1")
    env.setdefault("LSAN_OPTIONS", "suppressions=" + os.path.join(HERE, "lsan.supp"))
    # The suppression names a libsoup function, which only a full unwind at each allocation shows.
    env.setdefault("ASAN_OPTIONS", "fast_unwind_on_malloc=0")
    env.update(extra or {})
    return env


class Gateway:
    """One running kiru-gateway; its standard output and error gathered as they come."""

    def __init__(self, config, port, env, prefix=()):
        self.config, self.port = config, port
        self.out, self.err = [], []
        self.raw = {"out": [], "err": []}  # the lines as bytes, as written: what a decoding would hide
        self._cond = threading.Condition()
        self.proc = subprocess.Popen([*prefix, GATEWAY, "--config", config], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self._readers = [threading.Thread(target=self._read, args=(pipe, into), daemon=True)
                         for pipe, into in ((self.proc.stdout, "out"), (self.proc.stderr, "err"))]
        for t in self._readers:
            t.start()

    def _read(self, pipe, name):
        into = getattr(self, name)
        for line in iter(pipe.readline, b""):
            with self._cond:
                into.append(line.decode("utf-8", "replace"))
                self.raw[name].append(line)
                self._cond.notify_all()
        pipe.close()
        with self._cond:
            self._cond.notify_all()

    def output(self):
        with self._cond:
            return "".join(self.out) + "".join(self.err)

    def wait_stderr(self, text, timeout=20):
        with self._cond:
            ok = self._cond.wait_for(lambda: any(text in line for line in self.err) or
                                     self.proc.poll() is not None, timeout)
            if not ok or not any(text in line for line in self.err):
                raise AssertionError(f"no {text!r} on the gateway's stderr:\n{''.join(self.err)}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=20)
        for t in self._readers:
            t.join(timeout=10)
        return code


class GatewayCase(unittest.TestCase):
    def setUp(self):
        if not os.access(GATEWAY, os.X_OK):
            self.fail(f"{GATEWAY} is not built (set KIRU_BUILD_DIR)")
        tmp = tempfile.TemporaryDirectory(prefix="kiru-gateway-test-")
        self.addCleanup(tmp.cleanup)
        self.dir = os.path.realpath(tmp.name)
        self.up = FakeUpstream(models=["fake-model"])
        self.addCleanup(self.up.close)
        self._configs = 0

    def config_path(self):
        self._configs += 1
        return os.path.join(self.dir, f"gateway-{self._configs}.conf")

    def start(self, upstream=None, gateway=None, env=None, mode=0o600, prefix=(), transcription=None):
        """A gateway in front of the fake (unless `upstream` says otherwise), stopped when the test ends."""
        port = free_port()
        if upstream is None:
            upstream = {"url": self.up.base_url, "model": "fake-model"}
        sections = {"upstream": upstream, "gateway": {"listen": f"127.0.0.1:{port}", **(gateway or {})}}
        if transcription:
            sections["transcription"] = transcription
        config = self.config_path()
        write_settings(config, sections, mode)
        # Each gateway's per-user socket in a folder of its own: gateways of one test run side by side.
        runtime = tempfile.mkdtemp(prefix="run-", dir=self.dir)
        os.chmod(runtime, 0o700)
        gw = Gateway(config, port, gateway_env({"XDG_RUNTIME_DIR": runtime, **(env or {})}), prefix)
        gw.runtime = runtime
        self.addCleanup(self.stop, gw)
        gw.wait_stderr("listening on")
        # The line goes out before the signal handlers are in place; an answer comes from the running loop.
        resp = self.post(gw, None, path="/api/health", method="GET")
        self.assertEqual((resp.status, resp.read()), (200, b"kiru-gateway"))
        return gw

    def stop(self, gw):
        code = gw.stop()
        self.assert_clean(gw.output())
        self.assertEqual(code, 0, f"the gateway did not end cleanly on SIGTERM:\n{gw.output()}")

    def assert_clean(self, output):
        for report in SANITIZER_REPORTS:
            self.assertNotIn(report, output)

    def send(self, gw, body, headers=None, path="/api/chat", method="POST"):
        """Sends a request without waiting for its answer; returns the connection."""
        conn = http.client.HTTPConnection("127.0.0.1", gw.port, timeout=30)
        self.addCleanup(conn.close)
        if isinstance(body, (dict, list)):
            body = json.dumps(body, ensure_ascii=False).encode()
        conn.request(method, path, body, {"Content-Type": "application/json", **(headers or {})})
        return conn

    def post(self, gw, body, headers=None, path="/api/chat", method="POST"):
        return self.send(gw, body, headers, path, method).getresponse()

    def refusal(self, gw, body, **kw):
        """A request that must fail before any answer: (status, text)."""
        resp = self.post(gw, body, **kw)
        text = resp.read().decode()
        self.assertNotEqual(resp.status, 200, text)
        self.assertTrue(resp.getheader("Content-Type", "").startswith("text/plain"), resp.getheaders())
        return resp.status, text

    def answer(self, gw, body):
        """A request that must be answered: the joined pieces, after a whole body ending with [DONE]."""
        resp = self.post(gw, body)
        raw, whole = read_body(resp)
        self.assertEqual(resp.status, 200, raw)
        self.assertTrue(whole, f"the answer broke off: {raw!r}")
        pieces, done = parse_events(raw)
        self.assertTrue(done, raw)
        return "".join(pieces)

    def upstream_chat(self):
        return self.up.wait_request(CHAT, timeout=30)

    def chat_requests(self):
        return [r for r in self.up.requests if r.path.endswith(CHAT)]


def read_body(resp):
    """(body text, whether it ended with the closing chunk)."""
    try:
        return resp.read().decode(), True
    except http.client.IncompleteRead as e:
        return e.partial.decode("utf-8", "replace"), False


def parse_events(raw):
    """(the content pieces, whether [DONE] came)."""
    pieces, done = [], False
    for line in raw.split("\n"):
        if line == "data: [DONE]":
            done = True
        elif line.startswith("data: "):
            pieces.append(json.loads(line[6:])["content"])
    return pieces, done


def next_line(resp, kind):
    """The next line of an event stream that starts with `kind` ("data: " or ": "), skipping others."""
    while True:
        line = resp.readline().decode()
        if not line:
            raise AssertionError(f"the stream ended before a {kind!r} line")
        if line.startswith(kind):
            return line.rstrip("\n")


class AnswerTest(GatewayCase):
    def test_question_streams_through_piece_by_piece(self):
        gw = self.start()
        answer = self.up.stepped("Четыре", ", конечно")
        conn = self.send(gw, chat("Сколько будет 2+2?", "Четыре", "А 2+3?"))
        # Each piece is read here before the fake may send the next: nothing is held back for batching.
        answer.step(timeout=20)
        resp = conn.getresponse()
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.getheader("Content-Type"), "text/event-stream")
        self.assertEqual(resp.getheader("Transfer-Encoding"), "chunked")
        self.assertEqual(next_line(resp, "data: "), 'data: {"content":"Четыре"}')
        answer.step(timeout=20)
        self.assertEqual(next_line(resp, "data: "), 'data: {"content":", конечно"}')
        answer.step(timeout=20)
        rest, whole = read_body(resp)
        self.assertTrue(whole)
        self.assertTrue(rest.rstrip("\n").endswith("data: [DONE]"), rest)

        req = self.upstream_chat()
        body = req.json()
        self.assertEqual(body["model"], "fake-model")
        self.assertIs(body["stream"], True)
        self.assertEqual(body["messages"][0]["role"], "system")
        self.assertTrue(body["messages"][0]["content"])
        self.assertEqual(body["messages"][1:], chat("Сколько будет 2+2?", "Четыре", "А 2+3?")["messages"])
        self.assertIsNone(req.header("Authorization"))

    def test_questions_in_a_row_share_one_connection_to_the_model(self):
        # A hosted model costs a TLS handshake per new connection; ended answers give theirs back.
        gw = self.start()
        self.up.stream("один", done=True)
        self.up.stream("два", done=False)  # a server that leaves out [DONE] and only gives its reason
        self.up.stream("три", done=True)
        self.assertEqual([self.answer(gw, chat(q)) for q in ("a", "b", "c")], ["один", "два", "три"])
        self.assertEqual(self.up.connections, 1)

    def test_key_reaches_the_model_as_bearer(self):
        cases = [
            ("api_key in the file", {"api_key": KEY}, {}),
            ("api_key_env", {"api_key_env": "KIRU_TEST_MODEL_KEY"}, {"KIRU_TEST_MODEL_KEY": KEY}),
        ]
        for name, key_setting, env in cases:
            with self.subTest(name):
                gw = self.start(upstream={"url": self.up.base_url, "model": "fake-model", **key_setting},
                                env=env)
                self.assertEqual(self.answer(gw, chat("привет")), "ok")
                self.assertEqual(self.upstream_chat().header("Authorization"), f"Bearer {KEY}")

    def test_twenty_chats_at_once_each_get_their_own_answer(self):
        gw = self.start()

        def echo(req):
            question = req.json()["messages"][-1]["content"]
            return ["Ответ", " на «", question, "»"]

        # Pieces a little apart, so that the twenty streams are under way together.
        self.up.set_default_from(echo, delay=0.02)
        n = 20
        answers = [None] * n
        errors = []
        barrier = threading.Barrier(n)

        def ask(i):
            try:
                barrier.wait(timeout=30)
                answers[i] = self.answer(gw, chat(f"вопрос номер {i}"))
            except BaseException as e:  # noqa: B036 - reported below, from the test's thread
                errors.append(e)

        threads = [threading.Thread(target=ask, args=(i,)) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        self.assertEqual(errors, [])
        self.assertEqual(answers, [f"Ответ на «вопрос номер {i}»" for i in range(n)])


class FailureTest(GatewayCase):
    def test_model_refusals_become_a_status_and_a_russian_text(self):
        gw = self.start()
        host = f"127.0.0.1:{self.up.port}"
        cases = [
            # name, the fake's script, status, in the banner's text, in the log only
            ("401", lambda: self.up.status(401, {"error": {"message": "Incorrect API key provided"}}),
             401, [f"{host} не принял ключ: выполните kiru-gateway setup"], ["Incorrect API key provided"]),
            ("429", lambda: self.up.status(429, {"error": {"message": "Rate limit reached"}}),
             429, [host, "лимит запросов"], ["Rate limit reached"]),
            ("500", lambda: self.up.status(500, "upstream exploded"), 502, ["ответил ошибкой 500", host],
             ["upstream exploded"]),
            ("400", lambda: self.up.status(400, {"error": {"message": "context_length_exceeded: 9000"}}),
             400, ["Модель не приняла запрос: context_length_exceeded: 9000"], []),
            ("error event, quota", lambda: self.up.stream_error_first("You exceeded your current quota",
                                                                      code="insufficient_quota"),
             429, ["лимит запросов"], ["You exceeded your current quota"]),
            ("error event", lambda: self.up.stream_error_first("model is overloaded"),
             502, ["Модель прервала ответ: model is overloaded"], []),
        ]
        for name, script, status, fragments, logged in cases:
            with self.subTest(name):
                script()
                got, text = self.refusal(gw, chat("вопрос"))
                self.assertEqual(got, status, text)
                self.assertLessEqual(len("Сайт вернул ошибку: " + text), 80, text)
                for f in fragments:
                    self.assertIn(f, text)
                for f in logged:
                    gw.wait_stderr(f)

    def test_the_log_keeps_texts_in_any_script_under_the_c_locale(self):
        # The gateway's own texts and a server's words, printed as the UTF-8 they are, whatever the locale.
        gw = self.start(env={"LC_ALL": "C", "LANG": "C"})
        self.up.status(401, {"error": {"message": "Неверный ключ API"}})
        self.refusal(gw, chat("вопрос"))
        gw.wait_stderr("It said: Неверный ключ API")

    def test_refused_connection_names_the_host(self):
        port = free_port()
        gw = self.start(upstream={"url": f"http://127.0.0.1:{port}/v1", "model": "m"},
                        gateway={"connect_s": "2"})
        status, text = self.refusal(gw, chat("вопрос"))
        self.assertEqual(status, 502)
        self.assertEqual(text, f"127.0.0.1:{port} не отвечает: запустите сервер модели")
        gw.wait_stderr(f"127.0.0.1:{port} cannot be reached")

    def test_model_that_never_answers_is_504_after_first_byte_s(self):
        gw = self.start(gateway={"first_byte_s": "1.5"})
        self.up.stall()
        status, text = self.refusal(gw, chat("вопрос"))
        self.assertEqual(status, 504)
        self.assertEqual(text, "Модель молчит 2 с: спросите ещё раз")
        gw.wait_stderr(f"127.0.0.1:{self.up.port} did not begin to answer in 2 s")

    def test_thinking_model_is_kept_alive_by_comments(self):
        gw = self.start(gateway={"first_byte_s": "0.5", "idle_s": "0.3"})
        self.up.stall_after_head("Наконец", " ответ")
        resp = self.post(gw, chat("вопрос"))
        self.assertEqual(resp.status, 200)
        self.assertEqual(next_line(resp, ": "), ": the model is thinking")
        self.assertEqual(next_line(resp, ": "), ": keep-alive")
        self.up.release()
        raw, whole = read_body(resp)
        self.assertTrue(whole, raw)
        self.assertEqual(parse_events(raw), (["Наконец", " ответ"], True))

    def test_failure_after_the_answer_began_breaks_the_body_off(self):
        def stall_after_first_piece():
            answer = self.up.stepped("Нача", "ло")
            threading.Thread(target=answer.step, kwargs={"timeout": 20}, daemon=True).start()

        cases = [
            ("error event", {}, lambda: self.up.stream("Нача", "ло", error_after=1)),
            ("connection cut", {}, lambda: self.up.stream("Нача", "ло", cut_after=1)),
            ("stall", {"stall_s": "1", "idle_s": "0.3"}, stall_after_first_piece),
        ]
        for name, limits, script in cases:
            with self.subTest(name):
                gw = self.start(gateway=limits)
                script()
                try:
                    resp = self.post(gw, chat("вопрос"))
                except http.client.RemoteDisconnected:
                    self.fail("the connection closed before any answer: the 200 and the piece before the "
                              "failure never reached the client")
                self.assertEqual(resp.status, 200)
                raw, whole = read_body(resp)
                self.assertFalse(whole, f"a broken answer ended like a whole one: {raw!r}")
                pieces, done = parse_events(raw)
                self.assertEqual(pieces, ["Нача"])
                self.assertFalse(done)
                self.assertNotIn("failed mid-answer", raw)


class ResolveTest(GatewayCase):
    def test_which_model_answers(self):
        closed = free_port()
        models = ["first-model", "second-model"]
        cases = [
            # name, models the fake lists, [upstream], [gateway], (model, what stderr says) or (status, text)
            ("nothing configured", models, {}, {"local_ports": str(closed)}, (503, "Модель не настроена: выполните kiru-gateway setup")),
            ("local server on a moved port", models, {}, {"local_ports": f"{closed},{self.up.port}"},
             ("first-model", f"using the local server {self.up.base_url}, model first-model")),
            ("url without a model", models, {"url": self.up.base_url}, {},
             ("first-model", f"no model set; using first-model, the first 127.0.0.1:{self.up.port} offers")),
            ("local server without models", [], {}, {"local_ports": str(self.up.port)},
             (503, f"Нет моделей на порту {self.up.port}: загрузите модель")),
        ]
        for name, models, upstream, gateway, expected in cases:
            with self.subTest(name):
                self.up.models = models
                gw = self.start(upstream=upstream, gateway=gateway)
                asked = len(self.chat_requests())
                if isinstance(expected[0], int):
                    status, text = self.refusal(gw, chat("вопрос"))
                    self.assertEqual(status, expected[0], text)
                    self.assertEqual(expected[1], text)
                    gw.wait_stderr(gw.config)
                    self.assertEqual(len(self.chat_requests()), asked)
                else:
                    self.assertEqual(self.answer(gw, chat("вопрос")), "ok")
                    self.assertEqual(self.upstream_chat().json()["model"], expected[0])
                    gw.wait_stderr(expected[1])


class GuardTest(GatewayCase):
    def test_what_a_web_page_could_send_never_reaches_the_model(self):
        gw = self.start()
        cases = [
            ("Origin", {"Origin": "https://evil.example"}),
            ("foreign Host", {"Host": f"evil.example:{gw.port}"}),
            ("Host with another port", {"Host": f"127.0.0.1:{gw.port + 1}"}),
            ("text/plain", {"Content-Type": "text/plain"}),
            ("form", {"Content-Type": "application/x-www-form-urlencoded"}),
        ]
        for name, headers in cases:
            with self.subTest(name):
                status, text = self.refusal(gw, chat("вопрос"), headers=headers)
                self.assertEqual(status, 403, text)
                self.assertIn("Запрос отклонён", text)
        self.assertEqual(self.chat_requests(), [])
        # The same request without them goes through, so it was they that were refused.
        self.assertEqual(self.answer(gw, chat("вопрос")), "ok")
        self.assertEqual(len(self.chat_requests()), 1)

    def test_requests_the_gateway_does_not_take(self):
        gw = self.start(gateway={"max_body_mb": "1"})
        over = json.dumps(chat("я" * (1 << 19) + "x" * 16)).encode()  # a little over 1 MiB
        self.assertGreater(len(over), 1 << 20)

        def in_pieces(data, size=64 * 1024):
            for i in range(0, len(data), size):
                yield data[i:i + size]

        cases = [
            ("GET", dict(body=None, method="GET"), 405, "только POST"),
            ("another path", dict(body=chat("вопрос"), path="/api/other"), 404, "Нет такого адреса"),
            ("too large, Content-Length", dict(body=over), 413, "больше 1 МБ"),
            ("too large, chunked", dict(body=in_pieces(over)), 413, "больше 1 МБ"),
            ("not JSON", dict(body=b'{"messages": [oops'), 400, "Неверный запрос"),
            ("messages not a list", dict(body={"messages": "вопрос"}), 400, "Неверный запрос"),
        ]
        for name, request, status, fragment in cases:
            with self.subTest(name):
                request = dict(request)
                got, text = self.refusal(gw, request.pop("body"), **request)
                self.assertEqual(got, status, text)
                self.assertIn(fragment, text)
        self.assertEqual(self.chat_requests(), [])


class ImageTest(GatewayCase):
    def user_screens(self, count):
        contents = []
        for i in range(count):
            contents += [[text_part(f"экран {i}"), image_part(screenshot(i))], f"ответ {i}"]
        return chat(*contents[:-1])

    def sent_user_messages(self):
        return [m for m in self.upstream_chat().json()["messages"] if m["role"] == "user"]

    def sent_urls(self, body=None):
        messages = (body or self.upstream_chat().json())["messages"]
        return [p["image_url"]["url"] for m in messages
                if m["role"] == "user" and isinstance(m["content"], list)
                for p in m["content"] if p["type"] == "image_url"]

    def test_newest_screenshots_go_scaled_older_ones_give_way_to_a_note(self):
        gw = self.start()
        self.answer(gw, self.user_screens(6))
        sent = self.sent_user_messages()
        self.assertEqual(len(sent), 6)
        for i, m in enumerate(sent[:2]):
            self.assertIsInstance(m["content"], str)
            self.assertIn(f"экран {i}", m["content"])
            self.assertIn("Скриншот не передан", m["content"])
        for i, m in enumerate(sent[2:], start=2):
            text, image = m["content"]
            self.assertEqual(text, text_part(f"экран {i}"))
            self.assertEqual(image["type"], "image_url")
            # A model the gateway has no profile for: long side 1568 and at most 1.2 megapixels.
            self.assertEqual(jpeg_size(image["image_url"]["url"]), (1460, 821))

    def test_a_screen_goes_at_the_size_the_models_provider_keeps(self):
        cases = [
            # name, model, [gateway], (format, size)
            ("gpt-4o-mini", "gpt-4o-mini", {}, (jpeg_size, (1365, 768))),
            ("OpenRouter's name", "openai/gpt-4o-mini", {}, (jpeg_size, (1365, 768))),
            ("claude", "claude-3-5-sonnet-latest", {}, (jpeg_size, (1429, 804))),
            ("image_format=png", "gpt-4o-mini", {"image_format": "png"}, (png_size, (1365, 768))),
            ("max_image_side on top", "gpt-4o-mini", {"max_image_side": "1000"}, (jpeg_size, (1000, 563))),
        ]
        for name, model, settings, (size_of, size) in cases:
            with self.subTest(name):
                gw = self.start(upstream={"url": self.up.base_url, "model": model}, gateway=settings)
                self.answer(gw, chat([text_part("что тут?"), image_part(screenshot(0))]))
                body = self.upstream_chat().json()
                self.assertEqual(body["model"], model)
                [url] = self.sent_urls(body)
                self.assertEqual(size_of(url), size)

    def test_images_that_need_no_scaling_pass_unchanged(self):
        small = png_url(png(320, 200, shade=3))
        fits = png_url(png(1280, 720, shade=5))
        cases = [
            ("within the rule, as PNG", {"image_format": "png"}, chat([text_part("что тут?"), image_part(fits)]),
             [fits]),
            ("small image", {}, chat([text_part("что тут?"), image_part(small)]), [small]),
        ]
        for name, settings, body, expected in cases:
            with self.subTest(name):
                gw = self.start(gateway=settings)
                self.answer(gw, body)
                self.assertEqual(self.sent_urls(), expected)


class LocalVisionTest(GatewayCase):
    def test_a_chat_with_a_picture_goes_to_a_local_model_that_sees(self):
        # Names that tell nothing: the server's own word decides. A text model first, an embedding model last.
        self.up.models = ["house-model:latest", "eyes-model:latest", "nomic-embed-text"]
        picture = chat([text_part("что тут?"), image_part(png_url(png(64, 48)))])
        cases = [
            ("another model sees", {"house-model:latest": ["completion"], "eyes-model:latest": ["completion", "vision"]},
             "eyes-model:latest"),
            ("none sees", {"house-model:latest": ["completion"], "eyes-model:latest": ["completion"]},
             (422, "Модель house-model не видит картинки: kiru-gateway setup")),
            # An Ollama too old to say: the first model is tried, never refused.
            ("nobody tells", {}, "house-model:latest"),
        ]
        for name, capabilities, expected in cases:
            with self.subTest(name):
                self.up.requests.clear()
                self.up.capabilities = capabilities
                gw = self.start(upstream={}, gateway={"local_ports": str(self.up.port)})
                self.assertEqual(self.answer(gw, chat("привет")), "ok")
                self.assertEqual(self.upstream_chat().json()["model"], "house-model:latest")
                for _ in range(2):  # learnt once, kept for the run
                    if isinstance(expected, tuple):
                        self.assertEqual(self.refusal(gw, picture), expected)
                    else:
                        self.assertEqual(self.answer(gw, picture), "ok")
                        self.assertEqual(self.upstream_chat().json()["model"], expected)
                asked = [r for r in self.up.requests if r.path == "/api/show"]
                self.assertLessEqual(len(asked), 2, [r.body for r in asked])
                # Only the newest message's picture is refused for: a text question after it is answered.
                if isinstance(expected, tuple):
                    self.assertEqual(self.answer(gw, chat(picture["messages"][0]["content"], "ответ", "а ещё?")),
                                     "ok")


class VoiceTest(GatewayCase):
    def test_recording_goes_as_its_transcript_once(self):
        gw = self.start()
        for fmt in ("webm", "m4a"):
            with self.subTest(fmt):
                recording = f"звук в {fmt}".encode() * 50
                voice = [audio_part(recording, fmt)]
                self.answer(gw, chat(voice))
                upload = self.up.transcriptions[-1]
                self.assertEqual(upload.data, recording)
                self.assertTrue(upload.filename.endswith("." + fmt), upload.filename)
                self.assertEqual(upload.model, "whisper-1")
                transcript = f"🎤 транскрипт {upload.n}"
                self.assertEqual(self.upstream_chat().json()["messages"][1]["content"], transcript)

                uploads = len(self.up.transcriptions)
                self.answer(gw, chat(voice, "ответ", "а подробнее?"))
                self.assertEqual(len(self.up.transcriptions), uploads, "the same recording was sent again")
                self.assertEqual(self.upstream_chat().json()["messages"][1]["content"], transcript)

    def test_failed_transcription(self):
        gw = self.start()
        self.up.transcription_status(500, {"error": {"message": "audio unreadable"}})
        status, text = self.refusal(gw, chat("первый вопрос", "ответ", [audio_part(b"newest" * 40, "webm")]))
        self.assertEqual(status, 502)
        self.assertIn("Голос не распознан", text)
        self.assertIn("audio unreadable", text)
        self.assertEqual(self.chat_requests(), [])

        # An older message's recording that fails does not stop the question: the model gets a note.
        self.up.transcription_status(500, {"error": {"message": "audio unreadable"}})
        self.answer(gw, chat([audio_part(b"older" * 40, "webm")], "ответ", "а дальше?"))
        sent = self.upstream_chat().json()["messages"]
        self.assertEqual(sent[1]["content"], "[Голосовое сообщение: распознать не удалось]")
        self.assertEqual(sent[3]["content"], "а дальше?")


class LocalSpeechServer:
    """whisper.cpp's server as far as the gateway sees it: POST /inference with the recording as the form's
    `file`, answered {"text": …}; every other path 404."""

    def __init__(self, text):
        owner = self
        self.uploads = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("content-length") or 0))
                if self.path != "/inference":
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                owner.uploads.append(body)
                answer = json.dumps({"text": text}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class LocalVoiceTest(GatewayCase):
    """A chat server without a transcription endpoint (Ollama, llama.cpp's server): a local speech server
    transcribes instead, found by its endpoint on the transcription's local ports."""

    def test_a_local_speech_server_transcribes_and_is_kept(self):
        speech = LocalSpeechServer("локально")
        self.addCleanup(speech.close)
        gw = self.start(transcription={"local_ports": f"{free_port()},{speech.port}"})
        self.up.transcription_status(404)
        recording = b"first recording" * 40
        self.answer(gw, chat([audio_part(recording, "webm")]))
        self.assertEqual(self.upstream_chat().json()["messages"][1]["content"], "🎤 локально")
        self.assertEqual(len(speech.uploads), 1)
        self.assertIn(recording, speech.uploads[0])
        asked = len(self.up.transcriptions)
        # The next recording goes straight to the server found.
        self.answer(gw, chat([audio_part(b"second recording" * 40, "m4a")]))
        self.assertEqual(len(speech.uploads), 2)
        self.assertEqual(len(self.up.transcriptions), asked)

    def test_a_chat_server_out_of_reach_keeps_its_own_reason(self):
        gw = self.start(upstream={"url": f"http://127.0.0.1:{free_port()}/v1", "model": "fake-model"},
                        transcription={"local_ports": str(free_port())})
        status, text = self.refusal(gw, chat([audio_part(b"unheard" * 40, "webm")]))
        self.assertEqual(status, 502)
        self.assertIn("Голос не распознан", text)
        self.assertNotIn("нет сервера распознавания речи", text)

    def test_with_nothing_that_transcribes_the_user_is_told(self):
        gw = self.start(transcription={"local_ports": str(free_port())})
        self.up.transcription_status(404)
        status, text = self.refusal(gw, chat([audio_part(b"nobody hears" * 40, "webm")]))
        self.assertEqual(status, 502)
        self.assertIn("нет сервера распознавания речи", text)
        self.assertEqual(self.chat_requests(), [])


class ConnectionTest(GatewayCase):
    def test_questions_in_a_row_share_one_connection_from_kiru(self):
        gw = self.start()
        conn = http.client.HTTPConnection("127.0.0.1", gw.port, timeout=30)
        self.addCleanup(conn.close)
        for i, text in enumerate(("раз", "два", "три")):
            self.up.stream(text)
            conn.request("POST", "/api/chat", json.dumps(chat("вопрос")).encode(),
                         {"Content-Type": "application/json"})
            resp = conn.getresponse()
            raw, whole = read_body(resp)
            self.assertTrue(whole, raw)
            self.assertEqual("".join(parse_events(raw)[0]), text)
            if i == 0:
                first = conn.sock
            self.assertIs(conn.sock, first, "the gateway closed a kept connection after an answer")

    def test_accepting_resumes_once_descriptors_are_free_again(self):
        # Far fewer descriptors than connections: the gateway runs out, and must take connections again
        # once they close, instead of never accepting one more.
        gw = self.start(prefix=("prlimit", "--nofile=64:64"))
        idle = [socket.create_connection(("127.0.0.1", gw.port)) for _ in range(70)]
        gw.wait_stderr("out of file descriptors")
        for s in idle:
            s.close()
        self.up.stream("Привет", ", мир")
        self.assertEqual(self.answer(gw, chat("вопрос")), "Привет, мир")


class ProcessTest(GatewayCase):
    def run_gateway(self, sections, *args, mode=0o600):
        config = self.config_path()
        write_settings(config, sections, mode)
        done = subprocess.run([GATEWAY, "--config", config, *args], capture_output=True, env=gateway_env(),
                              timeout=60)
        out, err = done.stdout.decode(), done.stderr.decode()
        self.assert_clean(out + err)
        return done.returncode, out, err

    def test_key_never_printed(self):
        gw = self.start(upstream={"url": self.up.base_url, "model": "fake-model", "api_key": KEY},
                        gateway={"first_byte_s": "1"})
        self.up.status(401, {"error": {"message": "Incorrect API key provided"}})
        self.up.status(500)
        self.up.stream_error_first("overloaded")
        self.up.stream("a", "b", cut_after=1)
        self.up.stall()
        for _ in range(5):
            read_body(self.post(gw, chat("вопрос")))
        self.answer(gw, chat("вопрос"))
        self.assertEqual(self.chat_requests()[-1].header("Authorization"), f"Bearer {KEY}")
        self.stop(gw)
        self.assertNotIn(KEY, gw.output())

    def test_settings_holding_a_key_must_be_private(self):
        port = free_port()
        sections = {"upstream": {"url": self.up.base_url, "model": "fake-model", "api_key": KEY},
                    "gateway": {"listen": f"127.0.0.1:{port}"}}
        code, out, err = self.run_gateway(sections, mode=0o644)
        self.assertNotEqual(code, 0)
        self.assertIn("chmod", err)
        self.assertNotIn(KEY, out + err)
        # The same file made private starts, and stops cleanly at SIGTERM (checked by start's cleanup).
        self.start(upstream=sections["upstream"], mode=0o600)

    def test_sigterm_during_an_answer(self):
        gw = self.start()
        self.up.stall_after_head()
        self.send(gw, chat("вопрос"))
        self.upstream_chat()
        self.stop(gw)

    def test_check(self):
        refused = free_port()
        cases = [
            ("working model", self.up.base_url, 0,
             ["upstream: " + self.up.base_url, "model: fake-model", "OK"]),
            ("refused port", f"http://127.0.0.1:{refused}/v1", None, ["FAILED:"]),
        ]
        for name, url, expected_code, fragments in cases:
            with self.subTest(name):
                code, out, err = self.run_gateway(
                    {"upstream": {"url": url, "model": "fake-model", "api_key": KEY},
                     "gateway": {"connect_s": "2", "first_byte_s": "5"}}, "--check")
                if expected_code is None:
                    self.assertNotEqual(code, 0, out)
                else:
                    self.assertEqual(code, expected_code, out + err)
                for f in fragments:
                    self.assertIn(f, out)
                self.assertNotIn(KEY, out + err)


if __name__ == "__main__":
    unittest.main()


class TranscribeTest(GatewayCase):
    """POST /api/transcribe: Kiru's listening, one turn at a time, through the chat's own transcription."""

    def transcribe(self, gw, data, headers=None):
        body = {"audio": {"data": base64.b64encode(data).decode(), "format": "wav"}}
        resp = self.post(gw, body, headers=headers, path="/api/transcribe")
        return resp.status, resp.getheader("Content-Type", ""), resp.read().decode()

    def test_a_turn_comes_back_as_its_text(self):
        gw = self.start()
        turn = b"RIFF turn of speech" * 100
        status, kind, text = self.transcribe(gw, turn)
        self.assertEqual((status, kind), (200, "application/json"), text)
        upload = self.up.transcriptions[-1]
        self.assertEqual(upload.data, turn)
        self.assertTrue(upload.filename.endswith(".wav"), upload.filename)
        self.assertEqual(json.loads(text), {"text": f"транскрипт {upload.n}"})
        self.assertEqual(self.chat_requests(), [])

    def test_failures_say_why_and_whether_any_speech_server_is_there(self):
        gw = self.start(transcription={"local_ports": str(free_port())})
        self.up.transcription_status(500, {"error": {"message": "audio unreadable"}})
        status, _, text = self.transcribe(gw, b"unreadable" * 40)
        self.assertEqual(status, 502)
        self.assertIn("audio unreadable", json.loads(text)["error"])
        self.assertNotIn("unavailable", json.loads(text))

        self.up.transcription_status(404)
        status, _, text = self.transcribe(gw, b"nobody hears" * 40)
        self.assertEqual(status, 503)
        self.assertEqual(json.loads(text), {"error": "Голос не распознан: нет сервера распознавания речи",
                                            "unavailable": True})

    def test_what_it_does_not_take(self):
        gw = self.start()
        turn = {"audio": {"data": "AAAA", "format": "wav"}}
        cases = [
            ("a web page", dict(body=turn, headers={"Origin": "http://example.org"}), 403),
            ("a form", dict(body=b"audio=1", headers={"Content-Type": "application/x-www-form-urlencoded"}), 403),
            ("GET", dict(body=None, method="GET"), 405),
            ("more than a turn", dict(body=b"{" + b" " * (5 << 20) + b"}"), 413),
        ]
        for name, kw, expected in cases:
            with self.subTest(name):
                resp = self.post(gw, path="/api/transcribe", **kw)
                resp.read()
                self.assertEqual(resp.status, expected)
        for body in (b"not json", {"audio": "AAAA"}, {}):
            with self.subTest(body=body):
                resp = self.post(gw, body, path="/api/transcribe")
                self.assertEqual(resp.status, 400)
                self.assertEqual(json.loads(resp.read())["error"], "Запрос без записи")
        self.assertEqual(self.up.transcriptions, [])

    def test_with_no_speech_server_a_heard_turn_goes_to_the_model_as_audio(self):
        gw = self.start(transcription={"local_ports": str(free_port())})
        self.up.transcription_status(404)
        turn = b"RIFF heard turn" * 40
        self.answer(gw, chat([audio_part(turn, "wav"), text_part("🎧")]))
        sent = self.upstream_chat().json()["messages"][1]["content"]
        self.assertEqual(sent, [{"input_audio": {"data": base64.b64encode(turn).decode(), "format": "wav"},
                                 "type": "input_audio"}, {"text": "🎧", "type": "text"}])
        # The page's own recordings are no format a chat model reads: those still need a speech server.
        self.up.transcription_status(404)
        status, text = self.refusal(gw, chat([audio_part(b"webm voice" * 40, "webm")]))
        self.assertEqual(status, 502)
        self.assertIn("нет сервера распознавания речи", text)
