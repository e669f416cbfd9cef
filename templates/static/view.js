// Where the picture sits: the layout of the page (desktop, portrait, landscape), the zoom and pan of the
// picture, the mapping between page points and fractions of the PC screen, the zoom indicator, and the
// cursor the page draws at the PC pointer.
import { state, on, emit, $ } from "./state.js";
import { t } from "./i18n.js";
import { clampView, zoomAround as zoomedAround, followShift } from "./gestures.js";

let feed = null;
export function useFeed(f) { feed = f; }

// The size of the last picture shown; 16:9 before the first.
function aspect() {
  const s = feed?.size() ?? { width: 0, height: 0 };
  return s.width > 0 && s.height > 0 ? s.width / s.height : 16 / 9;
}

// A phone or tablet: a touch screen, whatever its pointer reports (a desktop WebKit says `pointer: fine`, and
// so do some tablets with a pen), or a window too narrow for the desktop bar.
function chooseLayout() {
  const touch = matchMedia("(pointer: coarse)").matches || navigator.maxTouchPoints > 0 ||
    matchMedia("(any-pointer: coarse)").matches;
  const w = innerWidth, h = innerHeight;
  const kind = !touch && w >= 700 ? "desktop" : h >= w ? "portrait" : "landscape";
  const app = $("app");
  for (const k of ["desktop", "portrait", "landscape"]) app.classList.toggle("layout-" + k, k === kind);
  state.layout = kind;
  return kind;
}

// The visual viewport is what the user sees: with the phone keyboard open it is the part above the keyboard
// (WebKit does not shrink the layout viewport for it). The page is laid out in it.
function followViewport() {
  const vv = window.visualViewport;
  const app = $("app");
  if (!vv) return;
  app.style.height = vv.height + "px";
  app.style.width = vv.width + "px";
  app.style.transform = vv.offsetTop || vv.offsetLeft ? `translate(${vv.offsetLeft}px, ${vv.offsetTop}px)` : "";
}

export function layout() {
  followViewport();
  const kind = chooseLayout();
  // The portrait panel opens above the bar, never over the menu button that closes it.
  $("app").style.setProperty("--bar-h", $("bar").offsetHeight + "px");
  const stage = $("stage"), view = $("view");
  const sw = stage.clientWidth, sh = stage.clientHeight, a = aspect();
  let w = sw, h = sw / a;
  if (h > sh) { h = sh; w = sh * a; }
  // Portrait: the picture at the top, the room below it still the touchpad's.
  const fit = { left: (sw - w) / 2, top: kind === "portrait" ? 0 : (sh - h) / 2, width: w, height: h };
  state.view = { ...state.view, fit };
  Object.assign(view.style, { left: fit.left + "px", top: fit.top + "px", width: w + "px", height: h + "px" });
  if (!fitKeyboard(kind, sw, sh)) applyView();
}

// Sideways with the key bar (and the phone keyboard) open, little height is left: the picture is then zoomed
// to the full width around the PC pointer, which the view follows, instead of shrinking to a strip. Closing
// the key bar gives the whole picture back.
// A zoom the user set by hand while the bar is open stays.
let autoZoomed = false, autoZoom = 0;
function fitKeyboard(kind, sw, sh) {
  const f = state.view.fit;
  const short = kind === "landscape" && !$("keybar").hidden && f.width > 0 && f.width < sw * 0.75;
  if (short && (!autoZoomed || state.view.zoom === autoZoom)) {
    autoZoomed = true;
    const p = state.pointerModel ?? { x: 0.5, y: 0.5 };
    const from = { x: f.left + p.x * f.width, y: f.top + p.y * f.height };
    applyView(zoomedAround({ ...state.view, zoom: 1, panX: 0, panY: 0 }, from, sw / f.width, { x: sw / 2, y: sh / 2 }));
    autoZoom = state.view.zoom;
    return true;
  }
  if (!short && autoZoomed) {
    autoZoomed = false;
    resetZoom();
    return true;
  }
  return false;
}

