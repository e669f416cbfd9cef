// The stream benches' rows: one a link, the age of the shown picture (median of the samples), the pictures
// shown a second and the codec and setting the page ended on; printed as they come and as a table at the end.
// A row may carry the bound it must meet (`maxAgeMs`, `minFps`), which the table then shows beside it.

import { median } from "../../tests/browser/feed-page.mjs";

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
