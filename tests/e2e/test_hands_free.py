"""Global shortcuts and desktop actions of the real program on an X11 desktop with a window manager: the keys
pressed while another application has the keyboard, `kiru --<action>` and `gapplication action` against the
running program and against one whose page does not listen yet, a second start, and a second start where no
session bus keeps it out, whatever is in the place of its lock file."""

import os
import queue
import shutil
import subprocess
import sys
import tempfile
import unittest

from kiru_e2e import BUILD_DIR, Desktop, Kiru, wait_until
from test_page import PageTest, reply_stream

HERE = os.path.dirname(os.path.abspath(__file__))


class OtherApplication:
    """A window of another program that has the keyboard, as the user's coding pad would."""

    def __init__(self, desktop):
        self.desktop = desktop
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "colour_window.py"), "Pad", "336699"],
                                     env=desktop.env(), stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "drawn":
            raise RuntimeError("the other application's window did not appear")
        self.id = wait_until(lambda: self._find(), what="the other window")
        desktop.xdotool("windowactivate", "--sync", self.id)
        wait_until(self.has_focus, what="the other window to have the keyboard")

    def _find(self):
        ids = self.desktop.run("xdotool", "search", "--onlyvisible", "--name", "^Pad$", check=False).stdout.split()
        return ids[0] if ids else None

    def has_focus(self):
        """Whether the window manager has it as the active window."""
        out = self.desktop.run("xprop", "-root", "_NET_ACTIVE_WINDOW").stdout
        return "#" in out and int(out.split("#", 1)[1].split(",")[0], 16) == int(self.id)

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()


def kiru_window(desktop):
    ids = desktop.run("xdotool", "search", "--onlyvisible", "--name", "^Kiru$", check=False).stdout.split()
    return ids[0] if ids else None


def stacking(desktop):
    """The managed windows bottom to top, as the window manager keeps them."""
    out = desktop.run("xprop", "-root", "_NET_CLIENT_LIST_STACKING").stdout
    return [int(w, 16) for w in out.split("#", 1)[1].replace(",", " ").split()] if "#" in out else []


class Keys(PageTest):
    """Each key from another focused window reaches Kiru, and the keyboard stays where it was."""

    def setUp(self):
        self.app = self.start()
        self.other = OtherApplication(self.desktop)
        self.addCleanup(self.other.close)

    def press(self, keys):
        self.desktop.xdotool("key", "--clearmodifiers", keys)

    def test_screenshot_voice_and_show_hide_leave_the_keyboard_alone(self):
        app = self.app
        self.press("ctrl+alt+s")
        wait_until(lambda: app.execute("return !!pendingScreenshot"), what="Ctrl+Alt+S's screenshot")
        # The capture hid Kiru and brought it back above the others, without the keyboard.
        wait_until(lambda: kiru_window(self.desktop), what="Kiru back after the capture")
        self.assertTrue(self.other.has_focus())

        self.press("ctrl+alt+r")
        wait_until(lambda: app.execute("return isRecording"), what="Ctrl+Alt+R starts recording")
        self.hear_sound(app)
        self.press("ctrl+alt+r")
        wait_until(lambda: app.execute("return !!pendingAudio && !isRecording"), what="Ctrl+Alt+R stops")
        self.assertTrue(self.other.has_focus())

        self.press("ctrl+alt+k")
        wait_until(lambda: kiru_window(self.desktop) is None, what="Ctrl+Alt+K hides Kiru")
        self.press("ctrl+alt+k")
        shown = wait_until(lambda: kiru_window(self.desktop), what="Ctrl+Alt+K shows Kiru")
        self.assertTrue(self.other.has_focus())
        order = stacking(self.desktop)
        self.assertGreater(order.index(int(shown)), order.index(int(self.other.id)), "Kiru is above the other")
        # Typed into the other application, none of it reached Kiru's field.
        self.assertEqual(app.execute("return input.value"), "")

    def test_ask_now_with_nothing_pending_sends_a_screenshot_alone(self):
        app = self.app
        with self.ai() as ai:
            ai.answer(200, reply_stream("На скриншоте ", "граф."))
            app.execute("window.kiru.toggleWindow()")
            wait_until(lambda: kiru_window(self.desktop) is None, what="Kiru hidden")
            self.press("ctrl+alt+Return")
            request = ai.wait_request().json()
            content = request["messages"][-1]["content"]
            self.assertEqual([part["type"] for part in content], ["image_url", "text"])
            self.assertTrue(content[0]["image_url"]["url"].startswith("data:image/png;base64,"))
            wait_until(lambda: app.execute("return document.querySelector('#messages .message:last-child')"
                                           ".textContent.includes('граф.')"), what="the answer")
            # Shown once the picture was taken, above the others and without the keyboard.
            wait_until(lambda: kiru_window(self.desktop), what="Kiru shown after asking")
            self.assertTrue(self.other.has_focus())
            # A second press while nothing is pending and no question is on its way asks again; one while a
            # question is on its way does nothing.
            ai.hold()
            ai.answer(200, reply_stream("ещё"))
            self.press("ctrl+alt+Return")
            ai.wait_request()
            self.press("ctrl+alt+Return")
            self.idle_after_release(app, ai)
            with self.assertRaises(queue.Empty):
                ai.wait_request(timeout=1)

    def idle_after_release(self, app, ai):
        ai.release()
        self.idle(app)


