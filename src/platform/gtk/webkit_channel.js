// WebKitGTK's channel of the script bridge, after the page side (page_side.js) in the same scope. Calls go
// as requests to the page's own scheme; the script-message channel `kiru` carries only the skip notice. It
// also tells the host where the page's drag areas are (WebKitGTK does not act on -webkit-app-region itself)
// and where its edges resize the window, which has no frame to grab.
const handlers = window.webkit && window.webkit.messageHandlers;
if (!handlers || !handlers.kiru) return;
const skip = (n, session) => handlers.kiru.postMessage({ skip: n, session });
if (!installBridge({ callUrl: 'kiru://app/call', skip })) return;

// Drag areas: elements marked data-app-region="drag" move the window, "no-drag" inside them do not.
const drag = handlers.kiruDrag;
if (!drag) return;
// The window's border as a framed window's would be: a thin band along each side, the corners larger so that
// they can be hit at all.
const BORDER = 5;
const CORNER = 14;
function edges() {
  const w = window.innerWidth;
  const h = window.innerHeight;
  if (w < 3 * CORNER || h < 3 * CORNER) return [];
  return [
    [0, 0, CORNER, CORNER, 'nw'],
    [w - CORNER, 0, CORNER, CORNER, 'ne'],
    [0, h - CORNER, CORNER, CORNER, 'sw'],
    [w - CORNER, h - CORNER, CORNER, CORNER, 'se'],
    [CORNER, 0, w - 2 * CORNER, BORDER, 'n'],
    [CORNER, h - BORDER, w - 2 * CORNER, BORDER, 's'],
    [0, CORNER, BORDER, h - 2 * CORNER, 'w'],
    [w - BORDER, CORNER, BORDER, h - 2 * CORNER, 'e'],
  ];
}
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
    resize: edges(),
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
