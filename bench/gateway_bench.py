#!/usr/bin/python3
"""Prints what kiru-gateway costs, each figure beside its goal:

  1. the time it adds to the first byte of an answer, with 1 and with 50 questions at once, against a client
     talking to the same fake model server directly;
  2. a 50 MB chat (twenty screenshots, passed through whole) until the model's server has all of it, against
     curl posting the same request to that server directly, and the gateway's peak memory meanwhile;
  3. its memory at rest, after starting and answering one small question;
  4. the bytes it sends for a question at the end of a chat with ten 4K screenshots against passing everything
     through, and the time it spends preparing that request (four new pictures, one new, none), for the
     previous way (PNG, long side 2048), for gpt-4o-mini and for a model without a profile; and how legible
     the screens stay as JPEG at each quality (luma SSIM against the lossless picture of the same size, by
     BUILD_DIR/jpeg_quality_bench when it was built).

    /usr/bin/python3 bench/gateway_bench.py BUILD_DIR

It starts BUILD_DIR/kiru-gateway and a fake model server of its own on free loopback ports and stops both at
the end. The screenshots for 4 are drawn once and kept in BUILD_DIR/gateway_bench_screens. Standard library
only. Nothing here passes or fails: it measures and prints.
"""

import asyncio
import base64
import concurrent.futures
import gc
import json
import math
import os
import random
import re
import selectors
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import zlib

MODEL = "fake-model"
WAIT_S = 60  # for anything that should take a fraction of that: a stuck run ends instead of hanging

# ---------------------------------------------------------------------------------------------------------
# The fake model server, run as a separate process (`gateway_bench.py --fake`) so that neither side's
# Python competes with the other for the interpreter. asyncio with bare protocols: a request costs it tens of
# microseconds, so fifty at once hardly queue. It notes when each chat request began to arrive and when its
# last body byte came, on the machine-wide monotonic clock the benchmark reads too.

def request_head(raw):
    """An HTTP request's head (without its blank line) as (method, path, {lower-case name: value})."""
    lines = bytes(raw).decode("latin-1").split("\r\n")
    method, path, _ = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return method, path, headers


_HEAD = (b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
         b"Transfer-Encoding: chunked\r\n\r\n")


def _chunk(data):
    return b"%x\r\n%s\r\n" % (len(data), data)


def _event(delta, finish=None):
    body = {"id": "chatcmpl-1", "object": "chat.completion.chunk", "created": 0, "model": MODEL,
            "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
    return _chunk(b"data: " + json.dumps(body, separators=(",", ":")).encode() + b"\n\n")


# The first piece goes out with the head at once; the rest of the answer follows in a second write.
_ANSWER_FIRST = _HEAD + _event({"role": "assistant", "content": ""}) + _event({"content": "Hel"})
_ANSWER_REST = (_event({"content": "lo, "}) + _event({"content": "world."}) + _event({}, "stop")
                + _chunk(b"data: [DONE]\n\n") + b"0\r\n\r\n")


class _FakeState:
    def __init__(self):
        self.records = []  # per chat request: body size, first byte and last body byte (monotonic seconds)
        self.last_body = b""


class _FakeConnection(asyncio.Protocol):
    def __init__(self, state):
        self.state = state
        self.buf = bytearray()
        self.head = None

    def connection_made(self, transport):
        self.transport = transport  # asyncio sets TCP_NODELAY on its TCP transports

    def data_received(self, data):
        now = time.monotonic()
        while data:
            if self.head is None:
                if not self.buf:
                    self.first = now
                self.buf += data
                end = self.buf.find(b"\r\n\r\n")
                if end < 0:
                    return
                method, path, headers = request_head(self.buf[:end])
                if "chunked" in headers.get("transfer-encoding", "").lower():
                    self.transport.write(b"HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\n\r\n")
                    self.transport.close()
                    return
                self.head = (method, path, headers)
                self.length = int(headers.get("content-length", "0"))
                if headers.get("expect", "").lower() == "100-continue":
                    self.transport.write(b"HTTP/1.1 100 Continue\r\n\r\n")
                self.body = self.buf[end + 4:]
                self.buf = bytearray()
            else:
                self.body += data
            data = b""
            if len(self.body) >= self.length:
                if len(self.body) > self.length:
                    data = bytes(self.body[self.length:])
                    del self.body[self.length:]
                self.respond(now)
                self.head = None

    def respond(self, now):
        method, path, headers = self.head
        body, self.body = self.body, bytearray()
        if method == "POST" and path.endswith("/chat/completions"):
            self.state.records.append({"bytes": len(body), "first": self.first, "done": now})
            self.state.last_body = body
            self.transport.write(_ANSWER_FIRST)
            self.transport.write(_ANSWER_REST)
        elif method == "GET" and path == "/stats":
            self.plain(json.dumps(self.state.records).encode())
            self.state.records = []
        elif method == "POST" and path == "/save":
            with open(body.decode(), "wb") as f:
                f.write(self.state.last_body)
            self.plain(b"saved")
        else:
            self.transport.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        if headers.get("connection", "").lower() == "close":
            self.transport.close()

    def plain(self, data):
        self.transport.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                             % (len(data), data))


