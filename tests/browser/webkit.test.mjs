// The page in WebKit, the engine of every iPhone browser: Debian's WebKitGTK MiniBrowser driven through
// WebKitWebDriver, against the real server on a private X screen, with a private sound server. The browser
// is reached by the PC's address, as a phone on the LAN would.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { setTimeout as sleep } from "node:timers/promises";
import { Desktop, waitFor } from "./harness.mjs";
import { Pulse, TONE_HZ, rms, peakHz } from "./pulse.mjs";
import { WebKit, driverPath, miniBrowser } from "./webdriver.mjs";
import { SlowLink } from "./relay.mjs";
import { openFeedPage, Painter, median } from "./feed-page.mjs";

const missing = !driverPath() ? "WebKitWebDriver is not installed (package webkit2gtk-driver)"
  : !miniBrowser() ? "WebKitGTK's MiniBrowser is not installed" : null;
const pulse = new Pulse();
const desktop = new Desktop(1024, 640, { chromium: false, serverEnv: pulse.env });
const webkit = new WebKit({ ...pulse.env, PULSE_SINK: "vt_phone" });
const url = "http://127.0.0.1:8000/";

before(async () => {
  if (missing) return;
  await pulse.start();
  await desktop.start();
  await webkit.start();
  await openPage();
}, { timeout: 60000 });
after(async () => {
  if (missing) return;
  await webkit.stop();
  await desktop.stop();
  pulse.stop();
});

// WebKitWebDriver has no console log to read: the page's errors are caught in the page from the moment the
// first script can run, and the page's parts are checked for having loaded.
async function openPage() {
  await webkit.navigate(url);
  await webkit.run(() => {
    window.caught = [];
    addEventListener("error", (e) => window.caught.push(String(e.message || e.target?.src || e.target?.href || "error")), true);
    addEventListener("unhandledrejection", (e) => window.caught.push("unhandled: " + e.reason));
    const original = console.error;
    console.error = (...args) => { window.caught.push(args.map(String).join(" ")); original.apply(console, args); };
  });
  await waitConnected();
}
const caught = () => webkit.run(() => window.caught);
const waitConnected = (timeout_ms = 10000) => waitFor("the page connected", async () =>
  ((await webkit.run(() => document.getElementById("status").dataset.state)) === "connected" ? true : undefined), timeout_ms, 200);

// Whether the picture shows the PC pointer's marker at the fraction (fx, fy) of the screen: a pixel within
// 2 of the spot much brighter than the plain desktop 10 pixels below it. The picture is as small as the link
// needs, and on a loaded machine the first seconds' measures can take it down to 0.35 of the screen, where
// the marker is a dot of 3 pixels whose white centre the JPEG dims to 110-180 (over a desktop of 33) and
// whose centre may round to a pixel beside the spot; in a full-size picture it is white.
const whiteAt = (fx, fy) => webkit.run((fx, fy) => {
  const img = document.getElementById("screen");
  if (!img || !(img.naturalWidth > 0)) return false;
  const c = document.createElement("canvas");
  c.width = img.naturalWidth;
  c.height = img.naturalHeight;
  const g = c.getContext("2d");
  g.drawImage(img, 0, 0);
  const x = Math.round(fx * c.width), y = Math.round(fy * c.height);
  const light = (d, i) => Math.min(d[i], d[i + 1], d[i + 2]);
  const desktop = light(g.getImageData(x, y + 10, 1, 1).data, 0);
  const near = g.getImageData(x - 2, y - 2, 5, 5).data;
  for (let i = 0; i < near.length; i += 4) {
    if (light(near, i) > desktop + 50) return true;
  }
  return false;
}, fx, fy);
async function pictureFollows(fx, fy, what) {
  await desktop.movePointer(Math.round(fx * desktop.width), Math.round(fy * desktop.height));
  await waitFor(what, async () => ((await whiteAt(fx, fy)) ? true : undefined), 8000, 200).catch((e) => assert.fail(e.message));
}

// Established connections to the server's port in this test's network.
function serverConnections() {
  const out = execFileSync("ss", ["-Htn", "state", "established", "( sport = :8000 )"]).toString();
  return out.split("\n").filter(Boolean).length;
}

test("the page loads in WebKit with every part, no error, and a picture that follows the PC", { skip: missing || false }, async () => {
  const places = await webkit.run(() => [...document.querySelectorAll("[data-place]")].map((p) => p.textContent));
  for (const text of places) assert.doesNotMatch(text, /installed without it/, `a part of the page did not load: ${places}`);
  await pictureFollows(0.3, 0.4, "the picture to show the pointer at 0.3, 0.4");
  await pictureFollows(0.7, 0.6, "the picture to show the pointer at 0.7, 0.6");
  assert.deepEqual(await caught(), []);
});

