#!/usr/bin/python3
"""Screen capture through the desktop portal on 1920×1080 and 3840×2160 headless outputs, beside the X11 path
on Xvfb screens of the same size showing the same picture. Prints the figures; asserts nothing.

    /usr/bin/python3 bench/portal_capture_bench.py [BUILD_DIR] [ROUNDS]     (as root or a user; no display needed)

The Wayland side is the tests' headless sway session (tests/e2e/wayland_session.py): a native Wayland window
shows the picture over the whole output, the portal is started once before the rounds (on a desktop it runs
already), and portal_capture_bench measures inside the session. Then the same on a headless GNOME Shell
(tests/e2e/gnome_session.py), where both the screen cast (its one question answered first, as a user would,
then the restore token) and the Screenshot portal are measured. sway's portal backend cannot cast without a
GPU, and headless KWin casts no frames: the screen cast is measured on GNOME alone."""

import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from kiru_e2e import Desktop  # noqa: E402
from wayland_session import WaylandSession  # noqa: E402

try:
    from gnome_session import GnomeSession, missing as gnome_missing  # noqa: E402
except ImportError:
    GnomeSession = None


SIZES = [(1920, 1080), (3840, 2160)]
VIEWER = """
import sys, gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
window = Gtk.Window(title="bench-content")
window.set_decorated(False)
window.add(Gtk.Image.new_from_file(sys.argv[1]))
def realized(*_):
    clock = window.get_frame_clock()
    def painted(*_):
        clock.disconnect(handler)
        print("drawn", flush=True)
    handler = clock.connect_after("after-paint", painted)
window.connect_after("realize", realized)
window.show_all()
Gtk.main()
"""


def run(cmd, env):
    out = subprocess.run(cmd, env=env, capture_output=True, text=True)
    sys.stdout.write(out.stdout)
    if out.returncode:
        sys.stdout.write(out.stderr)
        raise SystemExit(f"{cmd[1]} failed")
    return json.loads(next(line for line in out.stdout.splitlines() if line.startswith("RESULT "))[7:])


def measure_gnome(bench, rounds, width, height, tmp):
    state = os.path.join(tmp, f"state-{width}x{height}")
    with GnomeSession(width, height, screenshot_permission="yes") as s:
        env = s.env({"KIRU_STATE": state})
        # The first cast asks which monitor: answered with the keys a user would press, and remembered.
        first = subprocess.Popen([bench, "--screencast", "0"], env=env, stdout=subprocess.PIPE, text=True)
        try:
            s.wait_for_screen_share(timeout=40)
            s.share_screen()
            out, _ = first.communicate(timeout=60)
        finally:
            first.kill()
        if first.returncode:
            raise SystemExit("the first screen cast failed:\n" + out)
        found = [run([bench, "--screencast", rounds], env)]
        found.append(run([bench, "--portal", rounds], env))
        for r in found:
            r["what"] = "gnome " + r["what"]
        return found


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
    rounds = sys.argv[2] if len(sys.argv) > 2 else "10"
    bench = os.path.join(build, "portal_capture_bench")
    results = []
    with tempfile.TemporaryDirectory(prefix="kiru-portal-bench-") as tmp:
        for width, height in SIZES:
            content = os.path.join(tmp, f"desktop-{width}x{height}.png")
            subprocess.run([bench, "--content", content, str(width), str(height)], check=True)

            with WaylandSession(outputs=[(width, height)], windows=[("^bench-content$", 0, 0, width, height)]) as s:
                viewer = subprocess.Popen([sys.executable, "-c", VIEWER, content], env=s.env({"GDK_BACKEND": "wayland"}),
                                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                try:
                    if viewer.stdout.readline().strip() != "drawn":
                        raise SystemExit("the picture did not show")
                    code, answer = s.portal_screenshot_answer()
                    if code != 0:
                        raise SystemExit(f"the portal refused: {code}")
                    path = answer["uri"].removeprefix("file://")
                    print(f"portal's file for {width}x{height}: {os.path.getsize(path)} bytes")
                    os.unlink(path)
                    results.append(run([bench, "--portal", rounds], s.env()))
                finally:
                    viewer.kill()
                    viewer.wait()
                    viewer.stdout.close()

            if GnomeSession is not None and not gnome_missing():
                results += measure_gnome(bench, rounds, width, height, tmp)

            with Desktop(width, height, wm=False, tray=False) as desktop:
                desktop.run("display", "-window", "root", content, check=False)
                results.append(run([bench, "--x11", rounds], desktop.env()))

    print("\nmedians in ms; the portal's capture is its call to the answer, then decode and crop (libspng);")
    print("the X11 capture is XShm and the conversion; both then encode and base64 the same way")
    print(f"  {'':34}" + "".join(f"{r['what'] + ' ' + str(r['width']) + 'x' + str(r['height']):>26}" for r in results))
    print("(a screen cast's \"portal\" is the call to Start's answer, its \"decode\" the frame after it)")
    for key, name in (("capture", "capture"), ("portal", "  portal (call to Response)"),
                      ("decode", "  decode"), ("crop", "  crop"), ("encode", "encode"), ("base64", "base64"),
                      ("command", "call to answer, no 200 ms wait"), ("stall", "  loop's longest hold"),
                      ("png_bytes", "PNG bytes")):
        print(f"  {name:34}" + "".join(f"{r[key]:>26.1f}" if key != "png_bytes" else f"{r[key]:>26}"
                                        for r in results))

if __name__ == "__main__":
    main()
