#!/usr/bin/python3
"""Prints how long "ask now" takes from its key to the AI service, in the real program under Xvfb on a
3840x2160 screen with a window manager, while another application has the keyboard and nothing is pending
in the composer: Ctrl+Alt+Enter, the screenshot it takes first (the window's 200 ms to leave the screen
included), and the question with that picture.

- the key -> the request is at the AI service (the fake of the end-to-end tests, on the build's AI address),
- the key -> the answer's first piece is in the page's DOM,

over a number of rounds: median, fastest and slowest, beside the goal.

    dbus-run-session -- /usr/bin/python3 bench/ask_bench.py [build-dir] [rounds]

Nothing here passes or fails: it measures and prints.
"""

import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import fake_ai_server  # noqa: E402
import kiru_e2e  # noqa: E402

GOAL_S = 0.4
# The first piece comes at once; the rest a moment later, so that the page shows the piece before the
# answer ends.
FIRST = "Граф "

WATCH = """
    const [piece] = arguments;
    window.__seen = null;
    const observer = new MutationObserver(() => {
        const last = messagesEl.lastElementChild;
        if (last && last.textContent.includes(piece)) {
            window.__seen = Date.now();
            observer.disconnect();
        }
    });
    observer.observe(messagesEl, {subtree: true, childList: true, characterData: true});
"""
IDLE = "return !sendBtn.disabled && sendingChat === null && !document.getElementById('loadingIndicator') && !pendingScreenshot"


def main():
    if len(sys.argv) > 1:
        kiru_e2e.BUILD_DIR = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    to_service, to_page = [], []
    with kiru_e2e.Desktop(3840, 2160, wm=True) as desktop, kiru_e2e.Kiru(desktop) as app, \
            fake_ai_server.FakeAIServer(port=fake_ai_server.build_port()) as ai:
        kiru_e2e.wait_until(lambda: app.execute("return activeId !== null"), what="start-up")
        other = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "..", "tests", "e2e", "colour_window.py"),
                                  "Pad", "336699"], env=desktop.env(), stdout=subprocess.PIPE, text=True)
        try:
            if other.stdout.readline().strip() != "drawn":
                raise RuntimeError("the other application's window did not appear")
            pad = kiru_e2e.wait_until(
                lambda: desktop.run("xdotool", "search", "--onlyvisible", "--name", "^Pad$", check=False)
                .stdout.split(), what="the other window")[0]
            for _ in range(rounds + 1):
                desktop.xdotool("windowactivate", "--sync", pad)
                stream = ai.stream()
                app.execute(WATCH, FIRST)
                pressed = time.time()
                desktop.xdotool("key", "--clearmodifiers", "ctrl+alt+Return")
                ai.wait_request()
                arrived = time.time()
                stream.send(FIRST)
                seen = kiru_e2e.wait_until(lambda: app.execute("return window.__seen"), what="the first piece")
                stream.send("из пяти вершин.")
                stream.end()
                kiru_e2e.wait_until(lambda: app.execute(IDLE), timeout=30, what="the answer")
                to_service.append(arrived - pressed)
                to_page.append(seen / 1000 - pressed)
        finally:
            other.terminate()
            other.wait(10)
            other.stdout.close()
    # The first round warms the page and the caches of a fresh process; it is left out.
    to_service, to_page = to_service[1:], to_page[1:]

    def spread(values):
        return f"{statistics.median(values):.3f} s ({min(values):.3f}-{max(values):.3f})"

    print(f"\"ask now\" on a 3840x2160 screen, {rounds} rounds after one warm-up, median (fastest-slowest):")
    print(f"   key -> request at the AI service     {spread(to_service)}   goal <= {GOAL_S} s: "
          f"{'met' if statistics.median(to_service) <= GOAL_S else 'NOT met'}")
    print(f"   key -> first answer piece in the page {spread(to_page)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
