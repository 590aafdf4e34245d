"""A fake OpenAI-compatible model server over plain HTTP, standing in for the model behind kiru-gateway.

    from fake_upstream import FakeUpstream

    with FakeUpstream(models=["fake-model"]) as up:      # 127.0.0.1, a free port unless port= is given
        up.base_url                                      # "http://127.0.0.1:<port>/v1"
        up.stream("Hel", "lo", delay=0.05)               # chat answers are used once each, in order;
        up.status(429, {"error": {"message": "slow down", "type": "rate_limit"}})
        up.stall()                                       # when none is left, the default answer ("ok")
        ...                                              # drive the gateway
        req = up.wait_request("/chat/completions")       # the next request to that path not yet taken
        req.method, req.path, req.body, req.chunked      # the body de-chunked when it came chunked
        req.headers, req.header("authorization")         # [(name, value), ...] as sent; by name, any case
        req.json()
        up.release()                                     # stalled answers go on with their pieces
        up.requests                                      # every request so far

Chat answers (POST /v1/chat/completions), each appended to the queue and returned:
    stream(*pieces, delay=0.0, reasoning=0, done=True, error_after=None, cut_after=None)
        a 200 event stream in chunked encoding, one event per chunk: the role chunk, `reasoning` chunks of
        reasoning_content after a `: keep-alive` comment, the pieces `delay` seconds apart, a chunk with
        finish_reason "stop", then `data: [DONE]` when `done`. error_after=k puts an error event in place
        of piece k and ends the stream cleanly ([DONE] still follows when `done`, as some servers send it);
        cut_after=k drops the connection in place of piece k, without the closing zero-length chunk.
    status(code, body=None, headers=None)   a plain answer: dict/list as JSON, str/bytes as text
    stream_error_first(message, code=None)  200, an error event before any chunk, end of stream
    stall() / stall_head(*pieces)           reads the request, sends nothing until release()
    stall_after_head(*pieces)               sends the head and role chunk, then nothing until release()
        After release() both go on as a normal stream of their pieces (the default's when none given);
        close() drops them instead.
    stepped(*pieces)                        head and role chunk at once, then one piece per step(), then
        one more step() for the end of the stream; step() waits until the request has come and the piece
        is written, and returns False once the client has gone (or the answer is over). up.step() steps the
        oldest stepped answer not over; each returned answer has its own step() too.
    set_default(*pieces, **stream_options)  the answer used when the queue is empty
    set_default_from(fn, **stream_options)  the same, with the pieces fn(request) returns for each request:
        an answer that can tell which question it belongs to

Voice uploads (POST /v1/audio/transcriptions, multipart/form-data with one non-empty `file` part that has a
filename, and a `model` field):
each well-formed one lands in `up.transcriptions` (Upload: n, filename, content_type, data, model, fields)
before its request can be taken, and is answered {"text": "транскрипт <n>"} unless set_transcript() gives a
function of the Upload, a table keyed by file bytes or filename, or a fixed text. transcription_status(code,
body) scripts a failure. A malformed upload is answered 400 and kept in `up.malformed` as (request, reason).
FakeUpstream(transcription=False) has no such endpoint (404, as a chat server without one). With
inference=True, whisper.cpp's own form (POST /inference) is answered as its server answers it: a form
without a file part with status 200 and {"error": …}, any other with {"text": "транскрипт"}.

FakeUpstream(key=K) answers every request without "Authorization: Bearer K" with 401, as a hosted service.

GET /v1/models lists the constructor's models (`up.models`). With `up.capabilities` set to {model: [...]},
POST /api/show answers as Ollama's does, with those capabilities ("vision" for a model that sees pictures).
Anything else is answered 404 (and recorded).

From the command line, for manual runs and the benchmark (serves the default answer until SIGTERM/SIGINT,
printing the base URL as its first line):

    python3 tests/e2e/fake_upstream.py --port 8089 --pieces 40 --delay 0.02

Needs only Debian's python3 standard library.
"""

import argparse
import email.message
import http.server
import json
import select
import signal
import socket
import sys
import threading
import time

import fake_ai_server

CHAT_PATH = "/v1/chat/completions"
TRANSCRIPTION_PATH = "/v1/audio/transcriptions"
MODELS_PATH = "/v1/models"
INFERENCE_PATH = "/inference"


