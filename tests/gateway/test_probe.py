"""kiru-gateway probed from outside with what broke it or could: malformed request heads on raw sockets,
model servers that answer in unusual but ordinary ways, stalled and oversized requests, a huge screenshot,
a model server that echoes the key or redirects, a client that goes away, signals and settings files that
are no files. The harness (a gateway per test in front of a fake model server, SIGTERM and a clean exit at
the end) is test_gateway.py's.

    KIRU_BUILD_DIR=build python3 -m unittest -v tests/gateway/test_probe.py
"""

import http.server
import json
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from test_gateway import (  # noqa: E402
    GATEWAY, KEY, GatewayCase, audio_part, chat, gateway_env, image_part, parse_events, png, png_url,
    read_body, text_part, write_settings)
from fake_upstream import FakeUpstream, Request  # noqa: E402  (test_gateway put tests/e2e on the path)

# Long enough that no sound gateway comes near it; a hang becomes a failure instead of the suite's timeout.
DEADLINE = 30


# ---- raw HTTP ----

class RawResponse:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def __repr__(self):
        return f"RawResponse({self.status}, {self.headers}, {self.body[:200]!r})"


def _recv(sock):
    try:
        return sock.recv(65536)
    except (ConnectionResetError, BrokenPipeError):
        return b""


def read_response(sock, timeout=DEADLINE):
    """One response read off `sock`, or None when the connection ends before a response's head."""
    sock.settimeout(timeout)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            got = _recv(sock)
            if not got:
                if data:
                    raise AssertionError(f"the connection ended inside a response's head: {data!r}")
                return None
            data += got
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ", 2)
        if len(parts) < 2 or not parts[0].startswith("HTTP/"):
            raise AssertionError(f"not an HTTP response: {data[:200]!r}")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        if "chunked" in headers.get("transfer-encoding", "").lower():
            while not rest.endswith(b"0\r\n\r\n"):
                got = _recv(sock)
                if not got:
                    break
                rest += got
            body = dechunk(rest)
        elif "content-length" in headers:
            length = int(headers["content-length"])
            while len(rest) < length:
                got = _recv(sock)
                if not got:
                    break
                rest += got
            body = rest[:length]
        else:
            while True:
                got = _recv(sock)
                if not got:
                    break
                rest += got
            body = rest
        return RawResponse(int(parts[1]), headers, body)
    except socket.timeout:
        raise AssertionError(f"neither a response nor the connection's end within {timeout} s: {data[:200]!r}")


def dechunk(data):
    out = b""
    while data:
        size_line, _, data = data.partition(b"\r\n")
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            break
        out += data[:size]
        data = data[size + 2:]
    return out


