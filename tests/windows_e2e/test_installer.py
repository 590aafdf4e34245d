"""The Windows installer (packaging/windows/kiru.nsi) under Wine: a silent per-user install puts the program,
its Start-menu entries and its uninstall entry where Windows looks for them, and the uninstaller takes exactly
those away again, leaving the user's chats and settings.

The installer comes from the Windows build tree: KIRU_WINDOWS_BUILD_DIR, or build-windows beside the sources
(scripts/build-windows.sh makes both). Wine has no WebView2 runtime, so the silent install also shows that its
notice about the missing runtime does not stop an install without a dialog.
"""

import glob
import os
import shutil
import subprocess
import tempfile
import unittest

from wine_desktop import WineDesktop, wait_until

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.environ.get("KIRU_WINDOWS_BUILD_DIR", os.path.join(ROOT, "build-windows"))
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Kiru"
INSTALLED = ["kiru.exe", "WebView2Loader.dll", "LICENSE.txt", "uninstall.exe"]
SETUP_LINK = "Kiru — настройка модели.lnk"


def find_installer():
    found = sorted(glob.glob(os.path.join(BUILD_DIR, "Kiru-Setup-*.exe")), key=os.path.getmtime)
    if not found:
        raise AssertionError(f"no Kiru-Setup-*.exe in {BUILD_DIR}: run scripts/build-windows.sh")
    return found[-1]


class Installer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.installer = find_installer()
        cls.tmp = tempfile.mkdtemp(prefix="kiru-installer-")
        home = os.path.join(cls.tmp, "home")
        os.mkdir(home)
        cls.env = dict(os.environ, WINEPREFIX=os.path.join(cls.tmp, "prefix"), HOME=home, WINEDEBUG="-all",
                       WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=;mshtml=")
        cls.env.pop("DISPLAY", None)
        cls.run_wine(["wineboot", "--init"], timeout=180)
        cls.local = cls.unix_path(cls.expand("%LOCALAPPDATA%"))
        cls.roaming = cls.unix_path(cls.expand("%APPDATA%"))
        cls.programs = os.path.join(cls.roaming, "Microsoft", "Windows", "Start Menu", "Programs")
        cls.install_dir = os.path.join(cls.local, "Programs", "Kiru")

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["wineserver", "-k"], env=cls.env, check=False, timeout=60)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def run_wine(cls, args, timeout=120):
        """Runs args in the prefix and waits until every process it started there has ended (an NSIS
        uninstaller runs on from a copy of itself after the first one exits)."""
        done = subprocess.run(args, env=cls.env, capture_output=True, timeout=timeout)
        subprocess.run(["wineserver", "-w"], env=cls.env, check=True, timeout=timeout)
        if done.returncode != 0:
            raise AssertionError(f"{args} exited with {done.returncode}: {done.stdout!r} {done.stderr!r}")
        return done.stdout.decode("utf-8", "replace")

    @classmethod
    def expand(cls, variable):
        return cls.run_wine(["wine", "cmd", "/c", "echo", variable]).strip()

    @classmethod
    def unix_path(cls, windows_path):
        return cls.run_wine(["winepath", "-u", windows_path]).strip()

    def uninstall_entry(self):
        """The values under the uninstall key, or None when there is no key."""
        done = subprocess.run(["wine", "reg", "query", UNINSTALL_KEY], env=self.env, capture_output=True,
                              timeout=60)
        if done.returncode != 0:
            return None
        values = {}
        for line in done.stdout.decode("utf-8", "replace").splitlines():
            parts = line.strip().split(None, 2)
            if len(parts) >= 2 and parts[1].startswith("REG_"):
                values[parts[0]] = (parts[1], parts[2] if len(parts) == 3 else "")
        return values

    def test_silent_install_and_uninstall(self):
        self.run_wine(["wine", self.installer, "/S"])

        # The program's files, and nothing else, in the per-user folder.
        self.assertEqual(sorted(os.listdir(self.install_dir)), sorted(INSTALLED))
        self.assertEqual(os.path.getsize(os.path.join(self.install_dir, "kiru.exe")),
                         os.path.getsize(os.path.join(BUILD_DIR, "kiru.exe")))

        # The Start menu's two entries start the installed program, the second with --setup (shell links keep
        # their target's path and their arguments as UTF-16).
        target = "\\Programs\\Kiru\\kiru.exe".encode("utf-16-le")
        with open(os.path.join(self.programs, "Kiru.lnk"), "rb") as f:
            link = f.read()
        self.assertIn(target, link)
        self.assertNotIn("--setup".encode("utf-16-le"), link)
        with open(os.path.join(self.programs, SETUP_LINK), "rb") as f:
            setup_link = f.read()
        self.assertIn(target, setup_link)
        self.assertIn("--setup".encode("utf-16-le"), setup_link)

        # The entry among the user's programs, whose uninstall commands name the installed uninstaller.
        entry = self.uninstall_entry()
        self.assertIsNotNone(entry, "no uninstall entry in HKCU")
        self.assertEqual(entry["DisplayName"], ("REG_SZ", "Kiru"))
        self.assertEqual(entry["Publisher"], ("REG_SZ", "Kiru developers"))
        self.assertRegex(entry["DisplayVersion"][1], r"^\d+\.\d+\.\d+$")
        self.assertEqual(entry["NoModify"], ("REG_DWORD", "0x1"))
        self.assertEqual(entry["NoRepair"], ("REG_DWORD", "0x1"))
        uninstaller = entry["UninstallString"][1]
        self.assertTrue(uninstaller.startswith('"') and uninstaller.endswith('uninstall.exe"'), uninstaller)
        self.assertEqual(entry["QuietUninstallString"], ("REG_SZ", uninstaller + " /S"))
        self.assertEqual(self.unix_path(uninstaller.strip('"')), os.path.join(self.install_dir, "uninstall.exe"))
        self.assertTrue(entry["DisplayIcon"][1].endswith("\\kiru.exe,0"), entry["DisplayIcon"])
        installed_kib = sum(os.path.getsize(os.path.join(self.install_dir, name)) for name in INSTALLED) // 1024
        self.assertEqual(entry["EstimatedSize"][0], "REG_DWORD")
        self.assertLessEqual(abs(int(entry["EstimatedSize"][1], 16) - installed_kib), len(INSTALLED))

        # The user's chats and settings, made by the program, are theirs.
        chats = os.path.join(self.roaming, "com.kiru.desktop", "chats.json")
        settings = os.path.join(self.roaming, "kiru", "gateway.conf")
        for path, text in ((chats, '[{"id":"a","messages":[]}]'), (settings, "model = local\n")):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)

        self.run_wine(["wine", os.path.join(self.install_dir, "uninstall.exe"), "/S"])

        self.assertFalse(os.path.exists(self.install_dir), os.listdir(self.install_dir)
                         if os.path.isdir(self.install_dir) else "")
        self.assertFalse(os.path.exists(os.path.join(self.programs, "Kiru.lnk")))
        self.assertFalse(os.path.exists(os.path.join(self.programs, SETUP_LINK)))
        self.assertIsNone(self.uninstall_entry())
        with open(chats) as f:
            self.assertEqual(f.read(), '[{"id":"a","messages":[]}]')
        with open(settings) as f:
            self.assertEqual(f.read(), "model = local\n")

    def test_uninstall_leaves_what_it_did_not_install(self):
        # Installed twice (an update over the first), then a file of the user's put beside the program: the
        # uninstaller takes its own files and keeps the user's, and with it the folder.
        self.run_wine(["wine", self.installer, "/S"])
        self.run_wine(["wine", self.installer, "/S"])
        self.assertEqual(sorted(os.listdir(self.install_dir)), sorted(INSTALLED))
        notes = os.path.join(self.install_dir, "notes.txt")
        with open(notes, "w") as f:
            f.write("mine\n")

        self.run_wine(["wine", os.path.join(self.install_dir, "uninstall.exe"), "/S"])

        self.assertEqual(os.listdir(self.install_dir), ["notes.txt"])
        self.assertIsNone(self.uninstall_entry())
        os.remove(notes)
        os.rmdir(self.install_dir)


