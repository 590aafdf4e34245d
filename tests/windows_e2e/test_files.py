"""A save on a full disk under Wine: drive F: of the prefix is a 1 MB tmpfs mounted in a mount namespace of
this test's own (unshare --mount, as root), the chat file on it holds the old chats, and a save of 8 MB
fails with the system's words for a full disk and leaves the old file whole with nothing beside it (the checks
are the helper's, DISABLED_FilesChild.SavesOnAFullDisk in tests/windows/files_test.cpp)."""

import os
import shlex
import shutil
import subprocess
import tempfile
import unittest

from wine_services import TESTS_EXE, WinePrefix

CHILD = "DISABLED_FilesChild.SavesOnAFullDisk"


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "mounting a tmpfs needs root and unshare")
class FullDiskTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wine = WinePrefix()
        cls.addClassCleanup(cls.wine.close)
        cls.disk = tempfile.mkdtemp(prefix="kiru-full-disk-")
        cls.addClassCleanup(shutil.rmtree, cls.disk, True)
        os.symlink(cls.disk, os.path.join(cls.wine.prefix, "dosdevices", "f:"))

    def test_a_save_on_a_full_disk_fails_clearly_and_keeps_the_old_file(self):
        disk = shlex.quote(self.disk)
        # Everything of Wine's runs inside the namespace, its server included, so that all of it sees the
        # small disk; the server is ended there too.
        script = (f"mount -t tmpfs -o size=1m tmpfs {disk} && printf '[\"old chats\"]' > {disk}/chats.json && "
                  f"wine {shlex.quote(TESTS_EXE)} --gtest_also_run_disabled_tests --gtest_filter={CHILD}; "
                  "code=$?; wineserver -k; exit $code")
        done = subprocess.run(["unshare", "--mount", "sh", "-c", script],
                              env=self.wine.env(extra={"KIRU_TEST_FILE": r"F:\chats.json"}),
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout[-3000:])
        # The system's own words for ERROR_DISK_FULL ("Disk full." under Wine), which the helper compares.
        self.assertRegex(done.stdout, r"save failed: cannot write F:\\chats\.json\.tmp-[0-9a-f]+: \S")
        self.assertIn("[  PASSED  ] 1 test.", done.stdout)


if __name__ == "__main__":
    unittest.main()