def raw_exchange(port, data, timeout=DEADLINE):
    """Sends `data` as it is on a new connection and reads one response (None: closed without one)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        return read_response(s, timeout)


def wait_closed(sock, deadline):
    """Reads until the peer ends the connection; an AssertionError when it is still open at `deadline`."""
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise socket.timeout()
            sock.settimeout(left)
            if not _recv(sock):
                return
    except socket.timeout:
        raise AssertionError("the gateway kept the connection open")


def closed_or_readable(sock):
    readable, _, _ = select.select([sock], [], [], 0)
    return bool(readable)


def head_bytes(lines, body=b""):
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


QUESTION = json.dumps(chat("вопрос"), ensure_ascii=False).encode()


def chat_request(port, target="/api/chat", hosts=None, length=None, extra=()):
    """POST of a question with these head fields; `length` replaces Content-Length (and the body goes)."""
    hosts = [f"127.0.0.1:{port}"] if hosts is None else hosts
    lines = [f"POST {target} HTTP/1.1", *[f"Host: {h}" for h in hosts], "Content-Type: application/json",
             f"Content-Length: {len(QUESTION) if length is None else length}", *extra]
    return head_bytes(lines, QUESTION if length is None else b"")


# ---- what a model server sends ----

def sse(obj):
    return b"data: " + json.dumps(obj, ensure_ascii=False).encode() + b"\n\n"


def delta(d, finish=None):
    return sse({"id": "chatcmpl-1", "object": "chat.completion.chunk", "created": 0, "model": "fake-model",
                "choices": [{"index": 0, "delta": d, "finish_reason": finish}]})


def completion(content):
    return {"id": "chatcmpl-1", "object": "chat.completion", "created": 0, "model": "fake-model",
            "choices": [{"index": 0, "message": {"role": "assistant", "content": content},
                         "finish_reason": "stop"}],
            "usage": {"prompt_tokens": 9, "completion_tokens": 1, "total_tokens": 10}}


class RawAnswer:
    """A FakeUpstream chat answer written exactly as given: chunked when `chunks` is a list, else with a
    Content-Length."""

    def __init__(self, status, headers, body=b"", chunks=None):
        self.status, self.headers, self.body, self.chunks = status, headers, body, chunks

    def serve(self, h):
        h.send_response(self.status)
        for name, value in self.headers.items():
            h.send_header(name, value)
        if self.chunks is None:
            h.send_header("Content-Length", str(len(self.body)))
            h.end_headers()
            h.wfile.write(self.body)
        else:
            h.send_header("Transfer-Encoding", "chunked")
            h.end_headers()
            for c in self.chunks:
                h.send_chunk(c)
            h.end_stream()


class HeldAnswer:
    """A FakeUpstream chat answer that holds on (after its head, if asked) and notes when the gateway ends
    the connection."""

    def __init__(self, after_head):
        self.after_head = after_head
        self.asked = threading.Event()
        self.closed = threading.Event()

    def serve(self, h):
        if self.after_head:
            h.start_stream()
            h.event(h.chunk({"role": "assistant", "content": ""}))
        self.asked.set()
        h.close_connection = True
        while True:
            readable, _, _ = select.select([h.connection], [], [], 120)
            if not readable:
                return
            try:
                data = h.connection.recv(65536)
            except OSError:
                data = b""
            if not data:
                self.closed.set()
                return


def flat_png(width, height, rgb=(40, 90, 160)):
    """An RGB PNG of one colour, compressed in pieces: even 16384×16384 is well under a megabyte."""
    row = b"\x00" + bytes(rgb) * width
    per_block = max(1, (1 << 20) // len(row))
    z = zlib.compressobj(9)
    idat = []
    left = height
    while left:
        n = min(left, per_block)
        idat.append(z.compress(row * n))
        left -= n
    idat.append(z.flush())

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", b"".join(idat)) +
            chunk(b"IEND", b""))


class ScriptedUpstream:
    """A model server whose answers the test writes: `answers` maps a path's ending ("/chat/completions",
    "/models", "/audio/transcriptions") to a function of the Request giving (status, headers, body bytes).
    Anything else is 404. Every request is kept in `requests`."""

    def __init__(self):
        self.requests = []
        self.answers = {}
        self._lock = threading.Lock()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _serve(self):
                try:
                    if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
                        body = b""
                        while True:
                            size = int(self.rfile.readline().split(b";")[0], 16)
                            if size == 0:
                                self.rfile.readline()
                                break
                            body += self.rfile.read(size)
                            self.rfile.readline()
                    else:
                        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                    req = Request(self.command, self.path, list(self.headers.items()), body, False)
                    with owner._lock:
                        owner.requests.append(req)
                        answer = next((fn for suffix, fn in owner.answers.items()
                                       if self.path.split("?")[0].endswith(suffix)), None)
                    if answer is None:
                        status, headers, data = 404, {"Content-Type": "text/plain"}, b"no route"
                    else:
                        status, headers, data = answer(req)
                    self.send_response(status)
                    for name, value in headers.items():
                        self.send_header(name, value)
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                except (OSError, ValueError):
                    self.close_connection = True

            do_GET = do_POST = _serve

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass

        self._httpd = Server(("127.0.0.1", 0), Handler)
        self.port = self._httpd.server_address[1]
        self.base_url = f"http://127.0.0.1:{self.port}/v1"
        threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()

    def close(self):
        self._httpd.shutdown()
        self._httpd.server_close()


def echo(status, content_type, template, extra_headers=None):
    """An answer that puts the request's Authorization header where the template says {auth}, and the bare
    token where it says {key}."""
    def answer(req):
        auth = req.header("Authorization") or ""
        body = template.replace("{auth}", auth).replace("{key}", auth.removeprefix("Bearer "))
        return status, {"Content-Type": content_type, **(extra_headers or {})}, body.encode()
    return answer


class FloodingModel:
    """A model server that answers every chat with pieces of 64 KiB as fast as they are taken, `limit` bytes
    in all before a proper end. `held` is set once a write has waited a second for room (the gateway stopped
    reading), `gone` when the gateway ended the connection before the end, `news` at either; `sent` counts
    the bytes."""

    def __init__(self, limit=128 << 20):
        self.limit, self.sent = limit, 0
        self.held, self.gone, self.news = threading.Event(), threading.Event(), threading.Event()
        self._closing = threading.Event()
        piece = "x" * (64 * 1024)
        self._piece = self._chunk(delta({"content": piece}))
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self.base_url = f"http://127.0.0.1:{self.port}/v1"
        threading.Thread(target=self._accept, daemon=True).start()

    @staticmethod
    def _chunk(data):
        return b"%x\r\n%s\r\n" % (len(data), data)

    def _accept(self):
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _write(self, conn, data):
        view = memoryview(data)
        while view:
            if self._closing.is_set():
                raise ConnectionAbortedError()
            _, writable, _ = select.select([], [conn], [], 1)
            if not writable:
                self.held.set()
                self.news.set()
                continue
            try:
                n = conn.send(view)
            except BlockingIOError:
                continue
            view = view[n:]
            self.sent += n

    def _serve(self, conn):
        with conn:
            try:
                conn.settimeout(DEADLINE)
                data = b""
                while b"\r\n\r\n" not in data:
                    got = conn.recv(65536)
                    if not got:
                        return
                    data += got
                head, _, body = data.partition(b"\r\n\r\n")
                length = int(re.search(rb"(?i)\r\ncontent-length: *(\d+)", head).group(1))
                while len(body) < length:
                    got = conn.recv(65536)
                    if not got:
                        return
                    body += got
                conn.setblocking(False)
                self._write(conn, b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                  b"Transfer-Encoding: chunked\r\n\r\n")
                while self.sent < self.limit:
                    self._write(conn, self._piece)
                self._write(conn, self._chunk(delta({}, finish="stop")) + self._chunk(b"data: [DONE]\n\n") +
                            b"0\r\n\r\n")
            except OSError:
                self.gone.set()
                self.news.set()

    def close(self):
        self._closing.set()
        self._listener.close()


def memory(pid):
    """The process's resident bytes now and at their peak (VmRSS, VmHWM)."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                fields[name] = int(value.split()[0]) * 1024
    return fields["VmRSS"], fields["VmHWM"]


def read_all(sock, timeout=DEADLINE):
    """Everything `sock` receives until the gateway ends the connection."""
    sock.settimeout(timeout)
    data = bytearray()
    while True:
        try:
            got = sock.recv(1 << 20)
        except (ConnectionResetError, BrokenPipeError):
            got = b""
        if not got:
            return bytes(data)
        data += got


def answer_pieces(data):
    """(status, the pieces' text, whether the body ended with its closing chunk) of a chunked event stream."""
    head, _, rest = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    body, at, whole = bytearray(), 0, False
    while True:
        line_end = rest.find(b"\r\n", at)
        if line_end < 0:
            break
        size = int(rest[at:line_end].split(b";")[0], 16)
        if size == 0:
            whole = True
            break
        body += rest[line_end + 2:line_end + 2 + size]
        at = line_end + 2 + size + 2
    pieces = [json.loads(event[6:])["content"] for event in body.decode().split("\n\n")
              if event.startswith("data: {")]
    return status, "".join(pieces), whole


