"""Global shortcuts under Wine on an X display: the default keys reach Kiru's hot keys while another program
has the keyboard, and a second program asking for the same keys is told they are held.

The other program is Wine's own notepad: Wine matches hot keys in its server as key events reach a Wine
window, and grabs nothing on the X root window, so a key typed into a native X window never reaches any
Windows program under Wine (on Windows every key passes the system's hot-key check).
"""

import subprocess
import unittest

from wine_services import Desktop, WinePrefix, wait_until

CHILD = "DISABLED_HotKeysChild.SaysWhichKeysArrive"


class HotKeysTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wine = WinePrefix()
        cls.addClassCleanup(cls.wine.close)
        cls.desktop = Desktop(wm=True, tray=False)
        cls.addClassCleanup(cls.desktop.close)

    def test_keys_pressed_in_another_program_reach_their_actions(self):
        notepad = subprocess.Popen(["wine", "notepad"], env=self.wine.env(self.desktop.display),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (notepad.kill(), notepad.wait()))
        window = wait_until(lambda: self.desktop.run("xdotool", "search", "--onlyvisible", "--name", "Notepad",
                                                     check=False).stdout.split(), timeout=60, what="notepad")[0]

        with self.wine.start_helper(self.desktop, CHILD) as keys:
            self.assertEqual(keys.expect("grabbed"), "grabbed, 0 refused")

            # A second program gets none of them, each said once in GTK's words.
            with self.wine.start_helper(self.desktop, CHILD, {"KIRU_TEST_ONLY_GRAB": "1"}) as second:
                self.assertEqual(second.wait(), 0)
            self.assertEqual([line for line in second.lines if line.startswith(("refused", "grabbed"))],
                             [f"refused {key}: another program holds this key" for key in
                              ["<Control><Alt>k", "<Control><Alt>s", "<Control><Alt>r", "<Control><Alt>Return",
                               "<Control><Alt>l"]] + ["grabbed, 5 refused"])

            # The keyboard is notepad's; each key reaches its action once, and listen ends the helper.
            self.desktop.xdotool("windowactivate", "--sync", window)
            self.assertEqual(self.desktop.xdotool("getactivewindow").strip(), window)
            for key, action in [("ctrl+alt+s", "shot"), ("ctrl+alt+k", "toggle"), ("ctrl+alt+r", "voice"),
                                ("ctrl+alt+Return", "ask"), ("ctrl+alt+l", "listen")]:
                self.desktop.xdotool("key", key)
                self.assertEqual(keys.expect("fired "), f"fired {action}")
            self.assertEqual(keys.wait(), 0)
            self.assertEqual([line for line in keys.lines if line.startswith("fired ")], [])
            # Nothing took the keyboard from the program the user types in.
            self.assertEqual(self.desktop.xdotool("getactivewindow").strip(), window)


if __name__ == "__main__":
    unittest.main()
