// Where the age of a direct viewer's JPEG picture goes, in Debian's Chromium against the real server: per
// sample (the square changes shade, as in bench_stream.mjs), the painter's X round trip, the time until the
// capture of the first picture that shows the change (its arrival in the page less its age on leaving the
// server), that age, and from its arrival to the probe's sight of it (the page's decode and drawing). Then
// the probe's own cost per look, the decode of the last pictures (createImageBitmap, and an <img>'s
// decode()), and the same probe against /video_feed in an <img>. Medians of one run.
//   node trace_age.mjs [SAMPLES] [--view WxH] [--quality auto|low|medium|high]
import { setTimeout as sleep } from "node:timers/promises";
import { Desktop } from "../../tests/browser/harness.mjs";
import { openFeedPage, shadeProbe, median } from "../../tests/browser/feed-page.mjs";
import { startScene } from "./scene.mjs";

const option = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : fallback;
};
const samples = Number(process.argv[2]) || 10;
const query = `?view=${option("--view", "960x540")}&quality=${option("--quality", "auto")}`;
const desktop = new Desktop(1920, 1080);
const { square, stopChurn } = await startScene(desktop);

// Keeps the last pictures the page received, with when they arrived and their age on leaving the server:
// their JPEG files (one, or the strips sent, each with its top row and height).
function keepPictures() {
  const log = (window.traced = []);
  const filesOf = (data) => {
    const v = new DataView(data);
    if (v.getUint8(0) === 1) return [{ top: 0, rows: v.getUint16(14, true), jpeg: data.slice(16) }];
    const files = [];
    let at = 20 + v.getUint16(16, true) * 8;
    for (let i = 0; i < v.getUint16(16, true); ++i) {
      const entry = 20 + i * 8, length = v.getUint32(entry + 4, true);
      files.push({ top: v.getUint16(entry, true), rows: v.getUint16(entry + 2, true), jpeg: data.slice(at, at + length) });
      at += length;
    }
    return files;
  };
  class Traced extends window.WebSocket {
    set onmessage(f) {
      super.onmessage = f && ((e) => {
        const kind = typeof e.data !== "string" && e.data.byteLength > 16 && new DataView(e.data).getUint8(0);
        if (kind === 1 || kind === 4) {
          const v = new DataView(e.data);
          log.push({ at: performance.timeOrigin + performance.now(), ageUs: v.getUint32(8, true),
                     width: v.getUint16(12, true), height: v.getUint16(14, true),
                     bytes: e.data.byteLength, files: filesOf(e.data) });
          if (log.length > 40) log.shift();
        }
        f(e);
      });
    }
    get onmessage() { return super.onmessage; }
  }
  window.WebSocket = Traced;
}

// In the page: the first kept picture since `after` that shows the square white (or black).
async function firstShowing([fx, fy, white, after]) {
  for (const m of window.traced) {
    if (m.at < after) continue;
    const y = Math.round(fy * m.height);
    const file = m.files.find((f) => f.top <= y - 1 && y + 2 <= f.top + f.rows);
    if (!file) continue;
    const bitmap = await createImageBitmap(new Blob([file.jpeg], { type: "image/jpeg" })).catch(() => null);
    if (!bitmap) continue;
    const g = new OffscreenCanvas(3, 3).getContext("2d");
    g.drawImage(bitmap, Math.round(fx * bitmap.width) - 1, y - file.top - 1, 3, 3, 0, 0, 3, 3);
    const d = g.getImageData(0, 0, 3, 3).data;
    let sum = 0;
    for (let i = 0; i < d.length; i += 4) sum += (d[i] + d[i + 1] + d[i + 2]) / 3;
    if (white ? sum / 9 > 200 : sum / 9 < 50) return { at: m.at, ageMs: m.ageUs / 1000, bytes: m.bytes };
  }
  return null;
}

// In the page: the probe's cost per look and the decode of the last pictures, medians in ms.
async function costs() {
  const mid = (v) => Number(v.sort((a, b) => a - b)[v.length >> 1].toFixed(1));
  const g = Object.assign(document.createElement("canvas"), { width: 3, height: 3 })
    .getContext("2d", { willReadFrequently: true });
  const looks = [];
  for (let i = 0; i < 60; ++i) {
    await new Promise((r) => requestAnimationFrame(r));
    const t = performance.now();
    g.drawImage(window.feed.element, 100, 100, 3, 3, 0, 0, 3, 3);
    g.getImageData(0, 0, 3, 3);
    looks.push(performance.now() - t);
  }
  // A picture's files decode side by side, as the page decodes them.
  const timed = async (decode) => {
    const v = [];
    for (const m of window.traced.slice(-10)) {
      const t = performance.now();
      await Promise.all(m.files.map((f) => decode(new Blob([f.jpeg], { type: "image/jpeg" }))));
      v.push(performance.now() - t);
    }
    return mid(v);
  };
  return {
    probeLook: mid(looks),
    createImageBitmap: await timed(async (b) => (await createImageBitmap(b)).close()),
    imgDecode: await timed(async (b) => {
      const img = new Image();
      img.src = URL.createObjectURL(b);
      await img.decode();
      URL.revokeObjectURL(img.src);
    }),
  };
}

const rows = [];
const context = await desktop.browser.newContext();
await context.addInitScript(keepPictures);
const page = await openFeedPage(context, desktop.pageUrl.replace(/\/$/, ""), query);
await sleep(4000);
for (let i = 0; i < samples; ++i) {
  const white = i % 2 === 0;
  const seen = page.evaluate(shadeProbe, [square.fx, square.fy, white, 5000]);
  await sleep(30);
  const asked = Date.now();
  await square.paint(white);
  const painted = Date.now();
  const at = await seen;
  const m = at && await page.evaluate(firstShowing, [square.fx, square.fy, white, asked]);
  if (!m) {
    console.log(`sample ${i}: ${at ? "no kept picture shows the change" : "the page never showed it"}`);
    continue;
  }
  rows.push({ total: at - asked, x: painted - asked, capture: m.at - m.ageMs - asked, leave: m.ageMs,
              shown: at - m.at, kib: m.bytes / 1024 });
  await sleep(150);
}
const cost = await page.evaluate(costs);
const stats = (await page.evaluate(() => window.feedLog.stats.slice(-3))).at(-1);
await context.close();
const mid = (k) => median(rows.map((r) => r[k])).toFixed(1);
console.log(`page's picture (${stats.codec} ${stats.scale}/${stats.quality}, ${stats.fps} pictures/s, ${mid("kib")} KiB), ` +
            `medians of ${rows.length}: age ${mid("total")} ms = X ${mid("x")} + to the capture ${mid("capture")} + ` +
            `capture to leaving ${mid("leave")} + arrival to shown ${mid("shown")}`);
console.log(`probe's look ${cost.probeLook} ms; decode of a picture: createImageBitmap ${cost.createImageBitmap} ms, ` +
            `<img> decode() ${cost.imgDecode} ms`);

const mjpeg = await desktop.browser.newContext();
const reference = await mjpeg.newPage();
await reference.goto(`${desktop.pageUrl}api/health`);
await reference.evaluate(() => {
  document.documentElement.innerHTML = '<body style="margin:0;background:#000"><img src="/video_feed" ' +
    'style="display:block;width:960px;height:540px;object-fit:contain"></body>';
  window.feed = { element: document.querySelector("img") };
});
await sleep(3000);
const ages = await square.ages(reference, samples);
console.log(`/video_feed in an <img>: age p50 ${median(ages)} ms (${ages.join(",")})`);
await mjpeg.close();
await stopChurn();
await desktop.stop();