def serve_fake():
    gc.disable()  # the fake keeps nothing cyclic; a collection mid-burst would only add jitter
    loop = asyncio.new_event_loop()
    state = _FakeState()
    server = loop.run_until_complete(
        loop.create_server(lambda: _FakeConnection(state), "127.0.0.1", 0, backlog=256))
    print(server.sockets[0].getsockname()[1], flush=True)
    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    loop.run_until_complete(stop.wait())
    server.close()


class Fake:
    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--fake"],
                                     stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())
        self.url = f"http://127.0.0.1:{self.port}/v1"

    def _call(self, method, path, body=b""):
        with socket.create_connection(("127.0.0.1", self.port)) as s:
            s.sendall(f"{method} {path} HTTP/1.1\r\nHost: x\r\nContent-Length: {len(body)}\r\n"
                      "Connection: close\r\n\r\n".encode() + body)
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        return data.split(b"\r\n\r\n", 1)[1]

    def records(self):
        """The chat requests since the last call."""
        return json.loads(self._call("GET", "/stats"))

    def save_last_body(self, path):
        self._call("POST", "/save", path.encode())

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(10)


# ---------------------------------------------------------------------------------------------------------
# The gateway.

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Gateway:
    def __init__(self, build_dir, workdir, name, upstream_url, extra="", model=MODEL):
        self.port = free_port()
        config = os.path.join(workdir, name + ".conf")
        with open(config, "w") as f:
            f.write(f"[upstream]\nurl={upstream_url}\nmodel={model}\n"
                    f"[gateway]\nlisten=127.0.0.1:{self.port}\n{extra}")
        env = {k: v for k, v in os.environ.items() if k != "OPENAI_API_KEY"}
        # Its per-user socket in a runtime folder of its own: the benchmark's gateways never meet each other's
        # socket, nor the user's own gateway's.
        env["XDG_RUNTIME_DIR"] = tempfile.mkdtemp(prefix=name + "-run-", dir=workdir)
        self.proc = subprocess.Popen([os.path.join(build_dir, "kiru-gateway"), "--config", config],
                                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True, env=env)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        try:
            self.wait_line(lambda line: "listening on" in line)
        except BaseException:
            self.stop()
            raise

    def _read(self):
        for line in self.proc.stderr:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)  # the gateway's end
            self.cond.notify_all()

    def wait_line(self, match, start=0):
        """The first line from `start` on that `match`es, once the gateway has written it."""
        with self.cond:
            seen = start
            deadline = time.monotonic() + WAIT_S
            while True:
                for i in range(seen, len(self.lines)):
                    if self.lines[i] is None:
                        raise RuntimeError("kiru-gateway ended:\n" + "\n".join(self.lines[:-1]))
                    if match(self.lines[i]):
                        return self.lines[i]
                seen = len(self.lines)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise RuntimeError("kiru-gateway did not write the expected line:\n" + "\n".join(self.lines))
                self.cond.wait(left)

    def mark(self):
        with self.cond:
            return len(self.lines)

    def request_log(self, mark, size):
        """The fields of the first log line after `mark` of an /api/chat request of `size` bytes, as texts.
        A line comes once the answer is over, which may be after the client has read all of it."""
        line = self.wait_line(lambda line: f" POST /api/chat in={size}B " in line, mark)
        fields = dict(re.findall(r"(\w+)=(\S+)", line))
        fields["status"] = line.split()[1]
        return fields

    def cpu_s(self):
        """User and system time so far."""
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def status_kib(self, key):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        raise RuntimeError(f"no {key} for kiru-gateway")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# ---------------------------------------------------------------------------------------------------------
# A bare HTTP/1.1 client on kept connections: one thread, epoll, the clock read as each read returns.

