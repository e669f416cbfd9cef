// The page's picture channel in Chromium, against the real server, through slow links of the test's own
// (a relay that limits the rate and delays). The age of the shown picture is measured in the page: the
// pointer is moved on the PC's screen and the page is watched until its picture shows the marker there.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";
import { Desktop, waitFor } from "./harness.mjs";
import { SlowLink } from "./relay.mjs";
import { openFeedPage, Painter, shadeProbe, median } from "./feed-page.mjs";

const desktop = new Desktop(1280, 720);
const links = [];
let square;

before(async () => {
  await desktop.start();
  square = new Painter(desktop, 200, 160, 80);  // away from the pointer in the middle
  await square.ready();
}, { timeout: 60000 });
after(async () => {
  for (const link of links) await link.stop();
  await desktop.stop();
});

async function slowLink(port, mbps, delayMs = 10) {
  const link = new SlowLink({ port, mbps, delayMs });
  await link.start();
  links.push(link);
  return link;
}

// Pages of a browser without MSE (the harness's default): JPEG pictures on the same channel.
const contextWithoutMse = (browser) => browser.newContext();

for (const { codec, mse, tag } of [
  { codec: "h264", mse: true, tag: "VIDEO" },
  // Chromium decodes JPEG pictures off its main thread and draws them into a canvas.
  { codec: "jpeg", mse: false, tag: "CANVAS" },
]) {
  test(`through a 10 Mbit/s link the page ${mse ? "with" : "without"} MSE shows a fresh picture as ${codec}`, async (t) => {
    const link = await slowLink(mse ? 8011 : 8015, 10);
    const context = mse ? await desktop.browser.newContext({ h264: true }) : await contextWithoutMse(desktop.browser);
    // A busy area, as a video playing: JPEG pictures of it do not go at a good setting through 10 Mbit/s.
    const busy = new Painter(desktop, 640, 260, 400);
    await busy.ready();
    const stopChurn = busy.churn();
    try {
      const page = await openFeedPage(context, `http://${desktop.hostName}.local:${link.port}`);
      // The first pictures measure the link; the codec follows.
      const stats = await waitFor(`the page to play ${codec}`, () => page.evaluate(([want, tagName]) => {
        const s = window.feedLog.stats.at(-1);
        return s && s.codec === want && window.feed.element.tagName === tagName ? s : undefined;
      }, [codec, tag]), 15000, 250).catch(async (e) => {
        t.diagnostic(`stats: ${JSON.stringify(await page.evaluate(() => window.feedLog.stats))}`);
        throw e;
      });
      if (mse) {
        const at = await page.evaluate(() => window.feed.element.currentTime);
        await sleep(1000);
        const later = await page.evaluate(() => window.feed.element.currentTime);
        assert.ok(later > at + 0.3, `the video stood at ${at} s, then ${later} s`);
        const size = await page.evaluate(() => [window.feed.size(), window.feed.element.videoWidth]);
        assert.equal(size[0].width, size[1], `feed.size() says ${JSON.stringify(size[0])}, the video is ${size[1]} wide`);
      }
      const ages = await square.ages(page, 8).catch(async (e) => {
        t.diagnostic(`log: ${JSON.stringify(await page.evaluate(() => ({ ...window.feedLog, el: window.feed.element.tagName,
          t: window.feed.element.currentTime, b: window.feed.element.buffered?.length && window.feed.element.buffered.end(0),
          err: window.feed.element.error?.message }))).slice(-3000)}`);
        throw e;
      });
      t.diagnostic(`${codec} ages through 10 Mbit/s: ${ages} ms; ${JSON.stringify(stats)}`);
      assert.ok(median(ages) < 400, `picture ages ${ages} ms through 10 Mbit/s`);
      const last = await page.evaluate(() => window.feedLog.stats.at(-1));
      t.diagnostic(`states ${await page.evaluate(() => window.feedLog.states)}; last stats ${JSON.stringify(last)}`);
      assert.equal(last.codec, codec);
      // Also where JPEG parts keep the link full: near the link's rate, never several times it.
      assert.ok(last.linkKbps > 2000 && last.linkKbps < 15000, `link measured at ${last.linkKbps} kbit/s`);
      assert.ok(last.rttMs >= 15, `round trip measured at ${last.rttMs} ms over 2 x 10 ms`);
      assert.deepEqual(await page.evaluate(() => window.feedLog.states), ["connecting", "live"]);
    } finally {
      await stopChurn();
      busy.child.kill("SIGKILL");
      await context.close();
    }
  });
}

