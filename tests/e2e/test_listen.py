"""Listening: what a real PulseAudio server plays into its default sink is heard, cut into turns, sent for
transcription, shown, and asked; a loud microphone beside it is never what is recorded."""

import base64
import io
import json
import math
import os
import shutil
import struct
import subprocess
import tempfile
import unittest
import wave

from fake_ai_server import FakeAIServer, reply_stream
from fake_upstream import FakeUpstream
from kiru_e2e import Desktop, Kiru, free_port, wait_until
from test_gateway_page import Gateway
from test_tray import Bus, Watcher

SENTENCE = "What is the difference between a process and a thread"


def envelope(samples, rate, frame_ms=20):
    """Loudness per frame (RMS): the shape of speech, whatever the rate it was recorded at."""
    n = rate * frame_ms // 1000
    return [math.sqrt(sum(s * s for s in samples[i:i + n]) / n) for i in range(0, len(samples) - n + 1, n)]


def best_correlation(a, b, max_lag):
    """The highest Pearson correlation of b against a at any shift of up to max_lag frames."""
    def pearson(x, y):
        m = min(len(x), len(y))
        if m < 10:
            return 0.0
        x, y = x[:m], y[:m]
        mx, my = sum(x) / m, sum(y) / m
        sxy = sum((p - mx) * (q - my) for p, q in zip(x, y))
        sx = math.sqrt(sum((p - mx) ** 2 for p in x))
        sy = math.sqrt(sum((q - my) ** 2 for q in y))
        return sxy / (sx * sy) if sx and sy else 0.0
    return max(pearson(a[lag:], b) if lag >= 0 else pearson(a, b[-lag:]) for lag in range(-max_lag, max_lag + 1))