class ProbeCase(GatewayCase):
    def assert_alive(self, gw):
        try:
            resp = self.post(gw, None, path="/api/health", method="GET")
            got = (resp.status, resp.read())
        except OSError as e:
            got = e
        self.assertEqual(got, (200, b"kiru-gateway"), f"the gateway stopped answering:\n{gw.output()[-4000:]}")

    def run_check(self, upstream, gateway=None, config=None):
        """`kiru-gateway --config FILE --check`: (exit code, stdout, stderr)."""
        if config is None:
            config = self.config_path()
            write_settings(config, {"upstream": upstream,
                                    "gateway": {"connect_s": "5", "first_byte_s": "10", **(gateway or {})}})
        try:
            done = subprocess.run([GATEWAY, "--config", config, "--check"], capture_output=True,
                                  env=gateway_env(), timeout=60)
        except subprocess.TimeoutExpired as e:
            self.fail(f"--check did not end: {e.stdout!r} {e.stderr!r}")
        out, err = done.stdout.decode(), done.stderr.decode()
        self.assert_clean(out + err)
        return done.returncode, out, err

    def wait_for(self, gw, condition, timeout=DEADLINE):
        """Waits until `condition()` holds, tested as the gateway's output comes."""
        with gw._cond:
            if not gw._cond.wait_for(lambda: condition() or gw.proc.poll() is not None, timeout) or \
                    not condition():
                raise AssertionError(f"not seen on the gateway's stderr:\n{''.join(gw.err)}")

    def wait_lines(self, gw, text, count, timeout=DEADLINE):
        """Waits until `count` lines of the gateway's standard error hold `text`."""
        def seen():
            return sum(text in line for line in gw.err)
        with gw._cond:
            gw._cond.wait_for(lambda: seen() >= count or gw.proc.poll() is not None, timeout)
            if seen() < count:
                raise AssertionError(f"{seen()} lines with {text!r} on the gateway's stderr, not {count}:\n"
                                     f"{''.join(gw.err)}")


class RequestHeadTest(ProbeCase):
    def connecting(self, port):
        """A socket whose connection to the gateway is under way."""
        s = socket.socket()
        self.addCleanup(s.close)
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        return s

    def test_malformed_heads_are_refused_and_the_gateway_goes_on(self):
        # Each case on a gateway of its own, stopped within it: a sanitizer report at exit names its case.
        cases = [
            ("empty Host", dict(hosts=[""])),
            ("Host ::1", dict(hosts=["::1"])),
            ("Host ::1 and the port, unbracketed", dict(hosts=["::1:{port}"])),
            ("Host with an unclosed bracket", dict(hosts=["[::1"])),
            ("Host with a port past 65535", dict(hosts=["127.0.0.1:99999"])),
            ("Host with an empty port", dict(hosts=["127.0.0.1:"])),
            ("Host with a user part", dict(hosts=["evil@127.0.0.1:{port}"])),
            ("Content-Length abc", dict(length="abc")),
            ("Content-Length -1", dict(length="-1")),
            ("Content-Length past 64 bits", dict(length="18446744073709551616")),
            ("Content-Length 2^64-1", dict(length="18446744073709551615")),
            ("target without a leading /", dict(target="api/chat")),
            ("target *", dict(target="*")),
            ("two Host headers, a foreign one first", dict(hosts=["evil.example", "127.0.0.1:{port}"])),
            ("absolute target with a foreign authority", dict(target="http://evil.example/api/chat")),
            ("absolute target with a foreign host and our port", dict(target="http://evil.example:{port}/api/chat")),
        ]
        for name, fields in cases:
            with self.subTest(name):
                gw = self.start()
                port = gw.port
                fields = {k: [h.format(port=port) for h in v] if isinstance(v, list) else v.format(port=port)
                          for k, v in fields.items()}
                resp = raw_exchange(port, chat_request(port, **fields))
                if resp is not None:
                    self.assertGreaterEqual(resp.status, 400, resp)
                    self.assertLess(resp.status, 500, resp)
                self.assert_alive(gw)
                # The same request as it should be is answered: it was what the case changed that was refused.
                good = raw_exchange(port, chat_request(port, extra=["Connection: close"]))
                self.assertEqual(good.status, 200, good)
                self.assertEqual(parse_events(good.body.decode()), (["ok"], True))
                self.assertEqual(len(self.chat_requests()), 1, "the refused request reached the model")
                self.up.requests.clear()
                self.stop(gw)

    def test_log_line_gives_the_status_the_client_got(self):
        gw = self.start()
        port = gw.port
        line = re.compile(r"^\S+Z (\d{3}) POST ")
        cases = [
            ("Origin", chat_request(port, extra=["Origin: https://evil.example"]), 403),
            ("foreign Host", chat_request(port, hosts=[f"evil.example:{port}"]), 403),
            ("text/plain", chat_request(port).replace(b"application/json", b"text/plain"), 403),
            ("another path", chat_request(port, target="/api/other"), 404),
            ("announced 4 GB", chat_request(port, length="4194304000"), 413),
            ("not JSON", chat_request(port).replace(b'{"locale', b'!{"local'), 400),
        ]
        for name, data, status in cases:
            with self.subTest(name):
                logged = sum(bool(line.match(text)) for text in gw.err)
                resp = raw_exchange(port, data)
                self.assertEqual(resp.status if resp else None, status, resp)
                self.wait_for(gw, lambda: sum(bool(line.match(text)) for text in gw.err) > logged)
                last = [text for text in gw.err if line.match(text)][-1]
                self.assertEqual(line.match(last).group(1), str(status), last)

    def test_stalled_heads_and_bodies_hold_no_place_and_are_closed(self):
        gw = self.start()
        host = f"127.0.0.1:{gw.port}"
        stalls = [
            ("part of a head", f"POST /api/chat HTTP/1.1\r\nHost: {host}\r\nContent-Ty".encode()),
            ("a head and part of its body",
             head_bytes(["POST /api/chat HTTP/1.1", f"Host: {host}", "Content-Type: application/json",
                         "Content-Length: 1000"], b'{"messages": [')),
        ]
        held = [(name, data, self.connecting(gw.port)) for name, data in stalls for _ in range(70)]
        # All at once, so that no connection waits on another's handshake while its head's time runs.
        deadline = time.monotonic() + DEADLINE
        for name, data, s in held:
            _, writable, _ = select.select([], [s], [], max(0, deadline - time.monotonic()))
            self.assertTrue(writable, "a connection to the gateway was not made")
            self.assertEqual(s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR), 0)
            s.setblocking(True)
            s.sendall(data)
        # 140 stalled connections, more than max_requests (64): only whole bodies count as questions.
        self.assertEqual(self.answer(gw, chat("вопрос")), "ok")
        early = [name for name, _, s in held if closed_or_readable(s)]
        self.assertEqual(early, [], "stalled connections ended before the question was answered: the "
                                    "question did not come while they were open")
        # Each is ended by the gateway (a head within 10 s, a body stalled 30 s).
        deadline = time.monotonic() + 90
        for name, _, s in held:
            with self.subTest(name):
                wait_closed(s, deadline)
        self.assert_alive(gw)

    def test_announced_4gb_body_is_refused_before_64mib_and_the_connection_closed(self):
        gw = self.start()
        limit = 64 << 20
        s = socket.create_connection(("127.0.0.1", gw.port), timeout=DEADLINE)
        self.addCleanup(s.close)
        s.sendall(head_bytes(["POST /api/chat HTTP/1.1", f"Host: 127.0.0.1:{gw.port}",
                              "Content-Type: application/json", "Content-Length: 4194304000"]))
        s.setblocking(False)
        piece = b"x" * 65536
        sent, answered_at, data, closed = 0, None, b"", False
        # Sending goes on after the answer too: the connection must end, not read the body on.
        while not closed:
            readable, writable, _ = select.select([s], [s] if sent < limit else [], [], DEADLINE)
            if readable:
                got = _recv(s)
                if not got:
                    closed = True
                    break
                data += got
                if answered_at is None and b"\r\n\r\n" in data:
                    answered_at = sent
                continue
            if not writable:
                self.fail(f"after {sent} bytes: no answer, no end, no room to send within {DEADLINE} s "
                          f"(64 MiB is {limit}); received {data[:200]!r}")
            try:
                sent += s.send(piece)
            except BlockingIOError:
                continue
            except (BrokenPipeError, ConnectionResetError):
                closed = True
        s.setblocking(True)
        s.settimeout(5)
        try:
            while True:
                got = _recv(s)
                if not got:
                    break
                data += got
        except socket.timeout:
            pass
        self.assertTrue(data.startswith(b"HTTP/1.1 413"), f"{data[:300]!r} after {sent} bytes sent")
        self.assertIsNotNone(answered_at)
        self.assertLess(answered_at, limit)
        self.assertTrue(closed)
        self.assertLess(sent, limit, "the connection stayed open while 64 MiB were sent")
        self.assert_alive(gw)
        self.assertEqual(self.chat_requests(), [])


