// WebView2's channel of the script bridge, after the page side (page_side.js) in the same scope. Calls go as
// requests to the page's own origin, which the host serves; web messages carry only the skip notice, the
// page's drag areas and the press that starts a move (WebView2 does not act on data-app-region, and the
// window has no title bar of its own). The window's edges are the host's: the view leaves them free.
const webview = window.chrome && window.chrome.webview;
if (!webview || window.location.origin !== 'https://app.kiru.localhost') return;
const post = (message) => webview.postMessage(JSON.stringify(message));
const skip = (n, session) => post({ skip: n, session });
if (!installBridge({ callUrl: 'https://app.kiru.localhost/call', skip })) return;

// Drag areas: elements marked data-app-region="drag" move the window, "no-drag" inside them do not. The host
// checks the pointer against these itself when a press asks it to move the window.
let scheduled = false;
let last = '';
function send() {
  scheduled = false;
  const rects = (selector) =>
    Array.from(document.querySelectorAll(selector), (el) => {
      const r = el.getBoundingClientRect();
      return [r.left, r.top, r.width, r.height];
    });
  const regions = { drag: rects('[data-app-region="drag"]'), noDrag: rects('[data-app-region="no-drag"]') };
  const text = JSON.stringify(regions);
  if (text !== last) {
    last = text;
    post(regions);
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
window.addEventListener(
  'mousedown',
  (event) => {
    if (event.button !== 0 || event.detail > 1) return;
    const region = event.target instanceof Element && event.target.closest('[data-app-region]');
    if (region && region.getAttribute('data-app-region') === 'drag') post({ move: true });
  },
  true,
);
if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', watch, { once: true });
} else {
  watch();
}
