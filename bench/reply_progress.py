#!/usr/bin/python3
"""Prints how the reply shows while it arrives, in the real program under Xvfb, with the fake AI service of
the end-to-end tests on the build's AI address sending each piece when told:

- how long the first piece takes from leaving the service to being in the page's DOM (its text in the
  awaited answer's place), over a number of sends: median and slowest;
- how busy the host's UI thread is while a 2 MB answer arrives in 10,000 pieces (a line break every fifth),
  sent back to back and spread over five seconds: its busiest 100 ms (CPU time of the thread, sampled from
  /proc every few ms) and, in runs of their own, its slowest answer to the window manager's ping
  (_NET_WM_PING, as bench/bridge_block.py measures it); against the same figures while a send waits with no
  piece at all (the dots alone).

    dbus-run-session -- /usr/bin/python3 bench/reply_progress.py [build-dir] [sends] [runs]

The page's own work (laying the text out in the web process) is not the host's and is not counted.
"""

import os
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
import fake_ai_server  # noqa: E402
import kiru_e2e  # noqa: E402
from bridge_block import Ping, Watch, on_cpu_ms  # noqa: E402

PIECES = 10_000
# 200 bytes of UTF-8 each, 2 MB in all; a line break every fifth piece (paragraphs of about 500 characters).
PIECE_TEXTS = ["ответ " * 16 + "abcdefgh", "ответ " * 16 + "abcdefg\n"]


def piece(i):
    return PIECE_TEXTS[1 if i % 5 == 4 else 0]

# Starts a send from the page as the user would, and notes when a text first shows in the awaited answer's
# place (performance.timeOrigin + performance.now(): the wall clock, as Python's time.time()).
START = """
    const [marker] = arguments;
    window.__seen = null;
    const observer = new MutationObserver(() => {
        const el = document.querySelector('#loadingIndicator .progress-text');
        if (el && el.textContent.includes(marker)) {
            window.__seen = performance.timeOrigin + performance.now();
            observer.disconnect();
        }
    });
    observer.observe(messagesEl, {subtree: true, childList: true, characterData: true});
    input.value = 'вопрос';
    send();
"""
IDLE = "return !sendBtn.disabled && sendingChat === null && !document.getElementById('loadingIndicator')"


class CpuWindows:
    """Samples the UI thread's CPU time until finish(), which gives the most it used in any 100 ms."""

    def __init__(self, pid):
        self.pid = pid
        self.samples = []
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop:
            self.samples.append((time.perf_counter(), on_cpu_ms(self.pid)))
            time.sleep(0.003)

    def finish(self, span=0.1):
        self.stop = True
        self.thread.join()
        busiest, j = 0.0, 0
        for i, (t0, c0) in enumerate(self.samples):
            j = max(j, i)
            while j + 1 < len(self.samples) and self.samples[j + 1][0] - t0 <= span:
                j += 1
            busiest = max(busiest, self.samples[j][1] - c0)
        return busiest


def page_clock_offset(app, samples=40):
    """How far the page's clock (performance.timeOrigin + performance.now()) is ahead of time.time(), in ms,
    from the quickest of a number of round trips; and half that round trip, the most the estimate is off."""
    best = None
    for _ in range(samples):
        t1 = time.time()
        page = app.execute("return performance.timeOrigin + performance.now()")
        t2 = time.time()
        if best is None or t2 - t1 < best[0]:
            best = (t2 - t1, page - (t1 + t2) / 2 * 1000)
    return best[1], best[0] / 2 * 1000


def first_piece(app, ai, rounds):
    """Milliseconds from the first piece's bytes leaving the service to its text in the DOM, per send; and
    how far off the clocks may be."""
    offset, error = page_clock_offset(app)
    times = []
    for round_ in range(rounds + 1):
        stream = ai.stream()
        marker = f"первый-{round_}"
        app.execute(START, marker)
        ai.wait_request()
        time.sleep(0.2)  # the page settled after its send, as a service takes a moment to answer
        stream.send(marker)
        kiru_e2e.wait_until(lambda: app.execute("return window.__seen"), what="the first piece")
        seen = app.execute("return window.__seen")
        stream.send(" и остальное")
        stream.end()
        kiru_e2e.wait_until(lambda: app.execute(IDLE), what="the answer")
        if round_ > 0:  # the first send warms the page and the host up
            times.append(seen - offset - stream.sent_at[0] * 1000)
    return times, error


