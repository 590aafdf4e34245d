'use strict';
// The page's script: chat list, tabs, message view and the composer. It reaches the host only through the
// bridge injected before it runs. Every text that comes from a message, a title or a host answer goes into
// the page as text (textContent), never as markup.

const { invoke, listen } = window.kiruBridge;

window.kiru = {
  // `{focus: false}`: for a capture a global shortcut started, the window comes back without the focus.
  captureScreenshot: (options) => invoke('capture_screenshot', options),
  // `chat`: the chat's id, by which a page that replaces this one takes the answer over.
  sendToAI: (payload, chat) => invoke('send_to_ai', chat === undefined ? { payload } : { payload, chat }),
  // Gives up the answer of a sendToAI call in flight (the promise's `call`); that call then answers stopped.
  stopAI: (call) => invoke('stop_ai', { call }),
  // The answers a page before this one was waiting for, and the end of one of them.
  resumeAI: () => invoke('resume_ai'),
  followAI: (call) => invoke('follow_ai', { call }),
  openExternal: (url) => invoke('open_external', { url }),
  toggleWindow: () => invoke('toggle_window'),
  minimizeToTray: () => invoke('toggle_window'),
  quitApp: () => invoke('quit_app'),
  loadChats: () => invoke('load_chats'),
  saveChats: (chats) => invoke('save_chats', { chats }),
  setListening: (on) => invoke('set_listening', { on }),
};

const titleBar = document.getElementById('titleBar');
const minimizeBtn = document.getElementById('minimizeBtn');
const closeBtn = document.getElementById('closeBtn');
const chatTabs = document.getElementById('chatTabs');
const messagesEl = document.getElementById('messages');
const errorBanner = document.getElementById('errorBanner');
const pendingBar = document.getElementById('pendingBar');
const screenshotBtn = document.getElementById('screenshotBtn');
const recordBtn = document.getElementById('recordBtn');
const input = document.getElementById('input');
const sendBtn = document.getElementById('sendBtn');

const DEFAULT_TITLE = 'Чат';
const PLACEHOLDER = 'ваш вопрос...';
const TITLE_LENGTH = 26; // UTF-16 code units
const NOTICE_MS = 2600;
const SCREENSHOT_FAILED = 'Не удалось сделать скриншот';
const TOO_SHORT = 'Запись слишком короткая';
const SHORTCUTS_UNAVAILABLE = 'Глобальные клавиши недоступны: см. README, «Клавиши»';
const NOT_SAVED = 'Чаты не сохраняются: ';
// Ends what was shown of an answer that broke off, so that neither the user nor the model later takes it
// for the whole answer.
const BROKEN_OFF = ' … [ответ прерван]';
const ANSWER_BEING_WRITTEN = 'Kiru ещё пишет ответ: дождитесь его или остановите ⏹';
const CHAT_CLOSED = 'Чат закрыт';
const UNDO_MS = 6000;
// The text field grows with what is typed up to this height (CSS pixels), then scrolls.
const INPUT_MAX_HEIGHT = 80;

// --- state ----------------------------------------------------------------------------------------------

let chats = [];
let activeId = null;

let isRecording = false;
let mediaRecorder = null;
let audioChunks = [];
let recordingStream = null;
let pendingAudio = null;
let pendingScreenshot = null;
// The host's small copy of the pending screenshot, shown in its place; null when it sent none.
let pendingThumbnail = null;
// Counts the screenshots that became pending.
let screenshotsTaken = 0;

// A microphone request is out (the user may be looking at the permission dialog): a second toggle must
// not open a second stream.
let recordingStarting = false;
// A stop is asked for and its recorder has not finished yet: a toggle now would start a second recorder
// behind the first one's back.
let recordingStopping = false;
// Settles when the running recorder has finished and its sound is pending.
let recordingFinished = null;
// The chat whose reply is awaited, or null. One send at a time: a second Enter while waiting would send
// the same input again.
let sendingChat = null;
// The awaited reply as it arrives, from the host's ai-progress events of that send's call: the call, the
// number of the next event, the text so far and the part of it already drawn. Null while nothing is awaited.
let progress = null;
// Draws the awaited reply into the loading indicator while that is shown, else null.
let progressView = null;
let errorTimer = null;
// A notice that stays until dismissed or made moot (a model that is not set up): shown again when a passing
// notice ends. Null when there is none.
let stickyNotice = null;
// Questions whose answer failed, marked in the chat with a way to ask again (this run only).
const failedQuestions = new WeakSet();
// A stop asked for the awaited answer and not yet answered.
let stopping = false;
// A refused save has been shown in this run. After a load it could not read the store refuses every save,
// so that the file it kept is not overwritten: the user hears of it once, and is not told again at every
// message.
let refusedSaveShown = false;
// Whether the message view follows its end: until the user scrolls away from it, and again once they are
// back. ownScrollTop is where the page itself last scrolled to, so its own scrolling is told from the user's.
let followingEnd = true;
let ownScrollTop = -1;
// The whole view is being drawn, scrolled to its end once at the end.
let drawingAll = false;

const ignore = () => {};
const isRecord = (v) => typeof v === 'object' && v !== null && !Array.isArray(v);
const reasonText = (e) => (e && typeof e === 'object' && e.message ? String(e.message) : String(e));

// --- pure helpers ---------------------------------------------------------------------------------------

function newChatId() {
  return 'c' + Date.now().toString(36) + Math.random().toString(36).slice(2, 7);
}

function newChatObj() {
  return { id: newChatId(), title: DEFAULT_TITLE, messages: [] };
}

// The tab title of a chat with these messages.
function titleFor(messages) {
  for (const m of messages) {
    const text = isRecord(m) && typeof m.text === 'string' ? m.text.trim() : '';
    if (text) {
      const title = text.replace(/\n/g, ' ').slice(0, TITLE_LENGTH);
      if (title) return title;
    }
  }
  return DEFAULT_TITLE;
}

// The base64 body of a data URL; a URL without one is used whole.
function base64Of(url) {
  const text = String(url);
  const at = text.indexOf('base64,');
  return at < 0 ? text : text.slice(at + 'base64,'.length);
}

