// What the server holds in memory with H.264 pages on the picture channel: its RSS before any viewer and
// with one page per link given (default four: 20, 10, 5 and 3 Mbit/s, each slow enough for H.264), read
// from /proc (VmRSS, the anonymous and file-backed shares of smaps_rollup, threads), with the pictures a
// second each page shows and the codec it got, so that a saving that costs frames shows as such; the
// server's CPU with the first page alone and with all of them; and its RSS 3 s after they have left. The
// busy screen is bench_stream.mjs's: a 1920x1080 desktop with an area of noise repainted about 60 times a
// second. The sizes the pages settle at follow the measured links, which a loaded machine misreads:
// compare runs at the same sizes, or hold them with `--sizes`: each page's view is then as large as the
// screen at that scale, which caps its picture there, the server holds H.264 pictures at the largest of
// them (VELMORA_HOLD_H264_SCALE) whatever the links measure, and every link is 8 Mbit/s unless given
// (H.264, not JPEG, for a view of 0.8 or less). `--smaps` lists the mappings that hold the most (by RSS)
// before any viewer and with them all.
//
//   bench/stream/run.sh --memory [MBPS,MBPS,...] [--sizes S,S,...] [--smaps]

import { readFileSync } from "node:fs";
import { setTimeout as sleep } from "node:timers/promises";
import { Desktop } from "../../tests/browser/harness.mjs";
import { SlowLink } from "../../tests/browser/relay.mjs";
import { openFeedPage, Painter, median } from "../../tests/browser/feed-page.mjs";

const args = process.argv.slice(2);
const sizesAt = args.indexOf("--sizes");
const sizes = sizesAt >= 0 ? args[sizesAt + 1].split(",").map(Number) : null;
const given = args.find((a, i) => /^[0-9.,]+$/.test(a) && args[i - 1] !== "--sizes");
const links = (given || (sizes ? sizes.map(() => 8).join(",") : "20,10,5,3")).split(",").map(Number);
const listMappings = args.includes("--smaps");
const desktop = new Desktop(1920, 1080, sizes ? { serverEnv: { VELMORA_HOLD_H264_SCALE: String(Math.max(...sizes)) } } : {});

function memory(pid) {
  const kib = (text, key) => Number(new RegExp(`^${key}:\\s+(\\d+)`, "m").exec(text)?.[1] ?? NaN);
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
  return {
    rss: kib(status, "VmRSS") / 1024,
    anon: kib(rollup, "Anonymous") / 1024,
    file: (kib(rollup, "Rss") - kib(rollup, "Anonymous")) / 1024,
    threads: kib(status, "Threads"),
  };
}
function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return (Number(fields[11]) + Number(fields[12])) / 100;  // utime + stime, in ticks of 1/100 s
}
async function cpuShare(pid, ms) {
  const start = cpuSeconds(pid);
  await sleep(ms);
  return (cpuSeconds(pid) - start) / (ms / 1000);
}
// The mappings holding 64 KiB or more of resident memory, largest first, by what they map (anonymous
// ones as "[anon]").
function largestMappings(pid) {
  const byName = new Map();
  let name = "";
  for (const line of readFileSync(`/proc/${pid}/smaps`, "utf8").split("\n")) {
    const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (head) name = head[1] || "[anon]";
    const rss = /^Rss:\s+(\d+)/.exec(line);
    if (rss) byName.set(name, (byName.get(name) || 0) + Number(rss[1]));
  }
  return [...byName].filter(([, kib]) => kib >= 64).sort((a, b) => b[1] - a[1])
    .map(([n, kib]) => `  ${(kib / 1024).toFixed(1).padStart(6)} MiB  ${n}`).join("\n");
}
const shown = (m) => `RSS ${m.rss.toFixed(1)} MiB (anonymous ${m.anon.toFixed(1)}, files ${m.file.toFixed(1)}), ` +
                     `${m.threads} threads`;

await desktop.start();
const busy = new Painter(desktop, 1200, 600, 240);
await busy.ready();
const stopChurn = busy.churn(16);
const viewers = [];
try {
  await sleep(2000);
  const idle = memory(desktop.server.pid);
  console.log(`no viewer: ${shown(idle)}`);
  if (listMappings) console.log(largestMappings(desktop.server.pid));
  let port = 8100;
  let cpuOne = 0;
  for (const [i, mbps] of links.entries()) {
    if (viewers.length === 1) {
      await sleep(15000);
      cpuOne = await cpuShare(desktop.server.pid, 10000);
    }
    const context = await desktop.browser.newContext({ h264: true });
    let link = null, origin = desktop.pageUrl.replace(/\/$/, "");
    if (mbps) {
      link = new SlowLink({ port: port++, mbps, delayMs: 10 });
      await link.start();
      origin = `http://${desktop.hostName}.local:${link.port}`;
    }
    const view = sizes ? `?view=${Math.round(1920 * sizes[i])}x${Math.round(1080 * sizes[i])}` : "";
    viewers.push({ mbps, context, link, page: await openFeedPage(context, origin, view) });
  }
  // Long enough for every page to settle on its codec (a switch waits for two measures, 5 s apart).
  await sleep(15000);
  const cpuAll = await cpuShare(desktop.server.pid, 10000);
  const peaks = [];
  for (let i = 0; i < 5; ++i) {
    peaks.push(memory(desktop.server.pid));
    await sleep(1000);
  }
  const last = peaks.at(-1);
  for (const v of viewers) {
    const stats = await v.page.evaluate(() => window.feedLog.stats.slice(-5));
    const s = stats.at(-1) || {};
    const setting = s.codec === "h264" ? `h264 ${s.scale}` : `jpeg ${s.scale}/${s.quality}`;
    console.log(`${v.mbps ? `${v.mbps} Mbit/s` : "direct"}: ${median(stats.map((x) => x.fps))} pictures/s, ${setting}`);
  }
  console.log(`${viewers.length} viewers: ${shown(last)}; RSS median of 5 reads ` +
              `${median(peaks.map((m) => m.rss)).toFixed(1)} MiB`);
  if (listMappings) console.log(largestMappings(desktop.server.pid));
  console.log(`server CPU: the first page alone ${cpuOne.toFixed(2)} CPUs, all ${viewers.length} ` +
              `${cpuAll.toFixed(2)} CPUs (${(cpuAll / cpuOne).toFixed(2)}x)`);
  // What stays once they have gone: their encoders' memory should go back to the system.
  while (viewers.length) {
    const v = viewers.pop();
    await v.context.close();
    await v.link?.stop();
  }
  await sleep(3000);
  console.log(`after the viewers left: ${shown(memory(desktop.server.pid))}`);
} finally {
  for (const v of viewers) {
    await v.context.close();
    await v.link?.stop();
  }
  await stopChurn();
  await desktop.stop();
}
