// The script bridge, injected into the page before its own script. It gives the page
// window.kiruBridge.invoke(command, args) -> Promise and window.kiruBridge.listen(event, handler), and
// tells the host where the page's drag areas are (WebKitGTK does not act on -webkit-app-region itself).
(() => {
  'use strict';
  if (window.kiruBridge) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.kiru) return;
  const channel = handlers.kiru;

  const reasonOf = (e) => (typeof e === 'string' ? e : String((e && e.message) || e));

  function invoke(command, args) {
    let text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
      if (text === undefined) text = '{}';
    } catch (e) {
      return Promise.reject(reasonOf(e));
    }
    // Always text: WebKitGTK 2.50 delivers an ArrayBuffer inside a script message to the host as an empty
    // plain object, so a bytes path for big arguments lost them (the host saw no arguments at all).
    const message = { cmd: String(command), args: text };
    let sent;
    try {
      sent = channel.postMessage(message);
    } catch (e) {
      return Promise.reject(reasonOf(e));
    }
    return Promise.resolve(sent).then(
      (reply) => {
        let envelope;
        try {
          envelope = JSON.parse(reply);
        } catch (e) {
          throw reasonOf(e);
        }
        if (envelope && typeof envelope === 'object' && 'e' in envelope) throw String(envelope.e);
        if (!envelope || typeof envelope !== 'object' || !('v' in envelope)) throw 'malformed answer from the host';
        return envelope.v;
      },
      (e) => {
        throw reasonOf(e);
      },
    );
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
