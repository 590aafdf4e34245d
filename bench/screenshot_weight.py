#!/usr/bin/python3
"""Prints what 4K screenshots cost the page, in the real program under Xvfb on a 3840x2160 screen showing
desktop-like content (an editor of code, prose, a photo-like patch):

  1. a new screenshot (the page's own button): from the host's answer reaching the page to the picture
     painted in the pending bar, and the longest the page's thread was held meanwhile (and for 300 ms
     after), which is how long a host event (ai-progress, trigger-voice) would have waited;
  2. a chat of 20 such screenshots opened from its tab: the longest the page's thread and the host's UI
     thread (pinged with _NET_WM_PING from outside) were held, and the web process's memory (PSS) with that
     chat shown over the same list with an empty chat shown.

    dbus-run-session -- /usr/bin/python3 bench/screenshot_weight.py [build-dir] [rounds]

The chat of figure 2 is made of the screenshot figure 1 took, as the program answered it (picture and whatever
else came with it), twenty times with a different byte each, so that no two share a cache entry.
"""

import json
import os
import random
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
import kiru_e2e  # noqa: E402
from bridge_block import Ping, Watch  # noqa: E402
from footprint import name, pss_kib, tree  # noqa: E402

WIDTH, HEIGHT = 3840, 2160
SHOTS = 20

# Gaps of the page's thread longer than 8 ms, with their times, and the times of the answers and paints.
WATCH = """
    const w = window.__weight = {gaps: [], answers: [], shown: [], last: performance.now()};
    (function tick() {
        const now = performance.now();
        if (now - w.last > 8) w.gaps.push([w.last, now]);
        w.last = now;
        setTimeout(tick, 1);
    })();
    const capture = window.kiru.captureScreenshot;
    window.kiru.captureScreenshot = (options) => capture(options).then((answer) => {
        w.answers.push(performance.now());
        w.answer = answer;
        return answer;
    });
    // Painted: the picture in the bar has loaded, and a frame has gone by since.
    new MutationObserver(() => {
        const img = document.querySelector('#pendingBar img');
        if (!img || img.__seen) return;
        img.__seen = true;
        const painted = () => requestAnimationFrame(() => requestAnimationFrame(() => w.shown.push(performance.now())));
        if (img.complete && img.naturalWidth) painted(); else img.addEventListener('load', painted, {once: true});
    }).observe(document.getElementById('pendingBar'), {childList: true, subtree: true});
    return true;
"""

LONGEST = """
    const [from, to] = arguments;
    let longest = 0;
    for (const [a, b] of window.__weight.gaps) if (b > from && a < to) longest = Math.max(longest, b - a);
    return longest;
"""

# Every picture of the shown chat given its source (the page may do that over a few tasks) and loaded (or
# failed), then two frames.
ALL_LOADED = """
    const done = arguments[arguments.length - 1];
    const imgs = Array.from(document.querySelectorAll('#messages img'));
    const given = () => imgs.every((i) => i.getAttribute('src'))
        ? Promise.resolve() : new Promise((r) => setTimeout(r, 1)).then(given);
    given().then(() => Promise.all(imgs.map((i) => i.complete ? null : new Promise((r) => {
        i.addEventListener('load', r, {once: true}); i.addEventListener('error', r, {once: true}); }))))
      .then(() => requestAnimationFrame(() => requestAnimationFrame(() => done([performance.now(), imgs.length]))));
"""