class ModelAnswerTest(ProbeCase):
    def test_ordinary_answers_that_end_unusually(self):
        words = [delta({"role": "assistant", "content": ""}), delta({"content": "Привет"}),
                 delta({"content": ", мир"})]
        finish = [delta({}, finish="stop")]
        stream = {"Content-Type": "text/event-stream"}
        cases = [
            # name, the model's answer, what the client gets
            ("[DONE] and the end of the body, chunked",
             RawAnswer(200, stream, chunks=words + finish + [b"data: [DONE]"]), "Привет, мир"),
            ("[DONE], one newline, the end", RawAnswer(200, stream, chunks=words + finish + [b"data: [DONE]\n"]),
             "Привет, мир"),
            ("[DONE], CRLF, the end", RawAnswer(200, stream, chunks=words + finish + [b"data: [DONE]\r\n"]),
             "Привет, мир"),
            ("[DONE] split across chunks, then the end",
             RawAnswer(200, stream, chunks=words + finish + [b"data: [DO", b"NE]"]), "Привет, мир"),
            ("[DONE] and the end, no finish reason", RawAnswer(200, stream, chunks=words + [b"data: [DONE]"]),
             "Привет, мир"),
            ("[DONE] and the end, Content-Length",
             RawAnswer(200, stream, body=b"".join(words + finish) + b"data: [DONE]"), "Привет, мир"),
            ("a whole completion, application/json",
             RawAnswer(200, {"Content-Type": "application/json"}, json.dumps(completion("Четыре")).encode()),
             "Четыре"),
            ("a whole completion, application/json; charset=utf-8",
             RawAnswer(200, {"Content-Type": "application/json; charset=utf-8"},
                       json.dumps(completion("Четыре"), ensure_ascii=False).encode()), "Четыре"),
        ]
        gw = self.start()
        for name, answer, expected in cases:
            with self.subTest(name):
                self.up._queue(answer)
                resp = self.post(gw, chat("вопрос"))
                raw, whole = read_body(resp)
                self.assertEqual(resp.status, 200, raw)
                self.assertTrue(whole, f"the answer broke off: {raw!r}")
                pieces, done = parse_events(raw)
                self.assertEqual(("".join(pieces), done), (expected, True), raw)
                self.assert_alive(gw)

                self.up._queue(answer)
                code, out, err = self.run_check({"url": self.up.base_url, "model": "fake-model"})
                self.assertEqual(code, 0, out + err)
                self.assertIn("OK", out)
                self.assertIn(expected, out)


class ImageProbeTest(ProbeCase):
    huge = None

    @classmethod
    def setUpClass(cls):
        cls.huge = png_url(flat_png(16384, 16384))

    def sent_user_texts_and_images(self):
        req = self.upstream_chat()
        texts, images = [], []
        for m in req.json()["messages"]:
            if m["role"] != "user":
                continue
            if isinstance(m["content"], str):
                texts.append(m["content"])
                continue
            for p in m["content"]:
                if p["type"] == "text":
                    texts.append(p["text"])
                elif p["type"] == "image_url":
                    images.append(p["image_url"]["url"])
        return req, "\n".join(texts), images

    def test_16384_square_screenshot_goes_as_a_note(self):
        small = png_url(png(320, 200, shade=5))
        cases = [
            ("alone", {}, chat([text_part("что на экране?"), image_part(self.huge)]), []),
            # It takes no place of a picture that can go: with room for one, the older small one goes.
            ("beside a small one, room for one", {"max_images": "1"},
             chat([text_part("старый экран"), image_part(small)], "ответ",
                  [text_part("что на экране?"), image_part(self.huge)]), [small]),
        ]
        for name, settings, body, expected_images in cases:
            with self.subTest(name):
                gw = self.start(gateway=settings)
                self.assertEqual(self.answer(gw, body), "ok")
                req, texts, images = self.sent_user_texts_and_images()
                self.assertEqual(images, expected_images)
                self.assertIn("что на экране?", texts)
                self.assertIn("Скриншот не передан", texts)
                self.assertNotIn(self.huge[-200:].encode(), req.body)
                self.assert_alive(gw)


