#!/usr/bin/python3
"""Prints how long the host's UI thread is busy when the page makes a call carrying a 50 MB chat list
(twenty-five 2 MB screenshots as data URLs plus text), in the real program under Xvfb: save_chats,
send_to_ai (to an address where nothing listens, so only the way out is measured) and load_chats (whose
answer carries the list back).

    dbus-run-session -- /usr/bin/python3 bench/bridge_block.py [build-dir] [rounds]

The page's own work (writing and reading JSON in the web process) is not the host's and is not counted.
The UI thread is watched from outside: its state is sampled from /proc every millisecond or so, and the
longest run of samples in which it was running is the longest time the window could not have repainted;
its CPU time over the call is read from the same file.
"""

import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import kiru_e2e  # noqa: E402

TICK = 1 / os.sysconf("SC_CLK_TCK")

MAKE_LIST = """
    const shot = 'data:image/png;base64,' + 'QUJD'.repeat(2 * 1024 * 1024 / 4);
    const chats = [];
    for (let c = 0; c < 5; c++) {
        const messages = [];
        for (let m = 0; m < 5; m++) {
            messages.push({role: 'user', content: 'Вопрос ' + m, image: shot + c + m});
            messages.push({role: 'assistant', content: 'Ответ на вопрос ' + m + ' '.repeat(200)});
        }
        chats.push({id: 'c' + c, title: 'Чат ' + c, messages});
    }
    window.__big = {chats};
    window.__payload = {messages: chats.flatMap(c => c.messages).map(m => ({role: m.role, content: m.content,
                                                                              image: m.image}))};
    return JSON.stringify(window.__big).length;
"""

CALL = """
    const [command, done] = arguments;
    const args = command === 'save_chats' ? {chats: window.__big}
               : command === 'send_to_ai' ? {payload: window.__payload} : {};
    window.kiruBridge.invoke(command, args).then(() => done('ok'), (e) => done(String(e).slice(0, 80)));
"""


def thread_stat(pid):
    with open(f"/proc/{pid}/task/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return fields[0], (int(fields[11]) + int(fields[12])) * TICK  # state, utime + stime


class Watch:
    """Samples the UI thread's state until stopped; reports the longest running stretch and the CPU time."""

    def __init__(self, pid):
        self.pid = pid
        self.stop = False
        self.longest = 0.0
        self.cpu0 = thread_stat(pid)[1]
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        run_start = None
        while not self.stop:
            state, _ = thread_stat(self.pid)
            now = time.perf_counter()
            if state == "R":
                run_start = run_start if run_start is not None else now
                self.longest = max(self.longest, now - run_start)
            else:
                run_start = None
            time.sleep(0.0005)

    def finish(self):
        self.stop = True
        self.thread.join()
        return self.longest * 1000, (thread_stat(self.pid)[1] - self.cpu0) * 1000


def main():
    if len(sys.argv) > 1:
        kiru_e2e.BUILD_DIR = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    results = {name: ([], [], []) for name in ("save_chats", "send_to_ai", "load_chats")}
    with kiru_e2e.Desktop(1280, 800, wm=False) as desktop:
        # Nothing listens at the AI address of a normal build on this machine; the call fails off the UI
        # thread once its request cannot connect.
        with kiru_e2e.Kiru(desktop) as app:
            size = app.execute(MAKE_LIST)
            print(f"chat list: {size / 1e6:.1f} MB of JSON text; {rounds} rounds after one warm-up")
            pid = app.pid()
            for round_ in range(rounds + 1):
                for name, (longest, cpu, total) in results.items():
                    time.sleep(0.3)
                    watch = Watch(pid)
                    t0 = time.perf_counter()
                    outcome = app.execute_async(CALL, name, timeout=120)
                    elapsed = (time.perf_counter() - t0) * 1000
                    stretch, used = watch.finish()
                    if round_ == 0:
                        print(f"  {name}: {outcome}")
                        continue
                    longest.append(stretch)
                    cpu.append(used)
                    total.append(elapsed)
    print("UI thread of the host, per call (medians): longest busy stretch | CPU time over the call | "
          "call to answer as the test sees it")
    for name, (longest, cpu, total) in results.items():
        print(f"  {name:<11} {statistics.median(longest):7.0f} ms | {statistics.median(cpu):5.0f} ms "
              f"(10 ms resolution) | {statistics.median(total):5.0f} ms")
    print("goal: the UI thread blocked <= 50 ms per call")


if __name__ == "__main__":
    main()
