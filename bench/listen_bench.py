#!/usr/bin/python3
"""Prints what listening costs and how soon it answers, in the real program under Xvfb with a PulseAudio
server of its own (a null sink as the speakers), a sentence spoken by espeak-ng into it, and a fake AI
service on the build's AI address whose transcription answers after 300 ms:

- the interviewer stops speaking (the player has played the last audible sample) -> the transcript is in
  the strip,
- the ask key (Ctrl+Alt+Enter, grabbed on the X server) -> the question is at the model,
- the program's CPU over 10 s of silence, listening off and then on (the host process; the page is idle),

over a number of rounds: median, fastest and slowest, beside the goal.

    dbus-run-session -- /usr/bin/python3 bench/listen_bench.py [build-dir] [rounds]

Nothing here passes or fails: it measures and prints.
"""

import http.server
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import struct
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import fake_ai_server  # noqa: E402
import kiru_e2e  # noqa: E402

TRANSCRIPTION_DELAY_S = 0.3
SENTENCE = "Tell me about a project you are proud of"
WATCH = """
    const [text] = arguments;
    window.__heardAt = null;
    const list = document.getElementById('heardList');
    const observer = new MutationObserver(() => {
        if (list.textContent.includes(text)) {
            window.__heardAt = Date.now();
            observer.disconnect();
        }
    });
    observer.observe(list, {subtree: true, childList: true, characterData: true});
"""


class Service:
    """/api/transcribe after a delay, /api/chat at once; the time each question arrived."""

    def __init__(self, port):
        owner = self
        self.questions = []
        self.turn = 0
        self.lock = threading.Condition()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                arrived = time.time()
                self.rfile.read(int(self.headers.get("content-length") or 0))
                if self.path == "/api/transcribe":
                    time.sleep(TRANSCRIPTION_DELAY_S)
                    with owner.lock:
                        owner.turn += 1
                        body = json.dumps({"text": f"{SENTENCE} {owner.turn}"}).encode()
                else:
                    with owner.lock:
                        owner.questions.append(arrived)
                        owner.lock.notify_all()
                    body = fake_ai_server.reply_stream("Ответ.")
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def wait_question(self, count, timeout=30):
        with self.lock:
            self.lock.wait_for(lambda: len(self.questions) >= count, timeout)
            return self.questions[count - 1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def trailing_silence(path):
    """How long the file goes on after its last audible sample: the voice stops before the player does."""
    with wave.open(path) as w:
        rate, frames = w.getframerate(), w.readframes(w.getnframes())
    samples = struct.unpack("<%dh" % (len(frames) // 2), frames)
    last = max((i for i, s in enumerate(samples) if abs(s) > 300), default=len(samples))
    return (len(samples) - last) / rate


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_share(pid, seconds=10):
    start, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds(pid) - start) / (time.monotonic() - t0)


def summary(name, values, goal, unit="s"):
    values = sorted(values)
    print(f"{name}: median {statistics.median(values):.3f} {unit}, fastest {values[0]:.3f}, slowest {values[-1]:.3f}"
          f" (goal <= {goal} {unit}, {len(values)} rounds)")


def main():
    if len(sys.argv) > 1:
        kiru_e2e.BUILD_DIR = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    root = tempfile.mkdtemp(prefix="kiru-listen-bench-")
    os.chmod(root, 0o700)
    env = {"XDG_RUNTIME_DIR": root, "HOME": root}
    speech = os.path.join(root, "speech.wav")
    subprocess.run(["espeak-ng", "-w", speech, SENTENCE], check=True)
    tail = trailing_silence(speech)
    service = Service(fake_ai_server.build_port())
    try:
        with kiru_e2e.Desktop(1280, 800, wm=True) as desktop:
            penv = desktop.env(env)
            pulse = subprocess.Popen(["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n",
                                      "--load=module-native-protocol-unix",
                                      "--load=module-null-sink sink_name=speakers"],
                                     env=penv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                kiru_e2e.wait_until(lambda: subprocess.run(["pactl", "info"], env=penv,
                                                           capture_output=True).returncode == 0, what="PulseAudio")
                subprocess.run(["pactl", "set-default-sink", "speakers"], env=penv, check=True)
                with kiru_e2e.Kiru(desktop, env=env) as app:
                    pid = app.pid()
                    off = cpu_share(pid)
                    app.click("#listenBtn")
                    kiru_e2e.wait_until(lambda: app.execute("return listenBtn.classList.contains('on')"),
                                        what="listening")
                    time.sleep(1)
                    on = cpu_share(pid)
                    heard, asked = [], []
                    for n in range(1, rounds + 1):
                        app.execute(WATCH, f"{SENTENCE} {n}")
                        subprocess.run(["paplay", "-d", "speakers", speech], env=penv, check=True)
                        stopped = time.time() - tail
                        kiru_e2e.wait_until(lambda: app.execute("return window.__heardAt"), timeout=30,
                                            what="the transcript")
                        heard.append(app.execute("return window.__heardAt") / 1000 - stopped)
                        pressed = time.time()
                        desktop.xdotool("key", "ctrl+alt+Return")
                        asked.append(service.wait_question(n) - pressed)
                        kiru_e2e.wait_until(lambda: app.execute("return !sendBtn.disabled"), what="the answer")
                    print(f"listening: transcription answers after {TRANSCRIPTION_DELAY_S * 1000:.0f} ms; "
                          f"a turn ends after 0.7 s of silence")
                    summary("speech stopped -> transcript shown", heard, 1.0)
                    summary("ask key -> question at the model", asked, 0.3)
                    print(f"host CPU over 10 s of silence: listening off {off * 100:.2f} %, "
                          f"on {on * 100:.2f} % of a core (goal <= 1 %)")
            finally:
                pulse.terminate()
                pulse.wait(10)
    finally:
        service.close()
        shutil.rmtree(root, True)


if __name__ == "__main__":
    main()
