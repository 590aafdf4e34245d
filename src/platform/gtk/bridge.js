// The script bridge, injected into the page before its own script. It gives the page
// window.kiruBridge.invoke(command, args) -> Promise (whose `call` names the call as host events do) and
// window.kiruBridge.listen(event, handler), and tells the host where the page's drag areas are (WebKitGTK does
// not act on -webkit-app-region itself).
(() => {
  'use strict';
  if (window.kiruBridge) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.kiru) return;
  const channel = handlers.kiru;

  const reasonOf = (e) => (typeof e === 'string' ? e : String((e && e.message) || e));

  // Calls travel as POST requests to kiru://app/call, their JSON text as the body: bytes cross to the host
  // as they are, where a script message's text would be converted twice on the host's UI thread. A body of
  // megabytes goes in parts of a few, so that no single one holds the host's UI thread up for long. The
  // host runs calls in the order they were made here, whatever order their bodies arrive in; the answer is
  // the response to part 0.
  const session = performance.timeOrigin;
  const encoder = new TextEncoder();
  const PART = 4 * 1024 * 1024;
  let next = 0;

  function skip(n) {
    try {
      channel.postMessage({ skip: n, session });
    } catch (e) {
      console.error(e);
    }
  }

  function invoke(command, args) {
    let text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
      if (text === undefined) text = '{}';
    } catch (e) {
      return Promise.reject(reasonOf(e));
    }
    const n = next++;
    const sends = [];
    try {
      const body = encoder.encode(text);
      const parts = Math.max(1, Math.ceil(body.byteLength / PART));
      const base =
        'kiru://app/call?s=' + session + '&n=' + n + '&c=' + encodeURIComponent(String(command)) +
        '&l=' + body.byteLength + '&k=' + parts + '&p=';
      for (let p = 0; p < parts; p++) {
        const init = { method: 'POST', body: body.subarray(p * PART, (p + 1) * PART), cache: 'no-store' };
        sends.push(fetch(base + p, init));
      }
    } catch (e) {
      skip(n);
      return Promise.reject(reasonOf(e));
    }
    const answer = Promise.all(sends)
      .then(
        (responses) => responses[0].text(),
        (e) => {
          skip(n);
          throw reasonOf(e);
        },
      )
      .then((reply) => {
        let envelope;
        try {
          envelope = JSON.parse(reply);
        } catch (e) {
          throw reasonOf(e);
        }
        if (envelope && typeof envelope === 'object' && 'e' in envelope) throw String(envelope.e);
        if (!envelope || typeof envelope !== 'object' || !('v' in envelope)) throw 'malformed answer from the host';
        return envelope.v;
      });
    // Host events about this call (a reply as it arrives) name it so: {s: page session, n: call number}.
    Object.defineProperty(answer, 'call', { value: Object.freeze({ s: session, n }), enumerable: false });
    return answer;
  }

  const listeners = new Map();
  function listen(event, handler) {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(handler);
    return () => listeners.get(name).delete(handler);
  }
  function emit(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const handler of Array.from(set)) {
      try {
        handler({ event, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  Object.defineProperty(window, 'kiruBridge', {
    value: Object.freeze({ invoke, listen }),
    enumerable: false,
    writable: false,
    configurable: false,
  });
  Object.defineProperty(window, '__kiruEmit', { value: emit, enumerable: false, writable: false });

  // Drag areas: elements marked data-app-region="drag" move the window, "no-drag" inside them do not.
  const drag = handlers.kiruDrag;
  if (!drag) return;
  let scheduled = false;
  let last = '';
  function send() {
    scheduled = false;
    const rects = (selector) =>
      Array.from(document.querySelectorAll(selector), (el) => {
        const r = el.getBoundingClientRect();
        return [r.left, r.top, r.width, r.height];
      });
    const text = JSON.stringify({
      drag: rects('[data-app-region="drag"]'),
      noDrag: rects('[data-app-region="no-drag"]'),
    });
    if (text !== last) {
      last = text;
      drag.postMessage(text);
    }
  }
  function schedule() {
    if (!scheduled) {
      scheduled = true;
      requestAnimationFrame(send);
    }
  }
  function watch() {
    new MutationObserver(schedule).observe(document.documentElement, {
      attributes: true,
      childList: true,
      subtree: true,
    });
    new ResizeObserver(schedule).observe(document.documentElement);
    window.addEventListener('resize', schedule);
    schedule();
  }
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', watch, { once: true });
  } else {
    watch();
  }
})();