def read_wav(data):
    with wave.open(io.BytesIO(data)) as w:
        frames = w.readframes(w.getnframes())
        channels, rate = w.getnchannels(), w.getframerate()
    samples = struct.unpack("<%dh" % (len(frames) // 2), frames)
    return list(samples[::channels]), rate, channels


class ListenCase(unittest.TestCase):
    SERVER = "pulseaudio"

    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop(1280, 800, wm=False)
        cls.addClassCleanup(cls.desktop.close)
        cls.root = tempfile.mkdtemp(prefix="kiru-listen-")
        cls.addClassCleanup(shutil.rmtree, cls.root, True)
        cls.speech = os.path.join(cls.root, "speech.wav")
        subprocess.run(["espeak-ng", "-w", cls.speech, SENTENCE], check=True)
        with open(cls.speech, "rb") as f:
            cls.spoken, cls.spoken_rate, _ = read_wav(f.read())

    def setUp(self):
        self.run_dir = tempfile.mkdtemp(prefix="run-", dir=self.root)
        os.chmod(self.run_dir, 0o700)
        # Temporary files, had the program any, would go to a folder of the test's own.
        os.makedirs(os.path.join(self.run_dir, "tmp"))
        self.env = {"XDG_RUNTIME_DIR": self.run_dir, "HOME": self.run_dir, "TMPDIR": os.path.join(self.run_dir, "tmp")}

    def pulse(self):
        """A sound server of the test's own (SERVER: PulseAudio, or PipeWire with WirePlumber and its
        PulseAudio server): two outputs, and a microphone that never stops sounding."""
        env = self.desktop.env(self.env)
        if self.SERVER == "pulseaudio":
            self.start_server(["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n",
                               "--load=module-native-protocol-unix"])
        else:
            self.start_server(["pipewire"])
            wait_until(lambda: os.path.exists(os.path.join(self.run_dir, "pipewire-0")), what="PipeWire")
            self.start_server(["wireplumber"])
            self.start_server(["pipewire-pulse"])
        wait_until(lambda: self.pactl("info", check=False).returncode == 0, what="the PulseAudio protocol")
        self.modules = {}
        for sink in ("speakers", "headphones", "micfeed"):
            self.modules[sink] = self.pactl("load-module", "module-null-sink", f"sink_name={sink}").stdout.strip()
        # The microphone: a source of its own (not a monitor), fed a loud tone for as long as the test runs.
        self.pactl("load-module", "module-remap-source", "master=micfeed.monitor", "source_name=mic")
        wait_until(lambda: all(name in self.pactl("list", "short", "sinks").stdout + self.pactl(
            "list", "short", "sources").stdout for name in ("speakers", "headphones", "mic")), what="the devices")
        self.pactl("set-default-sink", "speakers")
        self.pactl("set-default-source", "mic")
        tone = os.path.join(self.run_dir, "tone.wav")
        subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", tone, "synth", "120", "sine", "440",
                        "vol", "0.7"], check=True)
        mic = subprocess.Popen(["paplay", "-d", "micfeed", tone], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop, mic)

    def start_server(self, command):
        process = subprocess.Popen(command, env=self.desktop.env(self.env), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop, process)

    def pactl(self, *args, check=True):
        return subprocess.run(["pactl", *args], env=self.desktop.env(self.env), capture_output=True, text=True,
                              check=check)

    def stop(self, process):
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()

    def play(self, sink):
        subprocess.run(["paplay", "-d", sink, self.speech], env=self.desktop.env(self.env), check=True)

    def recorders(self):
        """The programs' recording streams: not the microphone's own (a module's stream has no client)."""
        return [line for line in self.pactl("list", "short", "source-outputs").stdout.splitlines()
                if line and line.split("\t")[2] != "-"]

    def recorded(self):
        """The sources the programs record from, by name."""
        sources = {line.split("\t")[0]: line.split("\t")[1]
                   for line in self.pactl("list", "short", "sources").stdout.splitlines()}
        return [sources.get(r.split("\t")[1]) for r in self.recorders()]

    def check_heard(self, request):
        """The turn that arrived is the sentence played: as long (within 20 %), and shaped like it."""
        self.assertEqual((request.method, request.path), ("POST", "/api/transcribe"))
        self.assertEqual(request.header("content-type"), "application/json")
        audio = request.json()["audio"]
        self.assertEqual(audio["format"], "wav")
        samples, rate, channels = read_wav(base64.b64decode(audio["data"]))
        self.assertEqual((rate, channels), (16000, 1))
        heard = envelope(samples, rate)
        spoken = envelope(self.spoken, self.spoken_rate)
        # espeak's own file has little silence around the words; the turn keeps 0.3 s before and some after.
        voiced = sum(1 for v in spoken if v > 300) * 0.02
        heard_voiced = sum(1 for v in heard if v > 300) * 0.02
        self.assertLess(abs(heard_voiced - voiced), 0.2 * voiced, (heard_voiced, voiced))
        self.assertGreater(best_correlation(heard, spoken, 50), 0.7)