class InstalledProgram(unittest.TestCase):
    """The installed Kiru as a user meets it on a machine without the WebView2 runtime (Wine has none): started
    from its Start-menu entry, with Microsoft's own loader beside it, it says what is missing and where to get
    it, in a message the user closes, and ends with 1."""

    def test_started_from_the_start_menu_it_says_the_runtime_is_missing(self):
        wine = WineDesktop()
        self.addCleanup(wine.close)
        env = wine.env()

        def run(args, timeout=120):
            return subprocess.run(args, env=env, capture_output=True, timeout=timeout)

        self.assertEqual(run(["wine", find_installer(), "/S"]).returncode, 0)
        run(["wineserver", "-w"])
        roaming = run(["wine", "cmd", "/c", "echo", "%APPDATA%"]).stdout.decode().strip()
        link = roaming + r"\Microsoft\Windows\Start Menu\Programs\Kiru.lnk"

        def windows():
            """Kiru's windows on the screen, with their heights."""
            found = []
            for wid in run(["xdotool", "search", "--onlyvisible", "--name", "^Kiru$"]).stdout.split():
                size = run(["xdotool", "getwindowgeometry", wid]).stdout.decode()
                found.append((wid.decode(), int(size.rpartition("x")[2].split()[0])))
            return found

        def box():
            # The message is a few lines high; Kiru's own window, which must not come, is 460.
            self.assertEqual([w for w in windows() if w[1] > 300], [], "a window beside the message")
            small = [wid for wid, height in windows() if height < 300]
            return small[0] if small else None

        # Through the shell, as a click on the entry opens it.
        opened = subprocess.Popen(["wine", "start", "/wait", link], env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        self.addCleanup(lambda: opened.poll() is None and opened.kill())
        wid = wait_until(box, timeout=90, what="Kiru's message that the runtime is missing")
        run(["xdotool", "windowactivate", "--sync", wid])
        run(["xdotool", "key", "--clearmodifiers", "Return"])
        # Wine's start hands back no exit code of a program it opened through a link: the end is what counts.
        opened.communicate(timeout=60)
        wait_until(lambda: not windows(), timeout=60, what="the message gone with the program")

        # The same start from a console says the same on stderr: the reason and where the runtime is had.
        local = run(["wine", "cmd", "/c", "echo", "%LOCALAPPDATA%"]).stdout.decode().strip()
        direct = subprocess.Popen(["wine", local + r"\Programs\Kiru\kiru.exe"], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: direct.poll() is None and direct.kill())
        wid = wait_until(box, timeout=90, what="the message again")
        run(["xdotool", "windowactivate", "--sync", wid])
        run(["xdotool", "key", "--clearmodifiers", "Return"])
        _, said = direct.communicate(timeout=60)
        said = said.decode("utf-8", "replace")
        self.assertEqual(direct.returncode, 1, said)
        self.assertIn("error while running Kiru: ", said)
        self.assertIn("https://developer.microsoft.com/microsoft-edge/webview2/", said)


if __name__ == "__main__":
    unittest.main()