class Request(fake_ai_server.Request):
    def __init__(self, method, path, headers, body, chunked):
        super().__init__(method, path, headers, body)
        self.chunked = chunked
        self.time = time.monotonic()
        self.upload = None  # the parsed Upload, for a well-formed voice upload


class Upload:
    def __init__(self, n, filename, content_type, data, model, fields, request):
        self.n, self.filename, self.content_type, self.data = n, filename, content_type, data
        self.model, self.fields, self.request = model, fields, request

    def __repr__(self):
        return f"Upload(#{self.n} {self.filename!r} {self.content_type} {len(self.data)} bytes, {self.model!r})"


class Malformed(Exception):
    pass


def _header_params(name, value):
    """A header value as an email Message, whose get_param copes with quoting and RFC 2231 forms."""
    m = email.message.Message()
    m[name] = value
    return m


def parse_multipart(content_type, body):
    """The parts of a multipart/form-data body as [(headers dict, data)], or Malformed."""
    ct = _header_params("Content-Type", content_type or "")
    if ct.get_content_type() != "multipart/form-data":
        raise Malformed(f"content type {content_type!r} is not multipart/form-data")
    boundary = ct.get_param("boundary")
    if not boundary or not isinstance(boundary, str):
        raise Malformed("no boundary in the content type")
    # Every delimiter but a first one at the very start is preceded by CRLF; prefixing one makes them alike.
    data = b"\r\n" + body
    delimiter = b"\r\n--" + boundary.encode("latin-1")
    pos = data.find(delimiter)
    if pos < 0:
        raise Malformed("the boundary never occurs")
    parts = []
    pos += len(delimiter)
    while True:
        if data.startswith(b"--", pos):
            return parts
        eol = data.find(b"\r\n", pos)
        if eol < 0 or data[pos:eol].strip(b" \t"):
            raise Malformed("a boundary line is not followed by CRLF or --")
        start = eol + 2
        end = data.find(delimiter, start)
        if end < 0:
            raise Malformed("a part is not closed by the boundary")
        parts.append(_parse_part(data[start:end]))
        pos = end + len(delimiter)


def _parse_part(part):
    if part.startswith(b"\r\n"):
        head, content = b"", part[2:]
    else:
        head, sep, content = part.partition(b"\r\n\r\n")
        if not sep:
            raise Malformed("a part has no blank line after its headers")
    headers = {}
    for line in head.split(b"\r\n") if head else []:
        name, sep, value = line.partition(b":")
        if not sep or not name.strip():
            raise Malformed(f"bad part header line {line!r}")
        headers[name.strip().decode("latin-1").lower()] = value.strip().decode("utf-8", "replace")
    return headers, content


def parse_upload(content_type, body):
    """(filename, file content type, file bytes, model, other fields) of a voice upload, or Malformed."""
    files, fields = [], {}
    for headers, content in parse_multipart(content_type, body):
        disposition = headers.get("content-disposition")
        if disposition is None:
            raise Malformed("a part has no Content-Disposition")
        d = _header_params("Content-Disposition", disposition)
        if d.get_content_disposition() != "form-data":
            raise Malformed(f"a part's disposition is not form-data: {disposition!r}")
        name = d.get_param("name", header="content-disposition")
        if not name:
            raise Malformed(f"a part has no name: {disposition!r}")
        if name == "file":
            files.append((d.get_filename(), headers.get("content-type"), content))
        elif name in fields:
            raise Malformed(f"field {name!r} given twice")
        else:
            try:
                fields[name] = content.decode("utf-8")
            except UnicodeDecodeError:
                raise Malformed(f"field {name!r} is not UTF-8 text")
    if len(files) != 1:
        raise Malformed(f"{len(files)} file parts instead of one")
    filename, file_type, data = files[0]
    if not filename:
        raise Malformed("the file part has no filename")
    if not data:
        raise Malformed("the file part is empty")
    model = fields.pop("model", None)
    if not model:
        raise Malformed("no model field")
    return filename, file_type, data, model, fields


class _Gone(Exception):
    """The server is closing: drop the connection rather than answer."""