class OnPulseAudio(ListenCase):
    def test_the_output_is_heard_transcribed_and_asked_and_the_microphone_never(self):
        self.pulse()
        with FakeAIServer() as ai, Kiru(self.desktop, env=self.env) as app:
            ai.answer(200, json.dumps({"text": SENTENCE + "?"}))
            app.click("#listenBtn")
            wait_until(lambda: app.execute("return listenBtn.classList.contains('on')"), what="listening")
            # One stream records, and it records the speakers' monitor, not the microphone.
            wait_until(lambda: len(self.recorders()) == 1, what="a recording stream")
            self.assertEqual(self.recorded(), ["speakers.monitor"])

            self.play("speakers")
            self.check_heard(ai.wait_request(timeout=30))
            wait_until(lambda: "Собеседник: " + SENTENCE + "?" in app.text("#heardList"), what="the transcript")

            # The ask key's button: the turn heard goes as the question, with what was typed beneath it.
            ai.answer(200, reply_stream("Процесс владеет памятью, поток — нет."))
            app.execute("input.value = 'кратко'")
            app.click("#askHeardBtn")
            chat = ai.wait_request(timeout=30)
            self.assertEqual(chat.path, "/api/chat")
            self.assertEqual(chat.json()["messages"][-1]["content"], "🎧 " + SENTENCE + "?\nкратко")
            wait_until(lambda: "Процесс владеет памятью" in app.text("#messages"), what="the answer")
            # The chat keeps the text, never the audio.
            self.assertNotIn("input_audio", json.dumps(app.execute("return chats")))

            # Headphones plugged in: the new default output is the one heard.
            ai.answer(200, json.dumps({"text": "second"}))
            self.pactl("set-default-sink", "headphones")
            wait_until(lambda: self.recorded() == ["headphones.monitor"], what="the new output")
            # Asked while its transcript is on its way: the question waits for it, and takes only what was
            # said since the last question.
            ai.hold()
            self.play("headphones")
            self.check_heard(ai.wait_request(timeout=30))
            wait_until(lambda: "Собеседник: …" in app.text("#heardList"), what="the turn on its way")
            ai.answer(200, reply_stream("Второй ответ"))
            app.click("#askHeardBtn")
            ai.release()
            asked = ai.wait_request(timeout=30).json()["messages"][-1]["content"]
            self.assertEqual(asked, "🎧 second", [p if p.get("type") != "image_url" else "image" for p in asked]
                             if isinstance(asked, list) else asked)
            wait_until(lambda: "Собеседник: second" in app.text("#heardList"), what="the second transcript")
            wait_until(lambda: "Второй ответ" in app.text("#messages"), what="the second answer")

            # Headphones unplugged: the output the server falls back to is heard, never the microphone.
            self.pactl("unload-module", self.modules["headphones"])
            wait_until(lambda: self.recorded() == ["speakers.monitor"], what="the output left")
            self.assertTrue(app.execute("return listenBtn.classList.contains('on')"))

            # Off: nothing records any more.
            app.click("#listenBtn")
            wait_until(lambda: not self.recorders(), what="the recording stream gone")
            self.assertFalse(app.execute("return listenBtn.classList.contains('on')"))

    def files(self, app):
        """Every file under the program's HOME, runtime, temporary and XDG folders, but the sound server's own."""
        found = set()
        for top in (self.run_dir, app.tmp):
            for folder, dirs, names in os.walk(top):
                dirs[:] = [d for d in dirs if d != "pulse" and not folder.startswith(os.path.join(self.run_dir, "."))]
                found.update(os.path.join(folder, n) for n in names)
        return found

    def test_where_nothing_transcribes_the_turn_goes_as_audio_and_nothing_is_written(self):
        self.pulse()
        with FakeAIServer() as ai, Kiru(self.desktop, env=self.env) as app:
            unavailable = {"error": "Голос не распознан: нет сервера распознавания речи", "unavailable": True}
            ai.answer(503, json.dumps(unavailable))
            app.click("#listenBtn")
            wait_until(lambda: len(self.recorders()) == 1, what="a recording stream")
            # The chat list the page saves once it has loaded it is no sound.
            wait_until(lambda: os.path.exists(os.path.join(app.data_home, "com.kiru.desktop", "chats.json")),
                       what="the first save")
            before = self.files(app)
            self.play("speakers")
            heard = ai.wait_request(timeout=30)
            self.check_heard(heard)
            wait_until(lambda: "Распознавание речи недоступно" in app.text("#errorBanner"), what="the banner")
            wait_until(lambda: "Собеседник: ⚠" in app.text("#heardList"), what="the turn marked")
            # Two minutes of sound in memory, none of it on disk.
            self.assertEqual(self.files(app) - before, set())

            ai.answer(200, reply_stream("Ответ по записи"))
            app.click("#askHeardBtn")
            content = ai.wait_request(timeout=30).json()["messages"][-1]["content"]
            self.assertEqual(content, [
                {"type": "text", "text": "🎧"},
                {"type": "input_audio", "input_audio": {"data": heard.json()["audio"]["data"], "format": "wav"}}])
            wait_until(lambda: "Ответ по записи" in app.text("#messages"), what="the answer")
            self.assertNotIn("input_audio", json.dumps(app.execute("return chats")))

    def test_without_an_audio_server_listening_says_so_and_stays_off(self):
        if self.SERVER != "pulseaudio":
            self.skipTest("one server is enough to be without")
        with Kiru(self.desktop, env=self.env) as app:
            app.click("#listenBtn")
            wait_until(lambda: "Слушать не получилось: нет звукового сервера" in app.text("#errorBanner"),
                       what="the banner")
            self.assertFalse(app.execute("return listenBtn.classList.contains('on')"))



