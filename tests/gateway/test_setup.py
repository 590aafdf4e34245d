"""kiru-gateway setup as its user meets it: the real binary on a pseudo-terminal, answered as a person answers
it, with the fake model servers of the tests (tests/e2e/fake_upstream.py) standing in for a local Ollama, a
hosted service and speech servers. The settings file a case starts from points [gateway] local_ports and
[transcription] local_ports at the fakes, or at a port that refuses, so that nothing outside the test is
asked; its systemd and session bus are out of reach, and XDG_RUNTIME_DIR is the test's own.

    KIRU_BUILD_DIR=build python3 -m unittest -v tests/gateway/test_setup.py
"""

import configparser
import http.client
import json
import os
import re
import select
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import termios
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from test_gateway import (  # noqa: E402
    GATEWAY, KEY, SANITIZER_REPORTS, Gateway, audio_part, chat, free_port, gateway_env, parse_events, read_body)
from fake_upstream import FakeUpstream  # noqa: E402  (test_gateway put tests/e2e on the path)
from test_user_socket import BOB, LocalServer  # noqa: E402

# Long enough that no sound setup comes near it; a hang becomes a failure instead of the suite's timeout.
DEADLINE = 60
CHAT = "/chat/completions"
MENU_OTHER = "другой OpenAI-совместимый адрес"
# Setup is the first process of its terminal here, as in the one the desktop's menu opens for it.
CLOSE = "Нажмите Enter, чтобы закрыть окно."


class Terminal:
    """`kiru-gateway setup` on a pseudo-terminal that is its controlling terminal, so that Ctrl+C typed there
    interrupts it as it interrupts a person's. Everything it shows, the echo of what is typed included, is
    in `shown`."""

    def __init__(self, args, env):
        self.master, slave = os.openpty()
        self.name = os.ttyname(slave)
        # setsid -c makes the terminal the controlling one, without Python code in the child.
        self.proc = subprocess.Popen(["setsid", "-c", GATEWAY, "setup", *args], stdin=slave, stdout=slave,
                                     stderr=slave, env=env)
        # Only setup holds it now: its end is seen as the end of what the terminal shows.
        os.close(slave)
        self.shown = b""
        self._seen = 0
        self._over = False

    def _read(self, timeout):
        if self._over:
            return False
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(self.master, 65536)
        except OSError:  # EIO: setup has closed the terminal, by ending
            data = b""
        self._over = not data
        self.shown += data
        return bool(data)

    def expect(self, *texts):
        """Waits until one of `texts` shows after what was expected last; which one."""
        deadline = time.monotonic() + DEADLINE
        while True:
            found = [(at, t) for t in texts if (at := self.shown.find(t.encode(), self._seen)) >= 0]
            if found:
                at, text = min(found)
                self._seen = at + len(text.encode())
                return text
            left = deadline - time.monotonic()
            if left <= 0 or not self._read(left):
                raise AssertionError(f"none of {texts!r} on the terminal; it shows:\n{self.text()}")

    def type(self, line):
        os.write(self.master, line.encode() + b"\n")

    def press(self, key):
        os.write(self.master, key)

    def answer(self, prompt, line):
        self.expect(prompt)
        self.type(line)

    def finish(self):
        """The exit status, once everything setup showed has been read; its last words read, the window it
        would hold open is let go."""
        let_go = False
        while True:
            if not let_go and CLOSE.encode() in self.shown[self._seen:]:
                self.type("")
                let_go = True
            if not self._read(DEADLINE):
                return self.proc.wait(timeout=DEADLINE)

    def text(self):
        return self.shown.decode("utf-8", "replace")

    def local_modes(self):
        """The terminal's local modes as setup left them (c_lflag)."""
        fd = os.open(self.name, os.O_RDWR | os.O_NOCTTY)
        try:
            return termios.tcgetattr(fd)[3]
        finally:
            os.close(fd)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)