test("a new size of the H.264 stream plays on in the same video, with one buffered range", async (t) => {
  const link = await slowLink(8016, 10);
  const context = await desktop.browser.newContext({ h264: true });
  const busy = new Painter(desktop, 640, 260, 400);
  await busy.ready();
  const stopChurn = busy.churn();
  try {
    const page = await openFeedPage(context, `http://${desktop.hostName}.local:${link.port}`);
    const warnings = [];
    page.on("console", (m) => { if (m.type() === "warning") warnings.push(m.text()); });
    await waitFor("the page to play h264", () => page.evaluate(
      () => (window.feed.element.tagName === "VIDEO" && window.feed.size().width > 0 ? true : undefined)), 15000, 250);
    await page.evaluate(() => { window.feed.element.dataset.first = "yes"; });
    // Smaller, then larger again: the level of the stream changes with its size.
    for (const quality of ["low", "high"]) {
      const before = await page.evaluate((q) => {
        window.feed.setQuality(q);
        return window.feed.size().width;
      }, quality);
      await waitFor(`a new size at ${quality}`, () => page.evaluate((w) => (window.feed.size().width !== w ? true : undefined), before), 8000, 100);
      const at = await page.evaluate(() => window.feed.element.currentTime);
      await sleep(700);
      const after = await page.evaluate(() => {
        const v = window.feed.element;
        return { first: v.dataset.first, time: v.currentTime, ranges: v.buffered.length, width: v.videoWidth,
                 size: window.feed.size() };
      });
      t.diagnostic(`${quality}: ${before} wide, then ${JSON.stringify(after)}; ${warnings}`);
      assert.equal(after.first, "yes", "the page made a new video for the new size");
      assert.equal(after.ranges, 1);
      assert.equal(after.size.width, after.width);
      assert.ok(after.time > at + 0.2, `the video stood at ${at} s, then ${after.time} s`);
    }
    const ages = await square.ages(page, 4);
    assert.ok(median(ages) < 400, `picture ages ${ages} ms after the size changed`);
    assert.deepEqual(warnings, []);
  } finally {
    await stopChurn();
    busy.child.kill("SIGKILL");
    await context.close();
  }
});

test("a viewer on a 2 Mbit/s link does not hold back a direct one", async (t) => {
  const link = await slowLink(8012, 2, 20);
  const slowContext = await desktop.browser.newContext({ h264: true });
  const fastContext = await desktop.browser.newContext({ h264: true });
  try {
    const slow = await openFeedPage(slowContext, `http://${desktop.hostName}.local:${link.port}`);
    const fast = await openFeedPage(fastContext, desktop.pageUrl.replace(/\/$/, ""));
    await sleep(1000);
    const ages = await square.ages(fast, 8);
    t.diagnostic(`direct ages beside a 2 Mbit/s viewer: ${ages} ms`);
    assert.ok(median(ages) < 150, `direct picture ages ${ages} ms beside a 2 Mbit/s viewer`);
    assert.ok(await slow.evaluate(() => window.feedLog.states.at(-1) === "live"));
  } finally {
    await slowContext.close();
    await fastContext.close();
  }
});

