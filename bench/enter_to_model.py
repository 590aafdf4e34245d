#!/usr/bin/python3
"""Prints what the user waits for after pressing Enter at the end of a chat with ten 3840x2160 screenshots of
code, in the real program under Xvfb talking to the real kiru-gateway, in front of a fake model server that
reads request bodies at 2.5 MB/s (a 20 Mbit/s uplink) and then streams its answer:

  1. Enter -> the model's server has the whole request body,
  2. Enter -> the first piece of the answer is in the page's DOM,
  3. the bytes of that request body, and their share of the chat's pictures as base64,

for the previous way (PNG, long side 2048: model gpt-5 with image_format=png) and for gpt-4o-mini with the
gateway's defaults, each figure beside its goal; medians and the range over a few rounds.

    dbus-run-session -- /usr/bin/python3 bench/enter_to_model.py build-test [rounds]

The build is a test build (the program reaches its AI service at the address compiled into it, where each
round's gateway listens) with kiru-gateway beside it. The screenshots are those of bench/gateway_bench.py,
drawn once into BUILD_DIR/gateway_bench_screens. Nothing here passes or fails: it measures and prints.
"""

import base64
import json
import os
import queue
import socket
import statistics
import sys
import tempfile
import threading
import time
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
import fake_ai_server  # noqa: E402
import gateway_bench  # noqa: E402
import kiru_e2e  # noqa: E402
from test_gateway_page import jpeg_size, png_size  # noqa: E402
from test_page import ENTER, assistant, chat_file, user  # noqa: E402

RATE = 2.5e6  # bytes per second
# One read's worth: 6.5 ms of the uplink, so that the pacing is smooth and the last byte's moment exact.
SLICE = 16384
WAYS = gateway_bench.SCREEN_WAYS[:2]
QUESTION = "Какое решение здесь лучше и почему?"
WARM_QUESTION = "Что на этих скриншотах?"
FIRST_PIECE = "Лучше обход"
# A real model takes a while over its answer; sent at once, the whole answer could end the exchange before the
# host shows a piece of it, and the moment taken would be the answer's end instead of its first piece.
REST = [" в ширину", " с очередью:", " O(V + E)."]
PIECE_GAP_S = 0.1

GOAL_MODEL_S = 0.6
GOAL_SHARE = 1 / 15


