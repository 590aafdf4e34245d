"""The tray under Wine on an X display with a real XEmbed tray (xembed_tray.c, compiled here): the icon docks,
a left click reaches the behaviour as a released left button, a right click opens the menu with the
program's items, choosing one reaches on_menu_item, an icon the taskbar lost comes back when it says
TaskbarCreated, and the end of the taskbar's process is the host's loss."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from wine_services import HERE, Desktop, Helper, WinePrefix

CHILD = "DISABLED_TrayChild.ReportsWhatTheUserDoes"
# The program's menu (src/app/tray_actions.hpp), in its order.
ITEMS = [("show", "Показать"), ("voice", "🎤 Голос"), ("listen", "🎧 Слушать"), ("shot", "📸 Скриншот"),
         ("quit", "Выйти")]


class TrayHost(Helper):
    """The XEmbed tray, its lines read as a helper's."""

    def __init__(self, binary, desktop):
        super().__init__(subprocess.Popen([binary], env=desktop.env(), stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL))


class TrayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="kiru-tray-")
        cls.addClassCleanup(shutil.rmtree, cls.folder, True)
        cls.host_binary = os.path.join(cls.folder, "xembed_tray")
        subprocess.run(["gcc", "-O2", "-Wall", "-o", cls.host_binary, os.path.join(HERE, "xembed_tray.c"),
                        "-lX11"], check=True)
        cls.wine = WinePrefix()
        cls.addClassCleanup(cls.wine.close)
        cls.desktop = Desktop(wm=True, tray=False)
        cls.addClassCleanup(cls.desktop.close)

    def click(self, window, button):
        self.desktop.xdotool("mousemove", "--window", window, "12", "12", "click", str(button))

    def test_the_icon_docks_and_the_users_gestures_arrive(self):
        with TrayHost(self.host_binary, self.desktop) as host, \
                self.wine.start_helper(self.desktop, CHILD, talk=True) as tray:
            host.expect("ready")
            self.assertEqual(tray.expect("ready"), "ready present=1")
            icon = host.expect("docked ").split()[1]

            # A left click: the behaviour hears the button go down and come up, and no menu is asked for.
            self.click(icon, 1)
            self.assertRegex(tray.expect("event click left pressed"), r"^event click left pressed \d+,\d+$")
            self.assertRegex(tray.expect(("event click left released", "asked", "menu")),
                             r"^event click left released \d+,\d+$")

            # A right click: released, then the menu is asked for once and opens with the program's items.
            self.click(icon, 3)
            self.assertRegex(tray.expect(("event click right pressed", "asked", "menu")), r"^event click right")
            self.assertRegex(tray.expect(("event click right released", "asked", "menu")), r"^event click right")
            self.assertEqual(tray.expect(("asked", "menu")), "asked")
            shown = []
            while (line := tray.expect(("menu", "asked"))) != "menu-end":
                self.assertTrue(line.startswith("menu "), line)
                text, x, y = re.fullmatch(r"menu (.*) (-?\d+) (-?\d+)", line).groups()
                shown.append((text, int(x), int(y)))
            self.assertEqual([text for text, _, _ in shown], [text for _, text in ITEMS])

            # Choosing "📸 Скриншот" with the pointer reaches on_menu_item with its identifier.
            _, x, y = shown[3]
            self.desktop.xdotool("mousemove", str(x), str(y), "click", "1")
            self.assertEqual(tray.expect(("item ", "asked", "menu")), "item shot")

            # The taskbar loses the icon; its TaskbarCreated brings it back, docked anew.
            tray.send("restart")
            self.assertEqual(host.expect(("undocked ", "docked ")), f"undocked {icon}")
            again = host.expect("docked ").split()[1]
            self.click(again, 1)
            self.assertRegex(tray.expect(("event click left released", "lost")), r"^event click left released")

            # The taskbar's process ends (a crashed Explorer): the host is lost, once, and the icon is not there.
            # (Wine starts no taskbar again by itself, nor does a new one say TaskbarCreated.)
            tray.send("end-taskbar")
            self.assertEqual(tray.expect("taskbar ended="), "taskbar ended=1")
            self.assertEqual(tray.expect(("lost", "present=")), "lost")
            self.assertEqual(host.expect(("undocked ", "docked ")), f"undocked {again}")
            tray.send("present")
            self.assertEqual(tray.expect(("present=", "lost")), "present=0")

            tray.end_input()
            self.assertEqual(tray.wait(), 0)
            self.assertNotIn("lost", tray.lines)


if __name__ == "__main__":
    unittest.main()
