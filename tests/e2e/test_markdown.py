"""Answers drawn from their Markdown in the real page: what a candidate reads and copies, what hostile answers
cannot do, and an answer arriving piece by piece ending as the same answer drawn whole.

Links are opened by a default handler of the test's own, registered the freedesktop way, so a click travels
through open_external and the desktop as it would for a user.
"""

import json
import os
import subprocess
import unittest

from kiru_e2e import Kiru, wait_until
from test_page import CTRL, PageTest, assistant, chat_file, user

# Every element and attribute the page may make from an answer. Nothing else may appear, whatever the
# model writes.
ALLOWED_ELEMENTS = {"P", "H1", "H2", "H3", "H4", "H5", "H6", "BLOCKQUOTE", "UL", "OL", "LI", "TABLE", "THEAD",
                    "TBODY", "TR", "TH", "TD", "DIV", "SPAN", "STRONG", "EM", "S", "CODE", "PRE", "BR", "HR", "A",
                    "BUTTON"}
ALLOWED_ATTRIBUTES = {"class", "title", "start", "style"}

# The elements of an answer as nested lists: [tag, class, attributes other than class, children...] with
# texts as strings; the look of a table of cases.
SHAPE = """
    const shape = (node) => node.nodeType === Node.TEXT_NODE ? node.data
        : [node.tagName.toLowerCase(), node.className,
           Object.fromEntries(Array.from(node.attributes, a => [a.name, a.value]).filter(([n]) => n !== 'class')),
           ...Array.from(node.childNodes, shape)];
"""

CODE = ("def pair_sum(numbers, target):\n"
        "    left, right = 0, len(numbers) - 1\n"
        "\twhile left < right:\n"
        "        current = numbers[left] + numbers[right]  # the sum of the pair, in a line wider than any bubble\n"
        "\n"
        "        return current")