def streamed(app, ai, watched, spread):
    """While 2 MB arrive in PIECES pieces over `spread` s (None: a send that waits as long with nothing
    arriving), the UI thread's busiest 100 ms of CPU time when `watched` is its pid, or its slowest answer
    to the window manager's ping when `watched` is a Ping (pinging costs the thread some time of its own)."""
    app.execute("chats[0].messages = []; renderMessages();")
    stream = ai.stream()
    app.execute(START, "-")
    ai.wait_request()
    time.sleep(0.3)
    watch = Watch(watched) if isinstance(watched, Ping) else CpuWindows(watched)
    t0 = time.perf_counter()
    if spread is None:
        time.sleep(3)
    elif spread == 0:
        stream.send_each([piece(i) for i in range(PIECES)])
    else:
        # Twenty pieces every 10 ms, each its own chunk.
        batch = 20
        for first in range(0, PIECES, batch):
            due = t0 + spread * first / PIECES
            while time.perf_counter() < due:
                time.sleep(min(0.001, max(0.0, due - time.perf_counter())))
            stream.send_each([piece(i) for i in range(first, first + batch)])
    stream.end()
    kiru_e2e.wait_until(lambda: app.execute(IDLE), timeout=60, what="the answer")
    took = time.perf_counter() - t0
    time.sleep(0.2)  # what the answer leaves for the loop just after it
    figure = watch.finish()
    shown = app.execute("return chats[0].messages.at(-1).text.length")
    return figure, took, shown


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build-test")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    kiru_e2e.BUILD_DIR = os.path.abspath(build)
    os.environ["KIRU_BUILD_DIR"] = kiru_e2e.BUILD_DIR
    port = fake_ai_server.build_port()
    with kiru_e2e.Desktop(1280, 800, wm=False) as desktop, fake_ai_server.FakeAIServer(port=port) as ai:
        with kiru_e2e.Kiru(desktop) as app:
            kiru_e2e.wait_until(lambda: app.execute("return activeId !== null"), what="start-up")
            times, error = first_piece(app, ai, rounds)
            print(f"first piece, service -> page DOM, {rounds} sends: median {statistics.median(times):.1f} ms, "
                  f"slowest {max(times):.1f} ms (the page's clock matched within {error:.1f} ms; "
                  "goal: median <= 50 ms)")

            pid = app.pid()
            ping = Ping(desktop.display, int(app.window_id()))
            idle = statistics.median(ping.once() for _ in range(20))
            print(f"ping answered by the idle window: median {idle:.2f} ms")
            print(f"UI thread while a send waits, {runs} runs each, median (worst): busiest 100 ms of CPU | "
                  "slowest ping (other runs) | until the answer shows")
            for label, spread in (("no piece, the dots alone (3 s)", None),
                                  (f"2 MB in {PIECES} pieces, back to back", 0.0),
                                  (f"2 MB in {PIECES} pieces over 5 s", 5.0)):
                busiest, slowest, took = [], [], []
                for _ in range(runs):
                    figure, seconds, shown = streamed(app, ai, pid, spread)
                    busiest.append(figure)
                    took.append(seconds)
                    slowest.append(streamed(app, ai, ping, spread)[0])
                print(f"  {label:<36} {statistics.median(busiest):5.1f} ({max(busiest):4.1f}) ms | "
                      f"{statistics.median(slowest):5.1f} ({max(slowest):5.1f}) ms | "
                      f"{statistics.median(took):5.2f} s ({shown} characters)")
            ping.close()
    print("goal: the UI thread busy <= 20 ms in any 100 ms while the 2 MB answer arrives")


if __name__ == "__main__":
    main()