// Standard base64 (RFC 4648, padded, no line breaks) of bytes, in slices small enough for apply().
function bytesToBase64(bytes) {
  const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let binary = '';
  for (let i = 0; i < view.length; i += 0x8000) {
    binary += String.fromCharCode.apply(null, view.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

// A message record as the AI service takes it: audio, first image and text parts, or the text alone.
function toAIContent(msg) {
  const parts = [];
  if (isRecord(msg.audio)) {
    parts.push({
      type: 'input_audio',
      input_audio: { data: base64Of(msg.audio.dataUrl || ''), format: msg.audio.format },
    });
  }
  if (Array.isArray(msg.images) && msg.images.length > 0) {
    parts.push({ type: 'image_url', image_url: { url: msg.images[0] } });
  }
  if (msg.text) parts.push({ type: 'text', text: msg.text });
  for (const data of heardAudioOf(msg)) parts.push({ type: 'input_audio', input_audio: { data, format: 'wav' } });
  if (parts.length === 1 && parts[0].type === 'text') return parts[0].text;
  return parts;
}

// The service likes to open with a quotation of the question in « »; the answer is what follows it.
function withoutQuotation(answer) {
  if (answer.startsWith('«')) {
    const end = answer.indexOf('»', 2);
    if (end >= 0) return answer.slice(end + 1).trim();
  }
  return answer;
}

function postProcessAnswer(text) {
  const answer = withoutQuotation(typeof text === 'string' ? text : text == null ? '' : String(text));
  return answer === '' ? '…' : answer;
}

// A reply still arriving, as it will be shown once whole: while its opening quotation is still being
// written nothing of it shows, so that nothing jumps when the answer lands.
function progressText(text) {
  if (text.startsWith('«') && text.indexOf('»', 2) < 0) return '';
  return withoutQuotation(text);
}

function sameCall(a, b) {
  return isRecord(a) && isRecord(b) && a.s === b.s && a.n === b.n;
}

// The text of the user message for what is being sent.
function userMessageText(text, hasAudio, hasScreenshot) {
  let out = '';
  if (hasAudio) out += '🎤 [Голос]';
  if (hasScreenshot) out += '📸 [Скриншот]';
  if (text) out += (out ? '\n' : '') + text;
  return out;
}

function audioRecordOf(pending) {
  const type = pending.format === 'm4a' ? 'mp4' : 'webm';
  return { dataUrl: 'data:audio/' + type + ';base64,' + pending.base64, format: pending.format };
}

// --- chat list ------------------------------------------------------------------------------------------

function currentChat() {
  return chats.find((c) => c.id === activeId) || null;
}

function persist() {
  window.kiru.saveChats({ chats }).catch(showRefusedSave);
}

// Whatever is typed after a refused save is lost when the program ends: the user must know while they can
// still copy it somewhere.
function showRefusedSave(e) {
  if (refusedSaveShown) return;
  refusedSaveShown = true;
  showError(NOT_SAVED + reasonText(e));
}

function updateTabTitle(chat) {
  chat.title = titleFor(chat.messages);
}

function createChat() {
  const chat = newChatObj();
  chats.unshift(chat);
  activeId = chat.id;
  renderTabs();
  renderMessages();
  persist();
}

function switchChat(id) {
  activeId = id;
  renderTabs();
  renderMessages();
}

function removeChat(id) {
  const index = chats.findIndex((c) => c.id === id);
  if (index < 0) return;
  const [removed] = chats.splice(index, 1);
  const wasActive = removed.id === activeId;
  let replacement = null;
  if (chats.length === 0) {
    replacement = newChatObj();
    chats = [replacement];
  }
  if (!chats.some((c) => c.id === activeId)) activeId = chats[0].id;
  renderTabs();
  renderMessages();
  persist();
  if (removed.messages.length > 0) offerUndoClose(removed, index, wasActive, replacement);
}

// A closed chat that held messages can be brought back for a few seconds, from the banner.
function offerUndoClose(chat, index, wasActive, replacement) {
  showNotice(CHAT_CLOSED, {
    neutral: true,
    ms: UNDO_MS,
    action: { label: '↶', title: 'Вернуть чат', run: () => restoreChat(chat, index, wasActive, replacement) },
  });
}

function restoreChat(chat, index, wasActive, replacement) {
  if (chats.includes(chat)) return;
  // The empty chat that stood in for a closed last one goes again, unless it has been used meanwhile.
  if (replacement && replacement.messages.length === 0) {
    const at = chats.indexOf(replacement);
    if (at >= 0) chats.splice(at, 1);
  }
  chats.splice(Math.min(index, chats.length), 0, chat);
  if (wasActive || !chats.some((c) => c.id === activeId)) activeId = chat.id;
  renderTabs();
  renderMessages();
  persist();
}

function renderTabs() {
  // Drawn afresh, the strip would jump back to its start.
  const stripScroll = chatTabs.scrollLeft;
  chatTabs.textContent = '';
  for (const chat of chats) {
    const tab = document.createElement('div');
    tab.className = chat.id === activeId ? 'chat-tab active' : 'chat-tab';
    tab.title = String(chat.title);
    tab.addEventListener('click', () => switchChat(chat.id));

    const title = document.createElement('span');
    title.className = 'tab-title';
    title.textContent = String(chat.title);

    const close = document.createElement('button');
    close.className = 'tab-close';
    close.textContent = '✕';
    close.title = 'Закрыть чат';
    close.addEventListener('click', (e) => {
      e.stopPropagation();
      removeChat(chat.id);
    });

    tab.append(title, close);
    chatTabs.appendChild(tab);
  }
  const add = document.createElement('button');
  add.className = 'new-chat-btn';
  add.textContent = '+';
  add.title = 'Новый чат';
  add.addEventListener('click', () => {
    createChat();
    focusInput();
  });
  chatTabs.appendChild(add);
  chatTabs.scrollLeft = stripScroll;
  revealActiveTab();
}

// The active tab in the visible part of the strip, clear of the "+" that stays over its right end.
function revealActiveTab() {
  const tab = chatTabs.querySelector('.chat-tab.active');
  const add = chatTabs.querySelector('.new-chat-btn');
  if (!tab || chatTabs.scrollWidth <= chatTabs.clientWidth) return;
  const strip = chatTabs.getBoundingClientRect();
  const box = tab.getBoundingClientRect();
  const pad = 8;
  const right = (add ? add.getBoundingClientRect().left : strip.right) - pad;
  if (box.left < strip.left + pad) chatTabs.scrollLeft -= strip.left + pad - box.left;
  else if (box.right > right) chatTabs.scrollLeft += box.right - right;
}

// The wheel turns the strip sideways, as its only way to scroll.
function scrollTabsByWheel(e) {
  const delta = Math.abs(e.deltaX) > Math.abs(e.deltaY) ? e.deltaX : e.deltaY;
  if (delta === 0 || chatTabs.scrollWidth <= chatTabs.clientWidth) return;
  e.preventDefault();
  const unit = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? chatTabs.clientWidth : 1;
  chatTabs.scrollLeft += delta * unit;
}

// --- message view ---------------------------------------------------------------------------------------

function scrollToBottom() {
  messagesEl.scrollTop = messagesEl.scrollHeight;
  ownScrollTop = messagesEl.scrollTop;
  followingEnd = true;
}

function renderMessages() {
  messagesEl.textContent = '';
  const chat = currentChat();
  if (!chat) return;
  // One scroll at the end, and out of the layout while it fills: a chat of many messages would otherwise be
  // laid out, and scrolled, once a message.
  drawingAll = true;
  messagesEl.style.display = 'none';
  try {
    for (const msg of chat.messages) renderMessage(msg);
  } finally {
    messagesEl.style.display = '';
    drawingAll = false;
  }
  // The indicator belongs to the chat whose reply is awaited, and comes back with it.
  if (sendingChat && sendingChat === chat) showLoading();
  scrollToBottom();
}

function textSpan(text, className) {
  const span = document.createElement('span');
  if (className) span.className = className;
  span.textContent = text;
  return span;
}

function renderMessage(msg) {
  const div = document.createElement('div');
  div.className = 'message ' + msg.role;
  if (msg.role === 'assistant') {
    const text = typeof msg.text === 'string' ? msg.text : msg.text == null ? '' : String(msg.text);
    const body = document.createElement('div');
    body.className = 'md-body';
    renderMarkdown(body, text);
    div.append(textSpan('Kiru', 'label'), body);
    div.addEventListener('click', (e) => {
      if (!text || clickKeepsAnswerUncopied(e, div)) return;
      navigator.clipboard.writeText(text).then(() => showNotice('📋 Скопировано', { neutral: true }), ignore);
    });
  } else {
    const images = Array.isArray(msg.images) ? msg.images : [];
    const label = (images.length > 0 ? '📸 ' : '') + (msg.audio ? '🎤 ' : '💬 ');
    div.appendChild(textSpan(label, 'user-msg-label'));
    if (msg.text) div.appendChild(textSpan(String(msg.text)));
    if (images.length > 0) {
      const media = document.createElement('div');
      media.className = 'msg-media';
      const thumbnails = Array.isArray(msg.thumbnails) ? msg.thumbnails : [];
      images.forEach((src, i) => {
        const img = pictureImg(String(src), thumbnails[i]);
        // The image's height is known only once it has loaded; until then the scroll falls short of the end.
        // A user who has scrolled up to read stays where they are.
        img.addEventListener(
          'load',
          () => {
            if (followingEnd) scrollToBottom();
          },
          { once: true },
        );
        media.appendChild(img);
      });
      div.appendChild(media);
    }
    if (isRecord(msg.audio) && msg.audio.dataUrl) {
      const media = document.createElement('div');
      media.className = 'msg-media';
      const audio = document.createElement('audio');
      audio.controls = true;
      audio.src = String(msg.audio.dataUrl);
      media.appendChild(audio);
      div.appendChild(media);
    }
    if (failedQuestions.has(msg)) {
      div.classList.add('failed');
      div.appendChild(retryButton(msg));
    }
  }
  messagesEl.appendChild(div);
  // A reader who scrolled up to read stays there, also when the answer they are not reading ends.
  if (followingEnd && !drawingAll) scrollToBottom();
}

// Adds a message to the given chat; it is drawn only when that chat is the one shown.
function appendMessageTo(chat, msg) {
  chat.messages.push(msg);
  updateTabTitle(chat);
  renderTabs();
  if (chat === currentChat()) renderMessage(msg);
  persist();
}

function appendMessage(msg) {
  const chat = currentChat();
  if (!chat) return;
  appendMessageTo(chat, msg);
}

function showError(text) {
  const shown = String(text);
  if (isSetupNotice(shown)) showNotice(shown, { sticky: true });
  else showNotice(shown);
}

// What only setting the model up mends ("… выполните kiru-gateway setup"): it stays until an answer comes
// or the user dismisses it, so that what to do can still be read after the question has gone.
function isSetupNotice(text) {
  return text.includes('kiru-gateway setup');
}

// The banner's one notice. `neutral`: not an error (a confirmation); `sticky`: stays until dismissed (a
// click on it) or cleared; `action`: {label, title, run}, a button in the notice; `ms`: how long a passing
// notice shows.
function showNotice(text, { neutral = false, sticky = false, action = null, ms = NOTICE_MS } = {}) {
  if (sticky) stickyNotice = { text, neutral };
  errorBanner.textContent = text;
  errorBanner.classList.toggle('neutral', neutral);
  errorBanner.classList.toggle('sticky', sticky);
  errorBanner.title = sticky ? 'Скрыть' : '';
  if (action) {
    const button = document.createElement('button');
    button.className = 'notice-action';
    button.textContent = action.label;
    button.title = action.title;
    button.addEventListener('click', (e) => {
      e.stopPropagation();
      endNotice();
      action.run();
    });
    errorBanner.append(' ', button);
  }
  errorBanner.style.display = 'block';
  if (errorTimer !== null) clearTimeout(errorTimer);
  errorTimer = sticky ? null : setTimeout(endNotice, ms);
}

// A passing notice ends: the sticky one, if any, comes back.
function endNotice() {
  if (errorTimer !== null) clearTimeout(errorTimer);
  errorTimer = null;
  if (stickyNotice && !errorBanner.classList.contains('sticky')) {
    const { text, neutral } = stickyNotice;
    showNotice(text, { neutral, sticky: true });
    return;
  }
  errorBanner.style.display = 'none';
}

function dismissStickyNotice() {
  stickyNotice = null;
  if (errorBanner.classList.contains('sticky')) endNotice();
}

// The awaited answer's place: its label, the reply so far (drawn from its Markdown as it arrives, as it will
// be once whole) and the dots while more is coming.
function showLoading() {
  const div = document.createElement('div');
  div.className = 'message assistant';
  div.id = 'loadingIndicator';
  const typing = document.createElement('span');
  typing.className = 'typing';
  for (let i = 0; i < 3; i++) typing.appendChild(textSpan('.'));
  const text = document.createElement('div');
  text.className = 'md-body progress-text';
  div.append(textSpan('Kiru', 'label'), text, typing);
  if (progressView) progressView.cancel();
  progressView = new MarkdownView(text, followEnd);
  if (progress) {
    progress.shown = progressText(progress.text);
    progressView.append(progress.shown);
    progressView.finish();
  }
  messagesEl.appendChild(div);
  if (followingEnd) scrollToBottom();
}

// Draws what the reply so far adds, when its chat is the one shown. A reader who scrolled up stays there.
function showProgress() {
  if (!progressView || !progressView.el.isConnected || !progress) return;
  const shown = progressText(progress.text);
  if (shown === progress.shown) return;
  if (shown.startsWith(progress.shown)) {
    progressView.append(shown.slice(progress.shown.length));
  } else {
    // The start changed (the opening quotation has ended): drawn afresh.
    progressView.cancel();
    progressView.el.textContent = '';
    progressView = new MarkdownView(progressView.el, followEnd);
    progressView.append(shown);
  }
  progress.shown = shown;
}

// The reply view draws at most once a frame, however many pieces came in it, and then follows its end unless
// the reader scrolled away from it.
function followEnd() {
  if (followingEnd) scrollToBottom();
}

// A piece of the awaited reply; events of any other call (an older one, or one from before a reload) and
// events out of their order are not this send's.
function onProgress(event) {
  const p = isRecord(event) ? event.payload : null;
  if (!progress || !isRecord(p) || !sameCall(p.call, progress.call)) return;
  if (p.seq !== progress.seq || typeof p.delta !== 'string') return;
  progress.seq++;
  progress.text += p.delta;
  showProgress();
}

function hideLoading() {
  const el = document.getElementById('loadingIndicator');
  if (el) el.remove();
  if (progressView) progressView.cancel();
  progressView = null;
}

// --- pictures -------------------------------------------------------------------------------------------
// A screenshot is shown by its thumbnail, which the host makes with every capture and the chat keeps beside
// the picture (`thumbnails`, parallel to `images`); the whole picture is decoded only in the viewer. A
// message from before thumbnails shows the picture itself, decoded off the page's thread and only once
// scrolled near.

function isThumbnail(url) {
  return typeof url === 'string' && url.startsWith('data:image/');
}

function pictureImg(src, thumbnail) {
  const img = document.createElement('img');
  img.decoding = 'async';
  if (isThumbnail(thumbnail)) {
    setSourceSoon(img, thumbnail);
  } else {
    img.loading = 'lazy';
    setSourceSoon(img, src);
  }
  img.addEventListener('click', () => openModal(src));
  return img;
}

// Giving an image a data URL costs the page's thread time by the URL's length (some 2 ms for a thumbnail of a
// busy screen): a chat of many is given them a few milliseconds' worth a task, so host events and input get
// in between. An image gone from the page by its turn (another chat shown) is not given one.
const PICTURE_SLICE_MS = 8;
const pictureQueue = [];
let pictureTimer = null;

function setSourceSoon(img, url) {
  pictureQueue.push([img, url]);
  if (pictureTimer === null) pictureTimer = setTimeout(givePictureSources, 0);
}

function givePictureSources() {
  pictureTimer = null;
  const start = performance.now();
  while (pictureQueue.length > 0 && performance.now() - start < PICTURE_SLICE_MS) {
    const [img, url] = pictureQueue.shift();
    if (img.isConnected) img.src = url;
  }
  if (pictureQueue.length > 0) pictureTimer = setTimeout(givePictureSources, 0);
}

// The message just made of the composer's pending screenshot keeps that screenshot's thumbnail.
function addPendingThumbnail(msg) {
  if (pendingThumbnail && Array.isArray(msg.images) && msg.images[0] === pendingScreenshot) {
    msg.thumbnails = [pendingThumbnail];
  }
}

// The viewer fills the window and opens the picture fitted to it; the wheel (or +/−) zooms about the
// pointer, a drag pans, a double click goes between fitted and one picture pixel a pixel, Esc or ✕ closes.
// In the window rather than in a window of its own: it stays where the user keeps Kiru, covers nothing of
// the call it sits beside, takes no focus from it, and works the same on both platforms; a larger look is a
// drag of Kiru's corner away.
const VIEWER_MAX_SCALE = 8;

function openModal(src) {
  closeViewer();
  const modal = document.createElement('div');
  modal.className = 'screenshot-modal';
  modal.dataset.appRegion = 'no-drag';
  modal.tabIndex = -1;
  const img = document.createElement('img');
  img.decoding = 'async';
  img.draggable = false;
  img.alt = '';
  const bar = document.createElement('div');
  bar.className = 'viewer-bar';
  const button = (text, title, action) => {
    const b = document.createElement('button');
    b.textContent = text;
    b.title = title;
    b.addEventListener('click', (e) => {
      e.stopPropagation();
      action();
    });
    bar.appendChild(b);
    return b;
  };
  const view = { modal, img, scale: 1, fit: 1, x: 0, y: 0, panned: false, opened: document.activeElement };
  viewer = view;
  button('−', 'Уменьшить', () => zoomViewer(1 / 1.25));
  const level = textSpan('', 'viewer-level');
  bar.appendChild(level);
  view.level = level;
  button('+', 'Увеличить', () => zoomViewer(1.25));
  button('1:1', 'В натуральную величину', () => zoomViewer(1 / view.scale));
  button('✕', 'Закрыть', closeViewer);
  modal.append(img, bar);
  document.body.appendChild(modal);
  modal.focus();

  img.src = src;
  img
    .decode()
    .then(() => {
      if (viewer !== view) return;
      fitViewer();
      modal.classList.add('ready');
    })
    .catch(() => {
      if (viewer !== view) return;
      closeViewer();
      showError('Не удалось открыть скриншот');
    });

  modal.addEventListener('wheel', (e) => {
    e.preventDefault();
    zoomViewer(e.deltaY < 0 ? 1.25 : 1 / 1.25, e.clientX, e.clientY);
  });
  // A click beside the picture closes, as before. On the picture every second click of a run zooms, not
  // dblclick: WebKit gives that only for the run's second click, and a reader going in and out quickly
  // clicks four times in a row. The click that ends a pan is neither.
  modal.addEventListener('click', (e) => {
    const panned = view.panned;
    view.panned = false;
    if (panned) return;
    if (e.target === modal) {
      closeViewer();
      return;
    }
    if (e.target !== img || e.detail < 2 || e.detail % 2 !== 0) return;
    if (Math.abs(view.scale - view.fit) < 1e-6) zoomViewer(1 / view.scale, e.clientX, e.clientY);
    else fitViewer();
  });
  let drag = null;
  modal.addEventListener('pointerdown', (e) => {
    if (e.button !== 0 || e.target !== img) return;
    drag = { id: e.pointerId, x: e.clientX, y: e.clientY, moved: false };
    modal.setPointerCapture(e.pointerId);
  });
  modal.addEventListener('pointermove', (e) => {
    if (!drag || e.pointerId !== drag.id) return;
    view.x += e.clientX - drag.x;
    view.y += e.clientY - drag.y;
    if (Math.abs(e.clientX - drag.x) + Math.abs(e.clientY - drag.y) > 0) drag.moved = true;
    drag.x = e.clientX;
    drag.y = e.clientY;
    placeViewer();
  });
  const endDrag = (e) => {
    if (!drag || e.pointerId !== drag.id) return;
    // The click that ends a pan is not a click on the picture.
    view.panned = drag.moved;
    drag = null;
  };
  modal.addEventListener('pointerup', endDrag);
  modal.addEventListener('pointercancel', endDrag);
  modal.addEventListener('keydown', (e) => {
    const step = 40;
    const keys = {
      Escape: closeViewer,
      '+': () => zoomViewer(1.25),
      '=': () => zoomViewer(1.25),
      '-': () => zoomViewer(1 / 1.25),
      0: fitViewer,
      ArrowLeft: () => panViewer(step, 0),
      ArrowRight: () => panViewer(-step, 0),
      ArrowUp: () => panViewer(0, step),
      ArrowDown: () => panViewer(0, -step),
    };
    if (e.ctrlKey || e.altKey || e.metaKey || !Object.prototype.hasOwnProperty.call(keys, e.key)) return;
    e.preventDefault();
    e.stopPropagation();
    keys[e.key]();
  });
}

let viewer = null;

function closeViewer() {
  const view = viewer;
  if (!view) return;
  viewer = null;
  // The decoded picture goes with its element.
  view.img.removeAttribute('src');
  view.modal.remove();
  if (view.opened && typeof view.opened.focus === 'function' && document.contains(view.opened)) {
    view.opened.focus();
  }
}

function fitViewer() {
  const view = viewer;
  if (!view || !view.img.naturalWidth) return;
  const w = view.modal.clientWidth;
  const h = view.modal.clientHeight;
  view.fit = Math.min(1, w / view.img.naturalWidth, h / view.img.naturalHeight);
  view.scale = view.fit;
  view.x = (w - view.img.naturalWidth * view.scale) / 2;
  view.y = (h - view.img.naturalHeight * view.scale) / 2;
  placeViewer();
}

// By `factor`, keeping the picture's point under (cx, cy) (the middle by default) where it is.
function zoomViewer(factor, cx, cy) {
  const view = viewer;
  if (!view || !view.img.naturalWidth) return;
  const px = cx === undefined ? view.modal.clientWidth / 2 : cx;
  const py = cy === undefined ? view.modal.clientHeight / 2 : cy;
  const scale = Math.min(VIEWER_MAX_SCALE, Math.max(view.fit, view.scale * factor));
  view.x = px - ((px - view.x) * scale) / view.scale;
  view.y = py - ((py - view.y) * scale) / view.scale;
  view.scale = scale;
  placeViewer();
}

function panViewer(dx, dy) {
  if (!viewer) return;
  viewer.x += dx;
  viewer.y += dy;
  placeViewer();
}

// The picture never leaves the view: smaller than it, it is centred; larger, its edges stay outside.
function placeViewer() {
  const view = viewer;
  const w = view.modal.clientWidth;
  const h = view.modal.clientHeight;
  const iw = view.img.naturalWidth * view.scale;
  const ih = view.img.naturalHeight * view.scale;
  view.x = iw <= w ? (w - iw) / 2 : Math.min(0, Math.max(w - iw, view.x));
  view.y = ih <= h ? (h - ih) / 2 : Math.min(0, Math.max(h - ih, view.y));
  view.img.style.transform = `translate(${view.x}px, ${view.y}px) scale(${view.scale})`;
  view.level.textContent = Math.round(view.scale * 100) + '%';
  view.modal.classList.toggle('zoomed', view.scale > view.fit + 1e-6);
}

window.addEventListener('resize', () => {
  if (viewer && viewer.modal.classList.contains('ready')) {
    if (viewer.scale <= viewer.fit + 1e-6) fitViewer();
    else placeViewer();
  }
});

// --- composer: attachments ------------------------------------------------------------------------------

async function takeScreenshot(options) {
  let answer;
  try {
    answer = await window.kiru.captureScreenshot(options);
  } catch (_) {
    return;
  }
  if (isRecord(answer) && answer.ok === true && typeof answer.dataUrl === 'string' && answer.dataUrl) {
    pendingScreenshot = answer.dataUrl;
    pendingThumbnail = isThumbnail(answer.thumbnail) ? answer.thumbnail : null;
    screenshotsTaken++;
    screenshotBtn.classList.add('has-pending');
    updatePendingBar();
  } else {
    const error = isRecord(answer) && answer.ok !== true ? answer.error : null;
    showError(error != null && error !== '' ? String(error) : SCREENSHOT_FAILED);
  }
}

function dropPendingAudio() {
  pendingAudio = null;
  recordBtn.classList.remove('has-pending');
}

function dropPendingScreenshot() {
  pendingScreenshot = null;
  pendingThumbnail = null;
  screenshotBtn.classList.remove('has-pending');
}

function updatePendingBar() {
  pendingBar.textContent = '';
  if (pendingAudio) {
    const item = document.createElement('div');
    item.className = 'pending-item';
    const remove = document.createElement('button');
    remove.className = 'remove-btn';
    remove.textContent = '✕';
    remove.dataset.type = 'audio';
    item.append('🎤 Голос', remove);
    pendingBar.appendChild(item);
  }
  if (pendingScreenshot) {
    const shot = pendingScreenshot;
    const item = document.createElement('div');
    item.className = 'pending-item';
    const img = pictureImg(shot, pendingThumbnail);
    const remove = document.createElement('button');
    remove.className = 'remove-btn';
    remove.textContent = '✕';
    remove.addEventListener('click', () => {
      dropPendingScreenshot();
      updatePendingBar();
    });
    item.append(img, textSpan('Скриншот'), remove);
    pendingBar.appendChild(item);
  }
}

// --- composer: voice ------------------------------------------------------------------------------------

function stopTracks(stream) {
  if (stream) for (const track of stream.getTracks()) track.stop();
}

function chooseMimeType() {
  if (MediaRecorder.isTypeSupported('audio/webm;codecs=opus')) return 'audio/webm;codecs=opus';
  if (MediaRecorder.isTypeSupported('audio/webm')) return 'audio/webm';
  return 'audio/mp4';
}

async function startRecording() {
  recordingStarting = true;
  let stream = null;
  try {
    stream = await navigator.mediaDevices.getUserMedia({
      audio: { echoCancellation: true, noiseSuppression: true, sampleRate: 16000 },
    });
    const chunks = [];
    const recorder = new MediaRecorder(stream, { mimeType: chooseMimeType() });
    recorder.addEventListener('dataavailable', (e) => {
      if (e.data && e.data.size > 0) chunks.push(e.data);
    });
    // However the recording ends (the user, a microphone unplugged, a recorder error), its sound becomes
    // pending and the button comes back.
    const finished = new Promise((resolve) => {
      recorder.addEventListener('stop', () => finishRecording(recorder, stream, chunks).finally(resolve), {
        once: true,
      });
    });
    const stopItself = () => {
      if (recorder.state !== 'inactive') recorder.stop();
    };
    recorder.addEventListener('error', stopItself);
    // Not every recorder stops by itself when its microphone goes away.
    for (const track of stream.getTracks()) track.addEventListener('ended', stopItself);
    recorder.start(100);
    recordingStream = stream;
    audioChunks = chunks;
    mediaRecorder = recorder;
    recordingFinished = finished;
    isRecording = true;
    recordBtn.classList.add('recording');
    recordBtn.textContent = '⏹';
  } catch (e) {
    // A stream granted to a recorder that never started would keep the microphone open.
    stopTracks(stream);
    if (recordingStream === stream) recordingStream = null;
    // The failure's own message, even an empty one: its name alone says nothing to the user.
    showError('Микрофон: ' + (isRecord(e) && 'message' in e ? String(e.message) : String(e)));
  } finally {
    recordingStarting = false;
  }
}

// The recorder has stopped: its microphone is released and its sound becomes the pending recording. Only
// the recording that runs is marked as ended; a recorder that finishes late never resets a newer one.
async function finishRecording(recorder, stream, chunks) {
  stopTracks(stream);
  if (mediaRecorder === recorder) {
    mediaRecorder = null;
    recordingStream = null;
    recordingFinished = null;
    isRecording = false;
    recordingStopping = false;
    recordBtn.classList.remove('recording');
    recordBtn.textContent = '🎤';
  }
  const blob = new Blob(chunks, { type: recorder.mimeType || 'audio/webm' });
  // The blob holds the sound now; the chunks would only keep a second copy alive.
  chunks.length = 0;
  if (audioChunks === chunks) audioChunks = [];
  const base64 = bytesToBase64(await blob.arrayBuffer());
  // A recording stopped before the recorder delivered anything (a double click) has no sound. Sent, the
  // service refuses the whole request, and as the message is saved, every later question of its chat too.
  // A recording pending from before stays.
  if (!base64) {
    showError(TOO_SHORT);
    return;
  }
  pendingAudio = { base64, format: blob.type.includes('mp4') ? 'm4a' : 'webm' };
  recordBtn.classList.add('has-pending');
  updatePendingBar();
}

// Settles once the recording has become pending.
function stopRecording() {
  const recorder = mediaRecorder;
  if (!recorder) {
    isRecording = false;
    return Promise.resolve();
  }
  if (recorder.state !== 'inactive') {
    recordingStopping = true;
    recorder.stop();
  }
  return recordingFinished;
}

function toggleRecording() {
  // A start waiting for the microphone or a stop waiting for its recorder: the toggle asked for is under way.
  if (recordingStarting || recordingStopping) return;
  if (isRecording) stopRecording();
  else startRecording();
}

// --- composer: sending ----------------------------------------------------------------------------------

async function send() {
  if (sendingChat) {
    showNotice(ANSWER_BEING_WRITTEN, { neutral: true });
    return;
  }
  const text = input.value.trim();
  if (!text && !pendingAudio && !pendingScreenshot) return;
  const chat = currentChat();
  if (!chat) return;
  const sentAudio = pendingAudio;
  const sentScreenshot = pendingScreenshot;
  const userMsg = {
    role: 'user',
    text: userMessageText(text, !!sentAudio, !!sentScreenshot),
    images: sentScreenshot ? [sentScreenshot] : [],
    audio: sentAudio ? audioRecordOf(sentAudio) : null,
  };
  addPendingThumbnail(userMsg);
  questionAsked(userMsg);
  // The question leaves the composer as it goes: what is typed or captured while the answer is written is
  // the next question's.
  input.value = '';
  fitInput();
  dropPendingAudio();
  dropPendingScreenshot();
  updatePendingBar();
  chat.messages.push(userMsg);
  if (chat === currentChat()) {
    renderMessage(userMsg);
    scrollToBottom();
  }
  await ask(chat, userMsg);
}

// Asks the model about `chat`, whose last question is `question`, and appends its answer. Every way out, a
// throw included, gives the composer back.
async function ask(chat, question) {
  await awaitAnswer(chat, question, () => {
    updateTabTitle(chat);
    renderTabs();
    persist();
    const payload = {
      messages: chat.messages.map((m) => ({ role: m.role, content: toAIContent(m) })),
      locale: 'ru',
      persona: 'kiru',
    };
    const pending = window.kiru.sendToAI(payload, chat.id);
    return { pending, call: pending ? pending.call : null, seq: 0, text: '' };
  });
}

// Waits for the answer to `question` (null when unknown) in `chat` and appends it. `start` begins the wait
// and gives the answer's promise, its call and what has arrived of it so far (with the number of its next
// progress event). Every way out, a throw included, gives the composer back.
async function awaitAnswer(chat, question, start) {
  sendingChat = chat;
  showStopButton(true);
  failedQuestions.delete(question);
  let failed = false;
  try {
    const begun = start();
    progress = { call: begun.call || null, seq: begun.seq, text: begun.text, shown: '' };
    if (chat === currentChat()) showLoading();
    const answer = await begun.pending;
    const shown = progress ? progressText(progress.text) : '';
    sendingChat = null;
    progress = null;
    hideLoading();
    if (isRecord(answer) && answer.ok === true) {
      dismissStickyNotice();
      // The answer belongs to the chat it was asked in; a chat closed meanwhile takes no answer.
      if (chats.includes(chat)) appendMessageTo(chat, { role: 'assistant', text: postProcessAnswer(answer.text) });
    } else if (isRecord(answer) && answer.stopped === true) {
      keepBrokenOff(chat, shown);
    } else {
      failed = true;
      keepBrokenOff(chat, shown);
      const error = isRecord(answer) ? answer.error : null;
      // No model yet: the set-up itself instead of a notice about it.
      if (error && String(error).includes(NOT_SET_UP)) openSetup();
      else showError(error ? String(error) : 'Ошибка ответа');
    }
  } catch (e) {
    failed = true;
    keepBrokenOff(chat, progress ? progressText(progress.text) : '');
    showError('Ошибка: ' + reasonText(e));
  } finally {
    sendingChat = null;
    progress = null;
    hideLoading();
    if (failed) markFailed(chat, question);
    showStopButton(false);
    input.focus();
  }
}

// What the page before this one was waiting for (it was reloaded, or its process ended) is taken over from
// the host: an answer still being written goes on here from what was shown, one that came meanwhile is
// kept as it would have been.
async function resumeAnswers() {
  let left;
  try {
    left = await window.kiru.resumeAI();
  } catch (_) {
    return;
  }
  if (!Array.isArray(left)) return;
  for (const item of left) {
    const chat = isRecord(item) && isRecord(item.call) ? chats.find((c) => c.id === item.chat) : null;
    // One answer at a time: a question the user sent meanwhile has the composer.
    if (!chat || sendingChat) continue;
    const question = chat.messages.findLast((m) => m.role === 'user') || null;
    let pending;
    if ('answer' in item) pending = Promise.resolve(item.answer);
    else if ('rejected' in item) pending = Promise.reject(String(item.rejected));
    else pending = window.kiru.followAI(item.call);
    const text = typeof item.text === 'string' ? item.text : '';
    const seq = Number.isSafeInteger(item.seq) ? item.seq : 0;
    await awaitAnswer(chat, question, () => ({ pending, call: item.call, seq, text }));
  }
}

// While an answer is awaited the send button stops it; otherwise it sends.
function showStopButton(waiting) {
  stopping = false;
  sendBtn.disabled = false;
  sendBtn.classList.toggle('stop', waiting);
  sendBtn.textContent = waiting ? '⏹' : '→';
  sendBtn.title = waiting ? 'Остановить ответ' : '';
}

// The stop button: the host gives the call up and it answers as stopped, which keeps what was shown.
function stopAnswer() {
  const call = progress ? progress.call : null;
  if (!sendingChat || !call || stopping) return;
  stopping = true;
  sendBtn.disabled = true;
  window.kiru.stopAI(call).then(
    (answer) => {
      // The answer was on its way already: it comes as it is.
      if (!(isRecord(answer) && answer.ok === true) && sendingChat) stopping = false;
    },
    (e) => {
      stopping = false;
      if (sendingChat) sendBtn.disabled = false;
      showError('Ошибка: ' + reasonText(e));
    },
  );
}

function onSendButton() {
  if (sendingChat) stopAnswer();
  else send();
}

// A question whose answer failed is marked "↻" in the chat; the mark asks it again.
function markFailed(chat, question) {
  if (!chats.includes(chat) || !chat.messages.includes(question)) return;
  failedQuestions.add(question);
  if (chat === currentChat()) renderMessages();
}

function retryQuestion(question) {
  const chat = chats.find((c) => c.messages.includes(question));
  if (!chat) return;
  if (sendingChat) {
    showNotice(ANSWER_BEING_WRITTEN, { neutral: true });
    return;
  }
  // Asked again as the chat's last question: what came after it (a broken-off answer) stays before it.
  const at = chat.messages.indexOf(question);
  if (at !== chat.messages.length - 1) {
    chat.messages.splice(at, 1);
    chat.messages.push(question);
  }
  failedQuestions.delete(question);
  if (chat === currentChat()) renderMessages();
  ask(chat, question);
}

// The failed mark of a drawn question.
function retryButton(question) {
  const button = document.createElement('button');
  button.className = 'retry-btn';
  button.textContent = '↻';
  button.title = 'Отправить снова';
  button.addEventListener('click', (e) => {
    e.stopPropagation();
    retryQuestion(question);
  });
  return button;
}

// The focus in the text field, ready for a question, its hint still shown while it is empty (a focus the
// user gives it clears the hint).
function focusInput() {
  focusedByProgram = true;
  input.focus();
}

// The field has the focus because the program gave it (at start, after "+"), not the user: the window's
// focus coming and going then leaves the hint in place.
let focusedByProgram = false;

// The text field fits what it holds, up to its maximum height.
function fitInput() {
  input.style.height = 'auto';
  const border = input.offsetHeight - input.clientHeight;
  input.style.height = Math.min(input.scrollHeight + border, INPUT_MAX_HEIGHT) + 'px';
}

// "Ask now", from a global shortcut while the user's hands are elsewhere: sends what the composer holds as
// Enter would, a recording still running stopped and sent with it; with nothing to send it takes a
// screenshot first and sends that alone. While a question is on its way, or another ask is, it does nothing.
let asking = false;
async function askNow() {
  if (sendingChat || asking) return;
  asking = true;
  try {
    if (isRecording) await stopRecording();
    await takeHeardQuestion();
    if (!input.value.trim() && !pendingAudio && !pendingScreenshot) await takeScreenshot({ focus: false });
    if (sendingChat) return;
    await send();
  } finally {
    asking = false;
  }
}

// What the user watched arrive of an answer that then broke off stays in its chat, marked as cut short; it
// is saved and goes to the model with the history like any answer. Nothing shown, nothing kept.
function keepBrokenOff(chat, shown) {
  if (shown && chats.includes(chat)) appendMessageTo(chat, { role: 'assistant', text: shown + BROKEN_OFF });
}

// --- listening: what the interviewer says ------------------------------------------------------------
// The host hears what the computer plays and sends each finished speech turn here ("listen-turn"), with its
// transcript or why there is none. The strip shows the last few; "Ответить на вопрос" (its button, the ask
// key, `kiru --ask`) puts the turns heard since the user's last question, at most a minute of them, in front
// of what the composer holds and sends it. A turn no speech server could transcribe goes to the model as
// its audio, for this question only: the chat keeps its text.

const HEARD_PREFIX = '🎧 ';
const HEARD_LABEL = 'Собеседник: ';
const HEARD_WINDOW_MS = 60000;
const HEARD_SHOWN = 4;
const LISTEN_FAILED = 'Слушать не получилось: ';
const TRANSCRIPTION_UNAVAILABLE = '🎧 Распознавание речи недоступно: вопрос уйдёт модели записью';

let listening = false;
let heardTurns = []; // {id, at, seconds, text, error, audio, pending}
let lastQuestionAt = 0;
let unavailableSaid = false;
// The audio of heard turns, by the message that took them: sent with it, never saved.
const heardAudio = new WeakMap();
let heardAudioNext = [];

function heardAudioOf(msg) {
  return heardAudio.get(msg) || [];
}

function questionAsked(msg) {
  lastQuestionAt = Date.now();
  if (heardAudioNext.length > 0) heardAudio.set(msg, heardAudioNext);
  heardAudioNext = [];
}

// The turns that make the question just heard: after the last question, within the last minute, finished.
function heardSince(now) {
  const from = Math.max(lastQuestionAt, now - HEARD_WINDOW_MS);
  return heardTurns.filter((t) => t.at > from && !t.pending);
}

// The question text the heard turns make, and the audio of those without a transcript. Pure.
function heardQuestion(turns) {
  const texts = turns.filter((t) => typeof t.text === 'string' && t.text.trim()).map((t) => t.text.trim());
  const audio = turns.filter((t) => typeof t.audio === 'string' && t.audio).map((t) => t.audio);
  return { text: texts.length > 0 ? HEARD_PREFIX + texts.join(' ') : '', audio };
}

// A turn still being transcribed when the question is asked is waited for, a few seconds at most: the
// interviewer's last words are the question.
const HEARD_WAIT_MS = 3000;
let heardWaiters = [];

function heardSettled(from) {
  return !heardTurns.some((t) => t.pending && t.at > from);
}

function untilHeardSettled() {
  const from = Math.max(lastQuestionAt, Date.now() - HEARD_WINDOW_MS);
  if (heardSettled(from)) return Promise.resolve();
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      heardWaiters = heardWaiters.filter((w) => w !== check);
      resolve();
    };
    const check = () => {
      if (heardSettled(from)) done();
    };
    const timer = setTimeout(done, HEARD_WAIT_MS);
    heardWaiters.push(check);
  });
}

