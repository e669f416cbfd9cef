// The page's picture channel on slow links, in Debian's Chromium against the real server: the age of the
// shown picture (a square on the PC's screen changes shade and the page is watched until its picture does)
// and the pictures shown a second, per link, beside a busy area of noise on a 1920x1080 screen; then the
// server's CPU with one viewer and with four on four links, and its memory with the four. Chromium plays
// H.264, so the server chooses per link: JPEG where the link carries it at a good rate, H.264 where not
// (the setting column says which). The encode cost of the two codecs is bench_stream_encode's.
// Pages show the picture in a 960x540 area, which the server's pictures need not exceed; one row shows it
// in a 1920x1080 area. The first row is the probe's floor: /video_feed in an <img>.
// Links are a relay of the bench's own that limits the rate and delays 10 ms each way; what the link cannot
// carry yet waits in the relay without bound, as in a network with a deep buffer.
// Figures are medians of one run. `--quick` takes fewer samples and leaves out the minute-long run;
// `--deep` runs only that: a minute at 5 Mbit/s, the age sampled throughout, its first and last 10 s
// side by side (the age must not grow). `--cpu` runs only the CPU measure, in turns (see cpuTurn).

import { readFileSync } from "node:fs";
import { setTimeout as sleep } from "node:timers/promises";
import { Desktop } from "../../tests/browser/harness.mjs";
import { SlowLink } from "../../tests/browser/relay.mjs";
import { openFeedPage, median } from "../../tests/browser/feed-page.mjs";
import { Rows, settingOf, startScene } from "./scene.mjs";

const quick = process.argv.includes("--quick");
const deepOnly = process.argv.includes("--deep");
const samples = quick ? 6 : 15;
// `--cpu [ROUNDS] [--hold S]`: only the server's CPU with one viewer and with four, ROUNDS turns (3 unless
// given), each turn's figures and the medians; `--hold S` keeps each turn's four viewers up S s longer.
const cpuAt = process.argv.indexOf("--cpu"), cpuOnly = cpuAt >= 0;
const cpuRounds = cpuOnly && Number(process.argv[cpuAt + 1]) > 0 ? Number(process.argv[cpuAt + 1]) : 3;
const holdAt = process.argv.indexOf("--hold");
const holdS = holdAt >= 0 ? Number(process.argv[holdAt + 1]) || 0 : 0;
const desktop = new Desktop(1920, 1080);

function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return (Number(fields[11]) + Number(fields[12])) / 100;  // utime + stime, in ticks of 1/100 s
}
function rssMiB(pid) {
  const line = readFileSync(`/proc/${pid}/status`, "utf8").split("\n").find((l) => l.startsWith("VmRSS:"));
  return Number(line.split(/\s+/)[1]) / 1024;
}
async function cpuShare(pid, ms) {
  const start = cpuSeconds(pid);
  await sleep(ms);
  return (cpuSeconds(pid) - start) / (ms / 1000);
}

const rows = new Rows();
let port = 8100;
async function viewer(mbps, query = "", h264 = true) {
  // Pages that play H.264, as Chromium's do; the server chooses per link.
  const context = await desktop.browser.newContext({ h264 });
  let origin = desktop.pageUrl.replace(/\/$/, ""), link = null;
  if (mbps) {
    link = new SlowLink({ port: port++, mbps, delayMs: 10 });
    await link.start();
    origin = `http://${desktop.hostName}.local:${link.port}`;
  }
  const page = await openFeedPage(context, origin, query);
  return { page, close: async () => { await context.close(); await link?.stop(); } };
}
const addRow = (name, ages, stats) => rows.add(name, ages, stats);
async function measure(name, page, square, pauseMs = 150) {
  const ages = await square.ages(page, samples, pauseMs);
  addRow(name, ages, await page.evaluate(() => window.feedLog.stats.slice(-5)));
}
// The probe's floor: /video_feed (MJPEG at the global settings, 0.8 / q60 by default) in an <img>, direct.
async function mjpegReference() {
  const context = await desktop.browser.newContext();
  const page = await context.newPage();
  await page.goto(`${desktop.pageUrl}api/health`);
  await page.evaluate(() => {
    document.documentElement.innerHTML = '<body style="margin:0;background:#000"><img src="/video_feed" ' +
      'style="display:block;width:960px;height:540px;object-fit:contain"></body>';
    window.feed = { element: document.querySelector("img") };
  });
  await sleep(3000);
  const ages = await square.ages(page, samples, 150);
  rows.rows.push({ name: "/video_feed in an <img>, direct (reference)", age: median(ages), fps: "", setting: "mjpeg 0.8/60" });
  console.log(`/video_feed in an <img>: age p50 ${median(ages)} ms (${ages.join(",")})`);
  await context.close();
}
// A minute on 5 Mbit/s through the relay's deep buffer, the age sampled all the while: the first and the
// last 10 s.
async function deepRun() {
  const v = await viewer(5);
  await sleep(4000);
  const start = Date.now(), firstStats = await v.page.evaluate(() => window.feedLog.stats.length);
  const timed = [];
  // Two at a time: the square turns white, then black again, so every sample is a change.
  while (Date.now() - start < 60000) {
    const at = Date.now() - start;
    for (const age of await square.ages(v.page, 2)) timed.push({ at, age });
  }
  const stats = (await v.page.evaluate(() => window.feedLog.stats)).slice(firstStats);
  const within = (from, to) => timed.filter((s) => s.at >= from && s.at < to).map((s) => s.age);
  addRow("5 Mbit/s deep buffer, first 10 s", within(0, 10000), stats.slice(0, 10));
  addRow("5 Mbit/s deep buffer, last 10 s", within(50000, 60000), stats.slice(-10));
  const all = timed.map((s) => s.age);
  console.log(`deep buffer: ${all.length} samples over 60 s, p50 ${median(all)} ms, highest ${Math.max(...all)} ms`);
  await v.close();
}

