// The picture of the PC screen, in an <img id="screen"> inside `host`.
//
//   const feed = openFeed(host, { quality, onSize(w, h), onState(s), onStats(stats) });
//   feed.element, feed.size(), feed.setQuality(q), feed.stop()
//
// /video_feed is read as a stream where the browser can (the page then sees each part arrive, reloads a
// stalled feed and skips parts a slow phone cannot decode in time). A browser that cancels a multipart
// response read that way (WebKit) gets the stream as the <img>'s own source instead. Failed attempts back
// off; each one's connection is closed before the next.
import { PartReader } from "./parts.js";

const STALL_MS = 4000;
const BACKOFF_MS = [500, 1500, 3000, 6000, 10000];

export function openFeed(host, { onSize = () => {}, onState = () => {}, onStats = () => {} } = {}) {
  const img = document.createElement("img");
  img.id = "screen";
  img.draggable = false;
  host.append(img);

  let size = { width: 0, height: 0 };
  let controller = null, gen = 0, lastPart = 0, failures = 0, retryTimer = 0, stopped = false;
  let streamed = true;  // false once the browser proved it cannot read the stream
  let shownUrl = null, pendingUrl = null, decoding = false, parts = 0, state = "";

  const setState = (s) => { if (s !== state) { state = s; onState(s); } };
  function noteSize(w, h) {
    if (w > 0 && h > 0 && (w !== size.width || h !== size.height)) {
      size = { width: w, height: h };
      onSize(w, h);
    }
  }

  function halt() {
    gen += 1;
    clearTimeout(retryTimer);
    if (controller) { controller.abort(); controller = null; }
    if (!streamed) img.removeAttribute("src");
  }
  function start() {
    halt();
    if (stopped || document.visibilityState === "hidden") return;
    setState("connecting");
    lastPart = Date.now();
    if (!streamed) { img.src = "/video_feed?t=" + Date.now(); return; }
    const mine = gen;
    controller = new AbortController();
    read("/video_feed?t=" + Date.now(), controller.signal, mine).then(() => {
      if (mine === gen) retry("the feed ended");
    }, (e) => {
      if (mine !== gen) return;
      if (e && e.unreadable) {
        console.warn("feed: this browser cannot read the stream; showing it as an image", e.cause);
        streamed = false;
        controller = null;
        start();
        return;
      }
      retry(e);
    });
  }
  function retry(why) {
    controller?.abort();
    controller = null;
    failures += 1;
    const delay = BACKOFF_MS[Math.min(failures - 1, BACKOFF_MS.length - 1)];
    console.warn(`feed: ${why}; trying again in ${delay} ms`);
    setState("stalled");
    retryTimer = setTimeout(() => { if (!stopped) start(); }, delay);
  }
  async function read(url, signal, mine) {
    const response = await fetch(url, { signal, cache: "no-store" });
    if (!response.ok) throw new Error("feed answered " + response.status);
    if (!response.body) throw Object.assign(new Error("no stream"), { unreadable: true });
    const reader = response.body.getReader();
    const splitter = new PartReader();
    let first = true;
    for (;;) {
      let chunk;
      try {
        chunk = await reader.read();
      } catch (e) {
        if (first && !signal.aborted) throw Object.assign(new Error("stream unreadable"), { unreadable: true, cause: e });
        throw e;
      }
      first = false;
      if (chunk.done || mine !== gen) return;
      for (const jpeg of splitter.push(chunk.value)) {
        lastPart = Date.now();
        failures = 0;
        show(jpeg);
      }
    }
  }
  function show(jpeg) {
    const url = URL.createObjectURL(new Blob([jpeg], { type: "image/jpeg" }));
    if (pendingUrl) URL.revokeObjectURL(pendingUrl);
    pendingUrl = url;
    if (!decoding) next();
  }
  // One picture decodes at a time and the newest waiting one goes next.
  function next() {
    if (!pendingUrl) { decoding = false; return; }
    decoding = true;
    const url = pendingUrl;
    pendingUrl = null;
    img.src = url;
  }
  img.addEventListener("load", () => {
    parts += 1;
    setState("live");
    noteSize(img.naturalWidth, img.naturalHeight);
    if (!streamed) return;
    if (shownUrl && shownUrl !== img.src) URL.revokeObjectURL(shownUrl);
    shownUrl = img.src;
    next();
  });
  img.addEventListener("error", () => {
    if (!streamed) { if (img.getAttribute("src")) retry("the image stream failed"); return; }
    if (img.src.startsWith("blob:") && img.src !== shownUrl) URL.revokeObjectURL(img.src);
    next();
  });
  // The image form reports no parts: its size is read as it changes.
  const watch = setInterval(() => {
    if (stopped) return;
    if (!streamed) { noteSize(img.naturalWidth, img.naturalHeight); return; }
    if (controller && document.visibilityState !== "hidden" && Date.now() - lastPart > STALL_MS) retry("no picture for " + STALL_MS + " ms");
  }, 500);
  let statsAt = Date.now(), statsParts = 0;
  const stats = setInterval(() => {
    const now = Date.now();
    onStats({ fps: ((parts - statsParts) * 1000) / Math.max(1, now - statsAt), ageMs: now - lastPart, linkKbps: 0,
              codec: "jpeg", scale: 0, quality: 0 });
    statsAt = now;
    statsParts = parts;
  }, 1000);
  const visibility = () => { if (document.visibilityState === "hidden") { halt(); setState("closed"); } else start(); };
  document.addEventListener("visibilitychange", visibility);
  start();

  return {
    get element() { return img; },
    size: () => ({ ...size }),
    setQuality() { /* the stream's settings are the PC's: the page sends "UpdateConfig" */ },
    restart() { failures = 0; start(); },
    stop() {
      stopped = true;
      halt();
      clearInterval(watch);
      clearInterval(stats);
      document.removeEventListener("visibilitychange", visibility);
      setState("closed");
    },
  };
}