// Into the composer, ahead of what the user typed; nothing when nothing was heard.
async function takeHeardQuestion() {
  if (!listening && heardTurns.length === 0) return;
  await untilHeardSettled();
  const heard = heardQuestion(heardSince(Date.now()));
  if (!heard.text && heard.audio.length === 0) return;
  const typed = input.value.trim();
  input.value = (heard.text || HEARD_PREFIX.trim()) + (typed ? '\n' + typed : '');
  heardAudioNext = heard.audio;
}

function renderHeard() {
  const list = document.getElementById('heardList');
  const strip = document.getElementById('heardStrip');
  strip.hidden = heardTurns.length === 0 && !listening;
  list.replaceChildren();
  for (const turn of heardTurns.slice(-HEARD_SHOWN)) {
    const div = document.createElement('div');
    div.className = 'heard-turn';
    let text = HEARD_LABEL;
    if (turn.pending) {
      div.classList.add('pending');
      text += '…';
    } else if (typeof turn.text === 'string') {
      text += turn.text;
    } else {
      div.classList.add('failed');
      text += '⚠ ' + (turn.error || 'не распознано');
    }
    div.textContent = text;
    list.appendChild(div);
  }
  list.scrollTop = list.scrollHeight;
}

function onHeardTurn(e) {
  const p = e.payload;
  if (!isRecord(p) || typeof p.id !== 'number') return;
  let turn = heardTurns.find((t) => t.id === p.id);
  if (!turn) {
    turn = { id: p.id, at: Date.now() };
    heardTurns.push(turn);
    // Only what a question may still take, and what the strip shows, is kept.
    const keepFrom = Date.now() - HEARD_WINDOW_MS;
    heardTurns = heardTurns.filter((t, i) => t.at > keepFrom || i >= heardTurns.length - HEARD_SHOWN);
  }
  turn.seconds = p.seconds;
  turn.pending = p.pending === true;
  turn.text = typeof p.text === 'string' ? p.text : undefined;
  turn.error = typeof p.error === 'string' ? p.error : undefined;
  turn.audio = typeof p.audio === 'string' ? p.audio : undefined;
  if (p.unavailable === true && !unavailableSaid) {
    unavailableSaid = true;
    showError(TRANSCRIPTION_UNAVAILABLE);
  }
  renderHeard();
  for (const check of heardWaiters.slice()) check();
}

