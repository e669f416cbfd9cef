// The page's picture channel on slow links in WebKit (the engine of every iPhone browser): Debian's WebKitGTK
// MiniBrowser through WebKitWebDriver against the real server, on the same links, screen, busy area and
// age measure as bench_stream.mjs's Chromium rows. WebKit asks for JPEG pictures, so every row is JPEG;
// the setting column says which the server chose. Each row has its bound beside it: an age under 1.5 times
// the Chromium target and at least the target's pictures a second divided by 1.5.
// Each viewer is a MiniBrowser of its own on an X screen of its own (one window each, so that neither is a
// hidden tab). The shade probe runs in the page as in Chromium, through WebDriver's asynchronous script
// (drawImage of the shown <img> into a canvas on every animation frame; WebKitGTK's frames come about every
// 18 ms here, Chromium's every 16.7). Under Xvfb WebKit composites through Mesa's software GL (llvmpipe):
// a page showing 1080p pictures took about 1.6 CPUs, so a second browser on the bench's cores takes CPU
// from the one measured.
// Figures are medians of one run; `--quick` takes fewer samples.

import { setTimeout as sleep } from "node:timers/promises";
import { Desktop } from "../../tests/browser/harness.mjs";
import { SlowLink } from "../../tests/browser/relay.mjs";
import { openFeedPage } from "../../tests/browser/feed-page.mjs";
import { WebKit, driverPath, miniBrowser } from "../../tests/browser/webdriver.mjs";
import { Rows, startScene } from "./scene.mjs";

if (!driverPath() || !miniBrowser()) {
  console.error("WebKitWebDriver and WebKitGTK's MiniBrowser are needed (package webkit2gtk-driver)");
  process.exit(2);
}
const quick = process.argv.includes("--quick");
const samples = quick ? 6 : 15;
const desktop = new Desktop(1920, 1080, { chromium: false });
// The Chromium targets per link (ms, pictures/s), and WebKit's bound: 1.5 times as far from ideal.
const TARGETS = { 0: [60, 0], 20: [100, 40], 10: [150, 30], 5: [250, 20] };
const boundOf = (mbps) => ({ maxAgeMs: TARGETS[mbps][0] * 1.5, minFps: Math.ceil(TARGETS[mbps][1] / 1.5) });

const rows = new Rows();
let port = 8100;
async function viewer(mbps, nice = 0) {
  const webkit = new WebKit({}, { nice });
  let link = null;
  try {
    await webkit.start();
    let origin = "http://127.0.0.1:8000";
    if (mbps) {
      link = new SlowLink({ port: port++, mbps, delayMs: 10 });
      await link.start();
      origin = `http://127.0.0.1:${link.port}`;
    }
    const page = await openFeedPage({ newPage: async () => webkit.asPage() }, origin);
    return { page, close: async () => { await webkit.stop(); await link?.stop(); } };
  } catch (e) {
    await webkit.stop();
    await link?.stop();
    throw e;
  }
}
async function measure(name, page, square, bound) {
  const ages = await square.ages(page, samples, 150);
  rows.add(name, ages, await page.evaluate(() => window.feedLog.stats.slice(-5)), bound);
}

const { square, stopChurn } = await startScene(desktop);
try {
  for (const mbps of [0, 20, 10, 5]) {
    const v = await viewer(mbps);
    try {
      await sleep(4000);  // the setting settles
      await measure(mbps ? `${mbps} Mbit/s` : "direct", v.page, square, boundOf(mbps));
    } finally {
      await v.close();
    }
  }
  // The slow viewer stands for another device: at the lowest CPU priority, so that the two browsers, which
  // render on the CPU here, do not take the bench's few cores from each other; then the same at one priority.
  for (const [name, nice] of [["direct beside a 5 Mbit/s viewer", 19],
                              ["the same, both browsers at one CPU priority", 0]]) {
    const slow = await viewer(5, nice);
    const fast = await viewer(0);
    try {
      await sleep(4000);
      await measure(name, fast.page, square, boundOf(0));
    } finally {
      await slow.close();
      await fast.close();
    }
  }
} finally {
  await stopChurn();
  await desktop.stop();
}
rows.print();
