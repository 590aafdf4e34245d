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
does not wait). Needs only Debian's python3 standard library.
"""

import http.server
import json
import os
import queue
import sys
import threading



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

    def hold(self):
        self._released.clear()

    def release(self):
        self._released.set()

    def wait_request(self, timeout=60):
        return self._taken.get(timeout=timeout)

    def close(self):
        self._released.set()
        self._httpd.shutdown()
        self._httpd.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
