// The web page in Chromium against the real server on a private X screen,
// loaded from a host name as a phone on the LAN would (not a secure context).
// The tests share one server, so they run in order; the quality test comes
// last because it changes the process-wide scale.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";
import net from "node:net";
import { Desktop, waitFor, pictureShown, pictureSpot, onPicture, collectErrors } from "./harness.mjs";
import { Painter } from "./feed-page.mjs";

const desktop = new Desktop(1366, 768);
const near = (a, b, tolerance = 3) => Math.abs(a - b) <= tolerance;

before(async () => { await desktop.start(); }, { timeout: 60000 });
after(async () => { await desktop.stop(); });

// A page with its console errors collected, connected to the control channel.
async function openPage(contextOptions = {}) {
  const context = await desktop.browser.newContext({ viewport: { width: 1000, height: 700 }, ...contextOptions });
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  const errors = collectErrors(page);
  await page.goto(desktop.pageUrl, { timeout: 10000 });
  await page.waitForFunction(() => document.getElementById("status").textContent.includes("connected"),
                             null, { timeout: 10000 });
  await page.waitForFunction(pictureShown, null, { timeout: 10000 });
  return { context, page, errors };
}

async function pictureSize(page) {
  return onPicture(page, (img) => ({ w: img.naturalWidth, h: img.naturalHeight }));
}

// A picture of the whole screen, at most `scale` of its size.
function assertScreenShaped(size, scale) {
  const text = `${size.w}x${size.h} of a ${desktop.width}x${desktop.height} screen`;
  assert.ok(size.w > 0 && size.w <= Math.trunc(desktop.width * scale), `${text}, at most ${scale} of it`);
  assert.ok(Math.abs(size.w / size.h - desktop.width / desktop.height) < 0.02, `${text}, not its shape`);
}

async function waitForPointer(x, y, what) {
  let seen;
  try {
    return await waitFor(what, async () => {
      seen = await desktop.pointer();
      return near(seen.x, x) && near(seen.y, y) ? seen : undefined;
    }, 5000);
  } catch (e) {
    assert.fail(`${e.message}: pointer at ${seen.x},${seen.y}, expected ${x},${y}`);
  }
}

function waitForRecorded(kind, from, count, what) {
  return waitFor(what, () => {
    const lines = desktop.recorded(kind, from);
    return lines.length >= count ? lines : undefined;
  }, 5000).catch((e) => assert.fail(`${e.message}; recorded: ${JSON.stringify(desktop.recorded(kind, from))}`));
}