class ThrottledModel:
    """An OpenAI-compatible chat endpoint on loopback that reads each request as if over an uplink of `rate`
    bytes per second (None: as fast as it comes) and then streams a short answer. Each chat request's wall
    clock moments (time.time(), the clock the page's Date.now() reads) go into `records`."""

    def __init__(self):
        self.rate = None
        self.records = queue.Queue()
        self.foreign = 0
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}/v1"
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            link = _Link(conn, self)
            try:
                while self._one(conn, link):
                    pass
            except OSError:
                pass

    def _one(self, conn, link):
        """Reads and answers one request; False once the connection is over."""
        while (end := link.buf.find(b"\r\n\r\n")) < 0:
            if not link.fill():
                return False
        first = link.started
        method, path, headers = gateway_bench.request_head(link.buf[:end])
        if "chunked" in headers.get("transfer-encoding", "").lower():
            conn.sendall(b"HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return False
        if headers.get("expect", "").lower() == "100-continue":
            conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        whole = end + 4 + int(headers.get("content-length", "0"))
        while len(link.buf) < whole:
            if not link.fill():
                return False
        done = time.time()
        body = bytes(link.buf[end + 4:whole])
        del link.buf[:whole]
        link.started = None
        if method == "POST" and path.endswith("/chat/completions"):
            self.records.put({"first": first, "done": done, "bytes": len(body), "body": body})
            conn.sendall(gateway_bench._HEAD + gateway_bench._event({"role": "assistant", "content": ""})
                         + gateway_bench._event({"content": FIRST_PIECE}))
            for piece in REST:
                time.sleep(PIECE_GAP_S)
                conn.sendall(gateway_bench._event({"content": piece}))
            conn.sendall(gateway_bench._event({}, "stop") + gateway_bench._chunk(b"data: [DONE]\n\n")
                         + b"0\r\n\r\n")
        else:
            conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        return headers.get("connection", "").lower() != "close"

    def take(self, question):
        """The next chat request's record whose last message asks `question`. The program's AI address is a
        shared one: a test run meanwhile may reach this gateway too, and its requests are only counted."""
        deadline = time.monotonic() + gateway_bench.WAIT_S
        while True:
            try:
                record = self.records.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise RuntimeError("no chat request of the benchmark reached the fake model server") from None
            try:
                last = json.loads(record["body"])["messages"][-1]["content"]
            except (ValueError, KeyError, IndexError, TypeError):
                last = None
            if last == question:
                return record
            self.foreign += 1

    def close(self):
        self.server.close()


class _Link:
    """A connection's incoming side as a link of the owner's rate: each slice read takes its time on the link
    after the one before, or after it came if the link was idle; reading blocks until then."""

    def __init__(self, conn, owner):
        self.conn, self.owner = conn, owner
        self.buf = bytearray()
        self.free_at = 0.0  # monotonic
        self.started = None  # wall clock of the current request's first bytes

    def fill(self):
        data = self.conn.recv(SLICE)
        if not data:
            return False
        if self.started is None:
            self.started = time.time()
        rate = self.owner.rate
        if rate:
            self.free_at = max(self.free_at, time.monotonic()) + len(data) / rate
            delay = self.free_at - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        self.buf += data
        return True


def start_gateway(build_dir, workdir, name, upstream_url, extra, model, port):
    """kiru-gateway on `port`, by bench/gateway_bench.py's Gateway."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            raise RuntimeError(f"127.0.0.1:{port} is taken (an end-to-end test running?): the program's "
                               "AI address must be this benchmark's gateway") from None
    # The test build reaches its AI service only at the address compiled into it.
    with mock.patch.object(gateway_bench, "free_port", lambda: port):
        return gateway_bench.Gateway(build_dir, workdir, name, upstream_url, extra, model=model)


# The moment Enter reaches the page, taken on window in the capture phase: before the page's own handler,
# whose synchronous part (drawing the question, saving the chat, handing the call to the host) is the user's
# wait too; WebDriver's delivery of the key is left out. Date.now() reads the clock time.time() reads.
WATCH = """
    const [piece] = arguments;
    if (!window.__enterWatch) {
        window.__enterWatch = true;
        window.addEventListener('keydown', (e) => {
            if (e.key === 'Enter' && !e.shiftKey && window.__enter === null) window.__enter = Date.now();
        }, true);
    }
    window.__enter = null;
    window.__seen = null;
    // The answer's place is the view's last element: the awaited reply's while it arrives, the answer's after.
    const observer = new MutationObserver(() => {
        const last = messagesEl.lastElementChild;
        if (window.__enter !== null && last && last.classList.contains('assistant')
                && last.textContent.includes(piece)) {
            window.__seen = Date.now();
            observer.disconnect();
        }
    });
    observer.observe(messagesEl, {subtree: true, childList: true, characterData: true});
"""

# Back to the stored chat, then its older pictures to the gateway through the page and the host, as the page
# would send them after all but the newest screenshot: the gateway's cache keys on each data URL's text.
WARM_UP = """
    const [keep, question, done] = arguments;
    const chat = chats[0];
    if (chat.messages.length !== keep) {
        chat.messages.length = keep;
        renderMessages();
    }
    const older = chat.messages.slice(0, keep - 2).concat([{role: 'user', text: question}]);
    const payload = {messages: older.map((m) => ({role: m.role, content: toAIContent(m)})), locale: 'ru',
                     persona: 'kiru'};
    // Pictures the page shows as they come into view may never decode off screen: a bounded wait each.
    const shown = (i) => Promise.race([i.decode().catch(() => {}), new Promise((r) => setTimeout(r, 2000))]);
    Promise.all(Array.from(messagesEl.querySelectorAll('img'), shown))
        .then(() => window.kiru.sendToAI(payload))
        .then((a) => done(a && a.ok === true ? 'ok' : JSON.stringify(a)), (e) => done(String(e)));
"""
IDLE = "return !sendBtn.disabled && sendingChat === null && !document.getElementById('loadingIndicator')"


def pictures(body):
    """The pictures of a chat request as the model got them: (format, width, height) each."""
    found = []
    for m in json.loads(body)["messages"]:
        for part in m["content"] if isinstance(m["content"], list) else []:
            if part.get("type") == "image_url":
                url = part["image_url"]["url"]
                kind = url[len("data:image/"):url.index(";")]
                try:
                    size = jpeg_size(url) if kind == "jpeg" else png_size(url)
                except (AssertionError, IndexError, ValueError):
                    size = ("?", "?")
                found.append((kind.upper(), *size))
    return found


def log_fields(gateway, mark, upstream_bytes):
    ours = f" upstream={upstream_bytes}B "
    line = gateway.wait_line(lambda line: " POST /api/chat " in line and ours in line, mark)
    return dict(field.split("=", 1) for field in line.split() if "=" in field)


def milliseconds(fields):
    return float(fields.get("prepare", "nan").rstrip("ms") or "nan")


def one_way(app, build_dir, workdir, name, fake, port, way, keep):
    """A fresh gateway (an empty cache), the older pictures sent through it, then the measured Enter."""
    _, model, extra = way
    gateway = start_gateway(build_dir, workdir, name, fake.url, extra, model, port)
    try:
        fake.rate = None
        mark = gateway.mark()
        settled = app.execute_async(WARM_UP, keep, WARM_QUESTION, timeout=gateway_bench.WAIT_S)
        if settled != "ok":
            raise RuntimeError(f"the warm-up question failed: {settled}")
        warm = log_fields(gateway, mark, fake.take(WARM_QUESTION)["bytes"])

        app.execute(WATCH, FIRST_PIECE)
        fake.rate = RATE
        mark = gateway.mark()
        app.send_keys("#input", QUESTION)
        app.key_chord(ENTER)
        record = fake.take(QUESTION)
        kiru_e2e.wait_until(lambda: app.execute("return window.__seen !== null"), timeout=gateway_bench.WAIT_S,
                            what="the answer's first piece in the page")
        kiru_e2e.wait_until(lambda: app.execute(IDLE), timeout=gateway_bench.WAIT_S, what="the answer")
        measured = log_fields(gateway, mark, record["bytes"])
        fake.rate = None
        enter, seen = app.execute("return [window.__enter, window.__seen]")
    finally:
        gateway.stop()
    return {"model": record["done"] - enter / 1000, "first_byte": record["first"] - enter / 1000,
            "page": (seen - enter) / 1000, "bytes": record["bytes"], "pictures": pictures(record["body"]),
            "prepare_warm": milliseconds(warm), "prepare": milliseconds(measured)}


def spread(values, unit=" s", digits=2):
    return (f"{statistics.median(values):.{digits}f}{unit} ({min(values):.{digits}f}-"
            f"{max(values):.{digits}f})")


def main():
    if len(sys.argv) > 3:
        print(__doc__, file=sys.stderr)
        return 2
    build_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build-test"))
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    for program in ("kiru-gateway", "kiru-automation"):
        if not os.access(os.path.join(build_dir, program), os.X_OK):
            print(f"no {program} in {build_dir}", file=sys.stderr)
            return 2
    os.environ["KIRU_BUILD_DIR"] = build_dir
    kiru_e2e.BUILD_DIR = build_dir
    port = fake_ai_server.build_port()

    began = time.monotonic()
    pngs = gateway_bench.screenshots(build_dir)
    urls = ["data:image/png;base64," + base64.b64encode(p).decode() for p in pngs]
    base64_bytes = sum(len(u) - len("data:image/png;base64,") for u in urls)
    messages = []
    for i, url in enumerate(urls):
        messages += [user(f"Вот задача, часть {i + 1}.", [url]),
                     assistant(f"Понял часть {i + 1}: нужно обойти граф в ширину.")]
    load_before = gateway_bench.load_average()

    results = {way[0]: [] for way in WAYS}
    with tempfile.TemporaryDirectory(prefix="enter-to-model-") as workdir:
        data_home = os.path.join(workdir, "data")
        os.makedirs(os.path.dirname(chat_file(data_home)))
        with open(chat_file(data_home), "w", encoding="utf-8") as f:
            json.dump({"chats": [{"id": "bench", "title": "Вот задача, часть 1.", "messages": messages}]}, f,
                      ensure_ascii=False)
        fake = ThrottledModel()
        try:
            with kiru_e2e.Desktop(1280, 800, wm=True) as desktop, \
                    kiru_e2e.Kiru(desktop, data_home=data_home) as app:
                kiru_e2e.wait_until(lambda: app.execute(
                    "return activeId !== null && chats[0].messages.length === arguments[0]", len(messages)),
                    timeout=gateway_bench.WAIT_S, what="the stored chat in the page")
                for r in range(rounds):
                    # Alternating which way goes first, so that drift in the machine's load hits both alike.
                    for n, way in (list(enumerate(WAYS)) if r % 2 == 0 else list(enumerate(WAYS))[::-1]):
                        results[way[0]].append(one_way(app, build_dir, workdir, f"round{r}-way{n}", fake, port,
                                                       way, len(messages)))
        finally:
            fake.close()

    print(f"\nEnter -> model: {build_dir}/kiru-automation under Xvfb and its kiru-gateway, a fake model server "
          f"reading at {RATE / 1e6:.1f} MB/s; load average {load_before} before and "
          f"{gateway_bench.load_average()} after")
    gateway_bench.say(
        f"A chat of ten 3840x2160 screenshots of code (PNGs of {gateway_bench.mb(min(map(len, pngs)))} to "
        f"{gateway_bench.mb(max(map(len, pngs)))}, {gateway_bench.mb(base64_bytes)} of base64 in all); the "
        "question typed and Enter pressed in the page. Each way in each round has a fresh gateway, to which "
        "the chat without its newest screenshot went first in a question of its own through the page, so that "
        f"at Enter it has the older pictures prepared and the newest is new to it. Median (min-max) over "
        f"{rounds} rounds.")
    w = 52
    cw = 30
    print(f"\n   {'':<{w}}" + "".join(f"{way[0]:<{cw}}" for way in WAYS) + "goal")

    def row(name, cells, goal="-"):
        print(f"   {name:<{w}}" + "".join(f"{c:<{cw}}" for c in cells) + goal)

    def met(ok):
        return " met" if ok else " NOT met"

    runs = [results[way[0]] for way in WAYS]
    row("Enter -> model has the whole request",
        [spread([x["model"] for x in rs]) + met(statistics.median(x["model"] for x in rs) <= GOAL_MODEL_S)
         for rs in runs], f"<= {GOAL_MODEL_S} s")
    row("Enter -> first answer piece in the page", [spread([x["page"] for x in rs]) for rs in runs])
    row("request body", [gateway_bench.mb(statistics.median(x["bytes"] for x in rs)) for rs in runs])
    row("request body / base64 of the chat's pictures",
        [f"1/{base64_bytes / statistics.median(x['bytes'] for x in rs):.1f}"
         + met(statistics.median(x["bytes"] for x in rs) <= GOAL_SHARE * base64_bytes) for rs in runs],
        f"<= 1/{1 / GOAL_SHARE:.0f}")
    row("  of the first: Enter -> model's first byte", [spread([x["first_byte"] for x in rs]) for rs in runs])
    row("  gateway's prepare, warm-up (the older pictures)", [spread([x["prepare_warm"] for x in rs], " ms", 0)
                                                          for rs in runs])
    row("  gateway's prepare at Enter (the newest)", [spread([x["prepare"] for x in rs], " ms", 0)
                                                  for rs in runs])
    for i, rs in enumerate(runs):
        shapes = sorted(set(f"{kind} {width}x{height}" for kind, width, height in rs[0]["pictures"]))
        print(f"   {WAYS[i][0]}: {len(rs[0]['pictures'])} pictures in the request ({', '.join(shapes)})")
    if fake.foreign:
        print(f"   ({fake.foreign} chat requests from elsewhere reached the benchmark's gateways meanwhile: "
              "another program on the AI address; the figures above may carry its load)")
    print(f"\n(the whole run took {time.monotonic() - began:.0f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