class KeyEchoTest(ProbeCase):
    def setUp(self):
        super().setUp()
        self.echo = ScriptedUpstream()
        self.addCleanup(self.echo.close)

    def assert_no_key(self, text, where):
        self.assertNotIn(KEY, text, where)
        # Nor a piece of it, as a shortened text would cut it.
        self.assertNotIn(KEY[:12], text, where)

    def test_key_echoed_by_the_model_server_is_shown_nowhere(self):
        page = ("<html><head><title>{status}</title></head><body><h1>{status}</h1>"
                "<p>Authorization: {auth}</p></body></html>")
        # The bare key where a 300-character excerpt would cut it in two, whether the page is quoted with its
        # tags or without: shortened before the key is hidden, its first part would show.
        padded = "<html><body><p>" + "x" * 269 + " {key} </p></body></html>"
        stream = "text/event-stream"
        chat_cases = [
            ("401 JSON", echo(401, "application/json", '{"error": {"message": "Incorrect API key provided: '
                                                       '{auth}", "code": "invalid_api_key"}}')),
            ("400 JSON", echo(400, "application/json",
                              '{"error": {"message": "bad request from {auth}", "param": "{auth}"}}')),
            ("429 JSON", echo(429, "application/json", '{"error": {"message": "rate limit for {auth}"}}')),
            ("500 JSON", echo(500, "application/json", '{"error": "internal error; key {auth}"}')),
            ("401 HTML", echo(401, "text/html", page.replace("{status}", "401 Unauthorized"))),
            ("500 HTML", echo(500, "text/html", page.replace("{status}", "500 Internal Server Error"))),
            ("502 HTML, the bare key at the excerpt's end", echo(502, "text/html", padded)),
            ("400 JSON, the bare key at the excerpt's end",
             echo(400, "application/json", '{"error": {"message": "' + "x" * 280 + ' {key} is not valid"}}')),
            ("403 text", echo(403, "text/plain", "forbidden for {auth}")),
            ("200 HTML", echo(200, "text/html", page.replace("{status}", "Login"))),
            ("error event first", echo(200, stream, 'data: {"error": {"message": "key {auth} revoked"}}\n\n')),
            ("quota error event", echo(200, stream, 'data: {"error": {"message": "quota of {auth} exceeded", '
                                                    '"code": "insufficient_quota"}}\n\n')),
            ("error event after a piece",
             echo(200, stream, delta({"content": "Нача"}).decode() +
                  'data: {"error": {"message": "key {auth} revoked mid-answer"}}\n\n')),
        ]
        models_cases = [
            ("/models 401 JSON", echo(401, "application/json", '{"error": {"message": "no access for {auth}"}}')),
            ("/models 500 HTML", echo(500, "text/html", page.replace("{status}", "500"))),
            ("/models 200, not a list", echo(200, "text/html", page.replace("{status}", "Login"))),
        ]
        upstream = {"url": self.echo.base_url, "model": "fake-model", "api_key": KEY}
        gw = self.start(upstream=upstream)
        no_model = {"url": self.echo.base_url, "api_key": KEY}
        gw_no_model = self.start(upstream=no_model)

        def ask(gateway, body):
            resp = self.post(gateway, body)
            raw, _ = read_body(resp)
            return resp, raw

        for name, answer in chat_cases:
            with self.subTest(name):
                self.echo.answers = {"/chat/completions": answer}
                asked = len(self.echo.requests)
                resp, raw = ask(gw, chat("вопрос"))
                self.assertEqual(self.echo.requests[asked].header("Authorization"), f"Bearer {KEY}")
                self.assert_no_key(raw, "in the answer")
                self.assert_no_key(str(resp.getheaders()), "in the answer's head")
                code, out, err = self.run_check(upstream)
                self.assertNotEqual(code, 0, out)
                self.assert_no_key(out + err, "in --check's output")
        for name, answer in models_cases:
            with self.subTest(name):
                self.echo.answers = {"/models": answer}
                resp, raw = ask(gw_no_model, chat("вопрос"))
                self.assertNotEqual(resp.status, 200, raw)
                self.assert_no_key(raw, "in the answer")
                code, out, err = self.run_check(no_model)
                self.assertNotEqual(code, 0, out)
                self.assert_no_key(out + err, "in --check's output")
        with self.subTest("transcription 401 JSON"):
            self.echo.answers = {"/audio/transcriptions": echo(
                401, "application/json", '{"error": {"message": "Incorrect API key provided: {auth}"}}')}
            resp, raw = ask(gw, chat([audio_part(b"voice" * 50, "webm")]))
            self.assertNotEqual(resp.status, 200, raw)
            self.assert_no_key(raw, "in the answer")
        self.assertTrue(all(r.header("Authorization") == f"Bearer {KEY}" for r in self.echo.requests),
                        "the echo never saw the key: the cases prove nothing")
        for g in (gw, gw_no_model):
            self.stop(g)
            self.assert_no_key(g.output(), "on the gateway's standard error")


# What a model server may put in a name or a text to steer the terminal the gateway's output reaches (set
# the window's title, clear the screen, colour it, reorder what follows) or to forge a log line of its own.
FORGED_LINE = "2001-01-01T00:00:00Z 200 POST /api/chat in=1B model=forged-line"
HOSTILE = ("\x1b]0;PWNED-TITLE\x07\x1b[2J\x1b[31;1m\x7f\u009b31m\u0085\u202e\u2066\u200f\u2028\t\r\n" +
           FORGED_LINE + "\n")
HOSTILE_NAME = "hostile-model" + HOSTILE
BIDI = set("\u061c\u200e\u200f\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069")


