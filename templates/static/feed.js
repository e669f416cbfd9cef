// The PC's picture for the page: one WebSocket, /ws/video, paced by the server from this page's
// acknowledgements. Every message the server numbers is acknowledged the moment it arrives, so the server
// knows what the link carries and never lets pictures queue in the network. Pictures are shown newest
// first: one decodes at a time and a newer one that arrives meanwhile replaces the one waiting.
//
//   const feed = openFeed(host, { quality, onSize, onState, onStats });
//   feed.element, feed.size(), feed.setQuality(q), feed.restart(), feed.stop()
//
// /video_feed stays for other clients and follows the PC's global settings; here the picture's size
// follows the link (onStats says the scale in use), and setQuality caps this page's only.

const HEAD_BYTES = 16;
const KIND_JPEG = 1;
const STALL_MS = 3000;        // nothing at all from the server for this long: the link is gone
const CONNECT_MS = 5000;      // an attempt that has not opened by then is given up
const FIRST_RETRY_MS = 500;
const LAST_RETRY_MS = 8000;
const QUALITIES = ["auto", "low", "medium", "high"];

// The head of a picture message, as the server writes it (little-endian).
export function readHead(buffer) {
  if (buffer.byteLength < HEAD_BYTES) return null;
  const v = new DataView(buffer);
  return {
    kind: v.getUint8(0),
    flags: v.getUint8(1),
    id: v.getUint32(4, true),
    ageUs: v.getUint32(8, true),
    width: v.getUint16(12, true),
    height: v.getUint16(14, true),
  };
}

// The wait before the next attempt after `failures` failed ones in a row.
export function retryDelay(failures) {
  return Math.min(LAST_RETRY_MS, FIRST_RETRY_MS * 2 ** Math.max(0, failures - 1));
}