class _Stream:
    def __init__(self, owner, pieces, delay=0.0, reasoning=0, done=True, error_after=None, cut_after=None,
                 error_message="the model failed mid-answer", error_type="server_error"):
        self.owner, self.pieces, self.delay, self.reasoning, self.done = owner, list(pieces), delay, reasoning, done
        self.error_after, self.cut_after = error_after, cut_after
        self.error_message, self.error_type = error_message, error_type

    def open(self, h):
        h.start_stream()
        h.event(h.chunk({"role": "assistant", "content": ""}))
        if self.reasoning:
            h.send_chunk(b": keep-alive\n\n")
            for i in range(self.reasoning):
                h.event(h.chunk({"reasoning_content": f"thinking {i + 1}. "}))

    def rest(self, h):
        for i in range(len(self.pieces) + 1):
            if self.cut_after == i:
                h.abort()
                return
            if self.error_after == i:
                h.event({"error": {"message": self.error_message, "type": self.error_type}})
                if self.done:
                    h.send_chunk(b"data: [DONE]\n\n")
                h.end_stream()
                return
            if i == len(self.pieces):
                break
            if i and self.delay:
                self.owner._pause(self.delay)
            h.event(h.chunk({"content": self.pieces[i]}))
        self.finish(h)

    def finish(self, h):
        h.event(h.chunk({}, finish_reason="stop"))
        if self.done:
            h.send_chunk(b"data: [DONE]\n\n")
        h.end_stream()

    def serve(self, h):
        self.open(h)
        self.rest(h)


class _Computed:
    def __init__(self, owner, fn, options):
        self.owner, self.fn, self.options = owner, fn, options

    def serve(self, h):
        self.stream_for(h).serve(h)

    def stream_for(self, h):
        return _Stream(self.owner, self.fn(h.request), **self.options)


class _Status:
    def __init__(self, code, body, headers):
        self.code, self.body, self.headers = code, body, headers

    def serve(self, h):
        h.send_whole(self.code, self.body, self.headers)


class _ErrorFirst:
    def __init__(self, message, code):
        self.message, self.code = message, code

    def serve(self, h):
        h.start_stream()
        h.event({"error": {"message": self.message, "type": "server_error", "code": self.code}})
        h.end_stream()


class _Stall:
    def __init__(self, owner, after_head, pieces):
        self.owner, self.after_head, self.pieces = owner, after_head, pieces
        self.released = threading.Event()

    def serve(self, h):
        s = self.owner._default_stream(h) if not self.pieces else _Stream(self.owner, self.pieces)
        if self.after_head:
            s.open(h)
        self.released.wait()
        if self.owner._closing.is_set():
            raise _Gone()
        if not self.after_head:
            s.open(h)
        s.rest(h)


class _Stepped:
    def __init__(self, owner, pieces):
        self.owner, self.pieces = owner, list(pieces)
        self.cond = threading.Condition()
        self.granted = self.sent = 0
        self.over = False  # everything sent, or the connection is gone

    def step(self, timeout=60):
        deadline = time.monotonic() + timeout
        with self.cond:
            if self.over:
                return False
            self.granted += 1
            self.cond.notify_all()
            while self.sent < self.granted and not self.over:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("a stepped answer did not send its next part (did the request come?)")
                self.cond.wait(left)
            return self.sent >= self.granted

    def serve(self, h):
        s = _Stream(self.owner, self.pieces)
        try:
            s.open(h)
            for i in range(len(self.pieces) + 1):
                with self.cond:
                    while self.granted <= self.sent and not self.owner._closing.is_set():
                        self.cond.wait()
                    if self.owner._closing.is_set():
                        raise _Gone()
                if h.client_gone():
                    return
                if i < len(self.pieces):
                    h.event(h.chunk({"content": self.pieces[i]}))
                else:
                    s.finish(h)
                with self.cond:
                    self.sent += 1
                    self.cond.notify_all()
        finally:
            with self.cond:
                self.over = True
                self.cond.notify_all()