# As much of a shell's job control as a job stopped at the terminal meets: this is the session's leader,
# setup its job, in a process group of its own and in the foreground. When the job stops, the shell takes
# the terminal back and says on its report pipe how it stopped and whether the echo was on as the job left
# it; then it turns the echo on, as a shell does for its own line; on "fg" from its control pipe it gives the
# job the terminal again and continues it. It ends with the job's status. Arguments: the two pipes' fds, the
# job's command.
JOB_SHELL = r"""
import os, signal, sys, termios
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
control, report = int(sys.argv[1]), int(sys.argv[2])
go, went = os.pipe()
pid = os.fork()
if pid == 0:
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    os.close(went)
    os.read(go, 1)
    os.close(control)
    os.close(report)
    os.execv(sys.argv[3], sys.argv[3:])
os.setpgid(pid, pid)
os.tcsetpgrp(0, pid)
os.close(went)
control, report = os.fdopen(control), os.fdopen(report, "w")
while True:
    _, status = os.waitpid(pid, os.WUNTRACED)
    os.tcsetpgrp(0, os.getpgrp())
    if not os.WIFSTOPPED(status):
        sys.exit(os.WEXITSTATUS(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status))
    modes = termios.tcgetattr(0)
    print("stopped", os.WSTOPSIG(status), "echo" if modes[3] & termios.ECHO else "no echo", file=report,
          flush=True)
    modes[3] |= termios.ECHO
    termios.tcsetattr(0, termios.TCSANOW, modes)
    if control.readline() != "fg\n":
        sys.exit(99)
    os.tcsetpgrp(0, pid)
    os.killpg(pid, signal.SIGCONT)
"""


class JobTerminal(Terminal):
    """Setup as a job of a shell on its terminal (JOB_SHELL), which Ctrl+Z stops and `fg` continues."""

    def __init__(self, args, env):
        control, self._control = os.pipe()
        self._report, report = os.pipe()
        self.master, slave = os.openpty()
        self.name = os.ttyname(slave)
        self.proc = subprocess.Popen(
            ["setsid", "-c", sys.executable, "-c", JOB_SHELL, str(control), str(report), GATEWAY, "setup", *args],
            stdin=slave, stdout=slave, stderr=slave, env=env, pass_fds=(control, report))
        os.close(slave)
        os.close(control)
        os.close(report)
        self.shown = b""
        self._seen = 0
        self._over = False

    def stopped(self):
        """The shell's word when the job has stopped: "stopped <signal> echo|no echo"."""
        ready, _, _ = select.select([self._report], [], [], DEADLINE)
        if not ready:
            raise AssertionError(f"the job did not stop; the terminal shows:\n{self.text()}")
        return os.read(self._report, 256).decode().strip()

    def fg(self):
        os.write(self._control, b"fg\n")

    def close(self):
        super().close()
        os.close(self._control)
        os.close(self._report)


def sections(text):
    parser = configparser.ConfigParser(interpolation=None, strict=False, inline_comment_prefixes=None)
    parser.optionxform = str
    parser.read_string(text)
    return {name: dict(parser[name]) for name in parser.sections()}


def read(path):
    with open(path, "rb") as f:
        return f.read()


def pending_signals(pid):
    """The signals waiting for a process (thread and process-wide) as a set of numbers."""
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    mask = int(fields["SigPnd"], 16) | int(fields["ShdPnd"], 16)
    return {n for n in range(1, 65) if mask >> (n - 1) & 1}