def chat_request(port, path, body):
    return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
            f"Accept: text/event-stream\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body


class Conn:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def send(self, request):
        self.buf = bytearray()
        self.in_head = True
        self.need = 0  # bytes left of the current chunk and its CRLF; 0: a size line comes next
        self.last = False
        self.first = None
        self.body = bytearray()
        self.t0 = time.monotonic()
        self.sock.sendall(request)

    def feed(self, data, now):
        """True once the response is complete."""
        self.buf += data
        if self.in_head:
            end = self.buf.find(b"\r\n\r\n")
            if end < 0:
                return False
            head = bytes(self.buf[:end]).decode("latin-1")
            del self.buf[:end + 4]
            status = head.split(" ", 2)[1]
            if status != "200" or "chunked" not in head.lower():
                raise RuntimeError(f"unexpected answer: {head}\n{bytes(self.buf[:2000]).decode(errors='replace')}")
            self.in_head = False
        if self.buf and self.first is None:
            self.first = now
        while self.buf:
            if self.need:
                take = min(self.need, len(self.buf))
                self.body += self.buf[:max(0, min(take, self.need - 2))]  # the data, not its CRLF
                del self.buf[:take]
                self.need -= take
            elif self.last:
                return self.buf.startswith(b"\r\n")
            else:
                eol = self.buf.find(b"\r\n")
                if eol < 0:
                    return False
                size = int(bytes(self.buf[:eol]).split(b";")[0], 16)
                del self.buf[:eol + 2]
                if size == 0:
                    self.last = True
                else:
                    self.need = size + 2
        return False

    def close(self):
        self.sock.close()


def exchange(conns, requests):
    """Sends one request on each connection at once and reads every answer to its end. Returns each
    connection's time from sending to the first byte of the answer's body, in ms."""
    sel = selectors.DefaultSelector()
    for c, r in zip(conns, requests):
        sel.register(c.sock, selectors.EVENT_READ, c)
    for c, r in zip(conns, requests):
        c.send(r)
    left = len(conns)
    deadline = time.monotonic() + WAIT_S
    while left:
        events = sel.select(max(0.0, deadline - time.monotonic()))
        if not events:
            raise RuntimeError("no answer in time")
        now = time.monotonic()
        for key, _ in events:
            c = key.data
            data = c.sock.recv(1 << 20)
            if not data:
                raise RuntimeError("the connection closed mid-answer")
            if c.feed(data, now):
                sel.unregister(c.sock)
                left -= 1
    sel.close()
    return [(c.first - c.t0) * 1000 for c in conns]


def ask(port, body):
    """One chat to the gateway on a connection of its own; the answer's text."""
    c = Conn(port)
    try:
        exchange([c], [chat_request(port, "/api/chat", body)])
        return bytes(c.body)
    finally:
        c.close()


# ---------------------------------------------------------------------------------------------------------
# Figures.

def percentile(values, p):
    """Nearest rank."""
    ordered = sorted(values)
    return ordered[max(0, math.ceil(p / 100 * len(ordered)) - 1)]


def kiru_chat(messages):
    return json.dumps({"locale": "ru", "messages": messages, "persona": "kiru"},
                      ensure_ascii=False, separators=(",", ":")).encode()


def screenshot_message(text, png):
    return {"role": "user", "content": [
        {"type": "text", "text": text},
        {"type": "image_url", "image_url": {"url": "data:image/png;base64," + base64.b64encode(png).decode()}}]}


def png_file(width, height, rows, level):
    """A truecolour PNG from its rows of RGB bytes."""
    comp = zlib.compressobj(level)
    parts = [comp.compress(b"\x00" + row) for row in rows]
    parts.append(comp.flush())

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", b"".join(parts)) + chunk(b"IEND", b""))


