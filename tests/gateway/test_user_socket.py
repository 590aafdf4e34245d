"""kiru-gateway's per-user socket, and the local servers it talks to, with the real binary run as real users.

The gateway spends its user's key and reads every chat, so only its user may reach it: it listens on a Unix
socket in a folder only that user can enter ($XDG_RUNTIME_DIR/kiru, or /tmp/kiru-<uid>). Root ignores file
modes, so the tests that show one user kept out of another's gateway run the gateway and the client as two
unprivileged uids (setpriv needs no user accounts for them); they need root to switch, and are skipped
without it. The others run as whoever runs the tests.

The other way round, any user may bind a local port before the user's own model or speech server does: a
server the gateway finds on a port is used only when its user, root or a system account runs it. Those tests
run model and speech servers as the two uids and as root.

    KIRU_BUILD_DIR=build python3 -m unittest -v tests/gateway/test_user_socket.py
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD_DIR = os.environ.get("KIRU_BUILD_DIR") or os.path.join(HERE, "..", "..", "build")
GATEWAY = os.path.realpath(os.path.join(BUILD_DIR, "kiru-gateway"))
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")
IS_ROOT = os.geteuid() == 0
# Two uids no account uses: "nobody" and the one below it.
ALICE, BOB = 65534, 65533

sys.path.insert(0, HERE)
from test_gateway import KEY, audio_part, chat, image_part, parse_events, png, png_url, text_part  # noqa: E402
from test_probe import dechunk  # noqa: E402

# Asks a gateway's health over its socket, as the uid it runs as; prints what happened as JSON.
CLIENT = r"""
import errno, json, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(30)
try:
    s.connect(sys.argv[1])
except OSError as e:
    print(json.dumps({"error": errno.errorcode.get(e.errno, str(e.errno))}))
    sys.exit(0)
s.sendall(b"GET /api/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
data = b""
while chunk := s.recv(65536):
    data += chunk
head, _, body = data.partition(b"\r\n\r\n")
if b"transfer-encoding: chunked" in head.lower():
    whole = b""
    while body:
        size, _, rest = body.partition(b"\r\n")
        n = int(size.split(b";")[0], 16)
        whole, body = whole + rest[:n], rest[n + 2:]
        if n == 0:
            break
    body = whole
print(json.dumps({"status": int(head.split()[1]), "body": body.decode(errors="replace")}))
"""


# A model server (`chat`: /v1/models and a streamed /v1/chat/completions) and speech server (`speech`: the
# OpenAI-compatible transcription endpoint and whisper.cpp's /inference), answering in its name; every
# connection and every request head it is sent is printed as a line of JSON, the chat's body too.
SERVER = r"""
import http.server, json, sys
name, roles, port = sys.argv[1], sys.argv[2].split(","), int(sys.argv[3])

def note(**what):
    print(json.dumps(what), flush=True)

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        note(connection=True)

    def parse_request(self):
        ok = super().parse_request()
        note(line=self.raw_requestline.decode("latin-1").strip(), headers=dict(self.headers) if ok else {})
        return ok

    def reply(self, status, body=b"", kind="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/v1/models" and "chat" in roles:
            return self.reply(200, json.dumps({"object": "list", "data": [{"id": name + "-model"}]}).encode())
        self.reply(404)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        if self.path == "/v1/chat/completions" and "chat" in roles:
            note(chat=body.decode())
            event = {"choices": [{"index": 0, "delta": {"content": name}}]}
            return self.reply(200, ("data: " + json.dumps(event) + "\n\ndata: [DONE]\n\n").encode(),
                              "text/event-stream")
        if self.path in ("/v1/audio/transcriptions", "/inference") and "speech" in roles:
            if b'name="file"' not in body:  # as servers refuse a form without a recording
                return self.reply(400, json.dumps({"error": "no file"}).encode())
            return self.reply(200, json.dumps({"text": "heard by " + name}).encode())
        self.reply(404)

    def log_message(self, *args):
        pass

try:
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
except OSError as e:
    note(error=str(e))
    sys.exit(0)
note(port=server.server_address[1])
server.serve_forever()
"""


def as_user(uid, command):
    """`command` run as `uid` with no groups; as this process's own user when uid is None."""
    if uid is None:
        return list(command)
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "--", *command]


class User:
    """A user with a home folder of its own (holding its settings) and a private runtime folder, as a login
    session gives one. uid None: the user running the tests."""

    def __init__(self, test, uid=None):
        self.uid = uid
        self.home = os.path.realpath(tempfile.mkdtemp(prefix="kiru-user-"))
        test.addCleanup(shutil.rmtree, self.home, True)
        self.runtime = os.path.join(self.home, "run")
        os.mkdir(self.runtime, 0o700)
        self.config = os.path.join(self.home, "gateway.conf")
        with open(self.config, "w") as f:
            f.write("[gateway]\nmax_requests=4\n")
        os.chmod(self.config, 0o600)
        if uid is not None:
            for path in (self.home, self.runtime, self.config):
                os.chown(path, uid, uid)

    def socket_in(self, runtime):
        return os.path.join(runtime, "kiru", "gateway.sock") if runtime else f"/tmp/kiru-{self.uid}/gateway.sock"

    def health(self, socket_path):
        """What this user gets asking the gateway at `socket_path`: {"status", "body"} or {"error": errno}."""
        result = subprocess.run(as_user(self.uid, ["/usr/bin/python3", "-c", CLIENT, socket_path]),
                                capture_output=True, text=True, timeout=60, cwd="/")
        if result.returncode != 0:
            raise AssertionError(f"the client failed: {result.stderr}")
        return json.loads(result.stdout)


class Gateway:
    """kiru-gateway run as `user`, with XDG_RUNTIME_DIR set to `runtime` (unset when None); started by
    systemd-socket-activate on its first connection when `activated_at` names a socket path."""

    def __init__(self, user, runtime, activated_at=None, extra_env=None):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": user.home,
               "UBSAN_OPTIONS": "print_stacktrace=1", **(extra_env or {})}
        suppressions = os.path.join(HERE, "lsan.supp")
        if os.path.exists(suppressions):
            env["LSAN_OPTIONS"] = "suppressions=" + suppressions
        if runtime:
            env["XDG_RUNTIME_DIR"] = runtime
        self.lines = []
        self.ended = False
        self.cond = threading.Condition()
        command = [GATEWAY, "--config", user.config]
        if activated_at:
            command = ["systemd-socket-activate", "-l", activated_at, *command]
        self.proc = subprocess.Popen(as_user(user.uid, command), env=env, cwd="/",
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     text=True, errors="replace")
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()
        self.proc.stderr.close()
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def output(self):
        with self.cond:
            return "".join(self.lines)

    def said(self, text):
        """True once a line holding `text` is out; False when the process ended without one."""
        with self.cond:
            self.cond.wait_for(lambda: self.ended or any(text in line for line in self.lines), 60)
            return any(text in line for line in self.lines)

    def started(self):
        """True once the gateway says it listens; False when it ended instead."""
        return self.said("kiru-gateway: listening on")

    def ended_with(self):
        """The exit code of a gateway that ends by itself, once its output is read."""
        code = self.proc.wait(60)
        self.reader.join(10)
        return code

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.ended_with()