class MarkdownTest(PageTest):
    def start_with_browser(self, messages):
        """Starts the program on a chat of these messages, with a default handler for https links that
        records the URL it was given."""
        root = self.tmp_root()
        data, config = os.path.join(root, "data"), os.path.join(root, "config")
        os.makedirs(os.path.join(data, "applications"))
        os.makedirs(os.path.dirname(chat_file(data)))
        os.makedirs(config)
        self.opened = os.path.join(root, "opened")
        handler = os.path.join(root, "handler.sh")
        with open(handler, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s' \"$1\" > '{self.opened}.tmp' && mv '{self.opened}.tmp' '{self.opened}'\n")
        os.chmod(handler, 0o755)
        with open(os.path.join(data, "applications", "kiru-test-browser.desktop"), "w") as f:
            f.write(f"[Desktop Entry]\nType=Application\nName=Test browser\nExec={handler} %u\n"
                    "MimeType=x-scheme-handler/https;\n")
        with open(os.path.join(config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/https=kiru-test-browser.desktop\n")
        with open(chat_file(data), "w", encoding="utf-8") as f:
            json.dump({"chats": [{"id": "a", "title": "А", "messages": messages}]}, f, ensure_ascii=False)
        app = Kiru(self.desktop, data_home=data, env={"XDG_CONFIG_HOME": config})
        self.addCleanup(app.close)
        wait_until(lambda: app.execute("return activeId !== null && !!document.querySelector('.chat-tab')"),
                   what="start-up")
        # Copies through the page's clipboard calls are counted; they still reach the clipboard.
        app.execute("""window.__copies = [];
            const write = navigator.clipboard.writeText.bind(navigator.clipboard);
            navigator.clipboard.writeText = (t) => (__copies.push(t), write(t));""")
        return app

    def shapes(self, app):
        return app.execute(SHAPE + """return Array.from(document.querySelectorAll('#messages .md-body'),
            b => Array.from(b.childNodes, shape));""")

    def foreign(self, app):
        """Elements and attributes in answers that are not on the allowed lists."""
        return app.execute("""const [elements, attributes] = arguments;
            const found = [];
            for (const el of document.querySelectorAll('#messages .message.assistant *')) {
                if (!elements.includes(el.tagName)) found.push(el.tagName);
                for (const a of el.attributes) if (!attributes.includes(a.name)) found.push(el.tagName + '@' + a.name);
                if (el.hasAttribute('style') && !/^text-align: (left|center|right);$/.test(el.getAttribute('style')))
                    found.push(el.tagName + '@style=' + el.getAttribute('style'));
            }
            return found;""", sorted(ALLOWED_ELEMENTS), sorted(ALLOWED_ATTRIBUTES))

    def clipboard(self):
        script = ("import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk, Gdk;"
                  "print(Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text() or '', end='')")
        return subprocess.run(["/usr/bin/python3", "-c", script], env=self.desktop.env(), capture_output=True,
                              text=True, timeout=30).stdout

    def frames(self, app, n=2):
        app.execute_async("const done = arguments[0]; const next = (k) => k ? requestAnimationFrame(() => next(k - 1))"
                          " : done(); next(arguments[1]);", n)


class Reading(MarkdownTest):
    def test_what_the_answer_says_is_drawn_as_it_means(self):
        cases = [
            ("**жирный**, *курсив* и ~~нет~~",
             [["p", "", {}, ["strong", "", {}, "жирный"], ", ", ["em", "", {}, "курсив"], " и ",
               ["s", "", {}, "нет"]]]),
            # A line break inside a paragraph stays one, as the model wrote it; two spaces make a hard one.
            ("# Заголовок\n\nабзац\nвторая  \nтретья\n\n> цитата",
             [["h1", "", {}, "Заголовок"], ["p", "", {}, "абзац", "\n", "вторая", ["br", "", {}], "третья"],
              ["blockquote", "", {}, ["p", "", {}, "цитата"]]]),
            ("- один\n- два\n  - вложенный\n\n3. три\n4. четыре",
             [["ul", "", {}, ["li", "", {}, "один"],
               ["li", "", {}, "два", ["ul", "", {}, ["li", "", {}, "вложенный"]]]],
              ["ol", "", {"start": "3"}, ["li", "", {}, "три"], ["li", "", {}, "четыре"]]]),
            ("| язык | O |\n|---|:-:|\n| Python | `n` |",
             [["div", "md-table", {}, ["table", "", {},
               ["thead", "", {}, ["tr", "", {}, ["th", "", {}, "язык"],
                                  ["th", "", {"style": "text-align: center;"}, "O"]]],
               ["tbody", "", {}, ["tr", "", {}, ["td", "", {}, "Python"],
                                  ["td", "", {"style": "text-align: center;"}, ["code", "md-code", {}, "n"]]]]]]]),
            ("См. [документацию](https://example.org/путь?q=1) и `len()`.",
             [["p", "", {}, "См. ", ["a", "md-link", {"title": "https://example.org/%D0%BF%D1%83%D1%82%D1%8C?q=1"},
                                     "документацию"], " и ", ["code", "md-code", {}, "len()"], "."]]),
            # Markup in an answer is text.
            ("Тег <b>b</b> и &lt;i&gt;", [["p", "", {}, "Тег <b>b</b> и <i>"]]),
        ]
        app = self.start_with_browser([user("вопрос")] + [assistant(text) for text, _ in cases])
        for (text, shape), shown in zip(cases, self.shapes(app)):
            with self.subTest(text=text):
                self.assertEqual(shown, shape)
        self.assertEqual(self.foreign(app), [])

        # A link opens in the user's browser, through the host; the page stays where it is and copies nothing.
        app.click("#messages .md-link")
        wait_until(lambda: os.path.exists(self.opened), what="the browser to be asked")
        with open(self.opened) as f:
            self.assertEqual(f.read(), "https://example.org/%D0%BF%D1%83%D1%82%D1%8C?q=1")
        self.assertEqual(app.execute("return [location.href, window.__copies]"), ["kiru://app/index.html", []])
        self.assertIsNone(self.banner(app))

    def test_code_blocks_keep_their_lines_and_copy_exactly(self):
        answer = "Два указателя:\n\n```Python\n" + CODE + "\n```\n\nСложность `O(n)` по времени, *O(1)* по памяти."
        app = self.start_with_browser([user("Найди пару"), assistant(answer)])
        m = app.execute("""const block = document.querySelector('#messages .code-block');
            const pre = block.querySelector('pre'), code = pre.querySelector('code');
            const bubble = block.closest('.message');
            const style = getComputedStyle(pre);
            return {lang: block.querySelector('.code-lang').textContent, code: code.textContent,
                    whiteSpace: style.whiteSpace, overflowX: style.overflowX, font: style.fontFamily,
                    inlineFont: getComputedStyle(document.querySelector('.md-code')).fontFamily,
                    lines: code.getClientRects().length,
                    scrolls: pre.scrollWidth > pre.clientWidth,
                    inBubble: pre.getBoundingClientRect().right <= bubble.getBoundingClientRect().right,
                    bubbleShare: bubble.getBoundingClientRect().width / messagesEl.clientWidth,
                    keywords: Array.from(code.querySelectorAll('.token.keyword'), k => k.textContent)};""")
        # Indentation, tabs and the empty line exactly as written; one line box a line: nothing wraps, and
        # the long line scrolls sideways inside the bubble instead of widening it.
        self.assertEqual(m["code"], CODE)
        self.assertEqual(m["lines"], CODE.count("\n") + 1)
        self.assertEqual((m["whiteSpace"], m["overflowX"], m["scrolls"], m["inBubble"]), ("pre", "auto", True, True))
        self.assertLessEqual(m["bubbleShare"], 0.9)
        self.assertIn("Mono", m["font"])
        self.assertIn("Mono", m["inlineFont"])
        self.assertEqual(m["lang"], "python")
        self.assertEqual(m["keywords"], ["def", "while", "return"])
        self.assertEqual(self.foreign(app), [])

        # The block's button copies its code alone, exactly; the answer is not copied as well.
        app.click("#messages .code-copy")
        wait_until(lambda: self.banner(app) == "📋 Скопировано", what="the copy notice")
        self.assertEqual(app.execute("return window.__copies"), [CODE])
        self.assertEqual(self.clipboard(), CODE)

        # Part of the answer selected with the pointer is what Ctrl+C copies; the click that ends the drag
        # copies nothing.
        box = app.execute("""const p = document.querySelectorAll('#messages .md-body > p')[1];
            const node = Array.from(p.childNodes).find(n => n.nodeType === Node.TEXT_NODE && n.data.includes('времени'));
            const range = document.createRange();
            const at = node.data.indexOf('времени');
            range.setStart(node, at);
            range.setEnd(node, at + 'времени'.length);
            const r = range.getBoundingClientRect();
            return {left: r.left, right: r.right, y: (r.top + r.bottom) / 2};""")
        app.actions([{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
            {"type": "pointerMove", "origin": "viewport", "x": int(box["left"]) + 1, "y": int(box["y"])},
            {"type": "pointerDown", "button": 0},
            {"type": "pointerMove", "origin": "viewport", "x": int(box["right"]) - 1, "y": int(box["y"]),
             "duration": 100},
            {"type": "pointerUp", "button": 0}]}])
        selected = app.execute("return window.getSelection().toString()")
        self.assertTrue(selected and selected in "времени", selected)
        app.key_chord(CTRL, "c")
        wait_until(lambda: self.clipboard() == selected, what="the selection to be copied")
        self.assertEqual(app.execute("return window.__copies"), [CODE])

        # A plain click on the answer still copies it whole, the text as the model wrote it.
        app.execute("window.getSelection().removeAllRanges()")
        app.click("#messages .message.assistant .md-body > p")
        wait_until(lambda: self.clipboard() == answer, what="the answer to be copied")


class Hostile(MarkdownTest):
    CASES = [
        '<img src=x onerror="window.__pwned = 1">',
        "<script>window.__pwned = 2</script>",
        '<a href="https://example.org" onclick="window.__pwned = 3">a</a>',
        "[x](javascript:window.__pwned=4) [y](JaVaScRiPt:window.__pwned=5) <javascript:window.__pwned=6>",
        "[x](data:text/html;base64,PHNjcmlwdD53aW5kb3cuX19wd25lZD03PC9zY3JpcHQ+) [v](vbscript:msgbox) [f](file:///etc/passwd)",
        "[rel](/index.html) [frag](#x)",
        "![picture](https://example.org/a.png) ![data](data:image/png;base64,AAAA)",
        "```js\nconst a = 1;\n\nstill code, never closed",
        "- " * 10000 + "x",
        "> " * 10000 + "x",
        "1. " * 5000 + "x",
        "a" * (1 << 20),
    ]

    def test_hostile_answers_stay_text(self):
        app = self.start_with_browser([user("вопрос")] + [assistant(t) for t in self.CASES])
        self.assertEqual(len(app.find_all("#messages .message.assistant")), len(self.CASES))
        self.assertEqual(self.foreign(app), [])
        # Of all the links only the picture's http one is a link: a picture is shown as a link to it.
        self.assertEqual(app.execute("return Array.from(document.querySelectorAll('#messages .md-link'), a => a.title)"),
                         ["https://example.org/a.png"])
        self.assertEqual(app.execute("return document.querySelectorAll('#messages img, #messages iframe').length"), 0)
        # Clicking every element of every answer runs nothing of the answers' own.
        app.execute("for (const el of document.querySelectorAll('#messages .message.assistant *')) el.click();"
                    "for (const el of document.querySelectorAll('#messages .message.assistant *'))"
                    "  el.dispatchEvent(new Event('error'));")
        shown = app.execute("""return [window.__pwned, location.href,
            Array.from(document.querySelectorAll('#messages .md-body'), b => b.textContent.slice(0, 80))]""")
        self.assertEqual(shown[:2], [None, "kiru://app/index.html"])
        self.assertEqual(shown[2][:3], self.CASES[:3])
        # A fence never closed holds the rest of its answer.
        self.assertEqual(app.execute("return document.querySelectorAll('#messages .md-body')[7]"
                                     ".querySelector('.code-body').textContent"), "const a = 1;\n\nstill code, never closed")
        # The page still answers and takes typing.
        app.send_keys("#input", "жив")
        self.assertEqual(app.execute("return input.value"), "жив")


class Arriving(MarkdownTest):
    ANSWER = (
        "## План\n\nСначала **сортировка**, затем\nдва указателя:\n\n"
        "```python\n" + CODE + "\n\n\n# после пустых строк\n```\n\n"
        "- шаг один\n\n- шаг два с `кодом`\n\n"
        "| n | время |\n|---|---:|\n| 10 | 1 |\n\n"
        "Итог: [подробнее](https://example.org/a).\n\n"
        + "".join(f"Абзац {i}: " + "слово " * 40 + "\n\n" for i in range(30))
        # A paragraph long enough to be drawn in parts.
        + "".join(f"Строка {i} длинного абзаца, *курсив*\n" for i in range(400)) + "\n"
        + "```\nконец без закрытия\n"
    )

    def same_as_whole(self, app):
        """Whether the reply view shows what the same text drawn whole shows."""
        return app.execute("""if (!progressView || !progress) return false;
            const whole = document.createElement('div');
            renderMarkdown(whole, progress.shown);
            return whole.innerHTML === progressView.el.innerHTML;""")

    def test_a_streamed_answer_is_drawn_as_it_arrives_and_ends_as_drawn_whole(self):
        app = self.start_with_browser([])
        ai = self.ai()
        stream = ai.stream()
        self.type_and_enter(app, "вопрос")
        ai.wait_request()
        text = "«вопрос» " + self.ANSWER
        pieces = [text[i:i + 7] for i in range(0, len(text), 7)]
        groups = [pieces[i:i + 60] for i in range(0, len(pieces), 60)]
        first = None
        for n, group in enumerate(groups):
            stream.send(*group)
            sent = "".join(p for g in groups[:n + 1] for p in g)
            wait_until(lambda: app.execute("return progress && progress.text") == sent, what="the pieces")
            # At every step the part shown is drawn as the same text drawn whole would be.
            wait_until(lambda: self.same_as_whole(app), what=f"step {n} to be drawn")
            if first is None and app.execute("return progressView.drawnChunks > 0"):
                app.execute("window.__first = progressView.el.firstElementChild")
                first = n
        self.assertIsNotNone(first)
        # What was drawn for good stayed as it was: the first heading is the same element it was.
        self.assertTrue(app.execute("return progressView.el.firstElementChild === window.__first"))
        self.assertEqual(app.execute("return progressView.el.querySelector('h2').textContent"), "План")
        self.assertGreater(app.execute("return progressView.el.querySelectorAll('.md-joined').length"), 0)
        self.assertEqual(self.foreign(app), [])
        streamed = app.execute("return progressView.el.innerHTML")

        stream.end()
        self.idle(app)
        final = app.execute("return document.querySelector('#messages .message.assistant .md-body').innerHTML")
        self.assertEqual(final, streamed)
        # The stored answer is the model's own text, without its opening quotation.
        stored = self.saved(app, lambda v: len(v["chats"][0]["messages"]) == 2)
        self.assertEqual(stored["chats"][0]["messages"][1], assistant(self.ANSWER.strip()))

    def test_hostile_pieces_keep_the_page_responsive(self):
        app = self.start_with_browser([])
        ai = self.ai()
        stream = ai.stream()
        self.type_and_enter(app, "вопрос")
        ai.wait_request()
        nested = "- " * 10000
        line = "<img src=x onerror=window.__pwned=1>" + "b" * (1 << 20)
        # A long code block, drawn in parts of whole lines, still arriving.
        text = nested + "x\n\n" + line + "\n\n```js\n" + ("c" * 99 + "\n") * 1000
        for i in range(0, len(text), 65536):
            stream.send(text[i:i + 65536])
        wait_until(lambda: app.execute("return progress && progress.text.length") == len(text), what="the pieces")
        # Typing meanwhile lands in the field.
        app.execute("input.value = ''")
        app.send_keys("#input", "следующий")
        self.assertEqual(app.execute("return input.value"), "следующий")
        wait_until(lambda: self.same_as_whole(app), what="the reply to be drawn")
        self.assertEqual(self.foreign(app), [])
        self.assertGreater(app.execute("return progressView.el.querySelectorAll('.code-part').length"), 20)
        streamed = app.execute("return progressView.el.innerHTML")
        stream.end()
        self.idle(app)
        self.assertEqual(app.execute("return document.querySelector('#messages .message.assistant .md-body')"
                                     ".innerHTML"), streamed)
        self.assertIsNone(app.execute("return window.__pwned"))
        # Its button copies all of it, as one text.
        app.execute("document.querySelector('#messages .message.assistant .code-copy').click()")
        self.assertEqual(app.execute("return window.__copies"), [("c" * 99 + "\n") * 999 + "c" * 99])


if __name__ == "__main__":
    unittest.main()
