#!/usr/bin/python3
"""Prints what drawing an arriving answer costs the page, in the real program under Xvfb, with the fake AI
service of the end-to-end tests on the build's AI address: for a 2 MB answer arriving in 10,000 pieces of
200 bytes, twenty pieces every 10 ms, of three kinds (one paragraph with a line break every fifth piece;
paragraphs of five pieces; one fenced code block):

- the longest the page's script thread went without an animation frame while the answer arrived (a frame
  held up is the page neither drawing nor taking input), and the median gap;
- how long from the first piece leaving the service until the whole answer shows in the chat.

    dbus-run-session -- /usr/bin/python3 bench/answer_drawing.py [build-dir] [runs]

Run it on two builds to compare them. The host's own figures are bench/reply_progress.py's.
"""

import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import fake_ai_server  # noqa: E402
import kiru_e2e  # noqa: E402

PIECES = 10_000
WORDS = "ответ " * 16


def pieces(kind):
    if kind == "code":
        body = [("    x = compute(" + "a" * 180 + ")")[:199] + "\n" for _ in range(PIECES - 2)]
        return ["```python\n"] + body + ["```\n"]
    end = "\n\n" if kind == "paragraphs" else "\n"
    return [WORDS + ("abcdef" + end if i % 5 == 4 else "abcdefgh") for i in range(PIECES)]


# Gaps between animation frames while a send waits, from the first piece on.
START = """
    window.__gaps = [];
    window.__shownAt = null;
    let last = null;
    const frame = (t) => {
        if (last !== null && progress && progress.text) window.__gaps.push(t - last);
        last = t;
        if (sendingChat || !window.__gaps.length) requestAnimationFrame(frame);
        else window.__shownAt = performance.timeOrigin + performance.now();
    };
    requestAnimationFrame(frame);
    input.value = 'вопрос';
    send();
"""
IDLE = "return !sendBtn.disabled && sendingChat === null && !document.getElementById('loadingIndicator') && window.__shownAt !== null"


def run(app, ai, kind):
    app.execute("chats[0].messages = []; renderMessages();")
    stream = ai.stream()
    app.execute(START)
    ai.wait_request()
    time.sleep(0.3)
    texts = pieces(kind)
    t0 = time.perf_counter()
    batch = 20
    for first in range(0, len(texts), batch):
        due = t0 + 0.01 * first / batch
        while time.perf_counter() < due:
            time.sleep(min(0.001, max(0.0, due - time.perf_counter())))
        stream.send_each(texts[first:first + batch])
    stream.end()
    kiru_e2e.wait_until(lambda: app.execute(IDLE), timeout=300, interval=0.1, what="the answer")
    gaps = app.execute("return window.__gaps")
    offset = app.execute("return performance.timeOrigin + performance.now()") - time.time() * 1000
    shown = app.execute("return window.__shownAt") - offset
    return max(gaps), statistics.median(gaps), (shown - stream.sent_at[0] * 1000) / 1000


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build-test")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    kiru_e2e.BUILD_DIR = os.path.abspath(build)
    os.environ["KIRU_BUILD_DIR"] = kiru_e2e.BUILD_DIR
    port = fake_ai_server.build_port()
    with kiru_e2e.Desktop(1280, 800, wm=False) as desktop, fake_ai_server.FakeAIServer(port=port) as ai:
        with kiru_e2e.Kiru(desktop) as app:
            kiru_e2e.wait_until(lambda: app.execute("return activeId !== null"), what="start-up")
            print(f"2 MB in {PIECES} pieces over 5 s, {runs} runs, median (worst): longest frame gap | "
                  "median frame gap | first piece sent -> whole answer shown")
            for kind in ("one paragraph", "paragraphs", "code"):
                longest, median, took = zip(*(run(app, ai, kind) for _ in range(runs)))
                print(f"  {kind:<14} {statistics.median(longest):7.0f} ({max(longest):5.0f}) ms | "
                      f"{statistics.median(median):5.1f} ms | {statistics.median(took):5.2f} s ({max(took):5.2f} s)")


if __name__ == "__main__":
    main()