function onListenState(e) {
  const p = e.payload;
  if (!isRecord(p)) return;
  listening = p.listening === true;
  const button = document.getElementById('listenBtn');
  button.classList.toggle('on', listening);
  button.title = listening ? 'Слушаю собеседника: нажмите, чтобы перестать' : 'Слушать собеседника';
  if (!listening) document.getElementById('listenLevel').style.height = '0';
  if (typeof p.error === 'string' && p.error) showError(LISTEN_FAILED + p.error);
  renderHeard();
}

function toggleListening() {
  window.kiru
    .setListening(!listening)
    .then((answer) => {
      if (isRecord(answer) && answer.ok === false) showError(LISTEN_FAILED + String(answer.error));
    })
    .catch((e) => showError(LISTEN_FAILED + reasonText(e)));
}

function listenToInterviewer() {
  document.getElementById('listenBtn').addEventListener('click', () => toggleListening());
  document.getElementById('heardToggle').addEventListener('click', () => {
    document.getElementById('heardStrip').classList.toggle('collapsed');
  });
  document.getElementById('askHeardBtn').addEventListener('click', () => askNow());
  listen('trigger-listen', () => toggleListening());
  listen('listen-state', onListenState);
  listen('listen-turn', onHeardTurn);
  listen('listen-level', (e) => {
    const level = isRecord(e.payload) ? Number(e.payload.level) : 0;
    const height = Math.round(Math.min(1, Math.max(0, level || 0)) * 100);
    if (listening) document.getElementById('listenLevel').style.height = height + '%';
  });
}

