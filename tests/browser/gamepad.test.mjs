// Gamepad mode on a phone (touch, landscape, a LAN host name) against the real server. This machine has no
// /dev/uinput, so the server reports no pad and ignores "GamepadState": the tests that drive the pad answer
// /api/health with a stand-in that says there is one, and record every "GamepadState" frame as it leaves the
// page for the real server's /ws. (The tests labelled vm read the same messages off a real device.)

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";
import { Desktop, waitFor, collectErrors } from "./harness.mjs";

const desktop = new Desktop(1024, 576);
before(async () => { await desktop.start(); }, { timeout: 60000 });
after(async () => { await desktop.stop(); });

const MEMBERS = ["lx", "ly", "rx", "ry", "trigger_l", "trigger_r", "btn_a", "btn_b", "btn_x", "btn_y", "btn_lb",
                 "btn_rb", "btn_back", "btn_start", "dpad_u", "dpad_d", "dpad_l", "dpad_r"];
const near = (a, b, tolerance = 0.02) => Math.abs(a - b) <= tolerance;
const isNeutral = (s) => MEMBERS.every((m) => s[m] === 0 || s[m] === false);

async function openPhone({ padOnPc = true, initScript } = {}) {
  const context = await desktop.browser.newContext({ hasTouch: true, isMobile: true,
                                                     viewport: { width: 844, height: 390 } });
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  const errors = collectErrors(page);
  if (initScript) await page.addInitScript(initScript);
  if (padOnPc) {
    await page.route("**/api/health", (route) =>
      route.fulfill({ json: { status: "ok", gamepad: true, ocr: false } }));
  }
  const sent = [];
  page.on("websocket", (ws) => {
    if (!new URL(ws.url()).pathname.endsWith("/ws")) return;
    ws.on("framesent", ({ payload }) => {
      try {
        const m = JSON.parse(payload);
        if (m.type === "GamepadState") sent.push(m.data);
      } catch {}
    });
  });
  await page.goto(desktop.pageUrl, { timeout: 10000 });
  await page.waitForFunction(() => document.getElementById("status").textContent.includes("connected"),
                             null, { timeout: 10000 });
  const cdp = await context.newCDPSession(page);
  const touch = (type, points) => cdp.send("Input.dispatchTouchEvent", { type, touchPoints: points });
  return { context, page, errors, sent, touch };
}

async function chooseMode(page, id) {
  if (!(await page.locator(`[data-mode="${id}"]`).isVisible())) await page.locator("#menu").click();
  await page.locator(`[data-mode="${id}"]`).click();
  if ((await page.locator("#menu").getAttribute("aria-expanded")) === "true") await page.locator("#menu").click();
}

async function centre(page, selector) {
  const box = await page.locator(selector).boundingBox();
  assert.ok(box, `${selector} is not shown`);
  return { x: box.x + box.width / 2, y: box.y + box.height / 2, w: box.width, h: box.height };
}

// Waits until a sent state after index `from` satisfies `check`; gives it and its index.
function waitForSent(sent, from, what, check) {
  return waitFor(what, () => {
    for (let i = from; i < sent.length; ++i) if (check(sent[i])) return { state: sent[i], index: i };
    return undefined;
  }, 5000).catch((e) => assert.fail(`${e.message}; sent: ${JSON.stringify(sent.slice(from))}`));
}