class UserSocketCase(unittest.TestCase):
    def setUp(self):
        if not os.access(GATEWAY, os.X_OK):
            self.fail(f"{GATEWAY} is not built (set KIRU_BUILD_DIR)")

    def start(self, user, runtime="home"):
        """A running gateway of `user`, in its runtime folder unless `runtime` says otherwise; stopped (and
        checked to end cleanly) when the test ends."""
        gateway = Gateway(user, user.runtime if runtime == "home" else runtime)
        self.addCleanup(self.stop, gateway)
        self.assertTrue(gateway.started(), gateway.output())
        return gateway

    def stop(self, gateway):
        code = gateway.stop()
        output = gateway.output()
        for report in SANITIZER_REPORTS:
            self.assertNotIn(report, output)
        self.assertEqual(code, 0, output)

    def refused_start(self, user, runtime="home"):
        """The first line of a gateway that must not start, once it has ended with 1."""
        gateway = Gateway(user, user.runtime if runtime == "home" else runtime)
        self.assertEqual(gateway.ended_with(), 1, gateway.output())
        return gateway.output().splitlines()[0]

    def assert_answers(self, user, socket_path):
        self.assertEqual(user.health(socket_path), {"status": 200, "body": "kiru-gateway"})

    def assert_private(self, path, uid, mode):
        st = os.lstat(path)
        self.assertEqual((st.st_uid, st.st_mode & 0o7777), (uid, mode), path)

    def tmp_folder_of(self, uid):
        """/tmp/kiru-<uid>, absent now and removed when the test ends."""
        folder = f"/tmp/kiru-{uid}"
        shutil.rmtree(folder, ignore_errors=True)
        if os.path.lexists(folder):
            os.unlink(folder)
        self.addCleanup(shutil.rmtree, folder, True)
        return folder


