'use strict';
// The page's script: chat list, tabs, message view and the composer. It reaches the host only through the
// bridge injected before it runs. Every text that comes from a message, a title or a host answer goes into
// the page as text (textContent), never as markup.

const { invoke, listen } = window.kiruBridge;

window.kiru = {
  // `{focus: false}`: for a capture a global shortcut started, the window comes back without the focus.
  captureScreenshot: (options) => invoke('capture_screenshot', options),
  sendToAI: (payload) => invoke('send_to_ai', { payload }),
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
// A reply arriving is drawn in blocks of whole lines about this long (UTF-16 code units), so that a piece
// lays out only the last block: one text of 2 MB took 2 s to lay out again for every piece. A paragraph
// without a line break is cut after a space once it is eight times as long.
const PROGRESS_PART = 4096;

// --- state ----------------------------------------------------------------------------------------------

let chats = [];
let activeId = null;

let isRecording = false;
let mediaRecorder = null;
let audioChunks = [];
let recordingStream = null;
let pendingAudio = null;
let pendingScreenshot = null;
// Counts the screenshots that became pending: a send drops the one it took, not a new one that happens to be
// the same picture.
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
let errorTimer = null;
// A refused save has been shown in this run. After a load it could not read the store refuses every save,
// so that the file it kept is not overwritten: the user hears of it once, and is not told again at every
// message.
let refusedSaveShown = false;
// Whether the message view follows its end: until the user scrolls away from it, and again once they are
// back. ownScrollTop is where the page itself last scrolled to, so its own scrolling is told from the user's.
let followingEnd = true;
let ownScrollTop = -1;
// A scroll to the end is due at the next frame.
let followQueued = false;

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
  chats.splice(index, 1);
  if (chats.length === 0) chats = [newChatObj()];
  if (!chats.some((c) => c.id === activeId)) activeId = chats[0].id;
  renderTabs();
  renderMessages();
  persist();
}

function renderTabs() {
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
  add.addEventListener('click', createChat);
  chatTabs.appendChild(add);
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
  for (const msg of chat.messages) renderMessage(msg);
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
    div.append(textSpan('Kiru', 'label'), textSpan(text));
    div.addEventListener('click', () => {
      if (!text) return;
      navigator.clipboard.writeText(text).then(() => showError('📋 Скопировано'), ignore);
    });
  } else {
    const images = Array.isArray(msg.images) ? msg.images : [];
    const label = (images.length > 0 ? '📸 ' : '') + (msg.audio ? '🎤 ' : '💬 ');
    div.appendChild(textSpan(label, 'user-msg-label'));
    if (msg.text) div.appendChild(textSpan(String(msg.text)));
    if (images.length > 0) {
      const media = document.createElement('div');
      media.className = 'msg-media';
      for (const src of images) {
        const img = document.createElement('img');
        img.src = String(src);
        img.addEventListener('click', () => openModal(String(src)));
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
      }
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
  }
  messagesEl.appendChild(div);
  scrollToBottom();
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
  errorBanner.textContent = String(text);
  errorBanner.style.display = 'block';
  if (errorTimer !== null) clearTimeout(errorTimer);
  errorTimer = setTimeout(() => {
    errorTimer = null;
    errorBanner.style.display = 'none';
  }, NOTICE_MS);
}

// The awaited answer's place: its label, the reply so far (text, never markup) and the dots while more is
// coming.
function showLoading() {
  const div = document.createElement('div');
  div.className = 'message assistant';
  div.id = 'loadingIndicator';
  const typing = document.createElement('span');
  typing.className = 'typing';
  for (let i = 0; i < 3; i++) typing.appendChild(textSpan('.'));
  const text = document.createElement('span');
  text.className = 'progress-text';
  text.appendChild(document.createTextNode(''));
  div.append(textSpan('Kiru', 'label'), text, typing);
  if (progress) {
    progress.shown = progressText(progress.text);
    addProgressText(text, progress.shown);
  }
  messagesEl.appendChild(div);
  scrollToBottom();
}

// Adds text after what the reply view shows: to its last text, whose whole lines become a block of their own
// once they are many. A preserved line break ends a block as it ends a line, so the blocks look like the
// one text the answer will be.
function addProgressText(view, text) {
  const tail = view.lastChild;
  tail.appendData(text);
  if (tail.length < PROGRESS_PART) return;
  let cut = tail.data.lastIndexOf('\n');
  // Its lines then end early where it was cut, which a real answer's paragraphs are never long enough for.
  if (cut < 0 && tail.length >= 8 * PROGRESS_PART) cut = tail.data.lastIndexOf(' ');
  if (cut < 0) return;
  const part = document.createElement('div');
  part.className = 'progress-part';
  part.textContent = tail.data.slice(0, cut + 1);
  view.insertBefore(part, tail);
  tail.deleteData(0, cut + 1);
}

