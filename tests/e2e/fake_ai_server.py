"""A fake AI service over plain HTTP for the end-to-end tests: records every request, answers as scripted.

The test build (build-test, configured by scripts/test.sh) compiles in the base URL http://127.0.0.1:18443, as
the program talks to the local gateway. This server listens there:

    from fake_ai_server import FakeAIServer, reply_stream

    with FakeAIServer() as ai:                       # http://127.0.0.1:18443, one test at a time
        ai.answer(200, reply_stream("Hel", "lo"))    # answers are used in order; when none is left,
        ai.answer(500, b"oops")                      # the last one used repeats
        ...                                          # drive the page; it posts to /api/chat
        req = ai.wait_request()                      # the next request not yet taken (waits for it)
        req.method, req.path, req.body               # "POST", "/api/chat", the exact body bytes
        req.headers                                  # [(name, value), ...] as sent, in order
        req.header("content-type")                   # by name, any case; None when absent
        req.json()                                   # the body parsed
        ai.requests                                  # every request so far

Before any answer is scripted the server answers 200 with reply_stream("ok"). `ai.hold()` keeps every
answer back until `ai.release()`, for tests of a call still in flight (the window stays usable, quitting
does not wait).

An answer can also go out a piece at a time, each when the test says so (chunked, as the gateway streams):

    stream = ai.stream()                             # scripted like answer(); the head goes out at once
    stream.send("Hel")                               # data lines for these pieces; returns once written
    stream.send_bytes(b": a comment\n")              # any bytes as one chunk
    stream.send_each(["a", "b"])                     # a chunk for each piece, written back to back
    stream.end()                                     # the body ends cleanly (or stream.cut(): the
                                                     # connection closes in the middle of the body)
    stream.sent_at                                   # time.time() just before each send's bytes were written
    stream.wait_closed()                             # True once the program has closed the connection (a
                                                     # call given up), False if it has not within the time

Needs only Debian's python3 standard library.
"""

import http.server
import json
import os
import queue
import socket
import sys
import threading
import time



def build_port(default=18443):
    """The port of the AI base URL compiled into the build under test (18443 in the test build)."""
    build_dir = os.environ.get("KIRU_BUILD_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                 "..", "..", "build-test")
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("KIRU_AI_BASE_URL:"):
                    return int(line.strip().rsplit(":", 1)[1])
    except (OSError, ValueError):
        pass
    return default


PORT = build_port()


def reply_stream(*pieces, done=True):
    """The body of a streamed answer carrying these pieces, as data lines."""
    lines = [b"data: " + json.dumps({"content": p}).encode() + b"\n" for p in pieces]
    if done:
        lines.append(b"data: [DONE]\n")
    return b"".join(lines)


class Stream:
    """An answer whose body is sent as the test says, one step at a time; see the module's help."""

    def __init__(self, status=200):
        self.status = status
        self.sent_at = []
        self._steps = queue.Queue()
        self._over = False
        self._closed = threading.Event()

    def send(self, *pieces):
        self.send_bytes(reply_stream(*pieces, done=False))

    def send_bytes(self, data):
        self._do(("chunks", [bytes(data)]))

    def send_each(self, pieces):
        self._do(("chunks", [reply_stream(p, done=False) for p in pieces]))

    def end(self):
        self._do(("end", None))

    def cut(self):
        self._do(("cut", None))

    def wait_closed(self, timeout=30):
        return self._closed.wait(timeout)

    def _watch(self, connection):
        """The client sends nothing after its request: whatever a read returns means it has closed."""
        try:
            connection.recv(1)
        except OSError:
            pass
        self._closed.set()

    def _do(self, step, timeout=60):
        if self._over:
            raise RuntimeError("the stream has already ended")
        written = threading.Event()
        self._steps.put((step, written))
        if not written.wait(timeout):
            raise TimeoutError("the answer's head never went out (no request came for it?)")

    def _serve(self, handler):
        """Runs in the server's thread for the request this stream answers."""
        handler.send_response(self.status)
        handler.send_header("Content-Type", "text/event-stream")
        handler.send_header("Transfer-Encoding", "chunked")
        handler.send_header("Connection", "close")
        handler.end_headers()
        handler.wfile.flush()
        threading.Thread(target=self._watch, args=(handler.connection,), daemon=True).start()
        while True:
            (kind, data), written = self._steps.get()
            try:
                if kind == "chunks":
                    self.sent_at.append(time.time())
                    for chunk in data:
                        handler.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                    handler.wfile.flush()
                    continue
                self._over = True
                if kind == "end":
                    handler.wfile.write(b"0\r\n\r\n")
                    handler.wfile.flush()
                else:
                    handler.connection.shutdown(socket.SHUT_RDWR)
                return
            finally:
                written.set()


class Request:
    def __init__(self, method, path, headers, body):
        self.method, self.path, self.headers, self.body = method, path, headers, body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"Request({self.method} {self.path}, {self.headers}, {len(self.body)} bytes)"


class FakeAIServer:
    def __init__(self, port=PORT):
        self.requests = []
        self._taken = queue.Queue()
        self._answers = []
        self._last = (200, reply_stream("ok"))
        self._lock = threading.Lock()
        self._streams = []
        self._released = threading.Event()
        self._released.set()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _serve(self):
                length = int(self.headers.get("content-length") or 0)
                body = self.rfile.read(length) if length else b""
                req = Request(self.command, self.path, list(self.headers.items()), body)
                with owner._lock:
                    owner.requests.append(req)
                    if owner._answers:
                        owner._last = owner._answers.pop(0)
                    status, answer = owner._last
                owner._taken.put(req)
                owner._released.wait()
                self.close_connection = True
                if isinstance(answer, Stream):
                    answer._serve(self)
                    return
                self.send_response(status)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Content-Length", str(len(answer)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(answer)
                self.close_connection = True

            do_POST = do_GET = _serve

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            def handle_error(self, request, client_address):
                # A client that went away (the program quit with a call in flight) is not a server fault.
                if not isinstance(sys.exc_info()[1], OSError):
                    super().handle_error(request, client_address)

        self._httpd = Server(("127.0.0.1", port), Handler)
        self._httpd.daemon_threads = True
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._thread.start()

    def answer(self, status, body):
        """Scripts the next answer (bytes or str)."""
        if isinstance(body, str):
            body = body.encode()
        with self._lock:
            self._answers.append((status, body))

    def stream(self, status=200):
        """Scripts the next answer as a Stream, sent as the test says, and returns it. A stream answers one
        request: script it once for each."""
        stream = Stream(status)
        with self._lock:
            self._answers.append((status, stream))
            self._streams.append(stream)
        return stream

    def hold(self):
        self._released.clear()

    def release(self):
        self._released.set()

    def wait_request(self, timeout=60):
        return self._taken.get(timeout=timeout)

    def close(self):
        self._released.set()
        # A stream the test left open is cut, so that its thread ends with the server.
        for stream in self._streams:
            if not stream._over:
                stream._over = True
                stream._steps.put((("cut", None), threading.Event()))
        self._httpd.shutdown()
        self._httpd.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