@unittest.skipUnless(IS_ROOT, "switching to two other uids takes root")
class TwoUsers(UserSocketCase):
    def test_each_user_reaches_their_own_gateway_and_never_the_others(self):
        alice, bob = User(self, ALICE), User(self, BOB)
        self.start(alice)
        self.start(bob)
        alices, bobs = alice.socket_in(alice.runtime), bob.socket_in(bob.runtime)
        self.assert_private(os.path.dirname(alices), ALICE, 0o700)
        self.assert_private(alices, ALICE, 0o600)
        self.assert_private(os.path.dirname(bobs), BOB, 0o700)
        self.assert_answers(alice, alices)
        self.assert_answers(bob, bobs)
        self.assertEqual(bob.health(alices), {"error": "EACCES"})
        self.assertEqual(alice.health(bobs), {"error": "EACCES"})

    def test_without_a_runtime_folder_each_user_has_a_private_folder_under_tmp(self):
        alice, bob = User(self, ALICE), User(self, BOB)
        for uid in (ALICE, BOB):
            self.tmp_folder_of(uid)
        self.start(alice, runtime=None)
        self.start(bob, runtime=None)
        alices, bobs = alice.socket_in(None), bob.socket_in(None)
        self.assertEqual((alices, bobs), (f"/tmp/kiru-{ALICE}/gateway.sock", f"/tmp/kiru-{BOB}/gateway.sock"))
        self.assert_private(f"/tmp/kiru-{ALICE}", ALICE, 0o700)
        self.assert_private(f"/tmp/kiru-{BOB}", BOB, 0o700)
        self.assert_answers(alice, alices)
        self.assert_answers(bob, bobs)
        self.assertEqual(bob.health(alices), {"error": "EACCES"})

    def test_a_folder_under_tmp_that_another_user_made_is_refused(self):
        # Bob got there first: whoever made the folder could put a socket there that poses as Alice's gateway.
        alice = User(self, ALICE)
        folder = self.tmp_folder_of(ALICE)
        subprocess.run(as_user(BOB, ["mkdir", "-m", "700", folder]), check=True)
        self.assertEqual(self.refused_start(alice, runtime=None),
                         f"kiru-gateway: {folder} belongs to another user (uid {BOB}), who could pose as "
                         "kiru-gateway there and read the chats; remove it")
        self.assertEqual(os.listdir(folder), [])
        # A symbolic link there, even to a folder of Alice's own, is refused as well.
        os.rmdir(folder)
        os.symlink(alice.runtime, folder)
        self.assertEqual(self.refused_start(alice, runtime=None),
                         f"kiru-gateway: {folder} is a symbolic link, not a folder of kiru-gateway's own; "
                         "remove it")
        self.assertEqual(os.listdir(alice.runtime), [])

    def test_a_folder_others_may_enter_is_refused(self):
        alice = User(self, ALICE)
        folder = os.path.join(alice.runtime, "kiru")
        subprocess.run(as_user(ALICE, ["mkdir", "-m", "755", folder]), check=True)
        self.assertEqual(self.refused_start(alice),
                         f"kiru-gateway: {folder} is open to other users (mode 0755), who could pose as "
                         f"kiru-gateway there and read the chats; make it private with: chmod 700 '{folder}'")
        self.assert_private(folder, ALICE, 0o755)


