// The touch maths: pointer speed, taps, zoom and pan.
import { test } from "node:test";
import assert from "node:assert/strict";
import { accelerate, baseGain, clampSensitivity, tapButton, clampView, zoomAround, followShift, TAP_MOVE, TAP_MS }
  from "../../templates/static/gestures.js";

// A swipe of `width` CSS pixels in `ms`, in moves of 16 ms as a phone reports them.
function swipe(width, ms, gain) {
  const carry = { x: 0, y: 0 };
  const steps = Math.round(ms / 16), step = width / steps;
  let total = 0;
  for (let i = 0; i < steps; ++i) total += accelerate(step, 0, 16, gain, carry).sx;
  return total;
}

for (const [phone, screen] of [[412, 1920], [390, 1920], [412, 2560], [360, 1366]]) {
  test(`a full-width swipe on a ${phone}-px phone crosses at least half of a ${screen}-px screen`, () => {
    for (const ms of [300, 500, 2000]) {
      const moved = swipe(phone, ms, baseGain(screen, phone));
      assert.ok(moved >= screen / 2, `${moved} px in ${ms} ms`);
    }
  });
}

test("slow moves are finer than quick ones, and sensitivity scales both", () => {
  const gain = baseGain(1920, 412);
  const slow = swipe(100, 2000, gain), quick = swipe(100, 100, gain);
  assert.ok(quick > slow * 1.5, `slow ${slow}, quick ${quick}`);
  assert.ok(slow >= 100, `a slow move still covers at least the finger's travel: ${slow}`);
  const half = swipe(100, 2000, gain * 0.5);
  assert.ok(Math.abs(half - slow / 2) <= 2, `half sensitivity ${half} of ${slow}`);
});

test("what does not make a whole pixel yet is kept for the next move", () => {
  const carry = { x: 0, y: 0 };
  let total = 0;
  for (let i = 0; i < 10; ++i) total += accelerate(0.25, 0, 16, 1, carry).sx;
  assert.equal(total, 2);
  assert.ok(carry.x < 1);
});

test("sensitivity stays between 0.5 and 2, and garbage reads as 1", () => {
  assert.deepEqual([0.1, 0.5, 1.3, 2, 9, "x", null].map(clampSensitivity), [0.5, 0.5, 1.3, 2, 2, 1, 0.5]);
});

test("a tap clicks by its fingers: one left, two right, three middle; a move or a long press is no tap", () => {
  assert.equal(tapButton(1, 0, 100), "left");
  assert.equal(tapButton(2, 3, 200), "right");
  assert.equal(tapButton(3, 5, 300), "middle");
  assert.equal(tapButton(4, 0, 100), null);
  assert.equal(tapButton(2, TAP_MOVE, 100), null);
  assert.equal(tapButton(3, 0, TAP_MS), null);
});

const fit = { left: 0, top: 100, width: 400, height: 225 };
test("zooming keeps the point under the fingers, and pan never shows an empty edge", () => {
  const v = zoomAround({ zoom: 1, panX: 0, panY: 0, fit }, { x: 100, y: 150 }, 2, { x: 100, y: 150 });
  assert.equal(v.zoom, 2);
  // The picture point (100, 50) is under stage point (100, 150) again.
  assert.equal(fit.left + v.panX + 100 * v.zoom, 100);
  assert.equal(fit.top + v.panY + 50 * v.zoom, 150);
  assert.deepEqual(clampView({ zoom: 2, panX: 50, panY: -1000, fit }), { zoom: 2, panX: 0, panY: -225, fit });
  assert.equal(clampView({ zoom: 9, panX: 0, panY: 0, fit }).zoom, 4);
  assert.equal(clampView({ zoom: 0.5, panX: -10, panY: 0, fit }).panX, 0);
});

test("the view follows a pointer that leaves the margin, and only then", () => {
  assert.deepEqual(followShift({ x: 200, y: 200 }, 400, 400, 50), { x: 0, y: 0 });
  assert.deepEqual(followShift({ x: 390, y: 10 }, 400, 400, 50), { x: -40, y: 40 });
});