export function openFeed(host, options = {}) {
  const handlers = {
    onSize: options.onSize || (() => {}),
    onState: options.onState || (() => {}),
    onStats: options.onStats || (() => {}),
  };
  let quality = QUALITIES.includes(options.quality) ? options.quality : "auto";
  let ws = null, state = null, stopped = false, failures = 0;
  let retryTimer = 0, connectTimer = 0, lastMessage = 0;
  let shown = { width: 0, height: 0 };
  let link = { rttMs: 0, kbps: 0, codec: "jpeg", scale: 0, quality: 0 };

  const picture = document.createElement("img");
  picture.id = "screen";
  picture.alt = "";
  picture.draggable = false;
  picture.decoding = "async";
  Object.assign(picture.style, { width: "100%", height: "100%", objectFit: "contain", display: "block" });
  host.appendChild(picture);

  // One picture decodes at a time; the newest waiting one goes next.
  let pending = null, decoding = null, shownUrl = null;
  let frames = 0, ages = [];
  function show(head, bytes, arrived) {
    const url = URL.createObjectURL(new Blob([bytes], { type: "image/jpeg" }));
    if (pending) URL.revokeObjectURL(pending.url);
    pending = { url, head, arrived };
    if (!decoding) nextPicture();
  }
  function nextPicture() {
    decoding = pending;
    pending = null;
    if (decoding) picture.src = decoding.url;
  }
  picture.addEventListener("load", () => {
    const done = decoding;
    if (!done || picture.src !== done.url) return;
    if (shownUrl) URL.revokeObjectURL(shownUrl);
    shownUrl = done.url;
    frames += 1;
    // From the frame's capture to now: its age when it left the server, half the round trip, and the time
    // since it arrived here.
    ages.push(done.head.ageUs / 1000 + link.rttMs / 2 + (performance.now() - done.arrived));
    if (done.head.width !== shown.width || done.head.height !== shown.height) {
      shown = { width: done.head.width, height: done.head.height };
      handlers.onSize(shown.width, shown.height);
    }
    if (state !== "live") setState("live");
    nextPicture();
  });
  picture.addEventListener("error", () => {
    const done = decoding;
    if (done) URL.revokeObjectURL(done.url);
    console.warn("feed: a picture did not decode");
    nextPicture();
  });

  function setState(next) {
    if (state === next) return;
    state = next;
    handlers.onState(next);
  }

  function send(message) {
    if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(message));
  }

  function drop() {
    clearTimeout(connectTimer);
    if (!ws) return;
    const old = ws;
    ws = null;
    old.onopen = old.onmessage = old.onerror = old.onclose = null;
    // Closing a socket that is still connecting aborts it: nothing stays open on the server.
    try { old.close(); } catch {}
  }

  function scheduleRetry(why) {
    drop();
    if (stopped) return;
    failures += 1;
    const wait = retryDelay(failures);
    console.warn(`feed: ${why}; trying again in ${wait} ms`);
    setState(state === "live" ? "stalled" : "connecting");
    clearTimeout(retryTimer);
    retryTimer = setTimeout(connect, wait);
  }

  function connect() {
    clearTimeout(retryTimer);
    drop();
    if (stopped || document.visibilityState === "hidden") return;
    if (state !== "stalled") setState("connecting");
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    const socket = new WebSocket(`${scheme}//${location.host}/ws/video`);
    socket.binaryType = "arraybuffer";
    ws = socket;
    connectTimer = setTimeout(() => scheduleRetry("the picture channel did not open"), CONNECT_MS);
    socket.onopen = () => {
      clearTimeout(connectTimer);
      lastMessage = performance.now();
      send({ type: "Hello", data: { quality } });
    };
    socket.onmessage = (event) => {
      const arrived = performance.now();
      lastMessage = arrived;
      if (typeof event.data === "string") {
        let message;
        try { message = JSON.parse(event.data); } catch { return; }
        const data = message && message.data;
        if (!data) return;
        if (typeof data.id === "number") send({ type: "Ack", data: { id: data.id } });
        if (message.type === "Link") link = { ...link, ...data };
        return;
      }
      const head = readHead(event.data);
      if (!head) return;
      send({ type: "Ack", data: { id: head.id } });
      failures = 0;
      if (head.kind === KIND_JPEG) show(head, new Uint8Array(event.data, HEAD_BYTES), arrived);
    };
    socket.onerror = () => {};
    socket.onclose = (event) => scheduleRetry(`the picture channel closed (${event.code})`);
  }

  const watch = setInterval(() => {
    if (ws && ws.readyState === WebSocket.OPEN && performance.now() - lastMessage > STALL_MS) {
      scheduleRetry(`nothing came for ${STALL_MS} ms`);
    }
    ages.sort((a, b) => a - b);
    handlers.onStats({
      fps: frames,
      ageMs: ages.length ? Math.round(ages[Math.floor(ages.length / 2)]) : null,
      linkKbps: link.kbps,
      rttMs: link.rttMs,
      codec: link.codec,
      scale: link.scale,
      quality: link.quality,
      // The setting as the server applies it, once it has said so.
      setting: link.setting || quality,
    });
    frames = 0;
    ages = [];
  }, 1000);

  function onVisibility() {
    if (stopped) return;
    if (document.visibilityState === "hidden") {
      clearTimeout(retryTimer);
      drop();
    } else if (!ws) {
      failures = 0;
      connect();
    }
  }
  document.addEventListener("visibilitychange", onVisibility);

  connect();

  return {
    get element() { return picture; },
    size() { return { ...shown }; },
    restart() {
      if (stopped) return;
      failures = 0;
      connect();
    },
    setQuality(q) {
      if (!QUALITIES.includes(q)) return;
      quality = q;
      send({ type: "Quality", data: { quality } });
    },
    stop() {
      stopped = true;
      clearTimeout(retryTimer);
      clearInterval(watch);
      document.removeEventListener("visibilitychange", onVisibility);
      drop();
      setState("closed");
    },
  };
}