class OneUser(UserSocketCase):
    """One user's gateways meeting on one socket; as Alice where the tests may switch to her."""

    def user(self):
        return User(self, ALICE if IS_ROOT else None)

    def unchecked(self, user):
        """A running gateway the test stops itself; killed if the test ends first."""
        gateway = Gateway(user, user.runtime)
        self.addCleanup(lambda: gateway.proc.poll() is None and gateway.stop(signal.SIGKILL))
        self.assertTrue(gateway.started(), gateway.output())
        return gateway

    def test_a_second_gateway_leaves_a_live_socket_alone_and_replaces_a_stale_one(self):
        user = self.user()
        path = user.socket_in(user.runtime)
        first = self.unchecked(user)
        self.assertEqual(self.refused_start(user), f"kiru-gateway: another kiru-gateway already listens on {path}")
        self.assert_answers(user, path)
        # Killed, the first leaves its socket behind; nothing listens on it any more.
        self.assertEqual(first.stop(signal.SIGKILL), -signal.SIGKILL)
        self.assertTrue(os.path.exists(path))
        self.assertEqual(user.health(path), {"error": "ECONNREFUSED"})
        third = self.unchecked(user)
        self.assert_answers(user, path)
        self.stop(third)
        self.assertFalse(os.path.lexists(path), "a gateway that ended cleanly left its socket")

    def test_a_gateway_ending_removes_its_socket_only_while_it_is_its_own(self):
        user = self.user()
        path = user.socket_in(user.runtime)
        first = self.unchecked(user)
        # Its socket removed under it, a second gateway puts its own in place.
        os.unlink(path)
        second = self.unchecked(user)
        self.stop(first)
        self.assert_answers(user, path)
        self.stop(second)
        self.assertFalse(os.path.lexists(path))

    def test_the_socket_systemd_passes_is_used_and_left_to_systemd(self):
        user = self.user()
        folder = os.path.join(user.runtime, "kiru")
        os.mkdir(folder, 0o700)
        if user.uid is not None:
            os.chown(folder, user.uid, user.uid)
        path = os.path.join(folder, "gateway.sock")
        activated = Gateway(user, user.runtime, activated_at=path)
        self.addCleanup(self.stop, activated)
        self.assertTrue(activated.said(f"Listening on {path}"), activated.output())
        # The first connection starts the gateway, which answers on the socket it was given.
        self.assert_answers(user, path)
        self.assertTrue(activated.started(), activated.output())
        self.assertIn(f"kiru-gateway: listening on unix:{path},", activated.output())
        self.assertEqual(self.refused_start(user), f"kiru-gateway: another kiru-gateway already listens on {path}")
        self.assertEqual(activated.stop(), 0, activated.output())
        # The socket is systemd's: it stays for the next start.
        self.assertTrue(os.path.exists(path))

    def test_something_else_in_the_sockets_place_is_left_alone(self):
        user = self.user()
        folder = os.path.join(user.runtime, "kiru")
        os.mkdir(folder, 0o700)
        path = os.path.join(folder, "gateway.sock")
        with open(path, "w") as f:
            f.write("mine")
        if user.uid is not None:
            os.chown(folder, user.uid, user.uid)
        self.assertEqual(self.refused_start(user), f"kiru-gateway: {path} is there and is not a socket; remove it")
        with open(path) as f:
            self.assertEqual(f.read(), "mine")

    def test_a_runtime_folder_too_deep_for_a_socket_is_named(self):
        user = self.user()
        deep = os.path.join(user.runtime, "d" * (100 - len(user.runtime)))
        self.assertEqual(self.refused_start(user, runtime=deep),
                         f"kiru-gateway: the gateway's socket {deep}/kiru/gateway.sock is longer than the 107 "
                         "bytes a Unix socket's address holds; set XDG_RUNTIME_DIR to a shorter folder")


class LocalServer:
    """SERVER run as `uid` (root when None); what it was sent gathers in `notes` as it comes."""

    def __init__(self, test, uid, name, roles, port=0):
        self.proc = subprocess.Popen(as_user(uid, ["/usr/bin/python3", "-c", SERVER, name, roles, str(port)]),
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, cwd="/")
        test.addCleanup(self.close)
        first = json.loads(self.proc.stdout.readline() or '{"error": "ended"}')
        self.error = first.get("error")
        self.port = first.get("port")
        self.notes = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.notes.append(json.loads(line))

    def connections(self):
        return sum(1 for n in self.notes if n.get("connection"))

    def requests(self):
        return [n for n in self.notes if "line" in n]

    def chats(self):
        return [json.loads(n["chat"]) for n in self.notes if "chat" in n]

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