class SetupCase(unittest.TestCase):
    def setUp(self):
        if not os.access(GATEWAY, os.X_OK):
            self.fail(f"{GATEWAY} is not built (set KIRU_BUILD_DIR)")
        tmp = tempfile.TemporaryDirectory(prefix="kiru-setup-test-")
        self.addCleanup(tmp.cleanup)
        self.dir = os.path.realpath(tmp.name)
        self.config_home = os.path.join(self.dir, "config")
        self.folder = os.path.join(self.config_home, "kiru")
        self.config = os.path.join(self.folder, "gateway.conf")
        self.runtime = os.path.join(self.dir, "run")
        os.mkdir(self.runtime, 0o700)
        # Bound and never listening, so that a connection is refused: where no server runs. Without
        # SO_REUSEADDR, so that no server of another test can take it meanwhile.
        reserved = socket.socket()
        reserved.bind(("127.0.0.1", 0))
        self.addCleanup(reserved.close)
        self.nothing = reserved.getsockname()[1]

    def fake(self, **kw):
        up = FakeUpstream(**kw)
        self.addCleanup(up.close)
        return up

    def local_ollama(self, models=("text-model:latest", "eyes-model:latest"), seeing=("eyes-model:latest",),
                     **kw):
        """A fake that answers as Ollama does. Its models' names say nothing of pictures: only /api/show tells
        which one sees."""
        up = self.fake(models=list(models), **kw)
        up.capabilities = {m: ["completion", "vision"] if m in seeing else ["completion"] for m in models}
        return up

    def write_config(self, text, mode=0o600):
        os.makedirs(self.folder, 0o700, exist_ok=True)
        fd = os.open(self.config, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
        with os.fdopen(fd, "w") as f:
            f.write(text)
        os.chmod(self.config, mode)

    def env(self):
        env = gateway_env({"XDG_CONFIG_HOME": self.config_home, "XDG_RUNTIME_DIR": self.runtime,
                           "HOME": self.dir})
        # Not the user's own systemd (reached over the session bus), and no key but the ones typed.
        for name in ("DBUS_SESSION_BUS_ADDRESS", "OPENAI_API_KEY"):
            env.pop(name, None)
        return env

    def setup(self, *args):
        term = Terminal(args, self.env())
        self.addCleanup(term.close)
        return term

    def finish(self, term, code=0):
        got = term.finish()
        for report in SANITIZER_REPORTS:
            self.assertNotIn(report, term.text())
        self.assertEqual(got, code, term.text())
        return term.text()

    def enter_everywhere(self, term, voice=None):
        """Enter at each question of a set-up with a local server; `voice` typed at the question for a speech
        server, when it is asked."""
        term.answer("Номер [1]: ", "")
        term.answer("Номер или имя модели [", "")
        if voice is not None:
            term.answer("Адрес сервера распознавания", voice)

    def check(self, config=None):
        """kiru-gateway --check on the settings written: (exit status, output)."""
        done = subprocess.run([GATEWAY, "--config", config or self.config, "--check"], capture_output=True,
                              env=self.env(), timeout=DEADLINE)
        return done.returncode, done.stdout.decode() + done.stderr.decode()

    def settings(self):
        return sections(read(self.config).decode())

    def start_gateway(self, port, config=None):
        gw = Gateway(config or self.config, port, self.env())
        self.addCleanup(self.stop_gateway, gw)
        gw.wait_stderr("listening on")
        return gw

    def stop_gateway(self, gw):
        if gw.proc.returncode is not None:
            return
        code = gw.stop()
        for report in SANITIZER_REPORTS:
            self.assertNotIn(report, gw.output())
        self.assertEqual(code, 0, gw.output())

    def ask(self, gw, body):
        """A question to a running gateway on its TCP port: the answer's text."""
        conn = http.client.HTTPConnection("127.0.0.1", gw.port, timeout=DEADLINE)
        self.addCleanup(conn.close)
        conn.request("POST", "/api/chat", json.dumps(body, ensure_ascii=False).encode(),
                     {"Content-Type": "application/json"})
        resp = conn.getresponse()
        raw, whole = read_body(resp)
        self.assertEqual((resp.status, whole), (200, True), raw)
        pieces, done = parse_events(raw)
        self.assertTrue(done, raw)
        return "".join(pieces)


class EnterOnlyTest(SetupCase):
    def test_enter_everywhere_takes_the_local_server_and_its_model_that_sees(self):
        up = self.local_ollama(transcription=False)
        own = (f"# mine, by hand\n[gateway]\nlocal_ports = {up.port}   # the local one\nmax_images=2\n\n"
               f"[transcription]\n# none here\nlocal_ports={self.nothing}\n")
        cases = [
            ("a file of other settings", own, 0o644),
            # A hosted service's key must not stay behind, to go to the local server.
            ("a file that named a hosted service and its key",
             own + f"[upstream]\n# far away\nurl=https://api.example.invalid/v1\nmodel=far-model\napi_key={KEY}\n",
             0o600),
        ]
        for name, text, mode in cases:
            with self.subTest(name):
                self.write_config(text, mode)
                term = self.setup()
                term.expect(f"Ollama на 127.0.0.1:{up.port}")
                self.enter_everywhere(term, voice="")
                term.expect("Модель ответила")
                self.assertIn(CLOSE, self.finish(term))

                written = read(self.config).decode()
                self.assertEqual(stat.S_IMODE(os.stat(self.config).st_mode), 0o600)
                # Every line of the user's own stays as it was, comments and spacing included.
                self.assertTrue(written.startswith(text.split("url=")[0]), written)
                self.assertEqual(self.settings()["upstream"], {"url": up.base_url, "model": "eyes-model:latest"})
                self.assertNotIn(KEY, written)
                # Its own check asked the model it wrote down.
                self.assertEqual(up.wait_request(CHAT).json()["model"], "eyes-model:latest")
                code, out = self.check()
                self.assertEqual(code, 0, out)
                self.assertIn("model: eyes-model:latest", out)

    def test_answers_from_a_pipe(self):
        up = self.local_ollama(transcription=False)
        self.write_config(f"[gateway]\nlocal_ports={up.port}\n[transcription]\nlocal_ports={self.nothing}\n")
        done = subprocess.run([GATEWAY, "setup"], input=b"\n\n\n", capture_output=True, env=self.env(),
                              timeout=DEADLINE)
        out = done.stdout.decode() + done.stderr.decode()
        self.assertEqual(done.returncode, 0, out)
        for report in SANITIZER_REPORTS:
            self.assertNotIn(report, out)
        # No window to hold open: nobody is asked to close one.
        self.assertNotIn(CLOSE, out)
        self.assertEqual(self.settings()["upstream"], {"url": up.base_url, "model": "eyes-model:latest"})

    def test_a_missing_settings_folder_is_made_private(self):
        # Without a settings file the gateway's own ports are looked at, where a server of this machine may
        # answer: the fake is reached as another address, whatever the menu holds.
        up = self.fake(models=["eyes-model:latest"])
        config = os.path.join(self.dir, "new", "kiru", "gateway.conf")
        term = self.setup("--config", config)
        term.expect("Где модель?")
        term.expect("Номер [")
        other = re.search(r"(\d+)\) " + MENU_OTHER, term.text()).group(1)
        term.type(other)
        term.answer("Адрес API", up.base_url)
        term.answer("Ключ API", "")
        term.answer("Номер или имя модели [", "")
        # A speech server of this machine may be found too.
        if term.expect("Адрес сервера распознавания", "Распознавание речи") == "Адрес сервера распознавания":
            term.type("")
        term.expect("Модель ответила")
        self.finish(term)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(config)).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(config).st_mode), 0o600)
        self.assertEqual(sections(read(config).decode())["upstream"],
                         {"url": up.base_url, "model": "eyes-model:latest"})