// Before the minute below: the tone plays for a minute from the start.
test("the Sound tool plays the PC's tone in WebKit", { skip: missing || false }, async () => {
  const stateText = () => webkit.run(() => document.querySelector('[data-tool="sound"] .tool-state').textContent);
  await webkit.click('[data-tool="sound"] button');
  await waitFor("the tool to say playing", async () => ((await stateText()) === "playing" ? true : undefined), 10000, 200)
    .catch(async (e) => assert.fail(`${e.message}: "${await stateText()}"`));
  // WebKit's sound output takes a few seconds to start.
  await waitFor("sound on the phone's speaker", async () => (rms(await pulse.recordPhone(1)) > 0.05 ? true : undefined), 10000, 0)
    .catch((e) => assert.fail(e.message));
  const heard = await pulse.recordPhone(2);
  assert.ok(rms(heard) > 0.05, `the phone's speaker is nearly silent: rms ${rms(heard)}`);
  assert.equal(peakHz(heard), TONE_HZ);
  await webkit.click('[data-tool="sound"] button');
  assert.equal(await stateText(), "off");
  assert.deepEqual(await caught(), []);
});

test("over a minute the page holds a bounded number of connections to the server, and stays usable", { skip: missing || false }, async (t) => {
  const counts = [];
  const started = Date.now();
  while (Date.now() - started < 60000) {
    counts.push(serverConnections());
    await sleep(2000);
  }
  t.diagnostic(`established connections to port 8000 every 2 s: ${counts}`);
  const late = counts.slice(counts.length / 2);
  // The control channel and the picture, and at times a short request besides.
  assert.ok(Math.max(...late) <= 4, `connections over the minute: ${counts}`);
  assert.ok(Math.max(...counts) <= 8, `connections over the minute: ${counts}`);
  const health = await webkit.runAsync(async () => {
    const t0 = performance.now();
    const r = await fetch("/api/health", { cache: "no-store" });
    return { ok: r.ok, ms: performance.now() - t0 };
  });
  assert.ok(health.ok && health.ms < 2000, JSON.stringify(health));
  assert.equal(await webkit.run(() => document.getElementById("status").dataset.state), "connected");
  assert.deepEqual(await caught(), []);
});

test("typing in WebKit arrives on the PC once", { skip: missing || false }, async () => {
  await webkit.click("#keys");
  const from = desktop.recorderLog.lines.length;
  await webkit.type("#kbd", "hello");
  await waitFor("five keys", () => (desktop.recorded("key", from).length >= 5 ? true : undefined), 5000)
    .catch((e) => assert.fail(`${e.message}: ${desktop.recorded("key", from)}`));
  await sleep(800);
  assert.deepEqual(desktop.recorded("key", from), ["key h", "key e", "key l", "key l", "key o"]);
  assert.deepEqual(await caught(), []);
});

test("after the server restarts the page in WebKit comes back by itself, picture and all", { skip: missing || false }, async () => {
  await desktop.stopServer();
  await waitFor("the page to see the server gone", async () =>
    ((await webkit.run(() => document.getElementById("status").dataset.state)) !== "connected" ? true : undefined), 10000, 200);
  const downAt = Date.now();
  await desktop.startServer();
  await waitConnected(15000);
  await pictureFollows(0.2, 0.7, "the picture after the restart");
  assert.ok(Date.now() - downAt < 20000);
  assert.equal(await webkit.run(() => document.getElementById("notice").hidden), true);
  assert.deepEqual(await caught(), []);
});

test("on a slow link WebKit keeps JPEG pictures, which it shows fresher than H.264, and shows changes promptly", { skip: missing || false }, async (t) => {
  const link = new SlowLink({ port: 8016, mbps: 5, delayMs: 10 });
  await link.start();
  // A square that changes shade, away from the spots the pointer visits (it stays on top of them).
  const square = new Painter(desktop, 60, 440, 80);
  try {
    await webkit.navigate(`http://127.0.0.1:${link.port}/`);
    await waitConnected(15000);
    // Long enough for the server to have moved a browser that prefers H.264 there.
    await sleep(5000);
    await pictureFollows(0.6, 0.3, "the picture through 5 Mbit/s");
    assert.deepEqual(await webkit.run(() => [document.getElementById("screen").tagName, document.querySelectorAll("video").length]),
                     ["IMG", 0]);
    // The picture module alone through the same link, watched in the page until it shows each change.
    await square.ready();
    const page = await openFeedPage({ newPage: async () => webkit.asPage() }, `http://127.0.0.1:${link.port}`);
    const ages = await square.ages(page, 6);
    const stats = await page.evaluate(() => window.feedLog.stats.at(-1));
    t.diagnostic(`ages in WebKit through 5 Mbit/s: ${ages} ms; ${JSON.stringify(stats)}`);
    assert.ok(median(ages) < 400, `picture ages ${ages} ms through 5 Mbit/s`);
    assert.equal(stats.codec, "jpeg");
    assert.equal(await page.evaluate(() => window.feed.element.tagName), "IMG");
  } finally {
    square.child.kill("SIGKILL");
    await webkit.navigate(url);
    await link.stop();
  }
});