def ask(socket_path, body):
    """A question on a gateway's socket (root reaches any): (status, the answer's text or the refusal's)."""
    data = json.dumps(body, ensure_ascii=False).encode()
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(60)
        s.connect(socket_path)
        s.sendall(b"POST /api/chat HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                  b"Connection: close\r\nContent-Length: " + str(len(data)).encode() + b"\r\n\r\n" + data)
        raw = b""
        while chunk := s.recv(65536):
            raw += chunk
    head, _, body = raw.partition(b"\r\n\r\n")
    if b"transfer-encoding: chunked" in head.lower():
        body = dechunk(body)
    text = body.decode()
    status = int(head.split()[1])
    if status == 200:
        pieces, done = parse_events(text)
        assert done, text
        text = "".join(pieces)
    return status, text


@unittest.skipUnless(IS_ROOT, "running servers as two other uids takes root")
class OtherUsersServers(UserSocketCase):
    """Alice's gateway among model and speech servers run by Alice, by Bob and by root, with OPENAI_API_KEY in
    its environment."""

    def gateway(self, settings):
        alice = User(self, ALICE)
        with open(alice.config, "w") as f:
            f.write(settings)
        gateway = Gateway(alice, alice.runtime, extra_env={"OPENAI_API_KEY": KEY})
        self.addCleanup(self.stop, gateway)
        self.assertTrue(gateway.started(), gateway.output())
        return gateway, alice.socket_in(alice.runtime)

    def assert_given_nothing(self, server, gateway):
        """`server` of Bob's was connected to, sent not one request, and the log says whose it was."""
        self.assertGreater(server.connections(), 0, "never tried")
        self.assertEqual(server.requests(), [])
        self.assertIn(f"127.0.0.1:{server.port} is run by uid {BOB}, another user; nothing was sent to it",
                      gateway.output())

    def test_a_server_found_on_a_port_must_be_the_users_roots_or_a_system_accounts(self):
        bobs, alices, roots = (LocalServer(self, uid, name, "chat") for uid, name in
                               ((BOB, "bob"), (ALICE, "alice"), (None, "root")))
        bobs_ears, alices_ears = (LocalServer(self, uid, name, "speech") for uid, name in
                                  ((BOB, "bob"), (ALICE, "alice")))
        question = chat([audio_part(b"a recording" * 40, "webm"), image_part(png_url(png(64, 48))),
                         text_part("что тут?")])
        # Bob's come first in each list, as a port bound before the user's own server starts.
        for first, second, answer in ((bobs, alices, "alice"), (bobs, roots, "root")):
            with self.subTest(answer):
                gateway, path = self.gateway(
                    f"[gateway]\nlocal_ports={first.port},{second.port}\n"
                    f"[transcription]\nlocal_ports={bobs_ears.port},{alices_ears.port}\n")
                self.assertEqual(ask(path, question), (200, answer))
                sent = second.chats()[-1]["messages"]
                self.assertIn("heard by alice", json.dumps(sent, ensure_ascii=False))
                self.assert_given_nothing(first, gateway)
                self.assert_given_nothing(bobs_ears, gateway)
                # A server found on a port gets no key, whatever the environment holds.
                for request in second.requests() + alices_ears.requests():
                    self.assertNotIn("Authorization", request["headers"], request)
                self.assertNotIn(KEY, gateway.output())

    def test_a_port_taken_over_while_the_users_server_restarts_gets_no_question(self):
        alices = LocalServer(self, ALICE, "alice", "chat")
        port = alices.port
        gateway, path = self.gateway(f"[gateway]\nlocal_ports={port}\n")
        self.assertEqual(ask(path, chat("привет")), (200, "alice"))
        # Alice's server stops; Bob binds its port before it is back.
        alices.close()
        bobs = LocalServer(self, BOB, "bob", "chat", port=port)
        self.assertIsNone(bobs.error)
        self.assertEqual(ask(path, chat("а теперь?")),
                         (502, f"127.0.0.1:{port} — сервер другого пользователя (uid {BOB})"))
        # The next question looks again, and finds no server to take.
        self.assertEqual(ask(path, chat("а теперь?"))[0], 503)
        self.assert_given_nothing(bobs, gateway)

    def test_a_server_the_settings_name_keeps_the_recordings_and_gets_no_key_they_do_not_name(self):
        alices = LocalServer(self, ALICE, "alice", "chat")  # no transcription endpoint
        # Bob on the first port a speech server is looked for on by default.
        bobs_ears = LocalServer(self, BOB, "bob", "speech", port=8080)
        if bobs_ears.error:
            self.skipTest(f"port 8080 is taken here: {bobs_ears.error}")
        gateway, path = self.gateway(f"[upstream]\nurl=http://127.0.0.1:{alices.port}/v1\nmodel=alice-model\n")
        self.assertEqual(ask(path, chat("привет")), (200, "alice"))
        status, text = ask(path, chat([audio_part(b"a recording" * 40, "webm")]))
        self.assertEqual(status, 502, text)
        self.assertIn("нет сервера распознавания речи", text)
        self.assertEqual(bobs_ears.connections(), 0)
        for request in alices.requests():
            self.assertNotIn("Authorization", request["headers"], request)

        # Bob's server named in the settings is the user's choice: it is used, and said to be another user's.
        bobs = LocalServer(self, BOB, "bob", "chat")
        gateway, path = self.gateway(f"[upstream]\nurl=http://127.0.0.1:{bobs.port}/v1\nmodel=bob-model\n")
        self.assertEqual(ask(path, chat("привет")), (200, "bob"))
        self.assertIn(f"the server at 127.0.0.1:{bobs.port}, named in the settings, runs as uid {BOB}",
                      gateway.output())
        for request in bobs.requests():
            self.assertNotIn("Authorization", request["headers"], request)


if __name__ == "__main__":
    unittest.main()