// --- start-up -------------------------------------------------------------------------------------------

function repairChat(chat) {
  if (typeof chat.id !== 'string' || chat.id === '') chat.id = newChatId();
  chat.messages = Array.isArray(chat.messages) ? chat.messages.filter(isRecord) : [];
  if (chat.title == null || chat.title === '') chat.title = DEFAULT_TITLE;
  return chat;
}

async function init() {
  let stored = null;
  let answered = false;
  try {
    stored = await window.kiru.loadChats();
    answered = true;
  } catch (_) {
    // An unreadable chat file: start with a new chat, and leave the file alone until the first change. A file
    // the store could not read at all stays in place and the store refuses to save over it; the first
    // refusal is shown.
  }
  let list = isRecord(stored) && Array.isArray(stored.chats) ? stored.chats.filter(isRecord) : [];
  if (list.length === 0) list = [newChatObj()];
  chats = list.map(repairChat);
  activeId = chats[0].id;
  renderTabs();
  renderMessages();
  focusInput();
  if (answered) persist();
  resumeAnswers();
}

// --- model set-up ---------------------------------------------------------------------------------------
// A view over the chat that sets up the model the gateway asks: the servers found on this machine, the
// hosted services, a key, the model. The gateway does the work (the same as `kiru-gateway setup`); a key
// typed here goes to it once and is never kept by the page: it lives in its field only while the view is
// open.

