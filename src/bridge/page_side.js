// The script bridge's page side, the same in every engine. It gives the page
// window.kiruBridge.invoke(command, args) -> Promise (whose `call` names the call as host events do) and
// window.kiruBridge.listen(event, handler), and window.__kiruEmit, through which the host sends its events.
// Each engine's channel calls installBridge(channel) when it can reach the host, with
//   callUrl  where calls are sent (the page's own origin, whose requests the host serves),
//   skip     (n, session) => tells the host that call `n` of this session could not be sent.
// The host puts this and its channel's script in one scope, before the page's own script runs.
function installBridge(channel) {
  if (window.kiruBridge) return false;

  const reasonOf = (e) => (typeof e === 'string' ? e : String((e && e.message) || e));

  // Calls travel as POST requests to callUrl, their JSON text as the body: bytes cross to the host as they
  // are, where a script message's text would be converted twice on the host's UI thread. A body of
  // megabytes goes in parts of a few, so that no single one holds the host's UI thread up for long. The
  // host runs calls in the order they were made here, whatever order their bodies arrive in; the answer is
  // the response to part 0.
  const session = performance.timeOrigin;
  const encoder = new TextEncoder();
  const PART = 4 * 1024 * 1024;
  let next = 0;

  function skip(n) {
    try {
      channel.skip(n, session);
    } catch (e) {
      console.error(e);
    }
  }

  // Screenshots and recordings are data URLs of megabytes, the bulk of every save and every question, and
  // each goes again with every one; WebKitGTK turns text into UTF-8 at about 4 ns a character (400 ms
  // for a 50 MB chat list, measured). So the JSON form of a long string that needs no escaping is turned
  // into bytes once, kept by the string (least recently used first out, within a bound), and spliced into
  // the body in its place: the body's bytes are the same as JSON.stringify's, encoded.
  const LONG = 64 * 1024;
  const KEEP_BYTES = 128 * 1024 * 1024;
  const kept = new Map(); // string -> its bytes in quotes, or null when it needs escaping
  let keptBytes = 0;
  const plain = /^[\x20\x21\x23-\x5b\x5d-\x7e]*$/;

  function bytesOf(value) {
    let bytes = kept.get(value);
    if (bytes !== undefined) {
      kept.delete(value);
      kept.set(value, bytes);
      return bytes;
    }
    bytes = null;
    if (plain.test(value)) {
      bytes = new Uint8Array(value.length + 2);
      bytes[0] = bytes[bytes.length - 1] = 0x22;
      encoder.encodeInto(value, bytes.subarray(1, bytes.length - 1));
    }
    const cost = value.length + (bytes ? bytes.length : 0);
    if (cost > KEEP_BYTES) return bytes;
    for (const [old, oldBytes] of kept) {
      if (keptBytes + cost <= KEEP_BYTES) break;
      kept.delete(old);
      keptBytes -= old.length + (oldBytes ? oldBytes.length : 0);
    }
    kept.set(value, bytes);
    keptBytes += cost;
    return bytes;
  }

  // The call's arguments as UTF-8 JSON; undefined when JSON.stringify gives nothing.
  function encodeArgs(args) {
    // Stands in for a kept string within this one text: a page string cannot hold a nonce drawn now.
    const marker = '"kiru-kept:' + crypto.getRandomValues(new Uint32Array(2)).join('.') + ':';
    const spliced = [];
    const text = JSON.stringify(args, (key, value) => {
      if (typeof value !== 'string' || value.length < LONG) return value;
      const bytes = bytesOf(value);
      if (!bytes) return value;
      spliced.push(bytes);
      return marker.slice(1) + (spliced.length - 1);
    });
    if (text === undefined) return undefined;
    if (spliced.length === 0) return encoder.encode(text);
    const pieces = [];
    let size = 0;
    let from = 0;
    for (let at = text.indexOf(marker); at >= 0; at = text.indexOf(marker, from)) {
      const end = text.indexOf('"', at + marker.length);
      const between = encoder.encode(text.slice(from, at));
      const bytes = spliced[Number(text.slice(at + marker.length, end))];
      pieces.push(between, bytes);
      size += between.length + bytes.length;
      from = end + 1;
    }
    const rest = encoder.encode(text.slice(from));
    pieces.push(rest);
    size += rest.length;
    const body = new Uint8Array(size);
    let at = 0;
    for (const piece of pieces) {
      body.set(piece, at);
      at += piece.length;
    }
    return body;
  }

  function invoke(command, args) {
    let body;
    try {
      body = encodeArgs(args === undefined ? {} : args);
      if (body === undefined) body = encoder.encode('{}');
    } catch (e) {
      return Promise.reject(reasonOf(e));
    }
    const n = next++;
    const sends = [];
    try {
      const parts = Math.max(1, Math.ceil(body.byteLength / PART));
      const base =
        channel.callUrl + '?s=' + session + '&n=' + n + '&c=' + encodeURIComponent(String(command)) +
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
  return true;
}