test("the picture is no larger than the page shows it, and grows when its area does", async () => {
  const context = await contextWithoutMse(desktop.browser);
  try {
    const page = await openFeedPage(context, desktop.pageUrl.replace(/\/$/, ""));
    const shape = (size) => Math.abs(size.width / size.height - desktop.width / desktop.height) < 0.02;
    // A 960x540 area of a 1280x720 screen: 0.8 of it fills the area, the full size shows nothing more.
    const small = await waitFor("a picture the size of its area", async () => {
      const size = await page.evaluate(() => window.feed.size());
      return size.width > 0 && size.width <= 1024 ? size : undefined;
    }, 10000, 100);
    assert.ok(shape(small), `the screen's shape: ${JSON.stringify(small)}`);
    await page.evaluate(() => Object.assign(document.getElementById("view").style, { width: "1280px", height: "720px" }));
    const large = await waitFor("the picture to grow with its area", async () => {
      const size = await page.evaluate(() => window.feed.size());
      return size.width === desktop.width ? size : undefined;
    }, 10000, 100).catch(async (e) => {
      throw new Error(`${e.message}: ${JSON.stringify(await page.evaluate(() => window.feedLog.stats.at(-1)))}`);
    });
    assert.ok(shape(large), `the screen's shape: ${JSON.stringify(large)}`);
  } finally {
    await context.close();
  }
});

test("a picture that does not decode leaves the one before on screen, and the next that does shows", async () => {
  const context = await contextWithoutMse(desktop.browser);
  try {
    const page = await openFeedPage(context, desktop.pageUrl.replace(/\/$/, ""));
    const warnings = [];
    page.on("console", (m) => { if (m.type() === "warning") warnings.push(m.text()); });
    const spot = [square.fx, square.fy];
    await square.ages(page, 1);  // white on screen
    const size = await page.evaluate(() => [window.feed.element.width, window.feed.element.height]);
    // From now on every picture fails to decode, as a broken one would.
    await page.evaluate(() => {
      window.realDecode = window.createImageBitmap;
      window.createImageBitmap = () => Promise.reject(new DOMException("broken picture", "InvalidStateError"));
    });
    await square.paint(false);
    await waitFor("a picture that did not decode", () => (warnings.some((w) => w.includes("did not decode")) ? true : undefined),
                  5000, 50);
    await sleep(300);
    assert.ok(await page.evaluate(shadeProbe, [...spot, true, 0]), "the picture before went from the screen");
    assert.deepEqual(await page.evaluate(() => [window.feed.element.width, window.feed.element.height]), size);
    // The screen changes again (a still one sends nothing new): that picture shows.
    await page.evaluate(() => { window.createImageBitmap = window.realDecode; });
    await square.ages(page, 1);
  } finally {
    await square.paint(false);
    await context.close();
  }
});

// In the page: every strip picture that arrives, as { whole, bytes, pieces: [[top, rows]] } in window.strips.
function logStrips() {
  window.strips = [];
  class Logged extends window.WebSocket {
    set onmessage(f) {
      super.onmessage = f && ((e) => {
        if (typeof e.data !== "string" && e.data.byteLength > 20 && new DataView(e.data).getUint8(0) === 4) {
          const v = new DataView(e.data);
          const pieces = [];
          for (let i = 0; i < v.getUint16(16, true); ++i) pieces.push([v.getUint16(20 + i * 8, true), v.getUint16(22 + i * 8, true)]);
          window.strips.push({ whole: (v.getUint8(1) & 1) === 1, height: v.getUint16(14, true), bytes: e.data.byteLength, pieces });
        }
        f(e);
      });
    }
    get onmessage() { return super.onmessage; }
  }
  window.WebSocket = Logged;
}