const setupPanel = document.getElementById('setupPanel');
const setupBtn = document.getElementById('setupBtn');
// The gateway's answer to a question while no model is set up starts so.
const NOT_SET_UP = 'Модель не настроена';
const OTHER_URL = 'other';

// While the view is open: what the gateway found, the server chosen, its models and whether a call is out.
// Never a key.
let setupState = null;

function setupElement(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = String(text);
  return el;
}

// The servers to choose from: those found here, then the hosted ones, then any other address.
function setupChoices(look) {
  const list = [];
  const servers = Array.isArray(look.servers) ? look.servers.filter(isRecord) : [];
  for (const s of servers) {
    const models = Array.isArray(s.models) ? s.models.filter((m) => isRecord(m) && typeof m.id === 'string') : [];
    list.push({ url: String(s.url), name: String(s.name), local: true, own: s.own !== false, models, model: '' });
  }
  const hosted = Array.isArray(look.hosted) ? look.hosted.filter(isRecord) : [];
  for (const h of hosted) {
    list.push({ url: String(h.url), name: String(h.name), local: false, models: null, model: String(h.model || '') });
  }
  list.push({ url: OTHER_URL, name: 'Другой OpenAI-совместимый адрес', local: false, models: null, model: '' });
  return list;
}

// The model offered first, as the terminal offers it: the service's own suggestion, else the first that
// sees pictures, else the first.
function defaultModel(choice) {
  const models = choice.models || [];
  if (choice.model && models.some((m) => m.id === choice.model)) return choice.model;
  const seeing = models.find((m) => m.sees === true);
  if (seeing) return seeing.id;
  return models.length ? models[0].id : choice.model;
}