// Draws what the reply so far adds, when its chat is the one shown. A reader who scrolled up stays there.
function showProgress() {
  const view = document.querySelector('#loadingIndicator .progress-text');
  if (!view || !progress) return;
  const shown = progressText(progress.text);
  if (shown === progress.shown) return;
  if (shown.startsWith(progress.shown)) {
    addProgressText(view, shown.slice(progress.shown.length));
  } else {
    // The start changed (the opening quotation has ended): drawn afresh.
    view.textContent = '';
    view.appendChild(document.createTextNode(''));
    addProgressText(view, shown);
  }
  progress.shown = shown;
  followEndNextFrame();
}

// Scrolling reads the layout: once a frame, however many pieces came in it. A reader who scrolled up
// meanwhile stays where they are.
function followEndNextFrame() {
  if (followQueued) return;
  followQueued = true;
  requestAnimationFrame(() => {
    followQueued = false;
    if (followingEnd) scrollToBottom();
  });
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
}

function openModal(src) {
  const modal = document.createElement('div');
  modal.className = 'screenshot-modal';
  const img = document.createElement('img');
  img.src = src;
  modal.appendChild(img);
  modal.addEventListener('click', () => modal.remove());
  document.body.appendChild(modal);
}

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
    const img = document.createElement('img');
    img.src = shot;
    img.addEventListener('click', () => openModal(shot));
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
  if (sendingChat) return;
  const text = input.value.trim();
  if (!text && !pendingAudio && !pendingScreenshot) return;
  const chat = currentChat();
  if (!chat) return;
  const typed = input.value;
  const sentAudio = pendingAudio;
  const sentScreenshot = pendingScreenshot;
  const screenshotNumber = screenshotsTaken;
  // Once the user message is in the chat, what it carried leaves the composer, whatever happens next.
  let taken = false;
  sendingChat = chat;
  sendBtn.disabled = true;
  // From here on every way out, a throw included, gives the composer back.
  try {
    const userMsg = {
      role: 'user',
      text: userMessageText(text, !!sentAudio, !!sentScreenshot),
      images: sentScreenshot ? [sentScreenshot] : [],
      audio: sentAudio ? audioRecordOf(sentAudio) : null,
    };
    questionAsked(userMsg);
    chat.messages.push(userMsg);
    taken = true;
    updateTabTitle(chat);
    renderTabs();
    renderMessage(userMsg);
    persist();

    const payload = {
      messages: chat.messages.map((m) => ({ role: m.role, content: toAIContent(m) })),
      locale: 'ru',
      persona: 'kiru',
    };
    showLoading();
    const pending = window.kiru.sendToAI(payload);
    progress = { call: pending ? pending.call : null, seq: 0, text: '', shown: '' };
    const answer = await pending;
    const shown = progress ? progressText(progress.text) : '';
    sendingChat = null;
    progress = null;
    hideLoading();
    if (isRecord(answer) && answer.ok === true) {
      // The answer belongs to the chat it was asked in; a chat closed meanwhile takes no answer.
      if (chats.includes(chat)) appendMessageTo(chat, { role: 'assistant', text: postProcessAnswer(answer.text) });
    } else {
      keepBrokenOff(chat, shown);
      const error = isRecord(answer) ? answer.error : null;
      showError(error ? String(error) : 'Ошибка ответа');
    }
  } catch (e) {
    keepBrokenOff(chat, progress ? progressText(progress.text) : '');
    showError('Ошибка: ' + reasonText(e));
  } finally {
    sendingChat = null;
    progress = null;
    hideLoading();
    if (taken) {
      // What the user typed or captured while waiting stays; only what was sent is cleared.
      if (input.value === typed) input.value = '';
      if (pendingAudio === sentAudio) dropPendingAudio();
      if (screenshotsTaken === screenshotNumber) dropPendingScreenshot();
    }
    updatePendingBar();
    sendBtn.disabled = false;
    input.focus();
  }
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
  if (answered) persist();
}

// --- wiring ---------------------------------------------------------------------------------------------

// The host refuses to hide the window while no tray could bring it back, and says why.
const showRefusal = (e) => showError(reasonText(e));
minimizeBtn.addEventListener('click', () => window.kiru.minimizeToTray().catch(showRefusal));
closeBtn.addEventListener('click', () => window.kiru.quitApp().catch(ignore));
titleBar.addEventListener('dblclick', () => window.kiru.toggleWindow().catch(showRefusal));

screenshotBtn.addEventListener('click', () => takeScreenshot());
recordBtn.addEventListener('click', () => toggleRecording());
sendBtn.addEventListener('click', () => send());

messagesEl.addEventListener('scroll', () => {
  if (messagesEl.scrollTop === ownScrollTop) return;
  ownScrollTop = -1;
  followingEnd = messagesEl.scrollTop + messagesEl.clientHeight >= messagesEl.scrollHeight - 2;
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
  input.placeholder = '';
});
input.addEventListener('blur', () => {
  if (input.value === '') input.placeholder = PLACEHOLDER;
});

document.addEventListener('keydown', (e) => {
  if (!e.ctrlKey || !e.shiftKey || typeof e.key !== 'string') return;
  const key = e.key.toLowerCase();
  if (key !== 'h' && key !== 'r' && key !== 's') return;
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