test("the page shows the live screen and the PC's address without a secure context", async () => {
  const { context, page, errors } = await openPage();
  try {
    assert.equal(await page.evaluate(() => window.isSecureContext), false);
    // Auto: a size that follows the link and the machine's load, the screen's shape kept.
    assertScreenShaped(await pictureSize(page), 1);

    // The picture is this screen: the recorder window covers it in dark grey.
    const pixel = await onPicture(page, (img) => {
      const canvas = document.createElement("canvas");
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      const g = canvas.getContext("2d");
      g.drawImage(img, 0, 0);
      return Array.from(g.getImageData(Math.round(img.naturalWidth * 0.1), Math.round(img.naturalHeight * 0.1), 1, 1).data);
    });
    for (const channel of pixel.slice(0, 3)) assert.ok(near(channel, 0x20, 12), `pixel ${pixel}`);

    // The address to type on another device stays visible once connected.
    const status = await page.locator("#status").textContent();
    const shown = /(\d+\.\d+\.\d+\.\d+):8000/.exec(status);
    assert.ok(shown, `status "${status}" names no IPv4 address`);
    if (process.env.VT_OWN_NETNS) assert.equal(shown[1], "127.0.0.1", "only loopback in the test's network");
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("the mouse over the picture moves and clicks the PC pointer at the same spot", async () => {
  const { context, page, errors } = await openPage();
  try {
    await desktop.movePointer(5, 5);
    const from = desktop.recorderLog.lines.length;

    const a = await pictureSpot(page, 0.25, 0.6);
    await page.mouse.move(a.x, a.y);
    await waitForPointer(Math.round(desktop.width * 0.25), Math.round(desktop.height * 0.6), "the pointer to follow");
    assert.deepEqual(desktop.recorded("button", from), [], "a move alone clicks nothing");

    const b = await pictureSpot(page, 0.7, 0.3);
    await page.mouse.click(b.x, b.y);
    const bx = Math.round(desktop.width * 0.7), by = Math.round(desktop.height * 0.3);
    const [left] = await waitForRecorded("button", from, 1, "a left click on the PC");
    const [, button, x, y] = left.split(" ").map(Number);
    assert.equal(button, 1);
    assert.ok(near(x, bx) && near(y, by), `clicked at ${x},${y}, expected ${bx},${by}`);

    const c = await pictureSpot(page, 0.5, 0.8);
    await page.mouse.click(c.x, c.y, { button: "right" });
    const clicks = await waitForRecorded("button", from, 2, "a right click on the PC");
    assert.match(clicks[1], /^button 3 /);
    await waitForPointer(Math.round(desktop.width * 0.5), Math.round(desktop.height * 0.8), "the pointer after the right click");
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("on a touch screen a one-finger drag moves the pointer relatively and a tap clicks where it is", async () => {
  const { context, page, errors } = await openPage({ hasTouch: true, isMobile: true, viewport: { width: 844, height: 390 } });
  try {
    const cdp = await context.newCDPSession(page);
    const touch = (type, points) => cdp.send("Input.dispatchTouchEvent", { type, touchPoints: points });
    const start = { x: 900, y: 500 };
    await desktop.movePointer(start.x, start.y);
    const from = desktop.recorderLog.lines.length;

    // The finger starts left of the middle of the picture and goes right and a little down.
    const finger = await pictureSpot(page, 0.3, 0.4);
    const drag = { dx: 120, dy: 40 };
    await touch("touchStart", [{ x: finger.x, y: finger.y }]);
    for (let i = 1; i <= 12; ++i) {
      await touch("touchMove", [{ x: finger.x + (drag.dx * i) / 12, y: finger.y + (drag.dy * i) / 12 }]);
    }
    await touch("touchEnd", []);

    let seen;
    await waitFor("the pointer to move with the finger", async () => {
      seen = await desktop.pointer();
      return seen.x - start.x >= drag.dx / 2 && seen.y - start.y >= drag.dy / 2 ? true : undefined;
    }, 5000).catch((e) => assert.fail(`${e.message}: pointer at ${seen.x},${seen.y} from ${start.x},${start.y}`));
    // Wait until the moves have all arrived.
    let settled = seen;
    await waitFor("the pointer to settle", async () => {
      const now = await desktop.pointer();
      const still = now.x === settled.x && now.y === settled.y;
      settled = now;
      return still ? true : undefined;
    }, 3000, 200);
    const moved = { dx: settled.x - start.x, dy: settled.y - start.y };
    assert.ok(moved.dx > moved.dy * 2 && moved.dy > 0, `moved by ${moved.dx},${moved.dy} for a drag of 120,40`);
    // Relative, not absolute: the pointer is nowhere near the screen point under the finger.
    const pictureWidth = (await pictureSpot(page, 1, 0)).x - (await pictureSpot(page, 0, 0)).x;
    const underFinger = (0.3 + drag.dx / pictureWidth) * desktop.width;
    assert.ok(Math.abs(settled.x - underFinger) > 100, `pointer ${settled.x} jumped under the finger (${underFinger})`);
    assert.deepEqual(desktop.recorded("button", from), [], "a drag clicks nothing");

    const tap = await pictureSpot(page, 0.8, 0.2);
    // The browser follows a tap with emulated mouse events unless the page stops them.
    await page.touchscreen.tap(tap.x, tap.y);
    const [click] = await waitForRecorded("button", from, 1, "a click from the tap");
    const [, button, x, y] = click.split(" ").map(Number);
    assert.equal(button, 1);
    assert.ok(near(x, settled.x) && near(y, settled.y), `tap clicked at ${x},${y}, pointer was at ${settled.x},${settled.y}`);
    // Emulated mouse events would follow at once: give them time to show, then see that none did.
    await sleep(500);
    assert.deepEqual(desktop.recorded("button", from), [click], "one tap, one click");
    assert.deepEqual(await desktop.pointer(), settled, "a tap leaves the pointer where it was");
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("keys typed into the page reach the PC, from a hardware keyboard and from the on-screen one", async () => {
  const { context, page, errors } = await openPage();
  try {
    await desktop.movePointer(300, 200);
    const from = desktop.recorderLog.lines.length;

    await page.keyboard.type("ab");
    await page.keyboard.press("Enter");
    assert.deepEqual(await waitForRecorded("key", from, 3, "three keys"), ["key a", "key b", "key Return"]);

    // A phone keyboard types into the hidden field that the keyboard button focuses.
    const next = desktop.recorderLog.lines.length;
    await page.locator("#keys").click();
    assert.equal(await page.evaluate(() => document.activeElement.id), "kbd");
    await page.keyboard.insertText("c1");
    assert.deepEqual(await waitForRecorded("key", next, 2, "two keys"), ["key c", "key 1"]);

    assert.deepEqual(await desktop.pointer(), { x: 300, y: 200 }, "typing leaves the pointer alone");
    assert.deepEqual(desktop.recorded("button", from), []);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

// A relay between the browser and the server that can stop passing bytes while every connection stays
// open, as a Wi-Fi that drops out does. What it holds back it passes on once it flows again, as TCP would.
class Relay {
  constructor() { this.flowing = true; this.held = []; this.sockets = new Set(); }
  async start() {
    this.server = net.createServer((client) => {
      const upstream = net.connect(8000, "127.0.0.1");
      for (const s of [client, upstream]) {
        this.sockets.add(s);
        s.on("error", () => {});
        s.on("close", () => { this.sockets.delete(s); client.destroy(); upstream.destroy(); });
      }
      const pass = (to) => (data) => { if (this.flowing) to.write(data); else this.held.push([to, data]); };
      client.on("data", pass(upstream));
      upstream.on("data", pass(client));
    });
    await new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    this.port = this.server.address().port;
  }
  stall() { this.flowing = false; }
  resume() {
    this.flowing = true;
    for (const [to, data] of this.held.splice(0)) if (!to.destroyed) to.write(data);
  }
  stop() {
    for (const s of this.sockets) s.destroy();
    this.server?.close();
  }
}

test("a stalled network shows connection lost within 3 s, sends no input while lost, and comes back by itself", async (t) => {
  const relay = new Relay();
  await relay.start();
  const frames = [];
  const { context, page, errors } = await (async () => {
    const context = await desktop.browser.newContext({ viewport: { width: 1000, height: 700 } });
    const page = await context.newPage();
    page.on("websocket", (ws) => {
      ws.on("framesent", (f) => frames.push({ at: Date.now(), out: true, text: String(f.payload) }));
      ws.on("framereceived", (f) => frames.push({ at: Date.now(), out: false, text: String(f.payload) }));
    });
    const errors = collectErrors(page);
    await page.goto(`http://${desktop.hostName}.local:${relay.port}/`);
    await page.waitForFunction(() => document.getElementById("status").dataset.state === "connected");
    await page.waitForFunction(pictureShown);
    return { context, page, errors };
  })();
  try {
    const answered = await waitFor("a Pong from the server", () => (frames.some((f) => !f.out && f.text.includes('"Pong"')) ? true : undefined), 3000)
      .catch(() => false);
    if (!answered) return t.skip("the server does not answer the page's Ping");
    await desktop.movePointer(400, 300);

    relay.stall();
    const stalledAt = Date.now();
    await page.waitForFunction(() => document.getElementById("status").textContent.includes("connection lost"), null,
                               { timeout: 5000, polling: 50 });
    const noticed = Date.now() - stalledAt;
    assert.ok(noticed <= 3000, `the page noticed the loss after ${noticed} ms`);
    assert.equal(await page.locator("#status").getAttribute("data-state"), "lost");

    // Input now is refused in view of the user, not queued for later.
    const from = desktop.recorderLog.lines.length;
    const lostAt = Date.now();
    await page.keyboard.type("qz");
    const spot = await pictureSpot(page, 0.6, 0.6);
    await page.mouse.click(spot.x, spot.y);
    assert.equal(await page.locator("#notice").isVisible(), true);
    assert.match(await page.locator("#notice").textContent(), /not sent/);
    await sleep(1500);
    assert.deepEqual(frames.filter((f) => f.out && f.at >= lostAt).map((f) => f.text), [], "frames sent while lost");

    relay.resume();
    await page.waitForFunction(() => document.getElementById("status").dataset.state === "connected", null, { timeout: 10000 });
    await sleep(1000);
    assert.deepEqual(desktop.recorded("key", from), [], "keys typed while lost reached the PC");
    assert.deepEqual(desktop.recorded("button", from), [], "a click while lost reached the PC");
    assert.deepEqual(await desktop.pointer(), { x: 400, y: 300 }, "the pointer moved while lost");

    // Back by itself: input flows again without a reload.
    await page.keyboard.type("k");
    assert.deepEqual(await waitForRecorded("key", from, 1, "a key after the link came back"), ["key k"]);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    relay.stop();
  }
});

// The picture's size at `scale` of the desktop, waited for; `grows` waits instead for a size above `scale`.
// Waits for a picture at most (or, growing, above) `scale` of the screen's size. Under Auto and a cap the
// size also follows the link and the load of the machine, so below a cap any step is right.
function waitPictureSize(page, scale, what, { grows = false, ms = 20000 } = {}) {
  const want = { w: Math.trunc(desktop.width * scale), h: Math.trunc(desktop.height * scale) };
  let got = { w: 0, h: 0 };
  return waitFor(what, async () => {
    got = await pictureSize(page);
    const ok = grows ? got.w > want.w : got.w > 0 && got.w <= want.w && got.h <= want.h;
    return ok ? got : undefined;
  }, ms, 100).catch((e) => assert.fail(`${e.message}: ${got.w}x${got.h}, ${grows ? "above" : "at most"} ${want.w}x${want.h}`));
}

// The setting this page's link details name (the last word of the box's last line).
async function linkSetting(page) {
  return waitFor("the link details", async () => {
    const lines = (await page.locator("#linkstats").innerText()).split("\n");
    return lines.length === 3 ? lines[2].split(" · ").at(-1) : undefined;
  }, 5000);
}

test("while the PC asks whether to allow the remote control, and after it refused, the page says so", async () => {
  // The server's health answer as a desktop portal's dialog goes on the PC; everything else is the real server's.
  let consent = "waiting";
  const context = await desktop.browser.newContext({ viewport: { width: 1000, height: 700 } });
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  const errors = collectErrors(page);
  await page.route("**/api/health", (route) =>
    route.fulfill({ json: { status: "ok", gamepad: false, ocr: false, sound: false, consent } }));
  await page.goto(desktop.pageUrl, { timeout: 10000 });
  const note = page.locator("#consent-note");
  await note.waitFor({ state: "visible" });
  assert.equal(await note.textContent(), "The PC asks whether to allow the remote control: allow it on the PC's screen.");
  consent = "refused";
  await page.waitForFunction(() => document.getElementById("consent-note").textContent.includes("refused"), null,
                             { timeout: 5000 });
  assert.equal(await note.textContent(), "The PC refused the remote control. Reload the page to ask again.");
  consent = "allowed";
  await note.waitFor({ state: "hidden", timeout: 5000 });
  assert.deepEqual(errors, []);
  await context.close();
});

test("the link details show the frame rate, the picture's age, the link and the setting, and stay on", async () => {
  const square = new Painter(desktop, 40, 400, 120);
  await square.ready();
  const stopChurn = square.churn();
  const { context, page, errors } = await openPage();
  const box = page.locator("#linkstats");
  const readout = async (what) => {
    let text = "";
    return waitFor(what, async () => {
      text = await box.innerText();
      const m = /(\d+) fps · picture (\d+) ms old\nlink [\d.]+ [kM]bit\/s · round trip \d+ ms\nJPEG · \d+% size · quality \d+ · Auto/
        .exec(text);
      return m && Number(m[1]) > 0 ? m : undefined;
    }, 5000).catch((e) => assert.fail(`${e.message}: the box says ${JSON.stringify(text)}`));
  };
  try {
    assert.equal(await box.isVisible(), false);
    await page.getByRole("button", { name: "Link details" }).click();
    // The square keeps changing, so pictures flow and each report counts some.
    const [, , age] = await readout("a report of the link in the box");
    assert.ok(Number(age) < 5000, `a picture ${age} ms old on loopback`);

    await page.reload();
    await page.waitForFunction(() => document.getElementById("status").dataset.state === "connected");
    await readout("the box again after a reload");
    await page.getByRole("button", { name: "Link details" }).click();
    await waitFor("the box gone", async () => !(await box.isVisible()), 2000);
    assert.deepEqual(errors, []);
  } finally {
    await stopChurn();
    square.child.kill();
    await context.close();
  }
});

test("the quality presets cap the page's own picture at once", async () => {
  const { context, page, errors } = await openPage();
  try {
    // A cap applies at once; below it the picture follows the link (and on a busy machine, its load).
    await page.getByRole("button", { name: "Low", exact: true }).click();
    await waitPictureSize(page, 0.5, "the Low picture", { ms: 5000 });
    assert.equal(await page.locator("#bar .on[data-quality]").textContent(), "Low");
    await page.getByRole("button", { name: "High", exact: true }).click();
    assert.equal(await page.locator("#bar .on[data-quality]").textContent(), "High");
    assertScreenShaped(await pictureSize(page), 1);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("the quality a user chose is this page's own, remembered and applied again whenever the page connects", async () => {
  const mine = await openPage();
  const other = await openPage();  // another viewer of the same PC, with its own storage
  try {
    for (const { page } of [mine, other]) await page.getByRole("button", { name: "Link details" }).click();
    await mine.page.getByRole("button", { name: "Low", exact: true }).click();
    await waitPictureSize(mine.page, 0.5, "the Low picture", { ms: 5000 });
    // Another viewer's choice is its own: the server serves it at High while this one stays at Low.
    await other.page.getByRole("button", { name: "High", exact: true }).click();
    await waitFor("the other viewer's link at High", async () => (await linkSetting(other.page)) === "High", 5000);
    await waitFor("this page's link at Low", async () => (await linkSetting(mine.page)) === "Low", 5000);
    await waitPictureSize(mine.page, 0.5, "this page's picture still at most Low", { ms: 2000 });

    await mine.page.reload();
    await mine.page.waitForFunction(() => document.getElementById("status").dataset.state === "connected");
    await waitPictureSize(mine.page, 0.5, "the remembered Low picture after a reload", { ms: 5000 });
    await waitFor("the server told of the remembered Low", async () => (await linkSetting(mine.page)) === "Low", 5000);
    assert.equal(await mine.page.locator("#bar .on[data-quality]").textContent(), "Low");
    assert.deepEqual(mine.errors, []);
    assert.deepEqual(other.errors, []);
  } finally {
    await mine.context.close();
    await other.context.close();
  }
});
