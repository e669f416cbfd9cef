// The PC's picture for the page: one WebSocket, /ws/video, paced by the server from this page's
// acknowledgements. Every message the server numbers is acknowledged the moment it arrives, so the server
// knows what the link carries and never lets pictures queue in the network. Pictures are shown newest
// first: one or two decode at a time and a newer one that arrives meanwhile replaces the one waiting.
//
//   const feed = openFeed(host, { quality, onSize, onState, onStats });
//   feed.element, feed.size(), feed.setQuality(q), feed.restart(), feed.stop()
//
// /video_feed stays for other clients and follows the PC's global settings; here the picture's size
// follows the link and is no larger than the page shows it (onStats says the scale in use), and setQuality
// caps this page's only.
//
// Pictures come as JPEG files, decoded off the page's main thread into a <canvas> where the browser can
// (an <img> where not; a canvas takes them as strips of their own, decoded side by side, and is sent only
// the strips that changed), or, where the link is slow and this browser plays it, as an
// H.264 stream in fragmented MP4 into a <video> through Media Source Extensions: one SourceBuffer fed in
// order, played as close to its end as the browser allows by nudging the playback rate. The server chooses
// per page from what the Hello says; the element in `host` is replaced when the codec changes.

const HEAD_BYTES = 16;
const KIND_JPEG = 1;
const KIND_H264_INIT = 2;
const KIND_H264_FRAGMENT = 3;
const KIND_JPEG_STRIPS = 4;
const FLAG_KEY_FRAME = 1;
// What the page asks MSE about: Constrained Baseline at level 4.2, the most the server's streams need.
const H264_PROBE = 'video/mp4; codecs="avc1.42C02A"';
const KEEP_BEHIND_S = 3;     // buffered data older than this behind the playhead goes
// The playback rate while the buffered end is more than this far ahead of the playhead (seconds): seeking
// there instead costs frames and stalls.
const NUDGES = [[0.12, 1.25], [0.08, 1.1], [0.05, 1.03]];
// A frame buffered this long ahead of a playhead that has stood still as long was dropped by the player
// (see missedFrame).
const UNREACHED_MS = 150;
const SEEKS_PER_FRAME = 3;
const ERRORS_BEFORE_JPEG = 3;  // decode errors within ERROR_WINDOW_MS before this page takes JPEG only
const ERROR_WINDOW_MS = 30000;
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

// The MediaSource this browser has: ManagedMediaSource where only that exists (as on iPhones).
function mediaSourceClass() {
  return window.MediaSource || window.ManagedMediaSource || null;
}

// Whether this browser plays the server's H.264 streams through MSE.
export function playsH264() {
  const MS = mediaSourceClass();
  try {
    return !!MS && typeof MS.isTypeSupported === "function" && MS.isTypeSupported(H264_PROBE);
  } catch {
    return false;
  }
}