def first_byte_bench(gateway, fake):
    """Added time to the first answer byte: the same kept-alive client, the same fake, with and without
    the gateway between them, alternating in blocks so that drift in the machine hits both alike."""
    small = kiru_chat([{"role": "user", "content": "Как развернуть связный список?"}])
    # What the fake gets through the gateway, so that both paths carry a body of the same size.
    mark = gateway.mark()
    ask(gateway.port, small)
    upstream_size = int(gateway.request_log(mark, len(small))["upstream"].rstrip("B"))
    fake.records()
    direct_body = json.dumps({"messages": [{"content": "x" * (upstream_size - 120), "role": "user"}],
                              "model": MODEL, "stream": True}, separators=(",", ":")).encode()
    results = {}
    for concurrency, blocks, per_block in ((1, 10, 20), (50, 10, 1)):
        direct = [Conn(fake.port) for _ in range(concurrency)]
        via = [Conn(gateway.port) for _ in range(concurrency)]
        direct_req = [chat_request(fake.port, "/v1/chat/completions", direct_body)] * concurrency
        via_req = [chat_request(gateway.port, "/api/chat", small)] * concurrency
        for _ in range(3):  # first requests pay for starting threads, connecting, filling caches
            exchange(direct, direct_req)
            exchange(via, via_req)
        samples = {"direct": [], "gateway": [], "cpu": 0.0}
        gc.disable()
        try:
            for _ in range(blocks):
                for _ in range(per_block):
                    samples["direct"] += exchange(direct, direct_req)
                cpu = gateway.cpu_s()
                for _ in range(per_block):
                    samples["gateway"] += exchange(via, via_req)
                samples["cpu"] += gateway.cpu_s() - cpu
        finally:
            gc.enable()
        for c in direct + via:
            c.close()
        results[concurrency] = samples
    fake.records()
    return results


def random_png(rng, width, height):
    """A valid PNG of incompressible pixels, stored rather than compressed: cheap to make in bulk."""
    stride = width * 3
    pixels = rng.randbytes(stride * height)
    rows = [pixels[i * stride:(i + 1) * stride] for i in range(height)]
    return png_file(width, height, rows, 0)


def big_chat_file(path):
    """Twenty screenshots of about 2.5 MB of base64 each, with a question and an answer around each."""
    rng = random.Random(50)
    messages = []
    for i in range(20):
        messages.append(screenshot_message(f"Скриншот {i + 1}: что здесь происходит?", random_png(rng, 1000, 625)))
        messages.append({"role": "assistant", "content": f"Это шаг {i + 1} задачи. " * 20})
    messages.append({"role": "user", "content": "Подведи итог по всем скриншотам."})
    data = kiru_chat(messages)
    with open(path, "wb") as f:
        f.write(data)
    return len(data)


def curl_post(url, path):
    """Posts the file with curl (started now); the time it was started, on the monotonic clock."""
    start = time.monotonic()
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--data-binary", "@" + path,
                          "-H", "content-type: application/json", url],
                         capture_output=True, text=True, timeout=WAIT_S)
    if out.stdout != "200":
        raise RuntimeError(f"curl {url}: HTTP {out.stdout} {out.stderr}")
    return start


def big_chat_bench(build_dir, workdir, fake):
    """A fresh gateway passing everything through: its memory at rest, then the 50 MB chat against curl
    posting the very request the gateway made straight to the fake, and the gateway's peak memory."""
    chat_path = os.path.join(workdir, "chat50.json")
    upstream_path = os.path.join(workdir, "upstream50.json")
    payload = big_chat_file(chat_path)
    # Pictures of 1000×625 are within every model's rule: as PNGs they go as they came.
    gateway = Gateway(build_dir, workdir, "whole", fake.url, "max_images=1000\nimage_format=png\n")
    try:
        ask(gateway.port, kiru_chat([{"role": "user", "content": "Привет"}]))
        rss_idle = gateway.status_kib("VmRSS")
        fake.records()
        via, direct, logs = [], [], []
        hwm = None
        for run in range(5):
            mark = gateway.mark()
            start = curl_post(f"http://127.0.0.1:{gateway.port}/api/chat", chat_path)
            logs.append(gateway.request_log(mark, payload))
            rec = fake.records()[-1]
            via.append({"whole": rec["done"] - start, "first": rec["first"] - start,
                        "transfer": rec["done"] - rec["first"], "bytes": rec["bytes"]})
            if hwm is None:
                hwm = gateway.status_kib("VmHWM")
                fake.save_last_body(upstream_path)
            start = curl_post(fake.url + "/chat/completions", upstream_path)
            rec = fake.records()[-1]
            direct.append({"whole": rec["done"] - start, "first": rec["first"] - start,
                           "transfer": rec["done"] - rec["first"], "bytes": rec["bytes"]})
    finally:
        gateway.stop()
    return {"payload": payload, "rss_idle_kib": rss_idle, "hwm_kib": hwm, "via": via, "direct": direct,
            "logs": logs}


