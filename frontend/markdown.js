'use strict';
// Answers drawn from their Markdown. markdown-it (vendor/markdown-it.js) parses and Prism (vendor/prism.js)
// tokenizes code; the elements are made here from their token streams, from a fixed list of elements, with
// the model's text only ever in text nodes: no HTML, no images, no attributes of the model's choosing. Links
// open in the user's browser through the host, never in the page.
//
// An answer is drawn in chunks, cut where a line that starts a new top-level block follows a blank line
// outside a fenced code block (a list item is not cut off its list). A chunk ends where no later text can
// change it (reference definitions, which could, are not read), so chunks are parsed on their own: an answer
// that is arriving has its finished chunks drawn once and only its last chunk drawn again, and an answer drawn
// whole goes through the same cuts, so both end as the same elements. A paragraph longer than SOFT_PART is
// cut too, between two of its lines that start with a letter or the like, and its parts drawn as one: laying
// out one paragraph of 2 MB again for each piece took seconds. (Emphasis or a code span running across such a
// cut then shows its marks; a real answer's paragraphs are never that long.)

const markdownParser = (() => {
  const md = window.markdownit({ html: false, linkify: false, typographer: false, maxNesting: 40 });
  md.disable(['image', 'reference']);
  return md;
})();

// Longer code is shown without colours: Prism's grammars are regular expressions, some of them slow on
// hostile text.
const HIGHLIGHT_LIMIT = 20000;
// The last chunk of an arriving answer is drawn again at most this share of the time, so that one huge
// chunk (a long code block) costs a bounded share of the page's time however many pieces it comes in.
const TAIL_SHARE = 0.2;
// A paragraph's part is at least this long (UTF-16 code units).
const SOFT_PART = 8192;
// Code longer than HIGHLIGHT_LIMIT is drawn in blocks of whole lines about this long, so that more of it
// arriving lays out only the last block: in one text, 480 KB of code took 185 ms to lay out again for each
// piece, in blocks 2 ms.
const CODE_PART = 4096;

const CODE_LANGUAGES = {
  js: 'javascript',
  jsx: 'javascript',
  mjs: 'javascript',
  ts: 'typescript',
  tsx: 'typescript',
  py: 'python',
  python3: 'python',
  sh: 'bash',
  shell: 'bash',
  zsh: 'bash',
  console: 'bash',
  'c++': 'cpp',
  cc: 'cpp',
  hpp: 'cpp',
  h: 'c',
  cs: 'csharp',
  'c#': 'csharp',
  kt: 'kotlin',
  golang: 'go',
  rs: 'rust',
  rb: 'ruby',
  yml: 'yaml',
  html: 'markup',
  xml: 'markup',
  svg: 'markup',
  dockerfile: 'docker',
  hs: 'haskell',
  postgresql: 'sql',
  mysql: 'sql',
};

const LINK_PROTOCOLS = ['http:', 'https:', 'mailto:'];

// The URL a link may open, or null.
function markdownLinkUrl(href) {
  let url;
  try {
    url = new URL(String(href));
  } catch (_) {
    return null;
  }
  return LINK_PROTOCOLS.includes(url.protocol) ? url.href : null;
}

// --- chunks ---------------------------------------------------------------------------------------------