def unprintable(text):
    """The characters of `text` that a terminal obeys or that start or reorder a line, but its line ends."""
    return [c for c in text if c != "\n" and (ord(c) < 0x20 or 0x7f <= ord(c) <= 0x9f or c in BIDI or
                                              c in "\u2028\u2029")]


class HostileTextTest(ProbeCase):
    def setUp(self):
        super().setUp()
        self.up.models = [HOSTILE_NAME]
        # No model named: the gateway takes the server's first, and says which.
        self.upstream = {"url": self.up.base_url, "api_key": KEY}

    def assert_printable(self, data, where):
        """`data`, bytes the gateway wrote, holds valid UTF-8 lines with no control character but their ends,
        and no line that the server wrote."""
        text = data.decode("utf-8")  # strict: an ill-formed sequence passed on is a failure here
        self.assertEqual(unprintable(text), [], f"{where}: {text!r}")
        self.assertNotIn("\n" + FORGED_LINE, "\n" + text, where)
        return text

    def test_check_prints_none_of_a_servers_escapes(self):
        raw_c1 = b"failed \x1b[2J \x9b31m \xc2\x9b31m \xe2\x80\xae \r\n" + FORGED_LINE.encode() + b"\n\xff"
        cases = [
            # name, the model's answer, the exit code, what stdout holds
            ("an answer", lambda: self.up.stream("работает" + HOSTILE), 0, "OK: the model answered: работает"),
            ("400 JSON", lambda: self.up.status(400, {"error": {"message": "плохой запрос" + HOSTILE}}), 1,
             "FAILED: Модель не приняла запрос: плохой запрос"),
            ("500 text with raw escapes and C1 bytes",
             lambda: self.up.status(500, raw_c1), 1, "FAILED:"),
            ("an error event first", lambda: self.up.stream_error_first("сломалась" + HOSTILE), 1,
             "FAILED: Модель прервала ответ: сломалась"),
        ]
        for name, answer, expected_code, fragment in cases:
            with self.subTest(name):
                answer()
                config = self.config_path()
                write_settings(config, {"upstream": self.upstream,
                                        "gateway": {"connect_s": "5", "first_byte_s": "10"}})
                done = subprocess.run([GATEWAY, "--config", config, "--check"], capture_output=True,
                                      env=gateway_env(), timeout=60)
                out = self.assert_printable(done.stdout, "--check's standard output")
                err = self.assert_printable(done.stderr, "--check's standard error")
                self.assert_clean(out + err)
                self.assertEqual(done.returncode, expected_code, out + err)
                self.assertIn("model: hostile-model ]0;PWNED-TITLE [2J [31;1m 31m ", out)
                self.assertIn(fragment, out)
                self.assertIn("no model set; using hostile-model ]0;PWNED-TITLE", err)
                # Every line is one the gateway writes.
                for line in out.splitlines():
                    self.assertRegex(line, r"^(settings|key|upstream|model|asking|OK|FAILED)\b", out)
                for line in err.splitlines():
                    self.assertRegex(line, r"^(kiru-gateway: not answered|no model set)", err)

    def test_log_lines_hold_none_of_a_servers_escapes(self):
        gw = self.start(upstream=self.upstream)
        self.up.stream("работает" + HOSTILE)
        self.answer(gw, chat("вопрос"))
        self.up.status(400, {"error": {"message": "плохой запрос" + HOSTILE}})
        self.refusal(gw, chat("вопрос"))
        self.up.stream("Нача", error_after=1, error_message="оборвалась" + HOSTILE)
        raw, whole = read_body(self.post(gw, chat("вопрос")))
        self.assertFalse(whole, raw)
        self.up.transcription_status(500, b"\x1b[2J\x9b31m\r\n" + FORGED_LINE.encode())
        self.refusal(gw, chat([audio_part(b"voice" * 50, "webm")]))
        self.stop(gw)

        self.assertEqual(b"".join(gw.raw["out"]), b"")
        err = self.assert_printable(b"".join(gw.raw["err"]), "the gateway's standard error")
        self.assertIn("no model set; using hostile-model ]0;PWNED-TITLE", err)
        self.assertIn(" model=hostile-model ]0;PWNED-TITLE [2J [31;1m 31m ", err)
        # The server's words stay, but for what was taken out; a byte that is no UTF-8 is already the
        # replacement character in the transcriber's text.
        self.assertIn("It said: плохой запрос ]0;PWNED-TITLE", err)
        self.assertRegex(err, r"the answer broke off: .*: оборвалась \]0;PWNED-TITLE")
        self.assertRegex(err, "could not be transcribed: .* 500:  \\[2J\ufffd31m 2001-01-01")
        # One log line for each request, the health check's included, and every one of them the gateway's.
        requests = [line for line in err.splitlines() if re.match(r"^\d{4}-\d\d-\d\dT", line)]
        self.assertEqual(len(requests), 5, err)
        for line in requests:
            self.assertRegex(line, r"^\S+ \d{3} (GET /api/health|POST /api/chat in=\d+B .* out=\d+B)$", err)


class RedirectTest(ProbeCase):
    def test_redirect_to_another_server_is_not_followed(self):
        other = FakeUpstream(models=["other-model"])
        self.addCleanup(other.close)
        other.set_default("ответ другого сервера")
        scripted = ScriptedUpstream()
        self.addCleanup(scripted.close)

        def moved(code, target):
            return lambda req: (code, {"Content-Type": "text/plain", "Location": target}, b"moved")

        gw = self.start(upstream={"url": scripted.base_url, "model": "fake-model", "api_key": KEY})
        gw_no_model = self.start(upstream={"url": scripted.base_url, "api_key": KEY})
        cases = []
        for code in (301, 302, 303, 307, 308):
            cases.append((f"chat {code}", gw, "/chat/completions", code, other.base_url + "/chat/completions"))
        cases += [
            ("models 302", gw_no_model, "/models", 302, other.base_url + "/models"),
            ("models 307", gw_no_model, "/models", 307, other.base_url + "/models"),
        ]
        for name, gateway, path, code, target in cases:
            with self.subTest(name):
                scripted.answers = {path: moved(code, target)}
                status, text = self.refusal(gateway, chat("вопрос"))
                self.assertEqual(status, 502, text)
                self.assertEqual("Сервер модели перенаправил запрос: проверьте url", text)
                self.assertEqual(other.requests, [])
        with self.subTest("transcription 307"):
            scripted.answers = {"/audio/transcriptions": moved(307, other.base_url + "/audio/transcriptions")}
            status, text = self.refusal(gw, chat([audio_part(b"voice" * 50, "webm")]))
            self.assertEqual(status, 502, text)
            self.assertIn("перенаправил", text)
        with self.subTest("--check, chat 302"):
            scripted.answers = {"/chat/completions": moved(302, other.base_url + "/chat/completions")}
            code, out, err = self.run_check({"url": scripted.base_url, "model": "fake-model", "api_key": KEY})
            self.assertNotEqual(code, 0, out)
            self.assertIn("перенаправил", out)
        self.assertEqual(other.requests, [], "the other server was asked")
        self.assertEqual(other.transcriptions, [])