export function applyView(next = state.view) {
  state.view = clampView(next);
  const { zoom, panX, panY } = state.view;
  $("view").style.transform = zoom === 1 ? "" : `translate(${panX}px, ${panY}px) scale(${zoom})`;
  const box = $("zoombox");
  box.hidden = zoom <= 1.01;
  $("zoomlevel").textContent = t("zoomLevel", { z: zoom.toFixed(1) });
  drawCursor();
  emit("view");
}
export function resetZoom() { applyView({ ...state.view, zoom: 1, panX: 0, panY: 0 }); }
// Zooms to `z` keeping the picture point that was under stage point `from` (at view v0) under `to`.
export function zoomAround(v0, from, z, to) { applyView(zoomedAround(v0, from, z, to)); }

export function contentRect() { return $("view").getBoundingClientRect(); }
export function toScreenFraction(clientX, clientY) {
  const r = contentRect();
  return { x: r.width > 0 ? (clientX - r.left) / r.width : 0, y: r.height > 0 ? (clientY - r.top) / r.height : 0 };
}
export function fromScreenFraction(x, y) {
  const r = contentRect();
  return { x: r.left + x * r.width, y: r.top + y * r.height };
}
export function stagePoint(clientX, clientY) {
  const r = $("stage").getBoundingClientRect();
  return { x: clientX - r.left, y: clientY - r.top };
}

// Zoomed in, the view moves so that the PC pointer stays in sight, with a wide margin: the PC may
// accelerate moves beyond what the page sent, so a model of its place lags behind.
// Only in touchpad mode: in direct mode the finger picks the spot, and the view must hold still under it.
export function followPointer() {
  const p = state.pointerModel;
  if (state.view.zoom === 1 || !p || state.touchMode !== "touchpad") return;
  const c = fromScreenFraction(p.x, p.y);
  const s = stagePoint(c.x, c.y);
  const stage = $("stage");
  const sw = stage.clientWidth, sh = stage.clientHeight;
  const shift = followShift(s, sw, sh, Math.max(24, Math.min(sw, sh) * 0.2));
  if (shift.x || shift.y) applyView({ ...state.view, panX: state.view.panX + shift.x, panY: state.view.panY + shift.y });
}

// The page's own cursor, drawn where the PC says its pointer is; a phone user cannot make out the few
// pixels of the PC's own in a scaled picture. Shown once the PC tells where its pointer is and a finger
// has touched the page (a mouse user has the browser's).
const SHAPES = new Set(["arrow", "text", "hand", "wait", "crosshair", "move", "resize", "forbidden"]);
function drawCursor() {
  const cursor = $("cursor");
  const p = state.pointer;
  const show = !!p && p.visible !== false && (state.touchSeen || state.layout !== "desktop") && state.mode !== "gamepad";
  cursor.hidden = !show;
  if (!show) return;
  const c = fromScreenFraction(p.x, p.y);
  const o = $("overlay").getBoundingClientRect();
  cursor.dataset.shape = SHAPES.has(p.shape) ? p.shape : "arrow";
  cursor.style.transform = `translate(${c.x - o.left}px, ${c.y - o.top}px)`;
}
on("message:Pointer", (m) => {
  const d = m.data || {};
  const x = Number(d.x), y = Number(d.y);
  if (!Number.isFinite(x) || !Number.isFinite(y)) return;
  state.pointer = { x: Math.min(1, Math.max(0, x)), y: Math.min(1, Math.max(0, y)), visible: d.visible !== false,
                    shape: String(d.shape || "arrow") };
  state.pointerModel = { x: state.pointer.x, y: state.pointer.y };
  $("app").classList.add("page-cursor");
  drawCursor();
  followPointer();
});
on("mode", drawCursor);
on("touch", drawCursor);

export function startView() {
  addEventListener("resize", layout);
  window.visualViewport?.addEventListener("resize", layout);
  window.visualViewport?.addEventListener("scroll", followViewport);
  matchMedia("(orientation: portrait)").addEventListener?.("change", layout);
  $("zoomreset").addEventListener("click", resetZoom);
  // The zoom box sits on the picture's area, but its touches are its own, never the touchpad's.
  for (const type of ["touchstart", "touchmove", "touchend", "touchcancel", "mousedown", "wheel"]) {
    $("zoombox").addEventListener(type, (e) => e.stopPropagation());
  }
  new ResizeObserver(() => layout()).observe($("stage"));
  layout();
}