class FakeUpstream:
    def __init__(self, port=0, models=("fake-model",), record=True, transcription=True, inference=False,
                 key=None):
        self.models = list(models)
        # Set: every request without "Authorization: Bearer <key>" is answered 401, as a hosted service does.
        self.key = key
        self.has_transcription, self.has_inference = transcription, inference
        # Set to {model: [capability, ...]} to answer Ollama's POST /api/show as Ollama does.
        self.capabilities = None
        self.requests = []
        self.transcriptions = []
        self.malformed = []
        self._record = record
        self._pending = []
        self._answers = []
        self._transcription_answers = []
        self._transcript = None
        self._stalls = []
        self._stepped = []
        self._conns = set()
        self.connections = 0  # connections accepted so far
        self._chats = 0
        self._lock = threading.Lock()
        self._arrived = threading.Condition(self._lock)
        self._closing = threading.Event()
        self._default = _Stream(self, ["ok"])
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                super().setup()
                # Each event goes out as one write; Nagle would hold small ones back behind delayed ACKs.
                self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                with owner._lock:
                    owner._conns.add(self.connection)
                    owner.connections += 1

            def finish(self):
                with owner._lock:
                    owner._conns.discard(self.connection)
                try:
                    super().finish()
                except OSError:
                    pass

            def _serve(self):
                try:
                    self._dispatch()
                except (OSError, _Gone):
                    # The client went away, or the server is closing: neither is a fault of the fake.
                    self.close_connection = True
                    self.abort()

            do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _serve

            def _dispatch(self):
                try:
                    body, chunked = self._read_body()
                except Malformed as e:
                    self.close_connection = True
                    self.send_whole(400, _error(str(e), "invalid_request_error"))
                    return
                req = Request(self.command, self.path, list(self.headers.items()), body, chunked)
                path = self.path.split("?", 1)[0]
                if owner.key is not None and req.header("authorization") != f"Bearer {owner.key}":
                    owner._note(req)
                    self.send_whole(401, _error("Incorrect API key provided", "invalid_request_error"))
                elif self.command == "POST" and path == CHAT_PATH:
                    owner._note(req)
                    self._chat(req)
                elif self.command == "POST" and path == TRANSCRIPTION_PATH and owner.has_transcription:
                    self._transcription(req)
                elif self.command == "POST" and path == INFERENCE_PATH and owner.has_inference:
                    owner._note(req)
                    self._inference(req)
                elif self.command == "GET" and path == MODELS_PATH:
                    owner._note(req)
                    self.send_whole(200, {"object": "list",
                                          "data": [{"id": m, "object": "model", "created": 0,
                                                    "owned_by": "fake"} for m in owner.models]})
                elif self.command == "POST" and path == "/api/show" and owner.capabilities is not None:
                    owner._note(req)
                    try:
                        name = json.loads(body or b"{}").get("model")
                    except ValueError:
                        name = None
                    if name in owner.capabilities:
                        self.send_whole(200, {"modelfile": "", "capabilities": owner.capabilities[name]})
                    else:
                        self.send_whole(404, {"error": f"model '{name}' not found"})
                else:
                    owner._note(req)
                    self.send_whole(404, _error(f"no route for {self.command} {path}", "invalid_request_error"))

            def _read_body(self):
                if "chunked" in (self.headers.get("transfer-encoding") or "").lower():
                    parts = []
                    while True:
                        line = self.rfile.readline(1024)
                        if not line.endswith(b"\n"):
                            raise Malformed("cut short in a chunk size line")
                        try:
                            size = int(line.split(b";", 1)[0].strip(), 16)
                        except ValueError:
                            raise Malformed(f"bad chunk size line {line!r}")
                        if size == 0:
                            break
                        data = self.rfile.read(size)
                        if len(data) != size or self.rfile.read(2) != b"\r\n":
                            raise Malformed("a chunk is cut short or not followed by CRLF")
                        parts.append(data)
                    while self.rfile.readline(8192) not in (b"\r\n", b"\n", b""):
                        pass  # trailers
                    return b"".join(parts), True
                try:
                    length = int(self.headers.get("content-length") or 0)
                except ValueError:
                    raise Malformed("a Content-Length that is not a number")
                body = self.rfile.read(length) if length else b""
                if len(body) != length:
                    raise Malformed("the body is shorter than its Content-Length")
                return body, False

            def _chat(self, req):
                with owner._lock:
                    answer = owner._answers.pop(0) if owner._answers else owner._default
                    owner._chats += 1
                    n = owner._chats
                model = owner.models[0] if owner.models else "fake-model"
                try:
                    model = req.json().get("model") or model
                except (ValueError, AttributeError):
                    pass
                self._chunk_base = {"id": f"chatcmpl-{n}", "object": "chat.completion.chunk",
                                    "created": int(time.time()), "model": model}
                self.request = req
                answer.serve(self)

            def _inference(self, req):
                try:
                    parts = parse_multipart(req.header("content-type"), req.body)
                except Malformed as e:
                    self.send_whole(400, {"error": str(e)})
                    return
                names = [_header_params("Content-Disposition", h.get("content-disposition", "")).get_param(
                    "name", header="content-disposition") for h, _ in parts]
                if "file" not in names:
                    # whisper.cpp's server says so with a 200.
                    self.send_whole(200, {"error": "no 'file' field in the request"})
                    return
                self.send_whole(200, {"text": "транскрипт"})

            def _transcription(self, req):
                try:
                    filename, file_type, data, model, fields = parse_upload(req.header("content-type"), req.body)
                except Malformed as e:
                    with owner._lock:
                        owner.malformed.append((req, str(e)))
                    owner._note(req)
                    self.send_whole(400, _error(f"malformed upload: {e}", "invalid_request_error"))
                    return
                with owner._lock:
                    upload = Upload(len(owner.transcriptions) + 1, filename, file_type, data, model, fields, req)
                    owner.transcriptions.append(upload)
                    failure = owner._transcription_answers.pop(0) if owner._transcription_answers else None
                    transcript = owner._transcript
                req.upload = upload
                owner._note(req)
                if failure:
                    failure.serve(self)
                else:
                    self.send_whole(200, {"text": _transcript_for(transcript, upload)})

            # Writing, for the answers.

            def start_stream(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Cache-Control", "no-cache")
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()

            def send_chunk(self, data):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))

            def event(self, obj):
                self.send_chunk(b"data: " + json.dumps(obj, ensure_ascii=False).encode() + b"\n\n")

            def chunk(self, delta, finish_reason=None):
                return dict(self._chunk_base,
                            choices=[{"index": 0, "delta": delta, "finish_reason": finish_reason}])

            def end_stream(self):
                self.wfile.write(b"0\r\n\r\n")

            def client_gone(self):
                # A write into a connection the client has closed still succeeds once; its FIN tells sooner.
                readable, _, _ = select.select([self.connection], [], [], 0)
                try:
                    return bool(readable) and self.connection.recv(1, socket.MSG_PEEK) == b""
                except OSError:
                    return True

            def abort(self):
                self.close_connection = True
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

            def send_whole(self, code, body, headers=None):
                if isinstance(body, (dict, list)):
                    data, ctype = json.dumps(body, ensure_ascii=False).encode(), "application/json"
                else:
                    data = body.encode() if isinstance(body, str) else bytes(body or b"")
                    ctype = "text/plain; charset=utf-8"
                self.send_response(code)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(data)))
                for k, v in (headers or {}).items():
                    self.send_header(k, v)
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True
            request_queue_size = 256

            def handle_error(self, request, client_address):
                if not isinstance(sys.exc_info()[1], OSError):
                    super().handle_error(request, client_address)

        self._httpd = Server(("127.0.0.1", port), Handler)
        self.port = self._httpd.server_address[1]
        self.base_url = f"http://127.0.0.1:{self.port}/v1"
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()

    # Scripting chat answers.

    def _queue(self, answer):
        with self._lock:
            self._answers.append(answer)
        return answer

    def stream(self, *pieces, delay=0.0, reasoning=0, done=True, error_after=None, cut_after=None, **error):
        return self._queue(_Stream(self, pieces, delay, reasoning, done, error_after, cut_after, **error))

    def status(self, code, body=None, headers=None):
        if body is None:
            body = _error(f"scripted failure {code}", "server_error")
        return self._queue(_Status(code, body, headers))

    def stream_error_first(self, message, code=None):
        return self._queue(_ErrorFirst(message, code))

    def _stall(self, after_head, pieces):
        s = _Stall(self, after_head, pieces)
        with self._lock:
            self._stalls.append(s)
        return self._queue(s)

    def stall(self, *pieces):
        return self._stall(False, pieces)

    stall_head = stall

    def stall_after_head(self, *pieces):
        return self._stall(True, pieces)

    def release(self):
        """Lets every stall scripted so far go on."""
        with self._lock:
            stalls = list(self._stalls)
        for s in stalls:
            s.released.set()

    def stepped(self, *pieces):
        s = _Stepped(self, pieces)
        with self._lock:
            self._stepped.append(s)
        return self._queue(s)

    def step(self, timeout=60):
        """Sends the next part of the oldest stepped answer not yet over."""
        with self._lock:
            stepped = list(self._stepped)
        if not stepped:
            raise RuntimeError("no stepped answer scripted")
        live = [s for s in stepped if not s.over]
        return live[0].step(timeout) if live else False

    def set_default(self, *pieces, **stream_options):
        self._default = _Stream(self, pieces, **stream_options)

    def set_default_from(self, fn, **stream_options):
        self._default = _Computed(self, fn, stream_options)

    def _default_stream(self, h):
        d = self._default
        return d.stream_for(h) if isinstance(d, _Computed) else d

    # Scripting voice uploads.

    def set_transcript(self, transcript):
        """A function of the Upload, a dict by file bytes or filename, or a fixed str; None for the default."""
        with self._lock:
            self._transcript = transcript

    def transcription_status(self, code, body=None, headers=None):
        if body is None:
            body = _error(f"scripted failure {code}", "server_error")
        with self._lock:
            self._transcription_answers.append(_Status(code, body, headers))

    # Looking at what came.

    def _note(self, req):
        with self._lock:
            if self._record:
                self.requests.append(req)
                self._pending.append(req)
            self._arrived.notify_all()

    def wait_request(self, path_suffix=None, timeout=60):
        """The next request not yet taken (its path, query aside, ending with path_suffix when given)."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                for i, r in enumerate(self._pending):
                    if path_suffix is None or r.path.split("?", 1)[0].endswith(path_suffix):
                        return self._pending.pop(i)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no request for {path_suffix or 'any path'} within {timeout} s; "
                                       f"came so far: {self.requests}")
                self._arrived.wait(left)

    def _pause(self, seconds):
        if self._closing.wait(seconds):
            raise _Gone()

    def close(self):
        if self._closing.is_set():
            return
        self._closing.set()
        with self._lock:
            stalls, stepped = list(self._stalls), list(self._stepped)
        for s in stalls:
            s.released.set()
        for s in stepped:
            with s.cond:
                s.cond.notify_all()
        self._httpd.shutdown()
        self._httpd.server_close()
        # Connections kept alive or still answering end with the server, as they would with a real one.
        with self._lock:
            conns = list(self._conns)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _error(message, kind):
    return {"error": {"message": message, "type": kind, "param": None, "code": None}}


def _transcript_for(transcript, upload):
    if callable(transcript):
        return transcript(upload)
    if isinstance(transcript, str):
        return transcript
    if isinstance(transcript, dict):
        for key in (upload.data, upload.filename):
            if key in transcript:
                return transcript[key]
    return f"транскрипт {upload.n}"


def main(argv=None):
    ap = argparse.ArgumentParser(description="A fake OpenAI-compatible model server serving one streamed answer.")
    ap.add_argument("--port", type=int, default=0, help="0 picks a free port")
    ap.add_argument("--pieces", type=int, default=None, help="answer in this many pieces instead of one 'ok'")
    ap.add_argument("--delay", type=float, default=0.0, help="seconds between pieces")
    ap.add_argument("--reasoning", type=int, default=0, help="reasoning chunks before the content")
    ap.add_argument("--model", action="append", help="a model to list (repeatable)")
    args = ap.parse_args(argv)

    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    # Recording would grow without bound over a long benchmark run.
    with FakeUpstream(port=args.port, models=args.model or ["fake-model"], record=False) as up:
        pieces = ["ok"] if args.pieces is None else [f"w{i + 1} " for i in range(args.pieces)]
        up.set_default(*pieces, delay=args.delay, reasoning=args.reasoning)
        print(up.base_url, flush=True)
        while not stop.wait(1):
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
