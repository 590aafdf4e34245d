"""The chat store through the page's bridge: the real program writes chats.json into its XDG data home."""

import json
import os
import shutil
import stat
import tempfile
import unittest

from kiru_e2e import Desktop, Kiru, wait_until


def file_form(value):
    """The stored form, as Python's own json module writes it."""
    return json.dumps(value, indent=2, ensure_ascii=False, sort_keys=True).encode("utf-8")


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


class ChatStore(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop(1280, 800, wm=False)
        cls.addClassCleanup(cls.desktop.close)

    def start(self, data_home=None):
        app = Kiru(self.desktop, data_home=data_home)
        self.addCleanup(app.close)
        return app, os.path.join(app.data_home, "com.kiru.desktop", "chats.json")

    def test_the_page_saves_its_first_chat_into_a_private_file(self):
        app, path = self.start()
        # With no chat file the page starts with one new chat and saves it at once.
        stored = wait_until(lambda: read(path), what="chats.json")
        value = json.loads(stored)
        self.assertEqual(len(value["chats"]), 1)
        self.assertEqual(value["chats"][0]["title"], "Чат")
        self.assertEqual(stored, file_form(value))
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode), 0o700)
        self.assertEqual(app.call("load_chats"), value)

    def test_a_big_save_is_on_disk_before_its_answer_and_before_the_program_ends(self):
        seed = {"chats": [{"id": "cseed1", "title": "Старый чат", "messages": [
            {"role": "user", "text": "Привет", "images": [], "audio": None},
            {"role": "assistant", "text": "Здравствуйте! 😀"}]}]}
        data_home = tempfile.mkdtemp(prefix="kiru-store-e2e-")
        self.addCleanup(shutil.rmtree, data_home, True)
        os.makedirs(os.path.join(data_home, "com.kiru.desktop"))
        seed_bytes = json.dumps(seed, ensure_ascii=False, separators=(",", ":")).encode()
        with open(os.path.join(data_home, "com.kiru.desktop", "chats.json"), "wb") as f:
            f.write(seed_bytes)
        app, path = self.start(data_home)
        # The page answers its load with the stored list and saves it back in the stored form.
        wait_until(lambda: read(path) != seed_bytes, what="the page's first save")
        self.assertEqual(app.call("load_chats"), seed)

        image = "data:image/png;base64," + "iVBORw0KGgo" * 300000  # 3.3 MB
        value = {"chats": [{"id": "cbig", "title": "Скриншот 📸", "messages": [
            {"role": "user", "text": "📸 [Скриншот] что здесь?\nстрока два\t\u0001", "images": [image],
             "audio": None}]}] + seed["chats"]}
        self.assertEqual(app.call("save_chats", {"chats": value}), {"ok": True})
        self.assertEqual(read(path), file_form(value))
        self.assertEqual(app.call("load_chats"), value)

        # Saves take effect in the order the page made them, though a big one reaches the host after a small
        # one made just after it.
        order = app.execute_async("""
            const [big, small, done] = arguments;
            const answers = [];
            const save = (v, name) => window.kiruBridge.invoke('save_chats', {chats: v})
                .then(a => answers.push(name), e => answers.push('rejected: ' + e));
            Promise.all([save(big, 'big'), save(small, 'small')]).then(() => done(answers));
        """, {"chats": [{"id": "cbig2", "title": "", "messages": [{"role": "user", "text": image * 4}]}]},
                                  value)
        self.assertEqual(order, ["big", "small"])
        self.assertEqual(read(path), file_form(value))

        # A save made just before quitting is written before the process ends, however long it takes.
        bigger = {"role": "user", "text": "", "images": [image * 3], "audio": None}
        last = {"chats": [{"id": "clast", "title": "Последний", "messages": [bigger]}] + value["chats"]}
        app.fire("save_chats", {"chats": last})
        app.fire("quit_app")
        self.assertEqual(app.wait_exit(), 0)
        self.assertEqual(read(path), file_form(last))
        self.assertEqual(os.listdir(os.path.dirname(path)), ["chats.json"])

    def test_a_linked_chat_file_stays_a_link_to_the_file_it_replaces(self):
        # Dotfiles kept in a repository are linked into place.
        seed = {"chats": [{"id": "clinked1", "title": "Из репозитория", "messages": [
            {"role": "user", "text": "Привет", "images": [], "audio": None}]}]}
        data_home = tempfile.mkdtemp(prefix="kiru-store-e2e-")
        self.addCleanup(shutil.rmtree, data_home, True)
        dotfiles = os.path.join(data_home, "dotfiles")
        os.makedirs(dotfiles)
        os.makedirs(os.path.join(data_home, "com.kiru.desktop"))
        target = os.path.join(dotfiles, "chats.json")
        seed_bytes = json.dumps(seed, ensure_ascii=False, separators=(",", ":")).encode()
        with open(target, "wb") as f:
            f.write(seed_bytes)
        os.symlink("../dotfiles/chats.json", os.path.join(data_home, "com.kiru.desktop", "chats.json"))
        app, path = self.start(data_home)
        wait_until(lambda: read(target) != seed_bytes, what="the page's first save")
        self.assertEqual(os.readlink(path), "../dotfiles/chats.json")
        self.assertEqual(read(target), file_form(seed))
        self.assertEqual(os.listdir(dotfiles), ["chats.json"])
        self.assertEqual(app.call("load_chats"), seed)


if __name__ == "__main__":
    unittest.main()
