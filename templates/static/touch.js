// Touch and mouse on the picture's area. The whole area is the touchpad, not only the picture: in portrait
// most of the screen is below the picture. A touch that closes the menu or a sheet does only that.
import { state, on, emit, $, stored, store } from "./state.js";
import { input, rawSend, connected, flashPaused, heldButtons } from "./channel.js";
import { accelerate, baseGain, clampSensitivity, tapButton, TAP_MOVE, TAP_MS } from "./gestures.js";
import { resetZoom, zoomAround, toScreenFraction, stagePoint, followPointer } from "./view.js";
import { sheetOpen } from "./ui.js";

const HOLD_MS = 500, SCROLL_STEP = 24, DOUBLE_MS = 400;
let one = null, multi = null, dragging = false, holdTimer = 0, swallow = false;
let lastTwoTap = 0, rightTimer = 0;
const carry = { x: 0, y: 0 };
let screenSize = () => ({ w: 0, h: 0 });
export function useScreenSize(fn) { screenSize = fn; }

const clamp01 = (v) => Math.min(1, Math.max(0, v));
const blocked = () => state.captures.size > 0 || (state.mode !== "desktop" && state.mode !== "stream");

export function setTouchMode(m) {
  state.touchMode = m === "direct" ? "direct" : "touchpad";
  store("vt.touch", state.touchMode);
  for (const b of document.querySelectorAll("[data-touch]")) b.classList.toggle("on", b.dataset.touch === state.touchMode);
}
export function setSensitivity(v) {
  state.sensitivity = clampSensitivity(v);
  store("vt.sensitivity", String(state.sensitivity));
  $("sensitivity").value = String(state.sensitivity);
}
export function setRightNext(v) {
  state.rightNext = v;
  $("rightnext").setAttribute("aria-pressed", String(v));
}

export function endDrag() {
  clearTimeout(holdTimer);
  if (dragging) {
    dragging = false;
    if (heldButtons.has("left")) rawSend({ type: "MouseUp", data: { button: "left" } });
    heldButtons.delete("left");
  }
}
on("release", () => { endDrag(); one = null; multi = null; });
on("capture", () => { endDrag(); one = null; multi = null; });

function pointTo(clientX, clientY) {
  const f = toScreenFraction(clientX, clientY);
  const x = clamp01(f.x), y = clamp01(f.y);
  state.pointerModel = { x, y };
  return input("MousePos", { x, y });
}
const click = (button) => input("MouseClick", { button });

function movePointer(dx, dy, dt) {
  const stage = $("stage");
  const size = screenSize();
  const { sx, sy } = accelerate(dx, dy, dt, baseGain(size.w, stage.clientWidth) * state.sensitivity, carry);
  if (state.view.zoom > 1 && !state.pointerModel) {
    // Zoomed with the pointer's place unknown: bring it to the middle of what is shown.
    const r = stage.getBoundingClientRect();
    pointTo(r.left + r.width / 2, r.top + r.height / 2);
  }
  if (sx === 0 && sy === 0) return;
  if (input("MouseMove", { dx: sx, dy: sy }) && state.pointerModel && !state.pointer) {
    // Without word from the PC of where its pointer is, the page keeps its own guess.
    if (size.w > 0 && size.h > 0) {
      state.pointerModel = { x: clamp01(state.pointerModel.x + sx / size.w), y: clamp01(state.pointerModel.y + sy / size.h) };
      followPointer();
    }
  }
}

const point = (t) => ({ x: t.clientX, y: t.clientY });
function spread(e) {
  const pts = [...e.touches].map(point);
  const m = { x: pts.reduce((s, p) => s + p.x, 0) / pts.length, y: pts.reduce((s, p) => s + p.y, 0) / pts.length };
  const d = pts.length >= 2 ? Math.hypot(pts[0].x - pts[1].x, pts[0].y - pts[1].y) : 0;
  return { d, m };
}