class HostedTest(SetupCase):
    def setUp(self):
        super().setUp()
        self.own = f"[gateway]\nlocal_ports={self.nothing}\n[transcription]\nlocal_ports={self.nothing}\n"
        self.write_config(self.own, 0o644)

    def choose_address(self, term, url, key):
        term.expect("Серверов моделей на этом компьютере не найдено")
        term.answer("Номер [1]: ", "3")
        term.answer("Адрес API", url)
        term.answer("Ключ API", key)

    def test_another_address_with_a_typed_key(self):
        up = self.fake(models=["text-model", "gpt-4o-mini"])
        term = self.setup()
        self.choose_address(term, up.base_url + "/", KEY)
        term.expect("gpt-4o-mini — видит картинки")
        term.answer("Номер или имя модели [", "")
        term.expect("Модель ответила")
        shown = self.finish(term)

        self.assertNotIn(KEY, shown)
        self.assertEqual(self.settings()["upstream"], {"url": up.base_url, "model": "gpt-4o-mini", "api_key": KEY})
        self.assertEqual(stat.S_IMODE(os.stat(self.config).st_mode), 0o600)
        self.assertEqual(up.wait_request("/models").header("Authorization"), f"Bearer {KEY}")
        self.assertEqual(up.wait_request(CHAT).header("Authorization"), f"Bearer {KEY}")
        code, out = self.check()
        self.assertEqual(code, 0, out)
        self.assertNotIn(KEY, out)

    def test_a_model_that_does_not_answer_writes_nothing_unless_told(self):
        cases = [("Enter", "", 1, False), ("д", "д", 0, True)]
        for name, typed, code, written in cases:
            with self.subTest(name):
                self.write_config(self.own, 0o644)
                up = self.fake(models=["gpt-4o-mini"])
                up.status(401, {"error": {"message": "Incorrect API key provided", "type": "invalid_api_key"}})
                term = self.setup()
                self.choose_address(term, up.base_url, KEY)
                term.answer("Номер или имя модели [", "")
                term.expect("Модель не ответила")
                term.answer("Всё равно записать настройки?", typed)
                shown = self.finish(term, code)
                # One line, and the server's own reason on it.
                line = next(l for l in shown.splitlines() if "Модель не ответила" in l)
                self.assertIn("Incorrect API key provided", line)
                self.assertNotIn(KEY, shown)
                if written:
                    self.assertEqual(self.settings()["upstream"]["api_key"], KEY)
                else:
                    self.assertEqual(read(self.config), self.own.encode())


    def test_a_key_typed_after_ctrl_z_and_fg_never_shows(self):
        up = self.fake(models=["gpt-4o-mini"])
        term = JobTerminal([], self.env())
        self.addCleanup(term.close)
        term.answer("Номер [1]: ", "3")
        term.answer("Адрес API", up.base_url)
        term.expect("Ключ API")
        # Dropped by the terminal with the Ctrl+Z, which stops the job.
        term.press(b"sk-BEFORE-stop")
        term.press(b"\x1a")
        self.assertEqual(term.stopped(), f"stopped {int(signal.SIGTSTP)} echo")
        term.fg()
        # Asked again once the echo is off again: whatever is typed now stays unseen.
        term.expect("Ключ API")
        term.type(KEY)
        term.answer("Номер или имя модели [", "")
        term.expect("Модель ответила")
        shown = self.finish(term)
        self.assertNotIn(KEY, shown)
        self.assertNotIn("BEFORE", shown)
        self.assertEqual(self.settings()["upstream"]["api_key"], KEY)
        self.assertTrue(term.local_modes() & termios.ECHO, "the echo stayed off")

    def test_only_openai_is_offered_the_key_in_openai_api_key(self):
        up = self.fake(models=["gpt-4o-mini"])
        env_key = "sk-from-the-environment-5d1c"
        # The menu's choice, the address typed, and what Enter at the key's question takes.
        cases = [("OpenAI", "1", None, "ключ из OPENAI_API_KEY"), ("OpenRouter", "2", None, "без ключа"),
                 ("another address", "3", up.base_url, "без ключа")]
        for name, choice, url, hint in cases:
            with self.subTest(name):
                term = Terminal([], {**self.env(), "OPENAI_API_KEY": env_key})
                self.addCleanup(term.close)
                term.answer("Номер [1]: ", choice)
                if url:
                    term.answer("Адрес API", url)
                term.expect("Ключ API")
                self.assertEqual(term.expect("Enter — ключ из OPENAI_API_KEY", "Enter — без ключа"),
                                 "Enter — " + hint)
                if url:
                    term.type("")
                    term.expect("Номер или имя модели [")
                    self.assertIsNone(up.wait_request("/models").header("Authorization"))
                term.press(b"\x03")
                self.finish(term, -signal.SIGINT)
                self.assertEqual(read(self.config), self.own.encode())