def png(width, height, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\x00" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def desktop_picture():
    """A screen of a code editor (dark, coloured runs on lines), a page of prose (light, dark runs) and a
    photo-like patch of noise, as RGB rows."""
    rng = random.Random(7)
    colours = [b"\xd4\xd4\xd4", b"\x56\x9c\xd6", b"\xce\x91\x78", b"\x6a\x99\x55", b"\xb5\xce\xa8"]
    half = WIDTH * 11 // 20
    rows = []
    line = None
    for y in range(HEIGHT):
        if y % 18 == 0:
            # A new line of text: runs of "glyphs" 6 px wide with gaps, as one row pattern for its glyph rows.
            editor = bytearray(b"\x1e\x1e\x1e" * half)
            x = 60 + rng.randrange(0, 8) * 24
            while x < half - 40 and rng.random() > 0.03:
                run = rng.randrange(2, 12) * 7
                c = rng.choice(colours)
                for i in range(x, min(x + run, half - 20)):
                    if (i - x) % 7 < 5 and rng.random() < 0.6:
                        editor[i * 3:i * 3 + 3] = c
                x += run + 7
            prose = bytearray(b"\xff\xff\xff" * (WIDTH - half))
            x = 40
            while x < WIDTH - half - 40:
                run = rng.randrange(3, 10) * 8
                for i in range(x, min(x + run, WIDTH - half - 20)):
                    if (i - x) % 8 < 6 and rng.random() < 0.55:
                        prose[i * 3:i * 3 + 3] = b"\x20\x21\x24"
                x += run + 8
            line = (bytes(editor), bytes(prose))
        glyph = 3 <= y % 18 <= 14
        editor, prose = line if glyph else (b"\x1e\x1e\x1e" * half, b"\xff\xff\xff" * (WIDTH - half))
        if HEIGHT // 2 <= y < HEIGHT // 2 + 700:
            prose = prose[:300] + rng.randbytes(900 * 3) + prose[300 + 900 * 3:]
        rows.append(editor + prose)
    return png(WIDTH, HEIGHT, rows)


def with_marker(data_url, n):
    """The same PNG with a private ancillary chunk after its header: a different URL, the same picture."""
    head, _, b64 = data_url.partition(",")
    import base64
    data = base64.b64decode(b64)
    marker = b"kiRu" + struct.pack(">I", n)
    chunk = struct.pack(">I", 4) + marker + struct.pack(">I", zlib.crc32(marker))
    return head + "," + base64.b64encode(data[:33] + chunk + data[33:]).decode()


def show_picture(desktop, path):
    script = (
        "import sys, gi\n"
        "gi.require_version('Gtk', '3.0')\n"
        "from gi.repository import Gtk\n"
        "w = Gtk.Window(title='desktop picture'); w.set_decorated(False); w.move(0, 0)\n"
        f"w.set_default_size({WIDTH}, {HEIGHT}); w.add(Gtk.Image.new_from_file(sys.argv[1]))\n"
        "def realized(*_):\n"
        "    clock = w.get_frame_clock()\n"
        "    def painted(*_):\n"
        "        clock.disconnect(handler); print('drawn', flush=True)\n"
        "    handler = clock.connect_after('after-paint', painted)\n"
        "w.connect_after('realize', realized)\n"
        "w.show_all(); Gtk.main()\n")
    proc = subprocess.Popen(["/usr/bin/python3", "-c", script, path], env=desktop.env({"NO_AT_BRIDGE": "1"}),
                            stdout=subprocess.PIPE, text=True)
    if proc.stdout.readline().strip() != "drawn":
        raise RuntimeError("the desktop picture did not show")
    return proc


def web_process(app):
    for p in tree(app.pid()):
        if name(p).startswith("WebKitWebProces"):
            return p
    raise RuntimeError("no web process")


def new_screenshots(desktop, rounds):
    delays, held = [], []
    with kiru_e2e.Kiru(desktop) as app:
        app.execute(WATCH)
        for round_ in range(rounds + 1):
            count = len(app.execute("return window.__weight.shown"))
            app.click("#screenshotBtn")
            kiru_e2e.wait_until(lambda: len(app.execute("return window.__weight.shown")) > count, timeout=60,
                                what="the screenshot in the pending bar")
            time.sleep(0.3)
            w = app.execute("const w = window.__weight; return [w.answers[w.answers.length - 1], "
                            "w.shown[w.shown.length - 1]];")
            longest = app.execute(LONGEST, w[0], w[1] + 300)
            if round_ == 0:
                answer = app.execute("return window.__weight.answer")
                print(f"  the answer: {', '.join(f'{k} ({len(v) / 1e6:.2f} MB)' if isinstance(v, str) else k for k, v in answer.items())}")
                continue
            delays.append(w[1] - w[0])
            held.append(longest)
    return answer, delays, held


def open_chat(desktop, answer, rounds):
    opened, page_held, host_held, extra = [], [], [], []
    messages = []
    for i in range(SHOTS):
        msg = {"role": "user", "text": f"Что на экране {i + 1}?", "images": [with_marker(answer["dataUrl"], i)]}
        if isinstance(answer.get("thumbnail"), str):
            msg["thumbnails"] = [with_marker(answer["thumbnail"], i)]
        messages += [msg, {"role": "assistant", "text": "Ответ " * 60}]
    chats = {"chats": [{"id": "empty", "title": "Новый чат", "messages": []},
                       {"id": "heavy", "title": "Скриншоты", "messages": messages}]}
    with tempfile.TemporaryDirectory(prefix="kiru-weight-") as data_home:
        os.makedirs(os.path.join(data_home, "com.kiru.desktop"))
        with open(os.path.join(data_home, "com.kiru.desktop", "chats.json"), "w") as f:
            json.dump(chats, f)
        print(f"  chat file: {os.path.getsize(os.path.join(data_home, 'com.kiru.desktop', 'chats.json')) / 1e6:.1f} MB")
        for _ in range(rounds):
            with kiru_e2e.Kiru(desktop, data_home=data_home) as app:
                kiru_e2e.wait_until(lambda: app.execute(
                    "return document.querySelectorAll('.chat-tab').length") == 2, timeout=60, what="the tabs")
                app.execute(WATCH)
                time.sleep(3)
                web = web_process(app)
                empty = pss_kib(web)
                ping = Ping(desktop.display, int(app.window_id()))
                watch = Watch(ping)
                t0 = app.execute("document.querySelectorAll('.chat-tab')[1].click(); return performance.now();")
                t1, count = app.execute_async(ALL_LOADED, timeout=120)
                time.sleep(0.5)
                host_held.append(watch.finish())
                ping.close()
                page_held.append(app.execute(LONGEST, t0, t1 + 500))
                opened.append(t1 - t0)
                time.sleep(2.5)
                extra.append((pss_kib(web) - empty) / 1024)
                if count != SHOTS:
                    print(f"  pictures shown: {count}")
    return opened, page_held, host_held, extra


def main():
    if len(sys.argv) > 1:
        kiru_e2e.BUILD_DIR = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    med = statistics.median
    with tempfile.NamedTemporaryFile(suffix=".png") as picture:
        picture.write(desktop_picture())
        picture.flush()
        with kiru_e2e.Desktop(WIDTH, HEIGHT, wm=False) as desktop:
            shown = show_picture(desktop, picture.name)
            try:
                print(f"new {WIDTH}x{HEIGHT} screenshot, {rounds} rounds after one warm-up:")
                answer, delays, held = new_screenshots(desktop, rounds)
                print(f"  host's answer to the picture painted in the pending bar: median {med(delays):.0f} ms "
                      f"(rounds: {', '.join(f'{d:.0f}' for d in delays)}; goal <= 50 ms)")
                print(f"  the page's thread held at most (a host event's wait): median {med(held):.0f} ms "
                      f"(rounds: {', '.join(f'{d:.0f}' for d in held)}; goal <= 20 ms)")
                print(f"chat of {SHOTS} such screenshots opened from its tab, {rounds} runs:")
                opened, page_held, host_held, extra = open_chat(desktop, answer, rounds)
                print(f"  click to every picture painted: median {med(opened):.0f} ms")
                print(f"  the page's thread held at most: median {med(page_held):.0f} ms "
                      f"(runs: {', '.join(f'{d:.0f}' for d in page_held)}; goal <= 100 ms)")
                print(f"  the host's UI thread held at most (ping): median {med(host_held):.0f} ms")
                print(f"  web process PSS over the empty chat: median {med(extra):.0f} MB "
                      f"(runs: {', '.join(f'{d:.0f}' for d in extra)}; goal <= 150 MB)")
            finally:
                shown.kill()
                shown.wait()


if __name__ == "__main__":
    main()
