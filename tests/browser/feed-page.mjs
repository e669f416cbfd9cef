import { spawn } from "node:child_process";
import { waitFor } from "./harness.mjs";

// A page of nothing but the picture module: a document of the real server (its health answer) emptied and
// given the module, so that the module comes from the server as the page's own does. The picture's area is
// 960x540 CSS pixels, or as `?view=WxH` in `query` says.
export async function openFeedPage(context, origin, query = "") {
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  await page.goto(`${origin}/api/health${query}`);
  await page.evaluate(async () => {
    const params = new URLSearchParams(location.search);
    const [w, h] = (params.get("view") || "960x540").split("x").map(Number);
    document.documentElement.innerHTML =
      `<body style="margin:0;background:#000"><div id="view" style="width:${w}px;height:${h}px"></div></body>`;
    const { openFeed } = await import("/static/feed.js");
    window.feedLog = { stats: [], states: [], sizes: [] };
    window.feed = openFeed(document.getElementById("view"), {
      quality: params.get("quality") || "auto",
      onStats: (s) => window.feedLog.stats.push(s),
      onState: (s) => window.feedLog.states.push(s),
      onSize: (w, h) => window.feedLog.sizes.push([w, h]),
    });
  });
  // Polled, as waiting in the page is spelt differently by Playwright and Puppeteer.
  await waitFor("the first picture", async () => ((await page.evaluate(() => window.feed.size().width)) > 0 ? true : undefined),
                15000, 100);
  return page;
}

// In the page: resolves with the time (ms since the epoch) at which the shown picture is first white
// (`white`) or black around the fraction (fx, fy) of the screen, or null after `timeoutMs`.
export async function shadeProbe([fx, fy, white, timeoutMs]) {
  const canvas = document.createElement("canvas");
  canvas.width = canvas.height = 3;
  const g = canvas.getContext("2d", { willReadFrequently: true });
  const start = Date.now();
  return await new Promise((resolve) => {
    function check() {
      const el = window.feed.element;
      const drawn = el.tagName === "CANVAS";
      const w = (drawn ? el.width : el.naturalWidth || el.videoWidth) || 0;
      const h = (drawn ? el.height : el.naturalHeight || el.videoHeight) || 0;
      if (w > 0) {
        g.drawImage(el, Math.round(fx * w) - 1, Math.round(fy * h) - 1, 3, 3, 0, 0, 3, 3);
        const d = g.getImageData(0, 0, 3, 3).data;
        let sum = 0;
        for (let i = 0; i < d.length; i += 4) sum += (d[i] + d[i + 1] + d[i + 2]) / 3;
        const level = sum / 9;
        if (white ? level > 200 : level < 50) return resolve(Date.now());
      }
      if (Date.now() - start > timeoutMs) return resolve(null);
      requestAnimationFrame(check);
    }
    check();
  });
}

// A square on the PC's screen that turns white or black when told (painter.py).
export class Painter {
  constructor(desktop, x, y, size) {
    this.desktop = desktop;
    this.fx = (x + size / 2) / desktop.width;
    this.fy = (y + size / 2) / desktop.height;
    this.child = spawn("python3", [new URL("./painter.py", import.meta.url).pathname, String(x), String(y),
                                   String(size)], { env: desktop.xenv, stdio: ["pipe", "pipe", "inherit"] });
    desktop.children.push(this.child);  // ended with the desktop
    this.child.on("error", () => {});
    this.child.stdin.on("error", () => {});
    this.lines = [];
    this.waiters = [];
    let partial = "";
    this.child.stdout.setEncoding("utf8");
    this.child.stdout.on("data", (chunk) => {
      partial += chunk;
      const parts = partial.split("\n");
      partial = parts.pop();
      for (const line of parts) {
        const waiter = this.waiters.shift();
        if (waiter) waiter(line);
        else this.lines.push(line);
      }
    });
  }
  line() {
    if (this.lines.length) return Promise.resolve(this.lines.shift());
    return new Promise((resolve) => this.waiters.push(resolve));
  }
  async ready() { assertLine(await this.line(), "ready"); }
  async noise() {
    this.child.stdin.write("noise\n");
    assertLine(await this.line(), "painted");
  }
  // Keeps the square busy with noise until the returned function is called.
  churn(everyMs = 33) {
    let on = true;
    const done = (async () => {
      while (on) {
        await this.noise();
        await new Promise((r) => setTimeout(r, everyMs));
      }
    })();
    return async () => { on = false; await done; };
  }
  async paint(white) {
    await this.fill(white ? [255, 255, 255] : [0, 0, 0]);
    this.white = white;
  }
  // Fills the square with the colour [r, g, b].
  async fill(rgb) {
    this.child.stdin.write(`${rgb.join(" ")}\n`);
    assertLine(await this.line(), "painted");
  }
  // Ages in ms of `count` pictures: the square changes shade and the time until the page shows the new one
  // is one sample. Each sample turns it to the other shade of the last one painted (it starts black), so
  // that a run after an odd count also begins with a change.
  async ages(page, count, pauseMs = 150) {
    const ages = [];
    for (let i = 0; i < count; ++i) {
      const white = !this.white;
      const seen = page.evaluate(shadeProbe, [this.fx, this.fy, white, 5000]);
      await new Promise((r) => setTimeout(r, 30));
      const painted = Date.now();
      await this.paint(white);
      const at = await seen;
      if (!at) {
        // What the page knew then, for the stall's cause: its last reports and states.
        const known = await page.evaluate(() => {
          const el = window.feed?.element;
          const ranges = el?.buffered;
          const quality = el?.getVideoPlaybackQuality?.();
          return JSON.stringify({
            stats: window.feedLog?.stats.slice(-3), states: window.feedLog?.states.slice(-3), shown: el?.tagName,
            // A <video>'s playhead, what it has buffered and what it dropped.
            video: el?.tagName === "VIDEO" ? {
              currentTime: el.currentTime, readyState: el.readyState, paused: el.paused, seeking: el.seeking,
              buffered: [...Array(ranges.length).keys()].map((i) => [ranges.start(i), ranges.end(i)]),
              frames: quality && [quality.totalVideoFrames, quality.droppedVideoFrames] } : undefined });
        }).catch((e) => `unknown (${e.message})`);
        throw new Error(`the page never showed the square ${white ? "white" : "black"} (after ${ages.length} ` +
                        `samples: ${ages}); the page's last reports: ${known}`);
      }
      ages.push(at - painted);
      await new Promise((r) => setTimeout(r, pauseMs));
    }
    return ages;
  }
}

function assertLine(line, want) {
  if (line !== want) throw new Error(`painter said "${line}", not "${want}"`);
}

export const median = (values) => {
  const v = [...values].sort((a, b) => a - b);
  return v.length ? v[Math.floor(v.length / 2)] : NaN;
};
