// The page core: the picture, the control channel, touch and mouse, typing, the key bar, zoom, the toolbar,
// and window.VT, the API that the page's modules (ocr.js, gamepad.js, audio.js) plug into. Loaded with
// `defer` before the modules, so VT exists when they run.
//
// VT, for modules:
//   VT.send(obj) -> bool            one JSON message on /ws; false (nothing sent) when not connected or in
//                                   stream-only mode
//   VT.on(event, fn)                'message:<Type>' (inbound /ws JSON by its type, fn gets the object),
//                                   'open' / 'close' (control channel), 'mode' (new mode id),
//                                   'hidden' / 'visible' (page visibility)
//   VT.health                       Promise of the /api/health JSON (an empty object when it cannot be read)
//   VT.addTool({id, label, title, available, reason, onToggle(active)}) -> {button, setActive, setState}
//                                   ids "translate" and "sound" fill the places the toolbar keeps for them;
//                                   any other id is added after them
//   VT.addMode({id, label, enter(), leave()})   a mode beside desktop and stream-only; id "gamepad" fills
//                                   its place and is offered only when /api/health says a pad exists
//   VT.picture, VT.contentRect(), VT.toScreenFraction(x, y), VT.fromScreenFraction(x, y), VT.overlay
//   VT.captureInput(id) / VT.releaseInput(id)   while held, touches on the picture send no pointer input
//                                   and do not zoom or pan
"use strict";
(() => {
  const $ = (id) => document.getElementById(id);
  const app = $("app"), stage = $("stage"), view = $("view"), picture = $("screen"), overlay = $("overlay");
  const notice = $("notice"), statusBox = $("status"), stateText = $("state"), toast = $("toast");
  const panel = $("panel"), menu = $("menu"), keybar = $("keybar"), kbd = $("kbd");
  const address = $("address").textContent;

  // ---- events -------------------------------------------------------------------------------------
  const listeners = new Map();
  function on(event, fn) {
    if (!listeners.has(event)) listeners.set(event, []);
    listeners.get(event).push(fn);
  }
  function emit(event, arg) {
    for (const fn of listeners.get(event) || []) {
      try { fn(arg); } catch (e) { console.warn("VT listener for " + event + " failed:", e); }
    }
  }

  let toastTimer = 0;
  function showToast(text, ms = 2500) {
    toast.textContent = text;
    toast.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => { toast.hidden = true; }, ms);
  }

  // ---- modes --------------------------------------------------------------------------------------
  // "desktop" sends pointer and keys; "stream" sends no input at all; module modes send what they send.
  let mode = "desktop";
  const modules = new Map();  // id -> {enter, leave}
  function setMode(id) {
    if (id === mode) return;
    releaseAll();
    const old = modules.get(mode);
    if (old && old.leave) { try { old.leave(); } catch (e) { console.warn(e); } }
    mode = id;
    for (const b of document.querySelectorAll("[data-mode]")) b.classList.toggle("on", b.dataset.mode === id);
    const now = modules.get(id);
    if (now && now.enter) { try { now.enter(); } catch (e) { console.warn(e); } }
    document.querySelectorAll("[data-launch]").forEach((b) => { b.disabled = id === "stream"; });
    emit("mode", id);
  }
  function bindMode(button) { button.addEventListener("click", () => setMode(button.dataset.mode)); }
  document.querySelectorAll("[data-mode]").forEach(bindMode);

  // ---- control channel ----------------------------------------------------------------------------
  const BACKOFF_MS = [1000, 2000, 5000];
  let ws = null, failures = 0, everOpen = false, retryTimer = 0, retryAt = 0;
  const connected = () => ws !== null && ws.readyState === WebSocket.OPEN;

  function setStatus(state, text) {
    statusBox.dataset.state = state;
    stateText.textContent = "· " + text;
    stage.classList.toggle("down", state !== "connected");
    if (state === "connected") {
      notice.hidden = true;
    } else if (everOpen || state === "unreachable") {
      notice.hidden = false;
      notice.classList.remove("flash");
      notice.textContent = state === "unreachable"
        ? "The PC does not answer. Is the server still running? Trying again…"
        : "Connection lost, reconnecting… Input is paused.";
    }
  }

  function connect() {
    clearTimeout(retryTimer);
    const socket = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ws");
    ws = socket;
    socket.onopen = () => {
      const reconnect = everOpen;
      failures = 0;
      everOpen = true;
      setStatus("connected", "connected");
      releaseRemembered();
      applyQuality();
      if (reconnect) restartFeed();
      emit("open");
    };
    socket.onmessage = (e) => {
      if (typeof e.data !== "string") return;
      let message;
      try { message = JSON.parse(e.data); } catch { return; }
      if (message && typeof message.type === "string") emit("message:" + message.type, message);
    };
    socket.onclose = () => {
      if (ws !== socket) return;
      const wasOpen = failures === 0 && everOpen;
      failures += 1;
      forgetHeld();
      const delay = BACKOFF_MS[Math.min(failures - 1, BACKOFF_MS.length - 1)];
      retryAt = Date.now() + delay;
      if (failures >= 3) setStatus("unreachable", "server unreachable");
      else setStatus("reconnecting", "reconnecting");
      retryTimer = setTimeout(connect, delay);
      if (wasOpen) emit("close");
    };
  }

  function rawSend(obj) {
    if (!connected()) return false;
    ws.send(JSON.stringify(obj));
    return true;
  }
  // What modules and input use: nothing leaves a stream-only page.
  function send(obj) {
    if (mode === "stream") return false;
    return rawSend(obj);
  }

  // Input from the user: when it cannot go out, say so instead of dropping it silently.
  function input(type, data) {
    if (mode !== "desktop") return false;
    if (!connected()) { flashPaused(); return false; }
    trackHeld(type, data);
    return send({ type, data });
  }
  let flashTimer = 0;
  function flashPaused() {
    if (!everOpen && !notice.hidden) return;
    notice.hidden = false;
    notice.classList.add("flash");
    notice.textContent = "Not connected to the PC: input is paused until the connection is back.";
    clearTimeout(flashTimer);
    flashTimer = setTimeout(() => notice.classList.remove("flash"), 800);
  }

  // ---- what the page holds down on the PC ---------------------------------------------------------
  // A phone that drops the network or goes to the background must not leave Ctrl or a button held.
  const heldKeys = new Set(), heldButtons = new Set();
  let remembered = { keys: [], buttons: [] };  // held when the channel dropped: released on reconnect
  function trackHeld(type, data) {
    if (type === "KeyDown") heldKeys.add(data.key);
    else if (type === "KeyUp") heldKeys.delete(data.key);
    else if (type === "MouseDown") heldButtons.add(data.button);
    else if (type === "MouseUp") heldButtons.delete(data.button);
  }
  function releaseAll() {
    endDrag();
    for (const key of [...heldKeys]) rawSend({ type: "KeyUp", data: { key } });
    for (const button of [...heldButtons]) rawSend({ type: "MouseUp", data: { button } });
    if (!connected()) forgetHeld();
    heldKeys.clear();
    heldButtons.clear();
    resetModifiers();
  }
  function forgetHeld() {
    remembered.keys.push(...heldKeys);
    remembered.buttons.push(...heldButtons);
    heldKeys.clear();
    heldButtons.clear();
    endDrag();
    resetModifiers();
  }
  function releaseRemembered() {
    for (const key of new Set(remembered.keys)) rawSend({ type: "KeyUp", data: { key } });
    for (const button of new Set(remembered.buttons)) rawSend({ type: "MouseUp", data: { button } });
    remembered = { keys: [], buttons: [] };
  }

  // ---- the picture --------------------------------------------------------------------------------
  // The feed is read as a stream rather than left to the <img>: the page then knows when each part arrives,
  // so it can reload a stalled feed, stop it while hidden and start it anew after a reconnect.
  const STALL_MS = 4000;
  let laidOut = { w: 0, h: 0 };
  let feed = null, feedGen = 0, lastPart = 0, shownUrl = null, pendingUrl = null, decoding = false;

  function stopFeed() {
    feedGen += 1;
    if (feed) { feed.abort(); feed = null; }
  }
  function restartFeed() {
    stopFeed();
    if (document.visibilityState === "hidden") return;
    const gen = feedGen;
    const controller = new AbortController();
    feed = controller;
    lastPart = Date.now();
    readFeed("/video_feed?t=" + Date.now(), controller.signal, gen).catch(() => {}).finally(() => {
      if (gen !== feedGen) return;
      feed = null;
      // The stream ended or failed: try again shortly while the page is visible.
      setTimeout(() => { if (gen === feedGen && document.visibilityState !== "hidden") restartFeed(); }, 1500);
    });
  }
  async function readFeed(url, signal, gen) {
    const response = await fetch(url, { signal, cache: "no-store" });
    if (!response.ok || !response.body) throw new Error("feed " + response.status);
    const reader = response.body.getReader();
    const parts = new PartReader();
    for (;;) {
      const { value, done } = await reader.read();
      if (done || gen !== feedGen) break;
      for (const jpeg of parts.push(value)) {
        lastPart = Date.now();
        showPart(jpeg);
      }
    }
  }
  function showPart(jpeg) {
    const url = URL.createObjectURL(new Blob([jpeg], { type: "image/jpeg" }));
    if (pendingUrl) URL.revokeObjectURL(pendingUrl);
    pendingUrl = url;
    if (!decoding) nextPicture();
  }
  // One picture decodes at a time and the newest waiting one goes next: a slow phone skips parts instead of
  // falling behind.
  function nextPicture() {
    if (!pendingUrl) { decoding = false; return; }
    decoding = true;
    const url = pendingUrl;
    pendingUrl = null;
    picture.src = url;
  }
  picture.addEventListener("load", () => {
    if (shownUrl && shownUrl !== picture.src) URL.revokeObjectURL(shownUrl);
    shownUrl = picture.src;
    if (picture.naturalWidth !== laidOut.w || picture.naturalHeight !== laidOut.h) {
      laidOut = { w: picture.naturalWidth, h: picture.naturalHeight };
      layout();
    }
    nextPicture();
  });
  picture.addEventListener("error", () => {
    if (picture.src.startsWith("blob:") && picture.src !== shownUrl) URL.revokeObjectURL(picture.src);
    nextPicture();
  });
  setInterval(() => {
    if (document.visibilityState !== "hidden" && Date.now() - lastPart > STALL_MS) restartFeed();
  }, 1000);

  // Splits the multipart stream into JPEG pictures. A part's end is found from the JPEG itself (its end
  // marker after the scan), so a picture shows as soon as its last byte arrives, not when the next part
  // starts.
  class PartReader {
    constructor() { this.buf = new Uint8Array(0); }
    push(chunk) {
      const joined = new Uint8Array(this.buf.length + chunk.length);
      joined.set(this.buf);
      joined.set(chunk, this.buf.length);
      this.buf = joined;
      const out = [];
      for (;;) {
        const start = findStart(this.buf);
        if (start < 0) { this.buf = this.buf.slice(Math.max(0, this.buf.length - 2)); break; }
        const end = jpegEnd(this.buf, start);
        if (end < 0) { this.buf = this.buf.slice(start); break; }
        out.push(this.buf.slice(start, end));
        this.buf = this.buf.slice(end);
      }
      return out;
    }
  }
  function findStart(b) {
    for (let i = 0; i + 2 < b.length; ++i) if (b[i] === 0xff && b[i + 1] === 0xd8 && b[i + 2] === 0xff) return i;
    return -1;
  }
  // The index after the end marker of the JPEG at `start`, or -1 while incomplete.
  function jpegEnd(b, start) {
    let i = start + 2;
    for (;;) {  // marker segments up to the start of scan
      if (i + 4 > b.length) return -1;
      if (b[i] !== 0xff) return start + 2;  // broken: skip the start marker and look again
      const marker = b[i + 1];
      if (marker === 0xd9) return i + 2;
      const length = (b[i + 2] << 8) | b[i + 3];
      i += 2 + length;
      if (marker === 0xda) break;
    }
    for (; i + 1 < b.length; ++i) {  // entropy-coded data: FF 00 and restart markers belong to it
      if (b[i] !== 0xff) continue;
      const next = b[i + 1];
      if (next === 0xd9) return i + 2;
      if (next === 0x00 || next === 0xff || (next >= 0xd0 && next <= 0xd7)) continue;
    }
    return -1;
  }

  // ---- layout, zoom and pan -----------------------------------------------------------------------
  const MAX_ZOOM = 4;
  let fit = { left: 0, top: 0, width: 0, height: 0 }, zoom = 1, panX = 0, panY = 0;

  function chooseLayout() {
    const coarse = matchMedia("(pointer: coarse)").matches ||
      (navigator.maxTouchPoints > 0 && matchMedia("(hover: none)").matches);
    const w = innerWidth, h = innerHeight;
    const kind = !coarse && w >= 700 ? "desktop" : h >= w ? "portrait" : "landscape";
    for (const k of ["desktop", "portrait", "landscape"]) app.classList.toggle("layout-" + k, k === kind);
    return kind;
  }
  // The size of the last part shown, not the element's own: while the next part decodes, Chromium reports
  // the picture as 0 by 0, and a layout or a move at that moment must not take that as the screen's size.
  function aspect() {
    return laidOut.w > 0 && laidOut.h > 0 ? laidOut.w / laidOut.h : 16 / 9;
  }
  function layout() {
    const kind = chooseLayout();
    // Portrait: the picture takes the full width and only the height it needs; the room below is the bar's.
    stage.style.flex = "";
    if (kind === "portrait") {
      const natural = stage.clientWidth / aspect();
      const room = app.clientHeight - $("bar").offsetHeight - (keybar.hidden ? 0 : keybar.offsetHeight);
      stage.style.flex = "0 0 " + Math.max(80, Math.min(natural, room)) + "px";
    }
    const sw = stage.clientWidth, sh = stage.clientHeight, a = aspect();
    let w = sw, h = sw / a;
    if (h > sh) { h = sh; w = sh * a; }
    fit = { left: (sw - w) / 2, top: kind === "portrait" ? 0 : (sh - h) / 2, width: w, height: h };
    Object.assign(view.style, { left: fit.left + "px", top: fit.top + "px", width: w + "px", height: h + "px" });
    applyView();
  }
  function applyView() {
    zoom = Math.min(MAX_ZOOM, Math.max(1, zoom));
    panX = Math.min(0, Math.max(fit.width - fit.width * zoom, panX));
    panY = Math.min(0, Math.max(fit.height - fit.height * zoom, panY));
    view.style.transform = zoom === 1 ? "" : `translate(${panX}px, ${panY}px) scale(${zoom})`;
  }
  function resetZoom() { zoom = 1; panX = 0; panY = 0; applyView(); }
  // Zooms to `z` keeping the picture point that was under (fromX, fromY) under (toX, toY), in stage pixels.
  function zoomAround(z0, p0x, p0y, fromX, fromY, z, toX, toY) {
    const cx = (fromX - fit.left - p0x) / z0, cy = (fromY - fit.top - p0y) / z0;
    zoom = Math.min(MAX_ZOOM, Math.max(1, z));
    panX = toX - fit.left - cx * zoom;
    panY = toY - fit.top - cy * zoom;
    applyView();
  }
  addEventListener("resize", layout);
  matchMedia("(orientation: portrait)").addEventListener?.("change", layout);

  function contentRect() { return picture.getBoundingClientRect(); }
  function toScreenFraction(clientX, clientY) {
    const r = contentRect();
    return { x: r.width > 0 ? (clientX - r.left) / r.width : 0, y: r.height > 0 ? (clientY - r.top) / r.height : 0 };
  }
  function fromScreenFraction(x, y) {
    const r = contentRect();
    return { x: r.left + x * r.width, y: r.top + y * r.height };
  }
  const clamp01 = (v) => Math.min(1, Math.max(0, v));
  function stagePoint(clientX, clientY) {
    const r = stage.getBoundingClientRect();
    return { x: clientX - r.left, y: clientY - r.top };
  }

  // ---- pointer: touch -----------------------------------------------------------------------------
  const captures = new Set();
  let touchMode = localStorage.getItem("vt.touch") === "direct" ? "direct" : "touchpad";
  let rightNext = false;
  const TAP_MOVE = 10, TAP_MS = 350, HOLD_MS = 500, SCROLL_STEP = 24;
  let one = null, two = null, dragging = false, holdTimer = 0;
  let lastTwoTap = 0, rightTimer = 0;
  let accX = 0, accY = 0;
  // Where the page believes the PC pointer is (fractions), for following it while zoomed.
  let pointerModel = null;

  function setTouchMode(m) {
    touchMode = m;
    localStorage.setItem("vt.touch", m);
    for (const b of document.querySelectorAll("[data-touch]")) b.classList.toggle("on", b.dataset.touch === m);
  }
  document.querySelectorAll("[data-touch]").forEach((b) => b.addEventListener("click", () => setTouchMode(b.dataset.touch)));
  setTouchMode(touchMode);
  const rightButton = $("rightnext");
  function setRightNext(v) { rightNext = v; rightButton.setAttribute("aria-pressed", String(v)); }
  rightButton.addEventListener("click", () => setRightNext(!rightNext));

  function endDrag() {
    clearTimeout(holdTimer);
    if (dragging) {
      dragging = false;
      if (heldButtons.has("left")) { rawSend({ type: "MouseUp", data: { button: "left" } }); heldButtons.delete("left"); }
    }
  }
  function pointTo(clientX, clientY) {
    const f = toScreenFraction(clientX, clientY);
    const x = clamp01(f.x), y = clamp01(f.y);
    pointerModel = { x, y };
    return input("MousePos", { x, y });
  }
  function click(button) {
    input("MouseClick", { button });
  }
  // Slow moves stay precise, quick flicks go far; what does not make a whole pixel yet is kept for later.
  function accelerate(dx, dy, dt) {
    const speed = Math.hypot(dx, dy) / Math.max(1, dt);  // CSS pixels per millisecond
    const gain = 1.2 * (1 + Math.min(2, Math.max(0, speed - 0.15) * 1.5));
    accX += dx * gain;
    accY += dy * gain;
    const sx = Math.trunc(accX), sy = Math.trunc(accY);
    accX -= sx;
    accY -= sy;
    return { sx, sy };
  }
  // Screen pixels per picture pixel: the picture is the screen scaled by the preset in force.
  function screenSize() {
    const scale = (qualities[quality] || qualities.medium).scale;
    return { w: laidOut.w / scale, h: laidOut.h / scale };
  }
  function followPointer() {
    if (zoom === 1 || !pointerModel) return;
    const p = fromScreenFraction(pointerModel.x, pointerModel.y);
    const s = stagePoint(p.x, p.y);
    // A wide margin: the PC may accelerate moves beyond what the page sent, so the model lags behind.
    const sw = stage.clientWidth, sh = stage.clientHeight, margin = Math.max(24, Math.min(sw, sh) * 0.2);
    let shiftX = 0, shiftY = 0;
    if (s.x < margin) shiftX = margin - s.x; else if (s.x > sw - margin) shiftX = sw - margin - s.x;
    if (s.y < margin) shiftY = margin - s.y; else if (s.y > sh - margin) shiftY = sh - margin - s.y;
    if (shiftX || shiftY) { panX += shiftX; panY += shiftY; applyView(); }
  }
  function movePointer(dx, dy, dt) {
    const { sx, sy } = accelerate(dx, dy, dt);
    if (zoom > 1 && !pointerModel) {
      // Zoomed with the pointer's place unknown: bring it to the middle of what is shown.
      const r = stage.getBoundingClientRect();
      pointTo(r.left + r.width / 2, r.top + r.height / 2);
    }
    if (sx === 0 && sy === 0) return;
    if (input("MouseMove", { dx: sx, dy: sy }) && pointerModel) {
      const size = screenSize();
      if (size.w > 0 && size.h > 0) {
        pointerModel = { x: clamp01(pointerModel.x + sx / size.w), y: clamp01(pointerModel.y + sy / size.h) };
        followPointer();
      }
    }
  }
  const blocked = () => captures.size > 0 || (mode !== "desktop" && mode !== "stream");

  function touchPoint(t) { return { x: t.clientX, y: t.clientY }; }
  function twoState(e) {
    const a = touchPoint(e.touches[0]), b = touchPoint(e.touches[1]);
    return { d: Math.hypot(a.x - b.x, a.y - b.y), m: { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 } };
  }
  stage.addEventListener("touchstart", (e) => {
    if (blocked()) return;
    e.preventDefault();
    if (mode === "desktop" && !connected()) flashPaused();
    const n = e.touches.length;
    if (n === 1) {
      const p = touchPoint(e.touches[0]);
      one = { start: p, last: p, t0: performance.now(), tLast: performance.now(), moved: 0 };
      two = null;
      accX = accY = 0;
      if (mode === "desktop" && touchMode === "direct") pointTo(p.x, p.y);
      clearTimeout(holdTimer);
      if (mode === "desktop") {
        holdTimer = setTimeout(() => {
          if (!one || one.moved > TAP_MOVE) return;
          if (touchMode === "direct") pointTo(one.last.x, one.last.y);
          if (input("MouseDown", { button: "left" })) { dragging = true; navigator.vibrate?.(15); }
        }, HOLD_MS);
      }
    } else if (n === 2 && !dragging) {
      clearTimeout(holdTimer);
      one = null;
      const s = twoState(e);
      const sp = stagePoint(s.m.x, s.m.y);
      two = { d0: s.d, m0: sp, last: sp, z0: zoom, p0x: panX, p0y: panY, t0: performance.now(), kind: null,
              sx: 0, sy: 0, moved: 0 };
    }
  }, { passive: false });

  stage.addEventListener("touchmove", (e) => {
    if (blocked()) return;
    e.preventDefault();
    if (one && e.touches.length === 1) {
      const p = touchPoint(e.touches[0]), now = performance.now();
      const dx = p.x - one.last.x, dy = p.y - one.last.y;
      one.moved += Math.abs(dx) + Math.abs(dy);
      const dt = now - one.tLast;
      one.last = p;
      one.tLast = now;
      if (one.moved > TAP_MOVE && !dragging) clearTimeout(holdTimer);
      if (mode !== "desktop") return;
      if (touchMode === "direct") pointTo(p.x, p.y);
      else if (one.moved > 2 || dragging) movePointer(dx, dy, dt);
    } else if (two && e.touches.length >= 2) {
      const s = twoState(e);
      const m = stagePoint(s.m.x, s.m.y);
      const spread = Math.abs(s.d - two.d0), shift = Math.hypot(m.x - two.m0.x, m.y - two.m0.y);
      two.moved = Math.max(two.moved, spread, shift);
      if (!two.kind) {
        // Fingers moving apart or together pinch; moving side by side they scroll, or pan while zoomed.
        if (spread > 12 && spread >= shift) two.kind = "zoom";
        else if (shift > TAP_MOVE) two.kind = zoom > 1 ? "zoom" : "scroll";
      }
      if (two.kind === "zoom") {
        zoomAround(two.z0, two.p0x, two.p0y, two.m0.x, two.m0.y, two.z0 * (s.d / Math.max(1, two.d0)), m.x, m.y);
      } else if (two.kind === "scroll" && mode === "desktop") {
        // The page moves with the fingers, as on the phone itself.
        two.sy += m.y - two.last.y;
        two.sx += m.x - two.last.x;
        while (Math.abs(two.sy) >= SCROLL_STEP) {
          click(two.sy > 0 ? "scroll_up" : "scroll_down");
          two.sy -= Math.sign(two.sy) * SCROLL_STEP;
        }
        while (Math.abs(two.sx) >= SCROLL_STEP) {
          click(two.sx > 0 ? "scroll_left" : "scroll_right");
          two.sx -= Math.sign(two.sx) * SCROLL_STEP;
        }
      }
      two.last = m;
    }
  }, { passive: false });

  function touchEnd(e) {
    if (blocked()) return;
    e.preventDefault();
    const now = performance.now();
    if (one && e.touches.length === 0) {
      clearTimeout(holdTimer);
      if (dragging) {
        dragging = false;
        input("MouseUp", { button: "left" });
      } else if (mode === "desktop" && one.moved < TAP_MOVE && now - one.t0 < TAP_MS) {
        if (touchMode === "direct") pointTo(one.last.x, one.last.y);
        click(rightNext ? "right" : "left");
        setRightNext(false);
      }
      one = null;
    } else if (two && e.touches.length < 2) {
      const tap = !two.kind && two.moved < TAP_MOVE && now - two.t0 < TAP_MS;
      const where = two.m0;
      two = null;
      if (tap) twoFingerTap(where, now);
    }
    if (e.touches.length === 0) { one = null; two = null; }
  }
  // Two fingers tapped: a right click; zoomed, a second such tap soon after resets the zoom instead.
  function twoFingerTap(where, now) {
    if (zoom > 1 && now - lastTwoTap < 400) {
      clearTimeout(rightTimer);
      lastTwoTap = 0;
      resetZoom();
      return;
    }
    lastTwoTap = now;
    if (mode !== "desktop") return;
    const r = stage.getBoundingClientRect();
    const rightClick = () => {
      if (touchMode === "direct") pointTo(r.left + where.x, r.top + where.y);
      click("right");
    };
    if (zoom > 1) rightTimer = setTimeout(rightClick, 400);
    else rightClick();
  }
  stage.addEventListener("touchend", touchEnd, { passive: false });
  stage.addEventListener("touchcancel", touchEnd, { passive: false });

  // ---- pointer: mouse -----------------------------------------------------------------------------
  // With a real mouse the picture is the screen: absolute positions.
  const mouseButtons = ["left", "middle", "right"];
  function mouseAt(e) {
    if (blocked() || e.sourceCapabilities?.firesTouchEvents) return false;
    return pointTo(e.clientX, e.clientY);
  }
  stage.addEventListener("mousemove", (e) => { if (mode === "desktop") mouseAt(e); });
  stage.addEventListener("mousedown", (e) => {
    if (mode !== "desktop" || !mouseAt(e)) return;
    e.preventDefault();
    if (mouseButtons[e.button]) input("MouseDown", { button: mouseButtons[e.button] });
  });
  addEventListener("mouseup", (e) => {
    const button = mouseButtons[e.button];
    if (button && heldButtons.has(button) && !dragging) input("MouseUp", { button });
  });
  stage.addEventListener("contextmenu", (e) => e.preventDefault());
  stage.addEventListener("wheel", (e) => {
    if (blocked()) return;
    e.preventDefault();
    if (e.ctrlKey) {  // a touchpad pinch on a laptop: zoom the picture
      const p = stagePoint(e.clientX, e.clientY);
      zoomAround(zoom, panX, panY, p.x, p.y, zoom * Math.exp(-e.deltaY / 200), p.x, p.y);
      return;
    }
    if (mode !== "desktop") return;
    if (e.deltaY) click(e.deltaY < 0 ? "scroll_up" : "scroll_down");
    if (e.deltaX) click(e.deltaX < 0 ? "scroll_left" : "scroll_right");
  }, { passive: false });

  // ---- keys ---------------------------------------------------------------------------------------
  // Names the server knows; anything else goes as the single character typed.
  const NAMED = { Enter: "enter", Backspace: "backspace", " ": "space", Escape: "esc", Tab: "tab",
    Shift: "shift", Control: "ctrl", Alt: "alt", Meta: "win", OS: "win", ArrowUp: "up", ArrowDown: "down",
    ArrowLeft: "left", ArrowRight: "right", CapsLock: "capslock", Delete: "delete", Insert: "insert",
    End: "end", Home: "home", PageUp: "pageup", PageDown: "pagedown", PrintScreen: "printscreen",
    ContextMenu: "menu" };
  for (let i = 1; i <= 12; i++) NAMED["F" + i] = "f" + i;
  const MODIFIERS = ["ctrl", "alt", "shift", "win"];

  // Sticky modifiers of the key bar: off, "once" (for the next key) or "held" (down until tapped again).
  const mods = { ctrl: "off", alt: "off", shift: "off", win: "off" };
  const modTaps = {};
  const modButtons = {};
  function showModifier(m) {
    const b = modButtons[m];
    if (!b) return;
    b.classList.toggle("on", mods[m] === "once");
    b.classList.toggle("held", mods[m] === "held");
    b.setAttribute("aria-pressed", String(mods[m] !== "off"));
    b.title = mods[m] === "held" ? "Held: tap to release" : mods[m] === "once" ? "For the next key (tap twice to hold)" : "Tap: for the next key; tap twice: hold";
  }
  function tapModifier(m) {
    const now = performance.now();
    const quick = now - (modTaps[m] || 0) < 400;
    modTaps[m] = now;
    if (mods[m] === "off") mods[m] = "once";
    else if (mods[m] === "once" && quick) { if (input("KeyDown", { key: m })) mods[m] = "held"; else mods[m] = "off"; }
    else if (mods[m] === "once") mods[m] = "off";
    else { input("KeyUp", { key: m }); mods[m] = "off"; }
    showModifier(m);
  }
  function resetModifiers() {
    for (const m of MODIFIERS) { mods[m] = "off"; showModifier(m); }
  }
  const activeModifiers = (withShift) => MODIFIERS.filter((m) => mods[m] !== "off" && (withShift || m !== "shift"));
  // One key with the sticky modifiers around it; the "once" ones are used up by it.
  function pressKey(key) {
    const once = MODIFIERS.filter((m) => mods[m] === "once");
    for (const m of once) input("KeyDown", { key: m });
    input("KeyDown", { key });
    input("KeyUp", { key });
    for (const m of once.reverse()) { input("KeyUp", { key: m }); mods[m] = "off"; showModifier(m); }
  }

  // Hardware keys. In the typing field, keys that produce text are left to the field (below), so the text
  // goes out once whichever way it came.
  function keyName(e) {
    if (NAMED[e.key]) return NAMED[e.key];
    return [...e.key].length === 1 ? e.key : null;
  }
  // The name each physical key went down with: its release sends the same name even when Shift changed
  // what the key would type in between.
  const downByCode = new Map();
  document.addEventListener("keydown", (e) => {
    if (mode !== "desktop" || e.isComposing || e.keyCode === 229) return;
    const key = keyName(e);
    if (!key) return;
    if (e.code) downByCode.set(e.code, key);
    if (e.target === kbd) {
      const chord = e.ctrlKey || e.altKey || e.metaKey;
      if (key === "enter") { e.preventDefault(); commitField(); pressKey("enter"); clearField(); return; }
      if (key === "backspace" && kbd.value !== "") return;  // the field's change sends it
      if (!chord && (key.length === 1 || key === "space") && !MODIFIERS.includes(key)) {
        if (activeModifiers(false).length === 0) return;  // plain text: the field sends it
      }
      e.preventDefault();
      if (MODIFIERS.includes(key)) { if (!e.repeat) input("KeyDown", { key }); return; }
      pressKey(key);
      return;
    }
    if (e.target instanceof HTMLInputElement) return;
    e.preventDefault();
    if (!MODIFIERS.includes(key) && activeModifiers(true).length > 0) { pressKey(key); return; }
    input("KeyDown", { key });
  });
  document.addEventListener("keyup", (e) => {
    if (mode !== "desktop" || e.isComposing || e.keyCode === 229) return;
    const key = (e.code && downByCode.get(e.code)) || keyName(e);
    if (e.code) downByCode.delete(e.code);
    if (!key || !heldKeys.has(key)) return;
    if (MODIFIERS.includes(key) && mods[key] === "held") return;
    e.preventDefault();
    input("KeyUp", { key });
  });

  // ---- typing from a phone keyboard ---------------------------------------------------------------
  // Phone keyboards compose a word and may replace it (suggestions, autocorrect). The field is the truth of
  // what the user sees; `sent` is what the PC has been given from it. Nothing goes out while a word is being
  // composed; once it is committed, the difference goes: backspaces for what was replaced, then the new text.
  let sent = "", composing = false;
  const preview = $("preview-line");
  function clearField() { kbd.value = ""; sent = ""; }
  function typeText(text) {
    for (const ch of text) {
      const key = ch === "\n" ? "enter" : ch;
      input("KeyDown", { key });
      input("KeyUp", { key });
    }
  }
  function commitField() {
    if (composing) return;
    const was = [...sent], now = [...kbd.value];
    let same = 0;
    while (same < was.length && same < now.length && was[same] === now[same]) same += 1;
    const added = now.slice(same).join("");
    const chords = activeModifiers(false).length > 0;
    if (mode !== "desktop" || (!connected() && (was.length > same || added))) {
      if (mode === "desktop" && (was.length > same || added)) flashPaused();
      kbd.value = sent;  // not sent: the field shows what the PC has
      return;
    }
    for (let i = same; i < was.length; ++i) pressKey("backspace");
    if (chords && added) {
      // Ctrl+C and the like: shortcuts, not text; the field keeps only what is text on the PC.
      for (const ch of added) pressKey(ch);
      kbd.value = now.slice(0, same).join("");
      sent = kbd.value;
      return;
    }
    if (added) {
      if (mods.shift === "once") { mods.shift = "off"; showModifier("shift"); }
      typeText(added);
    }
    sent = kbd.value;
    // A long line is started afresh between words, never in the middle of one.
    if (sent.length > 80 && /\s$/.test(sent)) clearField();
  }
  kbd.addEventListener("compositionstart", () => { composing = true; });
  kbd.addEventListener("compositionupdate", () => { composing = true; });
  kbd.addEventListener("compositionend", () => { composing = false; commitField(); });
  kbd.addEventListener("beforeinput", (e) => {
    // Backspace on an empty field changes nothing in it, so there would be no input event to send it by.
    if (e.inputType === "deleteContentBackward" && kbd.value === "" && mode === "desktop") {
      e.preventDefault();
      pressKey("backspace");
    }
  });
  kbd.addEventListener("input", (e) => {
    if (e.isComposing || composing) return;
    commitField();
  });
  kbd.addEventListener("blur", () => { composing = false; commitField(); });
  preview.title = "What you type here goes to the PC once a word is finished";

  // ---- key bar ------------------------------------------------------------------------------------
  const KEYBAR = [["Esc", "esc"], ["Tab", "tab"], ["Ctrl", "ctrl"], ["Alt", "alt"], ["Shift", "shift"],
    ["Win", "win"], ["←", "left"], ["↑", "up"], ["↓", "down"], ["→", "right"], ["Home", "home"], ["End", "end"],
    ["PgUp", "pageup"], ["PgDn", "pagedown"], ["Del", "delete"], ["Ins", "insert"], ["Bksp", "backspace"],
    ["Enter", "enter"], ["PrtSc", "printscreen"], ["Menu", "menu"], ["Fn", "fn"]];
  for (let i = 1; i <= 12; i++) KEYBAR.push(["F" + i, "f" + i]);
  const keyrows = $("keyrows");
  keyrows.classList.add("no-fkeys");
  for (const [label, key] of KEYBAR) {
    const b = document.createElement("button");
    b.type = "button";
    b.textContent = label;
    b.dataset.key = key;
    if (/^f\d+$/.test(key)) b.classList.add("fkey");
    // The key bar must not take the focus from the typing field, or the phone keyboard closes.
    b.addEventListener("mousedown", (e) => e.preventDefault());
    b.addEventListener("click", () => {
      if (key === "fn") { keyrows.classList.toggle("no-fkeys"); b.classList.toggle("on"); return; }
      if (MODIFIERS.includes(key)) { tapModifier(key); return; }
      if (mode !== "desktop") return;
      commitField();
      pressKey(key);
      if (key === "enter") clearField();
    });
    if (MODIFIERS.includes(key)) modButtons[key] = b;
    keyrows.appendChild(b);
  }
  resetModifiers();
  function showKeybar(show) {
    keybar.hidden = !show;
    $("keybar-toggle").classList.toggle("on", show);
    layout();
  }
  $("keys").addEventListener("click", () => {
    showKeybar(true);
    kbd.focus();
  });
  $("keybar-toggle").addEventListener("click", () => showKeybar(keybar.hidden));

  // ---- quality ------------------------------------------------------------------------------------
  // The settings are the PC's, shared by every viewer: the page remembers this user's choice and applies
  // it whenever it connects, so what the bar shows is what is in force.
  const qualities = { low: { scale: 0.5, quality: 40 }, medium: { scale: 0.8, quality: 60 },
                      high: { scale: 1.0, quality: 85 } };
  let quality = qualities[localStorage.getItem("vt.quality")] ? localStorage.getItem("vt.quality") : null;
  function showQuality() {
    for (const b of document.querySelectorAll("[data-quality]")) b.classList.toggle("on", b.dataset.quality === quality);
  }
  function applyQuality() {
    if (quality) rawSend({ type: "UpdateConfig", data: qualities[quality] });
  }
  document.querySelectorAll("[data-quality]").forEach((b) => b.addEventListener("click", () => {
    quality = b.dataset.quality;
    localStorage.setItem("vt.quality", quality);
    showQuality();
    // A setting of the stream, not input: it goes in stream-only mode too.
    if (!rawSend({ type: "UpdateConfig", data: qualities[quality] })) showToast("Not connected: applied when the connection is back");
  }));
  showQuality();

  // ---- launch -------------------------------------------------------------------------------------
  document.querySelectorAll("[data-launch]").forEach((b) => b.addEventListener("click", async () => {
    if (mode === "stream") return;
    b.disabled = true;
    try {
      const r = await fetch("/api/launch/" + b.dataset.launch, { method: "POST" });
      const answer = await r.json().catch(() => null);
      if (!r.ok) showToast(r.status === 429 ? "The PC is still starting the last one: try again shortly" : "The PC refused: " + r.status);
      else if (answer && answer.status === "launched") showToast(answer.app + " is starting on the PC");
      else if (answer && answer.status === "ready") showToast(answer.app + " is ready");
      else if (answer && answer.status === "error") showToast("Could not start it: " + (answer.message || "error"), 4000);
      else showToast("The PC does not know this launcher");
    } catch {
      showToast("The PC did not answer");
    } finally {
      b.disabled = mode === "stream";
    }
  }));

  // ---- panel, fullscreen, wake lock ---------------------------------------------------------------
  function openPanel(open) {
    panel.classList.toggle("open", open);
    menu.setAttribute("aria-expanded", String(open));
    menu.classList.toggle("on", open);
  }
  menu.addEventListener("click", () => openPanel(!panel.classList.contains("open")));
  panel.addEventListener("click", (e) => {
    if (e.target instanceof HTMLButtonElement && e.target.dataset.mode !== undefined) openPanel(false);
  });
  stage.addEventListener("touchstart", () => openPanel(false), { passive: true });

  const fullscreenButton = $("fullscreen");
  if (!document.fullscreenEnabled) fullscreenButton.hidden = true;
  fullscreenButton.addEventListener("click", async () => {
    try {
      if (document.fullscreenElement) { await document.exitFullscreen(); return; }
      await document.documentElement.requestFullscreen({ navigationUI: "hide" });
      await screen.orientation?.lock?.("landscape").catch(() => {});
    } catch {
      showToast("This browser does not allow fullscreen here");
    }
  });
  document.addEventListener("fullscreenchange", () => {
    fullscreenButton.classList.toggle("on", !!document.fullscreenElement);
    layout();
  });

  // Keeps the phone's screen on while the picture streams, where the browser offers it.
  let wakeLock = null;
  async function keepAwake() {
    if (!("wakeLock" in navigator) || wakeLock || document.visibilityState !== "visible") return;
    try {
      wakeLock = await navigator.wakeLock.request("screen");
      wakeLock.addEventListener("release", () => { wakeLock = null; });
    } catch { wakeLock = null; }
  }

  // ---- visibility ---------------------------------------------------------------------------------
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") {
      releaseAll();
      stopFeed();
      emit("hidden");
    } else {
      restartFeed();
      keepAwake();
      emit("visible");
    }
  });
  addEventListener("pagehide", () => { releaseAll(); stopFeed(); });

  // ---- tools and modules --------------------------------------------------------------------------
  const health = fetch("/api/health", { cache: "no-store" }).then((r) => r.json()).catch(() => ({}));
  const places = new Map([...document.querySelectorAll("[data-place]")].map((p) => [p.dataset.place, p]));
  const filled = new Set();
  const PLACE_LABELS = { translate: "Translate", gamepad: "Gamepad", sound: "Sound" };
  const HEALTH_KEYS = { translate: "ocr", gamepad: "gamepad", sound: "sound" };

  function showUnavailable(entry, button, reason) {
    entry.classList.add("unavailable");
    button.disabled = true;
    entry.querySelector(".tool-state").textContent = "not available on this PC" + (reason ? " (" + reason + ")" : "");
  }
  function addTool({ id, label, title, available = true, reason = "", onToggle }) {
    const entry = document.createElement("span");
    entry.className = "tool";
    entry.dataset.tool = id;
    const button = document.createElement("button");
    button.type = "button";
    button.textContent = label;
    if (title) button.title = title;
    const state = document.createElement("span");
    state.className = "tool-state";
    entry.append(button, state);
    let active = false;
    const handle = {
      button,
      setActive(v) { active = !!v; button.classList.toggle("on", active); button.setAttribute("aria-pressed", String(active)); },
      setState(text) { state.textContent = text; },
    };
    button.addEventListener("click", () => {
      handle.setActive(!active);
      try { onToggle?.(active); } catch (e) { console.warn(e); }
    });
    const place = places.get(id);
    if (place && !filled.has(id)) { place.replaceChildren(entry); filled.add(id); }
    else $("tools").appendChild(entry);
    Promise.resolve(available).then((ok) => {
      if (!ok) {
        if (active) { handle.setActive(false); try { onToggle?.(false); } catch (e) { console.warn(e); } }
        showUnavailable(entry, button, reason);
      }
    }, () => showUnavailable(entry, button, reason));
    return handle;
  }
  function addMode({ id, label, enter, leave }) {
    modules.set(id, { enter, leave });
    const button = document.createElement("button");
    button.type = "button";
    button.dataset.mode = id;
    button.textContent = label;
    bindMode(button);
    const place = places.get(id);
    if (place && !filled.has(id)) {
      const entry = document.createElement("span");
      entry.className = "tool";
      const state = document.createElement("span");
      state.className = "tool-state";
      entry.append(button, state);
      place.replaceChildren(entry);
      filled.add(id);
      health.then((h) => {
        if (h[HEALTH_KEYS[id]] === false) {
          if (mode === id) setMode("desktop");
          showUnavailable(entry, button, "the PC reports none");
        }
      });
    } else {
      $("modes").appendChild(button);
    }
  }
  // Once every module has run (deferred scripts finish before this event), a place nobody filled says
  // why its tool is not there.
  document.addEventListener("DOMContentLoaded", () => {
    for (const [id, place] of places) {
      if (filled.has(id)) continue;
      const entry = document.createElement("span");
      entry.className = "tool";
      const button = document.createElement("button");
      button.type = "button";
      button.textContent = PLACE_LABELS[id] || id;
      const state = document.createElement("span");
      state.className = "tool-state";
      entry.append(button, state);
      place.replaceChildren(entry);
      health.then((h) => showUnavailable(entry, button,
        h[HEALTH_KEYS[id]] === false ? "the PC reports none" : "this page was installed without it"));
    }
  });

  window.VT = Object.freeze({
    send, on, health, addTool, addMode, picture, overlay, contentRect, toScreenFraction, fromScreenFraction,
    captureInput(id) { captures.add(id); endDrag(); one = null; two = null; },
    releaseInput(id) { captures.delete(id); },
    get mode() { return mode; },
  });

  layout();
  setStatus("connecting", "connecting");
  connect();
  restartFeed();
  keepAwake();
})();