class InterruptTest(SetupCase):
    def test_interrupted_at_any_question_the_old_file_stays(self):
        own = (f"# mine\n[gateway]\nlocal_ports={self.nothing}\nmax_images = 3\n"
               f"[transcription]\nlocal_ports={self.nothing}\n")
        questions = ["Номер [1]: ", "Адрес API", "Ключ API", "Номер или имя модели [", "Адрес сервера распознавания",
                     "Всё равно записать"]
        # The case: where it is interrupted, by what, and how setup ends then.
        cases = [(q, b"\x03", -signal.SIGINT) for q in questions] + [("Номер или имя модели [", b"\x04", 1),
                                                                       ("Ключ API", b"sk-half\x04\x04", 1)]
        for question, key, code in cases:
            with self.subTest(question, key=key):
                self.write_config(own, 0o644)
                up = self.fake(models=["gpt-4o-mini"], transcription=False)
                up.status(500)
                answers = ["3", up.base_url, KEY, "", "", ""]
                term = self.setup()
                for prompt, line in zip(questions, answers):
                    if prompt == question:
                        break
                    term.answer(prompt, line)
                term.expect(question)
                term.press(key)
                shown = self.finish(term, code)

                self.assertEqual(read(self.config), own.encode())
                self.assertEqual(os.listdir(self.folder), ["gateway.conf"])
                self.assertTrue(term.local_modes() & termios.ECHO, "the echo stayed off")
                self.assertNotIn(KEY, shown)
                self.assertIn("не записаны", shown)
                # Half a key ended by Ctrl+D twice is no key: nobody was asked with it.
                self.assertNotIn("sk-half", shown)
                self.assertFalse(any("sk-half" in (r.header("Authorization") or "") for r in up.requests))