test("the on-screen pad: left stick and A held together, then neutral on release", async () => {
  const { context, page, errors, sent, touch } = await openPhone();
  try {
    await chooseMode(page, "gamepad");
    await page.locator("#gamepad-pad").waitFor();
    assert.match(await page.locator(".gp-source").textContent(), /On-screen pad/);
    await waitForSent(sent, 0, "the neutral state on entering", isNeutral);

    // The left thumb pushes the stick 80% of its throw to the right and a little down.
    const stick = await centre(page, ".gp-lstick");
    const r = stick.w / 2;
    const thumb = (f) => ({ x: stick.x + 0.8 * r * f, y: stick.y + 0.3 * r * f, id: 1 });
    await touch("touchStart", [thumb(0)]);
    for (let i = 1; i <= 8; ++i) await touch("touchMove", [thumb(i / 8)]);
    const m = Math.hypot(0.8, 0.3), k = (m - 0.12) / (1 - 0.12) / m;  // past the dead zone, rescaled
    const held = await waitForSent(sent, 0, "the stick pushed right and down",
      (s) => near(s.lx, 0.8 * k) && near(s.ly, 0.3 * k) && !s.btn_a);

    // The right thumb presses A while the stick is held: one state with both.
    const a = await centre(page, ".gp-a");
    await touch("touchStart", [thumb(1), { x: a.x, y: a.y, id: 2 }]);
    const both = await waitForSent(sent, held.index + 1, "A pressed with the stick still held",
      (s) => s.btn_a === true && near(s.lx, 0.8 * k));
    // Both fingers lift (the emulation lifts every finger at once).
    await touch("touchEnd", []);
    const back = await waitForSent(sent, both.index + 1, "neutral once both are let go", isNeutral);

    for (const s of sent) assert.deepEqual(Object.keys(s).sort(), [...MEMBERS].sort(), "every message is complete");
    for (const s of sent.slice(held.index, back.index)) {
      assert.equal(s.rx, 0);
      assert.equal(s.btn_b, false);
    }
    await sleep(200);
    assert.equal(sent.length, back.index + 1, `nothing after the release: ${JSON.stringify(sent.slice(back.index))}`);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("the D-pad takes diagonals and the right trigger is analog", async () => {
  const { context, page, errors, sent, touch } = await openPhone();
  try {
    await chooseMode(page, "gamepad");
    await page.locator("#gamepad-pad").waitFor();
    const dpad = await centre(page, ".gp-dpad");
    const from = sent.length;
    await touch("touchStart", [{ x: dpad.x + dpad.w * 0.35, y: dpad.y - dpad.h * 0.35, id: 1 }]);
    await waitForSent(sent, from, "up and right together",
      (s) => s.dpad_u && s.dpad_r && !s.dpad_d && !s.dpad_l);
    await touch("touchEnd", []);
    const rt = await page.locator(".gp-rt").boundingBox();
    const mark = sent.length;
    await touch("touchStart", [{ x: rt.x + rt.width / 2, y: rt.y + rt.height * 0.75, id: 3 }]);
    await waitForSent(sent, mark, "the right trigger three quarters in", (s) => near(s.trigger_r, 0.75, 0.05));
    await touch("touchEnd", []);
    await waitForSent(sent, mark, "the trigger back at 0", (s) => isNeutral(s) && sent.indexOf(s) > mark);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("leaving the mode with the stick held sends neutral first", async () => {
  const { context, page, errors, sent, touch } = await openPhone();
  try {
    await chooseMode(page, "gamepad");
    await page.locator("#gamepad-pad").waitFor();
    const stick = await centre(page, ".gp-lstick");
    await touch("touchStart", [{ x: stick.x, y: stick.y, id: 1 }]);
    await touch("touchMove", [{ x: stick.x, y: stick.y - stick.w / 2, id: 1 }]);
    const up = await waitForSent(sent, 0, "the stick pushed up", (s) => s.ly === -1);
    await chooseMode(page, "desktop");
    await waitForSent(sent, up.index + 1, "neutral on leaving", isNeutral);
    assert.equal(await page.locator("#gamepad-pad").count(), 0, "the pad is gone with its mode");
    assert.ok(isNeutral(sent[sent.length - 1]));
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("a pad paired with the phone drives the PC pad and the mode says so", async () => {
  // A stand-in for the Gamepad API: a plain-http page may not have it, and a test machine has no pad.
  const initScript = () => {
    const buttons = Array.from({ length: 17 }, () => ({ pressed: false, value: 0 }));
    window.testPad = { id: "Test Pad (STANDARD GAMEPAD Vendor: 045e Product: 028e)", index: 0, connected: true,
                       mapping: "standard", axes: [0, 0, 0, 0], buttons, timestamp: 0 };
    navigator.getGamepads = () => [window.testPad, null, null, null];
  };
  const { context, page, errors, sent } = await openPhone({ initScript });
  try {
    await chooseMode(page, "gamepad");
    await page.locator("#gamepad-pad").waitFor();
    await page.evaluate(() => {
      window.testPad.buttons[0] = { pressed: true, value: 1 };   // A
      window.testPad.buttons[7] = { pressed: false, value: 0.5 };  // right trigger, half in
      window.testPad.buttons[14] = { pressed: true, value: 1 };  // D-pad left
      window.testPad.axes = [1, 0, 0, -0.04];                      // left stick right; right stick drift
    });
    const got = await waitForSent(sent, 0, "the paired pad's state",
      (s) => s.btn_a && s.lx === 1 && s.trigger_r === 0.5 && s.dpad_l);
    assert.equal(got.state.ry, 0, "drift inside the dead zone");
    assert.match(await page.locator(".gp-source").textContent(), /paired pad: Test Pad/);
    await sleep(300);
    assert.equal(sent.length, got.index + 1, "sent on change only");
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("without a virtual pad on the PC the mode says why and cannot be chosen", async () => {
  const { context, page, errors } = await openPhone({ padOnPc: false });
  try {
    await page.locator("#menu").click();
    const button = page.locator('[data-mode="gamepad"]');
    await waitFor("the mode to be disabled", async () => ((await button.isDisabled()) ? true : undefined));
    const state = button.locator("xpath=..").locator(".tool-state");
    await waitFor("the reason", async () => (/virtual pad/.test(await state.textContent()) ? true : undefined))
      .catch(async (e) => assert.fail(`${e.message}: "${await state.textContent()}"`));
    assert.match(await state.textContent(), /\/dev\/uinput/);
    assert.match(await state.textContent(), /udev rule, or run `sudo modprobe uinput`/);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