const LIST_ITEM_START = /^(?:[-+*]|\d{1,9}[.)])(?:[ \t]|$)/;
const FENCE_OPEN = /^ {0,3}(`{3,}|~{3,})(.*)$/;
const FENCE_CLOSE = /^ {0,3}(`{3,}|~{3,})[ \t]*$/;
// A line that can only go on with a paragraph, whatever came before it, and that no line after it can make
// something else.
const PLAIN_LINE = /^[^\s#>*+\-=_|`~:<[\d!\\]/;

// Reads the complete lines of `text` from `scan.pos` on, and adds to `cuts` every line where a chunk begins:
// its offset, and whether it goes on with the paragraph before it. Only complete lines are read: what a line
// is depends on all of it.
function scanMarkdownCuts(text, scan, cuts) {
  for (;;) {
    const end = text.indexOf('\n', scan.pos);
    if (end < 0) return;
    const start = scan.pos;
    const line = text.charCodeAt(end - 1) === 13 ? text.slice(start, end - 1) : text.slice(start, end);
    scan.pos = end + 1;
    if (scan.fence) {
      const close = FENCE_CLOSE.exec(line);
      if (close && close[1][0] === scan.fence[0] && close[1].length >= scan.fence.length) scan.fence = null;
      scan.blank = false;
      continue;
    }
    const blank = /^[ \t]*$/.test(line);
    const plain = PLAIN_LINE.test(line) && !line.includes('|');
    if (start === 0) {
      scan.plain = plain;
    } else if (!blank && scan.blank && !/^[ \t]/.test(line) && !LIST_ITEM_START.test(line)) {
      cuts.push({ at: start, joined: false });
      scan.chunk = start;
      scan.plain = plain;
    } else if (plain && scan.plain && start - scan.chunk >= SOFT_PART) {
      cuts.push({ at: start, joined: true });
      scan.chunk = start;
    } else if (!plain) {
      scan.plain = false;
    }
    const open = FENCE_OPEN.exec(line);
    if (open && !(open[1][0] === '`' && open[2].includes('`'))) {
      scan.fence = open[1];
      scan.plain = false;
    }
    scan.blank = blank;
  }
}

// --- elements -------------------------------------------------------------------------------------------

const BLOCK_ELEMENTS = {
  paragraph_open: 'p',
  blockquote_open: 'blockquote',
  bullet_list_open: 'ul',
  ordered_list_open: 'ol',
  list_item_open: 'li',
  table_open: 'table',
  thead_open: 'thead',
  tbody_open: 'tbody',
  tr_open: 'tr',
  th_open: 'th',
  td_open: 'td',
};
const INLINE_ELEMENTS = { strong_open: 'strong', em_open: 'em', s_open: 's' };
const CELL_ALIGN = { 'text-align:left': 'left', 'text-align:center': 'center', 'text-align:right': 'right' };

function markdownBlockElement(token) {
  if (token.type === 'heading_open') {
    return document.createElement(/^h[1-6]$/.test(token.tag) ? token.tag : 'p');
  }
  const el = document.createElement(BLOCK_ELEMENTS[token.type] || 'div');
  if (token.type === 'ordered_list_open') {
    const start = Number(token.attrGet('start'));
    if (Number.isSafeInteger(start) && start !== 1) el.start = start;
  } else if (token.type === 'th_open' || token.type === 'td_open') {
    const align = CELL_ALIGN[token.attrGet('style')];
    if (align) el.style.textAlign = align;
  }
  return el;
}

// Appends the elements of a chunk's block tokens to `parent`.
function buildMarkdownBlocks(tokens, parent) {
  const stack = [parent];
  for (const token of tokens) {
    const top = stack[stack.length - 1];
    if (token.nesting === 1) {
      // The paragraphs of a tight list's items are not drawn as paragraphs.
      if (token.hidden) {
        stack.push(top);
        continue;
      }
      const el = markdownBlockElement(token);
      if (token.type === 'table_open') {
        // A wide table scrolls sideways inside the bubble.
        const frame = document.createElement('div');
        frame.className = 'md-table';
        frame.appendChild(el);
        top.appendChild(frame);
      } else {
        top.appendChild(el);
      }
      stack.push(el);
    } else if (token.nesting === -1) {
      if (stack.length > 1) stack.pop();
    } else if (token.type === 'inline') {
      buildMarkdownInline(token.children || [], top);
    } else if (token.type === 'fence' || token.type === 'code_block') {
      top.appendChild(codeBlock(token.content, token.type === 'fence' ? token.info : ''));
    } else if (token.type === 'hr') {
      top.appendChild(document.createElement('hr'));
    } else if (token.content) {
      top.appendChild(document.createTextNode(token.content));
    }
  }
}

function buildMarkdownInline(tokens, parent) {
  const stack = [parent];
  for (const token of tokens) {
    const top = stack[stack.length - 1];
    if (token.nesting === 1) {
      let el;
      if (token.type === 'link_open') {
        const url = markdownLinkUrl(token.attrGet('href'));
        el = url ? markdownLink(url) : document.createElement('span');
      } else {
        el = document.createElement(INLINE_ELEMENTS[token.type] || 'span');
      }
      top.appendChild(el);
      stack.push(el);
    } else if (token.nesting === -1) {
      if (stack.length > 1) stack.pop();
    } else if (token.type === 'softbreak') {
      top.appendChild(document.createTextNode('\n'));
    } else if (token.type === 'hardbreak') {
      top.appendChild(document.createElement('br'));
    } else if (token.type === 'code_inline') {
      const code = document.createElement('code');
      code.className = 'md-code';
      code.textContent = token.content;
      top.appendChild(code);
    } else if (token.content) {
      top.appendChild(document.createTextNode(token.content));
    }
  }
}

// A link that asks the host to open its URL in the user's browser. It has no href, so nothing the page or
// the web view does with links (following, dragging, its context menu) can take the page away.
function markdownLink(url) {
  const a = document.createElement('a');
  a.className = 'md-link';
  a.title = url;
  a.addEventListener('click', (e) => {
    e.preventDefault();
    e.stopPropagation();
    window.kiru.openExternal(url).catch((err) => showError(reasonText(err)));
  });
  return a;
}

function codeLanguage(info) {
  const word = String(info || '').trim().split(/\s+/)[0].toLowerCase().slice(0, 32);
  return word;
}

// A fenced block: its language, a button that copies exactly its code, and the code, unwrapped, scrolling
// sideways inside the bubble.
function codeBlock(content, info) {
  const code = content.endsWith('\n') ? content.slice(0, -1) : content;
  const language = codeLanguage(info);
  const block = document.createElement('div');
  block.className = 'code-block';
  const head = document.createElement('div');
  head.className = 'code-head';
  const name = document.createElement('span');
  name.className = 'code-lang';
  name.textContent = language || 'код';
  const copy = document.createElement('button');
  copy.className = 'code-copy';
  copy.title = 'Копировать код';
  copy.textContent = '📋';
  copy.addEventListener('click', (e) => {
    e.stopPropagation();
    navigator.clipboard.writeText(block.kiruCode).then(() => showNotice('📋 Скопировано', { neutral: true }), ignore);
  });
  head.append(name, copy);
  const pre = document.createElement('pre');
  pre.className = 'code-body';
  const body = document.createElement('code');
  block.kiruCode = code;
  block.kiruInfo = info;
  if (code.length > HIGHLIGHT_LIMIT) block.kiruLastPart = appendCodeParts(body, code, 0);
  else highlightInto(body, code, language);
  pre.appendChild(body);
  block.append(head, pre);
  return block;
}

// Appends `code` from `from` on in parts, each a block of whole lines: a part ends at the first line end
// CODE_PART characters or more after its start, and the line end itself is the block's end. Gives the start
// of the last part.
function appendCodeParts(parent, code, from) {
  for (let start = from; ; ) {
    const end = code.length - start > CODE_PART ? code.indexOf('\n', start + CODE_PART) : -1;
    const part = document.createElement('span');
    part.className = 'code-part';
    part.textContent = end < 0 ? code.slice(start) : code.slice(start, end);
    parent.appendChild(part);
    if (end < 0) return start;
    start = end + 1;
  }
}

// Makes a long code block drawn by codeBlock show `code`, which goes on from what it shows, as codeBlock
// would draw it: only its last part is drawn again. False where that cannot be.
function extendCodeBlock(block, code, info) {
  const from = block.kiruLastPart;
  if (from === undefined || info !== block.kiruInfo || code.length <= HIGHLIGHT_LIMIT) return false;
  if (!code.startsWith(block.kiruCode.slice(0, from))) return false;
  const body = block.querySelector('.code-body code');
  body.lastChild.remove();
  block.kiruLastPart = appendCodeParts(body, code, from);
  block.kiruCode = code;
  return true;
}

function highlightInto(parent, code, language) {
  const grammar = window.Prism && language ? Prism.languages[CODE_LANGUAGES[language] || language] : null;
  if (grammar && typeof grammar === 'object' && code.length <= HIGHLIGHT_LIMIT) {
    try {
      const tokens = Prism.tokenize(code, grammar);
      appendPrismTokens(parent, tokens);
      return;
    } catch (_) {
      parent.textContent = '';
    }
  }
  parent.textContent = code;
}

function appendPrismTokens(parent, tokens) {
  for (const token of Array.isArray(tokens) ? tokens : [tokens]) {
    if (typeof token === 'string') {
      parent.appendChild(document.createTextNode(token));
      continue;
    }
    const span = document.createElement('span');
    const aliases = token.alias ? [].concat(token.alias) : [];
    span.className = ['token', token.type, ...aliases].filter((c) => /^[\w-]+$/.test(String(c))).join(' ');
    appendPrismTokens(span, token.content);
    parent.appendChild(span);
  }
}

// Where line `n` (from 0) of `text` begins.
function lineOffset(text, n) {
  let at = 0;
  for (let i = 0; i < n && at >= 0; i++) {
    at = text.indexOf('\n', at);
    if (at >= 0) at++;
  }
  return at < 0 ? text.length : at;
}

function renderMarkdownChunk(text) {
  const fragment = document.createDocumentFragment();
  buildMarkdownBlocks(markdownParser.parse(text, {}), fragment);
  return fragment;
}

// --- a view of an answer --------------------------------------------------------------------------------

// Draws an answer into `el` as its text grows (`append`), or whole (`finish` after one `append`).
// `onChange` is told after every change to the elements.
class MarkdownView {
  constructor(el, onChange) {
    this.el = el;
    this.onChange = onChange || null;
    this.text = '';
    // Where the line to read next begins, the fence open there, whether the line before was blank, where
    // the last chunk begins and whether every line of it is a paragraph's.
    this.scan = { pos: 0, fence: null, blank: false, chunk: 0, plain: false };
    this.cuts = [];
    this.drawnChunks = 0; // chunks drawn for good
    this.drawnUpTo = 0; // where the last chunk begins
    this.tailNodes = [];
    this.tailText = null;
    // The text of the last chunk before the code block it ends in, as last drawn, or null.
    this.tailBeforeFence = null;
    this.tailAt = 0; // performance.now() before which the last chunk is not drawn again
    this.frame = 0;
    this.timer = null;
  }

  append(text) {
    if (!text) return;
    this.text += text;
    scanMarkdownCuts(this.text, this.scan, this.cuts);
    this.schedule();
  }

  // Draws what is not drawn yet, now.
  finish() {
    this.cancel();
    this.draw(true);
  }

  cancel() {
    if (this.frame) cancelAnimationFrame(this.frame);
    if (this.timer !== null) clearTimeout(this.timer);
    this.frame = 0;
    this.timer = null;
  }

  schedule() {
    if (this.frame || this.timer !== null) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.draw(false);
    });
  }

  draw(now) {
    let changed = false;
    if (this.drawnChunks < this.cuts.length) {
      this.removeTail();
      while (this.drawnChunks < this.cuts.length) {
        const cut = this.cuts[this.drawnChunks++];
        const chunk = renderMarkdownChunk(this.text.slice(this.drawnUpTo, cut.at));
        const last = chunk.lastElementChild;
        // A paragraph going on in the next chunk: no space between the two, and its line break kept.
        if (cut.joined && last && last.tagName === 'P') {
          last.className = 'md-joined';
          last.appendChild(document.createTextNode('\n'));
        }
        this.el.appendChild(chunk);
        this.drawnUpTo = cut.at;
      }
      changed = true;
    }
    const tail = this.text.slice(this.drawnUpTo);
    if (tail !== this.tailText) {
      const wait = this.tailAt - performance.now();
      // Once the chunks before it are drawn for good the rest is drawn at once, or it would be missing.
      if (now || wait <= 0 || changed) {
        const began = performance.now();
        this.drawTail(tail);
        const took = performance.now() - began;
        this.tailAt = performance.now() + (took * (1 - TAIL_SHARE)) / TAIL_SHARE;
        changed = true;
      } else {
        this.timer = setTimeout(() => {
          this.timer = null;
          this.schedule();
        }, wait);
      }
    }
    if (changed && this.onChange) this.onChange();
  }

  // Draws the last chunk again; where it ends in a long code block that is growing, only the new part of that.
  drawTail(tail) {
    const tokens = markdownParser.parse(tail, {});
    const last = tokens[tokens.length - 1];
    const block = this.tailNodes[this.tailNodes.length - 1];
    if (last && last.type === 'fence' && last.map && block && block.kiruCode !== undefined) {
      const fenceAt = lineOffset(tail, last.map[0]);
      const before = tail.slice(0, fenceAt);
      const code = last.content.endsWith('\n') ? last.content.slice(0, -1) : last.content;
      if (before === this.tailBeforeFence && extendCodeBlock(block, code, last.info)) {
        this.tailText = tail;
        return;
      }
    }
    this.removeTail();
    const fragment = document.createDocumentFragment();
    buildMarkdownBlocks(tokens, fragment);
    this.tailNodes = Array.from(fragment.childNodes);
    this.el.appendChild(fragment);
    this.tailText = tail;
    const fence = last && last.type === 'fence' && last.map;
    this.tailBeforeFence = fence ? tail.slice(0, lineOffset(tail, last.map[0])) : null;
  }

  removeTail() {
    for (const node of this.tailNodes) node.remove();
    this.tailNodes = [];
    this.tailText = null;
  }
}

// An answer drawn whole, as it ends when it arrives piece by piece.
function renderMarkdown(el, text) {
  const view = new MarkdownView(el);
  view.append(text);
  view.finish();
}

// Whether a click on an answer is about something else than copying it whole: a link, a code block's button,
// or the end of selecting part of it.
function clickKeepsAnswerUncopied(e, bubble) {
  const target = e.target instanceof Element ? e.target : null;
  if (target && target.closest('a, button')) return true;
  const selection = window.getSelection();
  if (!selection || selection.isCollapsed || selection.toString() === '') return false;
  for (let i = 0; i < selection.rangeCount; i++) {
    if (selection.getRangeAt(i).intersectsNode(bubble)) return true;
  }
  return false;
}