function touchStart(e) {
  if (!state.touchSeen) { state.touchSeen = true; emit("touch"); }
  // The touch that closes the menu or a sheet is for that alone, to its last finger.
  if (swallow || document.getElementById("panel").classList.contains("open") || sheetOpen()) {
    e.preventDefault();
    if (!swallow) emit("dismiss");
    swallow = true;
    return;
  }
  if (blocked()) return;
  e.preventDefault();
  if (state.mode === "desktop" && !connected()) flashPaused();
  const n = e.touches.length;
  const now = performance.now();
  if (n === 1) {
    const p = point(e.touches[0]);
    one = { start: p, last: p, t0: now, tLast: now, moved: 0 };
    multi = null;
    carry.x = carry.y = 0;
    if (state.mode === "desktop" && state.touchMode === "direct") pointTo(p.x, p.y);
    clearTimeout(holdTimer);
    if (state.mode === "desktop") {
      holdTimer = setTimeout(() => {
        if (!one || one.moved > TAP_MOVE) return;
        if (state.touchMode === "direct") pointTo(one.last.x, one.last.y);
        if (input("MouseDown", { button: "left" })) { dragging = true; navigator.vibrate?.(15); }
      }, HOLD_MS);
    }
  } else if (!dragging) {
    clearTimeout(holdTimer);
    const s = spread(e);
    const sp = stagePoint(s.m.x, s.m.y);
    if (multi && n > multi.fingers) {
      // A further finger joins: the same gesture, with more fingers (a three-finger tap).
      multi.fingers = n;
      multi.d0 = s.d;
      multi.m0 = multi.last = sp;
      return;
    }
    const t0 = one ? one.t0 : now;
    one = null;
    multi = { fingers: n, d0: s.d, m0: sp, last: sp, v0: { ...state.view }, t0, kind: null,
              sx: 0, sy: 0, moved: 0 };
  }
}

function touchMove(e) {
  if (swallow) { e.preventDefault(); return; }
  if (blocked()) return;
  e.preventDefault();
  if (one && e.touches.length === 1) {
    const p = point(e.touches[0]), now = performance.now();
    const dx = p.x - one.last.x, dy = p.y - one.last.y;
    one.moved += Math.abs(dx) + Math.abs(dy);
    const dt = now - one.tLast;
    one.last = p;
    one.tLast = now;
    if (one.moved > TAP_MOVE && !dragging) clearTimeout(holdTimer);
    if (state.mode !== "desktop") return;
    if (state.touchMode === "direct") pointTo(p.x, p.y);
    else if (one.moved > 2 || dragging) movePointer(dx, dy, dt);
  } else if (multi && e.touches.length >= 2) {
    const s = spread(e);
    const m = stagePoint(s.m.x, s.m.y);
    const apart = Math.abs(s.d - multi.d0), shift = Math.hypot(m.x - multi.m0.x, m.y - multi.m0.y);
    multi.moved = Math.max(multi.moved, apart, shift);
    if (!multi.kind && multi.fingers === 2) {
      // Fingers moving apart or together pinch; moving side by side they scroll, or pan while zoomed.
      if (apart > 12 && apart >= shift) multi.kind = "zoom";
      else if (shift > TAP_MOVE) multi.kind = state.view.zoom > 1 ? "zoom" : "scroll";
    }
    if (multi.kind === "zoom") {
      zoomAround(multi.v0, multi.m0, multi.v0.zoom * (s.d / Math.max(1, multi.d0)), m);
    } else if (multi.kind === "scroll" && state.mode === "desktop") {
      // The page moves with the fingers, as on the phone itself.
      multi.sy += m.y - multi.last.y;
      multi.sx += m.x - multi.last.x;
      while (Math.abs(multi.sy) >= SCROLL_STEP) {
        click(multi.sy > 0 ? "scroll_up" : "scroll_down");
        multi.sy -= Math.sign(multi.sy) * SCROLL_STEP;
      }
      while (Math.abs(multi.sx) >= SCROLL_STEP) {
        click(multi.sx > 0 ? "scroll_left" : "scroll_right");
        multi.sx -= Math.sign(multi.sx) * SCROLL_STEP;
      }
    }
    multi.last = m;
  }
}

