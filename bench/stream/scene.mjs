// What the stream benches share: the screen they measure on, and their rows.
// The rows: one a link, the age of the shown picture (median of the samples), the pictures
// shown a second and the codec and setting the page ended on; printed as they come and as a table at the end.
// A row may carry the bound it must meet (`maxAgeMs`, `minFps`), which the table then shows beside it.

import { Painter, median } from "../../tests/browser/feed-page.mjs";

// Starts `desktop` (1920x1080) with a busy area of noise repainted about 60 times a second, as a video playing
// in a corner, and the square whose shade the age is measured by. Returns the square and the function that
// stops the noise.
export async function startScene(desktop) {
  await desktop.start();
  const busy = new Painter(desktop, 1200, 600, 240);
  const square = new Painter(desktop, 300, 300, 120);
  await busy.ready();
  await square.ready();
  return { square, stopChurn: busy.churn(16) };
}

export const settingOf = (s) => (s.codec === "h264" ? `h264 ${s.scale}` : `jpeg ${s.scale}/${s.quality}`);

export class Rows {
  constructor() { this.rows = []; }

  // `stats` are the page's onStats reports over the samples (feedLog.stats).
  add(name, ages, stats, bound = null) {
    const fps = median(stats.map((s) => s.fps));
    const setting = settingOf(stats.at(-1));
    const row = { name, age: median(ages), fps, setting, bound };
    this.rows.push(row);
    // What the page's link meter read: the rate and round trip the server reports to it.
    const kbps = median(stats.map((s) => s.linkKbps)), rtt = median(stats.map((s) => s.rttMs));
    console.log(`${name}: age p50 ${row.age} ms (${ages.join(",")}), ${fps} pictures/s, ${setting}; ` +
                `link ${kbps} kbit/s, round trip ${rtt} ms, the page's own age ${median(stats.map((s) => s.ageMs))} ms`);
    return row;
  }

  static within(row) {
    return row.age < row.bound.maxAgeMs && (!row.bound.minFps || row.fps >= row.bound.minFps);
  }

  print() {
    const bounded = this.rows.some((r) => r.bound);
    console.log(`\n| link | age p50 | pictures/s | codec and setting |${bounded ? " bound | within |" : ""}\n` +
                `|---|---|---|---|${bounded ? "---|---|" : ""}`);
    for (const r of this.rows) {
      const bound = !r.bound ? "" : ` < ${r.bound.maxAgeMs} ms${r.bound.minFps ? `, ≥ ${r.bound.minFps}/s` : ""} | ` +
                                    `${Rows.within(r) ? "yes" : "no"} |`;
      console.log(`| ${r.name} | ${r.age} ms | ${r.fps} | ${r.setting} |${bound}`);
    }
  }
}