// In the page: the largest difference between the page's picture and a picture of /video_feed (the PC's
// screen at the same size, as another client sees it), as the mean of |a - b| over the channels of each
// 16x16 block; null while /video_feed has shown nothing.
async function differenceFromScreen() {
  const img = new Image();
  img.src = `/video_feed?t=${Date.now()}`;
  await new Promise((resolve) => { img.onload = resolve; setTimeout(resolve, 3000); });
  if (!img.naturalWidth) return null;
  const shown = window.feed.element;
  const [w, h] = [shown.width, shown.height];
  const pixels = (source) => {
    const g = new OffscreenCanvas(w, h).getContext("2d", { willReadFrequently: true });
    g.drawImage(source, 0, 0, w, h);
    return g.getImageData(0, 0, w, h).data;
  };
  const a = pixels(shown), b = pixels(img), feed = [img.naturalWidth, img.naturalHeight];
  img.src = "";
  let worst = 0;
  for (let by = 0; by + 16 <= h; by += 16) {
    for (let bx = 0; bx + 16 <= w; bx += 16) {
      let sum = 0;
      for (let y = by; y < by + 16; ++y) {
        for (let x = bx; x < bx + 16; ++x) {
          const i = (y * w + x) * 4;
          sum += Math.abs(a[i] - b[i]) + Math.abs(a[i + 1] - b[i + 1]) + Math.abs(a[i + 2] - b[i + 2]);
        }
      }
      worst = Math.max(worst, sum / (16 * 16 * 3));
    }
  }
  return { worst, size: [w, h], feed };
}

test("after parts of the screen change the canvas shows the PC's screen, and strips that did not change are not sent again", async (t) => {
  const context = await contextWithoutMse(desktop.browser);
  await context.addInitScript(logStrips);
  // A second square far below the measured one, in other strips of the picture.
  const other = new Painter(desktop, 900, 560, 60);
  await other.ready();
  try {
    await other.fill([200, 40, 40]);
    const page = await openFeedPage(context, desktop.pageUrl.replace(/\/$/, ""));
    await square.ages(page, 1);
    const first = await page.evaluate(() => window.strips[0]);
    assert.ok(first.whole, `the first picture came whole: ${JSON.stringify(first)}`);
    // The setting settles at the top (a new one sends everything again, as it changes every strip), where a
    // changing screen takes it.
    const stopChurn = other.churn();
    await waitFor("the highest setting", () => page.evaluate(() => (window.feedLog.stats.at(-1)?.quality === 85 ? true : undefined)),
                  15000, 250).finally(stopChurn);
    await other.fill([200, 40, 40]);
    await sleep(1000);
    await page.evaluate(() => { window.strips = []; });
    // The rows of the picture that each square covers, and a strip's worth around them.
    const rows = (p, size) => [Math.floor((p.fy * desktop.height - size / 2) * first.height / desktop.height) - 64,
                               Math.ceil((p.fy * desktop.height + size / 2) * first.height / desktop.height) + 64];
    const near = (band) => (piece) => piece[0] < band[1] && piece[0] + piece[1] > band[0];
    const ages = await square.ages(page, 2);
    await other.fill([40, 40, 220]);
    await sleep(600);
    const sent = await page.evaluate(() => window.strips);
    t.diagnostic(`ages ${ages} ms; after the changes: ${JSON.stringify(sent)}; the first picture ${first.bytes} bytes`);
    assert.ok(sent.length >= 3, `${sent.length} pictures for three changes`);
    for (const m of sent) {
      assert.ok(!m.whole && m.pieces.every((p) => near(rows(square, 80))(p) || near(rows(other, 60))(p)),
                `a picture with strips that did not change: ${JSON.stringify(m)}`);
      assert.ok(m.bytes < first.bytes / 2, `a picture of ${m.bytes} bytes, the whole one ${first.bytes}`);
    }
    const difference = await page.evaluate(differenceFromScreen);
    t.diagnostic(`the page's picture against /video_feed: ${JSON.stringify(difference)}`);
    assert.ok(difference, "/video_feed showed nothing");
    assert.deepEqual(difference.size, difference.feed);
    assert.ok(difference.worst < 12, `a block of the page's picture differs from the screen by ${difference.worst}`);
  } finally {
    other.child.kill("SIGKILL");
    await context.close();
  }
});

