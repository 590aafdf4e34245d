"""The page's links under Wine: the shell's "open" verb reaches winebrowser, which this test points at a
script of its own (HKCU\\Software\\Wine\\WineBrowser, "Browsers" and "Mailers"), and the link arrives as it
was sent; a link the check refuses never reaches any browser."""

import os
import selectors
import shutil
import tempfile
import time
import unittest

from wine_services import WinePrefix

CHILD = "DISABLED_OpenerChild.OpensTheLinksItIsGiven"


class Browser:
    """The script winebrowser runs: each link it is given arrives here as one line of a FIFO."""

    def __init__(self, folder):
        self.fifo = os.path.join(folder, "opened.fifo")
        os.mkfifo(self.fifo)
        self.script = os.path.join(folder, "browser.sh")
        with open(self.script, "w") as f:
            # One write of the whole line: lines of two browsers started close together never mix.
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" > {self.fifo}\n')
        os.chmod(self.script, 0o755)
        # Opened for reading without waiting for a writer, and kept open so that none blocks.
        self._fd = os.open(self.fifo, os.O_RDONLY | os.O_NONBLOCK)
        self._selector = selectors.DefaultSelector()
        self._selector.register(self._fd, selectors.EVENT_READ)
        self._buffer = b""

    def next_link(self, timeout=30):
        deadline = time.monotonic() + timeout
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no browser was started")
            if self._selector.select(left):
                chunk = os.read(self._fd, 65536)
                if not chunk:  # the last writer closed: wait for the next one to open
                    self._selector.unregister(self._fd)
                    os.close(self._fd)
                    self._fd = os.open(self.fifo, os.O_RDONLY | os.O_NONBLOCK)
                    self._selector.register(self._fd, selectors.EVENT_READ)
                self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return line.decode()

    def close(self):
        self._selector.close()
        os.close(self._fd)


class OpenerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wine = WinePrefix()
        cls.addClassCleanup(cls.wine.close)
        cls.folder = tempfile.mkdtemp(prefix="kiru-opener-")
        cls.addClassCleanup(shutil.rmtree, cls.folder, True)
        cls.browser = Browser(cls.folder)
        cls.addClassCleanup(cls.browser.close)
        for value in ("Browsers", "Mailers"):
            done = cls.wine.run("reg", "add", r"HKCU\Software\Wine\WineBrowser", "/v", value, "/t", "REG_SZ",
                                "/d", cls.browser.script, "/f")
            assert done.returncode == 0, done.stderr

    def test_links_arrive_intact_and_refused_ones_never_leave(self):
        with self.wine.start_helper(None, CHILD, {"LANG": "C.UTF-8"}, talk=True) as opener:
            opener.expect("ready")
            for link in ["https://example.com/a/b?q=1&r=two%20words#part",
                         "http://127.0.0.1:8080/",
                         "https://example.com/Путь?ё=1",
                         "mailto:someone@example.com?subject=Hi%20there"]:
                opener.send(link)
                self.assertEqual(opener.expect(("opened", "refused")), "opened", link)
                self.assertEqual(self.browser.next_link(), link)

            refused = {
                "file:///C:/windows/system32/calc.exe": "refused refused to open `file:///C:/windows/system32/"
                "calc.exe`: only http, https, mailto and tel links can be opened",
                "javascript:alert(1)": "refused refused to open `javascript:alert(1)`: only http, https, mailto "
                "and tel links can be opened",
                "C:\\windows\\notepad.exe": "refused refused to open `C:\\windows\\notepad.exe`: only http, https, "
                "mailto and tel links can be opened",
                "https://example.com/\\x01calc": "refused refused to open a link holding control characters",
            }
            for link, answer in refused.items():
                opener.send(link)
                self.assertEqual(opener.expect(("opened", "refused")), answer)
                # A link that is opened after it is the next one the browser sees: nothing came before it.
                opener.send("https://example.com/after")
                self.assertEqual(opener.expect(("opened", "refused")), "opened")
                self.assertEqual(self.browser.next_link(), "https://example.com/after", link)
            opener.end_input()
            self.assertEqual(opener.wait(), 0)


if __name__ == "__main__":
    unittest.main()
