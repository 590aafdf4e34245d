#!/usr/bin/python3
"""Prints how long the host's UI thread is busy when the page makes a call carrying a 50 MB chat list
(twenty-five 2 MB screenshots as data URLs plus text), in the real program under Xvfb: save_chats,
send_to_ai (to an address where nothing listens, so only the way out is measured) and load_chats (whose
answer carries the list back).

    dbus-run-session -- /usr/bin/python3 bench/bridge_block.py [build-dir] [rounds]

The page's own work (writing and reading JSON in the web process) is not the host's and is not counted.
The UI thread is watched from outside, as the window manager does: it is pinged (_NET_WM_PING) back to back
during the call, and the slowest answer is the longest time the window could not have reacted to input or
repainted.
"""

import ctypes
import ctypes.util
import os
import select
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import kiru_e2e  # noqa: E402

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
    const [command, channel, done] = arguments;
    const args = command === 'save_chats' ? {chats: window.__big}
               : command === 'send_to_ai' ? {payload: window.__payload} : {};
    window.kiruBridge.invoke(command, args).then(() => done('ok'), (e) => done(String(e).slice(0, 80)));
"""

# The page's calls go as requests to kiru://app/call. The script-message channel they were measured against
# (690-1630 ms for the 50 MB list) now carries only the page's skip notices.
CHANNELS = ("requests",)


class XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xclient", XClientMessage), ("pad", ctypes.c_long * 24)]


CLIENT_MESSAGE = 33
SUBSTRUCTURE_NOTIFY_MASK = 1 << 19
SUBSTRUCTURE_REDIRECT_MASK = 1 << 20


class Ping:
    """Measures how long the host's UI thread takes to answer the window manager's ping (_NET_WM_PING),
    which GTK answers from its event loop: a ping sent while the thread is busy waits until it is free."""

    def __init__(self, display, window):
        self.x = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XInternAtom.restype = ctypes.c_ulong
        self.x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                      ctypes.POINTER(XEvent)]
        self.x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.x.XPending.argtypes = [ctypes.c_void_p]
        self.x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(XEvent)]
        self.x.XConnectionNumber.argtypes = [ctypes.c_void_p]
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.dpy = self.x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open display {display}")
        self.window = window
        self.root = self.x.XDefaultRootWindow(self.dpy)
        self.protocols = self.x.XInternAtom(self.dpy, b"WM_PROTOCOLS", 0)
        self.ping_atom = self.x.XInternAtom(self.dpy, b"_NET_WM_PING", 0)
        self.x.XSelectInput(self.dpy, self.root, SUBSTRUCTURE_NOTIFY_MASK)
        self.fd = self.x.XConnectionNumber(self.dpy)
        self.stamp = 1000

    def once(self, timeout=30.0):
        """The round trip of one ping in ms."""
        self.stamp += 1
        ev = XEvent()
        ev.xclient.type = CLIENT_MESSAGE
        ev.xclient.window = self.window
        ev.xclient.message_type = self.protocols
        ev.xclient.format = 32
        ev.xclient.data[0] = self.ping_atom
        ev.xclient.data[1] = self.stamp
        ev.xclient.data[2] = self.window
        t0 = time.perf_counter()
        self.x.XSendEvent(self.dpy, self.window, 0, 0, ctypes.byref(ev))
        self.x.XFlush(self.dpy)
        while time.perf_counter() - t0 < timeout:
            while self.x.XPending(self.dpy):
                got = XEvent()
                self.x.XNextEvent(self.dpy, ctypes.byref(got))
                c = got.xclient
                if got.type == CLIENT_MESSAGE and c.data[0] == self.ping_atom and c.data[1] == self.stamp:
                    return (time.perf_counter() - t0) * 1000
            select.select([self.fd], [], [], 0.05)
        raise TimeoutError("the window never answered its ping")

    def close(self):
        self.x.XCloseDisplay(self.dpy)


class Watch:
    """Pings the UI thread back to back until stopped; the longest answer is the longest time the window
    could not have reacted to input or repainted."""

    def __init__(self, ping):
        self.ping = ping
        self.stop = False
        self.longest = 0.0
        self.count = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop:
            self.longest = max(self.longest, self.ping.once())
            self.count += 1
            time.sleep(0.002)

    def finish(self):
        self.stop = True
        self.thread.join()
        return self.longest


def on_cpu_ms(pid):
    """The UI thread's time on the CPU so far (the thread whose id is the process id)."""
    with open(f"/proc/{pid}/task/{pid}/schedstat") as f:
        return int(f.read().split()[0]) / 1e6


def main():
    if len(sys.argv) > 1:
        kiru_e2e.BUILD_DIR = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    results = {(name, channel): ([], [], []) for channel in CHANNELS
               for name in ("save_chats", "send_to_ai", "load_chats")}
    with kiru_e2e.Desktop(1280, 800, wm=False) as desktop:
        # Nothing listens at the AI address of a normal build on this machine; the call fails off the UI
        # thread once its request cannot connect.
        with kiru_e2e.Kiru(desktop) as app:
            size = app.execute(MAKE_LIST)
            print(f"chat list: {size / 1e6:.1f} MB of JSON text; {rounds} rounds after one warm-up")
            pid = app.pid()
            ping = Ping(desktop.display, int(app.window_id()))
            idle = statistics.median(ping.once() for _ in range(20))
            print(f"ping answered by the idle window: median {idle:.2f} ms")
            for round_ in range(rounds + 1):
                for (name, channel), (longest, cpu, total) in results.items():
                    time.sleep(0.3)
                    watch = Watch(ping)
                    cpu0 = on_cpu_ms(pid)
                    t0 = time.perf_counter()
                    outcome = app.execute_async(CALL, name, channel, timeout=120)
                    elapsed = (time.perf_counter() - t0) * 1000
                    time.sleep(0.2)  # what the call leaves for the loop just after its answer
                    slowest = watch.finish()
                    used = on_cpu_ms(pid) - cpu0
                    if round_ == 0:
                        print(f"  {name} over {channel}: {outcome}")
                        continue
                    longest.append(slowest)
                    cpu.append(used)
                    total.append(elapsed)
            ping.close()
    print("per call (medians): slowest ping answer during the call | UI thread CPU time over the call | "
          "call to answer as the page sees it")
    for (name, channel), (longest, cpu, total) in results.items():
        print(f"  {name + ' over ' + channel:<30} {statistics.median(longest):6.0f} ms | "
              f"{statistics.median(cpu):5.0f} ms | {statistics.median(total):5.0f} ms")
    print("goal: the UI thread blocked <= 50 ms per call")


if __name__ == "__main__":
    main()