class DesktopActions(unittest.TestCase):
    """`kiru --<action>` and `gapplication action com.kiru.desktop <action>` against a running, unique Kiru."""

    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop(1280, 800, wm=True)
        cls.addClassCleanup(cls.desktop.close)

    def setUp(self):
        self.app = Kiru(self.desktop, env={"KIRU_UNIQUE": "1"})
        self.addCleanup(self.app.close)
        wait_until(lambda: self.app.execute("return activeId !== null"), what="start-up")
        self.env = self.desktop.env({"XDG_DATA_HOME": self.app.data_home, "KIRU_UNIQUE": "1",
                                     "XDG_CONFIG_HOME": os.path.join(self.app.tmp, "config"),
                                     "XDG_CACHE_HOME": os.path.join(self.app.tmp, "cache"),
                                     "NO_AT_BRIDGE": "1", "GTK_A11Y": "none"})

    def second(self, *args, env=None):
        return subprocess.run([os.path.join(BUILD_DIR, "kiru-automation"), *args], env=env or self.env,
                              capture_output=True, text=True, timeout=60)

    def test_actions_reach_the_running_program_and_a_second_start_ends(self):
        app = self.app
        done = self.second("--shot")
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        wait_until(lambda: app.execute("return !!pendingScreenshot"), what="kiru --shot")

        done = subprocess.run(["gapplication", "action", "com.kiru.desktop", "voice"], env=self.env,
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        wait_until(lambda: app.execute("return isRecording"), what="gapplication action voice")

        self.assertEqual(self.second("--toggle").returncode, 0)
        wait_until(lambda: kiru_window(self.desktop) is None, what="kiru --toggle hides")
        # A plain second start brings the first one's window forward, and no second window appears.
        self.assertEqual(self.second().returncode, 0)
        wait_until(lambda: kiru_window(self.desktop), what="a second start shows the window")
        self.assertEqual(len(self.desktop.run("xdotool", "search", "--onlyvisible", "--name", "^Kiru$").stdout.split()),
                         1)

    def test_without_a_session_bus_a_second_start_is_refused(self):
        env = dict(self.env, DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/kiru-test-bus")
        done = self.second(env=env)
        self.assertEqual(done.returncode, 1)
        self.assertIn("error while running Kiru: Kiru is already running for this user", done.stderr)


class StartingUp(unittest.TestCase):
    """A desktop action that reaches Kiru after its name on the bus is taken and before its page listens."""

    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop(1280, 800, wm=True)
        cls.addClassCleanup(cls.desktop.close)

    def test_an_action_waits_for_the_page_to_listen(self):
        # Its page loads only when the driver goes to it. The driver's session exists once the web view does,
        # made after the name on the bus was taken: the program is up, and no page listens.
        app = Kiru(self.desktop, env={"KIRU_UNIQUE": "1", "KIRU_PAGE_BY_DRIVER": "1"}, wait_ready=False)
        self.addCleanup(app.close)
        # gapplication returns once the running Kiru has answered, after it took the action.
        done = subprocess.run(["gapplication", "action", "com.kiru.desktop", "shot"], env=self.desktop.env(),
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        app.open_start_page()
        wait_until(lambda: app.execute("return !!pendingScreenshot"), what="the screenshot asked for at start")


class LockFile(unittest.TestCase):
    """Without a session bus, the lock in the data folder keeps a second Kiru out: anything but a plain file in
    its place refuses the start, and only a read-only data folder lets Kiru run without one."""

    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop(1280, 800, wm=False)
        cls.addClassCleanup(cls.desktop.close)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kiru-e2e-lock-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def home(self, name):
        """A data home of its own, with the data folder made, and the environment of a Kiru without a bus."""
        home = os.path.join(self.tmp, name)
        folder = os.path.join(home, "data", "com.kiru.desktop")
        os.makedirs(folder, mode=0o700)
        env = self.desktop.env({
            "XDG_DATA_HOME": os.path.join(home, "data"), "KIRU_UNIQUE": "1",
            "XDG_CONFIG_HOME": os.path.join(home, "config"), "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "NO_AT_BRIDGE": "1", "GTK_A11Y": "none",
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/kiru-test-bus"})
        return folder, os.path.join(folder, "instance.lock"), env

    def test_anything_but_a_plain_file_in_its_place_refuses_the_start(self):
        def link_to_a_file(path):
            with open(path + ".target", "w"):
                pass
            os.symlink(path + ".target", path)

        cases = [
            ("a symbolic link to a plain file", link_to_a_file),
            ("a symbolic link to nothing", lambda path: os.symlink(path + ".nowhere", path)),
            ("a folder", os.mkdir),
            ("a FIFO", os.mkfifo),
        ]
        for number, (name, make) in enumerate(cases):
            with self.subTest(name):
                _, lock, env = self.home(str(number))
                make(lock)
                # Refused before it opens the display: a run that gets past the lock keeps running into the
                # bound.
                done = subprocess.run([os.path.join(BUILD_DIR, "kiru-automation")], env=env,
                                      capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn(f"error while running Kiru: cannot lock {lock}: not a plain file; remove it and "
                              "start Kiru again\n", done.stderr)

    def test_a_read_only_data_folder_runs_without_a_lock(self):
        folder, lock, env = self.home("read-only")
        command = [os.path.join(BUILD_DIR, "kiru-automation")]
        if os.geteuid() == 0:
            # Root writes in any folder whatever its mode: the folder is mounted read-only, for this program
            # alone.
            if subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode:
                self.skipTest("root without a mount namespace of its own cannot make a folder read-only")
            command = ["unshare", "--mount", "sh", "-c",
                       'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" "$0" && exec "$@"', folder,
                       *command]
        else:
            os.chmod(folder, 0o500)
            self.addCleanup(os.chmod, folder, 0o700)
        said = tempfile.TemporaryFile(mode="w+")
        self.addCleanup(said.close)
        program = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=said)

        def end():
            program.kill()
            program.wait(10)
        self.addCleanup(end)
        wait_until(lambda: program.poll() is not None or kiru_window(self.desktop), timeout=60,
                   what="Kiru's window")
        said.seek(0)
        self.assertIsNone(program.poll(), said.read())
        self.assertFalse(os.path.lexists(lock))


if __name__ == "__main__":
    unittest.main(verbosity=2, argv=[sys.argv[0]])