class ClientGoneTest(ProbeCase):
    def test_client_gone_before_the_first_byte_closes_the_model_connection(self):
        gw = self.start()
        cases = [
            ("closed, the model has sent nothing", False, False),
            ("closed, the model has sent its head", True, False),
            ("reset, the model has sent nothing", False, True),
            ("reset, the model has sent its head", True, True),
        ]
        for name, after_head, reset in cases:
            with self.subTest(name):
                held = HeldAnswer(after_head)
                self.up._queue(held)
                s = socket.create_connection(("127.0.0.1", gw.port), timeout=DEADLINE)
                self.addCleanup(s.close)
                s.sendall(chat_request(gw.port))
                self.assertTrue(held.asked.wait(DEADLINE), "the question never reached the model")
                if reset:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()
                self.assertTrue(held.closed.wait(20),
                                f"the model's connection stayed open after the client went:\n{gw.output()[-3000:]}")
                self.assertEqual(self.answer(gw, chat("ещё вопрос")), "ok")


class SignalTest(ProbeCase):
    def sent_prompt_and_model(self):
        body = self.upstream_chat().json()
        return body["messages"][0]["content"], body["model"]

    def test_sighup_reloads_sigusr1_is_harmless_sigquit_stops(self):
        url = self.up.base_url
        gw = self.start(upstream={"url": url, "model": "first-model"}, gateway={"system_prompt": "Первые правила."})
        self.assertEqual(self.answer(gw, chat("вопрос")), "ok")
        self.assertEqual(self.sent_prompt_and_model(), ("Первые правила.", "first-model"))

        def settings(model, prompt, mode=0o600, **upstream):
            write_settings(gw.config, {"upstream": {"url": url, "model": model, **upstream},
                                       "gateway": {"listen": f"127.0.0.1:{gw.port}", "system_prompt": prompt}},
                           mode)

        # A question in flight across the reload ends on the settings it began with.
        stepped = self.up.stepped("до", " перезагрузки")
        conn = self.send(gw, chat("долгий вопрос"))
        self.assertEqual(self.sent_prompt_and_model(), ("Первые правила.", "first-model"))
        settings("second-model", "Вторые правила.")
        gw.proc.send_signal(signal.SIGHUP)
        self.wait_lines(gw, "settings reloaded", 1)
        for _ in range(3):
            stepped.step(timeout=DEADLINE)
        raw, whole = read_body(conn.getresponse())
        self.assertTrue(whole, raw)
        self.assertEqual(parse_events(raw), (["до", " перезагрузки"], True))
        self.assertEqual(self.answer(gw, chat("вопрос")), "ok")
        self.assertEqual(self.sent_prompt_and_model(), ("Вторые правила.", "second-model"))

        def replace(make):
            def do():
                if os.path.isdir(gw.config) and not os.path.islink(gw.config):
                    os.rmdir(gw.config)
                elif os.path.lexists(gw.config):
                    os.remove(gw.config)
                make()
            return do

        def text(content):
            def make():
                with open(gw.config, "w") as f:
                    f.write(content)
                os.chmod(gw.config, 0o600)
            return make

        broken = [
            ("a line that is no setting", replace(text(f"[upstream]\nurl={url}\nmodel=third-model\nnot a setting\n"))),
            ("a value out of range",
             replace(text(f"[upstream]\nurl={url}\nmodel=third-model\n[gateway]\nmax_requests=0\n"))),
            ("the file removed", replace(lambda: None)),
            ("a key in a file others may read",
             replace(lambda: settings("third-model", "Третьи.", mode=0o644, api_key=KEY))),
            ("a FIFO", replace(lambda: os.mkfifo(gw.config, 0o600))),
            ("a folder", replace(lambda: os.mkdir(gw.config, 0o700))),
        ]
        for n, (name, break_file) in enumerate(broken, start=1):
            with self.subTest(name):
                break_file()
                gw.proc.send_signal(signal.SIGHUP)
                self.wait_lines(gw, "not reloaded", n)
                self.assertEqual(self.answer(gw, chat("вопрос")), "ok")
                self.assertEqual(self.sent_prompt_and_model(), ("Вторые правила.", "second-model"))
        replace(lambda: None)()
        settings("fourth-model", "Четвёртые правила.")
        gw.proc.send_signal(signal.SIGHUP)
        self.wait_lines(gw, "settings reloaded", 2)
        self.assertEqual(self.answer(gw, chat("вопрос")), "ok")
        self.assertEqual(self.sent_prompt_and_model(), ("Четвёртые правила.", "fourth-model"))

        gw.proc.send_signal(signal.SIGUSR1)
        self.wait_lines(gw, "SIGUSR1", 1)
        self.assert_alive(gw)
        self.assertIsNone(gw.proc.poll())

        gw.proc.send_signal(signal.SIGQUIT)
        try:
            code = gw.proc.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            self.fail("SIGQUIT did not end the gateway")
        self.assertEqual(code, 0, gw.output())
        self.wait_lines(gw, "kiru-gateway: stopped", 1)
        self.assertNotIn(KEY, gw.output())