test("a strip that does not decode is sent again, without waiting for the screen to change", async () => {
  const context = await contextWithoutMse(desktop.browser);
  await context.addInitScript(logStrips);
  try {
    const page = await openFeedPage(context, desktop.pageUrl.replace(/\/$/, ""));
    const warnings = [];
    page.on("console", (m) => { if (m.type() === "warning") warnings.push(m.text()); });
    await square.ages(page, 1);
    const white = !square.white;
    await sleep(300);
    // The next decode fails, as a broken strip would; the ones after it work.
    await page.evaluate(() => {
      window.strips = [];
      const real = window.createImageBitmap;
      let broken = 1;
      window.createImageBitmap = (...a) => (broken-- > 0 ? Promise.reject(new DOMException("broken strip", "InvalidStateError"))
                                                          : real.apply(window, a));
    });
    const seen = page.evaluate(shadeProbe, [square.fx, square.fy, white, 5000]);
    await square.paint(white);
    assert.ok(await seen, "the square's new shade never showed");
    assert.ok(warnings.some((w) => w.includes("did not decode")), `warnings: ${warnings}`);
    const sent = await page.evaluate(() => window.strips);
    assert.ok(sent.length >= 2 && !sent[0].whole && sent.slice(1).some((m) => m.whole),
              `the broken picture, then all of it again: ${JSON.stringify(sent)}`);
  } finally {
    await context.close();
  }
});

// The setting a stats report names, as one number that grows with the ladder (scale first, then quality).
const rank = (s) => s.scale * 1000 + s.quality;

test("Auto lowers the JPEG setting on a slow link and raises it again when the link recovers", async (t) => {
  const link = await slowLink(8014, 40, 10);
  // The JPEG ladder: a browser that plays H.264 would get that on the slow link.
  const context = await contextWithoutMse(desktop.browser);
  const busy = new Painter(desktop, 700, 300, 400);
  await busy.ready();
  const stopChurn = busy.churn();
  try {
    const page = await openFeedPage(context, `http://${desktop.hostName}.local:${link.port}`);
    const latest = () => page.evaluate(() => window.feedLog.stats.at(-1));
    await sleep(6000);
    const fast = await latest();
    t.diagnostic(`40 Mbit/s: ${JSON.stringify(fast)}`);
    link.mbps = 2;
    const slow = await waitFor("a lower setting on 2 Mbit/s", async () => {
      const s = await latest();
      return rank(s) < rank(fast) && s.scale <= 0.5 ? s : undefined;
    }, 10000, 250);
    t.diagnostic(`2 Mbit/s: ${JSON.stringify(slow)}`);
    await sleep(3000);
    const settled = await latest();
    assert.ok(settled.fps >= 10, `only ${settled.fps} pictures a second on the slow link: ${JSON.stringify(settled)}`);
    link.mbps = 40;
    const again = await waitFor("a higher setting once the link is back", async () => {
      const s = await latest();
      return rank(s) > rank(settled) ? s : undefined;
    }, 20000, 250);
    t.diagnostic(`40 Mbit/s again: ${JSON.stringify(again)}`);
  } finally {
    await stopChurn();
    busy.child.kill("SIGKILL");
    await context.close();
  }
});

test("after a server restart the picture comes back, and attempts meanwhile leave no connection open", async () => {
  const link = await slowLink(8013, 50, 5);
  const context = await desktop.browser.newContext();
  try {
    const page = await openFeedPage(context, `http://${desktop.hostName}.local:${link.port}`);
    assert.equal(link.open("/ws/video"), 1);
    await desktop.stopServer();
    await waitFor("the page to notice", () => page.evaluate(
      () => (["stalled", "connecting"].includes(window.feedLog.states.at(-1)) ? true : undefined)), 5000);
    // Several attempts fail meanwhile; none stays open.
    for (let i = 0; i < 8; ++i) {
      await sleep(500);
      assert.ok(link.open("/ws/video") <= 1, `${link.open("/ws/video")} connections open while the server is down`);
    }
    await desktop.startServer();
    await waitFor("the picture to come back", () => page.evaluate(
      () => (window.feedLog.states.at(-1) === "live" ? true : undefined)), 15000);
    const ages = await square.ages(page, 2);
    assert.ok(median(ages) < 1000, `ages ${ages} after the restart`);
    assert.equal(link.open("/ws/video"), 1);
  } finally {
    await context.close();
  }
});