function modelLabel(m) {
  if (m.sees === true) return '👁 ' + m.id + ' — видит картинки';
  if (m.sees === false) return m.id + ' — без картинок';
  return m.id;
}

function setupResult(text, kind) {
  const el = setupPanel.querySelector('.setup-result');
  if (!el) return;
  el.textContent = text;
  el.className = 'setup-result' + (kind ? ' ' + kind : '');
}

function chosenServer() {
  if (!setupState) return null;
  return setupState.choices[setupState.chosen] || null;
}

// The request's choice as the gateway reads it; the key only when one was typed.
function setupRequest() {
  const server = chosenServer();
  if (!server) return null;
  const request = { url: server.url, local: server.local };
  if (server.url === OTHER_URL) request.url = setupPanel.querySelector('#setupUrl').value.trim();
  const keyField = setupPanel.querySelector('#setupKey');
  if (!server.local && keyField && keyField.value.trim()) request.key = keyField.value.trim();
  const select = setupPanel.querySelector('#setupModel');
  const typed = setupPanel.querySelector('#setupModelName');
  const model = select && select.value ? select.value : typed ? typed.value.trim() : '';
  if (model) request.model = model;
  if (setupState.look && isRecord(setupState.look.speech)) {
    request.speech = { port: setupState.look.speech.port, inference: setupState.look.speech.inference === true };
  }
  return request;
}

function setupBusy(busy) {
  if (setupState) setupState.busy = busy;
  for (const b of setupPanel.querySelectorAll('.setup-actions button, .setup-list-btn')) {
    if (!b.classList.contains('cancel')) b.disabled = busy;
  }
}

function renderSetupModels() {
  const place = setupPanel.querySelector('.setup-models');
  const server = chosenServer();
  if (!place || !server) return;
  place.replaceChildren(setupElement('div', 'setup-label', 'Модель'));
  if (server.models && server.models.length) {
    const select = setupElement('select');
    select.id = 'setupModel';
    select.size = Math.min(server.models.length, 6);
    for (const m of server.models) {
      const option = setupElement('option', m.sees === true ? 'sees' : '', modelLabel(m));
      option.value = m.id;
      select.append(option);
    }
    select.value = defaultModel(server);
    select.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        saveSetup();
      }
    });
    place.append(select);
  } else {
    const field = setupElement('input');
    field.type = 'text';
    field.id = 'setupModelName';
    field.placeholder = 'имя модели (пусто — первая у сервера)';
    field.value = server.model || '';
    field.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        saveSetup();
      }
    });
    place.append(field);
  }
}

function renderSetupKey() {
  const place = setupPanel.querySelector('.setup-key');
  const server = chosenServer();
  if (!place || !server) return;
  place.replaceChildren();
  if (server.local) return;
  if (server.url === OTHER_URL) {
    place.append(setupElement('div', 'setup-label', 'Адрес API'));
    const url = setupElement('input');
    url.type = 'text';
    url.id = 'setupUrl';
    url.placeholder = 'например https://api.groq.com/openai/v1';
    url.spellcheck = false;
    place.append(url);
  }
  const current = isRecord(setupState.look.current) ? setupState.look.current : {};
  const keyKept = current.key_set === true && String(current.url || '').replace(/\/+$/, '') === server.url;
  place.append(setupElement('div', 'setup-label', 'Ключ API'));
  const key = setupElement('input');
  key.type = 'password';
  key.id = 'setupKey';
  key.autocomplete = 'off';
  key.spellcheck = false;
  key.placeholder = keyKept ? 'ключ сохранён; пусто — оставить прежний' : 'вставьте ключ (пусто — без ключа)';
  key.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      listSetupModels();
    }
  });
  place.append(key);
  const list = setupElement('button', 'setup-list-btn setup-models-btn', 'Показать модели');
  list.type = 'button';
  list.addEventListener('click', () => listSetupModels());
  place.append(list);
}

function chooseSetupServer(index) {
  if (!setupState) return;
  setupState.chosen = index;
  renderSetupKey();
  renderSetupModels();
  setupResult('');
}

function renderSetup() {
  const look = setupState.look;
  setupPanel.replaceChildren(setupElement('h2', '', 'Настройка модели'));
  const where = setupElement('div', 'setup-section');
  where.append(setupElement('div', 'setup-label', 'Где модель'));
  const found = setupState.choices.filter((c) => c.local).length;
  if (!found) where.append(setupElement('div', 'setup-label', 'На этом компьютере серверов моделей не найдено.'));
  setupState.choices.forEach((choice, i) => {
    const label = setupElement('label', 'setup-choice');
    const radio = setupElement('input');
    radio.type = 'radio';
    radio.name = 'setupServer';
    radio.checked = i === setupState.chosen;
    radio.addEventListener('change', () => chooseSetupServer(i));
    radio.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter') return;
      e.preventDefault();
      const next = setupPanel.querySelector('#setupModel, #setupUrl, #setupKey, #setupModelName');
      if (next) next.focus();
    });
    const text = setupElement('span', '', choice.name);
    if (choice.local) {
      const seeing = choice.models.filter((m) => m.sees === true).length;
      let note = choice.models.slice(0, 3).map((m) => m.id).join(', ');
      if (choice.models.length > 3) note += ' и ещё ' + (choice.models.length - 3);
      if (seeing) note += ' (видят картинки: ' + seeing + ')';
      if (!choice.own) note += '; запущен не вами';
      text.append(setupElement('small', '', note));
    } else if (choice.url !== OTHER_URL) {
      text.append(setupElement('small', '', choice.url));
    }
    label.append(radio, text);
    where.append(label);
  });
  // A server started after the panel opened (Ollama, LM Studio) is found by looking again.
  const again = setupElement('button', 'setup-list-btn setup-again', 'Искать снова');
  again.type = 'button';
  again.addEventListener('click', () => lookAround(setupState));
  where.append(again);
  const key = setupElement('div', 'setup-section setup-key');
  const models = setupElement('div', 'setup-section setup-models');
  const speech = isRecord(look.speech)
    ? 'Распознавание речи: ' + String(look.speech.name) + '.'
    : 'Сервер распознавания речи на этом компьютере не найден: голос пойдёт через сервер модели, если он его принимает.';
  const result = setupElement('div', 'setup-result');
  const actions = setupElement('div', 'setup-actions');
  const check = setupElement('button', '', 'Проверить');
  const save = setupElement('button', 'primary', 'Сохранить');
  const cancel = setupElement('button', 'cancel', 'Отмена');
  for (const b of [check, save, cancel]) b.type = 'button';
  check.addEventListener('click', () => checkSetup());
  save.addEventListener('click', () => saveSetup());
  cancel.addEventListener('click', () => closeSetup());
  actions.append(check, save, cancel);
  setupPanel.append(where, key, models, setupElement('div', 'setup-label', speech), result, actions);
  renderSetupKey();
  renderSetupModels();
  const radios = setupPanel.querySelectorAll('input[name=setupServer]');
  if (radios[setupState.chosen]) radios[setupState.chosen].focus();
}