@unittest.skipUnless(os.geteuid() == 0, "running servers as other uids takes root")
class OtherUsersServersTest(SetupCase):
    def test_another_users_server_is_asked_nothing_and_enter_takes_no_server_of_someone_else(self):
        # Setup runs as root here: Bob's server is another user's, the one of uid 999 a system account's.
        bobs = LocalServer(self, BOB, "bob", "chat,speech")
        systems = LocalServer(self, 999, "system", "chat")
        systems_ears = LocalServer(self, 999, "system", "speech")
        own = (f"[gateway]\nlocal_ports={bobs.port},{systems.port}\n"
               f"[transcription]\nlocal_ports={bobs.port},{systems_ears.port}\n")
        self.write_config(own)
        term = self.setup()
        term.expect(f"127.0.0.1:{bobs.port} слушает не ваш сервер (пользователь ")
        term.expect(f"uid {BOB}): ему ничего не отправлено.")
        term.expect(f"1) сервер на 127.0.0.1:{systems.port}: system-model; запущен: пользователь ")
        term.expect("uid 999")
        # Enter would take OpenAI: a server someone else runs is taken only by its number.
        term.expect("Номер [2]: ")
        term.press(b"\x03")
        self.finish(term, -signal.SIGINT)

        # Taken by its number, its speech server neighbour is still only asked about.
        term = self.setup()
        term.answer("Номер [2]: ", "1")
        term.answer("Номер или имя модели [", "")
        term.answer(f"Распознавание речи: сервер на 127.0.0.1:{systems_ears.port}, запущен: пользователь ", "")
        term.answer("Адрес сервера распознавания", "")
        term.expect("Модель ответила")
        self.finish(term)
        self.assertEqual(self.settings()["upstream"], {"url": f"http://127.0.0.1:{systems.port}/v1",
                                                       "model": "system-model"})
        self.assertEqual(self.settings()["transcription"], {"local_ports": f"{bobs.port},{systems_ears.port}"})
        self.assertGreater(bobs.connections(), 0, "never tried")
        self.assertEqual(bobs.requests(), [])