class TrayTooltip(ListenCase):
    def test_the_tray_says_while_kiru_listens(self):
        self.pulse()
        watcher = Watcher()
        self.addCleanup(watcher.close)
        bus = Bus()
        with Kiru(self.desktop, env=self.env) as app:
            service, _ = watcher.expect("registered")
            self.assertEqual(bus.properties(service)["ToolTip"][2], "Kiru")
            app.click("#listenBtn")
            wait_until(lambda: bus.properties(service)["ToolTip"][2] == "Kiru — слушаю собеседника",
                       what="the tooltip")
            app.click("#listenBtn")
            wait_until(lambda: bus.properties(service)["ToolTip"][2] == "Kiru", what="the tooltip back")


class ThroughTheGateway(ListenCase):
    """The real kiru-gateway on the build's AI address: the turn goes to the model server's transcription."""

    def test_a_turn_is_transcribed_by_the_model_servers_transcription(self):
        self.pulse()
        up = FakeUpstream()
        self.addCleanup(up.close)
        up.set_transcript("Какой у вас опыт?")
        gw = Gateway(f"[upstream]\nurl={up.base_url}\nmodel=fake-model\napi_key=sk-test\n"
                     "[transcription]\nmodel=whisper-test\n")
        self.addCleanup(gw.close)
        with Kiru(self.desktop, env=self.env) as app:
            app.click("#listenBtn")
            wait_until(lambda: len(self.recorders()) == 1, what="a recording stream")
            self.play("speakers")
            upload = up.wait_request("/audio/transcriptions", timeout=30)
            wait_until(lambda: "Собеседник: Какой у вас опыт?" in app.text("#heardList"), what="the transcript")
            self.assertEqual(up.transcriptions[-1].model, "whisper-test")
            self.assertTrue(up.transcriptions[-1].filename.endswith(".wav"))
            self.assertEqual(up.transcriptions[-1].data[:4], b"RIFF")
            self.assertEqual(upload.path, "/v1/audio/transcriptions")

    def test_with_no_speech_server_the_model_gets_the_turn_as_audio(self):
        self.pulse()
        up = FakeUpstream(transcription=False)
        self.addCleanup(up.close)
        up.stream("Слышу вопрос")
        gw = Gateway(f"[upstream]\nurl={up.base_url}\nmodel=fake-model\napi_key=sk-test\n"
                     f"[transcription]\nlocal_ports={free_port()}\n")
        self.addCleanup(gw.close)
        with Kiru(self.desktop, env=self.env) as app:
            app.click("#listenBtn")
            wait_until(lambda: len(self.recorders()) == 1, what="a recording stream")
            self.play("speakers")
            wait_until(lambda: "Распознавание речи недоступно" in app.text("#errorBanner"), what="the banner")
            app.click("#askHeardBtn")
            content = up.wait_request("/chat/completions", timeout=30).json()["messages"][-1]["content"]
            self.assertEqual([p["type"] for p in content], ["text", "input_audio"])
            self.assertEqual(content[1]["input_audio"]["format"], "wav")
            samples, rate, _ = read_wav(base64.b64decode(content[1]["input_audio"]["data"]))
            self.assertEqual(rate, 16000)
            wait_until(lambda: "Слышу вопрос" in app.text("#messages"), what="the answer")


class OnPipeWire(OnPulseAudio):
    """GNOME's way: PipeWire, WirePlumber linking the streams, and PipeWire's PulseAudio server."""
    SERVER = "pipewire"


if __name__ == "__main__":
    unittest.main()