function touchEnd(e) {
  if (swallow) {
    e.preventDefault();
    if (e.touches.length === 0) swallow = false;
    return;
  }
  if (blocked()) return;
  e.preventDefault();
  const now = performance.now();
  if (one && e.touches.length === 0) {
    clearTimeout(holdTimer);
    if (dragging) {
      dragging = false;
      input("MouseUp", { button: "left" });
    } else if (state.mode === "desktop" && tapButton(1, one.moved, now - one.t0)) {
      if (state.touchMode === "direct") pointTo(one.last.x, one.last.y);
      click(state.rightNext ? "right" : "left");
      setRightNext(false);
    }
    one = null;
  } else if (multi && e.touches.length === 0) {
    const button = multi.kind ? null : tapButton(multi.fingers, multi.moved, now - multi.t0);
    const where = multi.m0;
    multi = null;
    if (button === "right") twoFingerTap(where, now);
    else if (button === "middle" && state.mode === "desktop") {
      if (state.touchMode === "direct") pointAtStage(where);
      if (input("MouseDown", { button: "middle" })) input("MouseUp", { button: "middle" });
    }
  }
  if (e.touches.length === 0) { one = null; multi = null; }
}
function pointAtStage(where) {
  const r = $("stage").getBoundingClientRect();
  pointTo(r.left + where.x, r.top + where.y);
}
// Two fingers tapped: a right click; zoomed, a second such tap soon after resets the zoom instead.
function twoFingerTap(where, now) {
  if (state.view.zoom > 1 && now - lastTwoTap < DOUBLE_MS) {
    clearTimeout(rightTimer);
    lastTwoTap = 0;
    resetZoom();
    return;
  }
  lastTwoTap = now;
  if (state.mode !== "desktop") return;
  const rightClick = () => {
    if (state.touchMode === "direct") pointAtStage(where);
    click("right");
  };
  if (state.view.zoom > 1) rightTimer = setTimeout(rightClick, DOUBLE_MS);
  else rightClick();
}

// With a real mouse the picture is the screen: absolute positions.
const mouseButtons = ["left", "middle", "right"];
function mouseAt(e) {
  if (blocked() || e.sourceCapabilities?.firesTouchEvents) return false;
  return pointTo(e.clientX, e.clientY);
}

export function startTouch() {
  const stage = $("stage");
  state.touchMode = stored("vt.touch") === "direct" ? "direct" : "touchpad";
  setTouchMode(state.touchMode);
  state.sensitivity = clampSensitivity(stored("vt.sensitivity", "1"));
  setSensitivity(state.sensitivity);
  document.querySelectorAll("[data-touch]").forEach((b) => b.addEventListener("click", () => setTouchMode(b.dataset.touch)));
  $("sensitivity").addEventListener("input", (e) => setSensitivity(e.target.value));
  $("rightnext").addEventListener("click", () => setRightNext(!state.rightNext));

  stage.addEventListener("touchstart", touchStart, { passive: false });
  stage.addEventListener("touchmove", touchMove, { passive: false });
  stage.addEventListener("touchend", touchEnd, { passive: false });
  stage.addEventListener("touchcancel", touchEnd, { passive: false });

  stage.addEventListener("mousemove", (e) => { if (state.mode === "desktop" && !swallow) mouseAt(e); });
  stage.addEventListener("mousedown", (e) => {
    if (e.sourceCapabilities?.firesTouchEvents) return;
    if ($("panel").classList.contains("open") || sheetOpen()) { emit("dismiss"); e.preventDefault(); return; }
    if (state.mode !== "desktop" || !mouseAt(e)) return;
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
      zoomAround(state.view, p, state.view.zoom * Math.exp(-e.deltaY / 200), p);
      return;
    }
    if (state.mode !== "desktop") return;
    if (e.deltaY) click(e.deltaY < 0 ? "scroll_up" : "scroll_down");
    if (e.deltaX) click(e.deltaX < 0 ? "scroll_left" : "scroll_right");
  }, { passive: false });
}