class FloodTest(ProbeCase):
    """A model server that streams as fast as it can, to a client that reads and to one that reads nothing:
    what waits to be written toward Kiru stays a few megabytes and an answer ends at max_answer_mb."""

    # What the gateway may hold beyond its resting size: less than the answer it passes on (the default
    # max_answer_mb), so that keeping what was written shows, and an eighth of the flood.
    bound = 16 << 20
    cap = 16 << 20

    def setUp(self):
        super().setUp()
        self.flood = FloodingModel()
        self.addCleanup(self.flood.close)
        # AddressSanitizer keeps what is freed resident in a quarantine of 256 MB; what the gateway itself
        # holds is seen only with a small one.
        self.env = {"ASAN_OPTIONS": gateway_env()["ASAN_OPTIONS"] + ":quarantine_size_mb=1"}

    def flooded_gateway(self):
        gw = self.start(upstream={"url": self.flood.base_url, "model": "fake-model"}, env=self.env)
        resting, _ = memory(gw.proc.pid)
        return gw, resting

    def assert_held_within_bound(self, gw, resting):
        _, peak = memory(gw.proc.pid)
        self.assertLess(peak - resting, self.bound,
                        f"the gateway grew from {resting >> 20} MB to {peak >> 20} MB; "
                        f"the model's server sent {self.flood.sent >> 20} MB")

    def test_a_reading_client_gets_the_answer_up_to_the_cap_broken_off(self):
        gw, resting = self.flooded_gateway()
        with socket.create_connection(("127.0.0.1", gw.port), timeout=DEADLINE) as s:
            s.sendall(chat_request(gw.port))
            status, text, whole = answer_pieces(read_all(s))
        self.assertEqual(status, 200)
        self.assertFalse(whole, "an answer cut at the cap ended like a whole one")
        self.assertEqual(len(text), self.cap)
        self.assertEqual(set(text), {"x"})
        self.assert_held_within_bound(gw, resting)
        gw.wait_stderr("(broken off)")
        self.assertIn("the answer broke off: the answer passed max_answer_mb (16 MB)", gw.output())
        self.assertTrue(self.flood.gone.wait(DEADLINE), "the model's request was not cancelled at the cap")
        self.assert_alive(gw)

    def test_a_client_that_reads_nothing_holds_the_model_back(self):
        gw, resting = self.flooded_gateway()
        s = socket.socket()
        self.addCleanup(s.close)
        # As little room toward the client as the system gives: what does not fit waits in the gateway.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(DEADLINE)
        s.connect(("127.0.0.1", gw.port))
        s.sendall(chat_request(gw.port))
        self.flood.news.wait(DEADLINE)
        self.assertTrue(self.flood.held.is_set(),
                        f"the gateway took all {self.flood.sent >> 20} MB the model's server sent")
        self.assert_held_within_bound(gw, resting)
        s.close()
        self.assertTrue(self.flood.gone.wait(DEADLINE), "the model's request outlived the client")
        gw.wait_stderr("(client gone)")
        self.assert_alive(gw)

    def test_clients_that_go_mid_answer(self):
        # libsoup may be the first to find the client gone, failing to write to it: the answer is then no
        # longer libsoup's to go on with, nor to end.
        gw, _ = self.flooded_gateway()
        for n, how in enumerate(("closed", "reset", "shut down"), 1):
            with self.subTest(how):
                s = socket.create_connection(("127.0.0.1", gw.port), timeout=DEADLINE)
                s.sendall(chat_request(gw.port))
                got = 0
                while got < (1 << 20):
                    data = s.recv(1 << 16)
                    self.assertTrue(data, "the answer ended before the client went")
                    got += len(data)
                if how == "reset":
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                elif how == "shut down":
                    s.shutdown(socket.SHUT_RDWR)
                s.close()
                self.wait_lines(gw, "(client gone)", n)
        self.assertNotIn("CRITICAL", gw.output())
        self.assert_alive(gw)

    def test_check_keeps_no_more_than_the_cap(self):
        def peak_of_check(url):
            config = self.config_path()
            write_settings(config, {"upstream": {"url": url, "model": "fake-model"},
                                    "gateway": {"connect_s": "5", "first_byte_s": "10"}})
            with tempfile.TemporaryFile() as out:
                proc = subprocess.Popen([GATEWAY, "--config", config, "--check"], stdout=out,
                                        stderr=subprocess.STDOUT, env=gateway_env(self.env))
                _, status, usage = os.wait4(proc.pid, 0)
                proc.returncode = os.waitstatus_to_exitcode(status)
                out.seek(0)
                text = out.read().decode("utf-8", "replace")
            self.assert_clean(text)
            # Of a check that printed a whole flood, its ends.
            if len(text) > 4000:
                text = text[:1000] + "\n…\n" + text[-2000:]
            return proc.returncode, text, usage.ru_maxrss * 1024

        code, text, resting = peak_of_check(self.up.base_url)
        self.assertEqual(code, 0, text)
        code, text, peak = peak_of_check(self.flood.base_url)
        self.assertEqual(code, 1, text)
        self.assertIn("FAILED: the answer broke off", text)
        self.assertIn("the answer broke off: the answer passed max_answer_mb (16 MB)", text)
        self.assertLess(peak - resting, self.bound, f"--check grew from {resting >> 20} MB to {peak >> 20} MB")


class SettingsFileTest(ProbeCase):
    def test_settings_that_are_no_regular_file_fail_at_once(self):
        fifo = os.path.join(self.dir, "gateway.fifo")
        os.mkfifo(fifo, 0o600)
        folder = os.path.join(self.dir, "gateway.d")
        os.mkdir(folder)
        cases = [("a FIFO", fifo, []), ("a FIFO, --check", fifo, ["--check"]),
                 ("a folder", folder, []), ("a character device", "/dev/zero", [])]
        for name, path, args in cases:
            with self.subTest(name):
                try:
                    done = subprocess.run([GATEWAY, "--config", path, *args], capture_output=True,
                                          env=gateway_env({"XDG_RUNTIME_DIR": self.dir}), timeout=DEADLINE)
                except subprocess.TimeoutExpired:
                    self.fail(f"kiru-gateway --config {path} did not end")
                err = done.stderr.decode()
                self.assert_clean(done.stdout.decode() + err)
                self.assertNotEqual(done.returncode, 0, err)
                self.assertIn(path, err + done.stdout.decode())


if __name__ == "__main__":
    unittest.main()
