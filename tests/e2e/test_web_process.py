"""The page's web process ending under the real program: the page comes back, with the stored chats.

WebKitWebDriver ends its session when the page's process dies (and with it the program's window), so the
program runs here without a driver and is watched from outside: its child processes, and the chat file,
which the page writes back once it has loaded and drawn the stored chats.
"""

import json
import os
import signal
import subprocess
import tempfile
import unittest

from kiru_e2e import BUILD_DIR, Desktop, wait_until


def web_processes(pid):
    """The WebKitWebProcess children of the program."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                program = f.read().split(b"\0")[0].decode()
        except (OSError, ValueError, IndexError):
            continue
        if parent == pid and os.path.basename(program) == "WebKitWebProcess":
            found.append(int(entry))
    return found


def chats(title):
    return {"chats": [
        {"id": "a1", "messages": [], "title": title},
        {"id": "b2", "messages": [{"audio": None, "images": [], "role": "user", "text": "привет"}],
         "title": "Вторая"},
    ]}


class WebProcess(unittest.TestCase):
    def test_a_killed_web_process_brings_the_page_back_with_the_stored_chats(self):
        with Desktop(wm=False) as desktop, tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "data", "com.kiru.desktop", "chats.json")
            os.makedirs(os.path.dirname(path))

            def store(value):
                with open(path + ".new", "w", encoding="utf-8") as f:
                    json.dump(value, f, ensure_ascii=False)
                os.replace(path + ".new", path)
                return os.stat(path).st_ino

            def written_back_since(inode):
                """What the page saved over the file once it replaced the one with this inode."""
                try:
                    if os.stat(path).st_ino == inode:
                        return None
                    with open(path, encoding="utf-8") as f:
                        return json.load(f)
                except (OSError, ValueError):
                    return None

            inode = store(chats("Первая"))
            env = desktop.env({"XDG_DATA_HOME": os.path.join(tmp, "data"),
                               "XDG_CACHE_HOME": os.path.join(tmp, "cache"),
                               "XDG_CONFIG_HOME": os.path.join(tmp, "config"),
                               "NO_AT_BRIDGE": "1", "GTK_A11Y": "none"})
            program = subprocess.Popen([os.path.join(BUILD_DIR, "kiru-automation")], env=env,
                                       stdout=subprocess.DEVNULL)
            self.addCleanup(self.stop, program)
            # The page loaded the list, drew it and saved it back.
            self.assertEqual(wait_until(lambda: written_back_since(inode), timeout=30, what="the first load"),
                             chats("Первая"))
            [web] = wait_until(lambda: web_processes(program.pid), what="the page's process")

            inode = store(chats("После"))
            os.kill(web, signal.SIGKILL)
            # A new page, in a new process, loaded the stored list again, drew it and saved it back: its
            # calls were served in a call order of their own.
            self.assertEqual(wait_until(lambda: written_back_since(inode), timeout=30, what="the page again"),
                             chats("После"))
            self.assertNotIn(web, web_processes(program.pid))
            self.assertEqual(len(web_processes(program.pid)), 1)
            self.assertIsNone(program.poll())

    @staticmethod
    def stop(program):
        program.terminate()
        try:
            program.wait(10)
        except subprocess.TimeoutExpired:
            program.kill()
            program.wait()


if __name__ == "__main__":
    unittest.main()