async function openSetup() {
  if (setupState) return;
  const state = { look: null, choices: [], chosen: 0, busy: true };
  setupState = state;
  setupPanel.replaceChildren(
    setupElement('h2', '', 'Настройка модели'),
    setupElement('div', 'setup-label', 'Ищу серверы моделей на этом компьютере…'),
    setupElement('div', 'setup-result'),
  );
  const cancel = setupElement('button', 'cancel', 'Отмена');
  cancel.type = 'button';
  cancel.addEventListener('click', () => closeSetup());
  const actions = setupElement('div', 'setup-actions');
  actions.append(cancel);
  setupPanel.append(actions);
  setupPanel.style.display = 'flex';
  cancel.focus();
  await lookAround(state);
}

// Asks the gateway what this machine runs, and shows it.
async function lookAround(state) {
  if (!state || (state.look && state.busy)) return;
  setupBusy(true);
  if (state.look) setupResult('Ищу серверы моделей на этом компьютере…');
  let look;
  try {
    look = await invoke('setup_look', { choice: {} });
  } catch (e) {
    if (setupState === state) {
      setupResult(reasonText(e), 'bad');
      setupBusy(false);
    }
    return;
  }
  if (setupState !== state) return;
  state.look = isRecord(look) ? look : {};
  state.choices = setupChoices(state.look);
  // Enter takes a server of the user's own when there is one, else the first hosted service.
  const own = state.choices.findIndex((c) => c.local && c.own && c.models.length);
  const current = isRecord(state.look.current) ? String(state.look.current.url || '') : '';
  const named = state.choices.findIndex((c) => !c.local && c.url === current.replace(/\/+$/, ''));
  state.chosen = own >= 0 ? own : named >= 0 ? named : state.choices.findIndex((c) => !c.local);
  state.busy = false;
  renderSetup();
}

function closeSetup() {
  // The key goes with the view: its field is emptied before it leaves the page.
  const key = setupPanel.querySelector('#setupKey');
  if (key) key.value = '';
  setupState = null;
  setupPanel.replaceChildren();
  setupPanel.style.display = 'none';
  input.focus();
}

async function listSetupModels() {
  const state = setupState;
  const server = chosenServer();
  if (!state || !server || state.busy || server.local) return;
  const request = setupRequest();
  if (!request.url) return setupResult('Введите адрес API.', 'bad');
  const name = server.url === OTHER_URL ? request.url : server.name;
  setupBusy(true);
  setupResult('Спрашиваю у ' + name + ' список моделей…');
  try {
    const answer = await invoke('setup_models', { choice: request });
    if (setupState !== state) return;
    const models = isRecord(answer) && Array.isArray(answer.models) ? answer.models.filter(isRecord) : [];
    server.models = models.length ? models : null;
    renderSetupModels();
    if (isRecord(answer) && answer.error) setupResult(name + ': список моделей не получен: ' + String(answer.error), 'bad');
    else setupResult('Моделей: ' + models.length + '.');
    const next = setupPanel.querySelector('#setupModel, #setupModelName');
    if (next) next.focus();
  } catch (e) {
    if (setupState === state) setupResult(reasonText(e), 'bad');
  } finally {
    if (setupState === state) setupBusy(false);
  }
}

async function checkSetup() {
  const state = setupState;
  if (!state || state.busy || !state.look) return;
  const request = setupRequest();
  setupBusy(true);
  setupResult('Проверяю: задаю модели один короткий вопрос…');
  try {
    const answer = await invoke('setup_check', { choice: request });
    if (setupState !== state) return;
    const ok = isRecord(answer) && answer.ok === true;
    setupResult(isRecord(answer) ? String(answer.text) : 'Ошибка ответа', ok ? 'good' : 'bad');
  } catch (e) {
    if (setupState === state) setupResult(reasonText(e), 'bad');
  } finally {
    if (setupState === state) setupBusy(false);
  }
}

async function saveSetup() {
  const state = setupState;
  if (!state || state.busy || !state.look) return;
  const request = setupRequest();
  setupBusy(true);
  setupResult('Сохраняю…');
  try {
    const answer = await invoke('setup_save', { choice: request });
    if (setupState !== state) return;
    if (isRecord(answer) && answer.ok === true) {
      closeSetup();
      // What the banner said about the old settings no longer holds.
      dismissStickyNotice();
      showNotice('Модель настроена: ' + (request.model || 'первая, какую назовёт сервер'), { neutral: true });
      return;
    }
    setupResult(isRecord(answer) ? String(answer.text) : 'Ошибка ответа', 'bad');
  } catch (e) {
    if (setupState === state) setupResult(reasonText(e), 'bad');
  } finally {
    if (setupState === state) setupBusy(false);
  }
}

setupBtn.addEventListener('click', () => (setupState ? closeSetup() : openSetup()));
setupPanel.addEventListener('keydown', (e) => {
  if (e.key === 'Escape') {
    e.preventDefault();
    closeSetup();
  }
});
// From the tray's menu and `kiru --setup`.
listen('trigger-setup', () => openSetup());

// --- wiring ---------------------------------------------------------------------------------------------

// The host refuses to hide the window while no tray could bring it back, and says why.
const showRefusal = (e) => showError(reasonText(e));
minimizeBtn.addEventListener('click', () => window.kiru.minimizeToTray().catch(showRefusal));
closeBtn.addEventListener('click', () => window.kiru.quitApp().catch(ignore));
titleBar.addEventListener('dblclick', () => window.kiru.toggleWindow().catch(showRefusal));

screenshotBtn.addEventListener('click', () => takeScreenshot());
recordBtn.addEventListener('click', () => toggleRecording());
sendBtn.addEventListener('click', () => onSendButton());

chatTabs.addEventListener('wheel', scrollTabsByWheel, { passive: false });
input.addEventListener('input', fitInput);

messagesEl.addEventListener('scroll', () => {
  if (messagesEl.scrollTop === ownScrollTop) return;
  ownScrollTop = -1;
  followingEnd = messagesEl.scrollTop + messagesEl.clientHeight >= messagesEl.scrollHeight - 2;
});

errorBanner.addEventListener('click', () => {
  if (errorBanner.classList.contains('sticky')) dismissStickyNotice();
});

pendingBar.addEventListener('click', (e) => {
  const button = e.target instanceof Element ? e.target.closest('.remove-btn') : null;
  if (button && button.dataset.type === 'audio') {
    dropPendingAudio();
    updatePendingBar();
  }
});

input.addEventListener('keydown', (e) => {
  if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
    e.preventDefault();
    send();
  }
});
input.addEventListener('focus', () => {
  if (!focusedByProgram) input.placeholder = '';
});
input.addEventListener('pointerdown', () => {
  focusedByProgram = false;
  input.placeholder = '';
});
input.addEventListener('blur', () => {
  if (input.value === '') input.placeholder = PLACEHOLDER;
});

// The letter of an in-page shortcut: the key's value, or the physical key where the layout gives another
// letter (a Russian layout gives "ы" for S).
function shortcutKey(e) {
  const key = typeof e.key === 'string' ? e.key.toLowerCase() : '';
  if (key === 'h' || key === 'r' || key === 's') return key;
  const byCode = { KeyH: 'h', KeyR: 'r', KeyS: 's' };
  return byCode[e.code] || null;
}

document.addEventListener('keydown', (e) => {
  if (!e.ctrlKey || !e.shiftKey) return;
  const key = shortcutKey(e);
  if (!key) return;
  e.preventDefault();
  // A held key repeats: one press is one action, or holding Ctrl+Shift+S would take a capture per repeat.
  if (e.repeat) return;
  if (key === 'h') window.kiru.toggleWindow().catch(showRefusal);
  else if (key === 'r') toggleRecording();
  else takeScreenshot();
});

listen('trigger-voice', () => toggleRecording());
// The tray's event carries null; a global shortcut's says {focus: false}.
listen('trigger-screenshot', (e) =>
  takeScreenshot(isRecord(e.payload) && e.payload.focus === false ? { focus: false } : undefined),
);
listen('trigger-ask', () => askNow());
// Sent once a start, where the desktop gives Kiru no global keys (a Wayland session).
listen('shortcuts-unavailable', () => showError(SHORTCUTS_UNAVAILABLE));
listen('ai-progress', onProgress);
listenToInterviewer();

init();