// WebKit (every browser on iPhones, Safari, WebKitGTK) shows H.264 through MSE several frames later than
// JPEG pictures, and Firefox (Gecko) drops many of the frames of a live stream and shows it hundreds of
// milliseconds late: there the page asks for JPEG.
export function prefersJpeg(userAgent = navigator.userAgent) {
  if (/CriOS|FxiOS|EdgiOS/.test(userAgent)) return true;
  if (/\bGecko\/\d/.test(userAgent) && /\bFirefox\//.test(userAgent)) return true;
  return /AppleWebKit/.test(userAgent) && !/Chrome\/|Chromium\//.test(userAgent);
}

// Whether JPEG pictures are decoded off the main thread (createImageBitmap) and drawn into a <canvas>:
// Chromium's. An <img> there decodes its picture again for every read of its pixels, on the main thread
// (about 17 ms a 1080p picture), and the canvas shows each picture whole at the next frame. WebKit and
// Firefox keep the <img>, which they show fresh.
export function decodesToCanvas(userAgent = navigator.userAgent,
                                decodesOffThread = typeof createImageBitmap === "function" &&
                                                   typeof HTMLCanvasElement === "function") {
  return decodesOffThread && /Chrome\/|Chromium\//.test(userAgent) && !prefersJpeg(userAgent);
}

// The strips of a strip picture's body (after the head): [{ top, rows, bytes }], null when it is malformed.
export function readStrips(body) {
  if (body.byteLength < 4) return null;
  const v = new DataView(body.buffer, body.byteOffset, body.byteLength);
  const count = v.getUint16(0, true);
  let at = 4 + count * 8;
  if (at > body.byteLength) return null;
  const strips = [];
  for (let i = 0; i < count; ++i) {
    const entry = 4 + i * 8;
    const length = v.getUint32(entry + 4, true);
    if (at + length > body.byteLength) return null;
    strips.push({ top: v.getUint16(entry, true), rows: v.getUint16(entry + 2, true), bytes: body.subarray(at, at + length) });
    at += length;
  }
  return strips;
}

// The media timescale of an init segment (its track's mdhd), 0 when there is none.
function timescaleOf(bytes) {
  for (let i = 4; i + 24 <= bytes.length; ++i) {
    if (bytes[i] === 0x6d && bytes[i + 1] === 0x64 && bytes[i + 2] === 0x68 && bytes[i + 3] === 0x64) {
      const v = new DataView(bytes.buffer, bytes.byteOffset + i + 4);
      return v.getUint32(v.getUint8(0) === 1 ? 20 : 12);
    }
  }
  return 0;
}

// The codec string (avc1.PPCCLL) of an init segment, from its avcC box.
function codecOf(bytes) {
  for (let i = 4; i + 8 <= bytes.length; ++i) {
    if (bytes[i] === 0x61 && bytes[i + 1] === 0x76 && bytes[i + 2] === 0x63 && bytes[i + 3] === 0x43) {
      const hex = (b) => b.toString(16).toUpperCase().padStart(2, "0");
      return `avc1.${hex(bytes[i + 5])}${hex(bytes[i + 6])}${hex(bytes[i + 7])}`;
    }
  }
  return "avc1.42C02A";
}

// The decode time of a fragment (its tfdt), in the stream's timescale.
function decodeTimeOf(bytes) {
  for (let i = 4; i + 16 <= bytes.length; ++i) {
    if (bytes[i] === 0x74 && bytes[i + 1] === 0x66 && bytes[i + 2] === 0x64 && bytes[i + 3] === 0x74) {
      const v = new DataView(bytes.buffer, bytes.byteOffset + i + 4);
      return v.getUint8(0) === 1 ? Number(v.getBigUint64(4)) : v.getUint32(4);
    }
  }
  return 0;
}

// Whether the player dropped the stream's newest frame, `newest` {time (s), arrived (ms), seeks}, instead
// of showing it, at `now` (ms): the last frame shown was one before it (`shownTime`, s), and neither the
// frame nor the playhead (at `still.time` since `still.since`, ms) has moved for UNREACHED_MS. Between a
// still screen's changes Chromium's playhead stops at the end of what is buffered; the next frame is
// decoded, and now and then (most often on the first frames of a stream, whose durations vary most)
// counted as dropped rather than shown, while the playhead stays put or goes on into the frame's time and
// stops there, until the screen changes again. A seek to the frame shows it at once; it is tried again
// while the frame still does not show, SEEKS_PER_FRAME times at most.
export function missedFrame(now, newest, shownTime, still) {
  return !!newest && newest.seeks < SEEKS_PER_FRAME && newest.time > shownTime + 0.001 &&
         now - newest.arrived >= UNREACHED_MS && now - still.since >= UNREACHED_MS;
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
  let h264 = playsH264();
  const jpegFirst = prefersJpeg();

  const fill = { width: "100%", height: "100%", objectFit: "contain", display: "block" };
  const onCanvas = decodesToCanvas();
  const picture = document.createElement(onCanvas ? "canvas" : "img");
  picture.id = "screen";
  if (onCanvas) {
    // Empty until the first picture is drawn.
    picture.width = picture.height = 0;
  } else {
    picture.alt = "";
    picture.draggable = false;
    picture.decoding = "async";
  }
  Object.assign(picture.style, fill);
  host.appendChild(picture);
  let element = picture;
  const canvasContext = onCanvas ? picture.getContext("2d", { alpha: false }) : null;

  // `next` becomes the element shown in `host`, with the picture's id; a player that stayed on screen
  // only to keep its last picture there goes once something else is shown.
  let onScreen = null;
  function showElement(next, p = null) {
    if (element === next) return;
    const leaving = onScreen;
    onScreen = p;
    if (leaving && leaving !== player) endPlayer(leaving);
    element.removeAttribute("id");
    next.id = "screen";
    if (element.parentNode === host) host.replaceChild(next, element);
    else host.appendChild(next);
    element = next;
  }

  function setShown(width, height) {
    if (!width || !height || (width === shown.width && height === shown.height)) return;
    shown = { width, height };
    handlers.onSize(width, height);
  }

  let frames = 0, ages = [];

  // In an <img> one picture decodes at a time, the newest waiting one next. On a canvas a picture comes as
  // strips, each drawn at its row as soon as it is decoded (the strips of a picture decode side by side, on
  // the browser's decoding threads); a strip is drawn unless a newer one was drawn at its row first. Two
  // pictures may decode at once, so that a picture does not wait for the one before; a picture that arrives
  // meanwhile waits, and a newer one adds its strips to it (it is sent only the strips that changed since the
  // one before, so none may be left out). A strip that does not decode leaves its rows as they were until the
  // server, asked, sends every strip again.
  const DECODES_AT_ONCE = 2;
  let pending = null, decoding = null, shownUrl = null;
  let decodes = 0, started = 0, drawn = 0;
  const drawnAt = new Map();  // top row -> the picture whose strip is drawn there
  // Pictures of a new size come whole; the canvas takes that size (and is cleared) when the first strip of
  // one of them is drawn, whichever picture it is: `sizedBy` the first picture at the canvas's size.
  let sizedBy = 0, lastSize = null;
  const ASK_WHOLE_MS = 1000;
  let askedWhole = -Infinity;
  function show(head, bytes, arrived) {
    if (onCanvas) {
      showStrips(head, [{ top: 0, rows: head.height, bytes }], arrived);
      return;
    }
    const url = URL.createObjectURL(new Blob([bytes], { type: "image/jpeg" }));
    if (pending) URL.revokeObjectURL(pending.url);
    pending = { url, head, arrived };
    if (!decoding) nextPicture();
  }
  function showStrips(head, strips, arrived) {
    const blobs = strips.map((s) => ({ top: s.top, blob: new Blob([s.bytes], { type: "image/jpeg" }) }));
    const sameSize = pending && pending.head.width === head.width && pending.head.height === head.height;
    const merged = new Map(sameSize ? pending.strips : []);
    for (const s of blobs) merged.set(s.top, s);
    pending = { strips: merged, head, arrived };
    if (decodes < DECODES_AT_ONCE) decodeNext();
  }
  function nextPicture() {
    decoding = pending;
    pending = null;
    if (decoding) picture.src = decoding.url;
  }
  function decodeNext() {
    const item = pending;
    pending = null;
    if (!item) return;
    const seq = ++started;
    const { width, height } = item.head;
    if (!lastSize || lastSize.width !== width || lastSize.height !== height) lastSize = { width, height, from: seq };
    const sizeFrom = lastSize.from;
    decodes += 1;
    let failed = false;
    Promise.all([...item.strips.values()].map((s) => createImageBitmap(s.blob).then((bitmap) => {
      if (sizeFrom > sizedBy) {
        picture.width = width;
        picture.height = height;
        sizedBy = sizeFrom;
        drawnAt.clear();
      }
      if (sizeFrom === sizedBy && !(drawnAt.get(s.top) > seq)) {
        drawnAt.set(s.top, seq);
        canvasContext.drawImage(bitmap, 0, s.top);
      }
      bitmap.close();
    }, () => {
      failed = true;
    }))).then(() => {
      decodes -= 1;
      if (failed) {
        // The canvas keeps those rows as they were; every strip comes again (asked at most once a second,
        // for a browser that decodes nothing).
        console.warn("feed: a picture did not decode; asking for all of it again");
        if (!(performance.now() - askedWhole < ASK_WHOLE_MS)) {
          askedWhole = performance.now();
          send({ type: "KeyFrame", data: {} });
        }
      } else if (seq > drawn) {
        drawn = seq;
        shownPicture(item);
      }
      decodeNext();
    });
  }
  function shownPicture(done) {
    frames += 1;
    // From the frame's capture to now: its age when it left the server, half the round trip, and the time
    // since it arrived here.
    ages.push(done.head.ageUs / 1000 + link.rttMs / 2 + (performance.now() - done.arrived));
    if (!player) showElement(picture);
    if (element === picture) setShown(done.head.width, done.head.height);
    if (state !== "live") setState("live");
  }
  picture.addEventListener("load", () => {
    const done = decoding;
    if (!done || picture.src !== done.url) return;
    if (shownUrl) URL.revokeObjectURL(shownUrl);
    shownUrl = done.url;
    shownPicture(done);
    nextPicture();
  });
  picture.addEventListener("error", () => {
    const done = decoding;
    if (!done) return;
    URL.revokeObjectURL(done.url);
    console.warn("feed: a picture did not decode");
    nextPicture();
  });

  // The H.264 stream: one player (a <video>, its MediaSource and one SourceBuffer), shown once it has a
  // frame. A new init segment of the same codec (a new size, a new connection) goes into the same
  // SourceBuffer; after an error a new player starts with the next key frame, and the one before stays on
  // screen with its last picture until then.
  let player = null, init = null, waitingForKey = false, errors = [];
  function makePlayer(initBytes) {
    const MS = mediaSourceClass();
    const video = document.createElement("video");
    video.muted = true;
    video.defaultMuted = true;
    video.playsInline = true;
    video.autoplay = true;
    for (const name of ["muted", "playsinline", "autoplay"]) video.setAttribute(name, "");
    // A ManagedMediaSource plays only with remote playback off (or an AirPlay alternative).
    if (MS === window.ManagedMediaSource) video.disableRemotePlayback = true;
    Object.assign(video.style, fill);
    const source = new MS();
    const p = { video, source, buffer: null, queue: [{ bytes: initBytes, offset: 0 }], url: URL.createObjectURL(source),
                codec: codecOf(initBytes), timescale: timescaleOf(initBytes) || 90000, offset: 0, lastTime: null,
                realign: false, sent: [], keys: [], dead: false, lastFrames: 0, newest: null, shownTime: null,
                still: { time: 0, since: performance.now() } };
    source.addEventListener("sourceopen", () => {
      if (p.dead) return;
      try {
        p.buffer = source.addSourceBuffer(`video/mp4; codecs="${p.codec}"`);
        p.buffer.mode = "segments";
      } catch (e) {
        fallBackToJpeg(`MSE refused the stream: ${e}`);
        return;
      }
      p.buffer.addEventListener("updateend", () => pump(p));
      p.buffer.addEventListener("error", () => decodeError(p, "the SourceBuffer failed"));
      pump(p);
    });
    video.addEventListener("error", () => decodeError(p, `the video failed (${video.error && video.error.message})`));
    video.addEventListener("loadeddata", () => {
      if (p.dead || player !== p) return;
      showElement(video, p);
      setShown(video.videoWidth, video.videoHeight);
      if (state !== "live") setState("live");
    });
    video.addEventListener("resize", () => {
      if (!p.dead && element === video) setShown(video.videoWidth, video.videoHeight);
    });
    if (typeof video.requestVideoFrameCallback === "function") {
      // One callback may stand for several frames presented since the last (the page's frame came late).
      let presented = null;
      const onFrame = (now, meta) => {
        if (p.dead) return;
        const count = presented === null || !(meta.presentedFrames > presented) ? 1 : meta.presentedFrames - presented;
        presented = meta.presentedFrames;
        noteFrame(p, meta.mediaTime, count);
        video.requestVideoFrameCallback(onFrame);
      };
      video.requestVideoFrameCallback(onFrame);
    }
    video.src = p.url;
    video.play().catch(() => {});
    return p;
  }

  // A frame shown at `mediaTime` (seconds): its age from the fragment that brought it.
  function noteFrame(p, mediaTime, count = 1) {
    p.shownTime = mediaTime;
    if (element !== p.video) return;
    frames += count;
    let from = null;
    for (const s of p.sent) if (s.time <= mediaTime + 0.001) from = s;
    if (from) ages.push(from.ageUs / 1000 + link.rttMs / 2 + (performance.now() - from.arrived));
  }

  function endPlayer(p) {
    if (!p) return;
    p.dead = true;
    p.queue = [];
    try { if (p.source.readyState === "open") p.source.endOfStream(); } catch {}
    p.video.removeAttribute("src");
    try { p.video.load(); } catch {}
    URL.revokeObjectURL(p.url);
  }

  function pump(p) {
    if (p.dead || !p.buffer || p.buffer.updating) return;
    const v = p.video;
    const b = p.buffer.buffered;
    // Removing a key frame removes every frame that depends on it, up to the next key frame: data goes
    // only up to the last key frame that is old enough.
    let cut = null;
    while (p.keys.length > 1 && p.keys[1] <= v.currentTime - KEEP_BEHIND_S) cut = p.keys.shift();
    cut = p.keys.length && p.keys[0] <= v.currentTime - KEEP_BEHIND_S ? p.keys[0] : cut;
    if (cut !== null && b.length && cut - b.start(0) > 0.5) {
      try {
        p.buffer.remove(b.start(0), cut);
        return;
      } catch {}
    }
    const next = p.queue.shift();
    if (!next) return;
    try {
      if (p.buffer.timestampOffset !== next.offset) p.buffer.timestampOffset = next.offset;
      p.buffer.appendBuffer(next.bytes);
    } catch (e) {
      decodeError(p, `an append failed: ${e}`);
    }
  }

  // Keeps the playhead close behind the buffered end: a little faster while it falls behind, a jump only
  // into data that lies beyond a gap (the start of a stream).
  function steer(p) {
    if (p.dead || !p.buffer) return;
    const v = p.video;
    const b = p.buffer.buffered;
    if (!b.length) return;
    const last = b.length - 1;
    if (v.currentTime < b.start(last)) v.currentTime = b.start(last);
    const now = performance.now();
    if (v.currentTime !== p.still.time) p.still = { time: v.currentTime, since: now };
    const newest = p.newest;
    // A browser that says nothing of the frames it shows has shown what the playhead has passed.
    const shownTime = p.shownTime ?? p.still.time;
    if (!v.seeking && missedFrame(now, newest, shownTime, p.still) && newest.time >= b.start(last) &&
        newest.time < b.end(last)) {
      newest.seeks += 1;
      // Just inside the frame, so that the one before, whose end the player rounds, is not the one shown.
      v.currentTime = newest.time + 0.001;
    }
    const ahead = b.end(last) - v.currentTime;
    let rate = 1;
    for (const [over, r] of NUDGES) {
      if (ahead > over) { rate = r; break; }
    }
    if (v.playbackRate !== rate) v.playbackRate = rate;
    if (v.paused) v.play().catch(() => {});
    // Without frame callbacks, frames are counted from the element's own tally.
    if (typeof v.requestVideoFrameCallback !== "function" && typeof v.getVideoPlaybackQuality === "function") {
      const q = v.getVideoPlaybackQuality();
      const shownFrames = q.totalVideoFrames - q.droppedVideoFrames;
      for (let i = p.lastFrames; i < shownFrames; ++i) noteFrame(p, v.currentTime);
      p.lastFrames = shownFrames;
    }
  }

  function decodeError(p, why) {
    if (p.dead || player !== p) return;
    console.warn(`feed: ${why}; asking for a key frame`);
    const now = performance.now();
    errors = errors.filter((t) => now - t < ERROR_WINDOW_MS);
    errors.push(now);
    retire(p);
    player = null;
    if (errors.length >= ERRORS_BEFORE_JPEG) {
      fallBackToJpeg("H.264 failed again and again");
      return;
    }
    waitingForKey = true;
    send({ type: "KeyFrame", data: {} });
  }

  function fallBackToJpeg(why) {
    console.warn(`feed: ${why}; JPEG pictures from now on`);
    h264 = false;
    retire(player);
    player = null;
    send({ type: "Codecs", data: { codecs: [] } });
  }

  // A player done with: it goes at once unless its picture is the one on screen, which stays until the next
  // one is shown.
  function retire(p) {
    if (!p) return;
    if (onScreen !== p) {
      endPlayer(p);
      return;
    }
    p.dead = true;
    p.queue = [];
  }

  function onInit(bytes) {
    if (!h264) return;
    init = bytes;
    const p = player;
    // Sizes of one profile differ in their level only, which a SourceBuffer takes within one stream.
    if (p && !p.dead && !waitingForKey && codecOf(bytes).slice(0, 9) === p.codec.slice(0, 9)) {
      // Its fragments follow what is buffered; their timeline is checked at the first one.
      p.queue.push({ bytes, offset: p.offset });
      p.timescale = timescaleOf(bytes) || p.timescale;
      p.realign = true;
      pump(p);
      return;
    }
    const old = player;
    try {
      player = makePlayer(bytes);
    } catch (e) {
      player = null;
      fallBackToJpeg(`no MediaSource: ${e}`);
      return;
    }
    waitingForKey = false;
    // The old stream stays on screen until the new one has a frame.
    retire(old);
  }

  function onFragment(head, bytes, arrived) {
    if (!h264) return;
    const key = (head.flags & FLAG_KEY_FRAME) !== 0;
    if (waitingForKey || !player) {
      // After an error the stream goes on with the key frame asked for, on a player of its own.
      if (!key || !init) return;
      onInit(init);
      if (!player) return;
    }
    const p = player;
    let time = decodeTimeOf(bytes) / p.timescale + p.offset;
    if (p.realign) {
      // A stream of another timeline (another encoder) plays on right after what is buffered, neither in
      // the past nor after a gap.
      p.realign = false;
      if (p.lastTime !== null && (time <= p.lastTime || time > p.lastTime + 1)) {
        p.offset += p.lastTime + 1 / 30 - time;
        time = p.lastTime + 1 / 30;
      }
    }
    p.lastTime = time;
    p.sent.push({ time, arrived, ageUs: head.ageUs });
    p.newest = { time, arrived, seeks: 0 };
    if (key) p.keys.push(time);
    if (p.sent.length > 120) p.sent.splice(0, p.sent.length - 120);
    p.queue.push({ bytes, offset: p.offset });
    pump(p);
  }

  function leaveH264() {
    if (!player) return;
    retire(player);
    player = null;
  }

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
    // The next connection's stream starts with an init segment of its own.
    init = null;
    if (player) player.queue = [];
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
      const data = { quality, codecs: h264 ? ["h264"] : [] };
      if (jpegFirst) data.prefers = "jpeg";
      if (onCanvas) data.strips = true;
      send({ type: "Hello", data });
      view = null;
      sendView();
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
      const body = new Uint8Array(event.data, HEAD_BYTES);
      if (head.kind === KIND_JPEG) {
        leaveH264();
        show(head, body, arrived);
      } else if (head.kind === KIND_JPEG_STRIPS) {
        const strips = onCanvas && readStrips(body);
        if (!strips) return;
        leaveH264();
        showStrips(head, strips, arrived);
      } else if (head.kind === KIND_H264_INIT) {
        onInit(body);
      } else if (head.kind === KIND_H264_FRAGMENT) {
        onFragment(head, body, arrived);
      }
    };
    socket.onerror = () => {};
    socket.onclose = (event) => scheduleRetry(`the picture channel closed (${event.code})`);
  }

  // The picture's area in device pixels, zoom included: the server sends no larger a picture than that
  // shows, which the page would decode for nothing.
  let view = null;
  function sendView() {
    const r = host.getBoundingClientRect();
    const ratio = window.devicePixelRatio || 1;
    const next = { width: Math.round(r.width * ratio), height: Math.round(r.height * ratio) };
    if (!next.width || !next.height || (view && view.width === next.width && view.height === next.height)) return;
    if (!ws || ws.readyState !== WebSocket.OPEN) return;
    view = next;
    send({ type: "View", data: next });
  }
  const viewing = setInterval(sendView, 250);
  const steering = setInterval(() => { if (player) steer(player); }, 50);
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
    get element() { return element; },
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
      clearInterval(steering);
      clearInterval(viewing);
      document.removeEventListener("visibilitychange", onVisibility);
      drop();
      leaveH264();
      endPlayer(onScreen);
      setState("closed");
    },
  };
}