class RunningGatewayTest(SetupCase):
    def test_a_running_gateway_reads_the_new_settings_at_once(self):
        before = self.fake(models=["old-model"])
        before.set_default("от прежнего")
        found = self.local_ollama()
        found.set_default("от найденного")
        port = free_port()
        self.write_config(f"[upstream]\nurl={before.base_url}\nmodel=old-model\n[gateway]\nlocal_ports={found.port}\n"
                          f"listen=127.0.0.1:{port}\n[transcription]\nlocal_ports={self.nothing}\n")
        gw = self.start_gateway(port)
        pid_file = os.path.join(self.runtime, "kiru", "gateway.pid")
        self.assertEqual(read(pid_file), f"{gw.proc.pid}\n".encode())
        self.assertEqual(stat.S_IMODE(os.stat(pid_file).st_mode), 0o600)
        self.assertEqual(self.ask(gw, chat("вопрос")), "от прежнего")

        term = self.setup()
        self.enter_everywhere(term)
        term.expect("Модель ответила")
        term.expect("Настройки применены")
        self.finish(term)
        gw.wait_stderr("settings reloaded")
        self.assertEqual(self.ask(gw, chat("вопрос")), "от найденного")
        self.assertIsNone(gw.proc.poll(), "the gateway was restarted, not reloaded")

        self.stop_gateway(gw)
        self.assertFalse(os.path.exists(pid_file), "the pid file outlived its gateway")

    def test_a_pid_file_that_names_no_gateway_of_these_settings_is_left_alone(self):
        up = self.local_ollama()
        self.write_config(f"[gateway]\nlocal_ports={up.port}\n[transcription]\nlocal_ports={self.nothing}\n")
        os.makedirs(os.path.join(self.runtime, "kiru"), 0o700, exist_ok=True)
        pid_file = os.path.join(self.runtime, "kiru", "gateway.pid")
        # A program that is no gateway, holding SIGHUP back: a signal sent to it stays pending for all to see.
        decoy = subprocess.Popen([sys.executable, "-c", "import signal, sys\n"
                                  "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGHUP})\n"
                                  "print('ready', flush=True)\nsys.stdin.read()"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(decoy.stdout.close)
        self.addCleanup(decoy.stdin.close)
        self.addCleanup(decoy.wait)
        self.addCleanup(decoy.kill)
        self.assertEqual(decoy.stdout.readline(), b"ready\n")
        other_port = free_port()
        other_config = os.path.join(self.dir, "other.conf")
        with open(other_config, "w") as f:
            f.write(f"[upstream]\nurl={up.base_url}\nmodel=text-model:latest\n[gateway]\nlisten=127.0.0.1:{other_port}\n")
        # Another set-up, waiting for its first answer: kiru-gateway's executable, but no gateway.
        other_setup = self.setup()
        other_setup.expect("Номер [1]: ")
        def other_gateway():
            self.start_gateway(other_port, other_config)  # which writes its own pid file

        # Whom the pid file names: a pid left by a killed gateway, and taken since (None: the file the gateway
        # wrote itself).
        cases = [
            ("a program that is no gateway", lambda: decoy.pid, "Работающий kiru-gateway не найден"),
            ("kiru-gateway setup", lambda: other_setup.proc.pid, "Работающий kiru-gateway не найден"),
            ("a gateway of other settings", other_gateway, f"читает другой файл настроек, {other_config}"),
        ]
        for name, pid_of, said in cases:
            with self.subTest(name):
                pid = pid_of()
                if pid is not None:
                    if os.path.exists(pid_file):
                        os.unlink(pid_file)
                    fd = os.open(pid_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
                    os.write(fd, f"{pid}\n".encode())
                    os.close(fd)
                term = self.setup()
                self.enter_everywhere(term)
                term.expect(said)
                self.finish(term)
        self.assertNotIn(signal.SIGHUP, pending_signals(decoy.pid))
        # Ended by its Ctrl+C, not by a SIGHUP that would have come first.
        other_setup.press(b"\x03")
        self.finish(other_setup, -signal.SIGINT)


class VoiceTest(SetupCase):
    """Where voice goes: a speech server found on [transcription] local_ports is written down; the chat
    server's own endpoint needs nothing; with neither, setup asks, and Enter skips."""

    def test_a_speech_server_is_found_or_asked_for(self):
        whisper = self.fake(models=[], transcription=False, inference=True)
        openai_like = self.fake(models=[])
        cases = [
            # speech ports, the chat server transcribes, typed at the question (None: not asked), and the
            # [transcription] written
            ("an OpenAI-compatible speech server", [self.nothing, openai_like.port], False, None,
             {"url": openai_like.base_url, "local_ports": f"{self.nothing},{openai_like.port}"}),
            ("whisper.cpp's server", [self.nothing, whisper.port], False, None, {"local_ports": str(whisper.port)}),
            ("the chat server transcribes", [self.nothing], True, None, {"local_ports": str(self.nothing)}),
            ("none, and an address typed", [self.nothing], False, "http://127.0.0.1:9/v1/",
             {"url": "http://127.0.0.1:9/v1", "local_ports": str(self.nothing)}),
            ("none, and Enter", [self.nothing], False, "", {"local_ports": str(self.nothing)}),
        ]
        for name, speech_ports, transcribes, typed, expected in cases:
            with self.subTest(name):
                up = self.local_ollama(transcription=transcribes)
                self.write_config(f"[gateway]\nlocal_ports={up.port}\n[transcription]\nlocal_ports="
                                  f"{','.join(map(str, speech_ports))}\n")
                term = self.setup()
                self.enter_everywhere(term, voice=typed)
                term.expect("Модель ответила")
                shown = self.finish(term)
                self.assertEqual("Адрес сервера распознавания" in shown, typed is not None, shown)
                self.assertEqual(self.settings()["transcription"], expected)

    def test_the_speech_server_found_hears_the_gateways_recordings(self):
        for inference in (False, True):
            with self.subTest("whisper.cpp's server" if inference else "an OpenAI-compatible one"):
                speech = self.fake(models=[], transcription=not inference, inference=inference)
                up = self.local_ollama(transcription=False)
                port = free_port()
                self.write_config(f"[gateway]\nlocal_ports={up.port}\nlisten=127.0.0.1:{port}\n"
                                  f"[transcription]\nlocal_ports={self.nothing},{speech.port}\n")
                term = self.setup()
                self.enter_everywhere(term)
                term.expect("Распознавание речи")
                self.finish(term)

                gw = self.start_gateway(port)
                try:
                    recording = b"voice" * 100
                    self.assertEqual(self.ask(gw, chat([audio_part(recording, "webm")])), "ok")
                finally:
                    self.stop_gateway(gw)
                # The last ones: setup's own questions came first.
                path = "/inference" if inference else "/v1/audio/transcriptions"
                self.assertIn(recording, [r for r in speech.requests if r.path == path][-1].body)
                asked = [r for r in up.requests if r.path.endswith(CHAT)][-1]
                self.assertIn("транскрипт", json.dumps(asked.json(), ensure_ascii=False))

if __name__ == "__main__":
    unittest.main()
