// The page's one state object, and the events its modules tell each other by. Every module reads and
// writes `state`; nothing else is shared between them.

export const state = {
  mode: "desktop",          // "desktop" sends input, "stream" nothing; module modes (gamepad) their own
  link: "connecting",       // "connecting" | "connected" | "reconnecting" | "lost" | "unreachable"
  everOpen: false,          // the control channel has been open once
  touchMode: "touchpad",    // "touchpad" | "direct"
  sensitivity: 1,           // touchpad speed, 0.5..2
  rightNext: false,         // the next tap is a right click
  quality: null,            // "low" | "medium" | "high" | null (the PC's own)
  picture: { w: 0, h: 0 },  // natural size of the picture shown
  view: { zoom: 1, panX: 0, panY: 0, fit: { left: 0, top: 0, width: 0, height: 0 } },
  layout: "desktop",        // "desktop" | "portrait" | "landscape"
  pointer: null,            // the PC pointer from "Pointer" messages: {x, y, visible, shape}, fractions
  pointerModel: null,       // where the page believes the PC pointer is ({x, y} fractions)
  touchSeen: false,         // a finger has touched the page
  captures: new Set(),      // modules holding the picture's touches (translate, gamepad)
};

const listeners = new Map();
export function on(event, fn) {
  if (!listeners.has(event)) listeners.set(event, []);
  listeners.get(event).push(fn);
}
export function emit(event, arg) {
  for (const fn of listeners.get(event) || []) {
    try { fn(arg); } catch (e) { console.warn("listener for " + event + " failed:", e); }
  }
}

export const $ = (id) => document.getElementById(id);

export function stored(key, fallback = null) {
  try { return localStorage.getItem(key) ?? fallback; } catch { return fallback; }
}
export function store(key, value) {
  try { localStorage.setItem(key, value); } catch { /* private mode: not remembered */ }
}
