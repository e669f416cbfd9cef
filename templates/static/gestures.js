// The maths of touch: pointer speed, what a tap was, zoom and pan. Pure, so it loads under node too.

export const TAP_MOVE = 10;   // CSS pixels a finger may wander in a tap
export const TAP_MS = 350;
export const MAX_ZOOM = 4;

// Touchpad gain: the finger's travel scaled so that a swipe across the touch area covers more than half of
// the PC screen even at a slow pace, times the user's sensitivity (0.5 to 2). Slow moves stay at that,
// quick ones go further, up to three times as far.
export function baseGain(screenWidth, areaWidth) {
  if (!(screenWidth > 0) || !(areaWidth > 0)) return 1.5;
  return Math.min(4, Math.max(1, (screenWidth / areaWidth) * 0.55));
}
// 1 up to a deliberate 0.1 px/ms, then rising to 3 at about 0.77 px/ms, an ordinary swipe.
export function speedFactor(pxPerMs) {
  return 1 + Math.min(2, Math.max(0, pxPerMs - 0.1) * 3);
}
export function clampSensitivity(v) {
  const n = Number(v);
  return Number.isFinite(n) ? Math.min(2, Math.max(0.5, n)) : 1;
}

// Accumulates finger moves (CSS pixels over dt ms) into whole screen pixels; the remainder is kept in
// `carry` ({x, y}, changed in place) for the next move.
export function accelerate(dx, dy, dtMs, gain, carry) {
  const speed = Math.hypot(dx, dy) / Math.max(1, dtMs);
  const g = gain * speedFactor(speed);
  carry.x += dx * g;
  carry.y += dy * g;
  const sx = Math.trunc(carry.x), sy = Math.trunc(carry.y);
  carry.x -= sx;
  carry.y -= sy;
  return { sx, sy };
}

// The button a short touch of `fingers` fingers clicks, or null when it was no tap.
export function tapButton(fingers, moved, durationMs) {
  if (moved >= TAP_MOVE || durationMs >= TAP_MS) return null;
  return { 1: "left", 2: "right", 3: "middle" }[fingers] ?? null;
}

// The view: the picture fitted at (fit.left, fit.top, fit.width, fit.height) in the stage, then scaled by
// `zoom` around its top left and moved by (panX, panY). Pan is kept so that no empty edge shows.
export function clampView(v) {
  const zoom = Math.min(MAX_ZOOM, Math.max(1, v.zoom));
  const panX = Math.min(0, Math.max(v.fit.width - v.fit.width * zoom, v.panX));
  const panY = Math.min(0, Math.max(v.fit.height - v.fit.height * zoom, v.panY));
  return { ...v, zoom, panX, panY };
}
// Zoomed to `z`, the picture point that was under stage point `from` at the view `v0` lies under `to`.
export function zoomAround(v0, from, z, to) {
  const cx = (from.x - v0.fit.left - v0.panX) / v0.zoom, cy = (from.y - v0.fit.top - v0.panY) / v0.zoom;
  const zoom = Math.min(MAX_ZOOM, Math.max(1, z));
  return clampView({ ...v0, zoom, panX: to.x - v0.fit.left - cx * zoom, panY: to.y - v0.fit.top - cy * zoom });
}
// The shift that brings stage point p inside the stage (w by h) with `margin` to spare; 0, 0 when it is.
export function followShift(p, w, h, margin) {
  const axis = (v, size) => (v < margin ? margin - v : v > size - margin ? size - margin - v : 0);
  return { x: axis(p.x, w), y: axis(p.y, h) };
}