# -- realistic screenshots: a code editor, a file list and a terminal in small "text", a camera picture ----

GLYPH_W, GLYPH_H = 8, 16


def _glyphs(rng, n=120):
    """Letter-like cells: a few strokes each, with anti-aliased edges."""
    glyphs = []
    for _ in range(n):
        g = [[0] * GLYPH_W for _ in range(GLYPH_H)]
        top, bottom = rng.choice([(3, 12), (1, 12), (5, 12), (3, 15)])
        for _ in range(rng.randint(2, 4)):
            if rng.random() < 0.5:
                x = rng.randint(1, 6)
                for y in range(top, bottom):
                    g[y][x] = 255
                    g[y][x + 1] = max(g[y][x + 1], rng.choice((60, 110, 170)))
            else:
                y = rng.randint(top, bottom - 1)
                for x in range(1, 7):
                    g[y][x] = max(g[y][x], rng.choice((200, 255)))
                    g[y - 1][x] = max(g[y - 1][x], rng.choice((0, 40, 90)))
        glyphs.append(g)
    return glyphs


def _render(glyphs, fg, bg):
    """Each glyph as its rows of RGB bytes in these colours."""
    out = []
    for g in glyphs:
        rows = []
        for r in g:
            px = bytearray()
            for a in r:
                px += bytes((fg[c] * a + bg[c] * (255 - a)) // 255 for c in range(3))
            rows.append(bytes(px))
        out.append(rows)
    return out


def screen_png(seed, width=3840, height=2160):
    rng = random.Random(seed)
    glyphs = _glyphs(rng)
    # Each column's background and the text colours on it (syntax highlighting in the editor).
    palettes = [((236, 240, 246), [(40, 40, 120), (30, 30, 30)]),
                ((30, 30, 30), [(212, 212, 212), (86, 156, 214), (206, 145, 120), (106, 153, 85), (197, 134, 192)]),
                ((20, 24, 28), [(80, 200, 120), (200, 200, 200), (220, 100, 90)])]
    schemes = [([_render(glyphs, fg, bg) for fg in fgs], [bytes(bg) * GLYPH_W] * GLYPH_H) for bg, fgs in palettes]
    # Per column: width, palette, indents, line lengths in characters, share of empty lines, line numbers.
    columns = [(480, 0, (0, 2, 4, 6), (6, 28), 0.05, False),  # the file list
               (2400, 1, (0, 4, 8, 8, 12, 16), (4, 80), 0.15, True),  # the code being discussed
               (960, 2, (0,), (10, 110), 0.1, False)]  # a terminal
    title_h = 40
    rows = [bytes((0x30 + seed * 7 % 64, 0x5A, 0x8C)) * width] * title_h
    number = 0
    while len(rows) < height:
        lines = min(GLYPH_H, height - len(rows))
        number += 1
        segments = []
        for w, s, indents, (shortest, longest), empty, numbered in columns:
            sets, space = schemes[s]
            n = w // GLYPH_W
            cells = []
            if numbered:  # the first ten glyphs stand for digits
                cells = [sets[0][int(d)] for d in f"{number:>4}".replace(" ", "0")] + [None, None]
            if rng.random() >= empty:
                cells += [None] * rng.choice(indents)
                end = len(cells) + rng.randint(shortest, longest)
                while len(cells) < end:
                    colour = rng.choice(sets)
                    cells.extend(colour[rng.randrange(len(colour))] for _ in range(rng.randint(1, 9)))
                    cells.append(None)
            cells = (cells + [None] * n)[:n]
            segments.append((cells, space))
        for r in range(lines):
            rows.append(b"".join(b"".join(space[r] if c is None else c[r] for c in cells)
                                 for cells, space in segments))
    # The interviewer's camera over the terminal: a photo, whose sensor noise does not compress.
    cam_w, cam_h = 960, 540
    cam_x = width - cam_w
    noise = bytes(range(4)) * 64
    cx, cy, radius = cam_w // 2 + rng.randint(-100, 100), cam_h // 2 + 40, 170
    for i in range(cam_h):
        shade = 60 + i * 80 // cam_h
        wall = bytes((shade, shade + 10, shade + 25))
        skin = bytes((min(255, shade + 120), shade + 80, shade + 60))
        dy = i - cy
        half = int((radius * radius - dy * dy) ** 0.5) if abs(dy) < radius else 0
        if i > cy + radius // 2:
            half = max(half, min(cam_w // 2, (i - cy) * 2))  # shoulders
        left, right = max(0, cx - half), min(cam_w, cx + half)
        line = wall * left + skin * (right - left) + wall * (cam_w - right)
        noisy = int.from_bytes(line, "big") ^ int.from_bytes(rng.randbytes(cam_w * 3).translate(noise), "big")
        y = title_h + i
        rows[y] = rows[y][:cam_x * 3] + noisy.to_bytes(cam_w * 3, "big")
    return png_file(width, height, rows, 6)


SCREENS_VERSION = 2


def screenshots(build_dir, count=10):
    """Ten distinct 4K screenshots, drawn once (on both cores) and kept in the build directory."""
    folder = os.path.join(build_dir, "gateway_bench_screens")
    paths = [os.path.join(folder, f"screen-v{SCREENS_VERSION}-{i}.png") for i in range(count)]
    missing = [i for i, p in enumerate(paths) if not os.path.exists(p)]
    if missing:
        os.makedirs(folder, exist_ok=True)
        for name in os.listdir(folder):  # drawn by an older version of this program
            if not name.startswith(f"screen-v{SCREENS_VERSION}-"):
                os.remove(os.path.join(folder, name))
        print(f"drawing {len(missing)} 4K screenshots once into {folder} ...", flush=True)
        with concurrent.futures.ProcessPoolExecutor(2) as pool:
            for i, data in zip(missing, pool.map(screen_png, missing)):
                with open(paths[i] + ".tmp", "wb") as f:
                    f.write(data)
                os.replace(paths[i] + ".tmp", paths[i])
    result = []
    for p in paths:
        with open(p, "rb") as f:
            result.append(f.read())
    return result


# The ways part 4 compares, each in a gateway of its own: (label, model, settings). A gpt-5 model's rule is the
# previous default's size, 2048×1152 for a 4K screen, and image_format=png its format.
SCREEN_WAYS = [
    ("before: PNG, long side 2048", "gpt-5", "image_format=png\n"),
    ("gpt-4o-mini, JPEG", "gpt-4o-mini", ""),
    ("no profile, JPEG", MODEL, ""),
]


def screens_bench(build_dir, workdir, fake):
    pngs = screenshots(build_dir)
    messages = []
    for i, png in enumerate(pngs):
        messages.append(screenshot_message(f"Вот задача, часть {i + 1}.", png))
        messages.append({"role": "assistant", "content": f"Понял часть {i + 1}: нужно обойти граф в ширину."})
    question = {"role": "user", "content": "Какое решение здесь лучше и почему?"}
    # Nine screens (four new pictures to prepare), the tenth added (one new), and a follow-up (none new).
    nine = kiru_chat(messages[:-2] + [question])
    ten = kiru_chat(messages + [question])
    again = kiru_chat(messages + [question, {"role": "assistant", "content": "Обход в ширину с очередью."},
                                  {"role": "user", "content": "А какая у него сложность?"}])
    base64_bytes = sum(len(base64.b64encode(p)) for p in pngs)

    def run(gateway, body):
        mark = gateway.mark()
        fake.records()
        ask(gateway.port, body)
        log = gateway.request_log(mark, len(body))
        return fake.records()[-1]["bytes"], log

    ways = []
    for n, (label, model, extra) in enumerate(SCREEN_WAYS):
        gateway = Gateway(build_dir, workdir, f"screens-{n}", fake.url, extra, model=model)
        try:
            ways.append({"label": label, "runs": [run(gateway, body) for body in (nine, ten, again)]})
        finally:
            gateway.stop()
    return {"chat": len(ten), "base64": base64_bytes, "png_sizes": [len(p) for p in pngs], "ways": ways,
            "quality": jpeg_quality(build_dir)}


def jpeg_quality(build_dir):
    """Per model: the luma SSIM of the screens as JPEG at each quality, from jpeg_quality_bench."""
    program = os.path.join(build_dir, "jpeg_quality_bench")
    if not os.access(program, os.X_OK):
        return None
    folder = os.path.join(build_dir, "gateway_bench_screens")
    files = sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.startswith(f"screen-v{SCREENS_VERSION}-"))
    result = {}
    for model in ("gpt-4o-mini", "claude-3-5-sonnet-latest", MODEL):
        out = subprocess.run([program, model] + files, capture_output=True, text=True, timeout=600, check=True)
        rows, chosen = [], None
        for line in out.stdout.splitlines():
            parts = line.split()
            if parts[0] == "chosen":
                chosen = (int(parts[1]), parts[2])
            else:
                rows.append((int(parts[0]), float(parts[1]), float(parts[2]), float(parts[3])))
        result[model] = {"rows": rows, "chosen": chosen}
    return result


# ---------------------------------------------------------------------------------------------------------

def load_average():
    """The one-minute load: others' work on this machine shows in every time below."""
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def say(text):
    """A paragraph of the report, wrapped; leading newlines kept."""
    body = text.lstrip("\n")
    print(text[:len(text) - len(body)] + textwrap.fill(body, 112, subsequent_indent="   "))


def mb(n):
    return f"{n / 1e6:.1f} MB"


def ms(v):
    return f"{v:.2f} ms" if v < 10 else f"{v:.1f} ms"


def main():
    if len(sys.argv) == 2 and sys.argv[1] == "--fake":
        serve_fake()
        return 0
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    build_dir = os.path.abspath(sys.argv[1])
    if not os.access(os.path.join(build_dir, "kiru-gateway"), os.X_OK):
        print(f"no kiru-gateway in {build_dir}", file=sys.stderr)
        return 2
    if not shutil.which("curl"):
        print("curl is needed (apt-get install curl)", file=sys.stderr)
        return 2

    began = time.monotonic()
    load_before = load_average()
    rows = []  # (figure, measured, goal, met)

    def row(name, measured, goal, met):
        rows.append((name, measured, goal, "-" if met is None else "yes" if met else "NO"))

    with tempfile.TemporaryDirectory(prefix="gateway-bench-") as workdir:
        screenshots(build_dir)  # drawn before anything is timed, on the first run
        fake = Fake()
        try:
            gateway = Gateway(build_dir, workdir, "first-byte", fake.url)
            try:
                first_byte = first_byte_bench(gateway, fake)
            finally:
                gateway.stop()
            big = big_chat_bench(build_dir, workdir, fake)
            shots = screens_bench(build_dir, workdir, fake)
        finally:
            fake.stop()

    print(f"\nkiru-gateway benchmark: {build_dir}/kiru-gateway against a fake model server on loopback, "
          f"{os.cpu_count()} cores, load average {load_before} before and {load_average()} after\n")
    say("1. Time to the first byte of an answer's body, straight to the fake and through the gateway: the same "
        "kept connections, the same answer (each: median / p99; gateway CPU: its user and system time per "
        "question).")
    print(f"   {'':<12}{'direct':>20}{'gateway':>20}{'added':>20}{'gateway CPU':>14}{'samples':>9}")
    for concurrency, samples in first_byte.items():
        d, g = samples["direct"], samples["gateway"]
        added_median = statistics.median(g) - statistics.median(d)
        added_p99 = percentile(g, 99) - percentile(d, 99)
        cpu_us = samples["cpu"] / len(g) * 1e6
        print(f"   {f'{concurrency} at once':<12}{ms(statistics.median(d)) + ' / ' + ms(percentile(d, 99)):>20}"
              f"{ms(statistics.median(g)) + ' / ' + ms(percentile(g, 99)):>20}"
              f"{ms(added_median) + ' / ' + ms(added_p99):>20}{f'{cpu_us:.0f} us':>14}{len(g):>9}")
        row(f"added to the first byte, {concurrency} at once, median", ms(added_median), "<= 2 ms",
            added_median <= 2)
        row(f"added to the first byte, {concurrency} at once, p99", ms(added_p99), "<= 10 ms", added_p99 <= 10)

    via = statistics.median(r["whole"] for r in big["via"])
    direct = statistics.median(r["whole"] for r in big["direct"])
    say(f"\n2. A {mb(big['payload'])} chat of twenty screenshots, passed through whole "
        f"({mb(big['via'][0]['bytes'])} upstream) and posted with curl: from starting curl until the model's "
        "server has the last byte (all), split at the first byte it gets. Through the gateway the time to that "
        "byte covers reading the chat and preparing it (prepare, from the gateway's log); curl direct posts the "
        "gateway's upstream request to the fake itself.")
    print(f"   {'run':<5}{'gateway: to 1st byte':>21}{'prepare':>9}{'sending':>10}{'all':>10}"
          f"{'curl direct: to 1st byte':>27}{'sending':>10}{'all':>10}")
    for i, (v, d, log) in enumerate(zip(big["via"], big["direct"], big["logs"])):
        print(f"   {i + 1:<5}{ms(v['first'] * 1000):>21}{log.get('prepare', '?'):>9}{ms(v['transfer'] * 1000):>10}"
              f"{ms(v['whole'] * 1000):>10}{ms(d['first'] * 1000):>27}{ms(d['transfer'] * 1000):>10}"
              f"{ms(d['whole'] * 1000):>10}")
    row("50 MB chat until the model's server has it, gateway / curl",
        f"{via / direct:.2f}x ({ms(via * 1000)} / {ms(direct * 1000)})", "<= 1.2x", via / direct <= 1.2)
    hwm = big["hwm_kib"] * 1024
    print(f"   gateway memory: {mb(big['rss_idle_kib'] * 1024)} RSS before, {mb(hwm)} at its peak (VmHWM) after "
          "the first run")
    row("peak memory with the 50 MB chat / the chat", f"{hwm / big['payload']:.2f}x ({mb(hwm)})", "<= 3x",
        hwm <= 3 * big["payload"])

    idle = big["rss_idle_kib"] * 1024
    print(f"\n3. Memory at rest, after starting and answering one small question: {mb(idle)} RSS")
    row("memory at rest (RSS)", mb(idle), "<= 15 MB", idle <= 15e6)

    print(f"\n4. A question after ten 3840x2160 screenshots (PNGs of {mb(min(shots['png_sizes']))} to "
          f"{mb(max(shots['png_sizes']))}, {mb(shots['base64'])} of base64 in all)")
    print(f"   passing everything through: the chat as Kiru sends it, {mb(shots['chat'])}")
    print(f"   {'':<30}{'bytes upstream':>16}{'4 new: prepare':>16}{'1 new: prepare':>16}{'none new: prepare':>19}")
    for way in shots["ways"]:
        (b1, l1), (b2, l2), (b3, l3) = way["runs"]
        print(f"   {way['label']:<30}{mb(b2):>16}{l1.get('prepare', '?'):>16}{l2.get('prepare', '?'):>16}"
              f"{l3.get('prepare', '?'):>19}")
    prepare_ms = lambda log: float(log.get("prepare", "nan").rstrip("ms") or "nan")
    for way in shots["ways"]:
        (b1, l1), (b2, l2), _ = way["runs"]
        ratio = b2 / shots["chat"]
        row(f"bytes upstream, {way['label']} / everything passed", f"1/{1 / ratio:.1f} ({mb(b2)})", "<= 1/15",
            ratio <= 1 / 15)
        row(f"prepare, 4 new 4K pictures, {way['label']}", l1.get("prepare", "?"), "<= 300 ms",
            prepare_ms(l1) <= 300)
        row(f"prepare, 1 new 4K picture, {way['label']}", l2.get("prepare", "?"), "<= 150 ms",
            prepare_ms(l2) <= 150)
    if shots["quality"]:
        print("   JPEG of the screens (4:4:4) by quality: luma SSIM against the lossless picture of the same size, "
              "worst / mean over the ten, and mean bytes")
        for model, q in shots["quality"].items():
            chosen, size = q["chosen"]
            print(f"   {model} ({size}):")
            for quality, worst, mean, nbytes in q["rows"]:
                mark = "  <- the gateway's" if quality == chosen else ""
                print(f"      q{quality:<4}{worst:.4f} / {mean:.4f}{nbytes / 1e3:>10.0f} kB{mark}")
            lowest = next((r[0] for r in q["rows"] if r[1] >= 0.97), None)
            at = next((r for r in q["rows"] if r[0] == chosen), None)
            row(f"JPEG quality for {model}: lowest with SSIM >= 0.97 / the gateway's",
                f"q{lowest} / q{chosen} (SSIM {at[1]:.4f})" if at else f"q{lowest} / q{chosen}", "-", None)
    else:
        print("   (no jpeg_quality_bench in the build directory: configure with -DKIRU_BUILD_BENCH=ON)")

    print("\nSummary")
    w = max(len(r[0]) for r in rows)
    mw = max(len(r[1]) for r in rows)
    print(f"   {'figure':<{w}}  {'measured':<{mw}}  {'goal':<9} met")
    for name, measured, goal, met in rows:
        print(f"   {name:<{w}}  {measured:<{mw}}  {goal:<9} {met}")
    print(f"\n(the whole run took {time.monotonic() - began:.0f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