async function hold(what, seconds) {
  if (seconds <= 0) return;
  console.log(`holding ${what} ${seconds} s: server PID ${desktop.server.pid}`);
  await sleep(seconds * 1000);
}
// The server's CPU with one direct viewer, then with four on four links (direct, 20, 10, 5 Mbit/s), 10 s
// each once the setting has settled; with `jpegFast` the direct and 20 Mbit/s pages play no H.264 (they get
// JPEG whatever their link reads), the other two choose as they like: the mix of codecs the four settle at on
// a machine where the pages' answers come in time. `holdS` keeps the one and then the four up that much
// longer (for a profiler), naming the server's process. Returns the two shares.
async function cpuTurn({ holdS = 0, jpegFast = false } = {}) {
  const one = await viewer(0);
  await sleep(4000);
  const cpuOne = await cpuShare(desktop.server.pid, 10000);
  await hold("the 1 viewer", holdS);
  await one.close();
  const four = [];
  for (const mbps of [0, 20, 10, 5]) four.push(await viewer(mbps, "", !(jpegFast && mbps !== 10 && mbps !== 5)));
  await sleep(5000);
  const cpuFour = await cpuShare(desktop.server.pid, 10000);
  const rss = rssMiB(desktop.server.pid);
  const settings = [];
  for (const v of four) settings.push(settingOf((await v.page.evaluate(() => window.feedLog.stats.at(-1)))));
  console.log(`server CPU: 1 direct viewer ${cpuOne.toFixed(2)} CPUs, 4 viewers (direct, 20, 10, 5 Mbit/s` +
              `${jpegFast ? "; direct and 20 without H.264" : ""}) ${cpuFour.toFixed(2)} CPUs ` +
              `(${(cpuFour / cpuOne).toFixed(2)}x); RSS with the 4: ${rss.toFixed(0)} MiB; the 4 at ${settings.join(", ")}`);
  await hold("the 4 viewers", holdS);
  for (const v of four) await v.close();
  return { cpuOne, cpuFour };
}

const { square, stopChurn } = await startScene(desktop);
try {
  if (deepOnly) {
    await deepRun();
  } else if (cpuOnly) {
    // In turns: the four as their links take them, then with the fast two on JPEG.
    for (const jpegFast of [false, true]) {
      const turns = [];
      for (let i = 0; i < cpuRounds; ++i) turns.push(await cpuTurn({ holdS, jpegFast: jpegFast }));
      const one = median(turns.map((t) => t.cpuOne)), four = median(turns.map((t) => t.cpuFour));
      console.log(`server CPU over ${cpuRounds} turns${jpegFast ? ", direct and 20 without H.264" : ""}, medians: ` +
                  `1 viewer ${one.toFixed(2)}, 4 viewers ${four.toFixed(2)} CPUs; ratios ` +
                  turns.map((t) => (t.cpuFour / t.cpuOne).toFixed(2)).join(", "));
    }
  } else {
    await mjpegReference();
    for (const mbps of [0, 20, 10, 5]) {
      const v = await viewer(mbps);
      await sleep(4000);  // the setting settles
      await measure(mbps ? `${mbps} Mbit/s` : "direct", v.page, square);
      await v.close();
    }
    // The page's picture area as large as the screen: no smaller picture would show the same.
    for (const mbps of [0, 20]) {
      const v = await viewer(mbps, "?view=1920x1080");
      await sleep(4000);
      await measure(`${mbps ? `${mbps} Mbit/s` : "direct"}, shown at 1920x1080`, v.page, square);
      await v.close();
    }
    if (!quick) await deepRun();
    {
      const slow = await viewer(5);
      const fast = await viewer(0);
      await sleep(4000);
      await measure("direct beside a 5 Mbit/s viewer", fast.page, square);
      await slow.close();
      await fast.close();
    }
    await cpuTurn();
  }
} finally {
  await stopChurn();
  await desktop.stop();
}
rows.print();
