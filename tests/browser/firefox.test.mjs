// The page in Firefox ESR (Debian's build, driven by Puppeteer over WebDriver BiDi) against the real server
// on a private X screen, reached by the PC's name as a phone on the LAN would. Firefox plays H.264 through
// MSE only when it finds the system's libavcodec, and even then shows a live stream late: the page asks it
// for JPEG pictures. The picture is checked on the path the page takes from what this Firefox reports.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";
import { Desktop, waitFor, firefoxMissing, launchFirefox } from "./harness.mjs";
import { SlowLink } from "./relay.mjs";
import { openFeedPage, Painter, median } from "./feed-page.mjs";

const desktop = new Desktop(1280, 720, { chromium: false });
let firefox = null, link = null, square = null;
let skip = firefoxMissing();

before(async () => {
  if (skip) return;
  await desktop.start();
  square = new Painter(desktop, 200, 160, 80);
  await square.ready();
  try {
    firefox = await launchFirefox([`${desktop.hostName}.local`]);
  } catch (e) {
    skip = `Firefox did not start here: ${e.message}`;
  }
}, { timeout: 60000 });
after(async () => {
  await link?.stop();
  await firefox?.close();
  if (desktop.display) await desktop.stop();
});

// The page's warnings and errors: the picture module says "feed: ..." when a part did not decode, a
// video failed or the channel dropped.
function collectComplaints(page) {
  const complaints = [];
  page.on("console", (m) => { if (["error", "warn"].includes(m.type())) complaints.push(m.text()); });
  page.on("pageerror", (e) => complaints.push(String(e)));
  return complaints;
}

test("through a 10 Mbit/s link the page in Firefox shows a fresh picture in the codec its engine suits", async (t) => {
  if (skip) return t.skip(skip);
  link = new SlowLink({ port: 8011, mbps: 10, delayMs: 10 });
  await link.start();
  const context = await firefox.newContext();
  // A busy area, as a video playing: JPEG pictures of it do not go at a good setting through 10 Mbit/s, so
  // a page that plays H.264 gets it.
  const busy = new Painter(desktop, 640, 260, 400);
  await busy.ready();
  const stopChurn = busy.churn();
  try {
    const page = await context.newPage();
    const complaints = collectComplaints(page);
    // The picture module on the page made above, so that its complaints are heard from the first.
    const feedPage = await openFeedPage({ newPage: async () => page }, `http://${desktop.hostName}.local:${link.port}`);
    const plays = await feedPage.evaluate(async () => {
      const feed = await import("/static/feed.js");
      return { h264: feed.playsH264(), prefersJpeg: feed.prefersJpeg() };
    });
    const h264 = plays.h264 && !plays.prefersJpeg;
    const [codec, tag] = h264 ? ["h264", "VIDEO"] : ["jpeg", "IMG"];
    t.diagnostic(`${await firefox.version()}: H.264 through MSE ${plays.h264}, JPEG preferred ${plays.prefersJpeg}; expecting ${codec}`);
    const stats = await waitFor(`the page to play ${codec}`, () => page.evaluate(([want, tagName]) => {
      const s = window.feedLog.stats.at(-1);
      return s && s.codec === want && window.feed.element.tagName === tagName ? s : undefined;
    }, [codec, tag]), 15000, 250).catch(async (e) => {
      t.diagnostic(`stats: ${JSON.stringify(await page.evaluate(() => window.feedLog.stats))}; ${complaints}`);
      throw e;
    });
    if (h264) {
      const at = await page.evaluate(() => window.feed.element.currentTime);
      await sleep(1000);
      const video = await page.evaluate(() => {
        const v = window.feed.element;
        return { time: v.currentTime, width: v.videoWidth, height: v.videoHeight, error: v.error?.message ?? null,
                 size: window.feed.size() };
      });
      assert.ok(video.time > at + 0.3, `the video stood at ${at} s, then ${video.time} s`);
      assert.equal(video.error, null);
    }
    const size = await page.evaluate(() => {
      const el = window.feed.element;
      return { own: { width: el.naturalWidth || el.videoWidth, height: el.naturalHeight || el.videoHeight }, said: window.feed.size() };
    });
    assert.deepEqual(size.said, size.own, "feed.size() against the picture's own");
    assert.ok(Math.abs(size.own.width / size.own.height - desktop.width / desktop.height) < 0.02,
              `a ${size.own.width}x${size.own.height} picture of a ${desktop.width}x${desktop.height} screen`);
    // The picture shows the screen's changes, and promptly.
    const ages = await square.ages(page, 6);
    t.diagnostic(`${codec} ages in Firefox through 10 Mbit/s: ${ages} ms; ${JSON.stringify(stats)}`);
    assert.ok(median(ages) < 400, `picture ages ${ages} ms through 10 Mbit/s`);
    assert.equal((await page.evaluate(() => window.feedLog.stats.at(-1))).codec, codec);
    assert.deepEqual(await page.evaluate(() => window.feedLog.states), ["connecting", "live"]);
    assert.deepEqual(complaints, []);
  } finally {
    await stopChurn();
    busy.child.kill("SIGKILL");
    await context.close();
  }
});

test("a click on the page's picture in Firefox reaches the PC at that spot", async (t) => {
  if (skip) return t.skip(skip);
  const context = await firefox.newContext();
  try {
    const page = await context.newPage();
    const complaints = collectComplaints(page);
    await page.goto(desktop.pageUrl);
    await waitFor("the page connected with a picture", () => page.evaluate(() => {
      const el = document.getElementById("screen");
      const shown = el && (el.naturalWidth || el.videoWidth) > 0;
      return shown && document.getElementById("status").textContent.includes("connected") ? true : undefined;
    }), 10000, 100);
    const from = desktop.recorderLog.lines.length;
    // Where 70 % across and 30 % down the screen is drawn: the picture fits its element, centred.
    const spot = await page.evaluate(([fx, fy]) => {
      const el = document.getElementById("screen");
      const w0 = el.naturalWidth || el.videoWidth, h0 = el.naturalHeight || el.videoHeight;
      const r = el.getBoundingClientRect();
      const scale = Math.min(r.width / w0, r.height / h0);
      return { x: r.left + (r.width - w0 * scale) / 2 + fx * w0 * scale, y: r.top + (r.height - h0 * scale) / 2 + fy * h0 * scale };
    }, [0.7, 0.3]);
    await page.mouse.click(spot.x, spot.y);
    const [click] = await waitFor("a left click on the PC", () => {
      const lines = desktop.recorded("button", from);
      return lines.length ? lines : undefined;
    }, 5000).catch((e) => assert.fail(`${e.message}; recorded: ${JSON.stringify(desktop.recorded("button", from))}`));
    const [, button, x, y] = click.split(" ").map(Number);
    assert.equal(button, 1);
    const want = [Math.round(desktop.width * 0.7), Math.round(desktop.height * 0.3)];
    assert.ok(Math.abs(x - want[0]) <= 3 && Math.abs(y - want[1]) <= 3, `clicked at ${x},${y}, expected ${want}`);
    assert.deepEqual(complaints.filter((c) => !/404/.test(c)), []);
  } finally {
    await context.close();
  }
});
